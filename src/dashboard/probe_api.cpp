// Testing a proposed site and discovering WordPress installations.
#include <set>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "runner/probe.hpp"

namespace sitewarden::dashboard {

namespace {

// Caps probe bodies at 8 KiB. decodeBody cuts the body at this size, so a longer JSON value fails
// to decode.
constexpr size_t kProbeBodyLimit = 8192;

// The connection fields both bodies share, trimmed, "~" in the identity expanded.
Result<config::Site> proposedSite(const Request& req, bool withRoot) {
    Json body = TRY(decodeBody(req, kProbeBodyLimit));
    config::Site site;
    FieldReader r(body);
    // Only the site check reads a root; discovery sets its own.
    if (withRoot) r.get("root", site.Root);
    r.get("host", site.Host).get("user", site.User).get("port", site.Port).get("identity", site.Identity);
    if (!r.ok()) return fail(r.status().error());
    // Trims every text field except Port. The identity is expanded after trimming, so "  ~/key"
    // still resolves to the home folder.
    for (std::string* field : {&site.Root, &site.Host, &site.User, &site.Identity}) *field = trimSpace(*field);
    site.Identity = expandDashboardHome(site.Identity);
    return site;
}

// Strips every trailing slash so "/var/www/" and "/var/www" compare equal; "/" becomes the empty
// string.
std::string withoutTrailingSlashes(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

void Server::handleSiteCheck(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto site = proposedSite(req, true);
    if (!site) return writeError(res, site.error(), 400);

    Json checks = Json::array();
    // An empty root is answered with a single fatal check at status 200, without running any
    // probe.
    if (site->Root.empty()) {
        checks.push_back(runner::toJson(runner::Check{.Name = "Site folder",
                                                      .OK = false,
                                                      .Detail = "Fill in the folder WordPress is installed in, then "
                                                                "test again.",
                                                      .Fatal = true}));
        return writeJSON(res, Json{{"checks", checks}});
    }
    site->Name = "check";
    // Local roots are expanded and made absolute; remote roots are kept as typed. If absPath
    // fails, the expanded path is used.
    if (!site->Remote()) {
        site->Root = expandDashboardHome(site->Root);
        if (auto abs = absPath(site->Root)) site->Root = *abs;
    }
    Operation op(*this);
    for (const auto& c : runner::Probe(op.context(), *site)) checks.push_back(runner::toJson(c));
    writeJSON(res, Json{{"checks", checks}});
}

void Server::handleDiscover(const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto site = proposedSite(req, false);
    if (!site) return writeError(res, site.error(), 400);
    site->Name = "discover";
    // Discovery searches the whole server from "/".
    site->Root = "/";

    Operation op(*this);
    auto installs = runner::Discover(op.context(), *site);
    if (!installs) return writeError(res, installs.error(), 502);

    std::set<std::string> registered;
    // If the config cannot be loaded, registered stays empty and every install reports added as
    // false.
    if (auto cfg = store_.Load())
        for (const auto& [name, s] : cfg->Sites) registered.insert(withoutTrailingSlashes(s.Root));

    Json list = Json::array();
    for (const auto& in : *installs) {
        Json j = Json::object();
        j["root"] = in.Root;
        j["suggested"] = in.Suggested;
        // Compares roots with trailing slashes removed on both sides.
        j["added"] = registered.count(withoutTrailingSlashes(in.Root)) > 0;
        list.push_back(std::move(j));
    }
    writeJSON(res, Json{{"installs", list}});
}

}  // namespace sitewarden::dashboard
