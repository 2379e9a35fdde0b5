// Driver for bench/backup_bench.sh: one backup or one database export per
// run, so the peak memory it reports is that of one operation.
//
//   backup_bench files SITE_ROOT BACKUP_DIR [SCOPE]
//       Runner::Create of a local site (scope "content" by default); prints
//       seconds, archive bytes and this process's VmHWM.
//   backup_bench database MIB ROUNDS
//       A private MariaDB with a real WordPress whose database is filled to
//       about MIB MiB; each round times `mysqldump | gzip` into a file and
//       Runner::database (no wp on PATH: the secure mysqldump fallback).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peak_memory.hpp"
#include "backup/format.hpp"
#include "backup/create.hpp"
#include "backup/database.hpp"
#include "runner/runner.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/pgzip.hpp"
#include "support/mariadb.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"

using namespace sitewarden;
using namespace std::chrono_literals;

namespace {

using bench::vmHWMkB;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of this process alone, without its children (tar, gzip, ssh).
double ownCPU() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int files(const std::string& root, const std::string& backups, const std::string& scope) {
    config::Site site{.Name = "bench", .Root = root};
    auto start = std::chrono::steady_clock::now();
    runner::Runner runner;
    // BENCH_STEPS=1: the step lines with the seconds since the start, to see
    // where the time goes.
    if (const char* steps = getenv("BENCH_STEPS"); steps && *steps == '1')
        runner.Out = [start](std::string_view line) {
            std::fprintf(stderr, "%8.3f %.*s", seconds(std::chrono::steady_clock::now() - start),
                         static_cast<int>(line.size()), line.data());
        };
    auto made = backup::Create(runner, Context::withTimeout(nullptr, 3600s), site, scope, backups);
    double took = seconds(std::chrono::steady_clock::now() - start);
    if (!made) {
        std::fprintf(stderr, "backup failed: %s\n", made.error().text().c_str());
        return 1;
    }
    auto m = backup::ReadManifest(*made);
    long long bytes = m && !m->files.empty() ? m->files[0].bytes : -1;
    std::printf("seconds=%.3f archive_bytes=%lld vmhwm_kb=%ld own_cpu=%.2f threads=%u set=%s\n", took, bytes, vmHWMkB(),
                ownCPU(), ParallelGzipWriter::defaultThreads(), made->c_str());
    return 0;
}

int database(int mib, int rounds) {
    auto db = test::MariaDB::start();
    if (!db) {
        std::fprintf(stderr, "start MariaDB: %s\n", db.error().text().c_str());
        return 1;
    }
    test::TempDir tmp;
    auto site = test::WordPressSite::create(**db, (tmp.path() / "site").string());
    if (!site) {
        std::fprintf(stderr, "create WordPress: %s\n", site.error().text().c_str());
        return 1;
    }
    // Rows of about 1.7 KiB: compressible prose with a random hex tail, like
    // post bodies with embedded tokens.
    const int rows = mib * 600;
    const std::string table = test::sqlIdentifier((*site)->dbName()) + "." +
                              test::sqlIdentifier((*site)->tablePrefix() + "bench_posts");
    auto filled = (*db)->rootExec(
        "SET SESSION max_recursive_iterations = 100000000;\n"
        "CREATE TABLE " + table + " (id INT PRIMARY KEY AUTO_INCREMENT, title VARCHAR(200), body LONGTEXT);\n"
        "INSERT INTO " + table + " (title, body) WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
        "FROM seq WHERE n < " + std::to_string(rows) + ") SELECT CONCAT('Post number ', n), CONCAT(REPEAT("
        "CONCAT('The quick brown fox ', n MOD 97, ' jumps over the lazy dog; lorem ipsum dolor sit amet. '), 12), "
        "SHA2(RAND(), 512), SHA2(RAND(), 512), SHA2(RAND(), 512), SHA2(RAND(), 512), SHA2(RAND(), 512), "
        "SHA2(RAND(), 512)) FROM seq;\n");
    if (!filled) {
        std::fprintf(stderr, "fill database: %s\n", filled.error().text().c_str());
        return 1;
    }
    auto size = (*db)->query("SELECT ROUND(SUM(LENGTH(title) + LENGTH(body)) / 1048576, 1) FROM " + table);
    std::printf("database_mib=%s rows=%d\n", size ? size->at(0).at(0).c_str() : "?", rows);

    const std::string options = (tmp.path() / "client.cnf").string();
    test::writeText(options, (*db)->clientOptions((*site)->dbUser(), (*site)->dbPassword()));
    std::filesystem::permissions(options, std::filesystem::perms(0600));
    setenv("PATH", "/usr/bin:/bin", 1);  // no wp: the fallback is what runs
    setenv("TMPDIR", tmp.str().c_str(), 1);

    config::Site wp{.Name = "bench", .Root = (*site)->root()};
    std::vector<double> floor, ours;
    for (int r = 0; r < rounds; ++r) {
        const std::string floorOut = (tmp.path() / ("floor-" + std::to_string(r) + ".sql.gz")).string();
        const std::string oursOut = (tmp.path() / ("ours-" + std::to_string(r) + ".sql.gz")).string();
        auto start = std::chrono::steady_clock::now();
        auto f = combinedOutput(nullptr, {"sh", "-c",
                                          "mysqldump --defaults-extra-file=\"$1\" --single-transaction --quick "
                                          "--skip-lock-tables -- \"$2\" | gzip >\"$3\"",
                                          "sh", options, (*site)->dbName(), floorOut});
        floor.push_back(seconds(std::chrono::steady_clock::now() - start));
        if (!f.ok()) {
            std::fprintf(stderr, "floor: %s %s\n", f.status.error().text().c_str(), f.out.c_str());
            return 1;
        }
        start = std::chrono::steady_clock::now();
        auto st = backup::database(runner::Runner{}, Context::withTimeout(nullptr, 600s), wp, oursOut);
        ours.push_back(seconds(std::chrono::steady_clock::now() - start));
        if (!st) {
            std::fprintf(stderr, "export: %s\n", st.error().text().c_str());
            return 1;
        }
        std::printf("round=%d floor_seconds=%.3f export_seconds=%.3f floor_bytes=%ju export_bytes=%ju\n", r,
                    floor.back(), ours.back(), static_cast<uintmax_t>(std::filesystem::file_size(floorOut)),
                    static_cast<uintmax_t>(std::filesystem::file_size(oursOut)));
        std::filesystem::remove(floorOut);
        std::filesystem::remove(oursOut);
    }
    std::sort(floor.begin(), floor.end());
    std::sort(ours.begin(), ours.end());
    std::printf("floor_median=%.3f export_median=%.3f ratio=%.2f vmhwm_kb=%ld\n", floor[floor.size() / 2],
                ours[ours.size() / 2], ours[ours.size() / 2] / floor[floor.size() / 2], vmHWMkB());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "files") return files(args[1], args[2], args.size() > 3 ? args[3] : "content");
    if (args.size() == 3 && args[0] == "database") return database(std::stoi(args[1]), std::stoi(args[2]));
    std::fprintf(stderr,
                 "usage: backup_bench files SITE_ROOT BACKUP_DIR [SCOPE]\n"
                 "       backup_bench database MIB ROUNDS\n");
    return 2;
}
