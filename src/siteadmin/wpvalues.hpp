// What the site administration operations share about WP-CLI's values:
// reading members of its JSON answers, and keeping typed values from
// becoming options of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"

namespace sitewarden::siteadmin {

// A member as text: strings as they are, other values as JSON, absent or null empty.
inline std::string memberText(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A positional value starting with "-" would reach WP-CLI as an option; "--"
// cannot end the options because a local site's --path comes last.
inline Status notAnOption(std::string_view what, std::string_view value) {
    if (startsWith(value, "-")) return fail(std::string(what) + " " + quote(value) + " must not begin with \"-\"");
    return {};
}

}  // namespace sitewarden::siteadmin
