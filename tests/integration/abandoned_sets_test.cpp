// A backup process killed in the middle of its archive leaves a set folder
// without a manifest; the next process to start removes it, but never the
// folder of a backup that another live process is still making.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "backup/create.hpp"
#include "backup/format.hpp"
#include "core/lock.hpp"
#include "support/httpclient.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Serve {
    std::unique_ptr<ChildProcess> child;
    int port = 0;
    std::string token;
};

// The set folder of `site` once its archive has bytes in it, or empty.
fs::path archivingSet(const fs::path& backups, const std::string& site) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(backups, ec)) {
        const std::string name = e.path().filename();
        if (name.rfind(site + "-", 0) != 0) continue;
        std::error_code sizeErr;
        auto size = fs::file_size(e.path() / backup::kContentArchiveName, sizeErr);
        if (!sizeErr && size > 0) return e.path();
    }
    return {};
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

}  // namespace

TEST(AbandonedSets, KilledBackupsFolderGoesAtTheNextStartAndARunningOneStays) {
    TempDir t;
    const fs::path backups = t / "backups";
    // Real tar, held after its first 1.5 MB so the backup stays mid-archive.
    const fs::path bin = t / "bin";
    writeText(bin / "tar",
              "#!/bin/sh\necho $$ >>\"$SW_TAR_PIDS\"\n"
              "/usr/bin/tar \"$@\" | { head -c 1500000; sleep 120; cat; }\n");
    fs::permissions(bin / "tar", fs::perms(0755));
    std::string noise;
    unsigned x = 7;
    for (int i = 0; i < 4'000'000; ++i) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string store = "{\"sites\":{";
    for (const char* site : {"alpha", "beta"}) {
        writeText(t / site / "wp-config.php", "<?php\n$table_prefix = 'wp_';\n");
        writeText(t / site / "wp-content/uploads/noise.bin", noise);
        store += std::string(site[0] == 'a' ? "" : ",") + "\"" + site + "\":{\"name\":\"" + site + "\",\"root\":\"" +
                 (t / site).string() + "\"}";
    }
    writeText(t / "config/config.json", store + "}}\n");

    const auto env = environWith({
        {"HOME", (t / "home").string()},
        {"VANTOR_CONFIG", (t / "config/config.json").string()},
        {"VANTOR_BACKUPS", backups.string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"SITEWARDEN_TOKEN", std::nullopt},
        {"SW_TAR_PIDS", (t / "tar-pids").string()},
        {"PATH", bin.string() + ":/usr/bin:/bin"},
    });
    int started = 0;
    auto serve = [&]() {
        Serve s;
        s.child = std::make_unique<ChildProcess>(std::vector<std::string>{SW_BINARY_DIR "/sitewarden-serve"}, env,
                                                 (t / ("stderr-" + std::to_string(started++))).string());
        auto line = s.child->readLine();
        EXPECT_TRUE(line) << "no first line";
        static const std::regex kLine(R"(^Sitewarden is serving on http://127\.0\.0\.1:([0-9]+)/\?token=(.+)$)");
        std::smatch match;
        if (line && std::regex_match(*line, match, kLine)) {
            s.port = std::stoi(match[1]);
            s.token = match[2];
        }
        return s;
    };
    auto startBackup = [](const Serve& s, const std::string& site) {
        HttpCall call{.method = "POST", .target = "/api/backups",
                      .headers = {{"Authorization", "Bearer " + s.token}, {"Content-Type", "application/json"}},
                      .body = "{\"site\":\"" + site + "\",\"scope\":\"content\"}"};
        int port = s.port;
        // The answer never comes for a killed process, so nobody waits for
        // it; the thread holds only its own copies.
        std::thread([port, call] { (void)httpCall(port, call); }).detach();
    };

    Serve killed = serve();
    ASSERT_GT(killed.port, 0);
    startBackup(killed, "alpha");
    ASSERT_TRUE(waitFor([&] { return !archivingSet(backups, "alpha").empty(); }, 60s)) << readText(t / "stderr-0");
    const fs::path dead = archivingSet(backups, "alpha");
    killed.child->signal(SIGKILL);
    killed.child->wait();
    ASSERT_TRUE(fs::exists(dead / backup::kCreatingLockName));
    EXPECT_FALSE(fs::exists(dead / backup::kManifestName));

    Serve running = serve();
    ASSERT_GT(running.port, 0);
    startBackup(running, "beta");
    ASSERT_TRUE(waitFor([&] { return !archivingSet(backups, "beta").empty(); }, 60s)) << readText(t / "stderr-1");
    const fs::path live = archivingSet(backups, "beta");

    // A third process starts: the dead backup's folder goes, the live one stays.
    Serve third = serve();
    ASSERT_GT(third.port, 0);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(dead); }, 20s)) << dead;
    EXPECT_TRUE(fs::exists(live / backup::kContentArchiveName));
    EXPECT_TRUE(fs::exists(live / backup::kCreatingLockName));

    running.child->signal(SIGTERM);
    running.child->wait(30s);
    third.child->signal(SIGTERM);
    third.child->wait(30s);
    // The held tar pipelines of both backups.
    std::ifstream pids(t / "tar-pids");
    for (pid_t pid; pids >> pid;) ::kill(-pid, SIGKILL);
}
