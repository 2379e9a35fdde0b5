/*
 * Looks for signs of tampering in a WordPress database: site URLs pointing elsewhere, options and
 * posts carrying foreign scripts or hidden markup, active plugin entries with odd paths, and
 * administrator accounts that look manufactured. scanDatabase first works out the site's own host,
 * then runs checkOptions, checkPosts and checkUsers independently and collects their findings. A
 * part that fails becomes an info finding; the scan itself fails only when all three parts fail.
 * All reading goes through WP-CLI: "option get" for single values, "db query" for rows (parsed
 * from mysql batch output by parseBatchRows), and JSON output for lists. SQL LIKE filters narrow
 * the rows on the server, and judgeMarkup then decides on the text of each row.
 */
#include "malscan/database.hpp"

#include <map>

#include <re2/re2.h>

#include "core/quote.hpp"
#include "malscan/checksums.hpp"
#include "malscan/commands.hpp"
#include "malscan/texts.hpp"
#include "malscan/tree.hpp"

namespace sitewarden::malscan {

namespace {

const RE2& externalScript() {
    // Group 1 is the tag name and group 2 the src URL. The URL must be absolute or
    // protocol-relative ("//host/..."), so a relative src never matches and never counts as
    // foreign.
    static const RE2 re(R"((?i)<(script|iframe)[^>]*\ssrc\s*=\s*["']?\s*((?:https?:)?//[^"'\s>]+))");
    return re;
}
const RE2& hiddenStyling() {
    // Matches inline hiding: display none, visibility hidden, left, top or text-indent at minus
    // three or more digits of pixels, zero width or height, or opacity 0. Example:
    // "text-indent:-9999px" matches, "-50px" does not.
    static const RE2 re(
        R"((?i)(display\s*:\s*none|visibility\s*:\s*hidden|(left|top|text-indent)\s*:\s*-\d{3,}px|(width|height)\s*[:=]\s*["']?0[px"']|opacity\s*:\s*0[;"'\s]))");
    return re;
}
const RE2& metaRefresh() {
    // Matches a meta tag whose http-equiv is refresh, quoted or not.
    static const RE2 re(R"((?i)<meta[^>]+http-equiv\s*=\s*["']?refresh[^>]*>)");
    return re;
}
const RE2& scriptLink() {
    // Captures at most 120 characters after "javascript:", which keeps the evidence short.
    static const RE2 re(R"((?i)href\s*=\s*["']?\s*javascript:[^"'>\s]{1,120})");
    return re;
}
const RE2& generatedLogin() {
    // This pattern is case-sensitive. It matches 12 or more lowercase hex characters, one to three
    // lowercase letters followed by five or more digits, or admin, user, test or wp followed by
    // three or more digits. Example: "user123" and "ab12345" match, "User123" does not.
    static const RE2 re(R"(^[a-f0-9]{12,}$|^[a-z]{1,3}\d{5,}$|^(admin|user|test|wp)\d{3,}$)");
    return re;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text of a row member; numbers are written out, anything else is empty.
std::string field(const Json& row, const char* key) {
    // Strings are returned as they are. For arrays, the string elements are joined with commas, so
    // roles ["administrator"] gives "administrator". Numbers and objects become their JSON text,
    // so ID 5 gives "5".
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
        std::vector<std::string> parts;
        for (const auto& v : *it)
            if (v.is_string()) parts.push_back(v.get<std::string>());
        return join(parts, ",");
    }
    return it->dump();
}

Result<std::string> optionValue(const ContextPtr& ctx, const config::Site& site, const std::string& name) {
    WPResult r = runWP(ctx, site, {"option", "get", name});
    // A failure is passed on unchanged; each caller decides how to word it.
    if (!r.status) return fail(r.status.error());
    return trimSpace(r.out);
}

// judgeMarkup leaves Kind and Path empty; this fills them in for the part that found the text.
Finding markupFinding(Finding verdict, std::string kind, std::string path) {
    verdict.Kind = std::move(kind);
    verdict.Path = std::move(path);
    return verdict;
}

