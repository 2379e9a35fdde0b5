// Making, restoring, trashing and revealing backup sets.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <re2/re2.h>

#include "backup/create.hpp"
#include "backup/restore.hpp"
#include "backup/verify.hpp"
#include "runner/runner.hpp"
#include "runner/wpcli.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/reveal.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

namespace {

using namespace std::chrono_literals;

// A reveal request whose raw body is longer than this is refused before it is decoded.
constexpr size_t kRevealBodyLimit = 4096;
// Upper bound on opening the file manager, passed through the context.
constexpr auto kRevealTimeout = 8s;
// Trashed sets live in this folder inside the backup output directory, so moving a set in or out
// is a rename within that directory.
constexpr const char* kTrashName = ".trash";

// ENOENT marks the error as not-found, which undelete uses to tell a set already purged from other
// failures.
Status renamePath(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        Error e("rename " + from + " " + to + ": " + errnoText(err));
        if (err == ENOENT) e.setNotFound();
        return std::unexpected(std::move(e));
    }
    return {};
}

// The purge counts a set's age in the trash from its modification time.
Status touchNow(const std::string& path) {
    // Null times set both the access and modification times to now.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return std::unexpected(pathError("chtimes", path, errno));
    return {};
}

}  // namespace

std::string scopeWord(std::string_view scope) { return history::scopeLabel(scope); }

std::string siteOfBackup(const std::string& setName) {
    // For example "blog-03-14-2024_09-30-00" gives "blog"; a name without the trailing stamp is
    // returned whole. The greedy `.+` still leaves exactly the stamp, because the pattern is
    // anchored at the end.
    static const RE2 stamp(R"(^(.+)-\d{2}-\d{2}-\d{4}_\d{2}-\d{2}-\d{2}$)");
    std::string site;
    if (RE2::FullMatch(setName, stamp, &site)) return site;
    return setName;
}

void Server::handleBackup(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string siteName, scopeText;
    FieldReader r(*body);
    r.get("site", siteName).get("scope", scopeText);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    auto site = loadSite(siteName);
    if (!site) return writeError(res, site.error(), 400);
    auto scope = backup::ParseScope(scopeText);
    if (!scope) return writeError(res, "scope must be content, database, full, or content-db", 400);
    // Programs are checked before any work starts, so a missing one fails at once with the whole
    // list.
    if (auto missing = runner::CheckDependencies(*site); !missing.empty())
        return writeError(res, "missing required programs: " + join(missing, ", "), 400);
    auto dir = backup::DefaultOutputDir();
    if (!dir) return writeError(res, dir.error(), 500);

    // The buffer gathers the runner's output so it can be returned in the JSON answer or appended
    // to an error.
    auto log = std::make_shared<runner::LogBuffer>();
    Operation op(*this);
    auto made = backup::Create(runner::Runner::logTo(log), op.context(), *site, *scope, *dir);
    if (!made) {
        // The event keeps only the first line of the error, while the response carries the full
        // text followed by the log.
        record(userEvent(site->Name, "backup", "Backup failed: " + firstLine(made.error().text()), false));
        return writeError(res, made.error().text() + "\n" + log->text(), 500);
    }
    record(userEvent(site->Name, "backup", scopeWord(*scope) + " backup saved to " + baseName(*made), true));
    const bool copying = copyOffsite(*made);
    Json j = Json::object();
    j["path"] = *made;
    j["log"] = log->text();
    j["offsite"] = copying;  // the copy runs on; GET /api/offsite follows it
    writeJSON(res, j);
}

