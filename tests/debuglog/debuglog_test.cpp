// The debug constants in wp-config.php, the tail of the log and clearing it,
// on a site folder of this computer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "debuglog/debuglog.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;
using test::writeText;

// Masks to permission bits including setuid, setgid and sticky, so a comparison with 0600 also
// fails if a special bit is set. A failed stat records an error and returns 0 from the zeroed
// struct.
mode_t modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// setDefine rewrites the first define of the constant in canonical form and drops blank lines
// directly above it. If there is none, it inserts the define above the stop-editing comment, else
// above the wp-settings require, else at the end.
TEST(DebugDefines, SetDefineReplacesOrInserts) {
    struct Case {
        const char* name;
        std::string in;
        const char* constant;
        const char* value;
        std::string want;
    };
    // Trace of the old-require case: the text before require_once stays as "<?php $x = 1; ", then
    // a line break, the define and another line break are inserted, and the require follows
    // unchanged.
    const Case cases[] = {
        {"replaced with its own spacing gone", "<?php\ndefine( 'WP_DEBUG', false );\n", "WP_DEBUG", "true",
         "<?php\ndefine('WP_DEBUG', true);\n"},
        {"double quotes and odd spacing",
         "<?php\ndefine(  \"WP_DEBUG\"  ,   'yes'   )   ;\n", "WP_DEBUG", "true", "<?php\ndefine('WP_DEBUG', true);\n"},
        {"blank lines above the define go with it", "<?php\n\n\ndefine('WP_DEBUG', false);\n", "WP_DEBUG", "true",
         "<?php\ndefine('WP_DEBUG', true);\n"},
        {"the first of two defines", "define('WP_DEBUG', 1);\ndefine('WP_DEBUG', 2);\n", "WP_DEBUG", "false",
         "define('WP_DEBUG', false);\ndefine('WP_DEBUG', 2);\n"},
        {"a longer name is another constant", "define('WP_DEBUG_LOG', true);\n/* That's all, stop editing! */\n",
         "WP_DEBUG", "true",
         "define('WP_DEBUG_LOG', true);\ndefine('WP_DEBUG', true);\n/* That's all, stop editing! */\n"},
        {"above the stop-editing comment before the require",
         "<?php\n/* That's all, stop editing! Happy publishing. */\nrequire_once ABSPATH . 'wp-settings.php';\n",
         "WP_DEBUG_LOG", "true",
         "<?php\ndefine('WP_DEBUG_LOG', true);\n/* That's all, stop editing! Happy publishing. */\n"
         "require_once ABSPATH . 'wp-settings.php';\n"},
        {"above the settings require", "<?php\nrequire_once ABSPATH . 'wp-settings.php';\n", "WP_DEBUG", "true",
         "<?php\ndefine('WP_DEBUG', true);\nrequire_once ABSPATH . 'wp-settings.php';\n"},
        {"the old require form, not at a line start", "<?php $x = 1; require_once(ABSPATH . 'wp-settings.php');",
         "WP_DEBUG", "true", "<?php $x = 1; \ndefine('WP_DEBUG', true);\nrequire_once(ABSPATH . 'wp-settings.php');"},
        {"no marker, no final line break", "<?php\n$a = 1;", "WP_DEBUG", "true", "<?php\n$a = 1;\ndefine('WP_DEBUG', true);\n"},
        {"empty file", "", "WP_DEBUG", "true", "define('WP_DEBUG', true);\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debuglog::setDefine(c.in, c.constant, c.value), c.want) << c.name;
    }
}

// readConstants treats true, 1, "1", 'TRUE' and a log path as on, and 0 and 'False' as off. A
// constant with no define reads as off.
TEST(DebugDefines, ReadsTheConstants) {
    struct Case {
        std::string config;
        bool debug, log, display;
    };
    const Case cases[] = {
        {"", false, false, false},
        {"define('WP_DEBUG', true); define('WP_DEBUG_LOG', true); define('WP_DEBUG_DISPLAY', false);", true, false, false},
        {"define('WP_DEBUG', true);\ndefine('WP_DEBUG_LOG', true);\ndefine('WP_DEBUG_DISPLAY', 1);\n", true, true, true},
        {"define('WP_DEBUG', 'TRUE');\ndefine('WP_DEBUG_LOG', '/tmp/wp.log');\n", true, true, false},
        {"define('WP_DEBUG_LOG', 0);\n", false, false, false},
        {"define('WP_DEBUG_LOG', 'False');\n", false, false, false},
        {"define('WP_DEBUG', true);\ndefine('WP_DEBUG', false);\n", false, false, false},  // the last counts
        {"define(\"WP_DEBUG\" , \"1\" );\n", true, false, false},
    };
    for (const auto& c : cases) {
        auto s = debuglog::readConstants(c.config);
        EXPECT_EQ(s.WPDebug, c.debug) << c.config;
        EXPECT_EQ(s.WPDebugLog, c.log) << c.config;
        EXPECT_EQ(s.DebugDisplay, c.display) << c.config;
    }
}

// lastLines counts newline-terminated lines, keeps the input's trailing newline or its absence,
// returns everything when n exceeds the count, and counts a blank line as a line.
TEST(DebugTail, LastLines) {
    EXPECT_EQ(debuglog::lastLines("a\nb\nc\n", 2), "b\nc\n");
    EXPECT_EQ(debuglog::lastLines("a\nb\nc", 2), "b\nc");
    EXPECT_EQ(debuglog::lastLines("a\nb\nc\n", 5), "a\nb\nc\n");
    EXPECT_EQ(debuglog::lastLines("", 5), "");
    EXPECT_EQ(debuglog::lastLines("\n", 1), "\n");
    EXPECT_EQ(debuglog::lastLines("a\n\nb\n", 2), "\nb\n");
}

// Site root is t/site; the config and the debug log are derived from it by the code under test,
// and these paths mirror where it looks.
struct DebugLocal : ::testing::Test {
    TempDir t;
    config::Site site{.Name = "shop", .Root = (t / "site").string()};
    fs::path config = t / "site/wp-config.php";
    fs::path log = t / "site/wp-content/debug.log";
    // A cancellable context with no parent; nothing here cancels it.
    ContextPtr ctx = Context::withCancel(nullptr);
};

TEST_F(DebugLocal, EnableInsertsAboveStopEditingAndDisableTurnsAllOff) {
    writeText(config,
              "<?php\ndefine( 'DB_NAME', 'x' );\ndefine( 'WP_DEBUG', false );\n\n"
              "/* That's all, stop editing! Happy publishing. */\nrequire_once ABSPATH . 'wp-settings.php';\n");
    ::chmod(config.c_str(), 0640);
    ASSERT_TRUE(debuglog::enable(ctx, site));
    // WP_DEBUG is replaced where it stood, and the two missing constants go directly above the
    // stop-editing comment, after the blank line that stays below WP_DEBUG.
    EXPECT_EQ(readText(config),
              "<?php\ndefine( 'DB_NAME', 'x' );\ndefine('WP_DEBUG', true);\n\n"
              "define('WP_DEBUG_LOG', true);\ndefine('WP_DEBUG_DISPLAY', false);\n"
              "/* That's all, stop editing! Happy publishing. */\nrequire_once ABSPATH . 'wp-settings.php';\n");
    EXPECT_EQ(modeOf(config), 0640u);  // the file keeps its mode
    auto on = debuglog::status(ctx, site, 0);
    ASSERT_TRUE(on) << on.error().text();
    EXPECT_TRUE(on->WPDebug && on->WPDebugLog && !on->DebugDisplay);

    // disable sets all three constants off, and status reads them back from the rewritten file.
    ASSERT_TRUE(debuglog::disable(ctx, site));
    auto off = debuglog::status(ctx, site, 0);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->WPDebug || off->WPDebugLog || off->DebugDisplay);
    for (const auto& e : fs::directory_iterator(t / "site"))  // no temporary left behind
        EXPECT_EQ(e.path().filename().string().find("vantor"), std::string::npos) << e.path();
}

