// One registered site copied onto another, its address rewritten.
#include "backup/create.hpp"
#include "backup/restore.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "runner/wpcli.hpp"
#include "siteadmin/info.hpp"

namespace sitewarden::dashboard {

// Copies source onto target in three steps: it backs up the source into the default backup folder,
// restores that backup to the target, and, when the scope includes the database, replaces the
// source URL with the target URL in the target.
void Server::handleMigration(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string sourceName, targetName, scopeText, fromURL, toURL;
    bool yes = false;
    FieldReader r(*body);
    r.get("source", sourceName).get("target", targetName).get("scope", scopeText).get("from_url", fromURL)
        .get("to_url", toURL).get("yes", yes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    if (!yes) return writeError(res, "migration requires confirmation", 400);

    auto source = loadSite(sourceName);
    if (!source) return writeError(res, source.error(), 400);
    auto target = loadSite(targetName);
    if (!target) return writeError(res, target.error(), 400);
    if (source->Name == target->Name) return writeError(res, "source and target must be different sites", 400);
    auto scope = backup::ParseScope(scopeText);
    if (!scope) return writeError(res, scope.error(), 400);
    // Every program check runs before anything changes. The source needs backup tools and the
    // target needs restore tools for the scope. WP-CLI is needed only where a URL is detected or
    // replaced.
    if (auto missing = runner::CheckDependencies(*source); !missing.empty())
        return writeError(res, "source missing required programs: " + join(missing, ", "), 400);
    if (auto missing = runner::CheckRestoreDependencies(*scope, *target); !missing.empty())
        return writeError(res, "target missing required programs: " + join(missing, ", "), 400);
    fromURL = trimSpace(fromURL);
    toURL = trimSpace(toURL);
    const bool rewrite = backup::scopeIncludesDatabase(*scope);
    if (rewrite) {
        // WP-CLI on the source matters only when fromURL must be detected because it was not
        // given.
        if (fromURL.empty())
            if (auto missing = runner::CheckWPCLIDependencies(*source); !missing.empty())
                return writeError(res, "source missing required programs for URL detection: " + join(missing, ", "),
                                  400);
        if (auto missing = runner::CheckWPCLIDependencies(*target); !missing.empty())
            return writeError(res, "target missing required programs for URL replace: " + join(missing, ", "), 400);
    }
    auto dir = backup::DefaultOutputDir();
    if (!dir) return writeError(res, dir.error(), 500);

    auto log = std::make_shared<runner::LogBuffer>();
    const runner::Runner runner = runner::Runner::logTo(log);
    Operation op(*this);
    if (rewrite) {
        // Both addresses are known before anything changes.
        if (fromURL.empty()) {
            log->write("Reading source URL from " + quote(source->Name) + "\n");
            auto url = siteadmin::SiteURL(runner, op.context(), *source);
            if (!url) return writeError(res, url.error().text() + "\n" + log->text(), 500);
            fromURL = *url;
        }
        // The target's own URL is read before the restore, which would bring in the source's
        // database.
        if (toURL.empty()) {
            log->write("Reading target URL from " + quote(target->Name) + " before migration\n");
            auto url = siteadmin::SiteURL(runner, op.context(), *target);
            if (!url) return writeError(res, url.error().text() + "\n" + log->text(), 500);
            toURL = *url;
        }
    }

    const std::string label = source->Name + " → " + target->Name;
    // Each failure is recorded against the target with its stage in the message, and the answer
    // carries the full error and the whole log.
    auto failed = [&](const std::string& message, const Error& err) {
        record(userEvent(target->Name, "migrate", message + firstLine(err.text()), false));
        writeError(res, err.text() + "\n" + log->text(), 500);
    };
    // made holds the new backup's path, which the answer returns as path.
    auto made = backup::Create(runner, op.context(), *source, *scope, *dir);
    if (!made) return failed("Migration " + label + " failed while backing up the source: ", made.error());
    if (auto st = backup::RestoreTo(runner, op.context(), *target, *made, *scope); !st)
        return failed("Migration " + label + " failed while restoring to the target: ", st.error());
    // A failed URL replace happens after the restore, so by then the target already holds the
    // source's content.
    if (rewrite) {
        if (auto st = siteadmin::ReplaceURL(runner, op.context(), *target, fromURL, toURL); !st)
            return failed("Migration " + label + " restored, but the URL replace failed: ", st.error());
    } else {
        log->write("Skipping URL replace because this migration scope does not import the database.\n");
    }

    // Success is recorded against the target, worded with the scope and the "source → target"
    // label.
    record(userEvent(target->Name, "migrate", scopeWord(*scope) + " migration " + label, true));
    Json j = Json::object();
    j["path"] = *made;
    j["log"] = log->text();
    j["from_url"] = fromURL;
    j["to_url"] = toURL;
    writeJSON(res, j);
}

}  // namespace sitewarden::dashboard
