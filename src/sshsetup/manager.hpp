// The user's SSH folder and the server a person types in.
#pragma once

#include <string>

#include "core/error.hpp"

namespace sitewarden::sshsetup {

// Holds only the folder; built per request, so nothing is shared.
struct Manager {
    std::string Dir;  // the user's ~/.ssh

    std::string ConfigPath() const { return Dir + "/config"; }
    std::string KnownHostsPath() const { return Dir + "/known_hosts"; }
    std::string home() const;  // the folder that holds Dir
};

// The manager of the current user; fails only without a home folder.
Result<Manager> New();

struct Target {
    std::string Alias;
    std::string Hostname;
    std::string User;
    int Port = 0;  // 0 or less means 22

    int port() const { return Port > 0 ? Port : 22; }
    // host:port, with an IPv6 literal in brackets.
    std::string address() const;
    // The bare host on port 22, else [host]:port, as known_hosts names it.
    std::string knownHostsPattern() const;
};

// Refuses a host name or user that a program could read as an option, or
// that holds control characters; every program the targets reach is safe then.
Status checkTarget(const Target& t);

// "~"-prefixed form of a path under `home` (a whole folder name must match).
std::string homeRelative(const std::string& path, const std::string& home);

}  // namespace sitewarden::sshsetup
