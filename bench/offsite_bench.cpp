// Copy and verification of one set to an SFTP destination on the private
// sshd, against the floor of `rclone copy` of the same folder followed by
// `sha256sum` of every file read back through `rclone cat`, in one run.
//
//   offsite_bench [SIZE_MIB]        (default 1024; BENCH_TMP picks the folder)
//
// Prints both times, their ratio and this process's VmHWM. The set is one
// tar.gz of random files (so the read-back also walks a real archive) and
// a small dump, as a backup makes them.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "peak_memory.hpp"
#include "backup/format.hpp"
#include "core/command.hpp"
#include "core/files.hpp"
#include "core/gzip.hpp"
#include "offsite/offsite.hpp"
#include "support/rclone_remotes.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
namespace fs = std::filesystem;

namespace {

using bench::vmHWMkB;

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int die(const std::string& what) {
    std::fprintf(stderr, "offsite_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
    if (const char* t = std::getenv("BENCH_TMP")) setenv("TMPDIR", t, 1);
    test::TempDir dir;

    // The set: random files in a tar.gz (gzip -1: random data does not shrink anyway).
    fs::path src = dir / "src";
    fs::create_directories(src);
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    for (long i = 0; i < mib; ++i) {
        for (size_t k = 0; k < chunk.size(); k += 8) {
            auto v = rng();
            std::memcpy(chunk.data() + k, &v, 8);
        }
        std::ofstream(src / ("f" + std::to_string(i / 64)), std::ios::app | std::ios::binary) << chunk;
    }
    fs::path set = dir / "bench-01-01-2026_00-00-00";
    fs::create_directories(set);
    auto tarred = combinedOutput(nullptr, {"sh", "-c", "tar -C \"$1\" -cf - . | gzip -1 > \"$2\"", "sh", src.string(),
                                           (set / "public.tar.gz").string()});
    if (!tarred.ok()) return die("tar: " + tarred.out);
    fs::remove_all(src);
    std::ofstream(set / "database.sql.gz", std::ios::binary)
        << gzipCompress("CREATE TABLE t (id int);\n-- Dump completed on 2026-01-01 00:00:00\n");
    backup::Manifest m;
    m.site = "bench";
    m.scope = "full";
    m.createdAt = Time::now();
    for (const char* f : {"public.tar.gz", "database.sql.gz"}) m.files.push_back(*backup::inspect((set / f).string()));
    if (!backup::writeManifest(set.string(), m)) return die("manifest");

    auto sshd = test::SshServer::start();
    if (!sshd) return die(sshd.error().text());
    auto remotes = test::RcloneRemotes::start(**sshd);
    if (!remotes) return die(remotes.error().text());
    setenv("RCLONE_CONFIG", (*remotes)->configPath().c_str(), 1);
    fs::create_directories(dir / "ours");
    fs::create_directories(dir / "floor");

    // The floor first, so the page cache favours neither.
    auto t0 = std::chrono::steady_clock::now();
    const std::string floorDest = "sftp:" + (dir / "floor").string() + "/" + set.filename().string();
    auto copied = combinedOutput(nullptr, {"rclone", "copy", "--", set.string(), floorDest});
    if (!copied.ok()) return die("rclone copy: " + copied.out);
    for (const char* f : {"public.tar.gz", "database.sql.gz", "manifest.json"}) {
        auto summed = combinedOutput(nullptr, {"sh", "-c", "rclone cat -- \"$1\" | sha256sum", "sh", floorDest + "/" + f});
        if (!summed.ok()) return die("rclone cat: " + summed.out);
    }
    double floor = since(t0);

    auto d = offsite::parseDestination("sftp:" + (dir / "ours").string());
    auto t1 = std::chrono::steady_clock::now();
    auto v = offsite::Upload({}, Context::background(), *d, set.string());
    double ours = since(t1);
    if (!v) return die(v.error().text());
    if (!v->ok) return die("not verified: " + backup::firstProblem(*v));

    std::printf("size_mib=%ld floor_s=%.2f ours_s=%.2f ratio=%.3f vmhwm_mib=%.1f\n", mib, floor, ours, ours / floor,
                static_cast<double>(vmHWMkB()) / 1024.0);
    return 0;
}
