/*
 * Runs scheduled backups of the configured sites and keeps a bounded log of events. Run calls
 * RunOnce at once and then on every interval until the context ends. RunOnce avoids overlap within
 * this process through running_ and across processes through a file lock in the store folder, then
 * backs up each due site, reloading the store before each one. backupSite calls the optional hooks
 * (missingDependencies, backup, verify, afterBackup), marks the run and prunes old sets, and every
 * outcome goes through recordEvent, which keeps the newest events under mu_ and forwards them to
 * record and notify.
 */
#include "scheduler/scheduler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "backup/create.hpp"
#include "backup/format.hpp"
#include "core/files.hpp"
#include "core/lock.hpp"
#include "core/quote.hpp"

namespace sitewarden::scheduler {

namespace {
// events_ is trimmed to this many entries, dropping the oldest first.
constexpr size_t kMaxEvents = 200;
}

Json toJson(const Event& e) {
    Json j = Json::object();
    j["at"] = e.at.rfc3339();
    j["site"] = e.site;
    j["kind"] = e.kind;
    j["message"] = e.message;
    j["ok"] = e.ok;
    return j;
}

// With no newline, npos makes substr keep the whole text.
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// A zero or negative interval falls back to 15 minutes. Example: a pass due at 15 that runs until
// 35 sets next to max(30, 35) = 35, so one pass follows at once instead of two catching up.
void Scheduler::Run(const ContextPtr& ctx) {
    auto every = interval.count() > 0 ? interval : std::chrono::nanoseconds(std::chrono::minutes(15));
    RunOnce(ctx);
    auto next = std::chrono::steady_clock::now() + every;
    while (!ctx->waitUntil(next)) {
        RunOnce(ctx);
        // A long pass delays the next one; passes never overlap or pile up.
        next = std::max(next + every, std::chrono::steady_clock::now());
    }
}

// The Clear guard resets running_ on every return path. Failing to create the folder or to get the
// lock ends the pass without an event.
void Scheduler::RunOnce(const ContextPtr& ctx) {
    {
        std::lock_guard lock(mu_);
        if (running_) return;
        running_ = true;
    }
    struct Clear {
        Scheduler* s;
        ~Clear() {
            std::lock_guard lock(s->mu_);
            s->running_ = false;
        }
    } clear{this};

    if (!mkdirAll(store_.Dir(), 0700)) return;
    auto lock = FileLock::tryAcquire(joinPath(store_.Dir(), "schedule.lock"));
    if (!lock || !lock->has_value()) return;  // another pass runs: skip silently

    // Nothing else makes backups in this folder while the lock is held by a
    // pass; a window's own backups keep their folders locked.
    if (auto dir = backup::DefaultOutputDir()) backup::removeAbandonedSets(*dir);

    // The first load only lists the names; passNow is fixed so every site in the pass is judged
    // against the same time.
    auto cfg = store_.Load();
    if (!cfg) {
        recordEvent({.site = "", .kind = "error", .message = "Could not read the site list: " + cfg.error().text()});
        return;
    }
    Time passNow = now();
    for (const auto& name : config::Names(*cfg)) {
        const config::Site& site = cfg->Sites.at(name);
        if (!site.schedule.Due(passNow)) continue;
        // Cancellation is checked between sites; a backup already started gets ctx itself.
        if (ctx->done()) return;
        // Respect a schedule switched off or a site removed since the pass began.
        auto fresh = store_.Load();
        // When the reload fails, the site from the first load is still backed up.
        if (!fresh) {
            backupSite(ctx, site);
            continue;
        }
        auto it = fresh->Sites.find(name);
        if (it == fresh->Sites.end() || !it->second.schedule.Due(passNow)) continue;
        backupSite(ctx, it->second);
    }
}

// An empty scope means "full". Each early return records an error through failed and leaves
// LastRun untouched, so the site stays due for the next pass.
void Scheduler::backupSite(const ContextPtr& ctx, const config::Site& site) {
    std::string rawScope = trimSpace(site.schedule.Scope);
    auto scope = backup::ParseScope(rawScope.empty() ? "full" : rawScope);
    if (!scope) return failed(site.Name, "Scheduled backup not started: " + scope.error().text());
    if (missingDependencies) {
        auto missing = missingDependencies(ctx, site);
        if (!missing.empty()) {
            std::string list;
            for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
            return failed(site.Name, "Scheduled backup not started: " + site.Name + " is missing " + list +
                                         " on the server.");
        }
    }
    auto dir = backup::DefaultOutputDir();
    if (!dir) return failed(site.Name, "Scheduled backup not started: " + dir.error().text());
    // Without a backup function the site is recorded as failed rather than skipped.
    Result<std::string> made = backup ? backup(ctx, site, *scope, *dir) : fail("no backup function is configured");
    if (!made) {
        return failed(site.Name,
                      "Scheduled backup of " + site.Name + " failed: " + firstLine(made.error().text()));
    }
    if (verify) {
        // A set that does not read back counts as a failed backup: the site
        // stays due, and nothing is pruned in its favour. The set is kept,
        // it may still hold what a person needs.
        if (auto st = verify(*made); !st) {
            recordEvent({.site = site.Name, .kind = "verify",
                         .message = "Scheduled backup of " + site.Name + " failed verification (" + baseName(*made) +
                                    " is kept): " + firstLine(st.error().text()),
                         .ok = false});
            return;
        }
    }
    markRun(site.Name);
    recordEvent({.site = site.Name, .kind = "backup", .message = "Scheduled backup of " + site.Name + " completed.",
                 .ok = true});
    if (verify)
        recordEvent({.site = site.Name, .kind = "verify", .message = "Backup " + baseName(*made) + " verified.",
                     .ok = true});
    // A keep below 1 turns pruning off.
    int keep = site.schedule.Keep;
    if (keep >= 1) {
        auto removed = prune(*dir, site.Name, keep);
        if (!removed) {
            recordEvent({.site = site.Name, .kind = "prune",
                         .message = "Could not remove old backups of " + site.Name + ": " + removed.error().text()});
        } else if (*removed > 0) {
            recordEvent({.site = site.Name, .kind = "prune",
                         .message = "Removed " + std::to_string(*removed) + " old backup(s) of " + site.Name +
                                    ", keeping the newest " + std::to_string(keep) + ".",
                         .ok = true});
        }
    }
    if (afterBackup)
        for (auto& e : afterBackup(ctx, site, *made)) recordEvent(std::move(e));
}

// `loaded` tells whether Update reached the callback; a site removed since the pass began is left
// without a mark.
void Scheduler::markRun(const std::string& name) {
    bool loaded = false;
    auto st = store_.Update([&](config::Config& cfg) -> Result<bool> {
        loaded = true;
        auto it = cfg.Sites.find(name);
        if (it == cfg.Sites.end()) return false;
        it->second.schedule.LastRun = now();
        return true;
    });
    // A store that cannot be read leaves the mark undone without an event.
    if (!st && loaded)
        recordEvent({.site = name, .kind = "error",
                     .message = "Backup finished but the schedule could not be updated: " + st.error().text()});
}

void Scheduler::failed(const std::string& site, const std::string& message) {
    recordEvent({.site = site, .kind = "error", .message = message, .ok = false});
}

// The time is always set here, overriding any the caller gave. The copy is stored under mu_, and
// record and notify are called after the lock is released; notify sees only events whose ok is
// false.
void Scheduler::recordEvent(Event e) {
    e.at = now();
    {
        std::lock_guard lock(mu_);
        events_.push_back(e);
        if (events_.size() > kMaxEvents) events_.erase(events_.begin(), events_.end() - kMaxEvents);
    }
    if (record) record(e);
    if (!e.ok && notify) notify(e);
}

// A copy, newest first.
std::vector<Event> Scheduler::Events() {
    std::lock_guard lock(mu_);
    return std::vector<Event>(events_.rbegin(), events_.rend());
}

// Counts only folders named after the site, matched literally through QuoteMeta, followed by the
// digit groups, so a site "blog" never matches "blog-old-...". Sets are ordered newest first by
// modification time in nanoseconds, and everything past the first `keep` is removed: keep 2 with 5
// sets removes 3. The first removal error stops the loop and returns that error, even when some
// sets are already gone.
Result<int> Scheduler::prune(const std::string& backupDir, const std::string& site, int keep) {
    namespace fs = std::filesystem;
    RE2 pattern("^" + RE2::QuoteMeta(site) + R"(-\d{2}-\d{2}-\d{4}_\d{2}-\d{2}-\d{2}$)");
    struct Set {
        std::string path;
        bool known;
        long long mtimeNs;
    };
    std::vector<Set> sets;
    std::error_code ec;
    fs::directory_iterator it(backupDir, ec);
    if (ec) return fail(Error("open " + backupDir + ": " + ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error("read " + backupDir + ": " + ec.message()));
        std::error_code typeErr;
        if (!it->is_directory(typeErr) || !RE2::FullMatch(it->path().filename().string(), pattern)) continue;
        struct stat st;
        bool known = ::stat(it->path().c_str(), &st) == 0;
        long long t = known ? static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec : 0;
        sets.push_back({it->path().string(), known, t});
    }
    // With no more sets than keep nothing is sorted or removed.
    if (static_cast<int>(sets.size()) <= keep) return 0;
    std::sort(sets.begin(), sets.end(), [](const Set& a, const Set& b) {
        if (a.known != b.known) return a.known;  // unreadable times count as the oldest
        return a.mtimeNs > b.mtimeNs;
    });
    int removed = 0;
    for (size_t i = static_cast<size_t>(keep); i < sets.size(); ++i) {
        std::error_code rm;
        fs::remove_all(sets[i].path, rm);
        if (rm) return fail(Error("remove " + sets[i].path + ": " + rm.message()));
        ++removed;
    }
    return removed;
}

}  // namespace sitewarden::scheduler
