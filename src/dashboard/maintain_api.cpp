// "/api/sites/{name}/extensions", "/cleanup" and "/replace": the
// maintenance tools, each change recorded in the history.
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "maintain/cleanup.hpp"
#include "maintain/extensions.hpp"
#include "maintain/replace.hpp"
#include "runner/wpcli.hpp"

namespace sitewarden::dashboard {

namespace {

// Caps on the raw body size, checked before decoding. Cleanup takes only keys and flags, so its
// cap is smaller.
constexpr size_t kExtensionsBodyLimit = 65536;
constexpr size_t kCleanupBodyLimit = 8192;
constexpr size_t kReplaceBodyLimit = 65536;

// Every maintenance change is recorded as a user event of kind "maintain", timed when the event is
// built.
history::Event maintainEvent(const std::string& site, std::string message, bool ok) {
    return history::Event{.At = Time::now(), .Site = site, .Kind = "maintain", .Message = std::move(message),
                          .OK = ok, .Source = "user"};
}

// The site, checked for the programs WP-CLI needs; false when the answer
// has been written.
bool siteForWPCLI(const Server& server, const std::string& name, Response& res, config::Site& site) {
    // On failure the error answer is already written, so callers just return; site is set only on
    // success.
    auto loaded = server.loadSite(name);
    if (!loaded) {
        writeError(res, loaded.error(), 400);
        return false;
    }
    // An empty list means every required program is present; otherwise the missing names are
    // joined with commas.
    if (auto missing = runner::CheckWPCLIDependencies(*loaded); !missing.empty()) {
        writeError(res, "missing required programs: " + join(missing, ", "), 400);
        return false;
    }
    site = std::move(*loaded);
    return true;
}

Result<Json> decodeLimited(const Request& req, size_t limit) {
    // An over-limit body fails before any JSON parsing, and callers answer 400.
    if (req.body.size() > limit) return fail("http: request body too large");
    return decodeBody(req);
}

struct Logged {
    // log is declared before runner so it exists when the runner's writer is built from it. That
    // lets each change's log text be added to both error and result answers.
    std::shared_ptr<runner::LogBuffer> log = std::make_shared<runner::LogBuffer>();
    maintain::Runner runner = maintain::Runner::standard(runner::LogBuffer::writer(log));
};

// {"result": ..., "log": ...}, the answer of every change.
void writeResult(Response& res, Json result, const Logged& l) {
    Json j = Json::object();
    j["result"] = std::move(result);
    j["log"] = l.log->text();
    writeJSON(res, j);
}

}  // namespace

// The site and its programs are checked for every method. GET lists with a runner given a null
// writer, and POST applies one action to the named extensions.
void Server::handleExtensions(const std::string& name, const Request& req, Response& res) {
    config::Site site;
    if (!siteForWPCLI(*this, name, res, site)) return;
    if (req.method == "GET") {
        Operation op(*this);
        auto list = maintain::ListExtensions(maintain::Runner::standard(nullptr), op.context(), site);
        if (!list) return writeError(res, list.error(), 500);
        Json items = Json::array();
        for (const auto& e : *list) items.push_back(maintain::toJson(e));
        return writeJSON(res, Json{{"items", std::move(items)}});
    }
    if (req.method != "POST") return methodNotAllowed(res);

    auto body = decodeLimited(req, kExtensionsBodyLimit);
    if (!body) return writeError(res, body.error(), 400);
    maintain::ExtensionRequest ask;
    bool yes = false;
    FieldReader r(*body);
    r.get("kind", ask.Kind).get("names", ask.Names).get("action", ask.Action).get("snapshot", ask.Snapshot)
        .get("yes", yes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    // Only delete needs yes; other actions run without confirmation.
    if (ask.Action == "delete" && !yes) return writeError(res, "deleting requires confirmation", 400);

    Logged l;
    Operation op(*this);
    auto done = maintain::ApplyExtensions(l.runner, op.context(), site, ask);
    if (!done) {
        record(maintainEvent(site.Name,
                             "Could not " + ask.Action + " " + ask.Kind + ": " + firstLine(done.error().text()),
                             false));
        // A failed apply is recorded with the first error line, but the answer carries the full
        // error and the whole log.
        return writeError(res, done.error().text() + "\n" + l.log->text(), 500);
    }
    // With 2 names in Done and 1 in Failed, the message reads "<past tense of the action> 2
    // <kind>(s), 1 failed", and the event is marked not OK while the result is still returned.
    std::string message = maintain::pastTense(ask.Action) + " " + std::to_string(done->Done.size()) + " " +
                          ask.Kind + "(s)";
    if (!done->Failed.empty()) message += ", " + std::to_string(done->Failed.size()) + " failed";
    record(maintainEvent(site.Name, message, done->Failed.empty()));
    writeResult(res, maintain::toJson(*done), l);
}

// GET previews what cleanup would remove, with its log shown only on failure. POST needs yes and
// cleans the chosen keys, optionally optimizing.
void Server::handleCleanup(const std::string& name, const Request& req, Response& res) {
    config::Site site;
    if (!siteForWPCLI(*this, name, res, site)) return;
    if (req.method == "GET") {
        Logged l;
        Operation op(*this);
        auto items = maintain::PreviewCleanup(l.runner, op.context(), site);
        if (!items) return writeError(res, items.error().text() + "\n" + l.log->text(), 500);
        Json list = Json::array();
        for (const auto& item : *items) list.push_back(maintain::toJson(item));
        return writeJSON(res, Json{{"items", std::move(list)}});
    }
    if (req.method != "POST") return methodNotAllowed(res);

    auto body = decodeLimited(req, kCleanupBodyLimit);
    if (!body) return writeError(res, body.error(), 400);
    std::vector<std::string> keys;
    bool optimize = false, yes = false;
    FieldReader r(*body);
    r.get("keys", keys).get("optimize", optimize).get("yes", yes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    if (!yes) return writeError(res, "cleanup requires confirmation", 400);

    Logged l;
    Operation op(*this);
    auto done = maintain::Cleanup(l.runner, op.context(), site, keys, optimize);
    if (!done) {
        record(maintainEvent(site.Name, "Database cleanup failed: " + firstLine(done.error().text()), false));
        return writeError(res, done.error().text() + "\n" + l.log->text(), 500);
    }
    // Rows are summed over every removed key: 12 and 30 give "removed 42 rows". Any failed key
    // marks the event not OK, yet the result is still returned.
    std::int64_t rows = 0;
    for (const auto& [key, n] : done->Removed) rows += n;
    record(maintainEvent(site.Name, "Database cleanup removed " + std::to_string(rows) + " rows",
                         done->Failed.empty()));
    writeResult(res, maintain::toJson(*done), l);
}

void Server::handleReplace(const std::string& name, const Request& req, Response& res) {
    // Only POST is allowed, checked before the site is loaded.
    if (req.method != "POST") return methodNotAllowed(res);
    config::Site site;
    if (!siteForWPCLI(*this, name, res, site)) return;

    auto body = decodeLimited(req, kReplaceBodyLimit);
    if (!body) return writeError(res, body.error(), 400);
    maintain::ReplaceRequest ask;
    bool yes = false;
    FieldReader r(*body);
    r.get("search", ask.Search).get("replace", ask.Replace).get("dry_run", ask.DryRun)
        .get("all_tables", ask.AllTables).get("yes", yes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    // A dry run needs no confirmation, and it is never recorded in the history, whether it
    // succeeds or fails.
    if (!ask.DryRun && !yes) return writeError(res, "a real search-and-replace requires confirmation", 400);

    Logged l;
    Operation op(*this);
    auto done = maintain::Replace(l.runner, op.context(), site, ask);
    if (!done) {
        if (!ask.DryRun)
            record(maintainEvent(site.Name, "Search-replace failed: " + firstLine(done.error().text()), false));
        return writeError(res, done.error().text() + "\n" + l.log->text(), 500);
    }
    // Search and replace are quoted in the message, and Total gives the number of changes.
    if (!ask.DryRun)
        record(maintainEvent(site.Name,
                             "Replaced " + quote(ask.Search) + " with " + quote(ask.Replace) + " (" +
                                 std::to_string(done->Total) + " changes)",
                             true));
    writeResult(res, maintain::toJson(*done), l);
}

}  // namespace sitewarden::dashboard
