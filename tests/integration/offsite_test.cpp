// Off-site copies through real rclone: an SFTP destination on the private
// sshd and WebDAV destinations served by `rclone serve webdav` on loopback,
// with a real backup set of a real WordPress on a private MariaDB.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "backup/create.hpp"
#include "backup/format.hpp"
#include "backup/verify.hpp"
#include "core/command.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "dashboard/server.hpp"
#include "history/log.hpp"
#include "offsite/offsite.hpp"
#include "runner/runner.hpp"
#include "offsite/copies.hpp"
#include "offsite/settings.hpp"
#include "support/api.hpp"
#include "support/mariadb.hpp"
#include "support/rclone_remotes.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"
#include "support/wordpress_suite.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// XORs the byte at the middle of the file with 0x40, which always changes it, and a second call on
// the same file puts the original byte back. The stream opens for reading and writing without
// truncating; for a 10-byte file the byte at offset 5 is the one changed.
void flipByte(const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(fs::file_size(file) / 2);
    f.seekg(at);
    char c = 0;
    f.get(c);
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x40));
}

// Suite-wide fixture: one WordPress site, one private sshd, the rclone remotes built on it, and
// one real full backup set whose folder every test reads through setDir_. Per-test state is
// limited to tmp_ and quiet_, so tests never share a destination folder.
class OffsiteCopies : public test::WordPressSuite {
protected:
    // The post and the plugin are added before backup::Create runs, so the set holds them; the
    // fetch-and-restore test later relies on both being in it.
    static void SetUpTestSuite() {
        startWordPress();
        ASSERT_TRUE(site_);
        auto post = site_->addPost("Kept off-site", "Words worth keeping.");
        ASSERT_TRUE(post) << post.error().text();
        postId_ = *post;
        ASSERT_TRUE(site_->addPlugin("keeper", "// kept off-site"));

        // The SSH server has to be up first because RcloneRemotes::start is given it to build its
        // remotes.
        auto sshd = test::SshServer::start();
        ASSERT_TRUE(sshd) << sshd.error().text();
        sshd_ = std::move(*sshd);
        auto remotes = test::RcloneRemotes::start(*sshd_);
        ASSERT_TRUE(remotes) << remotes.error().text();
        remotes_ = std::move(*remotes);
        // Kept in a static so RCLONE_CONFIG stays pointed at the test remotes for every test in
        // the suite, including rclone processes started by the code under test.
        rcloneConfig_ = std::make_unique<ScopedEnv>("RCLONE_CONFIG", remotes_->configPath().c_str());

        localSite_.Name = "shop";
        localSite_.Root = site_->root();
        const std::string backups = (dir_->path() / "backups").string();
        auto log = std::make_shared<runner::LogBuffer>();
        // The log buffer is only read when creation fails, so the assertion message carries
        // rclone's and the backup's own output.
        auto made = backup::Create(runner::Runner::logTo(log), Context::background(), localSite_, "full", backups);
        ASSERT_TRUE(made) << made.error().text() << "\n" << log->text();
        setDir_ = *made;
    }
    // Teardown runs in the reverse order of setup: the environment variable is restored before the
    // remotes and the sshd it refers to are stopped.
    static void TearDownTestSuite() {
        rcloneConfig_.reset();
        remotes_.reset();
        sshd_.reset();
        stopWordPress();
    }

    // A fresh SFTP destination and the folder of this computer it lands in.
    std::pair<offsite::Destination, fs::path> sftpDestination(const std::string& leaf) {
        // The folder lives under this test's own tmp_ and is made before parsing, so the
        // destination exists and is empty; its absolute path follows the "sftp:" remote name.
        fs::path dir = tmp_ / "sftp" / leaf;
        fs::create_directories(dir);
        auto d = offsite::parseDestination("sftp:" + dir.string());
        EXPECT_TRUE(d) << d.error().text();
        return {*d, dir};
    }
    // The WebDAV destination is given relative to the remote, while the second value is where the
    // served files sit on this machine, under davRoot, so tests can inspect or damage them
    // directly.
    std::pair<offsite::Destination, fs::path> davDestination(const std::string& leaf) {
        auto d = offsite::parseDestination("dav:" + leaf);
        EXPECT_TRUE(d) << d.error().text();
        return {*d, fs::path(remotes_->davRoot()) / leaf};
    }

