// Key pairs: the key a person names, an existing default key, or a new
// Ed25519 key made with ssh-keygen; and the terminal route to place it.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "sshsetup/manager.hpp"

namespace sitewarden::sshsetup {

struct KeyPair {
    std::string Private;
    std::string Display;
    std::string Public;  // the public key line, trimmed
    bool Created = false;
};
Json toJson(const KeyPair& k);

Result<KeyPair> EnsureKey(const Manager& m, const ContextPtr& ctx, const std::string& identity,
                          const std::string& comment);
// The first complete default key ("id_ed25519", "id_vantor_ed25519"); notFound() when none is.
Result<std::string> preferredKey(const Manager& m);
Result<KeyPair> generateKey(const Manager& m, const ContextPtr& ctx, const std::string& comment);
Result<KeyPair> describeKey(const Manager& m, const std::string& path, bool created);
std::string display(const Manager& m, const std::string& path);

// The ssh-copy-id line for the person's terminal.
std::string CopyCommand(const Target& target, const KeyPair& key);
std::string commandPath(const KeyPair& key);

}  // namespace sitewarden::sshsetup
