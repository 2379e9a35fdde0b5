/*
 * Wraps POSIX file calls in Result values whose errors name the operation and path; ENOENT also
 * sets notFound(). Reads go through readChunks for whole files, or through FileReader, whose
 * copies share one descriptor. Writes go to a temporary file that is synced, given its final mode
 * and renamed over the target, so readers see either the old content or the new. Path helpers work
 * on text only, and cleanPath normalises every joined or parent path.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sitewarden {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    // Only the first letter is lowered, and only when the second is not also a capital. So "No
    // such file or directory" becomes "no such file or directory", while a leading word in
    // capitals stays as it is.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
    Error e(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
    if (err == ENOENT) e.setNotFound();
    return e;
}

Status readChunks(const std::string& path, size_t chunkSize,
                  const std::function<Status(std::string_view)>& onChunk) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    std::string buf(chunkSize, '\0');
    // Starts as success, so an empty file returns success without ever calling onChunk.
    Status st;
    for (;;) {
        // One buffer is reused for every chunk, so the view handed to onChunk is valid only during
        // that call.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            st = fail(pathError("read", path, errno));
            break;
        }
        if (n == 0) break;
        st = onChunk(std::string_view(buf.data(), static_cast<size_t>(n)));
        // An error from onChunk ends the loop, but the descriptor is still closed before that
        // error is returned.
        if (!st) break;
    }
    ::close(fd);
    return st;
}

// Owns the descriptor so that copies of a FileReader share it and the last copy closes it; -1
// means there is nothing to close.
struct FileReader::Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<FileReader> FileReader::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    FileReader r;
    r.fd_ = std::make_shared<Fd>();
    r.fd_->fd = fd;
    r.path_ = path;
    return r;
}

// Makes a single read call, so fewer than `size` bytes may come back before the end of the file;
// the buffer is shrunk to what arrived. Interrupted reads are retried.
Result<std::string> FileReader::read(size_t size) {
    std::string buf(size, '\0');
    for (;;) {
        ssize_t n = ::read(fd_->fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path_, errno));
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
}

Result<std::string> readFile(const std::string& path) {
    std::string out;
    TRY(readChunks(path, 65536, [&](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
    }));
    return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("write", path, errno));
        }
        // write may accept only part of the data; the loop drops what was written and continues
        // until nothing is left.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status replaceFile(const std::string& path, std::string_view data, mode_t newMode, const std::string& tmpPath) {
    std::string target = path;
    std::string tmp = tmpPath;
    struct stat old {};
    bool existed = ::lstat(path.c_str(), &old) == 0;
    // For a symbolic link, the real target is resolved and the temporary moves into the target's
    // folder with the same base name. rename works only within one file system, and it would
    // replace the link itself. Example: /site/a.php linking to /data/a.php, with tmpPath
    // /site/.a.tmp, writes /data/.a.tmp.
    if (existed && S_ISLNK(old.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return fail(pathError("resolve", path, errno));
        target = resolved;
        std::free(resolved);
        tmp = joinPath(dirName(target), baseName(tmpPath));
        existed = ::stat(target.c_str(), &old) == 0;
    } else if (!existed && errno != ENOENT) {
        return fail(pathError("stat", path, errno));
    }

    // O_EXCL makes an already existing temporary an error instead of reusing it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", tmp, errno));
    // Closes the descriptor and removes the temporary, so after any later failure the old file
    // stays as it was.
    auto failClosed = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (auto st = writeAll(fd, data, tmp); !st) return failClosed(st.error());
    if (::fsync(fd) != 0) return failClosed(pathError("sync", tmp, errno));
    // The owner is set before the mode because chown can clear the set-user-ID and set-group-ID
    // bits. Masking with 07777 then restores those, the sticky bit and the permission bits of the
    // old file.
    if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return failClosed(Error("keep the owner " + std::to_string(old.st_uid) + ":" + std::to_string(old.st_gid) +
                                " of " + target + ": " + errnoText(errno)));
    if (::fchmod(fd, existed ? (old.st_mode & 07777) : newMode) != 0) return failClosed(pathError("chmod", tmp, errno));
    // close is checked because some file systems report write errors only there.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(pathError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error("rename " + tmp + " " + target + ": " + errnoText(err)));
    }
    // The rename itself must survive a crash.
    if (int dir = ::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp = path + ".tmp";
    // The mode given to open is filtered by the umask, so fchmod then sets `mode` exactly. O_TRUNC
    // reuses a temporary left by an earlier failed run.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", tmp, errno));
    auto failClosed = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) return failClosed(pathError("chmod", tmp, errno));
    if (auto st = writeAll(fd, data, tmp); !st) return failClosed(st.error());
    if (::fsync(fd) != 0) return failClosed(pathError("sync", tmp, errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(pathError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error("rename " + tmp + " " + path + ": " + errnoText(err)));
    }
    // Make the rename itself durable.
    int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder is best effort; the new content is already in place, so a failure here is
    // ignored.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Creates parents first by recursing on dirName, stopping at "/", "." or a parent equal to the
// path. For a/b/c with only a present, it makes a/b, then a/b/c. EEXIST is accepted because the
// folder may appear between stat and mkdir. An existing non-folder is an error.
Status mkdirAll(const std::string& path, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error("mkdir " + path + ": not a directory"));
    }
    std::string parent = dirName(path);
    if (!parent.empty() && parent != path && parent != "/" && parent != ".") TRY(mkdirAll(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
    return {};
}

// stat follows symbolic links, so a broken link counts as absent.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> homeDir() {
    const char* home = std::getenv("HOME");
    // An empty $HOME is treated like an unset one.
    if (!home || !*home) return fail("$HOME is not defined");
    return std::string(home);
}

Result<std::string> userConfigDir() {
#ifdef __APPLE__
    std::string home = TRY(homeDir());
    return home + "/Library/Application Support";
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        // An empty $XDG_CONFIG_HOME falls back to $HOME/.config, but a relative one is refused.
        if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
        return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return std::string(home) + "/.config";
#endif
}

// An empty side is not joined, so no stray slash appears. joinPath("/a/", "../b") cleans
// "/a//../b" to "/b".
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    return cleanPath(std::string(a) + "/" + std::string(b));
}

// Trailing slashes are stripped but never the root itself: "a/b/" gives "b", "///" gives "/" and
// "" gives ".".
std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps everything up to and including the last slash, then cleans it. "a/b" gives "a", "/x" gives
// "/", "a/b/" gives "a/b" and "x" gives ".".
std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

// Drops empty and "." parts. A ".." removes the part before it; at the root of a rooted path it is
// dropped, and in a relative path with nothing to remove it is kept. "/../a" gives "/a",
// "../a/../b" gives "../b", "../.." stays, and "a/.." gives ".".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    if (out.empty()) return ".";
    return out;
}

Result<std::string> absPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    // getcwd fails with an error when the working folder needs more than this 4096-byte buffer.
    std::vector<char> buf(4096);
    if (!::getcwd(buf.data(), buf.size())) return fail(Error("getwd: " + errnoText(errno)));
    return joinPath(buf.data(), path);
}

}  // namespace sitewarden