    // Both the plain password and rclone's obscured form must be absent, since either would let
    // someone reach the remote.
    void expectNoSecret(const std::string& text) {
        EXPECT_EQ(text.find(remotes_->password()), std::string::npos) << text;
        EXPECT_EQ(text.find(remotes_->obscuredPassword()), std::string::npos) << text;
    }

    // The set's folder name is the last part of setDir_, and it is also the folder name the copy
    // gets on a destination.
    std::string setName() const { return baseName(setDir_); }

    // Non-static members are made fresh for each test; the static inline ones are shared by all
    // tests of the suite.
    TempDir tmp_;
    // A runner with no log attached, used where the test does not read the output.
    runner::Runner quiet_{};
    static inline std::unique_ptr<test::SshServer> sshd_;
    static inline std::unique_ptr<test::RcloneRemotes> remotes_;
    static inline std::unique_ptr<ScopedEnv> rcloneConfig_;
    static inline config::Site localSite_;
    static inline std::string setDir_;
    static inline long postId_ = 0;
};

TEST_F(OffsiteCopies, RealSetIsCopiedVerifiedAndListedOnBothDestinations) {
    // Digests taken before any upload are compared at the end to show that copying never alters
    // the local set.
    const auto before = test::digests(setDir_);
    for (auto [d, onDisk] : {sftpDestination("copies"), davDestination("copies")}) {
        SCOPED_TRACE(d.text());
        auto log = std::make_shared<runner::LogBuffer>();
        auto v = offsite::Upload(runner::Runner::logTo(log), Context::background(), d, setDir_);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_TRUE(v->ok) << backup::firstProblem(*v);
        auto m = backup::ReadManifest(setDir_);
        ASSERT_TRUE(m);
        // One verification entry per manifest file means every file was checked on the
        // destination, not just some.
        EXPECT_EQ(v->files.size(), m->files.size());
        // The copy is the set, byte for byte, manifest included.
        EXPECT_EQ(test::digests(onDisk / setName()), before);
        EXPECT_NE(log->text().find("✓ The copy of " + setName() + " is intact"), std::string::npos) << log->text();

        auto sets = offsite::List(Context::background(), d, "shop");
        ASSERT_TRUE(sets) << sets.error().text();
        ASSERT_EQ(sets->size(), 1u);
        EXPECT_EQ((*sets)[0].name, setName());
        EXPECT_EQ((*sets)[0].manifest.site, "shop");
        // Another site's name finds nothing, even one this name starts with.
        auto other = offsite::List(Context::background(), d, "sho");
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->empty());
    }
    EXPECT_EQ(test::digests(setDir_), before);
}

// Each case corrupts a different file on a different destination, so both archives and both kinds
// of remote are covered.
TEST_F(OffsiteCopies, FlippedByteOnTheDestinationIsNamedByTheNextVerify) {
    struct Case {
        std::pair<offsite::Destination, fs::path> destination;
        const char* file;
    } cases[] = {
        {sftpDestination("flip"), "public.tar.gz"},
        {davDestination("flip"), "database.sql.gz"},
    };
    for (const auto& c : cases) {
        const auto& [d, onDisk] = c.destination;
        SCOPED_TRACE(d.text());
        auto v = offsite::Upload(quiet_, Context::background(), d, setDir_);
        ASSERT_TRUE(v && v->ok) << (v ? backup::firstProblem(*v) : v.error().text());
        // The byte is changed in the destination's storage directly, not through rclone, so only a
        // fresh Verify can notice it.
        flipByte(onDisk / setName() / c.file);
        auto again = offsite::Verify(quiet_, Context::background(), d, setName());
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_FALSE(again->ok);
        std::vector<std::string> bad;
        for (const auto& f : again->files)
            if (!f.ok) bad.push_back(f.name);
        // Exactly the damaged file is reported, and no other file is flagged with it.
        EXPECT_EQ(bad, std::vector<std::string>{c.file});
    }
}

