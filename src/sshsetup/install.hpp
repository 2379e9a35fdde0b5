// Placing a public key on a server with its password, and testing a key
// login the way backups log in.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "sshsetup/keys.hpp"
#include "sshsetup/manager.hpp"

namespace sitewarden::sshsetup {

struct InstallResult {
    bool Installed = false;
    bool AlreadyPresent = false;
    bool Manual = false;
    std::string Detail;
};
Json toJson(const InstallResult& r);

// The password is used for this one connection and kept nowhere.
Result<InstallResult> InstallKey(const Manager& m, const ContextPtr& ctx, const std::string& password,
                                 const Target& target, const KeyPair& key);
std::string installScript(const std::string& publicKey);

// What the password login found out, from the library's own answers.
struct AuthFailure {
    bool hostKeyMismatch = false;               // the presented key is not the recorded one
    std::vector<std::string> passwordMethodsTried;  // "password", "keyboard-interactive"
    bool denied = false;                        // every method tried was refused
    Error cause;                                // set for any other failure
};
Result<InstallResult> classifyAuthFailure(const AuthFailure& failure);

// Empty output gives the error's text, else the output's first line.
std::string firstLine(const std::string& output, const Error& error);

// A failure's text is a sentence for the person.
Status TestLogin(const Manager& m, const ContextPtr& ctx, const std::string& identity, const Target& target);
std::vector<std::string> loginArguments(const std::string& identity, const Target& target);
std::string explainLoginFailure(const std::string& output, const Error& error);

}  // namespace sitewarden::sshsetup
