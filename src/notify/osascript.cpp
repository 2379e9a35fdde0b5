/*
 * Quotes a title and message as AppleScript string literals, builds one osascript statement from
 * them and runs it under a time limit.
 */
#include "notify/osascript.hpp"

#include <chrono>

#include "core/command.hpp"
#include "core/context.hpp"

namespace sitewarden::notify::osascript {

// For example, say "hi" becomes "say \"hi\"", so the text cannot end the literal early.
std::string AppleScriptString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> command(const std::string& title, const std::string& message) {
    return {"osascript", "-e",
            "display notification " + AppleScriptString(message) + " with title " + AppleScriptString(title)};
}

// The limit hangs off the background context, so a caller's cancel does not cut the notification
// short.
void show(const std::string& title, const std::string& message) {
    // A hung osascript must not hold the scheduler's pass forever.
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(60));
    (void)Command{.args = command(title, message)}.run(ctx);
}

}  // namespace sitewarden::notify::osascript
