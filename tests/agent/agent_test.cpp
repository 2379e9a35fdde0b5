// What both agents must do alike, each behind its fake service manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/launchd.hpp"
#include "agent/systemd.hpp"
#include "core/json.hpp"
#include "support/executable.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::agent {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// One entry per service manager. name becomes the test-name suffix, paths builds that backend's
// Paths inside a temp folder for a given program, and the three pointers are the backend's own
// check, install and uninstall.
struct Backend {
    std::string name;
    std::function<Paths(const TempDir&, const std::string& program)> paths;
    Status (*check)(const Paths&);
    Result<void> (*install)(const Paths&);
    Result<void> (*uninstall)(const Paths&);
};

// Both backends are rooted in the same temp folder, so each test sees only the files it made;
// launchd is also given the number 501, which ends up in its gui/ domain.
std::vector<Backend> backends() {
    return {
        {"launchd",
         [](const TempDir& d, const std::string& program) {
             return launchd::resolve((d / "home").string(), 501, (d / "app").string(), program);
         },
         launchd::check, launchd::install, launchd::uninstall},
        {"systemd",
         [](const TempDir& d, const std::string& program) {
             return systemd::resolve((d / "config").string(), (d / "config/vantor-desktop").string(), program);
         },
         systemd::check, systemd::install, systemd::uninstall},
    };
}

// Members are built in declaration order, so dir must come first: fakes and config both use it.
// XDG_CONFIG_HOME is pointed at the temp config folder.
class Agent : public testing::TestWithParam<Backend> {
protected:
    TempDir dir;
    test::FakePrograms fakes{dir / "fakes"};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};

    // Writes an executable file at dir/rel and returns its path, so install sees a program that
    // can run.
    std::string program(const std::string& rel) { return test::writeExecutable(dir / rel); }
};

TEST_P(Agent, NothingInstalledReportsSo) {
    const Backend& b = GetParam();
    Paths p = b.paths(dir, program("bin/sitewarden"));
    EXPECT_EQ(dumpJson(toJson(b.check(p))),
              R"({"installed":false,"loaded":false,"program":"","stale":false,"supported":true})");
    // Off with nothing installed succeeds and changes nothing.
    auto off = b.uninstall(p);
    EXPECT_TRUE(off) << off.error().text();
    EXPECT_FALSE(b.check(p).Installed);
}

TEST_P(Agent, MovedProgramIsStaleUntilSwitchedOffAndOn) {
    const Backend& b = GetParam();
    Paths old = b.paths(dir, program("old/sitewarden"));
    ASSERT_TRUE(b.install(old));
    // The new path holds a space, double quotes, an ampersand, a percent and a dollar, all of
    // which the plist and the unit must escape.
    Paths moved = b.paths(dir, program("new place/\"site\" & 100% $x/sitewarden"));
    // check with the moved program still reads the installed file, so it reports the old path and
    // marks it stale.
    Status s = b.check(moved);
    EXPECT_TRUE(s.Installed);
    EXPECT_TRUE(s.Stale);
    EXPECT_EQ(s.Program, old.Program);

    // Uninstall works from the moved Paths because the unit's place does not depend on the
    // program.
    ASSERT_TRUE(b.uninstall(moved));
    s = b.check(moved);
    EXPECT_FALSE(s.Installed);
    EXPECT_FALSE(s.Loaded);
    EXPECT_FALSE(fs::exists(moved.Unit));
    auto on = b.install(moved);
    ASSERT_TRUE(on) << on.error().text();
    s = b.check(moved);
    EXPECT_TRUE(s.Loaded);
    EXPECT_FALSE(s.Stale);
    EXPECT_EQ(s.Program, moved.Program);
}

TEST_P(Agent, InstallRefusesAProgramThatCannotRun) {
    const Backend& b = GetParam();
    // The program is never written, so install must stop before writing a unit or calling the fake
    // service manager.
    Paths p = b.paths(dir, (dir / "missing/sitewarden").string());
    EXPECT_FALSE(b.install(p));
    EXPECT_FALSE(fs::exists(p.Unit));
    EXPECT_TRUE(fakes.calls().empty());
}

// The lambda names each instance by backend, giving test names such as
// Both/Agent.NothingInstalledReportsSo/launchd.
INSTANTIATE_TEST_SUITE_P(Both, Agent, testing::ValuesIn(backends()),
                         [](const testing::TestParamInfo<Backend>& info) { return info.param.name; });

}  // namespace
}  // namespace sitewarden::agent
