/*
 * Filters ssh's warning about a key exchange that is not post-quantum out of command error text.
 * isNoise tests one trimmed line against fixed warning prefixes and then, for other lines starting
 * with "**", against the warning's topic and link. Clean rejoins the kept lines with line breaks
 * and trims the result.
 */
#include "sshnoise/sshnoise.hpp"

#include "core/quote.hpp"

namespace sitewarden::sshnoise {

namespace {

// Matched after trimming, so leading spaces on a warning line do not hide it.
constexpr std::string_view kNoisePrefixes[] = {
    "** WARNING: connection is not using a post-quantum key exchange",
    "** This session may be vulnerable to",
    "** attacks. The server may need to be upgraded",
    "** The server may need to be upgraded",
};

}  // namespace

bool isNoise(std::string_view line) {
    std::string l = trimSpace(line);
    for (auto prefix : kNoisePrefixes)
        if (startsWith(l, prefix)) return true;
    if (!startsWith(l, "**")) return false;
    // The warning's wording changes between releases; its topic and the page
    // it links to do not.
    return l.find("post-quantum key exchange") != std::string::npos ||
           l.find("openssh.com/pq.html") != std::string::npos;
}

std::string Clean(std::string_view text) {
    std::string kept;
    bool first = true;
    for (const auto& line : split(text, '\n')) {
        if (isNoise(line)) continue;
        if (!first) kept += '\n';
        kept += line;
        first = false;
    }
    return trimSpace(kept);
}

}  // namespace sitewarden::sshnoise
