/*
 * Builds WP-CLI commands for any kind of site, runs them, and recovers from PHP fatal errors.
 * wpCommand picks ssh, the stack's wpcli service or a local wp; Runner::wpOutput runs the command
 * with both streams captured, and wpResult turns the Outcome into output or an error. wpRead
 * retries a fatal-looking failure once with plugins and themes skipped, and recovered adds
 * kFatalNotice and the summary from fatalLine. The Check functions only look programs up in this
 * computer's PATH.
 */
#include "runner/wpcli.hpp"

#include "runner/runner.hpp"
#include "runner/transport.hpp"
#include "core/command.hpp"
#include "core/quote.hpp"
#include "sshnoise/sshnoise.hpp"

namespace sitewarden::runner {

// Remote is tested before the Docker stack, so a remote site never reaches dockerComposeDir.
Command wpCommand(const config::Site& site, const std::vector<std::string>& args, std::string_view control) {
    if (site.Remote()) {
        // The command runs in the WordPress folder, so no --path is needed.
        std::string line = "cd " + shellQuote(site.Root) + " && wp";
        // With no args the line is just "cd ROOT && wp".
        if (!args.empty()) line += " " + shellJoin(args);
        return remoteCommand(site, line, control);
    }
    if (std::string stack = dockerComposeDir(site); !stack.empty()) {
        // The wpcli service works in /var/www/html already.
        std::vector<std::string> run = {"run", "--rm", "-T", "wpcli", "wp"};
        run.insert(run.end(), args.begin(), args.end());
        return dockerCompose(stack, run);
    }
    Command cmd{.args = {"wp"}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.args.push_back("--path=" + site.Root);
    return cmd;
}

namespace {

// Looks the program up in PATH without running it.
bool installed(std::string_view name) { return lookPath(name).has_value(); }

}  // namespace

// Both streams are captured so wpResult can either fold stderr into the error or pass it on as a
// warning.
Result<std::string> Runner::wpOutput(const ContextPtr& ctx, const config::Site& site,
                                     const std::vector<std::string>& args) const {
    Command cmd = wpCommand(site, args, SSHControl);
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    return wpResult(*this, cmd.run(ctx));
}

// The warning is stderr left after ssh noise is cleaned away; an empty remainder reports nothing,
// and the output is returned as it came.
Result<std::string> wpResult(const Runner& r, Outcome res) {
    if (!res.ok()) return fail(commandError(std::move(res.status).error(), res.err));
    if (std::string warning = sshnoise::Clean(res.err); !warning.empty()) r.status(warning);
    return std::move(res.out);
}

Result<std::string> Runner::WPOutput(const ContextPtr& ctx, const config::Site& site,
                                     const std::vector<std::string>& args) const {
    return wpOutput(ctx, site, args);
}

// Only a failure whose text looks fatal gets the single retry; the text includes the cleaned
// stderr that commandError appended.
Result<WPRead> Runner::wpRead(const ContextPtr& ctx, const config::Site& site,
                              const std::vector<std::string>& args) const {
    auto first = wpOutput(ctx, site, args);
    if (first) return WPRead{std::move(*first), {}};
    if (!looksLikeFatal(first.error().text())) return fail(std::move(first).error());
    return recovered(std::move(first).error(), wpOutput(ctx, site, withoutExtensions(args)));
}

std::vector<std::string> withoutExtensions(std::vector<std::string> args) {
    // A broken plugin or theme stops WordPress from loading; reading still
    // works with both left out. A local site's --path stays last.
    args.push_back("--skip-plugins");
    args.push_back("--skip-themes");
    return args;
}

// When the retry fails too, the first error is returned rather than the retry's, so the caller
// sees the fatal error itself.
Result<WPRead> recovered(Error fatal, Result<std::string> retried) {
    if (!retried) return fail(std::move(fatal));
    return WPRead{std::move(*retried), kFatalNotice + fatalLine(fatal.text())};
}

// Case-insensitive substring test, done by lowercasing the text; for example "PHP Fatal error:
// Uncaught Error" matches "php fatal error".
bool looksLikeFatal(std::string_view text) {
    std::string lower = toLower(text);
    for (std::string_view mark : {"critical error on this website", "php fatal error", "fatal error:", "uncaught "})
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

namespace {

constexpr std::string_view kPluginsDir = "/wp-content/plugins/";
// WP-CLI's own diagnosis below the error WordPress's fatal handler relays.
constexpr std::string_view kCausedByPlugin = "This error may have been caused by the plugin ";

std::string failingPlugin(std::string_view name) { return "The plugin \"" + std::string(name) + "\" is failing."; }

}  // namespace

// Keeps the first "thrown in" line, the first fatal line and the first line of all, trimmed and
// skipping "** " lines, and prefers them in that order. A chosen line with
// "/wp-content/plugins/shop/x.php" becomes the message that "shop" is failing. Otherwise a
// one-word name from WP-CLI's diagnosis is used; otherwise the line itself. All-empty text gives
// an empty string.
std::string fatalLine(std::string_view text) {
    std::string thrownIn, fatal, firstLine, causedBy;
    for (const auto& raw : split(text, '\n')) {
        std::string line = trimSpace(raw);
        if (line.empty() || startsWith(line, "** ")) continue;
        if (firstLine.empty()) firstLine = line;
        if (thrownIn.empty() && startsWith(line, "thrown in ")) thrownIn = line;
        // PHP's own report, or the uncaught error as WordPress hands it to
        // WP-CLI, which prints it without PHP's prefix.
        if (fatal.empty() &&
            (startsWith(line, "PHP Fatal error:") || startsWith(line, "Fatal error:") || startsWith(line, "Uncaught ")))
            fatal = line;
        if (causedBy.empty() && startsWith(line, kCausedByPlugin)) {
            std::string name = line.substr(kCausedByPlugin.size());
            if (endsWith(name, ".")) name.pop_back();
            causedBy = name;
        }
    }
    const std::string& chosen = !thrownIn.empty() ? thrownIn : !fatal.empty() ? fatal : firstLine;

    if (auto at = chosen.find(kPluginsDir); at != std::string::npos) {
        std::string_view rest = std::string_view(chosen).substr(at + kPluginsDir.size());
        auto slash = rest.find('/');
        // slash > 0 rejects an empty name, and a file directly in the plugins folder has no slash
        // and names no plugin.
        if (slash != std::string_view::npos && slash > 0) return failingPlugin(rest.substr(0, slash));
    }
    // A parse error's message carries no path; WP-CLI still names the plugin.
    if (!causedBy.empty() && causedBy.find_first_of(" /") == std::string::npos) return failingPlugin(causedBy);
    // 157 characters plus "..." keeps the result at 160.
    if (chosen.size() > 160) return chosen.substr(0, 157) + "...";
    return chosen;
}

// A remote site needs only ssh here. A local site needs tar, plus either wp or php together with
// one of the two dump programs.
std::vector<std::string> CheckDependencies(const config::Site& site) {
    if (site.Remote()) return installed("ssh") ? std::vector<std::string>{} : std::vector<std::string>{"ssh"};
    std::vector<std::string> missing;
    if (!installed("tar")) missing.push_back("tar");
    if (!installed("wp") && (!installed("php") || (!installed("mysqldump") && !installed("mariadb-dump"))))
        missing.push_back("wp or php + mysqldump/mariadb-dump");
    return missing;
}

// Like CheckDependencies, but tar only when files are restored and the database tools only when
// the database is.
std::vector<std::string> CheckRestoreDependencies(std::string_view scope, const config::Site& site) {
    if (site.Remote()) return installed("ssh") ? std::vector<std::string>{} : std::vector<std::string>{"ssh"};
    // An empty scope restores whatever the set holds.
    bool files = scope.empty() || backup::scopeIncludesFiles(scope);
    bool database = scope.empty() || backup::scopeIncludesDatabase(scope);
    std::vector<std::string> missing;
    if (files && !installed("tar")) missing.push_back("tar");
    if (database && !installed("wp") && (!installed("php") || (!installed("mysql") && !installed("mariadb"))))
        missing.push_back("wp or php + mysql/mariadb");
    return missing;
}

// Exactly one program is checked: ssh for a remote site, docker for a site with a stack, wp
// otherwise.
std::vector<std::string> CheckWPCLIDependencies(const config::Site& site) {
    const char* program = site.Remote() ? "ssh" : !dockerComposeDir(site).empty() ? "docker" : "wp";
    if (installed(program)) return {};
    return {program};
}

}  // namespace sitewarden::runner
