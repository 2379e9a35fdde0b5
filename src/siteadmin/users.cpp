/*
 * Lists, creates, updates and deletes a site's WordPress users with WP-CLI. Users runs the list
 * read and hands it to usersFrom, which Info also calls with a read it ran itself. usersFrom turns
 * the JSON into User values, failing on any entry of the wrong shape. Create, update and delete
 * build a WP-CLI argument list, run it and write its output to the log once it succeeds.
 */
#include "siteadmin/users.hpp"

#include "core/quote.hpp"
#include "siteadmin/wpvalues.hpp"

namespace sitewarden::siteadmin {

Json toJson(const User& u) {
    Json j = Json::object();
    j["id"] = u.ID;
    j["login"] = u.Login;
    j["email"] = u.Email;
    j["display_name"] = u.DisplayName;
    j["roles"] = u.Roles;
    j["registered"] = u.Registered;
    return j;
}

std::vector<std::string> parseRoles(const Json& roles) {
    std::vector<std::string> out;
    // Each role is trimmed and dropped if empty. For example, " administrator, ,editor" gives
    // {"administrator", "editor"}.
    auto keep = [&](std::string_view piece) {
        if (std::string role = trimSpace(piece); !role.empty()) out.push_back(std::move(role));
    };
    if (roles.is_array()) {
        // Non-string array elements keep their JSON text, so 5 becomes "5".
        for (const auto& r : roles) keep(r.is_string() ? r.get<std::string>() : r.dump());
    } else if (roles.is_string()) {
        for (const auto& piece : split(roles.get<std::string>(), ',')) keep(piece);
    }
    return out;
}

std::vector<std::string> userListArgs() {
    return {"user", "list", "--fields=ID,user_login,user_email,display_name,roles,user_registered", "--format=json"};
}

Result<std::vector<User>> Users(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    return usersFrom(r, site, r.wpRead(ctx, site, userListArgs()));
}

Result<std::vector<User>> usersFrom(const Runner& r, const config::Site& site, Result<runner::WPRead> read) {
    if (!read) return failWrap("list users for " + quote(site.Name), std::move(read).error());
    // A notice from a read recovered around a fatal error is shown before parsing, even if parsing
    // then fails.
    if (!read->notice.empty()) r.status(read->notice);

    auto doc = decodeAll(read->output);
    if (!doc) return failWrap("parse users", std::move(doc).error());
    // The error text mimics a JSON unmarshalling message and names the JSON type found.
    if (!doc->is_array()) return fail("parse users: json: cannot unmarshal " + jsonTypeName(*doc) + " into a list");
    std::vector<User> users;
    for (const auto& entry : *doc) {
        if (!entry.is_object()) return fail("parse users: json: cannot unmarshal " + jsonTypeName(entry) + " into a user");
        User u;
        if (auto id = entry.find("ID"); id != entry.end()) {
            // A missing or null ID leaves 0, but any other non-integer, such as the string "12",
            // fails the whole list.
            if (id->is_number_integer()) u.ID = id->get<std::int64_t>();
            else if (!id->is_null()) return fail("parse users: json: cannot unmarshal " + jsonTypeName(*id) + " into an ID");
        }
        u.Login = memberText(entry, "user_login");
        u.Email = memberText(entry, "user_email");
        u.DisplayName = memberText(entry, "display_name");
        // An absent "roles" member is passed as null, which parseRoles turns into no roles.
        u.Roles = parseRoles(entry.contains("roles") ? entry["roles"] : Json());
        u.Registered = memberText(entry, "user_registered");
        users.push_back(std::move(u));
    }
    return users;
}

Status CreateUser(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& login,
                  const std::string& email, const std::string& role, const std::string& password,
                  const std::string& displayName) {
    std::string name = trimSpace(login), address = trimSpace(email);
    if (name.empty() || address.empty()) return fail("login and email are required");
    // Both values are positional arguments, so a leading "-" is refused here rather than read by
    // WP-CLI as an option.
    TRY(notAnOption("login", name));
    TRY(notAnOption("email", address));
    std::string as = trimSpace(role);
    if (as.empty()) as = "subscriber";

    std::vector<std::string> args = {"user", "create", name, address, "--role=" + as};
    // Not through --prompt: WP-CLI then prints the whole command, password
    // included, on its standard output, which goes to the log.
    if (!password.empty()) args.push_back("--user_pass=" + password);
    // The display name is trimmed and omitted when blank, leaving WP-CLI's own default.
    if (std::string shown = trimSpace(displayName); !shown.empty()) args.push_back("--display_name=" + shown);

    r.status("Creating WordPress user " + name);
    auto out = r.wpOutput(ctx, site, args);
    if (!out) return failWrap("create user", std::move(out).error());
    r.writeCommandOutput(*out);
    r.done("User created");
    return {};
}

Status UpdateUser(const Runner& r, const ContextPtr& ctx, const config::Site& site, std::int64_t id,
                  const std::string& email, const std::string& role, const std::string& password,
                  const std::string& displayName) {
    // Ids of zero or below are refused before anything runs.
    if (id <= 0) return fail("valid user id is required");
    std::vector<std::string> args = {"user", "update", std::to_string(id)};
    if (std::string v = trimSpace(email); !v.empty()) args.push_back("--user_email=" + v);
    if (std::string v = trimSpace(role); !v.empty()) args.push_back("--role=" + v);
    if (!password.empty()) args.push_back("--user_pass=" + password);
    if (std::string v = trimSpace(displayName); !v.empty()) args.push_back("--display_name=" + v);
    // The three arguments are "user", "update" and the id, so a size of 3 means no field was
    // given.
    if (args.size() == 3) return fail("choose at least one user field to update");

    r.status("Updating WordPress user " + std::to_string(id));
    auto out = r.wpOutput(ctx, site, args);
    if (!out) return failWrap("update user", std::move(out).error());
    r.writeCommandOutput(*out);
    r.done("User updated");
    return {};
}

Status DeleteUser(const Runner& r, const ContextPtr& ctx, const config::Site& site, std::int64_t id) {
    if (id <= 0) return fail("valid user id is required");
    r.status("Deleting WordPress user " + std::to_string(id));
    // "--yes" skips WP-CLI's confirmation prompt, so the delete runs without asking.
    auto out = r.wpOutput(ctx, site, {"user", "delete", std::to_string(id), "--yes"});
    if (!out) return failWrap("delete user", std::move(out).error());
    r.writeCommandOutput(*out);
    r.done("User deleted");
    return {};
}

}  // namespace sitewarden::siteadmin
