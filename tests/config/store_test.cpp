/*
 * Exercises the JSON config store end to end in a fresh temporary folder. It covers loading a
 * missing file, the exact bytes and permissions a save writes, lenient reading of version and null
 * sites, and the two error prefixes. It also covers the default path and read-modify-write updates
 * racing from threads and a forked process. Each test builds its Store through storeIn, so the
 * file sits one folder below the temp folder, and Save has to create that folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "config/store.hpp"
#include "core/files.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::config;
using sitewarden::test::TempDir;

// Dereferences New's result without checking it; the nested "vantor" folder does not exist until
// the store creates it.
static Store storeIn(const TempDir& t) { return *Store::New((t / "vantor/config.json").string()); }

TEST(Store, MissingFileIsEmptyVersionOne) {
    TempDir t;
    // A config file that does not exist is not an error: Load gives version 1 and no sites.
    auto cfg = storeIn(t).Load();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Version, 1);
    EXPECT_TRUE(cfg->Sites.empty());
}

TEST(Store, WritesTheExactFileFormat) {
    TempDir t;
    Store s = storeIn(t);
    Config c;
    Site plain{.Name = "blog", .Root = "/srv/blog"};
    Site full{.Name = "shop", .Root = "/var/www/shop", .URL = "https://shop.example", .Host = "web01",
              .User = "deploy", .Port = 2222, .Identity = "/k/id", .Excludes = {"*.log"}};
    // Weekday 0 and the empty Scope are left out of the written file, as are the plain site's
    // unset fields. last_run is written for both sites, as the zero time where no schedule was
    // set.
    full.schedule = Schedule{.Every = "daily", .Hour = 3, .Weekday = 0, .Scope = "", .Keep = 7,
                             .LastRun = *Time::parseRFC3339("2026-03-01T03:00:12.5+01:00")};
    c.Sites["shop"] = full;
    // Inserted after "shop" but written first: site keys come out sorted.
    c.Sites["blog"] = plain;
    ASSERT_TRUE(s.Save(c));
    const char* want = R"({
  "version": 1,
  "sites": {
    "blog": {
      "name": "blog",
      "root": "/srv/blog",
      "schedule": {
        "last_run": "0001-01-01T00:00:00Z"
      }
    },
    "shop": {
      "name": "shop",
      "root": "/var/www/shop",
      "url": "https://shop.example",
      "host": "web01",
      "user": "deploy",
      "port": 2222,
      "identity": "/k/id",
      "excludes": [
        "*.log"
      ],
      "schedule": {
        "every": "daily",
        "hour": 3,
        "keep": 7,
        "last_run": "2026-03-01T03:00:12.5+01:00"
      }
    }
  }
}
)";
    EXPECT_EQ(test::readText(s.Path()), want);
    struct stat st;
    ASSERT_EQ(::stat(s.Path().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; the file is owner read/write only and its folder
    // owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(s.Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // And it reads back to the same document.
    auto back = s.Load();
    ASSERT_TRUE(back);
    // Saving what was loaded reproduces the same bytes, so a load-save cycle keeps every field
    // shown.
    ASSERT_TRUE(s.Save(*back));
    EXPECT_EQ(test::readText(s.Path()), want);
}

TEST(Store, VersionAndNullSites) {
    TempDir t;
    Store s = storeIn(t);
    // The unknown "other" key is dropped by the save below. A null sites reads as empty and is
    // written as {}, and a version other than 1 survives the round trip.
    test::writeText(s.Path(), R"({"version": 3, "sites": null, "other": true})");
    auto c = s.Load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Version, 3);
    EXPECT_TRUE(c->Sites.empty());
    ASSERT_TRUE(s.Save(*c));
    EXPECT_EQ(test::readText(s.Path()), "{\n  \"version\": 3,\n  \"sites\": {}\n}\n");

    // A missing version defaults to 1.
    test::writeText(s.Path(), R"({"sites": {}})");
    EXPECT_EQ(s.Load()->Version, 1);
}

TEST(Store, UnreadableAndUnparsable) {
    TempDir t;
    Store s = storeIn(t);
    test::writeText(s.Path(), "{not json");
    auto c = s.Load();
    ASSERT_FALSE(c);
    // rfind(prefix, 0) == 0 is a starts-with test, so only the prefix is pinned and not the JSON
    // library's wording.
    EXPECT_EQ(c.error().text().rfind("parse config: ", 0), 0u) << c.error().text();

    // A quoted port is a type mismatch and is reported as a parse failure, not converted.
    test::writeText(s.Path(), R"({"sites": {"a": {"name": "a", "port": "22"}}})");
    c = s.Load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text().rfind("parse config: ", 0), 0u);

    std::filesystem::remove(s.Path());
    // Reading a directory fails before any parsing, so the read prefix is used instead of the
    // parse one.
    std::filesystem::create_directories(s.Path());  // a folder where the file should be
    c = s.Load();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text().rfind("read config: ", 0), 0u) << c.error().text();
}

TEST(Store, DefaultPathFollowsTheConfigFolder) {
    TempDir t;
    // XDG_CONFIG_HOME is set only for this scope. The default path is that folder plus
    // vantor/config.json, and an empty path given to New selects it.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", t.str().c_str());
    auto p = DefaultPath();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, t.str() + "/vantor/config.json");
    auto s = Store::New("");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Path(), *p);
}

// Concurrent registrations, from threads and from another process, all land.
TEST(Store, UpdatesFromThreadsAndProcessesLoseNothing) {
    TempDir t;
    Store s = storeIn(t);
    auto add = [&](const std::string& name) {
        return s.Update([&](Config& c) -> Result<bool> {
            c.Sites[name] = Site{.Name = name, .Root = "/srv/" + name};
            return true;
        });
    };
    // Forked before any thread is started, so the child copies a single-threaded process. It
    // reports only through its exit code, via _exit, which skips gtest's exit handlers; its own
    // expectation failures would not reach the parent.
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = true;
        for (int i = 0; i < 20; ++i) ok = ok && add("proc-" + std::to_string(i)).has_value();
        _exit(ok ? 0 : 1);
    }
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th)
        threads.emplace_back([&, th] {
            // 20 names from the child plus 4 threads × 10 gives 60 distinct sites; fewer means one
            // update overwrote another's write.
            for (int i = 0; i < 10; ++i) EXPECT_TRUE(add("t" + std::to_string(th) + "-" + std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto c = s.Load();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Sites.size(), 60u);
}
