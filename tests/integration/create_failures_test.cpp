// Backups that fail half-way: a full disk under the backup folder, the
// server side cut off while the archive streams, tar missing on the server.
// A failed set must leave no folder that the dashboard would list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "backup/format.hpp"
#include "backup/create.hpp"
#include "runner/runner.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/listing.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress_suite.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// A tmpfs on a folder of the test; unmounted when the object goes, also
// when an assertion ended the test early.
class TmpfsMount {
public:
    TmpfsMount(std::filesystem::path dir, const std::string& options) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            refused_ = "mount -t tmpfs -o " + options + " " + dir_.string() + ": " + std::strerror(errno);
    }
    ~TmpfsMount() {
        if (refused_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Empty when mounted.
    const std::string& refused() const { return refused_; }
    // Gives the file system room again, keeping what it holds.
    bool grow(const std::string& options) {
        return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::filesystem::path dir_;
    std::string refused_;
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the dashboard lists from `backups`.
std::vector<std::string> listedPaths(const std::string& backups) {
    ScopedEnv env("VANTOR_BACKUPS", backups.c_str());
    auto listed = dashboard::listBackups();
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> paths;
    if (listed) {
        EXPECT_EQ(listed->second, backups);
        for (const auto& b : listed->first) paths.push_back(b.path);
    }
    return paths;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
}

void writeRandom(const std::filesystem::path& path, size_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    auto made = combinedOutput(nullptr, {"head", "-c", std::to_string(bytes), "/dev/urandom"});
    ASSERT_TRUE(made.ok()) << made.status.error().text();
    test::writeText(path, made.out);
}

std::optional<pid_t> parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto fields = split(trimSpace(stat.substr(close + 1)), ' ');
    if (fields.size() < 2) return std::nullopt;
    return static_cast<pid_t>(std::stol(fields[1]));
}

std::string commOf(pid_t pid) {
    auto text = readFile("/proc/" + std::to_string(pid) + "/comm");
    return text ? trimSpace(*text) : "";
}

// A zombie nobody reaps (the container's first process may not) counts as gone.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The first ancestor of `pid` that is an sshd process: the one serving the
// session (the shell may have exec'd the command, so it is one or two up).
std::optional<pid_t> sessionSshd(pid_t pid) {
    for (int hops = 0; hops < 4; ++hops) {
        auto up = parentOf(pid);
        if (!up || *up <= 1) return std::nullopt;
        pid = *up;
        if (commOf(pid) == "sshd") return pid;
    }
    return std::nullopt;
}

// Waits for `cond` up to `limit`; a guard against hangs, not a measurement.
template <class F>
bool eventually(F cond, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

class CreateFailureTest : public test::WordPressSuite {
protected:
    static void SetUpTestSuite() {
        startWordPress();
        ASSERT_TRUE(site_);
        // 4 MiB that do not compress, so the archive cannot fit a 1 MiB disk,
        // and a post big enough that the dump cannot fit 64 KiB.
        writeRandom(std::filesystem::path(site_->root()) / "wp-content/uploads/photo.bin", 4 << 20);
        auto noise = combinedOutput(nullptr, {"sh", "-c", "head -c 393216 /dev/urandom | base64 -w0"});
        ASSERT_TRUE(noise.ok());
        auto post = site_->addPost("Large post", noise.out);
        ASSERT_TRUE(post) << post.error().text();
    }
    static void TearDownTestSuite() { stopWordPress(); }

    void SetUp() override {
        ASSERT_TRUE(site_);
        std::filesystem::create_directories(tmp_.path() / "tmp");
        tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp_.path() / "tmp").c_str());
        // No wp: the export goes through the real mysqldump.
        path_ = std::make_unique<ScopedEnv>("PATH", "/usr/bin:/bin");
        site.Name = "shop";
        site.Root = site_->root();
    }

    TempDir tmp_;
    std::unique_ptr<ScopedEnv> tmpdir_, path_;
    config::Site site;
};

struct FullDiskCase {
    const char* name;
    const char* scope;
    const char* options;  // of the tmpfs that holds the backup folder
    const char* errorStart;
};

TEST_F(CreateFailureTest, FullDiskNamesTheCauseAndLeavesNothingListed) {
    const FullDiskCase cases[] = {
        {"archive", "content", "size=1m,mode=0700", "archive files: write "},
        {"export", "database", "size=64k,mode=0700",
         "export database with WP-CLI: exec: \"wp\": executable file not found in $PATH\n"
         "secure database fallback: export database with native mysqldump: write "},
        // Room for the set folder and its archive, no inode left for the manifest.
        {"manifest", "content", "size=64m,nr_inodes=3,mode=0700", "open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mountDir = tmp_.path() / (std::string("disk-") + c.name);
        TmpfsMount disk(mountDir, c.options);
        if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
        const std::string backups = mountDir.string();

        auto log = std::make_shared<runner::LogBuffer>();
        site.Name = "shop";
        auto made = backup::Create(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), site, c.scope, backups);
        ASSERT_FALSE(made) << *made;
        const std::string error = made.error().text();
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        EXPECT_NE(lower(error).find("no space left on device"), std::string::npos) << error;

        auto left = entries(backups);
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_TRUE(listedPaths(backups).empty());

        // With room again the same backup succeeds and is the only set listed.
        ASSERT_TRUE(disk.grow("size=64m,nr_inodes=1024")) << std::strerror(errno);
        site.Name = "again";
        auto ok = backup::Create(runner::Runner::logTo(log), Context::withTimeout(nullptr, 120s), site, c.scope, backups);
        ASSERT_TRUE(ok) << ok.error().text() << "\n" << log->text();
        EXPECT_EQ(listedPaths(backups), std::vector<std::string>{*ok});
    }
}

// A set folder that never got a whole manifest is no backup.
TEST_F(CreateFailureTest, FoldersWithoutACompleteManifestAreNotListed) {
    const std::string backups = (tmp_.path() / "backups").string();
    auto made = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 120s), site, "content", backups);
    ASSERT_TRUE(made) << made.error().text();
    auto manifest = readFile(*made + "/manifest.json");
    ASSERT_TRUE(manifest);

    const std::string empty = backups + "/shop-01-01-2025_10-00-00";
    const std::string onlyTmp = backups + "/shop-01-01-2025_10-00-01";
    const std::string truncated = backups + "/shop-01-01-2025_10-00-02";
    const std::string noSite = backups + "/shop-01-01-2025_10-00-03";
    for (const auto& d : {empty, onlyTmp, truncated, noSite}) std::filesystem::create_directories(d);
    test::writeText(onlyTmp + "/manifest.json.tmp", *manifest);
    test::writeText(truncated + "/manifest.json", manifest->substr(0, manifest->size() / 2));
    test::writeText(noSite + "/manifest.json", R"({"version": 1, "site": "", "scope": "content"})");

    EXPECT_EQ(listedPaths(backups), std::vector<std::string>{*made});
}

