// Host keys: reading the key a server presents and trusting it in known_hosts.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "sshsetup/manager.hpp"

namespace sitewarden::sshsetup {

struct HostKey {
    std::string Type;
    std::string Fingerprint;
    std::string Line;  // the known_hosts line for this target and key
    bool Known = false;
};
Json toJson(const HostKey& k);

// Reads the server's host key and stops right after key exchange; never
// authenticates and touches no file.
Result<HostKey> Scan(const Manager& m, const ContextPtr& ctx, const Target& target);
// Scans again and trusts the fresh key only if it has the confirmed fingerprint.
Result<HostKey> TrustFingerprint(const Manager& m, const ContextPtr& ctx, const std::string& fingerprint,
                                 const Target& target);
// Appends the key's line to known_hosts unless the same line is there.
Status Trust(const Manager& m, const HostKey& key);

// Whether known_hosts holds exactly this key for the target; the
// different-key error when the host is recorded with other keys only, and
// an error for a key recorded as revoked.
Result<bool> hostKeyKnown(const Manager& m, const Target& target, const std::string& type,
                          const std::string& base64);

}  // namespace sitewarden::sshsetup
