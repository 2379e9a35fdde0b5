/*
 * Tests verifySet, verifyStream and the removal of abandoned set folders. The Verify fixture
 * builds a real content-db set with backup::archive and a gzip-compressed dump, then lists both
 * files in a Manifest. Tests damage bytes on disk and call relist when the manifest should
 * describe the damaged bytes. The digest check then passes, and the deeper gzip, tar or dump
 * checks must find the fault. The AbandonedSets tests use the creating lock file to tell a folder
 * still being written from one whose writer has gone.
 */
#include <gtest/gtest.h>
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>

#include <filesystem>

#include "backup/create.hpp"
#include "backup/format.hpp"
#include "backup/verify.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "core/lock.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::backup;
namespace fs = std::filesystem;

namespace {

// The dump ends with a completion line; verification reports a dump without that line as
// incomplete.
const std::string kDump =
    "-- MariaDB dump\nCREATE TABLE `wp_posts` (id int);\nINSERT INTO `wp_posts` VALUES (1);\n"
    "-- Dump completed on 2026-12-15 10:00:00\n";

struct Verify : ::testing::Test {
    test::TempDir t;
    std::string set = (t / "shop-15-12-2026_10-00-00").string();
    // files starts empty; SetUp fills it through relist.
    Manifest m{.site = "shop", .scope = "content-db", .source = "/srv/shop"};

    void SetUp() override {
        test::writeText(t / "site/wp-content/a.txt", std::string(100, 'a'));
        test::writeText(t / "site/wp-content/b.txt", "bee\n");
        test::writeText(t / "site/wp-content/uploads/c.bin", std::string(200000, 'c'));
        fs::create_directories(set);
        config::Site site{.Name = "shop", .Root = (t / "site").string()};
        auto archived = backup::archive(runner::Runner{}, Context::background(), site, "wp-content",
                                joinPath(set, kContentArchiveName), {});
        ASSERT_TRUE(archived) << archived.error().text();
        test::writeText(joinPath(set, kDatabaseName), gzipCompress(kDump));
        relist();
    }
    // The manifest as it would be if the damage had happened before it was written.
    void relist() {
        m.files.clear();
        for (const char* name : {kContentArchiveName, kDatabaseName}) {
            // A file that was removed from the set is left out of the listing.
            if (!fileExists(joinPath(set, name))) continue;
            auto f = inspect(joinPath(set, name));
            ASSERT_TRUE(f) << f.error().text();
            m.files.push_back(*f);
        }
    }
    std::string read(const char* name) { return test::readText(joinPath(set, name)); }
    void write(const char* name, const std::string& bytes) { test::writeText(joinPath(set, name), bytes); }
    FileCheck check(const char* name) {
        Verification v = verifySet(set, m);
        // Unless name is empty, the set as a whole must fail, because check is only called after
        // some damage.
        EXPECT_FALSE(v.ok && std::string(name) != "");
        for (const auto& f : v.files)
            if (f.name == name) return f;
        // If the name is not in the answer, the test fails and an empty FileCheck is returned.
        ADD_FAILURE() << name << " not in the answer";
        return {};
    }
};

}  // namespace

TEST_F(Verify, IntactSetIsOkAndTheArchiveIsOrdinaryGzip) {
    Verification v = verifySet(set, m);
    EXPECT_TRUE(v.ok) << firstProblem(v);
    ASSERT_EQ(v.files.size(), 2u);
    for (const auto& f : v.files) EXPECT_TRUE(f.ok) << f.name << ": " << f.problem;
    // The JSON lists the archive before the dump, and problem is an empty string for a file that
    // is fine.
    EXPECT_EQ(toJson(v).dump(), R"({"ok":true,"files":[{"name":"wp-content.tar.gz","ok":true,"problem":""},)"
                                R"({"name":"database.sql.gz","ok":true,"problem":""}]})");
    const std::string archivePath = joinPath(set, kContentArchiveName);
    // Outside tools must accept the archive: gzip -t for the compression and tar for the listing.
    EXPECT_TRUE(combinedOutput(nullptr, {"gzip", "-t", archivePath}).ok());
    auto listing = output(nullptr, {"tar", "-tzf", archivePath});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_NE(listing->find("wp-content/uploads/c.bin"), std::string::npos) << *listing;
    // libarchive with its own gzip reader sees the same members.
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    ASSERT_EQ(archive_read_open_filename(a.get(), archivePath.c_str(), 65536), ARCHIVE_OK);
    std::vector<std::string> members;
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) members.push_back(archive_entry_pathname(entry));
    EXPECT_EQ(archive_errno(a.get()), 0) << archive_error_string(a.get());
    EXPECT_NE(std::find(members.begin(), members.end(), "wp-content/uploads/c.bin"), members.end());
    EXPECT_NE(std::find(members.begin(), members.end(), "wp-content/a.txt"), members.end());
}

