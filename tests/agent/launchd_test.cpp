// The launchd agent against a fake launchctl that remembers what is loaded.
#include "agent/launchd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.hpp"
#include "support/executable.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::agent::launchd {
namespace {

using test::FakePrograms;
using test::TempDir;
using test::readText;
using test::writeText;
namespace fs = std::filesystem;

// Gives each test a fresh temp folder, fake programs under fakes/, and Paths for an executable
// inside an app bundle folder; install and check act only on these paths.
struct Fixture {
    TempDir dir;
    FakePrograms fakes{dir / "fakes"};
    Paths paths = resolve((dir / "home").string(), 501, (dir / "app").string(),
                          test::writeExecutable(dir / "Applications/Sitewarden.app/sitewarden"));
};

// Returns the permission bits of path. A failed stat records a test failure and yields 0 from the
// zeroed struct.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The plist lands under home/Library/LaunchAgents with the fixed label and the log goes in the app
// folder. The number given becomes the gui/501 domain that every launchctl command targets.
TEST(Launchd, ResolvePlacesTheAgentInLaunchAgents) {
    Paths p = resolve("/Users/ann", 501, "/Users/ann/Library/Application Support/vantor-desktop", "/x/sitewarden");
    EXPECT_EQ(p.Unit, "/Users/ann/Library/LaunchAgents/com.sitewarden.schedule.plist");
    EXPECT_EQ(p.Log, "/Users/ann/Library/Application Support/vantor-desktop/agent.log");
    EXPECT_EQ(p.Domain, "gui/501");
    EXPECT_EQ(serviceTarget(p), "gui/501/com.sitewarden.schedule");
    EXPECT_EQ(printCommand(p), (std::vector<std::string>{"launchctl", "print", "gui/501/com.sitewarden.schedule"}));
    EXPECT_EQ(bootoutCommand(p), (std::vector<std::string>{"launchctl", "bootout", "gui/501/com.sitewarden.schedule"}));
    // bootstrap takes the domain and the plist file, while print and bootout take the domain
    // joined with the label.
    EXPECT_EQ(bootstrapCommand(p), (std::vector<std::string>{"launchctl", "bootstrap", "gui/501", p.Unit}));
}

// The program path carries &, < and >, which must appear as entities. The one Env entry becomes
// the EnvironmentVariables dict, and the log file serves both standard output and standard error.
TEST(Launchd, PropertyListHasTheKeysInOrder) {
    Paths p = resolve("/Users/ann", 501, "/Users/ann/app", "/Apps/R&D <1>/sitewarden");
    p.Env = {{"VANTOR_CONFIG", "/Users/ann/cfg/config.json"}};
    auto plist = renderPlist(p);
    ASSERT_TRUE(plist) << plist.error().text();
    EXPECT_EQ(*plist,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Label</key>\n"
              "\t<string>com.sitewarden.schedule</string>\n"
              "\t<key>ProgramArguments</key>\n"
              "\t<array>\n"
              "\t\t<string>/Apps/R&amp;D &lt;1&gt;/sitewarden</string>\n"
              "\t\t<string>--schedule-pass</string>\n"
              "\t</array>\n"
              "\t<key>StartInterval</key>\n"
              "\t<integer>900</integer>\n"
              "\t<key>RunAtLoad</key>\n"
              "\t<true/>\n"
              "\t<key>ProcessType</key>\n"
              "\t<string>Background</string>\n"
              "\t<key>StandardOutPath</key>\n"
              "\t<string>/Users/ann/app/agent.log</string>\n"
              "\t<key>StandardErrorPath</key>\n"
              "\t<string>/Users/ann/app/agent.log</string>\n"
              "\t<key>EnvironmentVariables</key>\n"
              "\t<dict>\n"
              "\t\t<key>VANTOR_CONFIG</key>\n"
              "\t\t<string>/Users/ann/cfg/config.json</string>\n"
              "\t</dict>\n"
              "</dict>\n"
              "</plist>\n");
}

// Each path goes through renderPlist and back through programIn unchanged. This includes a path
// that already spells &amp;, which must be escaped again rather than left alone, and one with a
// newline and a carriage return.
TEST(Launchd, ProgramPathsSurviveTheRoundTrip) {
    for (std::string program : {"/Apps/Site warden/sitewarden", "/Apps/a&b/sitewarden", "/Apps/\"q\" 'x'/sitewarden",
                                "/Apps/100%/sitewarden", "/Apps/<x>/sitewarden", "/Apps/caf\u00e9 \u2014/sitewarden",
                                "/Apps/&amp;/sitewarden", "/Apps/line\nbreak\r/sitewarden"}) {
        Paths p = resolve("/h", 1, "/a", program);
        auto plist = renderPlist(p);
        ASSERT_TRUE(plist) << program;
        EXPECT_EQ(programIn(*plist), program);
    }
}

// A bell control character and a lone 0xff byte, which is not valid UTF-8, cannot be written as
// XML text, so renderPlist fails with a message naming the property list.
TEST(Launchd, TextXmlCannotCarryIsRefused) {
    for (std::string program : {std::string("/Apps/bell\a/sitewarden"), std::string("/Apps/\xff/sitewarden")}) {
        auto plist = renderPlist(resolve("/h", 1, "/a", program));
        ASSERT_FALSE(plist);
        EXPECT_NE(plist.error().text().find("property list"), std::string::npos) << plist.error().text();
    }
}

// programIn takes the first string element after the ProgramArguments key and decodes numeric
// character references. It yields an empty string when a closing tag comes before an opening one,
// when the string is never closed, when the key is absent or when the text is empty. Unknown
// entities, &#0; and a bare & are left as written.
TEST(Launchd, ProgramInFindsTheFirstStringAfterProgramArguments) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"<key>Label</key><string>x</string><key>ProgramArguments</key><array><string>/a&#34;b&#x26;</string>", "/a\"b&"},
        {"<key>ProgramArguments</key><array></string><string>/a</string>", ""},  // closing tag first
        {"<key>ProgramArguments</key><array><string>/a", ""},
        {"<key>Label</key><string>/a</string>", ""},
        {"<key>ProgramArguments</key><array><string>&bogus; &#0; &</string>", "&bogus; &#0; &"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(programIn(c.text), c.want) << c.text;
}

