// "/api/state" over 1,000 backup sets against the floor of reading the same
// 1,000 manifest files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "backup/format.hpp"
#include "core/files.hpp"
#include "dashboard/server.hpp"

using namespace sitewarden;
namespace fs = std::filesystem;

namespace {

// Built once per process and shared by all three benchmarks: a temporary root holding a config
// store of 20 sites and 1,000 backup folders that each contain only a manifest, plus a dashboard
// server over that store.
struct Fixture {
    std::string root;
    std::string backups;
    std::unique_ptr<dashboard::Server> server;

    Fixture() {
        char tmpl[] = "/tmp/sw-bench-XXXXXX";
        root = mkdtemp(tmpl);
        backups = root + "/Backups";
        // Set before the store and server are made, so the backup folder and home named by these
        // variables lie inside the temporary root.
        setenv("VANTOR_BACKUPS", backups.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        config::Config cfg;
        for (int s = 0; s < 20; ++s) {
            std::string name = "site-" + std::to_string(s);
            cfg.Sites[name] = config::Site{.Name = name, .Root = "/srv/" + name};
        }
        auto store = *config::Store::New(root + "/config.json");
        (void)store.Save(cfg);
        for (int i = 0; i < 1000; ++i) {
            backup::Manifest m;
            // `i % 20` gives each site 50 sets. Creation times step by one hour from one start, so
            // no two sets share a time.
            m.site = "site-" + std::to_string(i % 20);
            m.scope = "full";
            m.source = "deploy@web01:/var/www/" + m.site;
            m.createdAt = Time::fromUnix(1767225600 + i * 3600, 123456789);
            m.excludes = {"wp-content/cache", "wp-content/uploads/cache"};
            m.tablePrefix = "wp_";
            // Fixed 64-character digests and byte counts. No archive files are written, only the
            // manifests that describe them.
            m.files = {{"public.tar.gz", std::string(64, 'a'), 123456789},
                       {"database.sql.gz", std::string(64, 'b'), 4567890}};
            std::string dir = backups + "/" + backup::backupDirName(m.site, m.createdAt);
            (void)mkdirAll(dir);
            (void)backup::writeManifest(dir, m);
        }
        server = std::make_unique<dashboard::Server>(store);
    }
    ~Fixture() {
        server.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// A function-local static, so the setup runs on the first call, outside any timed loop. The
// destructor removes the root at exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StateAnswer(benchmark::State& state) {
    auto& f = fixture();
    http::Request req;
    req.path = "/api/state";
    for (auto _ : state) {
        http::Response res;
        f.server->serve(req, res);
        if (res.status != 200) state.SkipWithError("state failed");
        benchmark::DoNotOptimize(res.body.data());
    }
}

// The first answer of a process, before any manifest has been seen.
void BM_ListBackupsCold(benchmark::State& state) {
    // Called only so the fixture exists. `listBackups` takes no argument from it.
    fixture();
    for (auto _ : state) {
        auto list = dashboard::listBackups();
        if (!list) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(list->first.data());
    }
}

// The floor: list the folder and read every manifest, nothing more.
void BM_ReadManifestsFloor(benchmark::State& state) {
    // The floor reads the folder with `opendir` and sums the sizes of every manifest read. Entries
    // starting with '.' are skipped, and so are folders whose manifest cannot be read.
    auto& f = fixture();
    for (auto _ : state) {
        size_t total = 0;
        DIR* d = opendir(f.backups.c_str());
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            auto text = readFile(f.backups + "/" + e->d_name + "/manifest.json");
            if (text) total += text->size();
        }
        closedir(d);
        // Keeps the reads from being optimised away.
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace

BENCHMARK(BM_StateAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBackupsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadManifestsFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
