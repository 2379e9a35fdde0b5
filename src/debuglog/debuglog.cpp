/*
 * Reads and changes the WP_DEBUG, WP_DEBUG_LOG and WP_DEBUG_DISPLAY defines in a site's
 * wp-config.php, and reads, tails and clears its wp-content/debug.log. The define pattern drives
 * eachDefine, which serves both readConstants and setDefine. setConstants reads the config once,
 * rewrites all three defines and replaces the file. Remote sites are handled by shell commands run
 * through SiteFile, and local ones by direct file calls.
 */
#include "debuglog/debuglog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "runner/sitefiles.hpp"
#include "runner/transport.hpp"

namespace sitewarden::debuglog {

using runner::SiteFile;
using runner::sitePath;

namespace {

constexpr int kMaxLines = 2000;

const RE2& definePattern() {
    // `\s*` after `^` also crosses line breaks, so a match takes in the
    // blank lines directly above a define.
    static const RE2 re(R"((?m)^\s*define\(\s*['"]([A-Z0-9_]+)['"]\s*,\s*([^)]+?)\s*\)\s*;)");
    return re;
}

struct Define {
    std::string name;
    std::string value;
    size_t offset = 0;
    size_t length = 0;
};

template <typename F>
void eachDefine(std::string_view text, F&& onDefine) {
    re2::StringPiece g[3];
    size_t pos = 0;
    while (pos <= text.size() &&
           definePattern().Match(text, pos, text.size(), RE2::UNANCHORED, g, 3)) {
        Define d{std::string(g[1]), std::string(g[2]), static_cast<size_t>(g[0].data() - text.data()), g[0].size()};
        // The next search starts after the match, or one byte further for an empty match, so the
        // loop always advances; a callback returning false stops it.
        pos = d.offset + std::max<size_t>(d.length, 1);
        if (!onDefine(d)) return;
    }
}

// Strips every leading and trailing quote of either kind, so a value written as '"1"' becomes 1.
std::string stripQuotes(std::string s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.erase(0, 1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.pop_back();
    return s;
}

// An absent name is false. Otherwise the value is trimmed, lowered and unquoted, and only "true"
// or "1" count, so 'TRUE' is true and "yes" is false.
bool truthy(const std::map<std::string, std::string>& defs, const std::string& name) {
    auto it = defs.find(name);
    if (it == defs.end()) return false;
    std::string v = stripQuotes(toLower(trimSpace(it->second)));
    return v == "true" || v == "1";
}

Result<std::string> readConfig(const ContextPtr& ctx, const config::Site& site) {
    auto text = SiteFile{site}.read(ctx, configPath(site));
    if (!text) return failWrap("read wp-config.php", text.error());
    return text;
}

Result<void> setConstants(const ContextPtr& ctx, const config::Site& site, std::string_view debug,
                          std::string_view log, std::string_view display) {
    // The file is read once and written once, after all three edits.
    std::string content = TRY(readConfig(ctx, site));
    content = setDefine(content, "WP_DEBUG", debug);
    content = setDefine(content, "WP_DEBUG_LOG", log);
    content = setDefine(content, "WP_DEBUG_DISPLAY", display);
    // wp-config.php holds the database password: its temporary keeps the
    // ".php" ending, so a web server runs it rather than showing it.
    auto st = SiteFile{site}.replace(ctx, configPath(site), content, 0600, runner::TempName::SameExtension);
    if (!st) return failWrap("write wp-config.php", st.error());
    return {};
}

// The log's size, or nullopt when there is none.
Result<std::optional<std::int64_t>> logSize(const ContextPtr& ctx, const config::Site& site) {
    const std::string path = logPath(site);
    if (!site.Remote()) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            // A missing file or missing parent folder means no log; any other stat error fails.
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            return fail(pathError("stat", path, errno));
        }
        return static_cast<std::int64_t>(st.st_size);
    }
    Outcome o = SiteFile{site}.command("wc -c < " + shellQuote(path)).run(ctx);
    // Remotely, any failed command, including one for a missing file, counts as no log.
    if (!o.ok()) return std::nullopt;
    try {
        size_t used = 0;
        std::string text = trimSpace(o.out);
        long long n = std::stoll(text, &used);
        // Output that is not wholly a non-negative number, such as an empty reply, gives size 0
        // rather than an error.
        if (used == text.size() && n >= 0) return static_cast<std::int64_t>(n);
    } catch (const std::exception&) {
    }
    return std::int64_t{0};
}

}  // namespace

Json toJson(const Status& s) {
    Json j = Json::object();
    j["wp_debug"] = s.WPDebug;
    j["wp_debug_log"] = s.WPDebugLog;
    j["debug_display"] = s.DebugDisplay;
    j["config_path"] = s.ConfigPath;
    j["log_path"] = s.LogPath;
    j["log_exists"] = s.LogExists;
    j["log_size"] = s.LogSize;
    if (!s.Tail.empty()) j["tail"] = s.Tail;
    return j;
}

std::string configPath(const config::Site& site) { return sitePath(site, {"wp-config.php"}); }
std::string logPath(const config::Site& site) { return sitePath(site, {"wp-content", "debug.log"}); }

Status readConstants(std::string_view config) {
    std::map<std::string, std::string> defs;
    eachDefine(config, [&](const Define& d) {
        defs[d.name] = trimSpace(d.value);  // the last definition counts
        return true;
    });
    Status s;
    s.WPDebug = truthy(defs, "WP_DEBUG");
    s.DebugDisplay = truthy(defs, "WP_DEBUG_DISPLAY");
    // WP_DEBUG_LOG is on when present and non-empty, unless it reads false or 0 once unquoted and
    // lowered. A path such as '/tmp/wp.log' therefore counts as on.
    if (auto it = defs.find("WP_DEBUG_LOG"); it != defs.end() && !it->second.empty()) {
        std::string v = toLower(stripQuotes(it->second));
        s.WPDebugLog = v != "false" && v != "0";
    }
    return s;
}

std::string setDefine(std::string_view content, std::string_view name, std::string_view value) {
    // The value goes in verbatim, so callers pass a PHP literal such as true.
    const std::string line = "define('" + std::string(name) + "', " + std::string(value) + ");";
    std::optional<Define> found;
    // Only the first define of that name is replaced. Because the match begins at a line start
    // before any whitespace, blank lines directly above it are replaced too.
    eachDefine(content, [&](const Define& d) {
        if (d.name != name) return true;
        found = d;
        return false;
    });
    std::string out(content);
    if (found) return out.replace(found->offset, found->length, line);

    // With no existing define, the line goes before the first marker found, in this order, on a
    // line of its own. If no marker is found, it is appended at the end.
    for (std::string_view marker : {"/* That's all, stop editing!", "require_once ABSPATH", "require_once(ABSPATH"}) {
        size_t at = out.find(marker);
        if (at == std::string::npos) continue;
        std::string insert = line + "\n";
        if (at > 0 && out[at - 1] != '\n') insert = "\n" + insert;
        return out.insert(at, insert);
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + line + "\n";
}

std::string lastLines(std::string_view text, int lines) {
    if (text.empty() || lines < 1) return {};
    bool finalBreak = text.back() == '\n';
    // The final line break is dropped before splitting so it is not counted as an empty last line,
    // then restored. For example, "a\nb\nc\n" with 2 lines gives "b\nc\n".
    if (finalBreak) text.remove_suffix(1);
    std::vector<std::string> all = split(text, '\n');
    size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
    std::string out = join(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), "\n");
    if (finalBreak) out += '\n';
    return out;
}

Result<Status> status(const ContextPtr& ctx, const config::Site& site, int lines) {
    std::string content = TRY(readConfig(ctx, site));
    Status s = readConstants(content);
    s.ConfigPath = configPath(site);
    s.LogPath = logPath(site);
    auto size = TRY(logSize(ctx, site));
    s.LogExists = size.has_value();
    s.LogSize = size.value_or(0);
    // With lines at 0 or below no tail is read; a failing tail fails the whole status.
    if (lines > 0) s.Tail = TRY(tail(ctx, site, lines));
    return s;
}

Result<void> enable(const ContextPtr& ctx, const config::Site& site) {
    return setConstants(ctx, site, "true", "true", "false");
}

Result<void> disable(const ContextPtr& ctx, const config::Site& site) {
    return setConstants(ctx, site, "false", "false", "false");
}

Result<std::string> tail(const ContextPtr& ctx, const config::Site& site, int lines) {
    // Lines below 1 become 200 and larger counts are capped at kMaxLines, so 5000 gives 2000.
    if (lines < 1) lines = 200;
    if (lines > kMaxLines) lines = kMaxLines;
    const std::string path = logPath(site);
    if (site.Remote()) {
        Outcome o = SiteFile{site}.command("tail -n " + std::to_string(lines) + " " + shellQuote(path)).run(ctx);
        if (o.ok()) return std::move(o.out);
        // A remote log that does not exist reads as empty, which is detected from "No such file"
        // on stderr.
        if (o.err.find("No such file") != std::string::npos) return std::string();
        return failWrap("read debug log", runner::commandError(std::move(o.status).error(), o.err));
    }
    auto text = readFile(path);
    if (!text) {
        if (text.error().notFound()) return std::string();
        return failWrap("read debug log", text.error());
    }
    return lastLines(*text, lines);
}

Result<void> clear(const ContextPtr& ctx, const config::Site& site) {
    const std::string path = logPath(site);
    if (site.Remote()) {
        const std::string folder = sitePath(site, {"wp-content"});
        Outcome o = SiteFile{site}
                        .command("mkdir -p " + shellQuote(folder) + " && : > " + shellQuote(path) + " && chmod 600 " +
                                 shellQuote(path))
                        .run(ctx);
        if (!o.ok()) return failWrap("clear debug log", runner::commandError(std::move(o.status).error(), o.err));
        return {};
    }
    TRY(mkdirAll(dirName(path), 0755));
    // Emptied in place: PHP may hold the file open for appending.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path, errno));
    // open's mode applies only when it creates the file, so fchmod sets 0600 on an existing log
    // too; errno is saved before close can change it.
    int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    if (err) return fail(pathError("chmod", path, err));
    return {};
}

}  // namespace sitewarden::debuglog
