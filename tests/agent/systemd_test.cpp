// The systemd agent: its units checked by the real systemd-analyze where
// the machine has it, switched through a fake systemctl.
#include "agent/systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/command.hpp"
#include "core/json.hpp"
#include "support/executable.hpp"
#include "support/fakes.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::agent::systemd {
namespace {

using test::FakePrograms;
using test::ScopedEnv;
using test::TempDir;
using test::readText;
using test::writeText;
namespace fs = std::filesystem;

// Sets up fake programs under fakes/ and points XDG_CONFIG_HOME at the temp config folder; the
// fake systemctl keeps what it has loaded and started in fakes/systemctl-state.
struct Fixture {
    TempDir dir;
    FakePrograms fakes{dir / "fakes"};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    Paths paths = resolve((dir / "config").string(), (dir / "config/vantor-desktop").string(),
                          test::writeExecutable(dir / "opt/sitewarden/sitewarden"));

    fs::path state() const { return dir / "fakes/systemctl-state"; }
    // Counts the timer starts logged by the fake systemctl, one per line of the starts file, or 0
    // when nothing has started yet.
    int starts() const {
        if (!fs::exists(state() / "starts")) return 0;
        std::string text = readText(state() / "starts");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

// The text systemd-analyze prints for our units; nullopt when it is missing.
std::optional<Outcome> analyze(const TempDir& dir, const std::vector<std::string>& units) {
    auto tool = lookPath("systemd-analyze");
    if (!tool) return std::nullopt;
    // systemd-analyze --user needs a runtime folder. It is made owner-only and kept inside the
    // temp dir, like HOME and the config folder, so no unit of the real user is consulted.
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    std::vector<std::string> args = {*tool, "verify", "--user"};
    args.insert(args.end(), units.begin(), units.end());
    // The environment is replaced whole, with a short PATH. combinedOutput merges both output
    // streams under a 60-second limit.
    Command c{.args = args,
              .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                              "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                              "XDG_CONFIG_HOME=" + (dir / "config").string()}};
    return c.combinedOutput(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
}

// Without systemd-analyze the caller skips its test. When CI is set in the environment, the
// missing tool is also recorded as a failure.
bool requireAnalyze() {
    if (lookPath("systemd-analyze")) return true;
    if (std::getenv("CI")) ADD_FAILURE() << "systemd-analyze is needed in CI (package systemd)";
    return false;
}

// Both unit files sit side by side in config/systemd/user, the log goes in the app folder, and the
// domain is left empty.
TEST(Systemd, ResolvePlacesTheUnitsInTheUsersSystemdFolder) {
    Paths p = resolve("/home/ann/.config", "/home/ann/.config/vantor-desktop", "/opt/sitewarden");
    EXPECT_EQ(p.Unit, "/home/ann/.config/systemd/user/com.sitewarden.schedule.service");
    EXPECT_EQ(timerPath(p), "/home/ann/.config/systemd/user/com.sitewarden.schedule.timer");
    EXPECT_EQ(p.Log, "/home/ann/.config/vantor-desktop/agent.log");
    EXPECT_EQ(p.Domain, "");
}

// The program path has a space, so ExecStart quotes it. In the Environment line the whole
// assignment is quoted, the inner quotes get backslashes and % is doubled to %%; both output
// streams are appended to the log.
TEST(Systemd, UnitsSayWhatToRunAndWhen) {
    Paths p = resolve("/home/ann/.config", "/home/ann/.config/vantor-desktop", "/opt/site warden/sitewarden");
    p.Env = {{"VANTOR_CONFIG", "/home/ann/100% \"mine\"/config.json"}};
    auto service = renderService(p);
    ASSERT_TRUE(service) << service.error().text();
    EXPECT_EQ(*service,
              "# Written by Sitewarden; switching the background agent off removes it.\n"
              "[Unit]\n"
              "Description=Sitewarden scheduled backups\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=\"/opt/site warden/sitewarden\" --schedule-pass\n"
              "Environment=\"VANTOR_CONFIG=/home/ann/100%% \\\"mine\\\"/config.json\"\n"
              "StandardOutput=append:/home/ann/.config/vantor-desktop/agent.log\n"
              "StandardError=append:/home/ann/.config/vantor-desktop/agent.log\n");
    // OnActiveSec=0 fires the service as soon as the timer is activated, and OnUnitActiveSec=900s
    // repeats it 900 seconds after each activation. WantedBy=timers.target is what enable hooks
    // the timer into.
    EXPECT_EQ(renderTimer(),
              "# Written by Sitewarden; switching the background agent off removes it.\n"
              "[Unit]\n"
              "Description=Sitewarden scheduled backups every 15 minutes\n"
              "\n"
              "[Timer]\n"
              "OnActiveSec=0\n"
              "OnUnitActiveSec=900s\n"
              "Unit=com.sitewarden.schedule.service\n"
              "\n"
              "[Install]\n"
              "WantedBy=timers.target\n");
}

// A path with only spaces, % or $ is quoted in place, with % doubled. One holding a double quote,
// backslash, single quote or tab is passed as an argument to /usr/bin/env instead, where backslash
// and quote are escaped and $ is doubled as well. Every form must read back through programIn to
// the same path.
TEST(Systemd, ProgramsWithQuotesOrBackslashesStartThroughEnv) {
    struct Case {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/a b/sitewarden", "\"/opt/a b/sitewarden\" --schedule-pass"},
        {"/opt/100%/sitewarden", "\"/opt/100%%/sitewarden\" --schedule-pass"},
        {"/opt/$HOME/sitewarden", "\"/opt/$HOME/sitewarden\" --schedule-pass"},
        {"/opt/\"q\"/sitewarden", "/usr/bin/env \"/opt/\\\"q\\\"/sitewarden\" --schedule-pass"},
        {"/opt/b\\s/$x%/sitewarden", "/usr/bin/env \"/opt/b\\\\s/$$x%%/sitewarden\" --schedule-pass"},
        {"/opt/it's/sitewarden", "/usr/bin/env \"/opt/it's/sitewarden\" --schedule-pass"},
        {"/opt/tab\there/sitewarden", "/usr/bin/env \"/opt/tab\\there/sitewarden\" --schedule-pass"},
    };
    for (const auto& c : cases) {
        auto exec = execStart(c.program);
        ASSERT_TRUE(exec) << c.program << ": " << exec.error().text();
        EXPECT_EQ(*exec, c.exec);
        EXPECT_EQ(programIn("[Service]\nExecStart=" + *exec + "\n"), c.program);
    }
}

TEST(Systemd, ProgramsSystemdCannotStartAreRefused) {
    // Three paths get no ExecStart: a bare name with no folder, a path that would need env yet
    // holds =, and one with a byte that is not valid UTF-8.
    for (std::string program : {std::string("sitewarden"), std::string("/opt/a=\"b\"/sitewarden"),
                                std::string("/opt/\xfe/sitewarden")}) {
        auto exec = execStart(program);
        EXPECT_FALSE(exec) << program;
    }
    // The newline sits in the log folder, which goes into the StandardOutput and StandardError
    // lines, so the whole service is refused.
    Paths p = resolve("/c", "/c/app\nlog", "/opt/sitewarden");  // would end the line
    EXPECT_FALSE(renderService(p));
}

TEST(Systemd, SplitWordsUnquotesLikeSystemd) {
    EXPECT_EQ(splitWords(R"(  "a b" 'c d' e\sf "\x41\101\u00e9\n" plain)"),
              (std::vector<std::string>{"a b", "c d", "e f", "AA\u00e9\n", "plain"}));
}

// systemd-analyze itself finds the program we meant: it reports a command
// that does not exist, and refuses names it cannot start.
TEST(Systemd, RealSystemdAcceptsTheUnitsAndFindsTheProgram) {
    if (!requireAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    // n numbers the unit pairs check1, check2 and so on.
    int n = 0;
    std::vector<std::string> units, direct, programs;
    // Each name puts one character that needs escaping into the program's folder. The log folder
    // holds % and the Env values hold %, quotes and $.
    for (std::string name : {"plain", "with space", "a&b", "100%", "d$x", "semi;colon", "caf\u00e9",
                             "quote\"d", "back\\slash", "it's"}) {
        std::string program = test::writeExecutable(dir / "bin" / name / "sitewarden");
        programs.push_back(program);
        Paths p = resolve((dir / "config").string(), (dir / "log dir%").string(), program);
        p.Env = {{"VANTOR_CONFIG", (dir / "100% \"cfg\"/config.json").string()}, {"VANTOR_BACKUPS", "/b $x"}};
        auto service = renderService(p);
        ASSERT_TRUE(service) << name << ": " << service.error().text();
        EXPECT_EQ(programIn(*service), program);
        std::string unit = "check" + std::to_string(++n);
        writeText(dir / "units" / (unit + ".service"), *service);
        // The timer text is rendered twice: once to copy and edit, and once only to find where
        // kServiceName sits, which is then swapped for this pair's service name.
        writeText(dir / "units" / (unit + ".timer"),
                  renderTimer().replace(renderTimer().find(kServiceName), std::string(kServiceName).size(),
                                        unit + ".service"));
        units.push_back((dir / "units" / (unit + ".service")).string());
        units.push_back((dir / "units" / (unit + ".timer")).string());
        // A service that runs its program directly is set aside; units.size() - 2 is the service
        // just pushed, one place before its timer.
        if (service->find("ExecStart=/usr/bin/env") == std::string::npos) direct.push_back(units[units.size() - 2]);
    }
    // Every unit must pass verify with no output at all, not even a warning.
    auto out = analyze(dir, units);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ok()) << out->out;
    EXPECT_EQ(out->out, "");

    // The same units naming programs that are not there are reported, so the
    // check above did look for each program where we meant it to be.
    for (const auto& program : programs) fs::remove(program);
    // Only the direct units are checked again: in the env form the command verify looks at is env
    // itself, which is still present.
    auto missing = analyze(dir, direct);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->ok());
    size_t reported = 0;
    // Counts each "is not executable" report by moving one character past every match. One report
    // per direct unit shows each program was looked up at the path meant.
    for (size_t at = 0; (at = missing->out.find("is not executable", at)) != std::string::npos; ++at) ++reported;
    EXPECT_EQ(reported, direct.size()) << missing->out;
    // And a quote in the program's own place is refused, which env avoids.
    writeText(dir / "units/refused.service",
              "[Service]\nType=oneshot\nExecStart=\"" + (dir / "bin/quote\\\"d/sitewarden").string() + "\"\n");
    // The program is put back at that path, so the refusal comes from the quote and not from a
    // missing file.
    test::writeExecutable(dir / "bin/quote\"d/sitewarden");
    auto refused = analyze(dir, {(dir / "units/refused.service").string()});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok());
    EXPECT_NE(refused->out.find("special characters"), std::string::npos) << refused->out;
}

// Two installs must leave exactly the service and timer files, both at 0644.
TEST(Systemd, InstallTwiceLeavesOneTimerAndOneService) {
    Fixture f;
    ASSERT_TRUE(systemd::install(f.paths));
    auto again = systemd::install(f.paths);
    ASSERT_TRUE(again) << again.error().text();

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(f.paths.Unit).parent_path()))
        files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{kServiceName, kTimerName}));
    for (const auto& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat((fs::path(f.paths.Unit).parent_path() / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // The manager was reloaded after the files were written.
    EXPECT_EQ(readText(f.state() / "loaded" / kServiceName), readText(f.paths.Unit));
    EXPECT_EQ(readText(f.state() / "loaded" / kTimerName), renderTimer());
    // Each switch-on starts the timer afresh, so a pass runs at once.
    EXPECT_EQ(f.starts(), 2);

    // Each install disables the timer, reloads the manager, then enables and starts the timer, so
    // the six calls repeat this pattern twice; want[i % 3] picks the matching step.
    std::vector<std::vector<std::string>> want = {
        {"--user", "disable", "--now", kTimerName},
        {"--user", "daemon-reload"},
        {"--user", "enable", "--now", kTimerName},
    };
    auto calls = f.fakes.calls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, want[i % 3]) << i;

    Status s = systemd::check(f.paths);
    EXPECT_TRUE(s.Installed);
    EXPECT_TRUE(s.Loaded);
    EXPECT_EQ(s.Program, f.paths.Program);
    EXPECT_FALSE(s.Stale);
}

TEST(Systemd, FailedEnableCarriesSystemctlsWords) {
    Fixture f;
    // The fake answers any enable call with this stderr and exit status 1. The error must be the
    // command name followed by that text, without its trailing newline.
    f.fakes.answer("systemctl", "--user enable *", "", "Failed to enable unit: Unit " + std::string(kTimerName) +
                                                          " is masked.\n", 1);
    auto on = systemd::install(f.paths);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().text(), "systemctl enable: Failed to enable unit: Unit " + std::string(kTimerName) +
                                     " is masked.");
}

}  // namespace
}  // namespace sitewarden::agent::systemd
