// Downloads of backup files through the real sitewarden-serve on a loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "backup/format.hpp"
#include "core/json.hpp"
#include "support/httpclient.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::test;
namespace fs = std::filesystem;

namespace {

// Name of the one backup set folder. SetUp writes the dump and its manifest under it, and
// download() names it in the backup query parameter.
const std::string kSet = "shop-01-02-2025_10-00-00";

// Each test gets a fresh temporary directory holding one backup set, and its own sitewarden-serve
// child. port_ and token_ come only from the child's first output line, so download() works only
// after SetUp got through without a fatal assertion.
class ServeDownload : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "home");
        // Larger than one read of the server's file streaming, and not repetitive.
        std::string bytes;
        // A fixed seed makes the same 300000 bytes in every run. The tests still compare against
        // dump_ rather than a literal, so changing the seed or count needs no other edit except
        // the literal lengths in the range checks.
        unsigned x = 12345;
        for (int i = 0; i < 300000; ++i) {
            // Unsigned arithmetic wraps modulo 2^32, so the recurrence is well defined for every
            // step. Each byte is taken from the high bits of the current state.
            x = x * 1103515245u + 12345u;
            bytes += static_cast<char>(x >> 23);
        }
        // dump_ keeps the exact bytes written, for comparing whole bodies and slicing ranges. Its
        // length, 300000, is also the total that every Content-Range in the tests carries.
        dump_ = bytes;
        fs::path set = dir_ / "backups" / kSet;
        writeText(set / "database.sql.gz", dump_);
        backup::Manifest m{.site = "shop", .scope = "database", .source = "/srv/shop", .createdAt = Time::now()};
        // inspect reads the file already written, so the manifest entry describes the bytes on
        // disk. It must come after writeText.
        auto f = backup::inspect((set / "database.sql.gz").string());
        ASSERT_TRUE(f) << f.error().text();
        m.files.push_back(*f);
        ASSERT_TRUE(backup::writeManifest(set.string(), m));

        // Home, configuration and backups all point into the temporary directory. The two
        // variables given nullopt are handed to environWith alongside them, so the server is not
        // steered by values inherited from the machine running the tests.
        auto env = environWith({
            {"HOME", (dir_ / "home").string()},
            {"VANTOR_CONFIG", (dir_ / "config/config.json").string()},
            {"VANTOR_BACKUPS", (dir_ / "backups").string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"SITEWARDEN_TOKEN", std::nullopt},
        });
        child_ = std::make_unique<ChildProcess>(std::vector<std::string>{SW_BINARY_DIR "/sitewarden-serve"}, env,
                                                (dir_ / "stderr.txt").string());
        // The first stdout line is the only source of port and token. When it is missing, the
        // message shows the child's stderr file to tell why the server did not start.
        auto line = child_->readLine();
        ASSERT_TRUE(line) << "no first line; stderr: " << readText(dir_ / "stderr.txt");
        // regex_match requires the whole line to match. Capture 1 is the port digits, and capture
        // 2 is everything after token= up to the end of the line.
        static const std::regex kLine(R"(^Sitewarden is serving on http://127\.0\.0\.1:([0-9]+)/\?token=(.+)$)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*line, match, kLine)) << *line;
        port_ = std::stoi(match[1]);
        token_ = match[2];
    }

    // headers is taken by value, so appending the Authorization header never changes the caller's
    // list. Every call targets the same file of kSet; only the headers and the method vary.
    Result<HttpReply> download(std::vector<std::pair<std::string, std::string>> headers,
                               const std::string& method = "GET") {
        headers.emplace_back("Authorization", "Bearer " + token_);
        return httpCall(port_, {.method = method,
                                .target = "/api/download?backup=" + kSet + "&file=database.sql.gz",
                                .headers = headers});
    }

    TempDir dir_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    std::string token_;
    std::string dump_;
};

TEST_F(ServeDownload, RangeAnswersExactlyThoseBytes) {
    auto whole = download({});
    ASSERT_TRUE(whole) << whole.error().text();
    ASSERT_EQ(whole->status, 200) << whole->body;
    EXPECT_EQ(whole->body, dump_);
    EXPECT_EQ(whole->header("Accept-Ranges"), "bytes");

    // Across several reads of the file, from an offset inside it.
    auto part = download({{"Range", "bytes=70000-239999"}});
    ASSERT_TRUE(part) << part.error().text();
    ASSERT_EQ(part->status, 206) << part->body.substr(0, 200);
    EXPECT_EQ(part->header("Content-Range"), "bytes 70000-239999/300000");
    EXPECT_EQ(part->header("Content-Length"), "170000");
    EXPECT_EQ(part->header("Content-Type"), "application/gzip");
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two bodies of 170000
    // bytes each.
    EXPECT_TRUE(part->body == dump_.substr(70000, 170000)) << "the body differs from the requested bytes";

    // A suffix range asks for the last 7 bytes, offsets 299993 through 299999.
    auto tail = download({{"Range", "bytes=-7"}});
    ASSERT_TRUE(tail) << tail.error().text();
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, dump_.substr(300000 - 7));

    // A HEAD for bytes 10 through 19 gets the headers of a 10-byte partial answer, but no body.
    auto head = download({{"Range", "bytes=10-19"}}, "HEAD");
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->header("Content-Length"), "10");
    EXPECT_TRUE(head->body.empty());

    auto outside = download({{"Range", "bytes=300000-"}});
    ASSERT_TRUE(outside) << outside.error().text();
    EXPECT_EQ(outside->status, 416);
    EXPECT_EQ(outside->header("Content-Range"), "bytes */300000");
}

TEST_F(ServeDownload, ConditionalRequestAnswersNotModified) {
    auto first = download({});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->status, 200);
    // Both validators come from a plain 200 answer, and each must be present before they can be
    // sent back.
    std::string etag = first->header("ETag"), lastModified = first->header("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lastModified.empty());

    // Each validator is tried alone, so a 304 earned by one cannot hide a failure of the other.
    // header.first labels any failure with the header's name.
    for (const auto& header : {std::pair<std::string, std::string>{"If-None-Match", etag},
                               std::pair<std::string, std::string>{"If-Modified-Since", lastModified}}) {
        auto again = download({header});
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->status, 304) << header.first;
        EXPECT_TRUE(again->body.empty()) << header.first;
        EXPECT_EQ(again->header("ETag"), etag) << header.first;
    }
    // A range made conditional on a copy the client no longer matches gets the whole file.
    auto changed = download({{"Range", "bytes=0-9"}, {"If-Range", "\"elsewhere\""}});
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body.size(), dump_.size());
}

}  // namespace
