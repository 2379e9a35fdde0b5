// The web client's files, embedded into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sitewarden::dashboard {

// First 10 hex digits of SHA-256 over app.css, app.js, icons.woff2 and outfit.woff2.
std::string assetVersionTag();
// index.html with "?v=<tag>" after the style sheet and script paths.
std::string buildIndexPage();

struct Asset {
    std::string_view bytes;
    const char* contentType;
};
// The asset served at "/assets/<name>", if there is one.
std::optional<Asset> findAsset(std::string_view path);

}  // namespace sitewarden::dashboard