TEST_F(OffsiteCopies, DestinationRefusingWritesFailsClearlyAndLeavesTheSetAlone) {
    // Digests before the attempts, compared at the end to prove a refused upload leaves the local
    // set untouched.
    const auto before = test::digests(setDir_);
    fs::create_directories(tmp_ / "sftp" / "locked");
    auto sftp = offsite::parseDestination("sftpro:" + (tmp_ / "sftp" / "locked").string());
    // The person's folder is there; the server takes nothing new.
    fs::create_directories(fs::path(remotes_->davReadOnlyRoot()) / "copies");
    auto dav = offsite::parseDestination("davro:copies");
    ASSERT_TRUE(sftp && dav);
    for (const auto& d : {*sftp, *dav}) {
        SCOPED_TRACE(d.text());
        auto v = offsite::Upload(quiet_, Context::background(), d, setDir_);
        // A refused write must come back as an error from Upload, not as a verification result
        // with ok set to false.
        ASSERT_FALSE(v);
        EXPECT_NE(v.error().text().find("Could not copy " + setName() + " to " + d.text() +
                                        ": The destination refused to write"),
                  std::string::npos)
            << v.error().text();
        // Error text from rclone could carry the remote's credentials; none may reach the message.
        expectNoSecret(v.error().text());
        auto tested = offsite::Test(Context::background(), d);
        ASSERT_FALSE(tested);
        EXPECT_NE(tested.error().text().find("refused to write"), std::string::npos) << tested.error().text();
        expectNoSecret(tested.error().text());
        auto sets = offsite::List(Context::background(), d, "shop");
        // Either List fails or it finds nothing; both are acceptable here, since no copy must
        // appear.
        EXPECT_TRUE(!sets || sets->empty());
    }
    // Nothing, not even a partial file, was written into the read-only SFTP folder.
    EXPECT_TRUE(fs::is_empty(tmp_ / "sftp" / "locked"));
    EXPECT_EQ(test::digests(setDir_), before);
    auto m = backup::ReadManifest(setDir_);
    ASSERT_TRUE(m);
    // Beyond equal digests, the local set still passes its own manifest verification.
    EXPECT_TRUE(backup::verifySet(setDir_, *m).ok);
}

