// "/api/history": the activity list, filtered by site, failure and text.
#include "core/quote.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

// Without a history store the event is dropped; an Append failure is discarded, so recording never
// fails the request it belongs to.
void Server::record(history::Event e) {
    if (history_) (void)history_->Append(std::move(e));
}

void Server::handleHistory(const Request& req, Response& res) {
    if (req.method == "DELETE") {
        if (history_) {
            if (auto st = history_->Clear(); !st) return writeError(res, st.error(), 500);
        }
        return writeJSON(res, Json{{"ok", true}});
    }
    if (req.method != "GET") return methodNotAllowed(res);
    Json out = Json::object();
    out["events"] = Json::array();
    // Without a history store, GET returns an empty list marked not persistent, and DELETE above
    // still answers ok.
    if (!history_) {
        out["persistent"] = false;
        return writeJSON(res, out);
    }
    auto events = history_->Events();
    if (!events) return writeError(res, events.error(), 500);

    std::string site = req.query("site");
    bool failedOnly = req.query("failed") == "1";
    std::string q = toLower(trimSpace(req.query("q")));
    // Each filter applies only when given. q is trimmed and lowercased and must appear in the
    // lowercased message or site, so " Backup " matches a message "Nightly backup done".
    for (const auto& e : *events) {
        if (!site.empty() && e.Site != site) continue;
        if (failedOnly && e.OK) continue;
        if (!q.empty() && toLower(e.Message).find(q) == std::string::npos &&
            toLower(e.Site).find(q) == std::string::npos)
            continue;
        out["events"].push_back(history::toJson(e));
    }
    out["persistent"] = true;
    writeJSON(res, out);
}

}  // namespace sitewarden::dashboard
