// Files on a site: read, test, replace and remove them on this computer or
// with plain shell commands over ssh. Paths are the site's own full paths.
// Errors carry the failure and, remotely, the cleaned error text of the
// command; callers add what the file is.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "config/site.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::runner {

// Which ssh argument list the remote commands use.
enum class SSHList { Strict, Plain };

// How the temporary of a replacement is named. `Hidden`: ".NAME.vantor-X.tmp",
// which nothing loads. `SameExtension`: ".STEM.vantor-X.EXT", for files with
// secrets in the document root, so a server runs a ".php" temporary rather
// than showing its text; never for a folder whose every ".php" is loaded.
enum class TempName { Hidden, SameExtension };

struct SiteFile {
    const config::Site& site;
    SSHList ssh = SSHList::Plain;

    // The whole content; notFound() when the file is missing.
    Result<std::string> read(const ContextPtr& ctx, const std::string& path) const;
    // Whether a regular file (locally: anything whose status can be read) is there.
    Result<bool> exists(const ContextPtr& ctx, const std::string& path) const;
    // The file replaced whole, so a failure at any point (a full disk, a
    // dropped connection) leaves the old file as it was. The new file keeps
    // the old one's owner, group and mode; a new file gets `newMode`. The
    // folder is created (0755) when missing.
    Status replace(const ContextPtr& ctx, const std::string& path, std::string_view content, mode_t newMode,
                   TempName temp = TempName::Hidden) const;
    // A missing file is no error.
    Status remove(const ContextPtr& ctx, const std::string& path) const;
    // A remote shell command line run the way these operations run theirs.
    Command command(std::string_view line) const;
};

// The full path of a file under the site's root: "/"-joined remotely (the
// root without trailing "/"), by the local path rules otherwise.
std::string sitePath(const config::Site& site, std::initializer_list<std::string_view> parts);

// The temporary beside `path` that replace() writes.
std::string replacementTemp(const std::string& path, std::string_view unique, TempName temp);
// The remote command line replace() runs; the content, `size` bytes, comes
// on its standard input. The content is checked for its full size before
// the rename, so input cut short never replaces the file.
std::string replaceCommandLine(const std::string& path, const std::string& tmp, size_t size, mode_t newMode);

}  // namespace sitewarden::runner
