/*
 * Lists what the user's SSH folder already holds. readSSHConfig parses the config through
 * parseSSHConfig and sorts the result by alias. parseSSHConfig reads the file byte by byte into
 * lines and opens a host at each single-name "Host" line. It fills HostName, User, Port and
 * IdentityFile into that host and follows Include globs up to three levels deep. findSSHKeys scans
 * the folder for ".pub" files with a private file beside them. It takes their type and comment
 * from describePublicKey and orders them by key type, then path.
 */
#include "sshsetup/listing.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::sshsetup {

Json toJson(const SSHHost& h) {
    Json j = Json{{"alias", h.Alias}, {"hostname", h.Hostname}};
    // An empty user, a zero port and an empty identity are left out of the JSON rather than
    // written as blanks.
    if (!h.User.empty()) j["user"] = h.User;
    if (h.Port != 0) j["port"] = h.Port;
    if (!h.Identity.empty()) j["identity"] = h.Identity;
    return j;
}

Json toJson(const SSHKey& k) {
    return Json{{"path", k.Path}, {"display", k.Display}, {"type", k.Type}, {"comment", k.Comment}};
}

bool splitConfigLine(std::string_view line, std::string& keyword, std::string& value) {
    // The keyword ends at the first space, tab or "=", and a line starting with one of them has no
    // keyword. "Port=22", "Port 22" and "Port = 22" all give keyword "Port" and value "22".
    size_t end = line.find_first_of(" \t=");
    if (end == std::string_view::npos || end == 0) return false;
    keyword = std::string(line.substr(0, end));
    size_t v = line.find_first_not_of(" \t=", end);
    std::string rest = v == std::string_view::npos ? "" : trimSpace(line.substr(v));
    // One leading and one trailing double quote are dropped independently; quotes inside the value
    // stay.
    if (!rest.empty() && rest.front() == '"') rest.erase(0, 1);
    if (!rest.empty() && rest.back() == '"') rest.pop_back();
    value = rest;
    return !value.empty();
}

std::string expandConfigPath(const Manager& m, const std::string& path) {
    if (path == "~") return m.home();
    if (startsWith(path, "~/")) return joinPath(m.home(), path.substr(2));
    if (startsWith(path, "/")) return path;
    // A relative path is resolved against the SSH folder, not the working directory.
    return joinPath(m.Dir, path);
}

namespace {
std::vector<std::string> valueWords(const std::string& value) {
    std::vector<std::string> out;
    for (const auto& w : split(value, ' '))
        for (const auto& p : split(w, '\t'))
            if (!p.empty()) out.push_back(p);
    return out;
}
}  // namespace

Result<std::vector<SSHHost>> parseSSHConfig(const Manager& m, const std::string& path, int depth) {
    std::vector<SSHHost> hosts;
    // Past three levels of Include nesting, a file contributes nothing rather than failing, which
    // also stops a file that includes itself.
    if (depth > 3) return hosts;
    // The "e" mode flag opens the file close-on-exec.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "re"), std::fclose);
    // Only the top-level file reports an open error to the person; an included file that fails is
    // dropped by the caller's if.
    if (!f) return fail(pathError("open", path, errno));
    std::optional<SSHHost> current;
    std::string raw;
    int c;
    auto handle = [&](const std::string& lineIn) {
        std::string line = trimSpace(lineIn);
        if (line.empty() || line[0] == '#') return;
        std::string key, value;
        if (!splitConfigLine(line, key, value)) return;
        key = toLower(key);
        if (key == "host") {
            // Each Host line closes the previous host. A Host line with several names or a "*",
            // "?" or "!" pattern opens nothing, so its settings are ignored until the next usable
            // Host.
            if (current) hosts.push_back(*current);
            current.reset();
            auto w = valueWords(value);
            if (w.size() == 1 && w[0].find_first_of("*?!") == std::string::npos)
                current = SSHHost{.Alias = w[0], .Hostname = w[0]};
        } else if (key == "include") {
            for (const auto& w : valueWords(value)) {
                glob_t g{};
                // Each Include word may be a glob. Every match is parsed in glob order, and its
                // hosts are appended at once, ahead of any host still open in this file.
                if (::glob(expandConfigPath(m, w).c_str(), 0, nullptr, &g) == 0) {
                    for (size_t i = 0; i < g.gl_pathc; ++i)
                        if (auto sub = parseSSHConfig(m, g.gl_pathv[i], depth + 1))
                            hosts.insert(hosts.end(), sub->begin(), sub->end());
                }
                ::globfree(&g);
            }
        } else if (!current) {
            return;
        } else if (key == "hostname") {
            current->Hostname = value;
        } else if (key == "user") {
            current->User = value;
        } else if (key == "port") {
            // Only values of one to five digits are taken, so stoi cannot overflow; "22x" or
            // "123456" leave the port unset.
            if (!value.empty() && value.size() < 6 && value.find_first_not_of("0123456789") == std::string::npos)
                current->Port = std::stoi(value);
        } else if (key == "identityfile") {
            // The first IdentityFile of a host wins; later ones are ignored.
            if (current->Identity.empty()) current->Identity = expandConfigPath(m, value);
        }
    };
    while ((c = std::fgetc(f.get())) != EOF) {
        if (c == '\n') {
            handle(raw);
            raw.clear();
            continue;
        }
        raw.push_back(static_cast<char>(c));
        // A line over 65536 bytes fails the whole file instead of being cut short.
        if (raw.size() > 65536) return fail("read " + path + ": token too long");
    }
    if (std::ferror(f.get())) return fail(pathError("read", path, errno));
    // A last line without a trailing newline is still handled.
    if (!raw.empty()) handle(raw);
    if (current) hosts.push_back(*current);
    return hosts;
}

