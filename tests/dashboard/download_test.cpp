// Downloading one file of a backup set: names, ranges and conditional requests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "backup/format.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "dashboard/download.hpp"
#include "dashboard/server.hpp"
#include "support/api.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::dashboard;
using sitewarden::test::ScopedEnv;
using sitewarden::test::TempDir;
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kSet = "shop-01-02-2025_10-00-00";
const std::string kDump = "0123456789abcdefghij";  // 20 bytes

struct DownloadApi : ::testing::Test {
    TempDir t;
    ScopedEnv home{"HOME", (t / "home").c_str()};
    ScopedEnv backups{"VANTOR_BACKUPS", (t / "Backups").c_str()};
    config::Store store = *config::Store::New((t / "cfg/config.json").string());
    Server server{store};
    fs::path setDir = t / "Backups" / kSet;

    // The dump is inspected after it is written, so its listed digest and size match the bytes
    // served.
    void SetUp() override {
        fs::create_directories(setDir);
        test::writeText(setDir / "database.sql.gz", kDump);
        backup::Manifest m;
        m.site = "shop";
        m.scope = "database";
        m.source = "/srv/shop";
        m.createdAt = Time::now();
        auto f = backup::inspect((setDir / "database.sql.gz").string());
        ASSERT_TRUE(f);
        m.files.push_back(*f);
        // Listed, but not on disk.
        m.files.push_back({.name = "public.tar.gz", .sha256 = std::string(64, '0'), .bytes = 1});
        ASSERT_TRUE(backup::writeManifest(setDir.string(), m));
        // A fixed time, so dates in the requests are known.
        struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (setDir / "database.sql.gz").c_str(), times, 0), 0);
    }

    // The file name goes into the query as given, so tests pass percent-escapes such as %2F for a
    // slash.
    Response get(const std::string& file, const Headers& headers = {}, const std::string& method = "GET") {
        http::Request req;
        req.method = method;
        req.path = "/api/download";
        req.rawQuery = "backup=" + kSet + "&file=" + file;
        for (const auto& [k, v] : headers) req.headers[k] = v;
        Response res;
        server.serve(req, res);
        return res;
    }
    // The bytes the adapter would send.
    static std::string sent(const Response& r) {
        if (!r.file) return r.body;
        auto all = readFile(r.file->path);
        EXPECT_TRUE(all) << r.file->path;
        // A slice running past the end of the file yields a marker string that matches no expected
        // body.
        if (!all || r.file->offset + r.file->length > all->size()) return "<out of file>";
        return all->substr(r.file->offset, r.file->length);
    }
    static std::string error(const Response& r) {
        auto j = decodeAll(r.body);
        EXPECT_TRUE(j) << r.body;
        return j ? (*j)["error"].get<std::string>() : "";
    }
};

TEST_F(DownloadApi, ServesFilesOfTheSetByTheirLastPathElement) {
    // The escape decodes to ../manifest.json. Only its last element is used, so the manifest
    // inside the set is served, not a file beside it.
    Response res = get("..%2Fmanifest.json");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sent(res), test::readText(setDir / "manifest.json"));
    EXPECT_EQ(res.headers["Content-Type"], "application/json");
    ASSERT_TRUE(res.file);
    EXPECT_EQ(res.file->path, (setDir / "manifest.json").string());
    EXPECT_EQ(res.file->offset, 0u);

    res = get("database.sql.gz");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sent(res), kDump);
    EXPECT_EQ(res.headers["Content-Type"], "application/gzip");
    EXPECT_EQ(res.headers["Content-Length"], "20");
    EXPECT_EQ(res.headers["Accept-Ranges"], "bytes");
    EXPECT_EQ(res.headers["Last-Modified"], "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_FALSE(res.headers["ETag"].empty());
    EXPECT_TRUE(res.body.empty());  // streamed from the file, not held in memory
}

