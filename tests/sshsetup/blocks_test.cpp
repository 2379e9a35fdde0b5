/*
 * Tests the editing of marked host blocks in an ssh config. Save writes or rewrites a block
 * between start and end marker lines, Remove deletes one, and Managed lists those present. Each
 * test works on a Manager rooted in a temporary home. The checks cover placement above Host *,
 * refusal of names already used by hand-written Host lines, rejection of values that could add
 * config lines, file modes, a daily backup taken before the first change, symlinked configs, and a
 * failed write leaving the old file in place.
 */
#include "sshsetup/blocks.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/time.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::sshsetup {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;
using test::writeText;

class Blocks : public ::testing::Test {
protected:
    TempDir tmp;
    Manager m{(tmp / "home/.ssh").string()};

    std::string config() const { return readText(m.ConfigPath()); }
    // The day's backup is expected beside the config, named with today's local date as
    // year-month-day with zero padding.
    std::string backupPath() const {
        Civil c = Time::now().local().civil();
        char d[16];
        std::snprintf(d, sizeof d, "%04d-%02d-%02d", c.year, c.month, c.day);
        return m.ConfigPath() + ".vantor-backup-" + d;
    }
};

// Expected block for the alias web. The markers name the alias, one comment line follows, then
// Host and its options indented four spaces, with every field given written out.
const std::string kWebBlock =
    "# >>> vantor: web >>>\n"
    "#     managed by Sitewarden. Edit freely; vantor only rewrites its own block.\n"
    "Host web\n"
    "    HostName 203.0.113.9\n"
    "    User anna\n"
    "    Port 2222\n"
    "    IdentityFile /k/id\n"
    "    IdentitiesOnly yes\n"
    "# <<< vantor: web <<<\n";

