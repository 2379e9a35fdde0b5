// The managed blocks of the person's ssh config: a Host entry per saved
// server between start and end markers; every other line stays untouched.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "sshsetup/manager.hpp"

namespace sitewarden::sshsetup {

inline constexpr const char* kNameInUse = "that name is already used in ~/.ssh/config";
// Whether `e` is Save's refusal to shadow a Host the person wrote.
bool isNameInUse(const Error& e);

Status Save(const Manager& m, const std::string& alias, const std::string& hostName, const std::string& user,
            int port, const std::string& identity);
Status Remove(const Manager& m, const std::string& alias);
Result<std::set<std::string>> Managed(const Manager& m);

std::pair<std::string, bool> markerAlias(const std::string& line, const std::string& prefix,
                                         const std::string& suffix);
std::pair<int, int> findBlock(const std::vector<std::string>& lines, const std::string& alias);
bool definesHost(const std::vector<std::string>& lines, const std::string& alias);
std::vector<std::string> renderBlock(const std::string& alias, const std::string& hostName, const std::string& user,
                                     int port, const std::string& identity);
std::vector<std::string> splitLines(const std::string& text);
std::vector<std::string> trimBlankRun(const std::vector<std::string>& lines);
// Replaces the config with these lines, through a symbolic link if it is one.
Status writeConfig(const Manager& m, const std::vector<std::string>& lines);
Status backupConfig(const Manager& m, const std::string& content);

}  // namespace sitewarden::sshsetup