const std::string kArrow = " \u2192 ";
const std::string kDash = " \u2014 ";

}  // namespace

// Squeezes each run of whitespace into one space, dropping it at both ends. Results longer than
// 220 bytes are cut to the first 200 followed by " …".
std::string trimEvidence(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    if (out.size() > 220) out = out.substr(0, 200) + " \u2026";
    return out;
}

bool knownEmbed(std::string_view host) {
    for (std::string_view d : texts::kKnownEmbeds) {
        if (host == d) return true;
        // Accepts the listed domain itself or any subdomain of it; the byte before the suffix must
        // be a dot. With d = "example.com", "cdn.example.com" passes and "badexample.com" does
        // not.
        if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
    }
    return false;
}

namespace {

// The first match of `re` in `text` from `pos` on: the whole match in
// groups[0], then the first n-1 groups.
bool matchFrom(const RE2& re, std::string_view text, size_t pos, re2::StringPiece* groups, int n) {
    // Searches from `pos` to the end of the text; the returned groups point into `text`, so they
    // are valid only while it lives.
    return re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, n);
}

std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

std::optional<std::string_view> firstMatch(const RE2& re, std::string_view text) {
    re2::StringPiece m;
    if (!matchFrom(re, text, 0, &m, 1)) return std::nullopt;
    return view(m);
}

}  // namespace

std::optional<Finding> judgeMarkup(std::string_view text, std::string_view own) {
    re2::StringPiece groups[3];
    // Walks every external script or iframe match in turn. The first one whose host is non-empty,
    // not the site's own and not a known embed decides the verdict.
    for (size_t pos = 0; pos <= text.size() && matchFrom(externalScript(), text, pos, groups, 3);) {
        std::string host = ownHost(view(groups[2]));
        if (!host.empty() && host != own && !knownEmbed(host)) {
            std::string tag = toLower(view(groups[1]));
            return Finding{
                .Severity = "critical",
                .Title = "External " + tag + " loaded from an unknown domain",
                .Detail = "Content in the database loads a " + tag +
                          " from a domain that is neither this site nor a recognised embed. Injected scripts are how "
                          "visitors get redirected, shown spam, or served malware \u2014 often only some of them, so "
                          "the owner never sees it.",
                .Evidence = trimEvidence(view(groups[0])),
            };
        }
        // Moves on past this match. If the match was empty, pos + 1 still moves the loop forward,
        // so it cannot stall.
        size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
        pos = end > pos ? end : pos + 1;
    }
    const std::string lower = toLower(text);
    // The element test looks anywhere in the text, not at the element the style belongs to. Checks
    // run in a fixed order and the first hit returns, so one text yields at most one finding.
    if (auto m = firstMatch(hiddenStyling(), text);
        m && (contains(lower, "<iframe") || contains(lower, "<div") || contains(lower, "<a "))) {
        return Finding{.Severity = "warning",
                       .Title = "Hidden element in content",
                       .Detail = "An element is styled to be invisible or placed off-screen. Search engines read it; "
                                 "visitors do not. That is the shape of injected spam links.",
                       .Evidence = trimEvidence(*m)};
    }
    if (auto m = firstMatch(metaRefresh(), text)) {
        return Finding{.Severity = "critical",
                       .Title = "Meta refresh redirect in content",
                       .Detail = "A meta refresh sends the visitor to another page automatically. It has no place "
                                 "inside a post.",
                       .Evidence = trimEvidence(*m)};
    }
    // The search runs on the lower-cased text, so "EVAL(" is found too. Evidence starts up to 40
    // characters before the mark, to give it some context.
    for (std::string_view mark : {"eval(", "base64_decode", "<?php"}) {
        size_t at = lower.find(mark);
        if (at == std::string::npos) continue;
        size_t from = at > 40 ? at - 40 : 0;
        return Finding{.Severity = "critical",
                       .Title = "Code stored in the database",
                       .Detail = "PHP or self-decoding JavaScript is stored where content should be. Some plugins "
                                 "execute option values as code, which is exactly what this relies on.",
                       .Evidence = trimEvidence(text.substr(from))};
    }
    // A cheap substring test runs first, so the regex is tried only when the text contains the
    // marker.
    if (contains(lower, "javascript:")) {
        if (auto m = firstMatch(scriptLink(), text)) {
            return Finding{.Severity = "warning",
                           .Title = "javascript: link in content",
                           .Detail = "A link that runs script instead of going somewhere. Occasionally legitimate in "
                                     "old themes; usually not in posts.",
                           .Evidence = trimEvidence(*m)};
        }
    }
    return std::nullopt;
}