TEST_F(DownloadApi, RefusesNamesOutsideTheSet) {
    test::writeText(setDir / "notes.txt", "not listed");
    test::writeText(t / "Backups/secret.txt", "outside");
    // notes.txt sits in the folder but is not listed, and ..%2Fsecret.txt reduces to secret.txt,
    // which is not listed either. Names whose last element is empty or a dot entry are invalid
    // rather than unlisted.
    const std::pair<std::string, std::string> cases[] = {
        {"notes.txt", "file is not part of this backup"},
        {"..%2Fsecret.txt", "file is not part of this backup"},
        {"wp-content.tar.gz", "file is not part of this backup"},
        {"", "invalid file"},
        {"%2F", "invalid file"},
        {"..", "invalid file"},
        {"a%2F..", "invalid file"},
    };
    for (const auto& [file, want] : cases) {
        Response res = get(file);
        EXPECT_EQ(res.status, 400) << file;
        EXPECT_EQ(error(res), want) << file;
        EXPECT_FALSE(res.file) << file;
    }
    // The backup parameter gets the bare-name check: escaped slashes, a dot or nothing give
    // invalid backup.
    for (const char* backup : {"..%2Fx", "a%2Fb", ".", ""}) {
        http::Request req;
        req.path = "/api/download";
        req.rawQuery = std::string("backup=") + backup + "&file=manifest.json";
        Response res;
        server.serve(req, res);
        EXPECT_EQ(res.status, 400) << backup;
        EXPECT_EQ(error(res), "invalid backup") << backup;
    }
    // Listed in the manifest but gone from the folder.
    EXPECT_EQ(get("public.tar.gz").status, 404);
    EXPECT_EQ(get("manifest.json", {}, "POST").status, 405);
}

TEST_F(DownloadApi, ContentSetHasNoDatabase) {
    fs::path dir = t / "Backups/shop-02-02-2025_10-00-00";
    test::writeText(dir / "wp-content.tar.gz", "tar");
    backup::Manifest m{.site = "shop", .scope = "content", .createdAt = Time::now()};
    m.files.push_back(*backup::inspect((dir / "wp-content.tar.gz").string()));
    ASSERT_TRUE(backup::writeManifest(dir.string(), m));
    // This database file was written after the manifest and is not listed in it, so it is refused
    // like any unlisted file.
    test::writeText(dir / "database.sql.gz", "stray");
    http::Request req;
    req.path = "/api/download";
    req.rawQuery = "backup=shop-02-02-2025_10-00-00&file=database.sql.gz";
    Response res;
    server.serve(req, res);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(error(res), "file is not part of this backup");
}

