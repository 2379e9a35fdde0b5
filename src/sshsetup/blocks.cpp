/*
 * Edits the person's ssh client config as a list of lines. Save and Remove read the file, find a
 * managed block by the start and end marker comments that carry its alias, splice in or cut out
 * the rendered Host entry, and write the result back through any symbolic link. Before an existing
 * file is rewritten, a dated backup is written, at most one per day. Save refuses an alias that an
 * unmarked Host line already names, Remove refuses a block whose end marker is gone, and Managed
 * lists every alias that has a start marker.
 */
#include "sshsetup/blocks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/time.hpp"

namespace sitewarden::sshsetup {

namespace {

// The alias sits between this prefix and a closing ">>>" (or "<<<" for kEnd); markerAlias trims
// the spaces around it, so hand-edited spacing still matches.
const std::string kStart = "# >>> vantor: ";
const std::string kEnd = "# <<< vantor: ";

// Bytes below 0x20 and DEL; a line break inside a value would start a new config line.
bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// OpenSSH reads a value as words, with double quotes and backslashes
// special; these values must stay one plain word.
bool plainWord(const std::string& s) {
    // "#" would start a comment and "=" separates a keyword from its value, so both are refused
    // along with whitespace, quotes and backslashes.
    return !hasControl(s) && s.find_first_of(" \t\"'\\#=") == std::string::npos;
}

// An identity may hold spaces: it is then written in double quotes, and
// "%" is doubled because ssh expands %-tokens in IdentityFile.
std::string identityValue(const std::string& id) {
    std::string v;
    // Example: the path ~/my keys/id%r becomes "~/my keys/id%%r", with the percent sign doubled
    // and double quotes added because of the space.
    for (char c : id) v += c == '%' ? std::string("%%") : std::string(1, c);
    if (v.find_first_of(" \t") != std::string::npos) v = "\"" + v + "\"";
    return v;
}

// A missing config reads as empty text so that Save can create one; any other read error is passed
// on.
Result<std::string> readConfig(const Manager& m) {
    auto r = readFile(m.ConfigPath());
    if (r) return std::move(*r);
    if (r.error().notFound()) return std::string();
    return fail(r.error());
}

// Splits a trimmed line into its keyword and value, with a space, a tab or "=" as the separator:
// "host=web" and "Host  = web" both give rest "web". A line with no separator is returned whole,
// with an empty rest.
std::string keyword(const std::string& trimmed, std::string& rest) {
    size_t end = trimmed.find_first_of(" \t=");
    if (end == std::string::npos) {
        rest.clear();
        return trimmed;
    }
    size_t v = trimmed.find_first_not_of(" \t", end);
    if (v != std::string::npos && trimmed[v] == '=') v = trimmed.find_first_not_of(" \t", v + 1);
    rest = v == std::string::npos ? "" : trimmed.substr(v);
    return trimmed.substr(0, end);
}

}  // namespace

// Matched by prefix because Save appends ": " and the alias to kNameInUse.
bool isNameInUse(const Error& e) { return startsWith(e.text(), kNameInUse); }

// The boolean tells whether the line starts with prefix; a missing suffix is tolerated, so a start
// marker without its trailing ">>>" still yields its alias.
std::pair<std::string, bool> markerAlias(const std::string& line, const std::string& prefix,
                                         const std::string& suffix) {
    std::string t = trimSpace(line);
    if (!startsWith(t, prefix)) return {"", false};
    std::string rest = trimSpace(t.substr(prefix.size()));
    if (endsWith(rest, suffix)) rest = trimSpace(rest.substr(0, rest.size() - suffix.size()));
    return {rest, true};
}

// Returns the indexes of the start and end marker lines, or {-1,-1}. A later start marker replaces
// an earlier one, and an end marker seen before any start is ignored: for the lines [start web,
// start web, end web] it returns {1,2}.
std::pair<int, int> findBlock(const std::vector<std::string>& lines, const std::string& alias) {
    int start = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (auto [a, ok] = markerAlias(lines[i], kStart, ">>>"); ok && a == alias) {
            start = static_cast<int>(i);
        } else if (auto [b, ok2] = markerAlias(lines[i], kEnd, "<<<"); ok2 && b == alias && start >= 0) {
            return {start, static_cast<int>(i)};
        }
    }
    return {-1, -1};
}

