// Removes the chatter that ssh itself prints from a command's error text, so
// that what remains is the reason a command failed.
#pragma once

#include <string>
#include <string_view>

namespace sitewarden::sshnoise {

// Drops every noise line and trims the result; text that is only noise
// becomes empty.
std::string Clean(std::string_view text);

// Whether one line is ssh's warning about a key exchange that is not
// post-quantum (printed by recent clients on every connection to an older
// server).
bool isNoise(std::string_view line);

}  // namespace sitewarden::sshnoise
