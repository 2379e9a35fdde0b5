/*
 * Checks a server's host key against known_hosts and records it there. Scan connects, reads the
 * key the server presents and reports it with whether hostKeyKnown finds it recorded.
 * TrustFingerprint scans again and appends the key's line through Trust only when the fresh
 * fingerprint equals the one the person confirmed, so a key that changed between the two steps is
 * not recorded.
 */
#include "sshsetup/hostkeys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "sshsetup/knownhosts.hpp"
#include "sshsetup/session.hpp"

namespace sitewarden::sshsetup {

using namespace std::chrono_literals;

Json toJson(const HostKey& k) {
    return Json{{"type", k.Type}, {"fingerprint", k.Fingerprint}, {"known", k.Known}};
}

namespace {

// Returns only the entries that match the target's known_hosts pattern, revoked ones included.
std::vector<KnownKey> recordedKeys(const Manager& m, const Target& target) {
    auto content = readFile(m.KnownHostsPath());
    if (!content) return {};  // missing or unreadable: the key counts as new
    return knownKeysFor(*content, target.knownHostsPattern());
}

// Revoked entries are left out, so they do not shape the key-type preference passed to the
// handshake.
std::vector<std::string> recordedTypes(const std::vector<KnownKey>& keys) {
    std::vector<std::string> types;
    for (const auto& k : keys)
        if (!k.Revoked) types.push_back(k.Type);
    return types;
}

}  // namespace

Result<bool> hostKeyKnown(const Manager& m, const Target& target, const std::string& type,
                          const std::string& base64) {
    auto keys = recordedKeys(m, target);
    // A revoked exact match fails at once, and a live exact match returns true. Otherwise any live
    // entry for other keys gives the different-key error, and no live entry gives false. Example:
    // entries {ed25519 A revoked, rsa B} with rsa B presented give true.
    bool others = false;
    for (const auto& k : keys) {
        bool same = k.Type == type && k.Base64 == base64;
        if (same && k.Revoked)
            return fail("this server's key is marked as revoked in known_hosts, so it cannot be trusted. Check with "
                        "whoever runs " + target.Hostname + " before continuing");
        if (k.Revoked) continue;
        if (same) return true;
        others = true;
    }
    if (others)
        return fail("this address is already in known_hosts with a different key. That happens after a server is "
                    "rebuilt, and it is also what an intercepted connection looks like. Check with whoever runs " +
                    target.Hostname + " before continuing");
    return false;
}

Result<HostKey> Scan(const Manager& m, const ContextPtr& ctx, const Target& target) {
    if (trimSpace(target.Hostname).empty()) return fail("fill in the server address first");
    TRY(checkTarget(target));
    Session s;
    TRY(s.dial(ctx, target, 10s));
    // A failed handshake is not fatal by itself: a key read before the failure is still reported,
    // and the handshake error is used only when no key was read.
    auto shaken = s.handshake("vantor-probe", hostKeyPreference(recordedTypes(recordedKeys(m, target))), 10s);
    auto key = s.serverKey();
    if (!key) {
        if (!shaken) return fail(Error::wrap("could not read the server's identity", shaken.error()));
        return fail("the server did not present an identity key");
    }
    // The banner is only logged, then freed with the library's own free call.
    if (const char* banner = ssh_get_issue_banner(s.raw())) {
        logLine("server banner: " + trimSpace(banner));
        ssh_string_free_char(const_cast<char*>(banner));
    }
    // A revoked or conflicting record fails the scan instead of returning the key.
    bool known = TRY(hostKeyKnown(m, target, key->Type, key->Base64));
    // Line holds the pattern, type and base64 in known_hosts order, ready for Trust to append.
    return HostKey{key->Type, key->Fingerprint, target.knownHostsPattern() + " " + key->Type + " " + key->Base64,
                   known};
}

Status Trust(const Manager& m, const HostKey& key) {
    std::string line = trimSpace(key.Line);
    if (line.empty()) return fail("nothing to trust: scan the server first");
    TRY(mkdirAll(m.Dir, 0700));
    std::string content;
    if (auto r = readFile(m.KnownHostsPath())) content = std::move(*r);
    else if (!r.error().notFound()) return fail(r.error());
    // An identical line, compared after trimming, makes Trust succeed without writing.
    for (const auto& l : split(content, '\n'))
        if (trimSpace(l) == line) return {};
    // A line break is added first when the file lacks a final one, so the new entry starts its own
    // line.
    std::string add = (!content.empty() && content.back() != '\n' ? "\n" : "") + line + "\n";
    const std::string path = m.KnownHostsPath();
    // Appending leaves the other entries untouched; a new file is created with mode 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path, errno));
    auto wrote = writeAll(fd, add, path);
    // A close error is reported only when the write succeeded, so it never masks a write error.
    if (::close(fd) != 0 && wrote) return fail(pathError("close", path, errno));
    return wrote;
}

Result<HostKey> TrustFingerprint(const Manager& m, const ContextPtr& ctx, const std::string& fingerprint,
                                 const Target& target) {
    std::string confirmed = trimSpace(fingerprint);
    if (confirmed.empty()) return fail("nothing was confirmed: scan the server first");
    HostKey fresh = TRY(Scan(m, ctx, target));
    // Compared before anything is written; a mismatch leaves known_hosts untouched.
    if (fresh.Fingerprint != confirmed)
        return fail("the server is now presenting a different key than the one you confirmed (" + fresh.Fingerprint +
                    "). Nothing was written");
    TRY(Trust(m, fresh));
    fresh.Known = true;
    return fresh;
}

}  // namespace sitewarden::sshsetup
