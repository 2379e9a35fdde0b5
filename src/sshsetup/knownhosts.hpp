// Reading known_hosts the way OpenSSH matches it: plain, comma-separated,
// wildcard, negated and hashed host entries, with the @revoked marker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sitewarden::sshsetup {

struct KnownKey {
    std::string Type;    // "ssh-ed25519", "ssh-rsa", ...
    std::string Base64;  // the key's wire encoding
    bool Revoked = false;
};

// The keys recorded for `name` (the host pattern form: "host" or
// "[host]:port"). @cert-authority lines and unreadable lines are skipped.
std::vector<KnownKey> knownKeysFor(std::string_view content, std::string_view name);

// Whether one hosts field ("a,b,!c" or "|1|salt|hash") names `name`.
bool hostsFieldMatches(std::string_view field, std::string_view name);

// OpenSSH's pattern match: "*" and "?" wildcards, case-insensitive.
bool wildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace sitewarden::sshsetup
