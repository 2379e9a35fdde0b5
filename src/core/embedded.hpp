// Files embedded into the binary at build time (web client, PHP programs).
#pragma once

#include <optional>
#include <string_view>

namespace sitewarden::embedded {

// The bytes of the embedded file with this base name ("app.js", "scan.php").
std::optional<std::string_view> find(std::string_view name);

}  // namespace sitewarden::embedded
