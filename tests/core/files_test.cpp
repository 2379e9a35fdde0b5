/*
 * Exercises the file, path, lock, hashing, encoding and gzip helpers on the real filesystem, each
 * test inside its own temporary folder. Atomic writes are checked for private mode, leftover
 * temporary files and keeping the old content on failure. Locks are checked for exclusion both
 * within the process and across a fork, and gzip output is checked against the system gunzip tool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "core/lock.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using sitewarden::test::TempDir;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare directly with values like 0600.
static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWithPrivateMode) {
    TempDir t;
    std::string p = (t / "config.json").string();
    // A leftover temporary file with wide permissions must not widen the new file.
    test::writeText(p + ".tmp", "stale");
    ::chmod((p + ".tmp").c_str(), 0666);
    // The stale 0666 temporary file must be replaced, not reused, so the result is 0600 and no
    // .tmp name is left behind.
    ASSERT_TRUE(writeFileAtomic(p, "one\n"));
    EXPECT_EQ(test::readText(p), "one\n");
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_FALSE(fileExists(p + ".tmp"));
}

TEST(Files, FailedAtomicWriteLeavesOldFileIntact) {
    if (::geteuid() == 0) {
        // Root ignores folder permissions; make the rename fail instead by
        // putting a folder where the temporary file has to go.
        TempDir t;
        std::string p = (t / "config.json").string();
        ASSERT_TRUE(writeFileAtomic(p, "old"));
        ASSERT_TRUE(mkdirAll(p + ".tmp"));
        // The file inside keeps the folder non-empty, so rmdir cannot clear it away before the
        // write.
        test::writeText(p + ".tmp/keep", "x");
        EXPECT_FALSE(writeFileAtomic(p, "new"));
        EXPECT_EQ(test::readText(p), "old");
        return;
    }
    TempDir t;
    std::string p = (t / "config.json").string();
    ASSERT_TRUE(writeFileAtomic(p, "old"));
    ::chmod(t.str().c_str(), 0500);
    EXPECT_FALSE(writeFileAtomic(p, "new"));
    ::chmod(t.str().c_str(), 0700);
    EXPECT_EQ(test::readText(p), "old");
}

TEST(Files, ReadMissingFileIsNotFound) {
    TempDir t;
    auto r = readFile((t / "nope").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().notFound());
    EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos) << r.error().text();
}

TEST(Files, MkdirAllMakesPrivateFolders) {
    TempDir t;
    std::string p = (t / "a/b/c").string();
    ASSERT_TRUE(mkdirAll(p, 0700));
    EXPECT_TRUE(isDirectory(p));
    EXPECT_EQ(modeOf(p), 0700u);
    EXPECT_EQ(modeOf((t / "a").string()), 0700u);
}

TEST(Files, PathHelpers) {
    // Single dots vanish, b/.. cancels out and trailing slashes go, so /a/./b/../c// becomes /a/c.
    EXPECT_EQ(cleanPath("/a/./b/../c//"), "/a/c");
    // A relative path keeps a leading .. that has nothing to cancel; at the root, .. stays at /.
    EXPECT_EQ(cleanPath("../x/.."), "..");
    EXPECT_EQ(cleanPath("/.."), "/");
    EXPECT_EQ(baseName("/srv/site/"), "site");
    EXPECT_EQ(dirName("/srv/site/config.json"), "/srv/site");
    EXPECT_EQ(joinPath("/b", "x/../y"), "/b/y");
}

TEST(Lock, ExcludesOtherHoldersInThisProcess) {
    TempDir t;
    std::string p = (t / "schedule.lock").string();
    auto first = FileLock::acquire(p);
    ASSERT_TRUE(first);
    // tryAcquire reports a lock held elsewhere as success with an empty value, not as an error.
    auto second = FileLock::tryAcquire(p);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    first->release();
    auto third = FileLock::tryAcquire(p);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}

TEST(Lock, ExcludesOtherProcesses) {
    TempDir t;
    std::string p = (t / "x.lock").string();
    auto held = FileLock::acquire(p);
    ASSERT_TRUE(held);
    pid_t pid = fork();
    if (pid == 0) {
        // The forked child must see the parent's lock as held; _exit ends it without running exit
        // handlers or static destructors copied from the parent.
        auto r = FileLock::tryAcquire(p);
        _exit(r && !r->has_value() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 0 means the child's tryAcquire succeeded but got no lock.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    TempDir t;
    test::writeText(t / "f", "abc");
    auto d = sha256File((t / "f").string());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, 3u);
    EXPECT_EQ(d->sha256, sha256Hex("abc"));
}

TEST(Crypto, Base64AndRandom) {
    // Lengths 0 to 4 cover every padding case, and the last input adds a NUL and a high byte.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff", 2)}) {
        auto back = base64Decode(base64Encode(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
    // Three characters are not a whole four-character group, so decoding fails.
    EXPECT_FALSE(base64Decode("abc"));
    auto a = randomHex(16), b = randomHex(16);
    ASSERT_TRUE(a && b);
    // Sixteen random bytes give 32 hex characters, and two draws are expected to differ.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
}

TEST(Gzip, RoundTripAndSystemGunzipAgree) {
    std::string data;
    for (int i = 0; i < 200000; ++i) data += "INSERT INTO wp_posts VALUES (" + std::to_string(i) + ");\n";
    std::string gz = gzipCompress(data);
    EXPECT_LT(gz.size(), data.size() / 4);
    auto back = gzipDecompress(gz);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);

    TempDir t;
    test::writeText(t / "d.sql.gz", gz);
    // The pipeline's status is that of sha256sum, and the first 64 characters of its output are
    // the hex digest compared below.
    std::string cmd = "gunzip -c " + (t / "d.sql.gz").string() + " | sha256sum > " + (t / "sum").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(test::readText(t / "sum").substr(0, 64), sha256Hex(data));
}

TEST(Gzip, ConcatenatedMembersAndDamage) {
    auto two = gzipDecompress(gzipCompress("one,") + gzipCompress("two"));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, "one,two");
    std::string text;
    // A fixed pseudo-random letter sequence gives a repeatable input long enough to cut in half
    // and damage in the middle.
    for (unsigned i = 0, x = 1; i < 100000; ++i) text += static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26);
    std::string gz = gzipCompress(text);
    EXPECT_FALSE(gzipDecompress(gz.substr(0, gz.size() / 2)));  // truncated
    std::string bad = gz;
    bad[bad.size() / 2] ^= 0x55;
    EXPECT_FALSE(gzipDecompress(bad));
    EXPECT_FALSE(gzipDecompress("plain text"));
}