TEST_F(OffsiteCopies, TestSaysWhatFailedInWords) {
    // Test writes a probe on the destination and must remove it again, which the empty folder
    // checks afterwards.
    auto [good, dir] = sftpDestination("probe");
    ASSERT_TRUE(offsite::Test(Context::background(), good));
    EXPECT_TRUE(fs::is_empty(dir));  // the probe is gone again
    // A nested path that does not exist yet; Test succeeding here also creates it, as the
    // directory check shows.
    auto fresh = davDestination("made/by/test");
    ASSERT_TRUE(offsite::Test(Context::background(), fresh.first));
    EXPECT_TRUE(fs::is_directory(fresh.second));

    struct Case {
        std::string destination;
        std::string words;
    } cases[] = {
        {"nosuch:x", "rclone's configuration has no remote of that name"},
        {"dead:/tmp", "The destination could not be reached"},
    };
    for (const auto& c : cases) {
        auto d = offsite::parseDestination(c.destination);
        ASSERT_TRUE(d);
        auto started = std::chrono::steady_clock::now();
        auto st = offsite::Test(Context::background(), *d);
        ASSERT_FALSE(st) << c.destination;
        EXPECT_NE(st.error().text().find(c.words), std::string::npos) << st.error().text();
        // A dead destination must not keep a person waiting for minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    }
}

TEST_F(OffsiteCopies, CancelledUploadLeavesNothingListed) {
    // A set big enough to be cancelled mid-way; its content is never read
    // as an archive, only copied.
    fs::path big = tmp_ / "local" / "shop-01-01-2026_00-00-00";
    fs::create_directories(big);
    // Sparse: a second or more to send, nothing to write here.
    { std::ofstream f(big / "database.sql.gz", std::ios::binary); }
    // 1 << 30 is 1,073,741,824 bytes; extending an empty file this way writes no data locally on
    // filesystems with sparse files, yet the whole size must be sent.
    fs::resize_file(big / "database.sql.gz", std::uintmax_t{1} << 30);
    backup::Manifest m;
    m.site = "shop";
    m.scope = "database";
    m.createdAt = Time::now();
    // The manifest entry is built from the real file so that the set looks complete to Upload.
    auto entry = backup::inspect((big / "database.sql.gz").string());
    ASSERT_TRUE(entry);
    m.files.push_back(*entry);
    ASSERT_TRUE(backup::writeManifest(big.string(), m));

    auto [d, onDisk] = sftpDestination("cancel");
    // A cancellable context whose cancel() is called from the progress callback below.
    auto ctx = Context::withCancel(nullptr);
    std::atomic<bool> progressed{false};
    // The callback may be called more than once; exchange makes only the first report with bytes
    // above zero cancel, and records that progress was actually seen before cancelling.
    auto v = offsite::Upload(quiet_, ctx, d, big.string(), [&](const offsite::Transfer& t) {
        if (t.stats.bytes > 0 && !progressed.exchange(true)) ctx->cancel();
    });
    ASSERT_FALSE(v);
    // The error must say it was cancelled, not some other failure, and progressed proves the
    // cancel came mid-transfer.
    EXPECT_TRUE(v.error().canceled()) << v.error().text();
    EXPECT_TRUE(progressed.load());
    auto sets = offsite::List(Context::background(), d, "shop");
    ASSERT_TRUE(sets) << sets.error().text();
    EXPECT_TRUE(sets->empty());
    // No half-sent folder remains on the destination, while the local set, manifest included, is
    // still there.
    EXPECT_FALSE(fs::exists(onDisk / big.filename()));
    EXPECT_TRUE(fs::exists(big / "manifest.json"));
}

// A home of its own with the site in its store and a server on it, copies
// going to `destination`, for the copy that follows a manual backup.
struct ServedHome {
    // Members are built in declaration order, so PATH, HOME and VANTOR_BACKUPS are set before the
    // store, history and server are created in the body, and are restored only after the server is
    // destroyed.
    explicit ServedHome(const fs::path& dir, const config::Site& site, const std::string& destination)
        : dir(dir), path("PATH", "/usr/bin:/bin"), home("HOME", (dir / "home").c_str()),
          backups("VANTOR_BACKUPS", (dir / "Backups").c_str()) {
        fs::create_directories(dir / "home");
        // The Store result is dereferenced without a check, so a failing New would stop the test
        // here.
        store = std::make_unique<config::Store>(*config::Store::New((dir / "cfg" / "config.json").string()));
        EXPECT_TRUE(store->Update([&](config::Config& cfg) -> Result<bool> {
            cfg.Sites[site.Name] = site;
            return true;
        }));
        // Off-site settings saved beside the config make the server copy each manual backup to
        // this destination.
        EXPECT_TRUE(offsite::saveSettings(store->Dir(), {.destination = destination}));
        history = std::make_shared<history::Log>((dir / "cfg" / "history.jsonl").string());
        server = std::make_unique<dashboard::Server>(*store, history);
    }
    // Returns a null Json when the body cannot be decoded, so callers then fail on missing fields
    // instead of crashing.
    Json get(const std::string& target) {
        http::Response res = test::call(*server, "GET", target);
        EXPECT_EQ(res.status, 200) << res.body;
        auto j = decodeAll(res.body);
        return j ? *j : Json();
    }
    // A manual backup; gives its set's name.
    std::string backUp() {
        // A full backup of "shop"; an "offsite" of true in the answer means a copy was started for
        // it, and the set's name is the last part of the returned path.
        http::Response res = test::call(*server, "POST", "/api/backups",
                                        dumpJson(Json{{"site", "shop"}, {"scope", "full"}}));
        EXPECT_EQ(res.status, 200) << res.body;
        auto j = decodeAll(res.body);
        if (!j) return "";
        EXPECT_EQ((*j)["offsite"], true) << res.body;
        return baseName((*j)["path"].get<std::string>());
    }
    // Polls the state answer until `done` holds of it (or a minute passed).
    template <class Pred>
    Json until(Pred done) {
        Json j;
        // 1200 polls of 50 ms each give up after about 60 seconds, then record a failure with the
        // last answer seen.
        for (int i = 0; i < 1200; ++i) {
            j = get("/api/offsite");
            if (done(j)) return j;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "gave up waiting: " << j.dump();
        return j;
    }
    // Until the set's transfer has rclone's figures (bytes and a rate), or it ended.
    Json moving(const std::string& set) {
        // Ends as soon as rclone reports bytes and a rate, or when the copy already ended; callers
        // must check which of the two happened.
        return until([&](const Json& j) {
            const Json* t = find(j["transfers"], set);
            return (t && (*t)["bytes"].get<std::int64_t>() > 0 && (*t)["rate"].get<double>() > 0) ||
                   find(j["ended"], set);
        });
    }
    Json ended(const std::string& set) {
        return until([&](const Json& j) { return find(j["ended"], set) != nullptr; });
    }
    // Linear search by the "set" field; the returned pointer points into list and is only valid
    // while that Json lives.
    static const Json* find(const Json& list, const std::string& set) {
        for (const auto& t : list)
            if (t["set"] == set) return &t;
        return nullptr;
    }

    fs::path dir;
    ScopedEnv path, home, backups;
    std::unique_ptr<config::Store> store;
    std::shared_ptr<history::Log> history;
    std::unique_ptr<dashboard::Server> server;
};

TEST_F(OffsiteCopies, CopyAfterABackupShowsItsBytesAndRateThenItsLog) {
    auto [d, onDisk] = sftpDestination("follow");
    // rclone's own limit, read from its environment: the small set takes
    // seconds, long enough to be seen while it runs.
    ScopedEnv slow("RCLONE_BWLIMIT", "4M");
    ServedHome served(tmp_ / "served", localSite_, d.text());
    const std::string set = served.backUp();
    ASSERT_FALSE(set.empty());

    // The copy is on the board from the moment the backup answered.
    Json first = served.get("/api/offsite");
    // Either list is accepted, because a fast copy may already have ended by the first poll.
    const bool seen = ServedHome::find(first["transfers"], set) || ServedHome::find(first["ended"], set);
    EXPECT_TRUE(seen) << first.dump();
    Json running = served.moving(set);
    const Json* t = ServedHome::find(running["transfers"], set);
    // If the copy ended before figures appeared, the limit was too loose for this check to mean
    // anything.
    ASSERT_TRUE(t) << "ended before any figures: " << running.dump();
    EXPECT_EQ((*t)["direction"], "upload");
    EXPECT_GT((*t)["total_bytes"].get<std::int64_t>(), 0);
    // The bytes sent so far can never exceed the total for the set.
    EXPECT_LE((*t)["bytes"].get<std::int64_t>(), (*t)["total_bytes"].get<std::int64_t>());
    EXPECT_GT((*t)["rate"].get<double>(), 0);
    EXPECT_NE((*t)["log"].get<std::string>().find("→ Copying " + set + " to " + d.text()), std::string::npos)
        << t->dump();

    Json ended = served.ended(set);
    const Json* e = ServedHome::find(ended["ended"], set);
    ASSERT_TRUE(e);
    EXPECT_FALSE(ServedHome::find(ended["transfers"], set));
    EXPECT_EQ((*e)["ok"], true) << e->dump();
    EXPECT_EQ((*e)["message"], "Off-site copy of " + set + " verified on " + d.text() + ".");
    const std::string log = (*e)["log"];
    for (const std::string& line : {"✓ Copied " + set + " to " + d.text(), "→ Verifying the copy of " + set,
                                    "✓ The copy of " + set + " is intact", "  upload " + set + ": "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // log_lines has to match the number of newline characters in the log text.
    EXPECT_EQ((*e)["log_lines"].get<std::int64_t>(), std::count(log.begin(), log.end(), '\n'));
    expectNoSecret(ended.dump());
    // The copy matches, byte for byte, the set this home made, not the suite's set.
    EXPECT_EQ(test::digests(onDisk / set), test::digests(tmp_ / "served" / "Backups" / set));
    Json copy = served.get("/api/state")["backups"][0];
    EXPECT_EQ(copy["name"], set);
    // The state answer carries the result of the copy on the backup entry itself.
    EXPECT_EQ(copy["offsite"]["verified"], true) << copy.dump();
}

TEST_F(OffsiteCopies, CancelDuringTheCopyStopsRcloneAndListsNoCopy) {
    auto [d, onDisk] = sftpDestination("stopped");
    // A much lower limit than the previous test, so the copy is still running when it is
    // cancelled.
    ScopedEnv slow("RCLONE_BWLIMIT", "200k");
    ServedHome served(tmp_ / "served", localSite_, d.text());
    const std::string set = served.backUp();
    ASSERT_FALSE(set.empty());
    const fs::path local = tmp_ / "served" / "Backups" / set;
    const auto before = test::digests(local);
    Json running = served.moving(set);
    ASSERT_TRUE(ServedHome::find(running["transfers"], set)) << "ended before it could be cancelled";

    // What closing the window does.
    const auto started = std::chrono::steady_clock::now();
    // Cancelling all the server's operations; the copy must end within 30 seconds, not run on.
    served.server->cancelOperations();
    Json ended = served.ended(set);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    const Json* e = ServedHome::find(ended["ended"], set);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["ok"], false);
    EXPECT_NE((*e)["message"].get<std::string>().find("The transfer was cancelled"), std::string::npos)
        << e->dump();
    // Waiting for the server's background work to finish ensures nothing is still writing while
    // the checks below run.
    ASSERT_TRUE(served.server->waitForOperations(30s));

    // Nothing is listed there, nothing half made is left, the local set is whole.
    auto sets = offsite::List(Context::background(), d, "shop");
    ASSERT_TRUE(sets) << sets.error().text();
    EXPECT_TRUE(sets->empty());
    EXPECT_FALSE(fs::exists(onDisk / set));
    EXPECT_EQ(test::digests(local), before);
    auto m = backup::ReadManifest(local.string());
    ASSERT_TRUE(m);
    EXPECT_TRUE(backup::verifySet(local.string(), *m).ok);
    Json state = served.get("/api/state");
    ASSERT_EQ(state["backups"].size(), 1u);
    // The backup is still listed locally, with its off-site copy shown as neither present nor
    // verified.
    EXPECT_EQ(state["backups"][0]["offsite"]["present"], false) << state.dump();
    EXPECT_EQ(state["backups"][0]["offsite"]["verified"], false);
}

TEST_F(OffsiteCopies, HostileNamesStayData) {
    // A leading dash, a command substitution and both quote kinds; if handled as a shell word or
    // an option, the pwned files below would appear.
    const std::string hostile = "-rf $(touch pwned) 'q\" x";
    fs::path dir = tmp_ / "sftp" / hostile;
    fs::create_directories(dir);
    auto d = offsite::parseDestination("sftp:" + dir.string());
    ASSERT_TRUE(d) << d.error().text();

    // A site whose name would be an option, a substitution and a quote.
    const std::string site = "-v $(touch pwned2) 'x\"";
    fs::path set = tmp_ / "local" / (site + "-01-02-2026_10-00-00");
    fs::create_directories(set.parent_path());
    fs::copy(setDir_, set);
    auto m = backup::ReadManifest(set.string());
    ASSERT_TRUE(m);
    // The manifest's site is changed as well so that List, filtering by site, finds the set.
    m->site = site;
    ASSERT_TRUE(backup::writeManifest(set.string(), *m));

    auto v = offsite::Upload(quiet_, Context::background(), *d, set.string());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->ok) << backup::firstProblem(*v);
    EXPECT_TRUE(fs::exists(dir / set.filename() / "manifest.json"));
    auto sets = offsite::List(Context::background(), *d, site);
    ASSERT_TRUE(sets) << sets.error().text();
    ASSERT_EQ(sets->size(), 1u);
    EXPECT_EQ((*sets)[0].name, set.filename().string());
    for (const char* p : {"pwned", "pwned2"}) {
        EXPECT_FALSE(fs::exists(fs::current_path() / p));
        // Both the working directory and the sshd home are checked, covering the local and the
        // remote side.
        EXPECT_FALSE(fs::exists(sshd_->home() + "/" + p));
    }
}

TEST_F(OffsiteCopies, RetentionRemovesOnlyOlderCompleteSetsOfTheSite) {
    auto [d, onDisk] = sftpDestination("prune");
    // Three sets of "shop" made at different times, a set of another site,
    // a folder named like a set without a manifest, and a stranger's file.
    std::vector<std::string> names = {"shop-01-01-2026_00-00-00", "shop-02-01-2026_00-00-00",
                                      "shop-03-01-2026_00-00-00"};
    for (size_t i = 0; i < names.size(); ++i) {
        fs::path set = tmp_ / "local" / names[i];
        fs::create_directories(set.parent_path());
        fs::copy(setDir_, set);
        auto m = backup::ReadManifest(set.string());
        ASSERT_TRUE(m);
        // The three sets are 86,400 seconds apart: offsets 0, 86400 and 172800 from the same
        // start, the first being the oldest.
        m->createdAt = Time::fromUnix(1767225600 + static_cast<int64_t>(i) * 86400);
        ASSERT_TRUE(backup::writeManifest(set.string(), *m));
        fs::copy(set, onDisk / names[i]);
    }
    // A set of another site, a set-like folder with no manifest, and a stray file; Prune must
    // leave all three.
    fs::copy(setDir_, onDisk / "blog-01-01-2026_00-00-00");
    auto other = backup::ReadManifest((onDisk / "blog-01-01-2026_00-00-00").string());
    other->site = "blog";
    ASSERT_TRUE(backup::writeManifest((onDisk / "blog-01-01-2026_00-00-00").string(), *other));
    fs::create_directories(onDisk / "shop-01-12-2025_00-00-00");
    test::writeText(onDisk / "shop-01-12-2025_00-00-00" / "public.tar.gz", "partial");
    test::writeText(onDisk / "notes.txt", "mine");

    // Keeping 2 of the 3 complete "shop" sets means exactly the oldest is removed.
    auto removed = offsite::Prune(Context::background(), d, "shop", 2);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, std::vector<std::string>{"shop-01-01-2026_00-00-00"});
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(onDisk)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"shop-02-01-2026_00-00-00", "shop-03-01-2026_00-00-00",
                                           "blog-01-01-2026_00-00-00", "shop-01-12-2025_00-00-00", "notes.txt"}));
}

