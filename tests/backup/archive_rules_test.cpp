/*
 * Tests the archive rules used by backups: cleaning exclude patterns and turning them into tar
 * arguments, telling a harmless tar exit from a real failure, and finding the table prefix in
 * wp-config.php text or in WP-CLI output. Each check calls one rule function on fixed input, so no
 * files or programs are touched and the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "backup/archive_rules.hpp"

using namespace sitewarden;
using namespace sitewarden::backup;

TEST(ExcludePatterns, NormalisedInOrderWithoutRepeats) {
    // The input is split on commas and each piece trimmed. wp-content/cache is put first, and a
    // repeated pattern keeps only its first place.
    auto got = NormalizeExcludePatterns({" uploads/cache , wp-content/cache", "logs"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (std::vector<std::string>{"wp-content/cache", "uploads/cache", "logs"}));
    // Each pattern is emitted twice, bare and with ./ in front, so it matches a member name in
    // either spelling.
    EXPECT_EQ(tarExcludeArgs(*got),
              (std::vector<std::string>{"--exclude=wp-content/cache", "--exclude=./wp-content/cache",
                                        "--exclude=uploads/cache", "--exclude=./uploads/cache", "--exclude=logs",
                                        "--exclude=./logs"}));
    // ".." steps are folded away, backslashes become slashes, trailing and doubled slashes and ./
    // steps are dropped, empty pieces vanish, and wildcards stay as written.
    auto cleaned = NormalizeExcludePatterns({"a/../b", "wp-content\\uploads\\big//", "./x/./y", ",,", "*.log"});
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(*cleaned, (std::vector<std::string>{"wp-content/cache", "b", "wp-content/uploads/big", "x/y", "*.log"}));
    EXPECT_EQ(*NormalizeExcludePatterns({}), (std::vector<std::string>{"wp-content/cache"}));
}

TEST(ExcludePatterns, UnsafeOnesAreRefusedAsWritten) {
    // Each case pairs the input with how the error shows the offending piece: quoted, with
    // backslash and NUL escaped, and untrimmed. For "ok,/abs" only the bad piece is named.
    const std::pair<std::string, std::string> cases[] = {
        {"../etc", "\"../etc\""},
        {"a/../../b", "\"a/../../b\""},
        {"/etc/passwd", "\"/etc/passwd\""},
        {" -rf", "\" -rf\""},
        {"--checkpoint-action=exec=sh", "\"--checkpoint-action=exec=sh\""},
        {".", "\".\""},
        {"..\\up", "\"..\\\\up\""},
        {"ok,/abs", "\"/abs\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
    };
    for (const auto& [in, shown] : cases) {
        auto got = NormalizeExcludePatterns({in});
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().text(), "unsafe exclude pattern " + shown);
    }
}

// Exit status 1 passes only when every non-blank line is a "file changed as we read it" report,
// with at least one present, or tar's closing "Exiting" line. Any other line, another exit status
// or a signal fails.
TEST(TarLiveFiles, OnlyTheGnuChangedReportIsTolerated) {
    Error exit1 = Error("exit status 1").setExitStatus(1);
    const std::string changed = "tar: ./wp-content/debug.log: file changed as we read it\n";
    const std::string exiting = "tar: Exiting with failure status due to previous errors\n";
    EXPECT_TRUE(tarFileChangedWarningOnly(exit1, changed));
    EXPECT_TRUE(tarFileChangedWarningOnly(exit1, "\n  " + changed + exiting));
    EXPECT_FALSE(tarFileChangedWarningOnly(exit1, exiting));
    EXPECT_FALSE(tarFileChangedWarningOnly(exit1, changed + "tar: ./x: Cannot open: Permission denied\n" + exiting));
    EXPECT_FALSE(tarFileChangedWarningOnly(exit1, "** WARNING: connection is not using a post-quantum key exchange "
                                                  "algorithm.\n" + changed));
    EXPECT_FALSE(tarFileChangedWarningOnly(Error("exit status 2").setExitStatus(2), changed));
    EXPECT_FALSE(tarFileChangedWarningOnly(Error("signal: killed").setSignal(9), changed));
}

TEST(TablePrefix, LiteralAssignment) {
    // The commented-out assignment is skipped and the later one ignored, so the first live
    // assignment wins; the spacing around = and before ; belongs to the match.
    const std::string config = "<?php\n// $table_prefix = 'no_';\n$table_prefix  =  \"shop_\" ;\n$table_prefix = 'second_';\n";
    auto m = findTablePrefix(config);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value, "shop_");
    EXPECT_EQ(m->open, "\"");
    EXPECT_EQ(config.substr(m->offset, m->length), "$table_prefix  =  \"shop_\" ;");
    // The before, quote, value and after parts rebuild exactly the matched text.
    EXPECT_EQ(m->before + m->open + m->value + m->close + m->after, config.substr(m->offset, m->length));
    EXPECT_FALSE(findTablePrefix("<?php\n$table_prefix = getenv('PREFIX');\n"));
    auto indented = findTablePrefix("<?php\n  \t$table_prefix='wp_';");
    ASSERT_TRUE(indented);
    EXPECT_EQ(indented->value, "wp_");
}

TEST(TablePrefix, FromWPCLI) {
    // A notice line ahead of the prefix is passed over. Blank output and a value containing a
    // hyphen are refused.
    EXPECT_EQ(*tablePrefixFromWPCLI("wp_\n"), "wp_");
    EXPECT_EQ(*tablePrefixFromWPCLI("Notice: something\nalt_9\n"), "alt_9");
    EXPECT_EQ(tablePrefixFromWPCLI(" \n").error().text(), "wp-cli returned no table prefix");
    EXPECT_EQ(tablePrefixFromWPCLI("wp-x").error().text(), "wp-cli reported an unexpected table prefix \"wp-x\"");
}
