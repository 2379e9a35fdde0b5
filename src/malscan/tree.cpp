/*
 * Runs the PHP file tree scan on a site and turns its JSON output into findings and file counts.
 * runTreeScan fills in default limits and runs the program with the site root and both limits as
 * arguments. It hands captured stdout to parseTreeOutput, or reports a failed run from cleaned
 * stderr or the command's status. filterOwnRedirects then uses ownHost to drop "htaccess-redirect"
 * findings whose target is the site's own host.
 */
#include "malscan/tree.hpp"

#include "core/json.hpp"
#include "core/quote.hpp"
#include "malscan/commands.hpp"
#include "sshnoise/sshnoise.hpp"

namespace sitewarden::malscan {

namespace {

std::string stringMember(const Json& j, const char* key) {
    auto it = j.find(key);
    // A missing or non-string member reads as an empty string.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t numberMember(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    // A missing or non-numeric member reads as 0, and a float is truncated toward zero.
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

std::string dropPrefix(std::string s, std::string_view prefix) {
    if (startsWith(s, prefix)) s.erase(0, prefix.size());
    return s;
}

}  // namespace

Result<TreeResult> parseTreeOutput(std::string_view out) {
    // The error message quotes the first line of the text left after afterNotices, not the raw
    // output.
    std::string text = afterNotices(out, '{');
    auto unexpected = [&] { return fail("the file scan returned something unexpected: " + firstTextLine(text)); };
    auto doc = decodeAll(text);
    if (!doc || !doc->is_object()) return unexpected();
    // A non-empty "error" member becomes the failure text unchanged, before findings are looked
    // at.
    if (std::string err = stringMember(*doc, "error"); !err.empty()) return fail(err);
    auto findings = doc->find("findings");
    if (findings == doc->end() || !findings->is_array()) return unexpected();
    TreeResult r;
    for (const auto& f : *findings) {
        // Non-object entries are skipped without failing, and fields missing from an entry become
        // empty or zero.
        if (!f.is_object()) continue;
        r.Findings.push_back(Finding{
            .Severity = stringMember(f, "severity"),
            .Kind = stringMember(f, "kind"),
            .Path = stringMember(f, "path"),
            .Title = stringMember(f, "title"),
            .Detail = stringMember(f, "detail"),
            .Evidence = stringMember(f, "evidence"),
            .Modified = stringMember(f, "modified"),
            .Size = numberMember(f, "size"),
        });
    }
    r.FilesRead = static_cast<int>(numberMember(*doc, "files_read"));
    r.PHPFiles = static_cast<int>(numberMember(*doc, "php_files"));
    return r;
}

Result<TreeResult> runTreeScan(const ContextPtr& ctx, int recentDays, std::int64_t maxBytes,
                               const config::Site& site) {
    // Values below 1 fall back to 7 days and 2,097,152 bytes (2 MiB).
    if (recentDays < 1) recentDays = 7;
    if (maxBytes < 1) maxBytes = 2097152;
    // Being static, the program text is assembled once and reused by every later scan.
    static const std::string program = phpProgram({"scanwalk.php", "treescan.php"});
    Command cmd = phpCommand(site, program, {site.Root, std::to_string(recentDays), std::to_string(maxBytes)});
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    Outcome res = cmd.run(ctx);
    if (!res.ok()) {
        std::string cleaned = sshnoise::Clean(res.err);
        // If sshnoise::Clean leaves any stderr text, its first line becomes the error; otherwise
        // the command's own status is wrapped.
        if (!cleaned.empty()) return fail("the file scan could not run: " + firstTextLine(cleaned));
        return failWrap("the file scan could not run", std::move(res.status).error());
    }
    return parseTreeOutput(res.out);
}

std::string ownHost(std::string_view url) {
    std::string s = toLower(trimSpace(url));
    s = dropPrefix(std::move(s), "https://");
    s = dropPrefix(std::move(s), "http://");
    s = dropPrefix(std::move(s), "//");
    s = s.substr(0, s.find_first_of("/:?#"));
    return dropPrefix(std::move(s), "www.");
}

bool redirectTargetsHost(std::string_view evidence, std::string_view host) {
    std::string s = toLower(evidence);
    // Only text from the first "http" onward is read, so evidence without "http" never counts as
    // pointing at the site.
    size_t at = s.find("http");
    if (at == std::string::npos) return false;
    s = s.substr(at);
    s = dropPrefix(std::move(s), "https://");
    s = dropPrefix(std::move(s), "http://");
    s = s.substr(0, s.find_first_of(std::string_view("/ \t\"'$")));
    // A target starting "%{" is a server variable, such as %{HTTP_HOST}, rather than a fixed host,
    // so it counts as the site's own.
    if (startsWith(s, "%{")) return true;
    return dropPrefix(std::move(s), "www.") == host;
}

std::vector<Finding> filterOwnRedirects(std::vector<Finding> findings, std::string_view siteURL) {
    std::string host = ownHost(siteURL);
    // An empty URL gives an empty host, and then every finding is returned unfiltered.
    if (host.empty()) return findings;
    std::vector<Finding> kept;
    for (auto& f : findings)
        if (f.Kind != "htaccess-redirect" || !redirectTargetsHost(f.Evidence, host)) kept.push_back(std::move(f));
    return kept;
}

}  // namespace sitewarden::malscan
