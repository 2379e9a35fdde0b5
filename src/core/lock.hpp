// Advisory file locks (flock). Each lock owns its own open file description,
// so two locks on one path conflict between threads of this process as well
// as between processes.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace sitewarden {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Waits for the exclusive lock on `path` (created 0600 when missing).
    static Result<FileLock> acquire(const std::string& path);
    // Takes the lock only if it is free; otherwise returns an empty optional value.
    static Result<std::optional<FileLock>> tryAcquire(const std::string& path);

    bool held() const { return fd_ >= 0; }
    void release();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace sitewarden