std::vector<std::string> adminReasons(std::string_view login, std::string_view email) {
    std::vector<std::string> reasons;
    // Adds one reason per kind. The throwaway test stops at its first matching marker, so it adds
    // at most one reason.
    if (trimSpace(email).empty()) reasons.push_back("no email address");
    if (RE2::PartialMatch(re2::StringPiece(login.data(), login.size()), generatedLogin()))
        reasons.push_back("login looks generated");
    const std::string lower = toLower(email);
    for (std::string_view marker : texts::kThrowawayMail) {
        if (contains(lower, marker)) {
            reasons.push_back("throwaway email domain");
            break;
        }
    }
    return reasons;
}

// mysql's batch output: a header line, then one line per row, fields split
// by tabs, with tab, line feed, NUL and backslash escaped.
std::vector<std::map<std::string, std::string>> parseBatchRows(std::string_view out) {
    // A backslash followed by n, t or 0 becomes a line feed, tab or NUL, and any other character
    // after a backslash is kept as it is, so "\\" gives one backslash. A backslash at the very end
    // of a field stays.
    auto unescape = [](std::string_view field) {
        std::string v;
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] != '\\' || i + 1 == field.size()) {
                v += field[i];
                continue;
            }
            char c = field[++i];
            v += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
        }
        return v;
    };
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> names;
    for (const auto& line : split(out, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> fields = split(line, '\t');
        // The first non-empty line holds the column names. A shorter line leaves its last columns
        // out of the row, and extra fields are ignored.
        if (names.empty()) {
            names = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < names.size() && i < fields.size(); ++i) row[names[i]] = unescape(fields[i]);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<std::map<std::string, std::string>>> queryRows(const ContextPtr& ctx, const config::Site& site,
                                                                  const std::string& sql) {
    // WP-CLI hands "db query" options to the mysql client, which takes
    // neither "--format" nor a value for "--skip-column-names"; its own
    // batch output, with the column names first, is what comes back.
    WPResult r = runWP(ctx, site, {"db", "query", sql});
    // The failure is reduced to one sentence through describeWPError.
    if (!r.status) return fail(describeWPError(r.status.error()));
    return parseBatchRows(r.out);
}

Result<Json> wpJSON(const ContextPtr& ctx, const std::vector<std::string>& args, const config::Site& site) {
    std::vector<std::string> all = args;
    all.push_back("--format=json");
    WPResult r = runWP(ctx, site, all);
    // JSON found in standard output is used even when the command reported failure; the failure
    // matters only when no JSON came back.
    if (auto array = extractJSONArray(r.out)) return std::move(*array);
    if (!r.status) return fail(describeWPError(r.status.error()));
    return fail("wp-cli returned no data");
}

// Asks WP-CLI for the table prefix and takes the last line of its output, which skips any notices
// printed before it. A failure or empty answer falls back to "wp_". Example: prefix "site_" and
// table "posts" give "site_posts".
std::string prefixed(const ContextPtr& ctx, std::string_view table, const config::Site& site) {
    WPResult r = runWP(ctx, site, {"db", "prefix"});
    std::string prefix;
    if (r.status) {
        std::vector<std::string> lines = split(trimSpace(r.out), '\n');
        if (!lines.empty()) prefix = trimSpace(lines.back());
    }
    if (prefix.empty()) prefix = "wp_";
    return prefix + std::string(table);
}

Result<std::vector<Finding>> checkOptions(const ContextPtr& ctx, std::string_view own, const config::Site& site) {
    std::vector<Finding> out;
    for (const char* name : {"siteurl", "home"}) {
        // If either option cannot be read, the whole options part fails.
        std::string value = TRY(optionValue(ctx, site, name));
        // The URL check is skipped when the own host is unknown. Only the host is compared, so a
        // change of scheme or path alone is not reported.
        if (!own.empty() && ownHost(value) != own) {
            out.push_back(Finding{.Severity = "critical",
                                  .Kind = "db-url-hijack",
                                  .Path = "wp_options" + kArrow + name,
                                  .Title = std::string(name) + " points at another domain",
                                  .Detail = std::string(texts::kURLHijackDetail),
                                  .Evidence = value});
        }
    }
    // WHERE only narrows the rows and judgeMarkup decides, so a matching row may produce no
    // finding; LIMIT caps the rows at 200. "|_x" with ESCAPE '|' matches a literal "_x" in the
    // option name.
    const std::string sql =
        "SELECT option_name, option_value FROM " + prefixed(ctx, "options", site) +
        " WHERE option_value LIKE '%<script%' OR option_value LIKE '%<iframe%' OR option_value LIKE '%eval(%'"
        " OR option_value LIKE '%base64_decode%' OR option_value LIKE '%<?php%' OR option_value LIKE '%javascript:%'"
        // A backslash inside a literal escapes the closing quote unless the
        // server runs with NO_BACKSLASH_ESCAPES; "|" means the same in both modes.
        " OR option_name LIKE '%|_x%' ESCAPE '|' LIMIT 200";
    for (auto& row : TRY(queryRows(ctx, site, sql))) {
        if (auto v = judgeMarkup(row["option_value"], own))
            out.push_back(markupFinding(std::move(*v), "db-option-inject", "wp_options" + kArrow + row["option_name"]));
    }
    // A failure to read active_plugins is passed over silently and does not count as a part
    // failure.
    if (auto plugins = wpJSON(ctx, {"option", "get", "active_plugins"}, site)) {
        for (const auto& p : *plugins) {
            if (!p.is_string()) continue;
            std::string entry = p.get<std::string>();
            // Flags an entry containing ".." anywhere, or starting with "/" or ".".
            if (contains(entry, "..") || startsWith(entry, "/") || startsWith(entry, ".")) {
                out.push_back(Finding{.Severity = "critical",
                                      .Kind = "db-plugin-path",
                                      .Path = "wp_options" + kArrow + "active_plugins",
                                      .Title = "Active plugin with an unusual path",
                                      .Detail = std::string(texts::kPluginPathDetail),
                                      .Evidence = entry});
            }
        }
    }
    return out;
}

Result<std::vector<Finding>> checkPosts(const ContextPtr& ctx, std::string_view own, const config::Site& site) {
    // Only published, private and draft content is read, and revisions, menu items and attachments
    // are excluded; at most 300 rows come back.
    const std::string sql =
        "SELECT ID, post_title, post_type, post_content FROM " + prefixed(ctx, "posts", site) +
        " WHERE post_status IN ('publish','private','draft') AND post_type NOT IN "
        "('revision','nav_menu_item','attachment')"
        " AND (post_content LIKE '%<script%' OR post_content LIKE '%<iframe%' OR post_content LIKE '%javascript:%' "
        "OR post_content LIKE '%<meta%refresh%' OR post_content LIKE '%eval(%'"
        // Hidden links carry none of the markers above; without these terms
        // the hidden-element rule would never see them.
        " OR post_content LIKE '%display%none%' OR post_content LIKE '%visibility%hidden%'"
        " OR post_content LIKE '%text-indent%' OR post_content LIKE '%opacity%')"
        " LIMIT 300";
    std::vector<Finding> out;
    for (auto& row : TRY(queryRows(ctx, site, sql))) {
        auto v = judgeMarkup(row["post_content"], own);
        if (!v) continue;
        // The path reads like "post #42 — Title", with "(untitled)" used when the title is blank.
        std::string title = trimSpace(row["post_title"]).empty() ? "(untitled)" : row["post_title"];
        out.push_back(markupFinding(std::move(*v), "db-post-inject", row["post_type"] + " #" + row["ID"] + kDash + title));
    }
    return out;
}

Result<std::vector<Finding>> checkUsers(const ContextPtr& ctx, const config::Site& site) {
    // If the administrator list cannot be read, the users part fails.
    Json rows = TRY(wpJSON(
        ctx, {"user", "list", "--role=administrator", "--fields=ID,user_login,user_email,user_registered,roles"},
        site));
    std::vector<Finding> out;
    std::vector<std::string> logins;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        std::string id = field(row, "ID"), login = field(row, "user_login"), email = field(row, "user_email");
        // Every administrator's login is collected, suspicious or not, for the count finding
        // below.
        logins.push_back(login);
        std::vector<std::string> reasons = adminReasons(login, email);
        if (reasons.empty()) continue;
        out.push_back(Finding{
            .Severity = "warning",
            .Kind = "db-admin-suspicious",
            .Path = "administrator #" + id + kDash + login,
            .Title = "Administrator account that looks manufactured",
            .Detail = "An administrator with " + join(reasons, ", ") +
                      ". Attackers add an admin so they can get back in after the files are cleaned. If you do not "
                      "recognise this account, remove it on the Users page.",
            .Evidence = login + " <" + email + "> registered " + field(row, "user_registered"),
        });
    }
    // The count finding is added only when at least one administrator came back.
    if (!logins.empty()) {
        out.push_back(Finding{.Severity = "info",
                              .Kind = "db-admin-count",
                              .Title = countedNoun(static_cast<int>(logins.size()), "administrator") + ": " +
                                       join(logins, ", "),
                              .Detail = std::string(texts::kAdminCountDetail)});
    }
    return out;
}

Result<std::vector<Finding>> scanDatabase(const ContextPtr& ctx, const config::Site& site) {
    // The own host comes from the configured URL, or else from the "home" option. If both fail it
    // stays empty: the URL checks are skipped, and judgeMarkup treats every external host that is
    // not a known embed as foreign.
    std::string own = ownHost(site.URL);
    if (own.empty()) {
        if (auto home = optionValue(ctx, site, "home")) own = ownHost(*home);
    }
    std::vector<Finding> found;
    std::vector<std::string> failures;
    // Collects a successful part's findings; a failed part is recorded as "part: first line of its
    // error".
    auto take = [&](const char* part, Result<std::vector<Finding>> r) {
        if (r) {
            found.insert(found.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
        } else {
            failures.push_back(std::string(part) + ": " + firstTextLine(r.error().text()));
        }
    };
    take("options", checkOptions(ctx, own, site));
    take("posts", checkPosts(ctx, own, site));
    take("users", checkUsers(ctx, site));
    // When all three parts fail, only the first failure is reported. Its "options: " label is
    // removed before the text is reduced to one sentence.
    if (failures.size() == 3) {
        std::string first = failures.front();
        first.erase(0, first.find(": ") + 2);
        return fail("database could not be read: " + describeWPError(Error(first)).text());
    }
    // Partial failures come after the real findings, as info findings.
    for (const auto& text : failures) {
        found.push_back(Finding{.Severity = "info",
                                .Kind = "db-partial",
                                .Title = "Part of the database check did not run",
                                .Detail = text});
    }
    return found;
}

}  // namespace sitewarden::malscan
