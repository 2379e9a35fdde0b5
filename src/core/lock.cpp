/*
 * Implements a movable, non-copyable owner of one file descriptor that holds an exclusive flock.
 * acquire and tryAcquire open the lock file, creating it when missing, take the lock, and give the
 * descriptor to a FileLock. That FileLock unlocks and closes it on release() or destruction. A
 * moved-from lock holds -1, so releasing it does nothing.
 */
#include "core/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/files.hpp"

namespace sitewarden {

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Any lock this object already held is dropped before it takes the other's descriptor.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

static Result<int> openLockFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path, errno));
    return fd;
}

Result<FileLock> FileLock::acquire(const std::string& path) {
    int fd = TRY(openLockFile(path));
    // A signal interrupting the wait retries; any other failure closes the descriptor so it is not
    // leaked.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail(pathError("lock", path, err));
    }
    return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path) {
    int fd = TRY(openLockFile(path));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        // A lock held elsewhere is a success with no value, not an error.
        if (err == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(pathError("lock", path, err));
    }
    return std::optional<FileLock>(FileLock(fd));
}

}  // namespace sitewarden
