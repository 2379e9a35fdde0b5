// The site information answer against its floor, one `wp option get home`
// run the same way, for a local site and for a remote site through a
// private sshd. A private MariaDB and a real WordPress with the real WP-CLI.
//
//   info_bench [ROUNDS]      prints the medians and their ratios
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner/runner.hpp"
#include "siteadmin/info.hpp"
#include "support/mariadb.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"
#include "support/wordpress.hpp"
#include "support/wpcli.hpp"

using namespace sitewarden;
using namespace std::chrono_literals;

namespace {

template <typename F>
double median(int rounds, F&& run) {
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

void measure(const char* label, const config::Site& site, int rounds) {
    const runner::Runner r;
    // One of each first, so caches are warm for both.
    auto home = r.wpOutput(Context::withTimeout(nullptr, 60s), site, {"option", "get", "home"});
    if (!home) {
        std::fprintf(stderr, "%s: option get home: %s\n", label, home.error().text().c_str());
        std::exit(1);
    }
    auto probe = siteadmin::Info(r, Context::withTimeout(nullptr, 120s), site);
    if (probe.URL.empty() || probe.CoreVersion.empty() || probe.TotalUsers == 0) {
        std::fprintf(stderr, "%s: info did not read the site\n", label);
        std::exit(1);
    }
    double floor = median(rounds, [&] { (void)r.wpOutput(Context::withTimeout(nullptr, 60s), site, {"option", "get", "home"}); });
    double info = median(rounds, [&] { (void)siteadmin::Info(r, Context::withTimeout(nullptr, 120s), site); });
    std::printf("%s: floor=%.3fs info=%.3fs ratio=%.2f\n", label, floor, info, info / floor);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!test::realWPCLI()) {
        std::fprintf(stderr, "%s\n", test::missingWPCLIReason().c_str());
        return 1;
    }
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
    test::RealWPCLIOnPath wp;
    measure("local", config::Site{.Name = "bench", .Root = (*site)->root()}, rounds);

    test::SshServer::Options options;
    options.sessionEnv = test::wpcliSessionEnv();
    auto sshd = test::SshServer::start(options);
    if (!sshd) {
        std::fprintf(stderr, "start sshd: %s\n", sshd.error().text().c_str());
        return 1;
    }
    test::ScopedEnv path("PATH", (*sshd)->searchPath().c_str());
    test::ScopedEnv home("HOME", (*sshd)->home().c_str());
    measure("remote", (*sshd)->site((*site)->root()), rounds);
    return 0;
}
