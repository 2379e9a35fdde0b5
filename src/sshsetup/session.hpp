// A libssh client connection over a socket this program dials, so the
// connect time-out and the caller's context both bound it. Internal to
// the module.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "sshsetup/manager.hpp"

namespace sitewarden::sshsetup {

// The host-key algorithms in order of preference: the types already
// recorded for the host first, as OpenSSH asks, then Ed25519, ECDSA, RSA.
std::string hostKeyPreference(const std::vector<std::string>& recordedTypes);

struct PresentedKey {
    std::string Type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
    std::string Base64;       // padded base64 of the wire encoding
    std::string Fingerprint;  // "SHA256:..." unpadded
};

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // TCP connection to the target's dial address; "could not reach ..." on failure.
    Status dial(const ContextPtr& ctx, const Target& target, std::chrono::seconds timeout);
    // Key exchange only: no authentication is attempted. The server's key
    // is available afterwards when the exchange got that far, even if it
    // then failed.
    Status handshake(const std::string& user, const std::string& hostKeys, std::chrono::seconds timeout);
    Result<PresentedKey> serverKey() const;

    ssh_session raw() const { return session_; }
    // The library's last error text, or the context's when it cut the line.
    Error lastError() const;

private:
    struct Line;
    std::shared_ptr<Line> line_;
    ssh_session session_ = nullptr;
    ContextPtr ctx_;
    Context::Subscription cancel_;
    std::string host_;
    int port_ = 22;
};

}  // namespace sitewarden::sshsetup
