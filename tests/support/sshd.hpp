// A private sshd on 127.0.0.1 for integration tests, and the client side
// that reaches it, all inside one temporary folder.
//
// The server has its own configuration, host key, port, pid file and
// authorized_keys; the test account is the current user, reached with a key.
//
// OpenSSH's client finds ~/.ssh through the account database, not $HOME, so
// a temporary HOME alone would not keep it off the real files. pathDir()
// therefore holds a wrapper named `ssh` that runs the real ssh with
// "-F <temporary config>" ahead of the caller's own arguments; that config
// names the temporary key, known_hosts and no agent. Code under test still
// runs "ssh" with its exact argument lists; it only has to find the wrapper
// first on PATH (see searchPath() and env()).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/site.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::test {

class SshServer {
public:
    struct Options {
        // "NAME=value" set in every session the server starts (sshd's
        // SetEnv, which also overrides the session's default PATH).
        std::vector<std::string> sessionEnv;
    };

    // Starts the server and waits until it accepts connections.
    static Result<std::unique_ptr<SshServer>> start(Options options);
    static Result<std::unique_ptr<SshServer>> start() { return start(Options{}); }
    // Kills the server and waits for it.
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::string user() const { return user_; }
    // A Host entry of the client config for 127.0.0.1 on port() as user().
    std::string alias() const { return "sw-sshd"; }

    std::string pathDir() const;      // holds the `ssh` wrapper
    std::string searchPath() const;   // pathDir() before this process's PATH
    std::string home() const;         // an empty temporary home folder
    std::string identity() const;     // the private key the server accepts
    std::string clientConfig() const;
    std::string knownHosts() const;
    const TempDir& dir() const { return *dir_; }
    // This process's environment with PATH = searchPath(), HOME = home()
    // and no SSH_AUTH_SOCK, for Commands that set their own environment.
    std::vector<std::string> env() const;

    // A remote site on this server; Root is `root`.
    config::Site site(const std::string& root) const;

    // known_hosts without (or again with) the server's host key.
    void forgetHostKey() const;
    void trustHostKey() const;
    // authorized_keys emptied (or restored); read by sshd at every login.
    void refuseKey() const;
    void acceptKey() const;

    // What sshd logged so far.
    std::string log() const;

    // A loopback port nothing listens on at the moment of the call.
    static int unusedPort();
    // Whether something accepts connections on the loopback port.
    static bool acceptsConnections(int port);

private:
    SshServer() = default;
    Status launch(const Options& options);

    std::unique_ptr<TempDir> dir_;
    int port_ = 0;
    std::string user_;
    std::string hostKeyLine_;
    std::string publicKey_;

    struct Running;
    std::shared_ptr<Running> running_;
    std::thread thread_;
};

}  // namespace sitewarden::test