// The server side of a remote backup, through the private sshd. Its `tar`
// runs the real one unless "stall" exists in the fake folder: then it passes
// on the first 256 KiB of the archive and waits, so the transfer can be cut
// at a known point.
class RemoteCut {
public:
    static constexpr size_t kStreamed = 256 * 1024;

    explicit RemoteCut(const TempDir& tmp, bool withTar = true) : fakes_(tmp.path() / "remote-bin") {
        std::filesystem::create_directories(fakes_);
        if (withTar) {
            test::writeText(fakes_ / "tar",
                            "#!/bin/sh\n"
                            "[ -e \"$SW_FAKES/stall\" ] || exec /usr/bin/tar \"$@\"\n"
                            "echo $$ >\"$SW_FAKES/tar.pid\"\n"
                            "/usr/bin/tar \"$@\" 2>/dev/null | head -c " + std::to_string(kStreamed) + "\n"
                            "while :; do sleep 1; done\n");
            std::filesystem::permissions(fakes_ / "tar", std::filesystem::perms(0755));
        }
        // The session's guard needs sleep, tar needs gzip; nothing else is on the server's PATH.
        for (const char* tool : {"sleep", "head", "gzip"})
            std::filesystem::create_symlink(std::string("/usr/bin/") + tool, fakes_ / tool);
        test::SshServer::Options options;
        options.sessionEnv = {"PATH=" + fakes_.string(), "SW_FAKES=" + fakes_.string()};
        auto started = test::SshServer::start(options);
        if (!started) {
            startError_ = started.error().text();
            return;
        }
        server_ = std::move(*started);
    }

    const std::string& startError() const { return startError_; }
    test::SshServer& server() { return *server_; }
    std::filesystem::path fakes() const { return fakes_; }
    void stall(bool on) {
        if (on)
            test::writeText(fakes_ / "stall", "");
        else
            std::filesystem::remove(fakes_ / "stall");
    }

private:
    std::filesystem::path fakes_;
    std::string startError_;
    std::unique_ptr<test::SshServer> server_;
};

std::string onlySetFolder(const std::string& backups) {
    std::error_code ec;
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(backups, ec)) found.push_back(e.path().string());
    return found.size() == 1 ? found[0] : "";
}

struct CutCase {
    const char* name;
    bool killSession;  // the sshd process serving the session; else the remote tar
};

