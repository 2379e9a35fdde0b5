// Notification titles, and the macOS notification through a fake osascript.
#include "notify/osascript.hpp"

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::notify {
namespace {

TEST(Notify, FailureTitleNamesTheSite) {
    EXPECT_EQ(failureTitle("shop"), "Sitewarden \u2014 shop");
    EXPECT_EQ(failureTitle(""), "Sitewarden");
}

TEST(Osascript, AppleScriptStringEscapesBackslashesAndQuotes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\path\\", "\"C:\\\\path\\\\\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"caf\u00e9 'x' \u2014", "\"caf\u00e9 'x' \u2014\""},
    };
    for (const auto& c : cases) EXPECT_EQ(osascript::AppleScriptString(c.in), c.out) << c.in;
}

TEST(Osascript, ShowRunsOneStatementWithTheMessageFirst) {
    test::TempDir dir;
    test::FakePrograms fakes(dir / "fakes");
    osascript::show("Sitewarden \u2014 shop", "Backup of \"shop\" failed: C:\\x");
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "osascript");
    EXPECT_EQ(calls[0].args,
              (std::vector<std::string>{"-e", "display notification \"Backup of \\\"shop\\\" failed: C:\\\\x\" "
                                              "with title \"Sitewarden \u2014 shop\""}));
}

TEST(Osascript, AFailingOsascriptIsIgnored) {
    test::TempDir dir;
    test::FakePrograms fakes(dir / "fakes");
    fakes.answer("osascript", "*", "", "execution error: Not authorised (-1743)\n", 1);
    osascript::show("Sitewarden", "message");  // returns; nothing to report
    EXPECT_EQ(fakes.calls().size(), 1u);
}

}  // namespace
}  // namespace sitewarden::notify