TEST_F(Verify, FlippedCompressedByteIsFoundEvenWithARecomputedDigest) {
    std::string gz = read(kContentArchiveName);
    // One bit in the middle of the compressed data is flipped, and relist then records a digest
    // that matches the damaged file.
    gz[gz.size() / 2] ^= 0x10;
    write(kContentArchiveName, gz);
    relist();
    FileCheck f = check(kContentArchiveName);
    EXPECT_FALSE(f.ok);
    // Where the damage shows depends on the bytes (tar headers carry times):
    // a broken deflate stream, a wrong CRC, or garbage where a header should be.
    EXPECT_TRUE(f.problem.rfind("gzip: ", 0) == 0 || f.problem.rfind("tar: ", 0) == 0) << f.problem;
    // Damage to the archive does not mark the dump as failed.
    EXPECT_TRUE(check(kDatabaseName).ok);
}

TEST_F(Verify, DamagedTarHeaderInsideGoodGzipIsFoundByTheWalk) {
    // gzip's own check passes; only the tar header checksum can notice.
    auto tar = gzipDecompress(read(kContentArchiveName));
    ASSERT_TRUE(tar);
    // A member's name begins its 512-byte header, so the offset must be a multiple of 512. It
    // cannot be zero, because the folder's header comes first.
    const size_t header = tar->find("wp-content/b.txt");
    ASSERT_NE(header, std::string::npos);
    ASSERT_EQ(header % 512, 0u) << "not a header";
    ASSERT_GT(header, 0u) << "the folder's own header comes first";
    (*tar)[header + 3] ^= 0x01;
    write(kContentArchiveName, gzipCompress(*tar));
    relist();
    FileCheck f = check(kContentArchiveName);
    EXPECT_FALSE(f.ok);
    // The problem is reported with a tar: prefix.
    EXPECT_EQ(f.problem.rfind("tar: damaged header", 0), 0u) << f.problem;
}

TEST_F(Verify, TruncatedOrUnfinishedDumpIsReportedWithItsCause) {
    struct Case {
        std::string bytes;
        bool relisted;
        std::string problem;
    };
    // Case one cuts the last 12 bytes, past the 8-byte gzip trailer, and relists, so only
    // decompression can notice. Case two is valid gzip of a dump that lacks the completion line.
    // Case three makes the same cut without relisting, so the size check reports first and gives
    // both sizes.
    const std::string gz = gzipCompress(kDump);
    const std::string unfinished = kDump.substr(0, kDump.find("-- Dump completed"));
    const Case cases[] = {
        {gz.substr(0, gz.size() - 12), true, "gzip: unexpected EOF"},
        {gzipCompress(unfinished), true,
         "the dump does not end with the dump tool's completion line; it is incomplete"},
        {gz.substr(0, gz.size() - 12), false,
         "size is " + std::to_string(gz.size() - 12) + " bytes, the manifest says " + std::to_string(gz.size())},
    };
    for (const auto& c : cases) {
        // Each case starts from an intact dump listed in the manifest, then overwrites it with the
        // case's bytes.
        write(kDatabaseName, gz);
        relist();
        write(kDatabaseName, c.bytes);
        if (c.relisted) relist();
        FileCheck f = check(kDatabaseName);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.problem, c.problem);
    }
}

TEST_F(Verify, MissingAndUnlistedFiles) {
    fs::remove(joinPath(set, kDatabaseName));
    // A listed file that is no longer there is reported as missing.
    EXPECT_EQ(check(kDatabaseName).problem, "missing from the set folder");
    m.files.erase(m.files.begin());  // the archive no longer listed
    Verification v = verifySet(set, m);
    EXPECT_FALSE(v.ok);
    // A file in the folder but not in the manifest is still reported, and it comes first.
    // firstProblem joins the file name and its problem.
    ASSERT_EQ(v.files.size(), 2u);
    EXPECT_EQ(v.files[0].name, kContentArchiveName);
    EXPECT_EQ(v.files[0].problem, "not listed in the manifest");
    // Worked example: the entry named wp-content.tar.gz with the problem "not listed in the
    // manifest" gives exactly this text.
    EXPECT_EQ(firstProblem(v), "wp-content.tar.gz: not listed in the manifest");
}

TEST_F(Verify, DigestMismatchAndNamesOutsideTheSet) {
    // Changes the first hex digit of the recorded digest to a digit it cannot already be.
    m.files[1].sha256[0] = m.files[1].sha256[0] == '0' ? '1' : '0';
    EXPECT_EQ(check(kDatabaseName).problem, "SHA-256 digest does not match the manifest");
    m.files[1] = File{.name = "../database.sql.gz", .sha256 = m.files[0].sha256, .bytes = 1};
    // A name containing a parent step is reported as outside the folder, not as a digest or size
    // mismatch.
    EXPECT_EQ(check("../database.sql.gz").problem, "not a file name inside the set folder");
}

