// The WordPress users of a site: listed, created, changed and deleted.
#include <charconv>

#include "core/quote.hpp"
#include "dashboard/server.hpp"
#include "runner/wpcli.hpp"
#include "siteadmin/users.hpp"

namespace sitewarden::dashboard {

// The site lookup and dependency check run before the method is examined, so any method, even an
// unsupported one, can fail on them first.
void Server::handleSiteUsers(const std::string& name, const Request& req, Response& res) {
    auto site = loadSite(name);
    if (!site) return writeError(res, site.error(), 400);
    if (auto missing = runner::CheckWPCLIDependencies(*site); !missing.empty())
        return writeError(res, "missing required programs: " + join(missing, ", "), 400);

    if (req.method == "GET") {
        Operation op(*this);
        auto users = siteadmin::Users(runner::Runner{}, op.context(), *site);
        if (!users) return writeError(res, users.error(), 500);
        Json list = Json::array();
        for (const auto& u : *users) list.push_back(siteadmin::toJson(u));
        return writeJSON(res, Json{{"users", list}});
    }
    if (req.method != "POST") return methodNotAllowed(res);

    auto body = decodeBody(req);
    if (!body) return writeError(res, body.error(), 400);
    // Fields left out of the body stay empty and are passed on as empty strings.
    std::string login, email, role, password, displayName;
    FieldReader r(*body);
    r.get("login", login).get("email", email).get("role", role).get("password", password).get("display_name", displayName);
    if (!r.ok()) return writeError(res, r.status().error(), 400);

    auto log = std::make_shared<runner::LogBuffer>();
    Operation op(*this);
    auto st = siteadmin::CreateUser(runner::Runner::logTo(log), op.context(), *site, login, email, role, password,
                                    displayName);
    if (!st) {
        record(userEvent(site->Name, "user", "Could not create user " + login + ": " + firstLine(st.error().text()),
                         false));
        return writeError(res, st.error().text() + "\n" + log->text(), 500);
    }
    // A blank role shows as "subscriber" in the event text only; CreateUser receives the untrimmed
    // role from the body.
    std::string as = trimSpace(role);
    record(userEvent(site->Name, "user", "Created user " + login + " (" + (as.empty() ? "subscriber" : as) + ")", true));
    writeJSON(res, Json{{"log", log->text()}});
}

void Server::handleSiteUser(const std::string& name, const std::string& idText, const Request& req, Response& res) {
    auto site = loadSite(name);
    if (!site) return writeError(res, site.error(), 400);
    std::int64_t id = 0;
    // The parse must consume all of idText and give at least 1. "12" passes, while "12x", "0",
    // "-3", " 5" and values too large for 64 bits are refused.
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (idText.empty() || ec != std::errc() || end != idText.data() + idText.size() || id < 1)
        return writeError(res, "invalid user id", 400);
    if (auto missing = runner::CheckWPCLIDependencies(*site); !missing.empty())
        return writeError(res, "missing required programs: " + join(missing, ", "), 400);

    // PATCH reads only the fields it may change; login is not among them.
    if (req.method == "PATCH") {
        auto body = decodeBody(req);
        if (!body) return writeError(res, body.error(), 400);
        std::string email, role, password, displayName;
        FieldReader r(*body);
        r.get("email", email).get("role", role).get("password", password).get("display_name", displayName);
        if (!r.ok()) return writeError(res, r.status().error(), 400);
        // Each change gets its own log buffer and operation, created only after the body has been
        // read.
        auto log = std::make_shared<runner::LogBuffer>();
        Operation op(*this);
        auto st = siteadmin::UpdateUser(runner::Runner::logTo(log), op.context(), *site, id, email, role, password,
                                        displayName);
        if (!st) {
            record(userEvent(site->Name, "user",
                             "Could not update user #" + idText + ": " + firstLine(st.error().text()), false));
            return writeError(res, st.error().text() + "\n" + log->text(), 500);
        }
        // Events name the user by idText as sent, so "007" is recorded as #007 although it parsed
        // as 7.
        record(userEvent(site->Name, "user", "Updated user #" + idText, true));
        return writeJSON(res, Json{{"log", log->text()}});
    }
    if (req.method == "DELETE") {
        auto log = std::make_shared<runner::LogBuffer>();
        Operation op(*this);
        // DELETE reads no body; only the id from the path is used.
        auto st = siteadmin::DeleteUser(runner::Runner::logTo(log), op.context(), *site, id);
        if (!st) {
            record(userEvent(site->Name, "user",
                             "Could not delete user #" + idText + ": " + firstLine(st.error().text()), false));
            return writeError(res, st.error().text() + "\n" + log->text(), 500);
        }
        record(userEvent(site->Name, "user", "Deleted user #" + idText, true));
        return writeJSON(res, Json{{"log", log->text()}});
    }
    // Any other method reaches methodNotAllowed only after the site, id and dependency checks have
    // passed.
    methodNotAllowed(res);
}

}  // namespace sitewarden::dashboard
