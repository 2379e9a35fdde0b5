/*
 * Starts a private OpenSSH server for tests as the current account on a free loopback port, with
 * fresh ed25519 host and client keys in a temporary folder. launch writes the server and client
 * configurations, known_hosts and authorized_keys, plus an ssh wrapper in the bin folder that
 * env() puts first on PATH. sshd then runs in the foreground on a thread, its output collected in
 * a shared Running record, with up to five attempts when the port turns out taken. The key helpers
 * rewrite those two files so tests can make host checks and logins fail or succeed.
 */
#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/command.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "support/process.hpp"

namespace sitewarden::test {

namespace {

using namespace std::chrono_literals;

}  // namespace

bool SshServer::acceptsConnections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

namespace {

// Runs with an empty passphrase and a 30-second limit; the private key lands at path and the
// result is the .pub file trimmed of whitespace.
Result<std::string> keygen(const std::string& path, const std::string& comment) {
    auto ctx = Context::withTimeout(nullptr, 30s);
    TRY_WRAP("ssh-keygen", output(ctx, {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path}));
    auto pub = TRY(readFile(path + ".pub"));
    return trimSpace(pub);
}

// "type base64" of a public key line, without its comment.
std::string keyPart(const std::string& line) {
    // For "ssh-ed25519 AAAA sw-test-host" the cut falls before the second space; a line with fewer
    // than two spaces is kept whole.
    auto first = line.find(' ');
    auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    return line.substr(0, second);
}

}  // namespace

// Shared by launch, the output sink and the server thread, so the log and the flag outlive
// whichever side finishes first; cancelling ctx ends the sshd run.
struct SshServer::Running {
    ContextPtr ctx = Context::withCancel(nullptr);
    mutable std::mutex mu;  // guards log
    std::string log;
    std::atomic<bool> finished{false};
};

int SshServer::unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

Result<std::unique_ptr<SshServer>> SshServer::start(Options options) {
    std::unique_ptr<SshServer> s(new SshServer());
    TRY_WRAP("start sshd", s->launch(options));
    return s;
}

Status SshServer::launch(const Options& options) {
    dir_ = std::make_unique<TempDir>();
    const std::string base = dir_->str();
    for (const char* sub : {"server", "client", "bin", "home"}) TRY(mkdirAll(base + "/" + sub, 0700));

    struct passwd* pw = ::getpwuid(::geteuid());
    if (!pw) return fail("no account for uid " + std::to_string(::geteuid()));
    user_ = pw->pw_name;

    // sshd refuses to start without its privilege separation folder, which
    // the system service normally creates at boot.
    if (::geteuid() == 0 && !isDirectory("/run/sshd") && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
        return fail(pathError("mkdir", "/run/sshd", errno));

    std::string hostPub = TRY(keygen(base + "/server/host_ed25519_key", "sw-test-host"));
    // The client key is kept so acceptKey can put it in authorized_keys, as it does right away.
    publicKey_ = TRY(keygen(identity(), "sw-test-client"));
    acceptKey();

    // @PORT@ is replaced with each attempt's port; the Host * block keeps ssh off agents, shared
    // connections and password prompts.
    std::string client =
        "Host " + alias() + "\n"
        "  HostName 127.0.0.1\n"
        "  User " + user_ + "\n"
        "  Port @PORT@\n"
        "Host *\n"
        "  IdentityFile " + identity() + "\n"
        "  UserKnownHostsFile " + knownHosts() + "\n"
        "  GlobalKnownHostsFile /dev/null\n"
        "  IdentityAgent none\n"
        "  ControlMaster no\n"
        "  ControlPath none\n"
        "  UpdateHostKeys no\n"
        "  PasswordAuthentication no\n"
        "  KbdInteractiveAuthentication no\n";
    std::string wrapper = "#!/bin/sh\n"
                          "# The real ssh, kept off the account's own ~/.ssh.\n"
                          "exec /usr/bin/ssh -F " + shellQuote(clientConfig()) + " \"$@\"\n";
    TRY(writeFileAtomic(pathDir() + "/ssh", wrapper, 0755));

    std::string setEnv;
    // Each entry "NAME=value" adds " NAME=" followed by the quoted value to the SetEnv line.
    for (const auto& kv : options.sessionEnv) {
        auto eq = kv.find('=');
        setEnv += " " + kv.substr(0, eq + 1) + quote(kv.substr(eq + 1));
    }

    std::string lastLog;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = unusedPort();
        if (port_ == 0) return fail("no free loopback port");
        std::string config =
            "Port " + std::to_string(port_) + "\n"
            "ListenAddress 127.0.0.1\n"
            "HostKey " + base + "/server/host_ed25519_key\n"
            "PidFile " + base + "/server/sshd.pid\n"
            "AuthorizedKeysFile " + base + "/server/authorized_keys\n"
            "PermitRootLogin prohibit-password\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            // The temporary folder's owner and modes are not the account's.
            "StrictModes no\n"
            "PrintMotd no\n"
            "UseDNS no\n"
            "LogLevel VERBOSE\n" +
            (setEnv.empty() ? "" : "SetEnv" + setEnv + "\n");
        TRY(writeFileAtomic(base + "/server/sshd_config", config, 0600));
        std::string clientText = client;
        // 6 is the length of "@PORT@".
        clientText.replace(clientText.find("@PORT@"), 6, std::to_string(port_));
        TRY(writeFileAtomic(clientConfig(), clientText, 0600));
        hostKeyLine_ = "[127.0.0.1]:" + std::to_string(port_) + " " + keyPart(hostPub) + "\n";
        trustHostKey();

        auto running = std::make_shared<Running>();
        // -D keeps sshd in the foreground, so the run lasts as long as the server; -e sends its
        // log to standard error, which the sink collects.
        Command cmd{.args = {"/usr/sbin/sshd", "-D", "-e", "-f", base + "/server/sshd_config"}};
        auto sink = [running](std::string_view s) {
            std::lock_guard lock(running->mu);
            running->log.append(s);
        };
        cmd.stdoutTo = Output::to(sink);
        cmd.stderrTo = Output::to(sink);
        cmd.waitDelay = 200ms;
        // The thread ends only when sshd exits or ctx is cancelled, and sets finished afterwards.
        std::thread t([running, cmd] {
            auto outcome = cmd.run(running->ctx);
            if (!outcome.ok()) {
                std::lock_guard lock(running->mu);
                running->log += "sshd: " + outcome.status.error().text() + "\n";
            }
            running->finished = true;
        });

        auto until = std::chrono::steady_clock::now() + 15s;
        while (!running->finished && !acceptsConnections(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        // The port is probed again, since the loop may have stopped on its deadline.
        if (!running->finished && acceptsConnections(port_)) {
            running_ = running;
            thread_ = std::move(t);
            return {};
        }
        // Cancelling and joining first means the log read below is complete.
        running->ctx->cancel();
        t.join();
        {
            std::lock_guard lock(running->mu);
            lastLog = running->log;
        }
        // Another program may have taken the port between probe and bind.
        if (lastLog.find("Address already in use") == std::string::npos) break;
    }
    return fail("sshd did not start: " + trimSpace(lastLog));
}

SshServer::~SshServer() {
    // Cancelling stops sshd; the join waits until the thread has recorded the outcome.
    if (running_) running_->ctx->cancel();
    if (thread_.joinable()) thread_.join();
}

std::string SshServer::pathDir() const { return dir_->str() + "/bin"; }

std::string SshServer::searchPath() const {
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to "/usr/bin:/bin", still behind the wrapper folder.
    return pathDir() + ":" + (path && *path ? path : "/usr/bin:/bin");
}

std::string SshServer::home() const { return dir_->str() + "/home"; }
std::string SshServer::identity() const { return dir_->str() + "/client/id_ed25519"; }
std::string SshServer::clientConfig() const { return dir_->str() + "/client/ssh_config"; }
std::string SshServer::knownHosts() const { return dir_->str() + "/client/known_hosts"; }

std::vector<std::string> SshServer::env() const {
    return environWith({{"PATH", searchPath()}, {"HOME", home()}, {"SSH_AUTH_SOCK", std::nullopt}});
}

config::Site SshServer::site(const std::string& root) const {
    config::Site s;
    s.Name = "ssh-test";
    s.Root = root;
    s.Host = host();
    s.User = user_;
    s.Port = port_;
    s.Identity = identity();
    return s;
}

// An empty known_hosts makes the host unknown to ssh; an empty authorized_keys makes sshd reject
// the client key.
void SshServer::forgetHostKey() const { writeText(knownHosts(), ""); }
void SshServer::trustHostKey() const { writeText(knownHosts(), hostKeyLine_); }
void SshServer::refuseKey() const { writeText(dir_->str() + "/server/authorized_keys", ""); }
void SshServer::acceptKey() const { writeText(dir_->str() + "/server/authorized_keys", publicKey_ + "\n"); }

std::string SshServer::log() const {
    if (!running_) return {};
    // The lock is needed because the server thread may be appending at the same moment.
    std::lock_guard lock(running_->mu);
    return running_->log;
}

}  // namespace sitewarden::test