TEST_F(DebugLocal, StatusTailAndClear) {
    writeText(config, "<?php\n");
    auto none = debuglog::status(ctx, site, 200);
    ASSERT_TRUE(none) << none.error().text();
    // With no log yet, log_exists is false, log_size is 0 and no tail key appears; the keys
    // serialise in this fixed order.
    EXPECT_EQ(dumpJson(debuglog::toJson(*none)),
              "{\"wp_debug\":false,\"wp_debug_log\":false,\"debug_display\":false,\"config_path\":" +
                  dumpJson(config.string()) + ",\"log_path\":" + dumpJson(log.string()) +
                  ",\"log_exists\":false,\"log_size\":0}");

    std::string text;
    for (int i = 1; i <= 2500; ++i) text += "line " + std::to_string(i) + "\n";
    writeText(log, text);
    auto s = debuglog::status(ctx, site, 5000);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->LogExists);
    EXPECT_EQ(s->LogSize, static_cast<std::int64_t>(text.size()));
    // Asking for 5000 lines still yields 2000: the tail is capped, so its first line is 2500 -
    // 2000 + 1 = 501.
    EXPECT_EQ(std::count(s->Tail.begin(), s->Tail.end(), '\n'), 2000);
    EXPECT_TRUE(s->Tail.starts_with("line 501\n"));
    auto noTail = debuglog::status(ctx, site, 0);
    ASSERT_TRUE(noTail);
    EXPECT_EQ(noTail->Tail, "");
    // A zero line request leaves Tail empty, and an empty tail is omitted from the JSON.
    EXPECT_FALSE(debuglog::toJson(*noTail).contains("tail"));

    // clear truncates the log to zero bytes and leaves it with mode 0600.
    ASSERT_TRUE(debuglog::clear(ctx, site));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(modeOf(log), 0600u);
}

// clear works without wp-config.php, creating wp-content as 0755 and an empty log as 0600. status
// and enable still need the config: enable fails and creates no config.
TEST_F(DebugLocal, ClearCreatesTheLogAndMissingConfigFails) {
    fs::create_directories(t / "site");
    ASSERT_TRUE(debuglog::clear(ctx, site));
    EXPECT_EQ(modeOf(log), 0600u);
    EXPECT_EQ(modeOf(t / "site/wp-content"), 0755u);

    auto s = debuglog::status(ctx, site, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "read wp-config.php: open " + config.string() + ": no such file or directory");
    EXPECT_FALSE(debuglog::enable(ctx, site));
    EXPECT_FALSE(fs::exists(config));
}

}  // namespace
}  // namespace sitewarden
