#include <gtest/gtest.h>

#include "malscan/report.hpp"

namespace sitewarden::malscan {
namespace {

using namespace std::chrono_literals;

Finding f(std::string severity, std::string kind, std::string path, std::string title = "") {
    return Finding{.Severity = std::move(severity), .Kind = std::move(kind), .Path = std::move(path),
                   .Title = std::move(title)};
}

std::vector<std::string> titles(const std::vector<Finding>& fs) {
    std::vector<std::string> out;
    for (const auto& x : fs) out.push_back(x.Title);
    return out;
}

TEST(MalscanReport, DeduplicationKeepsFirstPositionAndWorstContent) {
    auto out = deduplicate({
        f("warning", "code-eval-var", "a.php", "first"),
        f("info", "recent-change", "b.php", "other"),
        f("critical", "code-eval-var", "a.php", "worse"),
        f("warning", "code-eval-var", "a.php", "milder again"),
        f("info", "db-partial", "", "one"),
        f("info", "db-partial", "", "two"),
        f("critical", "php-in-uploads", "c.php", "kept"),
        f("warning", "php-in-uploads", "c.php", "dropped"),
    });
    EXPECT_EQ(titles(out), (std::vector<std::string>{"worse", "other", "one", "two", "kept"}));
    EXPECT_EQ(out[0].Severity, "critical");
}

TEST(MalscanReport, SortIsBySeverityKindPathAndStable) {
    std::vector<Finding> fs = {
        f("info", "b", "x", "1"),      f("odd", "a", "x", "2"),     f("warning", "b", "b", "3"),
        f("critical", "z", "a", "4"),  f("warning", "a", "z", "5"), f("warning", "b", "b", "6"),
        f("critical", "a", "b", "7"),
    };
    sortFindings(fs);
    EXPECT_EQ(titles(fs), (std::vector<std::string>{"7", "4", "5", "3", "6", "2", "1"}));
}

TEST(MalscanReport, CountsAndVerdicts) {
    struct Case {
        std::vector<std::string> severities;
        bool core;
        std::string verdict;
        int critical, warnings, infos;
    } cases[] = {
        {{}, true, "No signs of tampering found", 0, 0, 0},
        {{}, false, "No suspicious files found, but core files could not be verified", 0, 0, 0},
        {{"info", "bogus"}, true, "No signs of tampering found", 0, 0, 2},
        {{"warning", "critical", "warning"}, true, "1 critical finding found \u2014 this site needs attention", 1, 2, 0},
        {{"critical", "critical"}, false, "2 critical findings found \u2014 this site needs attention", 2, 0, 0},
        {{"warning", "warning", "info"}, false, "2 warnings worth a look, nothing conclusive", 0, 2, 1},
        {{"warning"}, true, "1 warning worth a look, nothing conclusive", 0, 1, 0},
    };
    for (const auto& c : cases) {
        Report r;
        r.CoreVerified = c.core;
        for (const auto& s : c.severities) r.Findings.push_back(f(s, "k", ""));
        summarise(r);
        EXPECT_EQ(r.Verdict, c.verdict);
        EXPECT_EQ(r.Critical, c.critical);
        EXPECT_EQ(r.Warnings, c.warnings);
        EXPECT_EQ(r.Infos, c.infos);
    }
}

TEST(MalscanReport, DurationText) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},       {300ms, "300ms"},  {4200ms, "4.2s"},  {60s, "1m0s"},
        {64500ms, "1m4.5s"}, {7203s, "2h0m3s"}, {1s, "1s"},       {3600s, "1h0m0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

TEST(MalscanReport, JsonLeavesOutEmptyFieldsAndKeepsKeyOrder) {
    Report r;
    r.Site = "shop";
    r.StartedAt = Time::fromUnix(0).utc();
    r.Duration = "1.2s";
    r.Findings = {Finding{.Severity = "warning", .Kind = "hidden-dir", .Path = ".x", .Title = "Hidden directory"}};
    summarise(r);
    EXPECT_EQ(dumpJson(toJson(r)),
              R"({"site":"shop","started_at":"1970-01-01T00:00:00Z","duration":"1.2s","findings":[{"severity":"warning",)"
              R"("kind":"hidden-dir","path":".x","title":"Hidden directory"}],"critical":0,"warnings":1,"infos":0,)"
              R"("files_read":0,"php_files":0,"core_verified":false,"plugins_verified":false,"database_checked":false,)"
              R"("verdict":"1 warning worth a look, nothing conclusive"})");
    Report empty;
    summarise(empty);
    Json j = toJson(empty);
    EXPECT_TRUE(j["findings"].is_array());
    EXPECT_FALSE(j.contains("skipped"));
    EXPECT_FALSE(j.contains("baseline"));
}

TEST(MalscanReport, BackupLabelIsLocalTime) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(backupLabel(Time::fromCivilUTC(2026, 12, 4, 9, 52, 30)), "4 Dec 2026 09:52");
}

}  // namespace
}  // namespace sitewarden::malscan
