// The file tree scan of the site in SW_BENCH_SITE (made by
// bench/malscan_bench.sh), exactly as a security scan runs it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "malscan/tree.hpp"

namespace {

void BM_TreeScan(benchmark::State& state) {
    const char* root = std::getenv("SW_BENCH_SITE");
    if (!root) {
        state.SkipWithError("SW_BENCH_SITE is not set");
        return;
    }
    sitewarden::config::Site site;
    site.Name = "bench";
    site.Root = root;
    for (auto _ : state) {
        auto r = sitewarden::malscan::runTreeScan(nullptr, 0, 0, site);
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            return;
        }
        state.counters["files"] = r->FilesRead;
        state.counters["php_files"] = r->PHPFiles;
        state.counters["findings"] = static_cast<double>(r->Findings.size());
    }
}
BENCHMARK(BM_TreeScan)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
