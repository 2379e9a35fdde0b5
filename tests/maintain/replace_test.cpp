// Search and replace: refusals, arguments, the report and the snapshot.
#include <gtest/gtest.h>

#include "maintain/replace.hpp"
#include "maintain/scripted.hpp"

namespace sitewarden::maintain {
namespace {

using test::Scripted;
using Args = std::vector<std::string>;

const config::Site kSite{.Name = "shop", .Root = "/srv/shop"};

TEST(Replace, RefusesBeforeAnyCall) {
    struct Case {
        std::string search, replace, error;
    };
    const Case cases[] = {
        {"", "x", "fill in what to search for"},
        {"  \t", "x", "fill in what to search for"},
        {"same", "same", "search and replace are the same, so there is nothing to do"},
        {"https://old.example", "",
         "replacing an address with nothing would break every link on the site; use a full replacement"},
        {"old.example", "  ",
         "replacing an address with nothing would break every link on the site; use a full replacement"},
    };
    for (const auto& c : cases) {
        for (bool dry : {true, false}) {
            Scripted s;
            auto got = Replace(s.runner(), nullptr, kSite, {c.search, c.replace, dry});
            ASSERT_FALSE(got) << c.error;
            EXPECT_EQ(got.error().text(), c.error);
            EXPECT_TRUE(s.calls.empty());
        }
    }
}

TEST(Replace, ArgumentsKeepEveryTextAsText) {
    EXPECT_EQ(replaceArgs({"a", "b", true, true}),
              (Args{"search-replace", "a", "b", "--precise", "--report-changed-only", "--dry-run", "--all-tables"}));
    EXPECT_EQ(replaceArgs({"word", ""}), (Args{"search-replace", "word", "", "--precise", "--report-changed-only"}));
    // A leading dash would make WP-CLI read the text as an option.
    EXPECT_EQ(replaceArgs({"--url=evil", "x"}),
              (Args{"search-replace", "--old=--url=evil", "--new=x", "--precise", "--report-changed-only"}));
    EXPECT_EQ(replaceArgs({"x", "-w"}), (Args{"search-replace", "--old=x", "--new=-w", "--precise", "--report-changed-only"}));
}

TEST(ParseReplaceReport, CountsOnlyChangedColumns) {
    auto [tables, total] = parseReplaceReport(
        "Table\tColumn\tReplacements\tType\r\n"
        "wp_options\toption_value\t3\tPHP\r\n"
        "\n"
        "wp_posts\tpost_content\t 12 \tSQL\n"
        "wp_posts\tpost_title\t0\tSQL\n"
        "wp_postmeta\tmeta_value\tskipped\t\n"
        "Warning: something\n"
        "Success: 15 replacements to be made.\n"
        " TABLE \tx\t9\n");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(total, 15);
    EXPECT_EQ(tables[0].Table, "wp_options");
    EXPECT_EQ(tables[0].Column, "option_value");
    EXPECT_EQ(tables[0].Replacements, 3);
    EXPECT_EQ(tables[1].Table, "wp_posts");
    EXPECT_EQ(tables[1].Replacements, 12);
}

TEST(Replace, DryRunTakesNoSnapshotAndRealRunDoes) {
    Scripted s;
    s.wp = [](const Args&) -> Result<std::string> {
        return "Table\tColumn\tReplacements\tType\nwp_options\toption_value\t2\tPHP\nSuccess: 2 replacements to be made.\n";
    };
    auto dry = Replace(s.runner(), nullptr, kSite, {"old \"x\"", "new", true});
    ASSERT_TRUE(dry) << dry.error().text();
    EXPECT_TRUE(s.backups.empty());
    EXPECT_EQ(s.log, "Previewing replace of \"old \\\"x\\\"\" with \"new\"…\nWould make 2 replacements across 1 columns.\n");
    EXPECT_EQ(dumpJson(toJson(*dry)),
              R"({"dry_run":true,"total":2,"tables":[{"table":"wp_options","column":"option_value","replacements":2}]})");

    s.log.clear();
    s.calls.clear();
    auto real = Replace(s.runner(), nullptr, kSite, {"word", "", false});
    ASSERT_TRUE(real) << real.error().text();
    EXPECT_EQ(s.calls.front(), Args{"<backup database>"});
    EXPECT_EQ(real->Snapshot, "/backups/site-database");
    EXPECT_EQ(s.log,
              "Snapshot before search and replace (database)…\nSnapshot saved: /backups/site-database\n"
              "Replacing \"word\" with \"\"…\nMade 2 replacements across 1 columns.\n");
}

TEST(Replace, NothingMatchedAndFailures) {
    Scripted s;
    s.wp = [](const Args&) -> Result<std::string> { return "Success: 0 replacements to be made.\n"; };
    auto none = Replace(s.runner(), nullptr, kSite, {"absent", "x", true});
    ASSERT_TRUE(none);
    EXPECT_EQ(dumpJson(toJson(*none)), R"({"dry_run":true,"total":0,"tables":null})");

    s.backup = [](const std::string&) -> Result<std::string> { return fail("disk full"); };
    auto noSnapshot = Replace(s.runner(), nullptr, kSite, {"a", "b", false});
    ASSERT_FALSE(noSnapshot);
    EXPECT_EQ(noSnapshot.error().text(), "the snapshot before search and replace failed, so nothing was changed: disk full");
    EXPECT_EQ(s.calls.back(), Args{"<backup database>"});

    Scripted old;
    old.wp = [](const Args&) -> Result<std::string> {
        return fail("exit status 1: Error: Parameter errors:\n unknown --old parameter");
    };
    auto tooOld = Replace(old.runner(), nullptr, kSite, {"-x", "y", true});
    ASSERT_FALSE(tooOld);
    EXPECT_EQ(tooOld.error().text().rfind("search-replace: this site's WP-CLI is too old to take a text that begins with \"-\": ", 0), 0u)
        << tooOld.error().text();
}

}  // namespace
}  // namespace sitewarden::maintain
