// The WordPress users of a site: listed with the fatal-error recovery of
// reads, created, changed and deleted through WP-CLI.
#pragma once

#include <string>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "runner/runner.hpp"

namespace sitewarden::siteadmin {

using runner::Runner;

struct User {
    std::int64_t ID = 0;
    std::string Login;
    std::string Email;
    std::string DisplayName;
    std::vector<std::string> Roles;
    std::string Registered;
};

Json toJson(const User& u);

// WP-CLI gives roles as a list or as one comma-separated text; anything
// else is no roles.
std::vector<std::string> parseRoles(const Json& roles);

// A notice of a read done around a fatal error goes to Out as a status line.
Result<std::vector<User>> Users(const Runner& r, const ContextPtr& ctx, const config::Site& site);
// The WP-CLI read behind Users, and the list from its result.
std::vector<std::string> userListArgs();
Result<std::vector<User>> usersFrom(const Runner& r, const config::Site& site, Result<runner::WPRead> read);
// An empty role creates a subscriber. Passwords are used as given.
Status CreateUser(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& login,
                  const std::string& email, const std::string& role, const std::string& password,
                  const std::string& displayName);
// Only the fields given change.
Status UpdateUser(const Runner& r, const ContextPtr& ctx, const config::Site& site, std::int64_t id,
                  const std::string& email, const std::string& role, const std::string& password,
                  const std::string& displayName);
// The user's content goes with the user.
Status DeleteUser(const Runner& r, const ContextPtr& ctx, const config::Site& site, std::int64_t id);

}  // namespace sitewarden::siteadmin
