// build/sitewarden as a real program: a private X server (Xvfb) and session
// bus, the real web view, the page served through the custom scheme.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;
using namespace sitewarden::test;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: WebKit under Xvfb on a small machine takes seconds to start.
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kExitTimeout = std::chrono::seconds(60);

struct Spawned {
    pid_t pid = -1;
    int out = -1;    // the child's stdout and stderr, when captured
    int extra = -1;  // read end of the child's fd 3, when asked for
};

// fork/exec in a process group of its own. The child's stdout and stderr go
// to a pipe (`capture`) or to `logPath`; with `extraFd` the child gets a pipe
// on fd 3 for handing back a line (Xvfb's display, dbus-daemon's address).
Spawned spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, bool capture,
              const std::string& logPath, bool extraFd) {
    Spawned s;
    int outPipe[2] = {-1, -1};
    int extraPipe[2] = {-1, -1};
    if (capture && pipe2(outPipe, O_CLOEXEC) != 0) return s;
    if (extraFd && pipe2(extraPipe, O_CLOEXEC) != 0) return s;
    int logFd = -1;
    if (!capture) logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        int sink = capture ? outPipe[1] : logFd;
        if (sink >= 0) {
            dup2(sink, 1);
            dup2(sink, 2);
        }
        if (extraFd) dup2(extraPipe[1], 3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // no race with the child's own call
    s.pid = pid;
    if (capture) {
        close(outPipe[1]);
        s.out = outPipe[0];
        fcntl(s.out, F_SETFL, O_NONBLOCK);
    }
    if (extraFd) {
        close(extraPipe[1]);
        s.extra = extraPipe[0];
    }
    if (logFd >= 0) close(logFd);
    return s;
}

// Reads one line from `fd` within `timeout`.
std::optional<std::string> readLine(int fd, Clock::duration timeout) {
    std::string line;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Live (not zombie) processes in process group `pgid`, from /proc.
std::vector<std::string> liveGroupMembers(pid_t pgid) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z') found.push_back(name + " " + stat.substr(0, close + 1));
    }
    return found;
}

// A private X server and session bus, so the web view gets a real desktop
// without touching the machine's own.
class Desktop {
public:
    explicit Desktop(const TempDir& dir) : dir_(dir) {}
    ~Desktop() {
        stopProcess(dbus_);
        stopProcess(xvfb_);
    }

    // Empty on success, else what went wrong.
    std::string start() {
        auto xvfb = lookPath("Xvfb");
        if (!xvfb) return "Xvfb is needed for this test (package xvfb): " + xvfb.error().text();
        auto dbus = lookPath("dbus-daemon");
        if (!dbus) return "dbus-daemon is needed for this test: " + dbus.error().text();

        // -displayfd picks a free display number and tells us which.
        Spawned x = spawn({*xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                          baseEnv(), false, (dir_ / "xvfb.log").string(), true);
        if (x.pid < 0) return "cannot start Xvfb";
        xvfb_ = x.pid;
        auto number = readLine(x.extra, std::chrono::seconds(60));
        close(x.extra);
        if (!number || number->empty()) return "Xvfb did not report a display: " + readText(dir_ / "xvfb.log");
        display_ = ":" + *number;

        std::filesystem::create_directories(dir_ / "bus");
        Spawned d = spawn({*dbus, "--session", "--nofork", "--print-address=3",
                           "--address=unix:dir=" + (dir_ / "bus").string()},
                          baseEnv(), false, (dir_ / "dbus.log").string(), true);
        if (d.pid < 0) return "cannot start dbus-daemon";
        dbus_ = d.pid;
        auto address = readLine(d.extra, std::chrono::seconds(60));
        close(d.extra);
        if (!address || address->empty()) return "dbus-daemon gave no address: " + readText(dir_ / "dbus.log");
        busAddress_ = *address;
        return "";
    }

    const std::string& display() const { return display_; }
    const std::string& busAddress() const { return busAddress_; }

private:
    std::vector<std::string> baseEnv() const {
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        return {"PATH=" + path, "HOME=" + (dir_ / "home").string()};
    }

    const TempDir& dir_;
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
    std::string display_;
    std::string busAddress_;
};

// The application's environment: everything private to the test.
std::vector<std::string> appEnv(const TempDir& dir, const std::string& display, const std::string& bus) {
    for (const char* sub : {"home", "config", "data", "cache", "runtime"})
        std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::vector<std::string> env = {
        "PATH=" + path,
        "HOME=" + (dir / "home").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
        "VANTOR_CONFIG=" + (dir / "store/config.json").string(),
        "VANTOR_BACKUPS=" + (dir / "backups").string(),
        "TMPDIR=" + dir.str(),
    };
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    return env;
}

const std::string kAppBinary = SW_BINARY_DIR "/sitewarden";

// The running application, its output collected as it arrives.
class App {
public:
    App(std::vector<std::string> args, std::vector<std::string> env) {
        args.insert(args.begin(), kAppBinary);
        s_ = spawn(args, env, true, "", false);
    }
    ~App() {
        if (s_.pid > 0) {
            kill(-s_.pid, SIGKILL);
            waitpid(s_.pid, nullptr, 0);
        }
        if (s_.out >= 0) close(s_.out);
    }