TEST_F(Verify, AStreamIsCheckedLikeAFile) {
    // How a copy elsewhere is read: the bytes arrive through a source.
    const std::string bytes = read(kContentArchiveName);
    size_t pos = 0;
    ByteSource source = [&](char* buf, size_t size) -> Result<size_t> {
        // The source hands out at most 777 bytes per call, so the data arrives in many uneven
        // chunks, and it returns 0 once every byte has been given.
        size_t n = std::min<size_t>({size, bytes.size() - pos, 777});
        std::memcpy(buf, bytes.data() + pos, n);
        pos += n;
        return n;
    };
    FileCheck f = verifyStream(m.files[0], source);
    EXPECT_TRUE(f.ok) << f.problem;
    // The verifier read the stream all the way to its end.
    EXPECT_EQ(pos, bytes.size());

    ByteSource broken = [](char*, size_t) -> Result<size_t> { return fail("connection reset"); };
    // A read error becomes the problem text, with a read: prefix.
    EXPECT_EQ(verifyStream(m.files[0], broken).problem, "read: connection reset");
}

TEST(AbandonedSets, OnlyUnlockedFoldersWithoutManifestGo) {
    test::TempDir t;
    // Each folder gets a partial archive, plus a manifest and the creating lock file when asked
    // for.
    auto folder = [&](const std::string& name, bool manifest, bool mark) {
        fs::create_directories(t / name);
        test::writeText(t / name / "public.tar.gz", "partial");
        if (manifest) test::writeText(t / name / kManifestName, "{}");
        if (mark) test::writeText(t / name / kCreatingLockName, "");
    };
    // Only dead qualifies: it has no manifest and a lock file nobody holds. running's lock is
    // held, done and finishing have manifests, someones-folder has no lock file, and the one in
    // .trash is not at the top level.
    folder("dead-01-01-2026_00-00-00", false, true);
    folder("running-01-01-2026_00-00-00", false, true);
    folder("done-01-01-2026_00-00-00", true, false);
    folder("finishing-01-01-2026_00-00-00", true, true);
    folder("someones-folder", false, false);
    folder(".trash/dead-02-01-2026_00-00-00", false, true);
    // Another holder: locks conflict between descriptions in one process too.
    auto running = FileLock::tryAcquire((t / "running-01-01-2026_00-00-00" / kCreatingLockName).string());
    // A result holding a value means the lock was taken; an empty optional would mean another
    // holder has it.
    ASSERT_TRUE(running && running->has_value());

    EXPECT_EQ(removeAbandonedSets(t.str()), 1);
    EXPECT_FALSE(fs::exists(t / "dead-01-01-2026_00-00-00"));
    EXPECT_TRUE(fs::exists(t / "running-01-01-2026_00-00-00/public.tar.gz"));
    EXPECT_TRUE(fs::exists(t / "done-01-01-2026_00-00-00"));
    EXPECT_TRUE(fs::exists(t / "finishing-01-01-2026_00-00-00" / kManifestName));
    EXPECT_TRUE(fs::exists(t / "someones-folder"));
    EXPECT_TRUE(fs::exists(t / ".trash/dead-02-01-2026_00-00-00"));
    // A backups folder that does not exist counts as nothing removed.
    EXPECT_EQ(removeAbandonedSets((t / "missing").string()), 0);
}

TEST(AbandonedSets, CreateHoldsTheMarkUntilTheManifestIsWritten) {
    test::TempDir t;
    test::writeText(t / "site/wp-content/a.txt", "a");
    config::Site site{.Name = "shop", .Root = (t / "site").string()};
    const std::string backups = (t / "Backups").string();
    // The step lines arrive while the set is being made: look from there.
    bool markedWhileArchiving = false;
    runner::Runner r;
    // Out receives each step line while Create runs. On the archiving line, every set folder's
    // lock is tried and cleanup is run, which must remove nothing.
    r.Out = [&](std::string_view line) {
        if (line.find("Archiving files") == std::string_view::npos) return;
        for (auto& e : fs::directory_iterator(backups)) {
            auto lock = FileLock::tryAcquire((e.path() / kCreatingLockName).string());
            // An empty optional means Create holds the lock at that moment.
            markedWhileArchiving = lock && !lock->has_value();
            EXPECT_EQ(removeAbandonedSets(backups), 0);
        }
    };
    auto made = Create(r, Context::background(), site, "content", backups);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(markedWhileArchiving);
    // When Create returns, its lock file is gone and only the archive and the manifest are left.
    EXPECT_FALSE(fs::exists(joinPath(*made, kCreatingLockName)));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(*made)) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), 2u);  // the archive and the manifest, nothing else
}
