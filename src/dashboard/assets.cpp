/*
 * Serves the dashboard's embedded web client. findAsset maps a fixed table of "/assets/..." paths
 * to embedded bytes and a content type, and handleAsset answers GET or HEAD with them.
 * buildIndexPage takes the embedded index.html and appends "?v=<tag>" to the style sheet and
 * script references, where the tag is a hash prefix over embedded files, so changed files give new
 * URLs. handleIndex sends the page held in indexPage_. A name missing from the embedded set yields
 * empty bytes, never an error.
 */
#include "dashboard/assets.hpp"

#include "core/crypto.hpp"
#include "core/embedded.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

namespace {

// A file absent from the embedded set gives an empty view, so callers hash or serve nothing
// instead of failing.
std::string_view embeddedOrEmpty(std::string_view name) {
    auto bytes = embedded::find(name);
    return bytes ? *bytes : std::string_view();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so a replacement that contains `from`
    // ("/assets/app.css?v=..." contains "/assets/app.css") is not matched again, which would
    // otherwise loop forever.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

struct AssetEntry {
    const char* path;
    const char* file;
    const char* contentType;
};

constexpr AssetEntry kAssets[] = {
    {"/assets/mark.svg", "mark.svg", "image/svg+xml"},
    {"/assets/app.css", "app.css", "text/css; charset=utf-8"},
    {"/assets/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/assets/icons.woff2", "icons.woff2", "font/woff2"},
    {"/assets/outfit.woff2", "outfit.woff2", "font/woff2"},
    {"/assets/outfit-ext.woff2", "outfit-ext.woff2", "font/woff2"},
};

}  // namespace

std::string assetVersionTag() {
    Sha256 h;
    // Only these four files feed the hash; mark.svg and outfit-ext.woff2 are left out, so changing
    // only those keeps the same tag.
    for (const char* name : {"app.css", "app.js", "icons.woff2", "outfit.woff2"}) h.update(embeddedOrEmpty(name));
    return h.hexDigest().substr(0, 10);
}

std::string buildIndexPage() {
    std::string page(embeddedOrEmpty("index.html"));
    std::string tag = assetVersionTag();
    replaceAll(page, "/assets/app.css", "/assets/app.css?v=" + tag);
    replaceAll(page, "/assets/app.js", "/assets/app.js?v=" + tag);
    return page;
}

std::optional<Asset> findAsset(std::string_view path) {
    // Matching is exact, so a path with any extra characters finds nothing.
    for (const auto& a : kAssets)
        if (path == a.path) return Asset{embeddedOrEmpty(a.file), a.contentType};
    return std::nullopt;
}

void Server::handleIndex(const Request&, Response& res) {
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body = indexPage_;
}

void Server::handleAsset(const Request& req, Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed(res);
    auto asset = findAsset(req.path);
    if (!asset) return notFound(res);
    res.status = 200;
    res.setHeader("Content-Type", asset->contentType);
    res.setHeader("Cache-Control", "no-store");
    // Content-Length is set for HEAD as well, so HEAD reports the size GET would send.
    res.setHeader("Content-Length", std::to_string(asset->bytes.size()));
    if (req.method == "GET") res.body = std::string(asset->bytes);
}

}  // namespace sitewarden::dashboard
