// Real off-site destinations for tests: an rclone configuration in a
// temporary folder naming an SFTP remote on the private sshd and two
// WebDAV remotes served by `rclone serve webdav` on loopback (one of them
// read-only), both behind a password that only the configuration holds.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::test {

class RcloneRemotes {
public:
    // Remotes "sftp" (paths are absolute folders of this computer), "sftpro"
    // (the same, served read-only), "dav"
    // and "davro" (paths inside davRoot() and davReadOnlyRoot()), and
    // "dead" (an SFTP remote on a port nothing listens on).
    static Result<std::unique_ptr<RcloneRemotes>> start(const SshServer& sshd);
    ~RcloneRemotes();
    RcloneRemotes(const RcloneRemotes&) = delete;
    RcloneRemotes& operator=(const RcloneRemotes&) = delete;

    std::string configPath() const { return (dir_ / "rclone.conf").string(); }
    std::string davRoot() const { return (dir_ / "dav").string(); }
    std::string davReadOnlyRoot() const { return (dir_ / "davro").string(); }
    // The WebDAV password, for checking that it shows nowhere.
    const std::string& password() const { return password_; }
    std::string obscuredPassword() const { return obscured_; }

private:
    RcloneRemotes() = default;
    TempDir dir_;
    std::string password_, obscured_;
    std::unique_ptr<ChildProcess> dav_, davro_;
};

}  // namespace sitewarden::test