TEST_F(Blocks, SaveIntoMissingConfigWritesOnlyTheBlock) {
    // All values are trimmed. A missing config gets just the block and no backup, since there was
    // nothing to copy. The folder must be 0700 and the file 0600.
    ASSERT_TRUE(Save(m, " web ", " 203.0.113.9 ", " anna ", 2222, " /k/id "));
    EXPECT_EQ(config(), kWebBlock);
    EXPECT_FALSE(fs::exists(backupPath()));
    struct stat st{};
    ASSERT_EQ(::stat(m.Dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m.ConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Blocks, NewBlockGoesAboveHostStarAndRewritesInPlace) {
    writeText(m.ConfigPath(), "Host *\n  ServerAliveInterval 30\n");
    ASSERT_TRUE(Save(m, "web", "203.0.113.9", "anna", 2222, "/k/id"));
    // The new block goes above the existing Host * with one blank line between them.
    EXPECT_EQ(config(), kWebBlock + "\nHost *\n  ServerAliveInterval 30\n");
    // A later block goes above earlier ones, and port 22 or 0 and an empty user or identity are
    // left out. The rewrite of web replaces its block where it stands.
    ASSERT_TRUE(Save(m, "db", "db.example.com", "", 22, ""));
    ASSERT_TRUE(Save(m, "web", "198.51.100.1", "", 0, ""));
    EXPECT_EQ(config(),
              "# >>> vantor: db >>>\n"
              "#     managed by Sitewarden. Edit freely; vantor only rewrites its own block.\n"
              "Host db\n"
              "    HostName db.example.com\n"
              "# <<< vantor: db <<<\n"
              "\n"
              "# >>> vantor: web >>>\n"
              "#     managed by Sitewarden. Edit freely; vantor only rewrites its own block.\n"
              "Host web\n"
              "    HostName 198.51.100.1\n"
              "# <<< vantor: web <<<\n"
              "\n"
              "Host *\n  ServerAliveInterval 30\n");
    // The day's copy holds the state before the day's first change.
    EXPECT_EQ(readText(backupPath()), "Host *\n  ServerAliveInterval 30\n");
}

TEST_F(Blocks, HandWrittenHostsAreNeverShadowed) {
    // The Host keyword counts in any case, with = or spaces or a tab, with a quoted name, or with
    // the alias among several names on one line. The alias itself matches regardless of case, as
    // Web shows.
    for (const std::string line : {"Host web", "host=web", "HOST  other Web", "Host\t\"web\"", "  Host = web"}) {
        writeText(m.ConfigPath(), line + "\n  HostName 10.0.0.1\n");
        auto saved = Save(m, "web", "203.0.113.9", "", 22, "");
        ASSERT_FALSE(saved) << line;
        EXPECT_TRUE(isNameInUse(saved.error())) << line;
        EXPECT_EQ(saved.error().text(), "that name is already used in ~/.ssh/config: web");
        // A refused save leaves the file byte for byte as it was.
        EXPECT_EQ(config(), line + "\n  HostName 10.0.0.1\n");
    }
    // A different name still saves next to the hand-written Host web.
    EXPECT_TRUE(Save(m, "web2", "203.0.113.9", "", 22, ""));
}

TEST_F(Blocks, HostileValuesCannotAddDirectives) {
    struct Case { std::string alias, host, user, identity; };
    // Each case tries to add a line or option through a newline, an extra word, a quote, or a
    // value starting with a dash.
    for (const auto& c : std::vector<Case>{
             {"web", "h\nHost *\n  ProxyCommand touch /tmp/x", "", ""},
             {"web", "h", "anna\n  ProxyCommand x", ""},
             {"web", "h", "", "/k/id\nHost evil"},
             {"web\nHost", "h", "", ""},
             {"web", "h ProxyCommand=x", "", ""},
             {"web", "\"h\"", "", ""},
             {"web", "h", "an\"na", ""},
             {"web", "-oProxyCommand=x", "", ""},
             {"we\"b", "h", "", ""},
             {"web", "h", "", "/k/\"id"},
         }) {
        auto saved = Save(m, c.alias, c.host, c.user, 22, c.identity);
        EXPECT_FALSE(saved) << c.alias << "|" << c.host << "|" << c.user << "|" << c.identity;
    }
    // None of the rejected cases created the config file.
    EXPECT_FALSE(fs::exists(m.ConfigPath()));
    auto star = Save(m, "*", "h", "", 22, "");
    ASSERT_FALSE(star);
    EXPECT_EQ(star.error().text(), "a server name cannot contain spaces or the characters * ? ! #");
    EXPECT_EQ(Save(m, " ", "h", "", 22, "").error().text(), "give the server a short name first");
    EXPECT_EQ(Save(m, "web", " ", "", 22, "").error().text(), "fill in the server address first");
}

TEST_F(Blocks, IdentityWithSpacesIsQuotedAndPercentDoubled) {
    // A path with spaces is quoted, and % is doubled because ssh treats it as the start of a token
    // in IdentityFile.
    ASSERT_TRUE(Save(m, "web", "h", "", 22, "/k/my keys/id%1"));
    EXPECT_NE(config().find("    IdentityFile \"/k/my keys/id%%1\"\n"), std::string::npos) << config();
}

TEST_F(Blocks, RemoveDropsOnlyTheBlock) {
    // After removal, blank lines around the remaining content are trimmed, leaving just Host a and
    // its newline.
    writeText(m.ConfigPath(), "\n\nHost a\n\n\n");
    ASSERT_TRUE(Save(m, "web", "h", "", 22, ""));
    ASSERT_TRUE(Remove(m, "web"));
    EXPECT_EQ(config(), "Host a\n");
    ASSERT_TRUE(Remove(m, "web"));  // nothing to remove
    EXPECT_EQ(config(), "Host a\n");

    fs::remove(m.ConfigPath());
    ASSERT_TRUE(Save(m, "only", "h", "", 22, ""));
    ASSERT_TRUE(Remove(m, "only"));
    // Removing the only block leaves a file holding a single newline. With no file at all, Remove
    // succeeds and creates nothing.
    EXPECT_EQ(config(), "\n");
    fs::remove(m.ConfigPath());
    EXPECT_TRUE(Remove(m, "only"));
    EXPECT_FALSE(fs::exists(m.ConfigPath()));
}

TEST_F(Blocks, BlockWithoutEndMarkerIsTheOwnersAndNotReportedRemoved) {
    // A start marker without its end marker is still listed as managed. Save treats the name as in
    // use and Remove fails, so the text is left untouched.
    std::string text = "# >>> vantor: web >>>\nHost web\n    HostName h\n";
    writeText(m.ConfigPath(), text);
    auto managed = Managed(m);
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->count("web"), 1u);
    auto saved = Save(m, "web", "h2", "", 22, "");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(isNameInUse(saved.error()));
    EXPECT_FALSE(Remove(m, "web"));
    EXPECT_EQ(config(), text);
}

TEST_F(Blocks, SymlinkedConfigStaysALinkAndKeepsItsMode) {
    fs::create_directories(tmp / "dotfiles");
    writeText(tmp / "dotfiles/ssh_config", "Host a\n");
    ::chmod((tmp / "dotfiles/ssh_config").c_str(), 0644);
    fs::create_directories(m.Dir);
    // A relative link to a file outside .ssh. Save must write through the link rather than replace
    // it, and keep the target's 0644 mode instead of the 0600 used for new files.
    fs::create_symlink("../../dotfiles/ssh_config", m.ConfigPath());
    ASSERT_TRUE(Save(m, "web", "h", "", 22, ""));
    EXPECT_TRUE(fs::is_symlink(m.ConfigPath()));
    EXPECT_NE(readText(tmp / "dotfiles/ssh_config").find("Host web"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "dotfiles/ssh_config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Blocks, FailedWriteLeavesTheOldConfig) {
    std::string old = "Host a\n  HostName 10.0.0.1\n";
    writeText(m.ConfigPath(), old);
    // A file size limit makes every write past a few bytes fail, as a full disk would.
    struct sigaction ignore{}, saved{};
    // SIGXFSZ is ignored so that the oversized write fails with an error instead of killing the
    // test process. Both the limit and the handler are restored right after Save.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = Save(m, "web", "h", "", 22, "");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_FALSE(result);
    EXPECT_EQ(config(), old);
}

TEST(BlockHelpers, LinesAndMarkers) {
    EXPECT_TRUE(splitLines("").empty());
    // splitLines splits only on newline and keeps carriage returns. It drops the empty piece after
    // a final newline but keeps an earlier empty line.
    EXPECT_EQ(splitLines("a\r\nb\n"), (std::vector<std::string>{"a\r", "b"}));
    EXPECT_EQ(splitLines("a\n\n"), (std::vector<std::string>{"a", ""}));
    // trimBlankRun removes whitespace-only lines at both ends and squeezes an inner run of blank
    // lines down to one empty line.
    EXPECT_EQ(trimBlankRun({"", " ", "a", "", "\t", "b", "", ""}), (std::vector<std::string>{"a", "", "b"}));
    // markerAlias trims the line, matches the given prefix and suffix, and returns the alias
    // trimmed. It returns false when the prefix does not match.
    EXPECT_EQ(markerAlias("  # >>> vantor:  web >>> ", "# >>> vantor: ", ">>>"), std::make_pair(std::string("web"), true));
    EXPECT_FALSE(markerAlias("# >> vantor: web", "# >>> vantor: ", ">>>").second);
    std::vector<std::string> lines = {"# >>> vantor: web >>>", "# >>> vantor: web >>>", "x", "# <<< vantor: Web <<<",
                                      "# <<< vantor: web <<<"};
    // With two start markers, the later one at index 1 pairs with the end marker at index 4, and
    // the end marker for Web at index 3 is passed over. No block is found for Web, so marker
    // aliases match case-sensitively, unlike Host names.
    EXPECT_EQ(findBlock(lines, "web"), std::make_pair(1, 4));
    EXPECT_EQ(findBlock(lines, "Web"), std::make_pair(-1, -1));
}

}  // namespace
}  // namespace sitewarden::sshsetup
