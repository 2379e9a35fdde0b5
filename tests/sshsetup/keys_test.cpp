/*
 * Tests key selection and generation for ssh setup, and the shell script that appends a public key
 * to a server's authorized_keys. EnsureKey either picks a complete default key pair or generates a
 * new ed25519 key under the next free name. The script is run with /bin/sh in a temporary HOME to
 * check its reported result, the file contents and the modes.
 */
#include "sshsetup/keys.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/command.hpp"
#include "core/quote.hpp"
#include "sshsetup/install.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::sshsetup {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;
using test::writeText;

// Returns the permission bits of p, or -1 if stat fails.
int modeOf(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(EnsureKey, DefaultKeyOrderAndNewNames) {
    TempDir tmp;
    Manager m{(tmp / "h/.ssh").string()};
    auto ctx = Context::withTimeout(nullptr, std::chrono::seconds(30));
    // Only the private half of the default key: a new key is made.
    writeText(tmp / "h/.ssh/id_ed25519", "private");
    // id_ed25519 without its .pub half is not complete, so a new key is generated under a separate
    // name with the given comment.
    auto made = EnsureKey(m, ctx, "", "vantor-web");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(made->Created);
    EXPECT_EQ(made->Private, (tmp / "h/.ssh/id_vantor_ed25519").string());
    EXPECT_EQ(made->Display, "~/.ssh/id_vantor_ed25519");
    EXPECT_TRUE(made->Public.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(made->Public.ends_with(" vantor-web"));

    // Now id_vantor_ed25519 is complete and is the default.
    auto again = EnsureKey(m, ctx, "", "x");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Created);
    EXPECT_EQ(again->Private, made->Private);

    // Once id_ed25519 has its public half, it is chosen ahead of the generated key, and Public is
    // the file's text without the trailing newline.
    writeText(tmp / "h/.ssh/id_ed25519.pub", "ssh-ed25519 AAAA mine\n");
    auto preferred = EnsureKey(m, ctx, "", "x");
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->Private, (tmp / "h/.ssh/id_ed25519").string());
    EXPECT_EQ(preferred->Public, "ssh-ed25519 AAAA mine");

    // The sequence skips taken names.
    fs::remove(tmp / "h/.ssh/id_ed25519.pub");
    fs::remove(tmp / "h/.ssh/id_vantor_ed25519.pub");
    // The existing private file still holds its name, so the next generated key gets the _2
    // suffix. An empty comment gives the default comment checked below.
    auto second = generateKey(m, ctx, "");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->Private, (tmp / "h/.ssh/id_vantor_ed25519_2").string());
    EXPECT_TRUE(second->Public.ends_with(" vantor"));

    // A named key whose public half cannot be read fails with that path in the message.
    auto named = EnsureKey(m, ctx, (tmp / "h/.ssh/none").string(), "x");
    ASSERT_FALSE(named);
    EXPECT_TRUE(named.error().text().starts_with("could not read the public half of " + (tmp / "h/.ssh/none").string() + ": "));
}

// The script as a server's shell runs it, with HOME in a temporary folder.
std::string runScript(const fs::path& home, const std::string& key) {
    // The script runs through sh -c with HOME set to the given folder, and its combined output is
    // returned trimmed.
    Command c{.args = {"/bin/sh", "-c", installScript(key)},
              .env = test::environWith({{"HOME", home.string()}})};
    auto out = c.combinedOutput(Context::withTimeout(nullptr, std::chrono::seconds(10)));
    EXPECT_TRUE(out.ok()) << out.out;
    return trimSpace(out.out);
}

TEST(InstallScript, AppendsOnceWithModesAndALineBreak) {
    TempDir tmp;
    const std::string key = "ssh-ed25519 AAAAC3Nza it's mine";
    // The first run creates .ssh at 0700 and authorized_keys at 0600, holding the key and one
    // newline.
    EXPECT_EQ(runScript(tmp.path(), key), "vantor-installed");
    EXPECT_EQ(readText(tmp / ".ssh/authorized_keys"), key + "\n");
    EXPECT_EQ(modeOf(tmp / ".ssh"), 0700);
    EXPECT_EQ(modeOf(tmp / ".ssh/authorized_keys"), 0600);

    ::chmod((tmp / ".ssh/authorized_keys").c_str(), 0644);
    // Surrounding whitespace in the key is ignored when matching. The key is not appended again,
    // and the file mode is set back to 0600.
    EXPECT_EQ(runScript(tmp.path(), "  " + key + "\n"), "vantor-already-present");
    EXPECT_EQ(readText(tmp / ".ssh/authorized_keys"), key + "\n");
    EXPECT_EQ(modeOf(tmp / ".ssh/authorized_keys"), 0600);

    // A file without its final line break keeps both keys whole.
    writeText(tmp / ".ssh/authorized_keys", "ssh-rsa AAAAold old");
    EXPECT_EQ(runScript(tmp.path(), key), "vantor-installed");
    EXPECT_EQ(readText(tmp / ".ssh/authorized_keys"), "ssh-rsa AAAAold old\n" + key + "\n");
    // A longer line that contains the key is not the key.
    writeText(tmp / ".ssh/authorized_keys", "from=\"x\" " + key + "\n");
    // Only a whole-line match counts as present, so the key is appended after the longer line.
    EXPECT_EQ(runScript(tmp.path(), key), "vantor-installed");
}

}  // namespace
}  // namespace sitewarden::sshsetup