// Installing twice must replace the loaded copy rather than add a second one: each install boots
// the label out before bootstrapping it, giving the four calls below.
TEST(Launchd, InstallTwiceLeavesOneLoadedAgent) {
    Fixture f;
    f.paths.Env = {{"VANTOR_CONFIG", (f.dir / "cfg/config.json").string()}};
    ASSERT_TRUE(launchd::install(f.paths));
    auto again = launchd::install(f.paths);
    ASSERT_TRUE(again) << again.error().text();

    // The plist is world-readable at 0644 inside a 0755 LaunchAgents folder, while the app folder
    // holding the log is owner-only at 0700.
    EXPECT_EQ(modeOf(f.paths.Unit), 0644u);
    EXPECT_EQ(modeOf((f.dir / "home/Library/LaunchAgents").string()), 0755u);
    EXPECT_EQ(modeOf((f.dir / "app").string()), 0700u);
    EXPECT_EQ(readText(f.paths.Unit), *renderPlist(f.paths));

    std::vector<std::vector<std::string>> want = {
        {"bootout", "gui/501/com.sitewarden.schedule"},
        {"bootstrap", "gui/501", f.paths.Unit},
        {"bootout", "gui/501/com.sitewarden.schedule"},
        {"bootstrap", "gui/501", f.paths.Unit},
    };
    // calls() records only the arguments, without the launchctl name itself.
    auto calls = f.fakes.calls();
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(calls[i].args, want[i]) << i;
    // The fake launchctl holds exactly one loaded copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir / "fakes/launchctl-state"), fs::directory_iterator()), 1);

    Status s = launchd::check(f.paths);
    EXPECT_TRUE(s.Installed);
    EXPECT_TRUE(s.Loaded);
    EXPECT_EQ(s.Program, f.paths.Program);
    EXPECT_FALSE(s.Stale);
}

// With no ProgramArguments the installed program is unknown, and an unknown program is not
// reported as stale.
TEST(Launchd, UnparsableProgramArgumentsIsNotStale) {
    Fixture f;
    writeText(f.paths.Unit, "<plist><dict><key>Label</key><string>com.sitewarden.schedule</string></dict></plist>");
    Status s = launchd::check(f.paths);
    EXPECT_TRUE(s.Installed);
    EXPECT_EQ(s.Program, "");
    EXPECT_FALSE(s.Stale);
}

TEST(Launchd, FailedBootstrapCarriesLaunchctlsWords) {
    Fixture f;
    // Matches any bootstrap call and answers with empty output, this stderr text and exit status
    // 5. The error must be the command name followed by that text, with its trailing newline
    // dropped.
    f.fakes.answer("launchctl", "bootstrap *", "", "Bootstrap failed: 5: Input/output error\n", 5);
    auto on = launchd::install(f.paths);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().text(), "launchctl bootstrap: Bootstrap failed: 5: Input/output error");
}

}  // namespace
}  // namespace sitewarden::agent::launchd
