/*
 * Runs the read-only checks that decide whether a proposed site can be used, and searches for
 * WordPress installations to offer as sites. Probe builds an ordered list of Check values: local
 * programs first, then either ssh, folder, wp-config.php and server-tool checks over short ssh
 * commands, or folder and wp-config.php checks on this computer. It stops early when the login or
 * the local folder fails. Discover runs kSearchCommand locally or over ssh, and parseInstalls
 * turns each wp-config.php path into an Install named by suggestName and sanitiseName.
 */
#include "runner/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/command.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "runner/transport.hpp"
#include "runner/wpcli.hpp"

namespace sitewarden::runner {

namespace {

using namespace std::chrono_literals;

// One deadline for a whole Probe or Discover call, shared by every command that call starts.
constexpr auto kProbeTime = 25s;

// Passed checks carry no detail and are never fatal; failures carry the text shown to the user and
// whether it is fatal.
Check passed(std::string name) { return Check{.Name = std::move(name), .OK = true}; }
Check failed(std::string name, std::string detail, bool fatal) {
    return Check{.Name = std::move(name), .OK = false, .Detail = std::move(detail), .Fatal = fatal};
}

// `ssh` for one short command, giving up on a connection after 8 seconds.
Command probeSSH(const config::Site& site, std::string_view command) {
    std::vector<std::string> args = {"ssh", "-o", "ConnectTimeout=8"};
    for (auto& a : sshArgs(command, site)) args.push_back(std::move(a));
    return Command{.args = std::move(args)};
}

std::string configPath(const std::string& root) {
    // Trailing slashes are dropped so the join gives one slash: "/srv/site//" becomes
    // "/srv/site/wp-config.php", and "/" becomes "/wp-config.php".
    std::string r = root;
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r + "/wp-config.php";
}

Check localTools(const config::Site& site) {
    // CheckDependencies lists the programs this site needs that are not found here; any missing
    // one makes a fatal failure.
    auto missing = CheckDependencies(site);
    if (missing.empty()) return passed("Required programs on this computer");
    return failed("Required programs on this computer",
                  "Missing: " + join(missing, ", ") + ". Install them and try again.", true);
}

// Whether `path` is a folder; an error when it cannot be looked at.
Result<bool> statPath(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder; errno is passed on
    // straight after the failing call.
    if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    return S_ISDIR(st.st_mode);
}

Check localRoot(const config::Site& site) {
    auto dir = statPath(site.Root);
    // A stat error and an existing non-folder give the same failure.
    if (dir && *dir) return passed("Site folder exists");
    return failed("Site folder exists", site.Root + " is not a folder this computer can read.", true);
}

Check wordPressMissing(const std::string& root) {
    return failed("WordPress found",
                  "No wp-config.php in " + root + ". Check that this is the folder WordPress is installed in.", false);
}

Check localWordPress(const config::Site& site) {
    auto dir = statPath(configPath(site.Root));
    // Passes only when stat succeeds on something that is not a folder; a missing file, a folder
    // of that name or an unreadable path all give the non-fatal failure.
    if (dir && !*dir) return passed("WordPress found");
    return wordPressMissing(site.Root);
}

Check reachable(const ContextPtr& ctx, const config::Site& site) {
    // The trivial remote command only proves the login; combinedOutput keeps ssh's error text for
    // sshHint.
    Outcome res = probeSSH(site, "true").combinedOutput(ctx);
    if (res.ok()) return passed("SSH connection");
    return failed("SSH connection", sshHint(res.out, site), true);
}

Check remoteRoot(const ContextPtr& ctx, const config::Site& site) {
    // The root is shell-quoted because it is pasted into the remote command line; a non-zero exit
    // from test or from ssh reads as a missing folder.
    if (probeSSH(site, "test -d " + shellQuote(site.Root)).combinedOutput(ctx).ok()) return passed("Site folder exists");
    return failed("Site folder exists", site.Root + " does not exist on the server, or this user cannot read it.",
                  true);
}

Check remoteWordPress(const ContextPtr& ctx, const config::Site& site) {
    if (probeSSH(site, "test -f " + shellQuote(configPath(site.Root))).combinedOutput(ctx).ok())
        return passed("WordPress found");
    return wordPressMissing(site.Root);
}

Check remoteTools(const ContextPtr& ctx, const config::Site& site) {
    const char* name = "Backup tools on the server";
    Command cmd = probeSSH(site, kToolSurvey);
    cmd.stderrTo = Output::discard();
    // The survey prints one word per finding and exits 0, so output() fails only when ssh itself
    // does.
    auto out = cmd.output(ctx);
    if (!out) return failed(name, "Could not check which programs are installed.", false);
    // A missing tar is checked first and is the only fatal case here; the others only limit the
    // database export.
    if (out->find("notar") != std::string::npos)
        return failed(name, "tar is not installed on the server. Sitewarden needs it to archive files.", true);
    // The export needs either WP-CLI, or php together with one of the dump programs: hence "wp",
    // or both "php" and "dump".
    if (out->find("wp") != std::string::npos ||
        (out->find("php") != std::string::npos && out->find("dump") != std::string::npos))
        return passed(name);
    return failed(name,
                  "Neither WP-CLI nor php with mysqldump is available. Files can still be archived, but the database "
                  "cannot be exported.",
                  false);
}

// Folder names that say nothing about the site; the set holds lowercase names, so callers
// lowercase first.
bool genericFolder(std::string_view lowered) {
    static const std::set<std::string_view> generic = {"public_html", "public", "html",    "www",
                                                        "httpdocs",    "web",    "current", "wordpress"};
    return generic.count(lowered) > 0;
}

}  // namespace

// Detail and fatal are left out when empty or false, so a passed check is just name and ok.
Json toJson(const Check& c) {
    Json j = Json::object();
    j["name"] = c.Name;
    j["ok"] = c.OK;
    if (!c.Detail.empty()) j["detail"] = c.Detail;
    if (c.Fatal) j["fatal"] = true;
    return j;
}

std::string sshHint(std::string_view output, const config::Site& site) {
    // OpenSSH reports a missing key file as a refused login, so the file is
    // looked at before the words are.
    if (!site.Identity.empty() && !fileExists(site.Identity)) return "That key file does not exist. Pick another key.";
    // Matching is on lowercase text, and the table is searched in order with the first match
    // winning: "ssh: Could not resolve hostname x" gives the typo hint.
    const std::string lowered = toLower(output);
    static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> table = {
        {{"could not resolve hostname"}, "The host could not be found. Check it for a typo."},
        {{"permission denied"},
         "The server refused the key. Check that this key is in the server's authorized_keys, and that the user is "
         "right."},
        {{"connection refused"}, "Nothing is listening on that port. Check the port, and that SSH is running on the server."},
        {{"timed out"}, "The server did not answer. It may be offline, or a firewall may be blocking the port."},
        {{"host key verification failed"},
         "The server's fingerprint is not known yet. Connect once from a terminal to confirm it, then try again."},
        {{"no such identity", "no such file"}, "That key file does not exist. Pick another key."},
    };
    for (const auto& [needles, hint] : table)
        for (auto needle : needles)
            if (lowered.find(needle) != std::string::npos) return std::string(hint);
    // With no known phrase, the first output line, trimmed, is shown as it is; empty output gives
    // the generic sentence.
    std::string first = trimSpace(output.substr(0, output.find('\n')));
    return first.empty() ? "The connection failed." : first;
}

std::vector<Check> Probe(const ContextPtr& parent, config::Site site) {
    ContextPtr ctx = Context::withTimeout(parent, kProbeTime);
    // Local programs are checked first for remote and local sites alike.
    std::vector<Check> checks = {localTools(site)};
    if (site.Remote()) {
        checks.push_back(reachable(ctx, site));
        // Without a login the later remote checks would only repeat the ssh failure; past this
        // point all three run even when one fails.
        if (!checks.back().OK) return checks;
        checks.push_back(remoteRoot(ctx, site));
        checks.push_back(remoteWordPress(ctx, site));
        checks.push_back(remoteTools(ctx, site));
        return checks;
    }
    checks.push_back(localRoot(site));
    // The wp-config.php check is skipped when the folder itself fails.
    if (!checks.back().OK) return checks;
    checks.push_back(localWordPress(site));
    return checks;
}

std::string sanitiseName(std::string_view text) {
    std::string name;
    // Keeps ASCII letters, digits, '-' and '_', turns spaces and dots into '-', and drops
    // everything else, every byte of a multibyte character included: "My Blog.com!" gives
    // "my-blog-com".
    for (char c : toLower(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            name += c;
        else if (c == ' ' || c == '.')
            name += '-';
    }
    // Outer '-' and '_' are trimmed; a name made only of them, or empty, becomes "site".
    size_t b = name.find_first_not_of("-_");
    if (b == std::string::npos) return "site";
    size_t e = name.find_last_not_of("-_");
    return name.substr(b, e - b + 1);
}

std::string suggestName(std::string_view root) {
    size_t b = root.find_first_not_of('/');
    if (b == std::string_view::npos) return "site";
    size_t e = root.find_last_not_of('/');
    auto parts = split(root.substr(b, e - b + 1), '/');
    // The last part that is not a generic web folder names the site:
    // "/var/www/example.com/public_html" skips public_html and gives "example-com". Empty parts
    // from doubled slashes are skipped.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!it->empty() && !genericFolder(toLower(*it))) return sanitiseName(*it);
    // When every part is generic the last is used anyway, so "/public_html" gives "public_html".
    return sanitiseName(parts.empty() ? "" : parts.back());
}

std::vector<Install> parseInstalls(std::string_view output) {
    static constexpr std::string_view suffix = "/wp-config.php";
    std::vector<Install> installs;
    std::set<std::string> seen;
    for (const auto& raw : split(output, '\n')) {
        std::string line = trimSpace(raw);
        // A bare "wp-config.php" with no folder before it is skipped.
        if (!line.ends_with(suffix)) continue;
        std::string folder = line.substr(0, line.size() - suffix.size());
        // "/wp-config.php" leaves an empty folder, which is the filesystem root; other folders are
        // normalised so two spellings of one path meet in `seen`.
        std::string root = folder.empty() ? "/" : cleanPath(folder);
        if (!seen.insert(root).second) continue;
        installs.push_back(Install{.Root = root, .Suggested = suggestName(root)});
    }
    // Shallower installs first, then alphabetical: "/var/www/a" (three slashes) before
    // "/home/u/blog/b" (four), and "/" before everything.
    std::stable_sort(installs.begin(), installs.end(), [](const Install& a, const Install& b) {
        auto slashes = [](const std::string& s) { return std::count(s.begin(), s.end(), '/'); };
        auto sa = slashes(a.Root), sb = slashes(b.Root);
        return sa != sb ? sa < sb : a.Root < b.Root;
    });
    return installs;
}

Result<std::vector<Install>> Discover(const ContextPtr& parent, config::Site site) {
    ContextPtr ctx = Context::withTimeout(parent, kProbeTime);
    Command cmd = site.Remote() ? probeSSH(site, kSearchCommand) : Command{.args = {"sh", "-c", kSearchCommand}};
    std::string errors;
    // The error stream is collected so a failure's error carries what the command printed.
    cmd.stderrTo = Output::to([&](std::string_view s) { errors.append(s); });
    auto out = cmd.output(ctx);
    if (!out) return fail(commandError(std::move(out).error(), errors));
    return parseInstalls(*out);
}

}  // namespace sitewarden::runner
