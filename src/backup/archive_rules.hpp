// The rules of file archives and table prefixes that need no site: exclude
// patterns, tar's exclude options, tar's live-file warning, and finding the
// literal $table_prefix in "wp-config.php".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace sitewarden::backup {

// "wp-content/cache" first, then each comma-separated piece cleaned as a
// relative path; a piece that could reach outside the folder or read as an
// option is refused with "unsafe exclude pattern %q".
Result<std::vector<std::string>> NormalizeExcludePatterns(const std::vector<std::string>& patterns);

// "--exclude=P" and "--exclude=./P" for each pattern, without repeats.
std::vector<std::string> tarExcludeArgs(const std::vector<std::string>& patterns);

// Whether a failed tar only reported files that changed while it read them.
bool tarFileChangedWarningOnly(const Error& err, std::string_view errorText);

// The value and position of the first literal `$table_prefix = '...';` at
// the start of a line; nothing when there is none.
struct TablePrefixMatch {
    std::string before;   // up to the opening quote
    std::string open;     // the opening quote
    std::string value;
    std::string close;    // the closing quote
    std::string after;    // white space and the semicolon
    size_t offset = 0;    // where the match starts in the text
    size_t length = 0;
};
std::optional<TablePrefixMatch> findTablePrefix(std::string_view wpConfig);

// Checks the answer of "wp eval 'echo $GLOBALS[...]'": the last word must be
// made of ASCII letters, digits and "_".
Result<std::string> tablePrefixFromWPCLI(std::string_view output);

}  // namespace sitewarden::backup