TEST_F(DownloadApi, ByteRanges) {
    struct Case {
        std::string range;
        int status;
        std::string body;          // for 200 and 206
        std::string contentRange;  // empty: no header
    };
    const Case cases[] = {
        {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
        {"bytes=5-", 206, "56789abcdefghij", "bytes 5-19/20"},
        {"bytes=-3", 206, "hij", "bytes 17-19/20"},
        {"bytes=-50", 206, kDump, "bytes 0-19/20"},
        {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
        {" bytes=3-3 ", 206, "3", "bytes 3-3/20"},
        {"bytes=20-", 416, "", "bytes */20"},
        {"bytes=-0", 416, "", "bytes */20"},
        {"bytes=5-2", 416, "", "bytes */20"},
        {"bytes=x-2", 416, "", "bytes */20"},
        {"bytes=0-1,4-5", 200, kDump, ""},    // several ranges: the whole file
        {"bytes=0-1,30-40", 206, "01", "bytes 0-1/20"},  // the one that overlaps
        {"items=0-4", 200, kDump, ""},        // a unit we do not know is ignored
    };
    for (const auto& c : cases) {
        Response res = get("database.sql.gz", {{"Range", c.range}});
        EXPECT_EQ(res.status, c.status) << c.range;
        EXPECT_EQ(res.headers.count("Content-Range") ? res.headers["Content-Range"] : "", c.contentRange) << c.range;
        // A 416 streams no file. Every other answer is checked for the bytes sent and a matching
        // Content-Length.
        if (c.status == 416) {
            EXPECT_FALSE(res.file) << c.range;
        } else {
            EXPECT_EQ(sent(res), c.body) << c.range;
            EXPECT_EQ(res.headers["Content-Length"], std::to_string(c.body.size())) << c.range;
        }
    }
}

TEST_F(DownloadApi, ConditionalRequests) {
    Response plain = get("database.sql.gz");
    const std::string etag = plain.headers["ETag"];
    const std::string lastModified = plain.headers["Last-Modified"];
    // The ETag is a quoted strong tag, so the W/ cases below build its weak form from it.
    ASSERT_EQ(etag.front(), '"');
    struct Case {
        Headers headers;
        int status;
        std::string body;  // for 200 and 206
    };
    const Case cases[] = {
        {{{"If-None-Match", etag}}, 304, ""},
        {{{"If-None-Match", "W/" + etag}}, 304, ""},
        {{{"If-None-Match", "\"other\", " + etag}}, 304, ""},
        {{{"If-None-Match", "*"}}, 304, ""},
        {{{"If-None-Match", "\"other\""}}, 200, kDump},
        // If-None-Match wins over a date that alone would give 304.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", lastModified}}, 200, kDump},
        {{{"If-Modified-Since", lastModified}}, 304, ""},
        {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
        {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, ""},
        {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, kDump},
        {{{"If-Modified-Since", "not a date"}}, 200, kDump},
        {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01"},
        {{{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200, kDump},
        {{{"Range", "bytes=0-1"}, {"If-Range", "W/" + etag}}, 200, kDump},  // needs a strong match
        {{{"Range", "bytes=0-1"}, {"If-Range", lastModified}}, 206, "01"},
        {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 200, kDump},
        {{{"If-Match", etag}}, 200, kDump},
        {{{"If-Match", "\"other\""}}, 412, ""},
        {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, ""},
        {{{"If-Unmodified-Since", lastModified}}, 200, kDump},
    };
    // If-None-Match compares weakly, accepts lists and *, and overrides If-Modified-Since. Dates
    // parse in all three HTTP formats; one second earlier, or an unparsable date, gives the full
    // file. If-Range needs a strong tag or the exact date, otherwise the range is dropped for a
    // 200. A failed If-Match or If-Unmodified-Since gives 412.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.headers) label += k + ": " + v + "; ";
        Response res = get("database.sql.gz", c.headers);
        EXPECT_EQ(res.status, c.status) << label;
        // A 304 sends no file and no body but still carries the ETag.
        if (c.status == 304) {
            EXPECT_FALSE(res.file) << label;
            EXPECT_TRUE(res.body.empty()) << label;
            EXPECT_EQ(res.headers["ETag"], etag) << label;
        } else if (c.status != 412) {
            EXPECT_EQ(sent(res), c.body) << label;
        }
    }
}

TEST_F(DownloadApi, HeadAnswersHeadersOnly) {
    // HEAD computes the same range headers as GET, here the four bytes 2-5, but sends neither a
    // file nor a body.
    Response res = get("database.sql.gz", {{"Range", "bytes=2-5"}}, "HEAD");
    EXPECT_EQ(res.status, 206);
    EXPECT_EQ(res.headers["Content-Length"], "4");
    EXPECT_EQ(res.headers["Content-Range"], "bytes 2-5/20");
    EXPECT_FALSE(res.file);
    EXPECT_TRUE(res.body.empty());
}

TEST(HttpDates, FormatAndParse) {
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Each of the three accepted formats parses to the same second that httpDate formats.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        auto t = parseHTTPDate(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, 784111777) << text;
    }
    // Rejected inputs: an empty string, a missing zone, a one-digit day in the first format, an
    // unknown month, an hour of 25, and a bare number.
    for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "1700000000"})
        EXPECT_FALSE(parseHTTPDate(text)) << text;
}

}  // namespace
