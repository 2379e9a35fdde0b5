// Off-site copies: the destination setting, its test, the sets kept there,
// verifying a copy, bringing a set back, and the copy after each backup.
#include "backup/verify.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "offsite/copies.hpp"
#include "offsite/offsite.hpp"
#include "offsite/settings.hpp"
#include "runner/runner.hpp"

namespace sitewarden::dashboard {

namespace {

using namespace std::chrono_literals;

// Long enough for a slow listing, short enough for a button.
constexpr auto kTestTimeout = 2min;

// Loads the saved settings and parses their destination. When copies are off it fails with a
// message pointing to Preferences, so the sets, verify and fetch endpoints answer 400 before any
// transfer starts.
Result<offsite::Destination> configuredDestination(const std::string& storeDir) {
    offsite::Settings s = TRY(offsite::loadSettings(storeDir));
    if (!s.on()) return fail("off-site copies are off; choose a destination in Preferences first");
    return offsite::parseDestination(s.destination);
}

// Decodes the body and reads the one named string field through FieldReader. A body that does not
// decode, or a field the reader rejects, becomes the error.
Result<std::string> stringField(const Request& req, const char* key) {
    Json body = TRY(decodeBody(req));
    std::string value;
    FieldReader r(body);
    r.get(key, value);
    TRY(r.status());
    return value;
}

// The set name must pass offsite::checkSetName because it is then joined onto the backup folder
// path and used on the destination.
Result<std::string> nameField(const Request& req) {
    std::string name = TRY(stringField(req, "name"));
    TRY(offsite::checkSetName(name));
    return name;
}

}  // namespace

// GET reports the settings and the transfer board. PUT first replaces the settings, then answers
// exactly as GET does. A blank or all-space destination saves default settings with no
// destination. Anything else must parse, and its normalized text() form is what gets stored.
void Server::handleOffsite(const Request& req, Response& res) {
    const std::string storeDir = store_.Dir();
    if (req.method == "PUT") {
        auto destination = stringField(req, "destination");
        if (!destination) return writeError(res, destination.error(), 400);
        offsite::Settings s;
        if (!trimSpace(*destination).empty()) {
            auto d = offsite::parseDestination(*destination);
            if (!d) return writeError(res, d.error(), 400);
            s.destination = d->text();
        }
        if (auto st = offsite::saveSettings(storeDir, s); !st) return writeError(res, st.error(), 500);
        record(userEvent("", "offsite",
                         s.on() ? "Off-site copies go to " + s.destination : "Off-site copies switched off", true));
    } else if (req.method != "GET") {
        return methodNotAllowed(res);
    }
    // After a PUT this reloads from disk, so the answer shows what was saved rather than what was
    // posted.
    auto s = offsite::loadSettings(storeDir);
    if (!s) return writeError(res, s.error(), 500);
    Json j = Json::object();
    j["destination"] = s->destination;
    j["on"] = s->on();
    // The shared board holds the uploads started by copyOffsite and the downloads started by
    // handleOffsiteFetch, both running and ended.
    j["transfers"] = offsite::TransferBoard::shared().toJson();
    j["ended"] = offsite::TransferBoard::shared().endedJson();
    writeJSON(res, j);
}

// Tests the posted destination, not the saved one. A destination that does not parse and a failed
// test both answer 200 with ok false and the error as detail; only an unreadable body is a 400.
void Server::handleOffsiteTest(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto destination = stringField(req, "destination");
    if (!destination) return writeError(res, destination.error(), 400);
    auto d = offsite::parseDestination(*destination);
    if (!d) return writeJSON(res, Json{{"ok", false}, {"detail", d.error().text()}});
    Operation op(*this);
    // Bounded by kTestTimeout and derived from the operation's context, so shutting the server
    // down cancels a test in progress.
    auto st = offsite::Test(Context::withTimeout(op.context(), kTestTimeout), *d);
    if (!st) return writeJSON(res, Json{{"ok", false}, {"detail", st.error().text()}});
    writeJSON(res, Json{{"ok", true}, {"detail", "Listed " + d->text() + ", wrote a probe file and removed it."}});
}

void Server::handleOffsiteSets(const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    std::string site = req.query("site");
    if (site.empty()) return writeError(res, "site is required", 400);
    auto d = configuredDestination(store_.Dir());
    if (!d) return writeError(res, d.error(), 400);
    Operation op(*this);
    // Failures to list the destination are reported as 502.
    auto sets = offsite::List(op.context(), *d, site);
    if (!sets) return writeError(res, sets.error(), 502);
    auto dir = backup::DefaultOutputDir();
    Json list = Json::array();
    for (const auto& s : *sets) {
        Json j = offsite::toJson(s);
        // True only when the backup folder is known and holds a folder of the set's name. If
        // DefaultOutputDir fails, every set reports false instead of the request failing.
        j["local"] = dir && fileExists(joinPath(*dir, s.name));
        list.push_back(std::move(j));
    }
    writeJSON(res, Json{{"destination", d->text()}, {"sets", list}});
}

void Server::handleOffsiteVerify(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto name = nameField(req);
    if (!name) return writeError(res, name.error(), 400);
    auto d = configuredDestination(store_.Dir());
    if (!d) return writeError(res, d.error(), 400);
    Operation op(*this);
    auto v = offsite::verifyAndRecord(runner::Runner{}, op.context(), store_.Dir(), *d, *name);
    // The site is taken from the set name, so the history event is filed under that site even when
    // verification fails.
    const std::string site = siteOfBackup(*name);
    if (!v) {
        record(userEvent(site, "offsite", "Off-site copy of " + *name + " could not be verified: " +
                                              firstLine(v.error().text()), false));
        // A not-found error answers 404; any other error answers 502.
        return writeError(res, v.error(), v.error().notFound() ? 404 : 502);
    }
    // Both outcomes of the check are recorded and answered with the report at status 200. Only an
    // error that keeps the check from finishing fails the request above.
    record(userEvent(site, "offsite",
                     v->ok ? "Off-site copy of " + *name + " verified: " + std::to_string(v->files.size()) +
                                 " file(s) intact"
                           : "Off-site copy of " + *name + " failed verification: " +
                                 firstLine(backup::firstProblem(*v)),
                     v->ok));
    writeJSON(res, backup::toJson(*v));
}

void Server::handleOffsiteFetch(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto name = nameField(req);
    if (!name) return writeError(res, name.error(), 400);
    auto d = configuredDestination(store_.Dir());
    if (!d) return writeError(res, d.error(), 400);
    auto dir = backup::DefaultOutputDir();
    if (!dir) return writeError(res, dir.error(), 500);
    // Refuses with 409 when a folder of that name already exists in the backup folder, so nothing
    // local is overwritten.
    if (fileExists(joinPath(*dir, *name))) return writeError(res, *name + " is already in the backup folder", 409);

    // Collects the fetch's command output. On failure it is appended to the error details; on
    // success it is returned as "log".
    auto log = std::make_shared<runner::LogBuffer>();
    Operation op(*this);
    offsite::TransferBoard& board = offsite::TransferBoard::shared();
    // Every path after this start calls board.finish, so the download never stays listed as
    // running.
    board.start(*name, "download");
    // Logging goes through the board with its tracker, so a client polling /api/offsite sees
    // progress while this request is still waiting.
    auto fetched = offsite::Fetch(board.logging(runner::Runner::logTo(log), *name), op.context(), *d, *name, *dir,
                                  board.tracker());
    const std::string site = siteOfBackup(*name);
    if (!fetched) {
        const std::string message = "Could not bring " + *name + " back: " + firstLine(fetched.error().text());
        board.finish(*name, false, message);
        record(userEvent(site, "offsite", message, false));
        return writeError(res, fetched.error().text() + "\n" + log->text(),
                          fetched.error().notFound() ? 404 : 502);
    }
    (void)offsite::saveRecord(store_.Dir(), *name,
                              {.destination = d->text(), .present = true, .verified = true, .at = Time::now()});
    // The success message says verified, matching the record saved just above with verified set; a
    // failure to save that record is ignored.
    const std::string message = "Brought " + *name + " back from " + d->text() + " and verified it";
    board.finish(*name, true, message);
    record(userEvent(site, "offsite", message, true));
    writeJSON(res, Json{{"path", *fetched}, {"log", log->text()}});
}

// Returns false only when the settings load and say copies are off. If the settings fail to load,
// a copy is still started. The lambda captures this, which is safe to use because the destructor
// joins every background task.
bool Server::copyOffsite(const std::string& setDir) {
    auto settings = offsite::loadSettings(store_.Dir());
    if (settings && !settings->on()) return false;
    // On the board before the backup's answer, so the client that follows it finds it.
    offsite::TransferBoard::shared().start(baseName(setDir), "upload");
    startBackground([this, setDir] {
        Operation op(*this);
        // The log is kept on the board, where the client reads it.
        // Manual backups keep every set; retention follows the schedule's.
        for (const auto& o : offsite::copyNewSet(runner::Runner{}, op.context(), store_.Dir(), setDir, 0)) {
            record(userEvent(o.site, "offsite", o.message, o.ok));
            if (!o.ok && scheduler_ && scheduler_->notify)
                scheduler_->notify(scheduler::Event{.at = Time::now(), .site = o.site, .kind = "offsite",
                                                    .message = o.message, .ok = false});
        }
    });
    return true;
}

}  // namespace sitewarden::dashboard
