#include <gtest/gtest.h>

#include "offsite/destination.hpp"
#include "offsite/rclone.hpp"

namespace sitewarden::offsite {
namespace {

TEST(OffsiteDestination, ParsesRemoteAndPath) {
    struct Case {
        const char* text;
        const char* remote;
        const char* path;
        const char* child;  // of the set "s"
    } cases[] = {
        {"backups:sites", "backups", "sites", "backups:sites/s"},
        {"  backups:sites/  ", "backups", "sites", "backups:sites/s"},
        {"b:", "b", "", "b:s"},
        {"b:/", "b", "", "b:s"},
        {"b:/srv/copies", "b", "/srv/copies", "b:/srv/copies/s"},
        {"my remote.2:a b/-x $(id) 'q\"", "my remote.2", "a b/-x $(id) 'q\"", "my remote.2:a b/-x $(id) 'q\"/s"},
        {"b:-rf", "b", "-rf", "b:-rf/s"},
    };
    for (const auto& c : cases) {
        auto d = parseDestination(c.text);
        ASSERT_TRUE(d) << c.text << ": " << d.error().text();
        EXPECT_EQ(d->remote, c.remote) << c.text;
        EXPECT_EQ(d->path, c.path) << c.text;
        EXPECT_EQ(d->child("s"), c.child) << c.text;
    }
}

TEST(OffsiteDestination, RefusesWhatIsNotARemoteAndPath) {
    for (const char* text : {"", "sites", "/home/me/copies", ":sftp,host=x:path", ":local:/tmp", "-b:path",
                             " :x", "b,user=root:path", "b c ,x:y", "b\n:x", "b:a\nb", "b:a/../etc", "b:..",
                             "a/b:c", "b :x"}) {
        EXPECT_FALSE(parseDestination(text)) << text;
    }
}

TEST(OffsiteDestination, SetNamesArePlainFolderNames) {
    for (const char* ok : {"blog-01-02-2026_10-00-00", "-rf", "a b $(x) 'q\""}) EXPECT_TRUE(checkSetName(ok)) << ok;
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a\nb"}) EXPECT_FALSE(checkSetName(bad)) << bad;
}

TEST(OffsiteRclone, ScrubsCredentialsAndQueries) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Put \"https://me:s3cret@dav.example/x/y?sig=abc&t=1\": 401",
         "Put \"https://dav.example/x/y\": 401"},
        {"dial http://token@host:8080/p failed", "dial http://host:8080/p failed"},
        {"no url here: user@host is fine", "no url here: user@host is fine"},
        {"two: ftp://a:b@h1/ and s3://k:v@h2/z?x=y", "two: ftp://h1/ and s3://h2/z"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrubSecrets(c.in), c.out) << c.in;
}

TEST(OffsiteRclone, PersonWordsNameTheCause) {
    struct Case {
        std::string text;
        int status;
        bool writing;
        const char* starts;
    } cases[] = {
        {"rclone: didn't find section in config file", 1, false, "rclone's configuration has no remote"},
        {"rclone: dial tcp 127.0.0.1:1: connect: connection refused", 1, false, "The destination could not be reached"},
        {"rclone: mkdir: permission denied", 1, true, "The destination refused to write"},
        {"rclone: directory not found", 3, false, "The folder or file is not on the destination"},
        {"rclone: Put https://u:p@h/x: 403 Forbidden", 1, true, "The destination refused to write"},
        // What rclone's own read-only WebDAV server answers to writes.
        {"rclone: Failed to rcat: Not Found: 404 Not Found", 1, true, "The destination refused to write"},
        {"rclone: Update mkParentDir failed: Conflict: 409 Conflict", 1, true, "The destination refused to write"},
        {"rclone: Failed to cat: Not Found: 404 Not Found", 1, false, "The folder or file is not on the destination"},
    };
    for (const auto& c : cases) {
        Error e(c.text);
        e.setExitStatus(c.status);
        std::string words = personWords(e, c.writing);
        EXPECT_EQ(words.rfind(c.starts, 0), 0u) << words;
        EXPECT_EQ(words.find("u:p@"), std::string::npos) << words;
    }
}

}  // namespace
}  // namespace sitewarden::offsite
