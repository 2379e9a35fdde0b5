// Scheduled backups: passes that back up every due site, record what
// happened and prune old sets. One pass at a time, across processes too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace sitewarden::scheduler {

struct Event {
    Time at;
    std::string site;
    std::string kind;  // "backup", "verify", "prune", "error"
    std::string message;
    bool ok = false;
};
Json toJson(const Event& e);

// Makes one backup set of `site` with `scope` in `backupDir`; gives its folder.
using BackupFunc = std::function<Result<std::string>(const ContextPtr& ctx, const config::Site& site,
                                                     const std::string& scope, const std::string& backupDir)>;
// Reads a new set back; the error names the first damaged file.
using VerifyFunc = std::function<Status(const std::string& setDir)>;
// What follows a verified and pruned set (its off-site copy); gives the
// events of what it did.
using AfterBackupFunc = std::function<std::vector<Event>(const ContextPtr& ctx, const config::Site& site,
                                                         const std::string& setDir)>;
// The programs `site` needs that are missing (empty when all are there).
using DependencyFunc = std::function<std::vector<std::string>(const ContextPtr& ctx, const config::Site& site)>;

class Scheduler {
public:
    explicit Scheduler(config::Store store) : store_(std::move(store)) {}

    // Settings; set them before the first pass.
    std::chrono::nanoseconds interval{0};           // <= 0: 15 minutes
    std::function<Time()> clock;                    // absent: the system clock
    std::function<void(const Event&)> notify;       // failures only
    std::function<void(const Event&)> record;       // every event
    BackupFunc backup;
    VerifyFunc verify;  // absent: new sets are not read back
    DependencyFunc missingDependencies;
    AfterBackupFunc afterBackup;  // absent: nothing follows

    const config::Store& store() const { return store_; }

    // A pass at once, then one every interval until the context ends.
    void Run(const ContextPtr& ctx);
    // One pass; outcomes are events, never errors.
    void RunOnce(const ContextPtr& ctx);
    // This process's events, newest first (at most 200).
    std::vector<Event> Events();

    // Removes the oldest sets of `site` beyond `keep`, by folder time.
    static Result<int> prune(const std::string& backupDir, const std::string& site, int keep);

private:
    Time now() const { return clock ? clock() : Time::now(); }
    void backupSite(const ContextPtr& ctx, const config::Site& site);
    void markRun(const std::string& site);
    void failed(const std::string& site, const std::string& message);
    void recordEvent(Event e);

    config::Store store_;
    std::mutex mu_;  // guards events_ and running_
    std::vector<Event> events_;  // oldest first
    bool running_ = false;
};

// The text up to its first line feed, not shortened.
std::string firstLine(std::string_view text);

}  // namespace sitewarden::scheduler

namespace sitewarden::scheduler {

// A scheduler for the sites of `store` that makes real backup sets and checks
// each site's programs first; its log of each backup is discarded.
std::shared_ptr<Scheduler> makeScheduler(const config::Store& store);

}  // namespace sitewarden::scheduler
