// Quoting helpers: one way to quote a text for messages, one for shells.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sitewarden {

// Double-quoted with backslash escapes for '"', '\\' and control characters;
// printable non-ASCII characters are kept, invalid UTF-8 bytes become \xNN.
std::string quote(std::string_view s);

// One shell word: wrapped in single quotes, a single quote written as '"'"'.
std::string shellQuote(std::string_view s);

// Each argument quoted with shellQuote, separated by single spaces.
std::string shellJoin(const std::vector<std::string>& args);

// Whether `s` is valid UTF-8.
bool validUtf8(std::string_view s);

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
// The items with `sep` between them.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace sitewarden
