/*
 * Turns a scan's collected findings into a report. deduplicate merges findings that share a kind
 * and path, sortFindings orders them, and summarise counts them and picks a verdict sentence. All
 * three rank severity through severityRank, so any unrecognised severity text behaves as "info"
 * throughout. toJson writes a Finding or a whole Report as a JSON object, and durationText and
 * backupLabel format times as display text.
 */
#include "malscan/report.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace sitewarden::malscan {

// Empty or unknown severity text gets rank 2, so it sorts after warnings and is counted under
// Infos by summarise.
int severityRank(std::string_view severity) {
    if (severity == "critical") return 0;
    if (severity == "warning") return 1;
    return 2;
}

Json toJson(const Finding& f) {
    Json j = Json::object();
    j["severity"] = f.Severity;
    j["kind"] = f.Kind;
    // Path, detail, evidence and modified are written only when non-empty, and size only when
    // non-zero; severity, kind and title are always written, even when empty.
    if (!f.Path.empty()) j["path"] = f.Path;
    j["title"] = f.Title;
    if (!f.Detail.empty()) j["detail"] = f.Detail;
    if (!f.Evidence.empty()) j["evidence"] = f.Evidence;
    if (!f.Modified.empty()) j["modified"] = f.Modified;
    if (f.Size != 0) j["size"] = f.Size;
    return j;
}

Json toJson(const Report& r) {
    Json j = Json::object();
    j["site"] = r.Site;
    j["started_at"] = r.StartedAt.rfc3339();
    j["duration"] = r.Duration;
    Json findings = Json::array();
    for (const auto& f : r.Findings) findings.push_back(toJson(f));
    j["findings"] = std::move(findings);
    j["critical"] = r.Critical;
    j["warnings"] = r.Warnings;
    j["infos"] = r.Infos;
    j["files_read"] = r.FilesRead;
    j["php_files"] = r.PHPFiles;
    j["core_verified"] = r.CoreVerified;
    j["plugins_verified"] = r.PluginsVerified;
    j["database_checked"] = r.DatabaseChecked;
    if (!r.Baseline.empty()) j["baseline"] = r.Baseline;
    if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
    j["verdict"] = r.Verdict;
    return j;
}

std::vector<Finding> deduplicate(std::vector<Finding> findings) {
    std::vector<Finding> kept;
    std::map<std::string, size_t> at;  // key -> index in kept
    for (auto& f : findings) {
        // A finding without a path has no key to merge on, so every such finding is kept, even
        // exact repeats.
        if (f.Path.empty()) {
            kept.push_back(std::move(f));
            continue;
        }
        // The NUL separator keeps kind "a" with path "bc" apart from kind "ab" with path "b",
        // which plain concatenation would merge into one key.
        std::string key = f.Kind + std::string(1, '\0') + f.Path;
        auto it = at.find(key);
        if (it == at.end()) {
            at.emplace(std::move(key), kept.size());
            kept.push_back(std::move(f));
        } else if (severityRank(f.Severity) < severityRank(kept[it->second].Severity)) {
            kept[it->second] = std::move(f);
        }
    }
    return kept;
}

void sortFindings(std::vector<Finding>& findings) {
    // The sort is stable, so findings that tie on rank, kind and path keep their incoming order.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        int ra = severityRank(a.Severity), rb = severityRank(b.Severity);
        if (ra != rb) return ra < rb;
        if (a.Kind != b.Kind) return a.Kind < b.Kind;
        return a.Path < b.Path;
    });
}

std::string countedNoun(int count, std::string_view noun) {
    // Adds a bare "s" for any count but 1, so 0 gives "0 warnings".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

void summarise(Report& r) {
    // The counts are reset first, so a second call after Findings changes does not add to stale
    // totals.
    r.Critical = r.Warnings = r.Infos = 0;
    for (const auto& f : r.Findings) {
        switch (severityRank(f.Severity)) {
            case 0: ++r.Critical; break;
            case 1: ++r.Warnings; break;
            default: ++r.Infos; break;
        }
    }
    // Any critical finding decides the verdict, then any warning; with neither, the text depends
    // only on whether core files were verified.
    if (r.Critical > 0)
        r.Verdict = countedNoun(r.Critical, "critical finding") + " found \u2014 this site needs attention";
    else if (r.Warnings > 0)
        r.Verdict = countedNoun(r.Warnings, "warning") + " worth a look, nothing conclusive";
    else if (r.CoreVerified)
        r.Verdict = "No signs of tampering found";
    else
        r.Verdict = "No suspicious files found, but core files could not be verified";
}

std::string durationText(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    long long ns = d.count();
    if (ns == 0) return "0s";
    std::string sign;
    if (ns < 0) {
        sign = "-";
        ns = -ns;
    }
    // Below one second only the largest unit is shown, truncated: 1,500,000 ns gives "1ms" and
    // 1,500 ns gives "1µs".
    if (ns < 1'000'000'000LL) {
        if (ns >= 1'000'000) return sign + std::to_string(ns / 1'000'000) + "ms";
        if (ns >= 1'000) return sign + std::to_string(ns / 1'000) + "\u00b5s";
        return sign + std::to_string(ns) + "ns";
    }
    long long totalSec = ns / 1'000'000'000LL;
    long long frac = ns % 1'000'000'000LL;
    // Example: 3,723.5 s gives h=1, m=2, s=3 and frac=500,000,000, so the result is "1h2m3.5s";
    // minutes are always printed once hours are, as in "1h0m3s".
    long long h = totalSec / 3600, m = (totalSec / 60) % 60, s = totalSec % 60;
    std::string out = sign;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s);
    if (frac != 0) {
        std::string digits = std::to_string(frac);
        // The fraction is left-padded to nine digits, then its trailing zeros are cut: 50,000,000
        // ns reads ".05", not ".5".
        digits.insert(0, 9 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "s";
}

std::string backupLabel(const Time& t) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Civil c = t.local().civil();
    char buf[64];
    // The day is not zero-padded, the year has four digits, and hour and minute have two each.
    std::snprintf(buf, sizeof buf, "%d %s %04d %02d:%02d", c.day, kMonths[(c.month - 1) % 12], c.year, c.hour,
                  c.minute);
    return buf;
}

}  // namespace sitewarden::malscan
