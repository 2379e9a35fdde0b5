/*
 * Helpers for file archives and table prefixes that work on strings and tar results, not on a
 * site. Exclude patterns are cleaned, refused when unsafe, and turned into tar options. A failed
 * tar is judged by whether it only reported live-file changes. The table prefix is found in
 * wp-config.php text or checked in wp-cli output.
 */
#include "backup/archive_rules.hpp"

#include <re2/re2.h>

#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::backup {

// Each entry may hold several comma-separated pieces. Backslashes become slashes and blanks are
// trimmed before the checks, and the error quotes the piece as given. Repeats after cleaning are
// dropped with first order kept, so a user's own "wp-content/cache" appears once.
Result<std::vector<std::string>> NormalizeExcludePatterns(const std::vector<std::string>& patterns) {
    std::vector<std::string> all{"wp-content/cache"};
    all.insert(all.end(), patterns.begin(), patterns.end());
    std::vector<std::string> out;
    for (const auto& entry : all) {
        for (const auto& raw : split(entry, ',')) {
            std::string piece = raw;
            for (char& c : piece)
                if (c == '\\') c = '/';
            piece = trimSpace(piece);
            if (piece.empty()) continue;
            auto unsafe = [&] { return fail("unsafe exclude pattern " + quote(raw)); };
            // A leading "-" would reach tar as an option, and a leading "/" would be absolute.
            if (piece.find('\0') != std::string::npos || piece.front() == '-' || piece.front() == '/') return unsafe();
            std::string cleaned = cleanPath(piece);
            if (cleaned == "." || cleaned == ".." || startsWith(cleaned, "../") ||
                cleaned.find("/../") != std::string::npos)
                return unsafe();
            bool seen = false;
            for (const auto& p : out) seen = seen || p == cleaned;
            if (!seen) out.push_back(cleaned);
        }
    }
    return out;
}

std::vector<std::string> tarExcludeArgs(const std::vector<std::string>& patterns) {
    std::vector<std::string> args;
    auto add = [&](std::string opt) {
        for (const auto& a : args)
            if (a == opt) return;
        args.push_back(std::move(opt));
    };
    for (const auto& p : patterns) {
        add("--exclude=" + p);
        // The "./" form covers member names that tar writes with a leading "./".
        add("--exclude=./" + p);
    }
    return args;
}

bool tarFileChangedWarningOnly(const Error& err, std::string_view errorText) {
    // Only exit status 1 without a signal can qualify. Every nonblank stderr line must then be a
    // changed-file line or tar's closing failure line, and at least one changed-file line is
    // needed, so empty stderr gives false.
    if (err.signal() || err.exitStatus() != 1) return false;
    bool changed = false;
    for (const auto& raw : split(errorText, '\n')) {
        std::string line = trimSpace(raw);
        if (line.empty()) continue;
        if (line.find("file changed as we read it") != std::string::npos) changed = true;
        else if (line.find("Exiting with failure status due to previous errors") == std::string::npos) return false;
    }
    return changed;
}

std::optional<TablePrefixMatch> findTablePrefix(std::string_view text) {
    // The outer group gives the position of the whole match.
    static const RE2 pattern(R"((?m)(^(\s*\$table_prefix\s*=\s*)(['"])([^'"]*)(['"])(\s*;)))");
    re2::StringPiece whole, g[5];
    if (!RE2::PartialMatch(text, pattern, &whole, &g[0], &g[1], &g[2], &g[3], &g[4]))
        return std::nullopt;
    // g[0] runs from the line start through "=", g[1] and g[3] are the quotes, g[2] the value. The
    // offset is the outer match's distance from the start of the text.
    TablePrefixMatch m{std::string(g[0]), std::string(g[1]), std::string(g[2]), std::string(g[3]),
                       std::string(g[4]), static_cast<size_t>(whole.data() - text.data()), static_cast<size_t>(whole.size())};
    return m;
}

Result<std::string> tablePrefixFromWPCLI(std::string_view output) {
    std::vector<std::string> words;
    std::string word;
    // The appended space flushes the final word. Taking the last word skips any text printed
    // before the value: "Notice x\nwp_\n" gives "wp_".
    for (char c : std::string(output) + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (words.empty()) return fail("wp-cli returned no table prefix");
    const std::string& prefix = words.back();
    for (char c : prefix) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return fail("wp-cli reported an unexpected table prefix " + quote(prefix));
    }
    return prefix;
}

}  // namespace sitewarden::backup