void Server::handleRestore(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string siteName, setName, scopeText;
    bool yes = false;
    FieldReader r(*body);
    r.get("site", siteName).get("backup", setName).get("scope", scopeText).get("yes", yes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    // Confirmation is checked before the site is loaded, so an unconfirmed request does no work at
    // all.
    if (!yes) return writeError(res, "restore requires confirmation", 400);

    auto site = loadSite(siteName);
    if (!site) return writeError(res, site.error(), 400);
    auto scope = backup::ParseScope(scopeText);
    if (!scope) return writeError(res, scope.error(), 400);
    // The set name is turned into its directory by safeBackupDir; any error it reports becomes a
    // 400.
    auto setDir = safeBackupDir(setName);
    if (!setDir) return writeError(res, setDir.error(), 400);
    // Unlike backup, the programs needed depend on the scope being restored.
    if (auto missing = runner::CheckRestoreDependencies(*scope, *site); !missing.empty())
        return writeError(res, "missing required programs: " + join(missing, ", "), 400);

    auto log = std::make_shared<runner::LogBuffer>();
    Operation op(*this);
    auto st = backup::Restore(runner::Runner::logTo(log), op.context(), *site, *setDir, *scope);
    if (!st) {
        record(userEvent(site->Name, "restore",
                         "Restore of " + setName + " failed: " + firstLine(st.error().text()), false));
        return writeError(res, st.error().text() + "\n" + log->text(), 500);
    }
    record(userEvent(site->Name, "restore", scopeWord(*scope) + " restore from " + setName, true));
    writeJSON(res, Json{{"log", log->text()}});
}

void Server::handleBackupItem(const Request& req, Response& res) {
    // The router sends only paths that begin with "/api/backups/"; a shorter path would make
    // substr throw. Example: "/api/backups//set-1/verify/" trims to "set-1/verify", giving name
    // "set-1" and tail "verify".
    std::string rest = req.path.substr(std::string("/api/backups/").size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string name = rest.substr(0, rest.find('/'));
    // The tail keeps everything after the first slash, so "a/b/c" gives tail "b/c", which matches
    // no action and falls to 405.
    std::string tail = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string();
    if (name.empty()) return notFound(res);

    auto dir = backup::DefaultOutputDir();
    if (!dir) return writeError(res, dir.error(), 500);
    const std::string trash = joinPath(*dir, kTrashName);

    // DELETE moves the set into the trash instead of removing it; undelete can move it back until
    // the purge removes it.
    if (req.method == "DELETE" && tail.empty()) {
        auto setDir = safeBackupDir(name);
        if (!setDir) return writeError(res, setDir.error(), 400);
        // The set as resolved: the name without the spaces the client may have sent.
        const std::string setName = baseName(*setDir);
        // The trash is created on first use, readable only by the owner.
        if (auto st = mkdirAll(trash, 0700); !st) return writeError(res, st.error(), 500);
        // Stamped before the move: a set that kept its old time would be
        // taken by the purge that starts right after.
        if (auto st = touchNow(*setDir); !st) return writeError(res, st.error(), 500);
        const std::string inTrash = joinPath(trash, setName);
        if (auto st = renamePath(*setDir, inTrash); !st) return writeError(res, st.error(), 500);
        (void)touchNow(inTrash);
        std::string backupDir = *dir;
        // The path is copied into the lambda because the background task can outlive this request;
        // the purge is given a 24-hour limit.
        startBackground([backupDir] { purgeTrash(backupDir, std::chrono::hours(24)); });
        // The site is recovered from the set name, since no manifest is read on this path.
        record(userEvent(siteOfBackup(setName), "backup", "Backup " + setName + " deleted", true));
        Json j = Json::object();
        j["status"] = "removed";
        j["backup"] = setName;
        return writeJSON(res, j);
    }

    if (req.method == "POST" && tail == "verify") return verifyBackup(name, res);
    if (req.method != "POST" || tail != "undelete") return methodNotAllowed(res);
    // Undelete does not go through safeBackupDir; the name must be one path component other than
    // "." or "..", so joining it names an entry directly inside the trash.
    if (name != baseName(name) || name == "." || name == "..") return writeError(res, "invalid backup", 400);
    const std::string inTrash = joinPath(trash, name);
    // Any failure to read the manifest is answered as gone from the trash, with 404.
    if (!backup::ReadManifest(inTrash)) return writeError(res, "that backup is no longer in the trash", 404);
    if (auto st = renamePath(inTrash, joinPath(*dir, name)); !st) {
        // The purge took it between the check and the move.
        if (st.error().notFound()) return writeError(res, "that backup is no longer in the trash", 404);
        return writeError(res, st.error(), 500);
    }
    record(userEvent(siteOfBackup(name), "backup", "Backup " + name + " restored from the trash", true));
    Json j = Json::object();
    j["status"] = "restored";
    j["backup"] = name;
    writeJSON(res, j);
}

void Server::verifyBackup(const std::string& name, Response& res) {
    auto setDir = safeBackupDir(name);
    if (!setDir) return writeError(res, setDir.error(), 400);
    const std::string setName = baseName(*setDir);
    auto m = backup::ReadManifest(*setDir);
    if (!m) return writeError(res, m.error(), 400);
    // A damaged set is an answer: the files say what is wrong.
    backup::Verification v = backup::verifySet(*setDir, *m);
    // The event's success flag follows v.ok; on success the message counts the files checked.
    record(userEvent(m->site, "verify",
                     v.ok ? "Backup " + setName + " verified: " + std::to_string(v.files.size()) + " file(s) intact"
                          : "Backup " + setName + " failed verification: " + firstLine(backup::firstProblem(v)),
                     v.ok));
    // The full verification is returned whether the set passed or not.
    writeJSON(res, backup::toJson(v));
}

void Server::handleReveal(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    // The limit applies to the raw body, before any decoding work.
    if (req.body.size() > kRevealBodyLimit) return writeError(res, "http: request body too large", 400);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string setName;
    FieldReader r(*body);
    r.get("backup", setName);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    // An empty backup name opens the output directory itself instead of one set.
    Result<std::string> folder = setName.empty() ? backup::DefaultOutputDir() : safeBackupDir(setName);
    if (!folder) return writeError(res, folder.error(), 400);
    // The timeout context has no parent, so it does not follow the request; the error detail is
    // dropped and the client sees a fixed message.
    if (auto st = revealInFileManager(Context::withTimeout(nullptr, kRevealTimeout), *folder); !st)
        return writeError(res, "the folder could not be opened", 500);
    writeJSON(res, Json{{"opened", *folder}});
}

}  // namespace sitewarden::dashboard
