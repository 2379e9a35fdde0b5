/*
 * Routes each request by exact path first, then by the longest matching prefix, to a Server member
 * handler, turning any exception into a 500 JSON error. Long operations each hold an Operation
 * whose context is a child of one cancellable parent. A counter guarded by operationsMu_ lets
 * shutdown cancel them all and wait for them to finish. Background threads are kept in tasks_ and
 * joined on destruction, after operations are cancelled. Also holds the shared response helpers
 * (JSON, errors, 404) and body decoding used by every endpoint.
 */
#include "dashboard/server.hpp"

#include <algorithm>

#include "backup/create.hpp"
#include "core/log.hpp"
#include "dashboard/assets.hpp"
#include "core/quote.hpp"

namespace sitewarden::dashboard {

// The route tables are fixed here and never change afterwards; the index page is built once rather
// than per request.
Server::Server(config::Store store, std::shared_ptr<history::Log> history)
    : store_(std::move(store)), history_(std::move(history)), operations_(Context::withCancel(nullptr)) {
    exact_ = {
        {"/", &Server::handleIndex},
        {"/api/ping", &Server::handlePing},
        {"/api/state", &Server::handleState},
        {"/api/sites", &Server::handleSites},
        {"/api/history", &Server::handleHistory},
        {"/api/schedule", &Server::handleSchedule},
        {"/api/backups", &Server::handleBackup},
        {"/api/restores", &Server::handleRestore},
        {"/api/download", &Server::handleDownload},
        {"/api/reveal", &Server::handleReveal},
        {"/api/servers", &Server::handleServers},
        {"/api/servers/scan", &Server::handleServerScan},
        {"/api/servers/trust", &Server::handleServerTrust},
        {"/api/servers/key", &Server::handleServerKey},
        {"/api/servers/install", &Server::handleServerInstall},
        {"/api/servers/test", &Server::handleServerTest},
        {"/api/servers/save", &Server::handleServerSave},
        {"/api/ssh-hosts", &Server::handleSSHHosts},
        {"/api/ssh-keys", &Server::handleSSHKeys},
        {"/api/site-check", &Server::handleSiteCheck},
        {"/api/discover", &Server::handleDiscover},
        {"/api/local-sites", &Server::handleLocalSites},
        {"/api/migrations", &Server::handleMigration},
        {"/api/updates", &Server::handleUpdate},
        {"/api/offsite", &Server::handleOffsite},
        {"/api/offsite/test", &Server::handleOffsiteTest},
        {"/api/offsite/sets", &Server::handleOffsiteSets},
        {"/api/offsite/verify", &Server::handleOffsiteVerify},
        {"/api/offsite/fetch", &Server::handleOffsiteFetch},
        {"/assets/mark.svg", &Server::handleAsset},
        {"/assets/app.css", &Server::handleAsset},
        {"/assets/app.js", &Server::handleAsset},
        {"/assets/icons.woff2", &Server::handleAsset},
        {"/assets/outfit.woff2", &Server::handleAsset},
        {"/assets/outfit-ext.woff2", &Server::handleAsset},
    };
    subtrees_ = {
        {"/api/sites/", &Server::handleSite},
        {"/api/backups/", &Server::handleBackupItem},
    };
    // Longest prefix first, so if one prefix ever extends another, the more specific one wins.
    std::sort(subtrees_.begin(), subtrees_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    indexPage_ = buildIndexPage();

    // With no known backup folder, the startup cleanup is skipped. The path is copied into the
    // lambda so the thread owns its own string.
    if (auto dir = backup::DefaultOutputDir()) {
        std::string backupDir = *dir;
        startBackground([backupDir] {
            // Folders of backups killed before their manifest hold disk space forever.
            backup::removeAbandonedSets(backupDir);
            // Removes trash entries modified 24 hours ago or more.
            purgeTrash(backupDir, std::chrono::hours(24));
        });
    }
}

// The context is a child of operations_, so cancelOperations reaches it. The running count is
// raised under the lock that waitForOperations reads.
Server::Operation::Operation(Server& server) : server_(server), ctx_(Context::withCancel(server.operations_)) {
    std::lock_guard lock(server_.operationsMu_);
    ++server_.running_;
}

Server::Operation::~Operation() {
    // The operation's own context is cancelled first, then the count drops and waiters are woken,
    // so a waiter sees zero only after every child context is cancelled.
    ctx_->cancel();
    std::lock_guard lock(server_.operationsMu_);
    --server_.running_;
    server_.operationsDone_.notify_all();
}

void Server::cancelOperations() { operations_->cancel(); }

bool Server::waitForOperations(std::chrono::milliseconds timeout) {
    std::unique_lock lock(operationsMu_);
    // The predicate form returns its final value: true when running_ reached 0, false when the
    // timeout passed first.
    return operationsDone_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

// Cancels, waits up to 30 seconds, then joins every background thread regardless. The threads are
// swapped out under tasksMu_ and joined after releasing it, so a task that still takes that lock
// cannot deadlock the join.
Server::~Server() {
    cancelOperations();
    waitForOperations(std::chrono::seconds(30));
    std::vector<std::thread> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks)
        if (t.joinable()) t.join();
}

// Each task gets its own thread, kept in tasks_ until the server is destroyed; none is joined or
// removed earlier.
void Server::startBackground(std::function<void()> task) {
    std::lock_guard lock(tasksMu_);
    tasks_.emplace_back(std::move(task));
}

void Server::serve(const Request& req, Response& res) {
    try {
        Route route = nullptr;
        // An exact path wins before any prefix: "/api/sites" goes to handleSites, while
        // "/api/sites/blog" falls to the "/api/sites/" prefix and handleSite.
        if (auto it = exact_.find(req.path); it != exact_.end()) {
            route = it->second;
        } else {
            for (const auto& [prefix, r] : subtrees_) {
                if (startsWith(req.path, prefix)) {
                    route = r;
                    break;
                }
            }
        }
        if (!route) {
            // Everything else falls to "/", which only serves exactly "/".
            notFound(res);
            return;
        }
        (this->*route)(req, res);
    } catch (const std::exception& e) {
        // A library exception must never take the window down with it.
        logLine(std::string("serve ") + req.path + ": " + e.what());
        // Discards whatever headers and body the handler had already written before answering 500.
        res = Response{};
        writeError(res, Error(e.what()), 500);
    }
}

void Server::handlePing(const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    writeJSON(res, Json{{"app", "vantor-dashboard"}});
}

// Removes the prefix and any slashes at both ends. For example, "/api/sites//blog/users/" yields
// parts "blog" and "users". A bare site name accepts only DELETE.
void Server::handleSite(const Request& req, Response& res) {
    std::string rest = req.path.substr(std::string("/api/sites/").size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::vector<std::string> parts = split(rest, '/');
    if (rest.empty() || parts.empty() || parts[0].empty()) return notFound(res);
    if (parts.size() == 1) {
        if (req.method == "DELETE") return deleteSite(parts[0], req, res);
        return methodNotAllowed(res);
    }
    if (parts.size() == 2 && parts[1] == "debug") return handleSiteDebug(parts[0], req, res);
    if (parts.size() == 2 && parts[1] == "lock") return handleSiteLock(parts[0], req, res);
    if (parts.size() == 2 && parts[1] == "extensions") return handleExtensions(parts[0], req, res);
    if (parts.size() == 2 && parts[1] == "cleanup") return handleCleanup(parts[0], req, res);
    if (parts.size() == 2 && parts[1] == "replace") return handleReplace(parts[0], req, res);
    if (parts.size() == 2 && parts[1] == "info") return handleSiteInfo(parts[0], req, res);
    if (parts.size() == 2 && parts[1] == "users") return handleSiteUsers(parts[0], req, res);
    if (parts.size() == 3 && parts[1] == "users") return handleSiteUser(parts[0], parts[2], req, res);
    if (parts.size() == 2 && parts[1] == "malware-scan") return handleMalwareScan(parts[0], req, res);
    notFound(res);
}

// Loads the whole config on each call, so the result reflects the store as it is now.
Result<config::Site> Server::loadSite(const std::string& name) const {
    config::Config cfg = TRY(store_.Load());
    auto it = cfg.Sites.find(name);
    if (it == cfg.Sites.end()) return fail("unknown site " + quote(name));
    return it->second;
}

history::Event userEvent(std::string site, std::string kind, std::string message, bool ok) {
    return history::Event{.At = Time::now(), .Site = std::move(site), .Kind = std::move(kind),
                          .Message = std::move(message), .OK = ok, .Source = "user"};
}

void writeJSON(Response& res, const Json& value) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = dumpJson(value) + "\n";
}

// The headline is the trimmed first line and details holds the full trimmed text. For "cannot
// connect\nssh: timeout", error is "cannot connect". An empty text falls back to the status's
// reason phrase.
void writeError(Response& res, const std::string& text, int status) {
    std::string trimmed = trimSpace(text);
    std::string headline = trimSpace(trimmed.substr(0, trimmed.find('\n')));
    if (headline.empty()) headline = std::string(http::reasonPhrase(status));
    res.status = status;
    res.setHeader("Content-Type", "application/json");
    Json j = Json::object();
    j["error"] = headline;
    j["details"] = trimmed;
    res.body = dumpJson(j) + "\n";
}

void writeError(Response& res, const Error& err, int status) { writeError(res, err.text(), status); }

void methodNotAllowed(Response& res) { writeError(res, "method not allowed", 405); }

void notFound(Response& res) {
    res.status = 404;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = "404 page not found\n";
}

// A 250-byte line becomes its first 197 bytes plus "...", 200 bytes in all; a line of exactly 200
// bytes is kept whole.
std::string firstLine(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() > 200) return std::string(line.substr(0, 197)) + "...";
    return std::string(line);
}

// The limit is the body's own size, so the whole body is read.
Result<Json> decodeBody(const Request& req) { return decodeBody(req, req.body.size()); }

Result<Json> decodeBody(const Request& req, size_t limit) {
    // Cuts the body at the limit, then decodes only its first value. A top-level null passes along
    // with an object; any other type is rejected with its type named.
    Json body = TRY(decodeFirst(std::string_view(req.body).substr(0, limit)));
    if (!body.is_object() && !body.is_null())
        return fail("json: cannot unmarshal " + jsonTypeName(body) + " into value of type object");
    return body;
}

}  // namespace sitewarden::dashboard
