// "/api/sites/{name}/debug": WordPress's debug logging of one site.
#include <charconv>

#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "debuglog/debuglog.hpp"

namespace sitewarden::dashboard {

namespace {

// A decimal integer, or 0 for anything else.
int decimalOrZero(std::string_view text) {
    // from_chars rejects a leading '+', so it is removed first: "+50" gives 50, while "50x", "",
    // or a number too large for int gives 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return n;
}

}  // namespace

void Server::handleSiteDebug(const std::string& name, const Request& req, Response& res) {
    auto site = loadSite(name);
    if (!site) return writeError(res, site.error(), 400);
    Operation op(*this);
    if (req.method == "GET") {
        // A missing or malformed "lines" query becomes 0 before it reaches debuglog::status.
        auto st = debuglog::status(op.context(), *site, decimalOrZero(req.query("lines")));
        if (!st) return writeError(res, st.error(), 500);
        return writeJSON(res, debuglog::toJson(*st));
    }
    if (req.method != "POST") return methodNotAllowed(res);

    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string action;
    int lines = 0;
    FieldReader r(*body);
    r.get("action", action).get("lines", lines);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    // Case and surrounding spaces are ignored, so " Enable " works; an unknown action is quoted as
    // it was sent.
    const std::string normalised = toLower(trimSpace(action));
    Result<void> done;
    if (normalised == "enable") done = debuglog::enable(op.context(), *site);
    else if (normalised == "disable") done = debuglog::disable(op.context(), *site);
    else if (normalised == "clear") done = debuglog::clear(op.context(), *site);
    else return writeError(res, "unknown debug action " + quote(action), 400);
    if (!done) return writeError(res, done.error(), 500);

    // After any action the new status is returned, so the client needs no second request; "lines"
    // from the body defaults to 0.
    auto st = debuglog::status(op.context(), *site, lines);
    if (!st) return writeError(res, st.error(), 500);
    writeJSON(res, debuglog::toJson(*st));
}

}  // namespace sitewarden::dashboard
