// A site's vital signs, and its plugin, theme and core updates.
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "runner/wpcli.hpp"
#include "siteadmin/info.hpp"

namespace sitewarden::dashboard {

// Joins the chosen targets for event text: plugins and core give "plugins and core", all three
// give "plugins, themes and core", and none gives "nothing".
std::string updateWord(bool plugins, bool themes, bool core) {
    std::vector<std::string> words;
    if (plugins) words.push_back("plugins");
    if (themes) words.push_back("themes");
    if (core) words.push_back("core");
    switch (words.size()) {
    case 0: return "nothing";
    case 1: return words[0];
    case 2: return words[0] + " and " + words[1];
    default: return words[0] + ", " + words[1] + " and " + words[2];
    }
}

void Server::handleSiteInfo(const std::string& name, const Request& req, Response& res) {
    if (req.method != "GET") return methodNotAllowed(res);
    auto site = loadSite(name);
    if (!site) return writeError(res, site.error(), 400);
    // Missing programs are reported before any operation starts.
    if (auto missing = runner::CheckWPCLIDependencies(*site); !missing.empty())
        return writeError(res, "missing required programs: " + join(missing, ", "), 400);
    Operation op(*this);
    // Info's result is serialised directly, with no error branch here.
    writeJSON(res, siteadmin::toJson(siteadmin::Info(runner::Runner{}, op.context(), *site)));
}

void Server::handleUpdate(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string siteName;
    siteadmin::UpdateOptions options;
    bool yes = false;
    FieldReader r(*body);
    r.get("site", siteName).get("plugins", options.Plugins).get("themes", options.Themes).get("core", options.Core)
        .get("yes", yes);
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    // Confirmation is checked before the site is loaded, so an unconfirmed request fails before
    // any lookup.
    if (!yes) return writeError(res, "update requires confirmation", 400);

    auto site = loadSite(siteName);
    if (!site) return writeError(res, site.error(), 400);
    // The empty-target check comes after the site lookup, so an unknown site is reported first.
    if (options.Empty()) return writeError(res, "choose at least one update target", 400);
    if (auto missing = runner::CheckWPCLIDependencies(*site); !missing.empty())
        return writeError(res, "missing required programs: " + join(missing, ", "), 400);

    auto log = std::make_shared<runner::LogBuffer>();
    Operation op(*this);
    // The runner writes the update's output into log. That text is returned on success and
    // appended to the error on failure.
    auto st = siteadmin::Update(runner::Runner::logTo(log), op.context(), *site, options);
    if (!st) {
        // Only the first line of the error goes into the recorded event, while the answer carries
        // the full text.
        record(userEvent(site->Name, "update", "Update failed: " + firstLine(st.error().text()), false));
        return writeError(res, st.error().text() + "\n" + log->text(), 500);
    }
    record(userEvent(site->Name, "update",
                     "Updated " + updateWord(options.Plugins, options.Themes, options.Core), true));
    writeJSON(res, Json{{"log", log->text()}});
}

}  // namespace sitewarden::dashboard