// As OpenSSH reads it: "Host web", "host=web" and "HOST  Web" name the same host.
bool definesHost(const std::vector<std::string>& lines, const std::string& alias) {
    // Compares without regard to case, splits the value on spaces and tabs and strips surrounding
    // double quotes, so Host a "Web" matches the alias web. Patterns are compared literally, and
    // wildcards are not expanded.
    const std::string want = toLower(alias);
    for (const auto& line : lines) {
        std::string rest;
        if (toLower(keyword(trimSpace(line), rest)) != "host") continue;
        for (auto& w : split(rest, ' ')) {
            for (auto& part : split(w, '\t')) {
                std::string name = part;
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
                if (!name.empty() && toLower(name) == want) return true;
            }
        }
    }
    return false;
}

// User is left out when empty, and Port when it is 22, zero or negative; IdentitiesOnly is written
// only together with an IdentityFile, so ssh offers just that key.
std::vector<std::string> renderBlock(const std::string& alias, const std::string& hostName, const std::string& user,
                                     int port, const std::string& identity) {
    std::string a = trimSpace(alias), h = trimSpace(hostName), u = trimSpace(user), id = trimSpace(identity);
    std::vector<std::string> out = {
        kStart + a + " >>>",
        "#     managed by Sitewarden. Edit freely; vantor only rewrites its own block.",
        "Host " + a,
        "    HostName " + h,
    };
    if (!u.empty()) out.push_back("    User " + u);
    if (port > 0 && port != 22) out.push_back("    Port " + std::to_string(port));
    if (!id.empty()) {
        out.push_back("    IdentityFile " + identityValue(id));
        out.push_back("    IdentitiesOnly yes");
    }
    out.push_back(kEnd + a + " <<<");
    return out;
}

// One trailing line break is dropped first, so "a\nb\n" gives two lines, not a third empty one;
// writeConfig adds the break back.
std::vector<std::string> splitLines(const std::string& text) {
    if (text.empty()) return {};
    std::string t = text;
    if (t.back() == '\n') t.pop_back();
    return split(t, '\n');
}

// Collapses each run of blank lines to one and drops blank lines at both ends, so the blank
// separator that Save adds after a new block does not pile up once the block is cut.
std::vector<std::string> trimBlankRun(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    bool lastBlank = true;  // drops blank lines at the top
    for (const auto& l : lines) {
        bool blank = trimSpace(l).empty();
        if (blank && lastBlank) continue;
        out.push_back(l);
        lastBlank = blank;
    }
    while (!out.empty() && trimSpace(out.back()).empty()) out.pop_back();
    return out;
}

Status backupConfig(const Manager& m, const std::string& content) {
    // The local date names the file, and an existing entry at that path, even a link, is left as
    // it is, so the first content of each day is the one kept.
    Civil now = Time::now().local().civil();
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.year, now.month, now.day);
    std::string path = m.ConfigPath() + ".vantor-backup-" + date;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return {};
    // Any stat failure other than a missing file stops the edit before the config is written.
    if (errno != ENOENT) return fail(pathError("stat", path, errno));
    return writeFileAtomic(path, content, 0600);
}

Status writeConfig(const Manager& m, const std::vector<std::string>& lines) {
    std::string text = join(lines, "\n");
    // An empty list of lines still becomes a file holding one line break.
    if (text.empty() || text.back() != '\n') text += "\n";
    // A dotfile manager's symbolic link stays a link: the file it points to is replaced.
    std::string path = m.ConfigPath();
    std::error_code ec;
    // Follows the chain of links to the real file, resolving a relative target against the link's
    // own directory and stopping after 40 hops; the atomic replacement is written at the final
    // path, so every link stays in place.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, ec); ++hops) {
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) return fail(pathError("readlink", path, ec.value()));
        path = target.is_absolute() ? target.string() : joinPath(dirName(path), target.string());
    }
    mode_t mode = 0600;
    struct stat st{};
    // Keeps the existing file's permission bits; a new file gets 0600.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return writeFileAtomic(path, text, mode);
}

