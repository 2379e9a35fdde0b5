/*
 * Turns WP-CLI's checksum verification of core and plugins into findings. verifyCore and
 * verifyPlugins run WP-CLI through runWP, then pass its output, standard error and any failure to
 * coreOutcome or checksumOutcome. Those decide whether a usable answer is present even when the
 * command exited with an error; only when none is recognisable does describeWPError reduce the
 * failure to one sentence. Core results are plain text lines read by parseCoreLines. Plugin
 * results are a JSON array read by parseChecksumFindings, plus plugins that unverifiablePlugins
 * finds on standard error as skipped.
 */
#include "malscan/checksums.hpp"

#include "core/quote.hpp"
#include "malscan/commands.hpp"
#include "malscan/texts.hpp"

namespace sitewarden::malscan {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A line without WP-CLI's failure prefix ("exit status 1:").
std::string withoutExitPrefix(std::string_view line) {
    // Only exit statuses 1 and 255 are stripped; any other prefix is left in the line.
    std::string s = trimSpace(line);
    for (std::string_view p : {"exit status 1:", "exit status 255:"}) {
        if (startsWith(s, p)) return trimSpace(s.substr(p.size()));
    }
    return s;
}

// Turns a Status into an optional Error, the form the outcome functions accept.
std::optional<Error> failureOf(const Status& st) {
    if (st) return std::nullopt;
    return st.error();
}

}  // namespace

Result<std::vector<Finding>> verifyCore(const ContextPtr& ctx, const config::Site& site) {
    WPResult r = runWP(ctx, site, {"core", "verify-checksums", "--include-root"});
    return coreOutcome(r.out, failureOf(r.status));
}

Result<std::vector<Finding>> verifyPlugins(const ContextPtr& ctx, const config::Site& site) {
    WPResult r = runWP(ctx, site, {"plugin", "verify-checksums", "--all", "--format=json"});
    return checksumOutcome(r.out, r.err, failureOf(r.status), "plugin");
}

Result<std::vector<Finding>> coreOutcome(std::string_view output, const std::optional<Error>& failure) {
    std::string text(output);
    // The failure text is appended, so lines reported there are searched along with standard
    // output.
    if (failure) text += "\n" + failure->text();
    // Any of these marks means WP-CLI reached a verdict, good or bad, so the lines are parsed even
    // if the command failed. A plain "verifies" result yields an empty list.
    for (std::string_view mark : {"verifies against checksums", "doesn't verify against checksums",
                                  "verify against checksum:", "should not exist:"}) {
        if (contains(text, mark)) return parseCoreLines(text);
    }
    if (failure) return fail(describeWPError(*failure));
    return fail("wp-cli returned no checksum result");
}

