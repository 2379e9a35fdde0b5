// What the person's SSH setup already holds: the hosts of ~/.ssh/config
// (with the files it includes) and the key pairs in ~/.ssh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "sshsetup/manager.hpp"

namespace sitewarden::sshsetup {

struct SSHHost {
    std::string Alias, Hostname, User;
    int Port = 0;
    std::string Identity;
};
Json toJson(const SSHHost& h);

struct SSHKey {
    std::string Path, Display, Type, Comment;
};
Json toJson(const SSHKey& k);

// Sorted by alias; an unreadable top file is an error.
Result<std::vector<SSHHost>> readSSHConfig(const Manager& m);
Result<std::vector<SSHHost>> parseSSHConfig(const Manager& m, const std::string& path, int depth);
// Keyword and value of one config line; false for a line without both.
bool splitConfigLine(std::string_view line, std::string& keyword, std::string& value);
std::string expandConfigPath(const Manager& m, const std::string& path);

// Ed25519 first, then ECDSA, RSA, DSA and the rest; by path within a type.
std::vector<SSHKey> findSSHKeys(const Manager& m);
// The short type ("ed25519") and the comment of a public key line.
std::pair<std::string, std::string> describePublicKey(std::string_view content);

}  // namespace sitewarden::sshsetup
