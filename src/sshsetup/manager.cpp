/*
 * Derives the forms the SSH folder and a typed-in server need: the home folder as the parent of
 * ~/.ssh, the host:port address, the known_hosts name and the "~" form of paths. checkTarget
 * rejects host and user names that start with "-", hold control characters, or contain spaces or
 * "@".
 */
#include "sshsetup/manager.hpp"

#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::sshsetup {

// Home is the folder's parent, so a Manager with Dir "/home/a/.ssh" reports "/home/a".
std::string Manager::home() const { return dirName(Dir); }

Result<Manager> New() {
    std::string home = TRY(homeDir());
    return Manager{joinPath(home, ".ssh")};
}

std::string Target::address() const {
    std::string port = std::to_string(this->port());
    // Any colon is taken as an IPv6 literal: "::1" on 2222 gives "[::1]:2222", while "example.org"
    // on port 22 gives "example.org:22".
    if (Hostname.find(':') != std::string::npos) return "[" + Hostname + "]:" + port;
    return Hostname + ":" + port;
}

std::string Target::knownHostsPattern() const {
    if (port() == 22) return Hostname;
    return "[" + Hostname + "]:" + std::to_string(port());
}

namespace {
bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}
}  // namespace

Status checkTarget(const Target& t) {
    // A host holding "@" or a space is refused, as well as one starting with "-".
    if (startsWith(t.Hostname, "-") || hasControl(t.Hostname) ||
        t.Hostname.find_first_of(" @") != std::string::npos)
        return fail("the server address " + quote(t.Hostname) + " is not a host name or address");
    if (startsWith(t.User, "-") || hasControl(t.User) || t.User.find(' ') != std::string::npos)
        return fail("the username " + quote(t.User) + " cannot be used for an SSH login");
    return {};
}

std::string homeRelative(const std::string& path, const std::string& home) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (h.empty() || h == "/") return path;
    if (path == h) return "~";
    // Requiring the "/" keeps a home of "/home/ann" from matching "/home/anna/x".
    if (startsWith(path, h + "/")) return "~" + path.substr(h.size());
    return path;
}

}  // namespace sitewarden::sshsetup