std::vector<Finding> parseCoreLines(std::string_view text) {
    std::vector<Finding> out;
    for (const auto& raw : split(text, '\n')) {
        std::string line = withoutExitPrefix(raw);
        // Removes "Warning: " (9 characters), so warned lines and plain lines match the same
        // prefixes.
        if (startsWith(line, "Warning: ")) line.erase(0, 9);
        Finding f{.Severity = "critical", .Kind = "checksum-core"};
        // 38 is the length of the prefix just matched, so the rest of the line is the path; 23
        // below works the same way.
        if (startsWith(line, "File doesn't verify against checksum: ")) {
            f.Path = trimSpace(line.substr(38));
            f.Title = "Modified core file";
            f.Evidence = "does not match the " + std::string(texts::kWordPressSite) + " checksum";
            f.Detail = texts::kCoreModifiedDetail;
        } else if (startsWith(line, "File should not exist: ")) {
            f.Path = trimSpace(line.substr(23));
            f.Title = "Unexpected file in core";
            f.Evidence = "not part of the WordPress release";
            f.Detail = std::string(texts::kExtraFileLead) +
                       "Extra files inside core directories are the classic place to hide a backdoor, because "
                       "nobody looks there.";
        } else {
            // A line of neither kind, including the success line, gives no finding.
            continue;
        }
        // These three root files are lowered to a warning with a hardening text instead of staying
        // critical.
        if (f.Path == "license.txt" || f.Path == "readme.html" || f.Path == "wp-config-sample.php") {
            f.Severity = "warning";
            f.Detail = texts::kCoreHardeningDetail;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Takes the span from the first "[" to the last "]", so notices before or after the array are
// dropped. Example: "PHP Notice: x\n[{...}]" yields "[{...}]". No brackets, or a failed decode,
// gives nullopt.
std::optional<Json> extractJSONArray(std::string_view output) {
    std::string text = trimSpace(output);
    size_t open = text.find('['), close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    auto j = decodeAll(std::string_view(text).substr(open, close - open + 1));
    if (!j || !j->is_array()) return std::nullopt;
    return std::move(*j);
}

Result<std::vector<Finding>> checksumOutcome(std::string_view output, std::string_view errText,
                                             const std::optional<Error>& failure, std::string_view kind) {
    // The JSON comes from standard output, while connection trouble is looked for in standard
    // error.
    auto array = extractJSONArray(output);
    bool unreachable = false;
    for (std::string_view mark : texts::kUnreachableMarks) unreachable = unreachable || contains(errText, mark);
    // Every plugin skipped for want of a connection says nothing about them.
    if (!array && unreachable) return fail(describeWPError(Error(std::string(errText))));
    std::vector<Finding> out;
    if (array) out = parseChecksumFindings(*array, kind);
    // When the checksum server was unreachable, the skip lines come from the lost connection, not
    // from missing checksums, so they are ignored.
    std::vector<Finding> skipped = unreachable ? std::vector<Finding>{} : unverifiablePlugins(errText);
    out.insert(out.end(), skipped.begin(), skipped.end());
    // An answer exists if JSON was found, any plugin was skipped, or the output contains "Verified
    // ". In that last case, with nothing else found, the result is an empty list.
    if (array || !skipped.empty() || contains(output, "Verified ")) return out;
    // Only when nothing recognisable came back does the exit failure become the result.
    if (failure) return fail(describeWPError(*failure));
    return fail("wp-cli returned no checksum data");
}

namespace {

// An info-level finding whose path points at the plugin's folder.
Finding unverifiable(const std::string& plugin) {
    return Finding{
        .Severity = "info",
        .Kind = "plugin-unverifiable",
        .Path = "wp-content/plugins/" + plugin,
        .Title = plugin + " could not be verified",
        .Detail = std::string(texts::kPluginUnverifiableDetail),
    };
}

}  // namespace

std::vector<Finding> unverifiablePlugins(std::string_view errText) {
    // "Warning: Could not retrieve the checksums for version 2.0 of plugin
    // shop, skipping." and "... the version for plugin shop, skipping."
    std::vector<Finding> out;
    for (const auto& raw : split(errText, '\n')) {
        std::string line = trimSpace(raw);
        // Handles two sentence shapes. The "the version for plugin" form is searched only when "
        // of plugin " is absent.
        size_t at = line.find(" of plugin ");
        size_t skip = at == std::string::npos ? line.find("the version for plugin ") : std::string::npos;
        if (!contains(line, "Could not retrieve the ") || (at == std::string::npos && skip == std::string::npos))
            continue;
        // 11 and 23 are the lengths of " of plugin " and "the version for plugin ", so `from`
        // lands on the first letter of the name. Example: "... version 2.0 of plugin shop,
        // skipping." yields "shop".
        size_t from = at != std::string::npos ? at + 11 : skip + 23;
        size_t to = line.find(", skipping", from);
        // A line without ", skipping", or with an empty name, gives no finding.
        if (to == std::string::npos || to == from) continue;
        out.push_back(unverifiable(line.substr(from, to - from)));
    }
    return out;
}

std::vector<Finding> parseChecksumFindings(const Json& array, std::string_view kind) {
    std::vector<Finding> out;
    const std::string k(kind);
    for (const auto& row : array) {
        // Rows of another shape mean the whole answer is not what we expect.
        if (!row.is_object()) return {};
        // A missing or null key reads as an empty string. A present value that is not a string
        // gives nullopt, which discards the whole answer below.
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = row.find(key);
            if (it == row.end() || it->is_null()) return std::string();
            if (!it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto plugin = text("plugin_name"), file = text("file"), message = text("message");
        // One row with a non-string field empties the whole result, just as a non-object row does.
        if (!plugin || !file || !message) return {};
        std::string path = trimSpace(*file);
        std::string lower = toLower(*message);
        // A row with no file but with a plugin name and a "could not" message is a plugin WP-CLI
        // was unable to check.
        if (path.empty() && !plugin->empty() && contains(lower, "could not")) {
            out.push_back(unverifiable(*plugin));
            continue;
        }
        // Plugin file paths arrive relative to the plugin's folder and are made site-relative
        // unless they already start with "wp-content/". Example: plugin "shop" and file
        // "inc/a.php" give "wp-content/plugins/shop/inc/a.php".
        if (k == "plugin" && !plugin->empty() && !startsWith(path, "wp-content/"))
            path = "wp-content/plugins/" + *plugin + "/" + path;
        Finding f{.Severity = "warning", .Kind = "checksum-" + k, .Path = path, .Evidence = *message};
        // The lower-cased message picks the title. Any mention of "checksum" counts as modified,
        // and that test runs before the extra-file words.
        if (contains(lower, "doesn't verify") || contains(lower, "does not verify") || contains(lower, "checksum")) {
            f.Title = "Modified " + k + " file";
            f.Detail = texts::kPluginModifiedDetail;
        } else if (contains(lower, "should not exist") || contains(lower, "not listed") ||
                   contains(lower, "was added")) {  // WP-CLI's own words for an extra file
            f.Title = "Unexpected file in " + k;
            f.Detail = std::string(texts::kExtraFileLead) + "Extra files inside " + k +
                       " directories are the classic place to hide a backdoor, because nobody looks there.";
        } else {
            // An unrecognised message still becomes a warning, with the message itself as its
            // detail.
            f.Title = "Checksum notice in " + k;
            f.Detail = *message;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Checks run in a fixed order: wp-cli not installed, folder not recognised as WordPress, checksum
// server unreachable, PHP diagnostics instead of output. Failing all of those, the first non-empty
// line of the text is returned.
Error describeWPError(const Error& err) {
    std::string text = err.text();
    for (std::string_view mark : {"executable file not found", "command not found", "wp: not found"}) {
        if (contains(text, mark))
            return Error("wp-cli is not installed on the server, so files could not be compared with the originals");
    }
    // Keeps only what follows the first "Error:", dropping any output printed before it.
    if (size_t at = text.find("Error:"); at != std::string::npos) text = trimSpace(text.substr(at + 6));
    if (contains(text, "not seem to be a WordPress") || contains(text, "version.php"))
        return Error("wp-cli did not recognise the folder as a WordPress installation, so files could not be "
                     "compared with the originals");
    bool unreachable = false;
    for (std::string_view mark : texts::kUnreachableMarks) unreachable = unreachable || contains(text, mark);
    if (unreachable)
        return Error("the server could not reach " + std::string(texts::kWordPressSite) + " to fetch checksums");
    // Takes the first line that is non-empty after its exit prefix is removed; if every line is
    // empty, the whole trimmed text is used instead.
    std::string line;
    for (const auto& raw : split(text, '\n')) {
        line = withoutExitPrefix(raw);
        if (!line.empty()) break;
    }
    if (line.empty()) line = trimSpace(text);
    for (std::string_view p : {"Deprecated:", "PHP Deprecated", "Warning:", "PHP Warning", "Notice:", "PHP Notice",
                               "Strict Standards"}) {
        // A first line that is a PHP diagnostic produces a fixed sentence instead of repeating the
        // diagnostic.
        if (startsWith(line, p))
            return Error("wp-cli did not return a result; the server's PHP printed warnings instead of running the "
                         "command");
    }
    return Error(line);
}

}  // namespace sitewarden::malscan
