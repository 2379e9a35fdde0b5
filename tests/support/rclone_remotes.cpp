/*
 * Sets up remote destinations for tests: two `rclone serve webdav` children on loopback sharing
 * one random password, and an rclone.conf naming five remotes on them and on the given SshServer.
 * The password reaches the servers only through their environment and the configuration only in
 * rclone's obscured form. The children are members, so the servers run as long as the object
 * exists.
 */
#include "support/rclone_remotes.hpp"

#include <filesystem>
#include <thread>

#include "core/command.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "support/ports.hpp"

namespace sitewarden::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// The server's login comes from its environment, never its arguments.
Result<std::unique_ptr<ChildProcess>> serveWebDAV(const std::string& root, int port, const std::string& password,
                                                  bool readOnly, const std::string& logPath,
                                                  const std::string& emptyConfig) {
    std::vector<std::string> argv = {"/usr/bin/rclone", "serve", "webdav", "--addr",
                                     "127.0.0.1:" + std::to_string(port)};
    if (readOnly) argv.push_back("--read-only");
    argv.push_back(root);
    // RCLONE_CONFIG points at an empty file, so the server reads no configuration of the account.
    auto env = environWith({{"RCLONE_USER", "sw"}, {"RCLONE_PASS", password}, {"RCLONE_CONFIG", emptyConfig}});
    auto child = std::make_unique<ChildProcess>(argv, env, logPath);
    // 200 tries 50 ms apart give the server about ten seconds to start listening.
    for (int i = 0; i < 200; ++i) {
        if (acceptsConnections(port)) return child;
        std::this_thread::sleep_for(50ms);
    }
    return fail("rclone serve webdav did not start on port " + std::to_string(port) + ": " + readText(logPath));
}

}  // namespace

Result<std::unique_ptr<RcloneRemotes>> RcloneRemotes::start(const SshServer& sshd) {
    std::unique_ptr<RcloneRemotes> r(new RcloneRemotes());
    std::filesystem::create_directories(r->davRoot());
    std::filesystem::create_directories(r->davReadOnlyRoot());
    r->password_ = TRY(randomHex(12));
    const std::string empty = (r->dir_ / "empty.conf").string();
    TRY(writeFileAtomic(empty, ""));
    // Obscuring also runs against the empty configuration; its output is trimmed of surrounding
    // whitespace before going into the file.
    r->obscured_ = trimSpace(TRY(output(nullptr, {"rclone", "--config", empty, "obscure", "--", r->password_})));

    // All three ports are picked up front; the "dead" remote points at deadPort, where nothing is
    // started.
    int davPort = unusedPort(), roPort = unusedPort(), deadPort = unusedPort();
    if (!davPort || !roPort || !deadPort) return fail("no free loopback port");
    r->dav_ = TRY(serveWebDAV(r->davRoot(), davPort, r->password_, false, (r->dir_ / "dav.log").string(), empty));
    r->davro_ =
        TRY(serveWebDAV(r->davReadOnlyRoot(), roPort, r->password_, true, (r->dir_ / "davro.log").string(), empty));

    // The private sshd has no sftp subsystem: rclone starts the server program itself.
    std::string sftp = "type = sftp\nhost = 127.0.0.1\nuser = " + sshd.user() + "\nkey_file = " + sshd.identity() +
                       "\nknown_hosts_file = " + sshd.knownHosts() + "\nshell_type = unix\n";
    // The "sftpro" remote appends -R to this line, which makes sftp-server refuse writes.
    const std::string server = "server_command = " + std::string(kSftpServer);
    // "dead" gets no server_command, so its attempts fail when connecting.
    std::string config =
        "[sftp]\n" + sftp + server + "\nport = " + std::to_string(sshd.port()) + "\n\n"
        "[sftpro]\n" + sftp + server + " -R\nport = " + std::to_string(sshd.port()) + "\n\n"
        "[dead]\n" + sftp + "port = " + std::to_string(deadPort) + "\n\n"
        "[dav]\ntype = webdav\nvendor = other\nurl = http://127.0.0.1:" + std::to_string(davPort) +
        "/\nuser = sw\npass = " + r->obscured_ + "\n\n"
        "[davro]\ntype = webdav\nvendor = other\nurl = http://127.0.0.1:" + std::to_string(roPort) +
        "/\nuser = sw\npass = " + r->obscured_ + "\n";
    TRY(writeFileAtomic(r->configPath(), config));
    return r;
}

RcloneRemotes::~RcloneRemotes() = default;

}  // namespace sitewarden::test
