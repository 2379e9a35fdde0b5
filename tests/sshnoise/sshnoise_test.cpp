/*
 * Tests which ssh stderr lines count as noise and how Clean strips them out. The cases show that
 * the leading double asterisk is required, that surrounding whitespace is ignored, and that a
 * double-asterisk line on another subject is kept. Clean drops noise and blank lines, trims what
 * is left and joins it with newlines.
 */
#include "sshnoise/sshnoise.hpp"

#include <gtest/gtest.h>

namespace sitewarden::sshnoise {
namespace {

// What OpenSSH 9.9 and later print on every connection to an older server.
constexpr const char* kWarning =
    "** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
    "** This session may be vulnerable to \"store now, decrypt later\" attacks.\n"
    "** The server may need to be upgraded. See https://openssh.com/pq.html\n";

TEST(SshNoiseTest, NoiseLines) {
    struct Case {
        const char* line;
        bool noise;
    };
    // Whitespace around a line does not stop it from being recognised, and a line that joins the
    // end of one warning sentence with the next still counts.
    const Case cases[] = {
        {"** WARNING: connection is not using a post-quantum key exchange algorithm.", true},
        {"   ** This session may be vulnerable to \"store now, decrypt later\" attacks.  ", true},
        {"** attacks. The server may need to be upgraded. See https://openssh.com/pq.html", true},
        {"** The server may need to be upgraded. See https://openssh.com/pq.html", true},
        // Reworded warnings are still recognised by their topic or their link.
        {"** NOTICE: this link lacks a post-quantum key exchange", true},
        {"** see https://www.openssh.com/pq.html for details", true},
        {"* WARNING: connection is not using a post-quantum key exchange", false},
        {"Warning: post-quantum key exchange not negotiated", false},
        {"** Permission denied", false},
        {"Permission denied (publickey).", false},
        {"", false},
    };
    // Each line is checked on its own; the empty line is not noise.
    for (const auto& c : cases) EXPECT_EQ(isNoise(c.line), c.noise) << c.line;
}

TEST(SshNoiseTest, CleanKeepsOnlyWhatIsNotNoise) {
    struct Case {
        std::string text;
        std::string want;
    };
    // Lines are judged one by one, so a real error that follows the warning survives intact,
    // without its trailing newline.
    const Case cases[] = {
        {std::string("** WARNING: connection is not using a post-quantum key exchange algorithm.\n") +
             "root@example.com: Permission denied (publickey).\n",
         "root@example.com: Permission denied (publickey)."},
        {kWarning, ""},
        {std::string(kWarning) + "Error: This does not seem to be a WordPress installation.\n",
         "Error: This does not seem to be a WordPress installation."},
        {"  first\n** This session may be vulnerable to x\nsecond\n\n", "first\nsecond"},
        {"", ""},
        {"\n\n", ""},
    };
    // Each result is trimmed with blank and noise lines removed, so text that is all warning or
    // all blank becomes empty.
    for (const auto& c : cases) EXPECT_EQ(Clean(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace sitewarden::sshnoise