Result<std::vector<SSHHost>> readSSHConfig(const Manager& m) {
    auto hosts = TRY(parseSSHConfig(m, m.ConfigPath(), 0));
    // stable_sort keeps hosts that share an alias in the order they were read.
    std::stable_sort(hosts.begin(), hosts.end(), [](const SSHHost& a, const SSHHost& b) { return a.Alias < b.Alias; });
    return hosts;
}

std::pair<std::string, std::string> describePublicKey(std::string_view content) {
    // The words are type, base64 key and comment; the comment is every word after the second,
    // rejoined with single spaces.
    auto w = valueWords(std::string(trimSpace(content)));
    for (auto& x : w)
        while (!x.empty() && (x.back() == '\n' || x.back() == '\r')) x.pop_back();
    std::erase_if(w, [](const std::string& x) { return x.empty(); });
    if (w.empty()) return {"", ""};
    std::string type = w[0];
    if (startsWith(type, "ssh-")) type = type.substr(4);
    // "ssh-ed25519" becomes "ed25519", "ecdsa-sha2-nistp256" becomes "ecdsa", and "ssh-rsa"
    // becomes "rsa".
    type = type.substr(0, type.find('-'));
    std::vector<std::string> rest(w.size() > 2 ? w.begin() + 2 : w.end(), w.end());
    return {type, join(rest, " ")};
}

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<SSHKey> findSSHKeys(const Manager& m) {
    std::vector<SSHKey> keys;
    std::unique_ptr<DIR, CloseDir> d(::opendir(m.Dir.c_str()));
    if (!d) return keys;
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        // A file named just ".pub" has no private name and is skipped.
        if (!endsWith(name, ".pub") || name.size() == 4) continue;
        std::string pub = joinPath(m.Dir, name);
        if (isDirectory(pub)) continue;
        std::string priv = pub.substr(0, pub.size() - 4);
        struct stat st{};
        // The private half only needs to exist; lstat accepts a symlink without following it.
        if (::lstat(priv.c_str(), &st) != 0) continue;
        SSHKey k{.Path = priv, .Display = homeRelative(priv, m.home())};
        // An unreadable .pub still lists the key, with an empty type and comment.
        if (auto text = readFile(pub)) std::tie(k.Type, k.Comment) = describePublicKey(*text);
        keys.push_back(std::move(k));
    }
    auto rank = [](const std::string& t) {
        static const std::vector<std::string> order = {"ed25519", "ecdsa", "rsa", "dsa"};
        auto it = std::find(order.begin(), order.end(), t);
        // Types missing from the list rank 4, after dsa, so unknown or empty types sort last.
        return static_cast<int>(it - order.begin());
    };
    std::sort(keys.begin(), keys.end(), [&](const SSHKey& a, const SSHKey& b) {
        int ra = rank(a.Type), rb = rank(b.Type);
        return ra != rb ? ra < rb : a.Path < b.Path;
    });
    return keys;
}

}  // namespace sitewarden::sshsetup