Status Save(const Manager& m, const std::string& aliasIn, const std::string& hostIn, const std::string& userIn,
            int port, const std::string& identityIn) {
    std::string alias = trimSpace(aliasIn), host = trimSpace(hostIn), user = trimSpace(userIn),
                identity = trimSpace(identityIn);
    // All the checks come before any file is touched, so a refused value leaves the config and its
    // backups unchanged.
    if (alias.empty()) return fail("give the server a short name first");
    // "*", "?" and "!" are pattern characters in an ssh Host line and would make the alias match
    // other hosts.
    if (alias.find_first_of(" \t*?!#") != std::string::npos)
        return fail("a server name cannot contain spaces or the characters * ? ! #");
    if (!plainWord(alias) || startsWith(alias, "-"))
        return fail("a server name cannot contain quotes, backslashes, \"=\" or line breaks, or start with \"-\"");
    if (host.empty()) return fail("fill in the server address first");
    if (!plainWord(host) || startsWith(host, "-"))
        return fail("the server address cannot contain spaces, quotes or line breaks, or start with \"-\"");
    if (!user.empty() && (!plainWord(user) || startsWith(user, "-")))
        return fail("the username cannot contain spaces, quotes or line breaks, or start with \"-\"");
    // The identity may hold spaces because identityValue quotes it, but not a double quote or
    // backslash, which would break that quoting.
    if (hasControl(identity) || identity.find_first_of("\"\\") != std::string::npos)
        return fail("the key path cannot contain double quotes, backslashes or line breaks");

    TRY(mkdirAll(m.Dir, 0700));
    std::string content = TRY(readConfig(m));
    std::vector<std::string> lines = splitLines(content);
    auto [start, end] = findBlock(lines, alias);
    // Only an unmarked Host line triggers kNameInUse; an existing managed block is replaced even
    // though its own Host line also matches.
    if (start < 0 && definesHost(lines, alias)) return fail(std::string(kNameInUse) + ": " + alias);
    // The backup is made only after the name check passes, and only for a non-empty file.
    if (!content.empty()) TRY(backupConfig(m, content));

    std::vector<std::string> block = renderBlock(alias, host, user, port, identity);
    std::vector<std::string> out;
    // A new block goes at the top, followed by one blank line; ssh uses the first value it finds,
    // so this entry comes before any later catch-all section.
    if (start < 0) {
        out = block;
        out.push_back("");
        out.insert(out.end(), lines.begin(), lines.end());
    } else {
        // A replacement keeps everything before the start marker and after the end marker, so the
        // block stays where it was.
        out.assign(lines.begin(), lines.begin() + start);
        out.insert(out.end(), block.begin(), block.end());
        out.insert(out.end(), lines.begin() + end + 1, lines.end());
    }
    return writeConfig(m, out);
}

Status Remove(const Manager& m, const std::string& aliasIn) {
    std::string alias = trimSpace(aliasIn);
    auto r = readFile(m.ConfigPath());
    if (!r) {
        // No config means nothing to remove, which counts as success; so does an alias that has no
        // block.
        if (r.error().notFound()) return {};
        return fail(r.error());
    }
    std::vector<std::string> lines = splitLines(*r);
    auto [start, end] = findBlock(lines, alias);
    // A start marker without an end marker is refused rather than cut, because where the block
    // ends is unknown.
    if (start < 0) {
        for (const auto& l : lines)
            if (auto [a, ok] = markerAlias(l, kStart, ">>>"); ok && a == alias)
                return fail("the block for " + alias +
                            " has lost its end marker, so it was not removed. Edit ~/.ssh/config directly");
        return {};
    }
    TRY(backupConfig(m, *r));
    lines.erase(lines.begin() + start, lines.begin() + end + 1);
    return writeConfig(m, trimBlankRun(lines));
}

// Aliases come from start markers only, so a block that has lost its end marker is still listed.
Result<std::set<std::string>> Managed(const Manager& m) {
    std::string content = TRY(readConfig(m));
    std::set<std::string> out;
    for (const auto& l : splitLines(content))
        if (auto [a, ok] = markerAlias(l, kStart, ">>>"); ok) out.insert(a);
    return out;
}

}  // namespace sitewarden::sshsetup
