/*
 * Finds or makes the key pair that gets placed on a server. EnsureKey takes a named identity
 * first, then the first complete default key from preferredKey, and only then generates a new
 * Ed25519 key. Every successful route ends in describeKey, which reads the ".pub" file beside the
 * private path. generateKey picks the first free "id_vantor_ed25519" name, adding "_2" up to
 * "_50", before running ssh-keygen. CopyCommand builds the ssh-copy-id line a person can paste
 * into a terminal instead.
 */
#include "sshsetup/keys.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/command.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::sshsetup {

Json toJson(const KeyPair& k) {
    return Json{{"private", k.Private}, {"display", k.Display}, {"public", k.Public}, {"created", k.Created}};
}

std::string display(const Manager& m, const std::string& path) { return homeRelative(path, m.home()); }

Result<KeyPair> describeKey(const Manager& m, const std::string& path, bool created) {
    auto pub = readFile(path + ".pub");
    // A missing or unreadable .pub file fails the whole key, even when the private half exists.
    if (!pub) return fail(Error::wrap("could not read the public half of " + path, pub.error()));
    return KeyPair{path, display(m, path), trimSpace(*pub), created};
}

Result<std::string> preferredKey(const Manager& m) {
    for (const char* name : {"id_ed25519", "id_vantor_ed25519"}) {
        std::string path = joinPath(m.Dir, name);
        // Both halves must exist; a private key without its .pub is passed over, so describeKey is
        // never handed a default key it cannot read.
        if (fileExists(path) && fileExists(path + ".pub")) return path;
    }
    return fail(Error("no default key").setNotFound());
}

namespace {
// Free only when looking it up says it does not exist; any other outcome skips it.
bool freeName(const std::string& path) {
    struct stat st{};
    // lstat reports ENOENT only when nothing sits at the path, not even a dangling symlink; a
    // permission error or any other failure makes the name count as taken.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

Result<KeyPair> generateKey(const Manager& m, const ContextPtr& ctx, const std::string& comment) {
    TRY(mkdirAll(m.Dir, 0700));
    if (!lookPath("ssh-keygen")) return fail("ssh-keygen is not installed, so a key cannot be created here");
    std::string path;
    // Tries id_vantor_ed25519, then id_vantor_ed25519_2 through _50; a name counts as taken if
    // either the private file or its .pub is present.
    for (int i = 1; i <= 50 && path.empty(); ++i) {
        std::string name = joinPath(m.Dir, "id_vantor_ed25519");
        if (i > 1) name += "_" + std::to_string(i);
        if (freeName(name) && freeName(name + ".pub")) path = name;
    }
    if (path.empty()) return fail("could not find an unused name for a new key");
    // A blank or whitespace-only comment becomes "vantor"; any other comment is passed as given,
    // untrimmed.
    std::string c = trimSpace(comment).empty() ? "vantor" : comment;
    // The empty argument after "-N" gives the new key no passphrase.
    auto out = combinedOutput(ctx, {"ssh-keygen", "-t", "ed25519", "-N", "", "-C", c, "-f", path});
    if (!out.ok()) {
        std::string text = trimSpace(out.out);
        // ssh-keygen's own output is preferred; only when it printed nothing does the command's
        // status error supply the text.
        return fail("could not create a key: " + (text.empty() ? out.status.error().text() : text));
    }
    return describeKey(m, path, true);
}

Result<KeyPair> EnsureKey(const Manager& m, const ContextPtr& ctx, const std::string& identity,
                          const std::string& comment) {
    std::string id = trimSpace(identity);
    // A named identity is described as given, without looking at the default keys, and is never
    // marked as created.
    if (!id.empty()) return describeKey(m, id, false);
    if (auto path = preferredKey(m)) return describeKey(m, *path, false);
    return generateKey(m, ctx, comment);
}

std::string commandPath(const KeyPair& key) {
    std::string shown = key.Display + ".pub";
    // The home-relative form is used only when it begins with "~/" and holds nothing but letters,
    // digits and "._-/~+@". So "~/.ssh/id_ed25519.pub" stays bare, while a path with a space falls
    // back to the quoted absolute path.
    bool plain = startsWith(shown, "~/");
    for (unsigned char c : shown)
        if (!std::isalnum(c) && std::string_view("._-/~+@").find(static_cast<char>(c)) == std::string_view::npos)
            plain = false;
    if (plain) return shown;  // unquoted, so the person's shell expands "~"
    return shellQuote(key.Private + ".pub");
}

std::string CopyCommand(const Target& target, const KeyPair& key) {
    std::string cmd = "ssh-copy-id -i " + commandPath(key);
    // Port 22 and an unset port (0 or less) add no -p flag.
    if (target.Port > 0 && target.Port != 22) cmd += " -p " + std::to_string(target.Port);
    std::string user = trimSpace(target.User);
    // Without a user, the literal placeholder USER is written for the person to replace; the whole
    // user@host is shell-quoted as one word.
    return cmd + " " + shellQuote((user.empty() ? "USER" : user) + "@" + target.Hostname);
}

}  // namespace sitewarden::sshsetup
