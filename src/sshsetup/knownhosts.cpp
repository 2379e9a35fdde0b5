/*
 * Finds the keys that known_hosts records for a host name, matching entries the way OpenSSH does.
 * knownKeysFor walks each non-comment line and steps past an optional marker word. It hands the
 * hosts field to hostsFieldMatches, which checks a hashed "|1|" entry by HMAC-SHA1 or tries each
 * comma-separated pattern with wildcardMatch. Each matching line yields its key type and base64
 * key, and @revoked lines are kept but flagged.
 */
#include "sshsetup/knownhosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

#include "core/crypto.hpp"
#include "core/quote.hpp"

namespace sitewarden::sshsetup {

namespace {

// Splits on runs of spaces and tabs only; leading, trailing and repeated blanks produce no empty
// words.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool hashedMatches(std::string_view field, std::string_view name) {
    // substr(3) drops the "|1|" prefix; exactly a salt and a hash must remain, so "|1|a|b|c" never
    // matches.
    auto parts = split(field.substr(3), '|');
    if (parts.size() != 2) return false;
    auto salt = base64Decode(parts[0]);
    auto hash = base64Decode(parts[1]);
    // A SHA-1 digest is 20 bytes, so a decoded hash of any other length can never match.
    if (!salt || !hash || hash->size() != 20) return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), out, &len))
        return false;
    return constantTimeEqual(std::string_view(reinterpret_cast<const char*>(out), len), *hash);
}

}  // namespace

bool wildcardMatch(std::string_view p, std::string_view t) {
    // star remembers the last "*" seen and mark the text position it has absorbed up to. On a
    // mismatch the star swallows one more character and matching resumes after it. For "a*c"
    // against "abbc", "*" first absorbs nothing, "c" fails on both "b"s, and ti advances to 3,
    // where "c" matches.
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    auto eq = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && eq(p[pi], t[ti])))) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool hostsFieldMatches(std::string_view field, std::string_view name) {
    // A hashed field stands for one name only, so no comma or negation handling applies to it.
    if (startsWith(field, "|1|")) return hashedMatches(field, name);
    bool matched = false;
    for (const auto& pattern : split(field, ',')) {
        // Empty patterns from ",," or a trailing comma are skipped.
        if (pattern.empty()) continue;
        bool negated = pattern[0] == '!';
        std::string_view p = negated ? std::string_view(pattern).substr(1) : std::string_view(pattern);
        if (!wildcardMatch(p, name)) continue;
        if (negated) return false;  // a negated match overrides every other
        // A positive match is only provisional; a later negated pattern in the same field still
        // rejects the name.
        matched = true;
    }
    return matched;
}

std::vector<KnownKey> knownKeysFor(std::string_view content, std::string_view name) {
    std::vector<KnownKey> keys;
    for (const auto& raw : split(content, '\n')) {
        std::string line = trimSpace(raw);
        // A line counts as a comment only when "#" is its first non-blank character.
        if (line.empty() || line[0] == '#') continue;
        auto w = words(line);
        bool revoked = false;
        size_t at = 0;
        // words never yields an empty word, so w[0][0] always exists here.
        if (!w.empty() && w[0][0] == '@') {
            if (w[0] == "@revoked") revoked = true;
            else continue;  // @cert-authority and unknown markers name no host key
            at = 1;
        }
        // A line needs hosts, type and key after any marker; shorter lines are skipped, and words
        // past the key, such as a comment, are ignored.
        if (w.size() < at + 3) continue;
        if (!hostsFieldMatches(w[at], name)) continue;
        // Every matching line is kept, so one name can return several keys, revoked ones included.
        keys.push_back({w[at + 1], w[at + 2], revoked});
    }
    return keys;
}

}  // namespace sitewarden::sshsetup