    bool started() const { return s_.pid > 0; }
    pid_t pid() const { return s_.pid; }
    const std::string& output() const { return out_; }

    // Waits until `done(output)` holds; false when the time is up or the app ended first.
    template <typename Pred>
    bool waitFor(Pred done, Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            drain(200);
            if (done(out_)) return true;
            if (status_) return false;
            int st = 0;
            if (waitpid(s_.pid, &st, WNOHANG) == s_.pid) {
                status_ = st;
                drain(0);
                return done(out_);
            }
        }
        return false;
    }

    // The wait status once the process has ended, within `timeout`.
    std::optional<int> waitExit(Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        while (!status_ && Clock::now() < deadline) {
            drain(100);
            int st = 0;
            if (waitpid(s_.pid, &st, WNOHANG) == s_.pid) status_ = st;
        }
        if (status_) drain(0);
        return status_;
    }

private:
    void drain(int waitMs) {
        pollfd p{s_.out, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return;
        char buf[8192];
        for (;;) {
            ssize_t n = read(s_.out, buf, sizeof buf);
            if (n <= 0) return;
            out_.append(buf, static_cast<size_t>(n));
        }
    }

    Spawned s_;
    std::string out_;
    std::optional<int> status_;
};

// The paths answered 200, from the request trace lines.
std::set<std::string> servedPaths(const std::string& output) {
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} request GET (\S+) 200$)");
    std::set<std::string> paths;
    std::istringstream in(output);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) paths.insert(m[1]);
    }
    return paths;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

void writeStoreWithSite(const TempDir& dir) {
    writeText(dir / "store/config.json",
              R"({"version":1,"sites":{"shop":{"name":"shop","root":"/srv/shop","schedule":{"last_run":"0001-01-01T00:00:00Z"}}}})");
}

