// Files the program owns: whole-file reads, atomic replacement, private modes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sitewarden {

// "open /x: no such file or directory", with notFound() for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);
// The system's text for errno in lower case ("permission denied").
std::string errnoText(int err);

Result<std::string> readFile(const std::string& path);

// Reads a file in chunks of `chunkSize`, handing each to `onChunk`; a missing
// file is an error with notFound(). An error from `onChunk` stops the read.
Status readChunks(const std::string& path, size_t chunkSize,
                  const std::function<Status(std::string_view)>& onChunk);

// A file opened for reading in chunks; closed when the last copy goes, so
// it can be captured by the reader function that feeds a command.
class FileReader {
public:
    static Result<FileReader> open(const std::string& path);
    // Up to `size` bytes; empty at the end of the file.
    Result<std::string> read(size_t size = 65536);

private:
    struct Fd;
    std::shared_ptr<Fd> fd_;
    std::string path_;
};

// Writes all of `data` to `fd`; `path` names the file in errors.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Writes `path`.tmp with `mode`, sets that mode explicitly (a leftover
// temporary file keeps no wider permissions), flushes it to disk and renames
// it over `path`. A failure leaves the old file untouched.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Replaces a file that others may own and serve (a site's files): the whole
// content goes to `tmpPath` beside it (created 0600, so it is never readable
// half-written), which takes the old file's owner, group and mode (or
// `newMode` when there was none) and is renamed over it. A symbolic link is
// followed, so the file it points to is replaced. When the owner cannot be
// kept, or anything else fails, the temporary is removed and the old file is
// left whole.
Status replaceFile(const std::string& path, std::string_view data, mode_t newMode, const std::string& tmpPath);

// Creates a folder and its missing parents with `mode`.
Status mkdirAll(const std::string& path, mode_t mode = 0700);

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// The user's home folder ($HOME), or an error when it cannot be determined.
Result<std::string> homeDir();
// The user's configuration folder: $XDG_CONFIG_HOME or ~/.config on Linux,
// ~/Library/Application Support on macOS.
Result<std::string> userConfigDir();

std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
// Lexical clean-up like Go's filepath.Clean.
std::string cleanPath(std::string_view path);
// The absolute form of `path`, relative to the working folder.
Result<std::string> absPath(std::string_view path);

}  // namespace sitewarden
