// The dashboard API: one handler for the page, its assets and the JSON API.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/format.hpp"
#include "config/store.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "dashboard/listing.hpp"
#include "history/log.hpp"
#include "scheduler/scheduler.hpp"

namespace sitewarden::dashboard {

using http::Request;
using http::Response;

class Server : public http::Handler {
public:
    // `history` may be absent; then no events are recorded.
    explicit Server(config::Store store, std::shared_ptr<history::Log> history = nullptr);
    ~Server() override;

    void serve(const Request& req, Response& res) override;

    const config::Store& store() const { return store_; }
    // The scheduler behind "/api/schedule"; may stay absent. When it has no
    // `record` yet, its events go to the history log with source "schedule".
    void setScheduler(std::shared_ptr<scheduler::Scheduler> s);

    // Appends an event when there is a history log; failures are ignored,
    // an operation's answer never depends on its history entry.
    void record(history::Event e);

    // Shared helpers of the endpoints.
    Result<config::Site> loadSite(const std::string& name) const;
    Result<std::string> safeBackupDir(const std::string& name) const;

    // Runs `task` on a thread of its own; the server waits for it when destroyed.
    void startBackground(std::function<void()> task);

    // The context of one long operation (a backup, a restore): done when
    // the server stops its operations. While the value lives, the
    // operation counts as running.
    class Operation {
    public:
        explicit Operation(Server& server);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        const ContextPtr& context() const { return ctx_; }

    private:
        Server& server_;
        ContextPtr ctx_;
    };
    // Cancels every running operation, so their child processes are killed
    // and their partial results removed; later operations fail at once.
    void cancelOperations();
    // Waits until no operation runs or `timeout` passes; true when none runs.
    bool waitForOperations(std::chrono::milliseconds timeout);

private:
    using Route = void (Server::*)(const Request&, Response&);

    void handleIndex(const Request& req, Response& res);
    void handlePing(const Request& req, Response& res);
    void handleState(const Request& req, Response& res);
    void handleSite(const Request& req, Response& res);
    void handleSites(const Request& req, Response& res);
    void handleHistory(const Request& req, Response& res);
    void handleSchedule(const Request& req, Response& res);
    void deleteSite(const std::string& name, const Request& req, Response& res);
    void handleSiteDebug(const std::string& name, const Request& req, Response& res);
    void handleSiteLock(const std::string& name, const Request& req, Response& res);
    void handleMalwareScan(const std::string& name, const Request& req, Response& res);
    void handleBackup(const Request& req, Response& res);
    void handleBackupItem(const Request& req, Response& res);
    void handleRestore(const Request& req, Response& res);
    void verifyBackup(const std::string& name, Response& res);
    void handleDownload(const Request& req, Response& res);
    void handleReveal(const Request& req, Response& res);
    void handleSiteCheck(const Request& req, Response& res);
    void handleDiscover(const Request& req, Response& res);
    void handleLocalSites(const Request& req, Response& res);
    void handleSiteInfo(const std::string& name, const Request& req, Response& res);
    void handleSiteUsers(const std::string& name, const Request& req, Response& res);
    void handleSiteUser(const std::string& name, const std::string& id, const Request& req, Response& res);
    void handleMigration(const Request& req, Response& res);
    void handleUpdate(const Request& req, Response& res);
    void handleAsset(const Request& req, Response& res);
    // servers_api.cpp
    void handleServers(const Request& req, Response& res);
    void handleServerScan(const Request& req, Response& res);
    void handleServerTrust(const Request& req, Response& res);
    void handleServerKey(const Request& req, Response& res);
    void handleServerInstall(const Request& req, Response& res);
    void handleServerTest(const Request& req, Response& res);
    void handleServerSave(const Request& req, Response& res);
    void handleSSHHosts(const Request& req, Response& res);
    void handleSSHKeys(const Request& req, Response& res);
    void handleExtensions(const std::string& name, const Request& req, Response& res);
    void handleCleanup(const std::string& name, const Request& req, Response& res);
    void handleReplace(const std::string& name, const Request& req, Response& res);
    // offsite_api.cpp
    void handleOffsite(const Request& req, Response& res);
    void handleOffsiteTest(const Request& req, Response& res);
    void handleOffsiteSets(const Request& req, Response& res);
    void handleOffsiteVerify(const Request& req, Response& res);
    void handleOffsiteFetch(const Request& req, Response& res);
    // Copies a new set off-site in the background when copies are on;
    // whether it started one.
    bool copyOffsite(const std::string& setDir);

    config::Store store_;
    std::shared_ptr<history::Log> history_;
    std::shared_ptr<scheduler::Scheduler> scheduler_;
    std::map<std::string, Route> exact_;
    std::vector<std::pair<std::string, Route>> subtrees_;  // longest prefix first
    std::string indexPage_;
    ManifestCache manifests_;

    std::mutex tasksMu_;  // guards tasks_
    std::vector<std::thread> tasks_;

    ContextPtr operations_;       // parent of every Operation's context
    std::mutex operationsMu_;     // guards running_
    std::condition_variable operationsDone_;
    int running_ = 0;
};

// Response helpers shared by every endpoint.
void writeJSON(Response& res, const Json& value);
void writeError(Response& res, const Error& err, int status);
void writeError(Response& res, const std::string& text, int status);
void methodNotAllowed(Response& res);
// The plain-text 404 answer.
void notFound(Response& res);

// The text up to the first line feed, cut to 197 bytes and "..." when longer than 200.
std::string firstLine(std::string_view text);
// "manifest.json" and every file the set's manifest lists.
Result<std::set<std::string>> backupFileNames(const std::string& setDir);
// "~" and "~/..." become the user's home folder; anything else is unchanged.
std::string expandDashboardHome(const std::string& path);
// Removes entries of the trash whose modification time is `maxAge` or more ago.
void purgeTrash(const std::string& backupDir, std::chrono::seconds maxAge);

// An event of the person's own action, stamped now.
history::Event userEvent(std::string site, std::string kind, std::string message, bool ok);
// "plugins", "themes" and "core" as chosen, joined as a sentence; "nothing" for none.
std::string updateWord(bool plugins, bool themes, bool core);

// "Full", "Content", "Database", "Content + DB"; "Backup" for anything else.
std::string scopeWord(std::string_view scope);
// The site name of a set folder name: the name without its time stamp.
std::string siteOfBackup(const std::string& setName);

// Decodes a request body: the first JSON value, which must be an object.
Result<Json> decodeBody(const Request& req);
// The same, reading at most `limit` bytes of the body: a longer value fails.
Result<Json> decodeBody(const Request& req, size_t limit);

}  // namespace sitewarden::dashboard
