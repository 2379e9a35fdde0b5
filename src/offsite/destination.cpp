/*
 * Parses and checks the text naming an off-site destination and the set names placed under it, and
 * builds the remote:path strings handed to rclone.
 */
#include "offsite/destination.hpp"

#include <re2/re2.h>

#include "core/quote.hpp"

namespace sitewarden::offsite {

namespace {

bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string Destination::text() const { return remote + ":" + path; }

std::string Destination::child(std::string_view name) const {
    // With an empty path, remote "b" and name "set" give "b:set", the remote's top level.
    if (path.empty()) return remote + ":" + std::string(name);
    return remote + ":" + path + "/" + std::string(name);
}

Result<Destination> parseDestination(std::string_view text) {
    // rclone's own rule for remote names: letters, digits, "_", "-", "." and
    // spaces, never first "-" or a space, never last a space.
    static const RE2 name(R"([A-Za-z0-9_.][A-Za-z0-9_. -]*)");
    std::string trimmed = trimSpace(text);
    size_t colon = trimmed.find(':');
    // A leading colon leaves the remote empty, which refuses on-the-fly remotes such as
    // ":backend,...:"; text without any colon, like a local path, is refused too.
    if (colon == std::string::npos || colon == 0)
        return fail("the destination must be an rclone remote and a path, like \"backups:sites\"");
    std::string remote = trimmed.substr(0, colon);
    // The pattern allows no comma, so connection strings fail it; a leading "-" or space fails it
    // as well.
    if (!RE2::FullMatch(remote, name) || remote.back() == ' ')
        return fail("\"" + remote + "\" is not a remote name of rclone's configuration");
    std::string path = trimmed.substr(colon + 1);
    if (hasControl(path)) return fail("the destination path holds control characters");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") path.clear();
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return fail("the destination path may not hold \"..\"");
        start = end + 1;
    }
    return Destination{remote, path};
}

Status checkSetName(std::string_view name) {
    // A leading dot also rules out "." and "..", and hidden names such as the temporary fetch
    // folders.
    if (name.empty() || name == "." || name == ".." || name.front() == '.' ||
        name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos || hasControl(name))
        return fail("invalid backup name " + quote(name));
    return {};
}

}  // namespace sitewarden::offsite