TEST_F(OffsiteCopies, FetchOnANewMachineThenRestoreGivesTheSiteBack) {
    auto [d, onDisk] = sftpDestination("fetch");
    auto up = offsite::Upload(quiet_, Context::background(), d, setDir_);
    ASSERT_TRUE(up && up->ok);

    // The new machine: its own home, store and an empty backup folder.
    fs::create_directories(tmp_ / "home2");
    // The new machine's environment, in effect only for this test's scope.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv home("HOME", (tmp_ / "home2").c_str());
    ScopedEnv backups("VANTOR_BACKUPS", (tmp_ / "home2" / "Backups").c_str());
    auto store = config::Store::New((tmp_ / "home2" / "cfg" / "config.json").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Update([&](config::Config& cfg) -> Result<bool> {
        cfg.Sites["shop"] = localSite_;
        return true;
    }));
    auto history = std::make_shared<history::Log>((tmp_ / "home2" / "cfg" / "history.jsonl").string());
    dashboard::Server server(*store, history);

    // A damaged copy is refused and leaves nothing behind.
    flipByte(onDisk / setName() / "database.sql.gz");
    const std::string backupDir = (tmp_ / "home2" / "Backups").string();
    auto refused = offsite::Fetch(quiet_, Context::background(), d, setName(), backupDir);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("is damaged: database.sql.gz"), std::string::npos) << refused.error().text();
    // A refused fetch leaves the backup folder empty, with no partial set in it.
    EXPECT_TRUE(fs::is_empty(backupDir));
    // Flipping the same byte again restores it, since the XOR undoes itself.
    flipByte(onDisk / setName() / "database.sql.gz");

    auto fetched = offsite::Fetch(quiet_, Context::background(), d, setName(), backupDir);
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(*fetched, joinPath(backupDir, setName()));
    EXPECT_EQ(test::digests(*fetched), test::digests(setDir_));
    // The fetched set's folder is readable and writable only by its owner, exactly 0700.
    EXPECT_EQ(fs::status(*fetched).permissions() & fs::perms::all, fs::perms::owner_all);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backupDir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{setName()});
    // A second fetch of the same set into the same folder fails now that the set is present.
    EXPECT_FALSE(offsite::Fetch(quiet_, Context::background(), d, setName(), backupDir));

    // The site changes, then the ordinary restore brings it back.
    ASSERT_TRUE(db_->rootExec("UPDATE " + test::sqlIdentifier(site_->dbName()) + "." +
                              test::sqlIdentifier(site_->tablePrefix() + "posts") +
                              " SET post_title = 'Lost' WHERE ID = " + std::to_string(postId_)));
    // The post title and the plugin file are both changed so the restore has something to bring
    // back.
    fs::remove(fs::path(site_->root()) / "wp-content/plugins/keeper/keeper.php");
    // The restore runs through the dashboard's API, with the fetched set now in the new machine's
    // backup folder.
    http::Response res = test::call(server, "POST", "/api/restores",
                                    dumpJson(Json{{"site", "shop"}, {"backup", setName()}, {"scope", "full"},
                                                  {"yes", true}}));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(test::readText(fs::path(site_->root()) / "wp-content/plugins/keeper/keeper.php").find("kept off-site"),
              std::string::npos);
    auto rows = db_->query("SELECT post_title FROM " + test::sqlIdentifier(site_->dbName()) + "." +
                           test::sqlIdentifier(site_->tablePrefix() + "posts") + " WHERE ID = " +
                           std::to_string(postId_));
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    // The post's title is back to what the backup held.
    EXPECT_EQ((*rows)[0][0], "Kept off-site");
}

}  // namespace
}  // namespace sitewarden