TEST(Window, PageLoadsThroughTheSchemeAndSignalClosesCleanly) {
    TempDir dir;
    Desktop desktop(dir);
    std::string problem = desktop.start();
    ASSERT_EQ(problem, "");
    writeStoreWithSite(dir);

    auto env = appEnv(dir, desktop.display(), desktop.busAddress());
    env.push_back("SITEWARDEN_TRACE_REQUESTS=1");
    App app({}, env);
    ASSERT_TRUE(app.started());

    // The page, its script, and the script's own API call all came back
    // through the scheme handler: the page loaded and its script ran.
    bool loaded = app.waitFor(
        [](const std::string& out) {
            auto served = servedPaths(out);
            return served.count("/") && served.count("/assets/app.js") && served.count("/api/state");
        },
        kStartTimeout);
    ASSERT_TRUE(loaded) << app.output();

    // SIGTERM closes the window the way its close button does.
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    auto status = app.waitExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << app.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app.output();
    EXPECT_EQ(app.output().find("vantor-desktop:"), std::string::npos) << app.output();

    // The web view's helper processes end with the application.
    auto deadline = Clock::now() + kExitTimeout;
    std::vector<std::string> left = liveGroupMembers(app.pid());
    while (!left.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left = liveGroupMembers(app.pid());
    }
    EXPECT_TRUE(left.empty()) << "still running: " << (left.empty() ? "" : left.front());

    // The application data folder and the web view's storage below it are private.
    struct stat st {};
    ASSERT_EQ(stat((dir / "config/vantor-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "config/vantor-desktop/webkit/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Opening the store read nothing it should have changed.
    EXPECT_EQ(readText(dir / "store/config.json"),
              R"({"version":1,"sites":{"shop":{"name":"shop","root":"/srv/shop","schedule":{"last_run":"0001-01-01T00:00:00Z"}}}})");
}

TEST(Window, WithoutDisplayFailsWithOneLinePointingToServe) {
    TempDir dir;
    writeStoreWithSite(dir);
    App app({}, appEnv(dir, "", ""));
    ASSERT_TRUE(app.started());
    auto status = app.waitExit(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << app.output();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);

    auto out = lines(app.output());
    ASSERT_EQ(out.size(), 1u) << app.output();
    EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} vantor-desktop: .+)")))
        << out[0];
    EXPECT_NE(out[0].find("no display"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("sitewarden-serve"), std::string::npos) << out[0];

    // The data folder is found (and made) before the window is tried.
    struct stat st {};
    ASSERT_EQ(stat((dir / "config/vantor-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Window, ArgumentsDoNotChangeTheWindowedStart) {
    TempDir dir;
    // Neither a GTK option nor a misspelt run mode is taken for anything else.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--display=:0"}, {"--Schedule-Pass"}, {"x", "--schedule-pass"}}) {
        App app(args, appEnv(dir, "", ""));
        ASSERT_TRUE(app.started());
        auto status = app.waitExit(kExitTimeout);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1) << args[0];
        EXPECT_NE(app.output().find("no display found"), std::string::npos) << args[0] << ": " << app.output();
    }
}

TEST(Window, WithoutConfigurationFolderFailsAtStart) {
    TempDir dir;
    // No HOME and no XDG_CONFIG_HOME: the data folder cannot be determined.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    App app({}, {"PATH=" + path, "TMPDIR=" + dir.str()});
    ASSERT_TRUE(app.started());
    auto status = app.waitExit(kExitTimeout);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    auto out = lines(app.output());
    ASSERT_EQ(out.size(), 1u) << app.output();
    EXPECT_NE(out[0].find("vantor-desktop: neither $XDG_CONFIG_HOME nor $HOME are defined"), std::string::npos)
        << out[0];
}

}  // namespace

namespace {

// Starts the window against `dir`'s data folder, waits for the page and
// closes it as its close button would; the saved geometry afterwards.
std::optional<sitewarden::Json> runAndClose(const TempDir& dir, const Desktop& desktop) {
    auto env = appEnv(dir, desktop.display(), desktop.busAddress());
    env.push_back("SITEWARDEN_TRACE_REQUESTS=1");
    App app({}, env);
    if (!app.started()) return std::nullopt;
    bool loaded = app.waitFor([](const std::string& out) { return servedPaths(out).count("/api/state") > 0; },
                              kStartTimeout);
    EXPECT_TRUE(loaded) << app.output();
    if (!loaded) return std::nullopt;
    // The start-up hook runs before the page asks for its state; give the
    // window system a moment to apply the move.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(app.pid(), SIGTERM);
    auto status = app.waitExit(kExitTimeout);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.output();
    EXPECT_EQ(app.output().find("save window geometry"), std::string::npos) << app.output();
    auto text = readText(dir / "config/vantor-desktop/window.json");
    auto json = sitewarden::decodeAll(text);
    EXPECT_TRUE(json) << text;
    if (!json) return std::nullopt;
    return *json;
}

TEST(WindowGeometry, SavedFrameIsRestoredAndOffScreenFrameIsNot) {
    TempDir dir;
    Desktop desktop(dir);
    ASSERT_EQ(desktop.start(), "");
    writeStoreWithSite(dir);

    // No file: the defaults, and the frame is written on close.
    auto first = runAndClose(dir, desktop);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("width"), 1280) << first->dump();
    EXPECT_EQ(first->at("height"), 860);
    EXPECT_EQ(first->at("maximised"), false);
    struct stat st {};
    ASSERT_EQ(stat((dir / "config/vantor-desktop/window.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A visible saved frame comes back where and as large as it was.
    writeText(dir / "config/vantor-desktop/window.json",
              R"({"x":310,"y":140,"width":1000,"height":700,"maximised":false})");
    auto restored = runAndClose(dir, desktop);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, (sitewarden::Json{{"x", 310}, {"y", 140}, {"width", 1000}, {"height", 700},
                                           {"maximised", false}}));

    // Off the 1600 by 1000 screen: the size is kept, the position is not.
    writeText(dir / "config/vantor-desktop/window.json",
              R"({"x":1500,"y":140,"width":1000,"height":700,"maximised":false})");
    auto offscreen = runAndClose(dir, desktop);
    ASSERT_TRUE(offscreen);
    EXPECT_EQ(offscreen->at("width"), 1000);
    EXPECT_NE(offscreen->at("x"), 1500) << offscreen->dump();
}

}  // namespace
