// "/api/schedule": the scheduler's recent events, and changing a site's schedule.
#include "core/quote.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

// When the scheduler has no record hook and a history log exists, it gets one. The hook holds a
// weak_ptr, so the scheduler does not keep the log alive, and once the log is gone events are
// dropped. Append failures are ignored.
void Server::setScheduler(std::shared_ptr<scheduler::Scheduler> s) {
    scheduler_ = std::move(s);
    if (scheduler_ && !scheduler_->record && history_) {
        std::weak_ptr<history::Log> log = history_;
        scheduler_->record = [log](const scheduler::Event& e) {
            if (auto l = log.lock())
                (void)l->Append(history::Event{.At = e.at, .Site = e.site, .Kind = e.kind, .Message = e.message,
                                               .OK = e.ok, .Source = "schedule"});
        };
    }
}

void Server::handleSchedule(const Request& req, Response& res) {
    if (req.method == "GET") {
        Json j = Json::object();
        // With no scheduler, events is null and running is false, so a client can tell that from a
        // scheduler with no events yet.
        if (!scheduler_) {
            j["events"] = nullptr;
            j["running"] = false;
            return writeJSON(res, j);
        }
        Json events = Json::array();
        for (const auto& e : scheduler_->Events()) events.push_back(scheduler::toJson(e));
        j["events"] = std::move(events);
        j["running"] = true;
        return writeJSON(res, j);
    }
    if (req.method != "POST") return methodNotAllowed(res);

    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    std::string siteName;
    config::Schedule posted;
    FieldReader r(*body);
    r.get("site", siteName).get("schedule", [&](const Json& v) -> Status {
        posted = TRY(config::scheduleFromJson(v));
        return {};
    });
    if (!r.ok()) return writeError(res, r.status().error(), 400);
    // A non-empty Every must make an Enabled schedule, while an empty Every is accepted. The hour
    // is checked in both cases.
    if (!posted.Every.empty() && !posted.Enabled())
        return writeError(res, "schedule must be daily, weekly, or empty", 400);
    if (posted.Hour < 0 || posted.Hour > 23) return writeError(res, "hour must be between 0 and 23", 400);

    // Set inside the update callback. Returning false for an unknown site leaves known false,
    // which becomes a 400 once Update returns without an error.
    bool known = true;
    config::Site updated;
    auto st = store_.Update([&](config::Config& cfg) -> Result<bool> {
        auto it = cfg.Sites.find(siteName);
        if (it == cfg.Sites.end()) {
            known = false;
            return false;
        }
        posted.LastRun = it->second.schedule.LastRun;  // only a finished backup moves it
        it->second.schedule = posted;
        updated = it->second;
        return true;
    });
    if (!st) return writeError(res, st.error(), 500);
    if (!known) return writeError(res, "unknown site " + quote(siteName), 400);
    // Answers with the site as it was stored in the update, schedule included.
    writeJSON(res, config::toJson(updated));
}

}  // namespace sitewarden::dashboard