TEST_F(CreateFailureTest, RemoteSideKilledMidTransfer) {
    const CutCase cases[] = {{"remote tar killed", false}, {"sshd session killed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RemoteCut remote(tmp);
        ASSERT_TRUE(remote.startError().empty()) << remote.startError();
        ScopedEnv path("PATH", remote.server().searchPath().c_str());
        ScopedEnv home("HOME", remote.server().home().c_str());
        ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
        config::Site where = remote.server().site(site_->root());
        where.Name = "shop";
        const std::string backups = (tmp.path() / "backups").string();
        const std::string pidFile = (remote.fakes() / "tar.pid").string();
        remote.stall(true);

        auto log = std::make_shared<runner::LogBuffer>();
        auto ctx = Context::withTimeout(nullptr, 300s);
        auto running = std::async(std::launch::async, [&] {
            return backup::Create(runner::Runner::logTo(log), ctx, where, "content", backups);
        });

        // Mid-transfer: part of the archive is on this computer, the server
        // still holds the rest back.
        std::string setDir, archive;
        bool streamed = eventually([&] {
            setDir = onlySetFolder(backups);
            archive = setDir + "/wp-content.tar.gz";
            std::error_code ec;
            return !setDir.empty() && std::filesystem::file_size(archive, ec) >= RemoteCut::kStreamed && !ec &&
                   std::filesystem::exists(pidFile);
        });
        if (!streamed) ctx->cancel();
        ASSERT_TRUE(streamed) << log->text() << "\nsshd:\n" << remote.server().log();
        EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
        // The set being written is not a backup yet.
        EXPECT_TRUE(listedPaths(backups).empty());

        auto text = readFile(pidFile);
        ASSERT_TRUE(text);
        const pid_t tarPid = static_cast<pid_t>(std::stol(trimSpace(*text)));
        pid_t victim = tarPid;
        if (c.killSession) {
            auto sshd = sessionSshd(tarPid);
            ASSERT_TRUE(sshd) << "no sshd above " << tarPid;
            victim = *sshd;
        }
        ASSERT_EQ(::kill(victim, SIGKILL), 0) << std::strerror(errno);

        auto made = running.get();
        ASSERT_FALSE(made) << *made << "\n" << log->text();
        const std::string error = made.error().text();
        EXPECT_EQ(error.rfind("archive files: exit status ", 0), 0u) << error;
        if (c.killSession)
            EXPECT_NE(error.find("closed by remote host"), std::string::npos) << error;
        else
            EXPECT_TRUE(made.error().exitStatus() && *made.error().exitStatus() != 0) << error;
        EXPECT_FALSE(std::filesystem::exists(setDir)) << setDir;
        EXPECT_TRUE(listedPaths(backups).empty());
        // Nothing keeps streaming on the server once the session is gone.
        EXPECT_TRUE(eventually([&] { return !alive(tarPid); })) << tarPid;

        // The same server without the cut gives a complete, listed set.
        remote.stall(false);
        auto again = backup::Create(runner::Runner::logTo(log), Context::withTimeout(nullptr, 300s), where, "content", backups);
        ASSERT_TRUE(again) << again.error().text() << "\n" << log->text();
        EXPECT_TRUE(backup::verifyManifestFiles(*again, "content", *backup::ReadManifest(*again)));
        EXPECT_EQ(listedPaths(backups), std::vector<std::string>{*again});
    }
}

TEST_F(CreateFailureTest, TarMissingOnTheServer) {
    TempDir tmp;
    RemoteCut remote(tmp, /*withTar=*/false);
    ASSERT_TRUE(remote.startError().empty()) << remote.startError();
    ScopedEnv path("PATH", remote.server().searchPath().c_str());
    ScopedEnv home("HOME", remote.server().home().c_str());
    ScopedEnv agent("SSH_AUTH_SOCK", nullptr);
    config::Site where = remote.server().site(site_->root());
    where.Name = "shop";
    const std::string backups = (tmp.path() / "backups").string();

    auto made = backup::Create(runner::Runner{}, Context::withTimeout(nullptr, 120s), where, "full", backups);
    ASSERT_FALSE(made) << *made;
    const std::string error = made.error().text();
    EXPECT_EQ(error.rfind("archive files: exit status 127: ", 0), 0u) << error;
    EXPECT_NE(error.find("tar"), std::string::npos) << error;
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
    ASSERT_TRUE(std::filesystem::is_directory(backups));
    EXPECT_TRUE(std::filesystem::is_empty(backups));
    EXPECT_TRUE(listedPaths(backups).empty());
}

}  // namespace
}  // namespace sitewarden
