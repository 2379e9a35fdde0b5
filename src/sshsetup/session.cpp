/*
 * Opens the TCP connection and the libssh session used to talk to a server, with the user's config
 * and known_hosts files switched off. dial resolves the host and tries each address with a
 * non-blocking connect, bounded by the timeout and the context. On success it keeps the socket in
 * a shared Line that the context's done callback can shut down. handshake must follow dial: it
 * hands libssh a duplicate of that socket and connects using the algorithm list from
 * hostKeyPreference. serverKey then reads the presented key's type, base64 and SHA256 fingerprint,
 * and lastError reports a cut line as the context's own error.
 */
#include "sshsetup/session.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::sshsetup {

namespace {
const std::vector<std::string> kPreferred = {"ssh-ed25519",        "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                             "ecdsa-sha2-nistp521", "rsa-sha2-256",        "rsa-sha2-512",
                                             "ssh-rsa"};
}

// Recorded types go first, in the given order, and the rest of kPreferred follows with each
// algorithm listed once. For {"ssh-rsa"} the result is
// "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521".
std::string hostKeyPreference(const std::vector<std::string>& recordedTypes) {
    std::vector<std::string> order;
    auto add = [&](const std::string& alg) {
        for (const auto& a : order)
            if (a == alg) return;
        order.push_back(alg);
    };
    for (const auto& t : recordedTypes) {
        if (t == "ssh-rsa") {
            add("rsa-sha2-256");
            add("rsa-sha2-512");
            add("ssh-rsa");
        } else {
            // A recorded type outside kPreferred adds nothing here.
            for (const auto& alg : kPreferred)
                if (alg == t) add(alg);
        }
    }
    for (const auto& alg : kPreferred) add(alg);
    return join(order, ",");
}

// The socket and whether it was cut; shared with the context's callback,
// which may run on another thread while the session is being closed.
struct Session::Line {
    std::mutex mu;  // guards fd and cut
    int fd = -1;
    bool cut = false;
};

Session::~Session() {
    cancel_.release();
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
    if (line_) {
        // The lock keeps the socket from being closed while the done callback is shutting it down;
        // resetting fd to -1 leaves a late callback nothing to act on.
        std::lock_guard lock(line_->mu);
        if (line_->fd >= 0) ::close(line_->fd);
        line_->fd = -1;
    }
}

Status Session::dial(const ContextPtr& ctx, const Target& target, std::chrono::seconds timeout) {
    ctx_ = ctx;
    host_ = target.Hostname;
    port_ = target.port();
    const std::string where = target.address();
    auto reach = [&](std::string why) { return fail("could not reach " + where + ": " + why); };
    // A context that has already finished fails before any lookup.
    TRY(ctx->check());

    addrinfo hints{};
    // AF_UNSPEC lets the lookup return IPv4 and IPv6 addresses, which are tried in the order
    // returned.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port = std::to_string(port_);
    if (int rc = ::getaddrinfo(target.Hostname.c_str(), port.c_str(), &hints, &found); rc != 0)
        return reach("lookup " + target.Hostname + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    // One deadline covers every address, so a slow first address can use up the time for the rest.
    auto until = std::chrono::steady_clock::now() + timeout;
    std::string lastWhy = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastWhy = "dial tcp: " + errnoText(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err == EINPROGRESS) {
            // err starts as ETIMEDOUT, so leaving the loop by deadline or a done context reports a
            // timeout; 100 ms polls let cancellation be noticed between waits.
            err = ETIMEDOUT;
            while (std::chrono::steady_clock::now() < until && !ctx->done()) {
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, 100);
                if (n > 0) {
                    socklen_t len = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    break;
                }
                if (n < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
            }
        }
        if (err == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            line_ = std::make_shared<Line>();
            line_->fd = fd;
            // The callback holds only a weak pointer, so it does nothing once the Line is gone. It
            // calls shutdown rather than close, which breaks the connection without releasing the
            // descriptor number.
            std::weak_ptr<Line> weak = line_;
            cancel_ = ctx->onDone([weak] {
                if (auto l = weak.lock()) {
                    std::lock_guard lock(l->mu);
                    l->cut = true;
                    if (l->fd >= 0) ::shutdown(l->fd, SHUT_RDWR);
                }
            });
            return {};
        }
        ::close(fd);
        // When the context has ended, its error is reported and the remaining addresses are not
        // tried.
        if (ctx->done()) return reach(ctx->err().text());
        // lastWhy keeps only the last address's failure for the final message.
        lastWhy = "dial tcp " + where + ": " + (err == ETIMEDOUT ? std::string("i/o timeout") : errnoText(err));
    }
    return reach(lastWhy);
}

Status Session::handshake(const std::string& user, const std::string& hostKeys, std::chrono::seconds timeout) {
    if (!line_) return fail("not connected");
    session_ = ssh_new();
    if (!session_) return fail("could not start an SSH session");
    // libssh owns the descriptor it is given; ours stays for cutting the line.
    int fd = ::fcntl(line_->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(errnoText(errno));
    long secs = static_cast<long>(timeout.count());
    int verbosity = SSH_LOG_NOLOG;
    int port = port_;
    bool no = false;
    // If libssh does not accept the duplicate, it is closed here.
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        ::close(fd);
        return fail(lastError());
    }
    // Both known_hosts paths point at /dev/null, so libssh reads no recorded host keys.
    if (ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
        // The person's ~/.ssh/config must not change what this connection does.
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_HOST, host_.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &secs) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) != SSH_OK)
        return fail(lastError());
    // ssh_connect does the key exchange only; no user authentication happens here.
    if (ssh_connect(session_) != SSH_OK) return fail(lastError());
    return {};
}

Result<PresentedKey> Session::serverKey() const {
    if (!session_) return fail("no session");
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key) return fail("no key");
    std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, ssh_key_free);
    PresentedKey out;
    enum ssh_keytypes_e type = ssh_key_type(key);
    // ECDSA keys are named by curve, such as "ecdsa-sha2-nistp256", the form known_hosts uses;
    // other types take libssh's own name for the type.
    if (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521) {
        const char* name = ssh_pki_key_ecdsa_name(key);
        out.Type = name ? name : "";
    } else {
        const char* name = ssh_key_type_to_char(type);
        out.Type = name ? name : "";
    }
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return fail("could not encode the server's key");
    out.Base64 = b64;
    ssh_string_free_char(b64);
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 || !hash)
        return fail("could not compute the server's fingerprint");
    std::string digest(reinterpret_cast<const char*>(hash), len);
    ssh_clean_pubkey_hash(&hash);
    std::string enc = base64Encode(digest);
    while (!enc.empty() && enc.back() == '=') enc.pop_back();
    out.Fingerprint = "SHA256:" + enc;
    if (out.Type.empty()) return fail("the server's key has an unknown type");
    return out;
}

Error Session::lastError() const {
    if (line_) {
        std::lock_guard lock(line_->mu);
        // After the context has cut the socket, the context's own error is returned in place of
        // libssh's message.
        if (line_->cut && ctx_) return ctx_->err();
    }
    const char* text = session_ ? ssh_get_error(session_) : nullptr;
    // Without a session or a message from libssh, the text is the generic "ssh error".
    return Error(text && *text ? text : "ssh error");
}

}  // namespace sitewarden::sshsetup
