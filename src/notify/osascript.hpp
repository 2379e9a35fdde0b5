// Notifications on macOS: an AppleScript statement run by osascript.
// Portable, so it is built and tested everywhere; notify_macos.cpp uses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sitewarden::notify::osascript {

// A double quote, the text with backslashes doubled and double quotes
// escaped, a double quote.
std::string AppleScriptString(std::string_view text);

// {"osascript", "-e", "display notification <message> with title <title>"}
std::vector<std::string> command(const std::string& title, const std::string& message);

// Runs it, waits for it and ignores its outcome.
void show(const std::string& title, const std::string& message);

}  // namespace sitewarden::notify::osascript
