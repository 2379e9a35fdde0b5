// Remote commands through a private sshd and the real ssh client.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runner/runner.hpp"
#include "runner/sharedssh.hpp"
#include "runner/transport.hpp"
#include "core/quote.hpp"
#include "support/sshd.hpp"
#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScopedEnv;
using test::SshServer;

// Command lines of live processes (NULs turned into spaces) that mention `needle`.
std::vector<std::string> processesMentioning(const std::string& needle) {
    // Scans every /proc entry whose name is all digits, so each match is a process that existed
    // during the scan; the result is empty when nothing matches.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string statLine;
        std::getline(stat, statLine);
        // The state letter follows ") " after the command name, and rfind finds the last ')' so a
        // name that contains ')' still parses: in "123 (sleep) S 1", close is 10 and statLine[12]
        // is 'S'.
        auto close = statLine.rfind(')');
        // Zombies are skipped because they have finished their work and no longer count as live.
        if (close == std::string::npos || close + 2 >= statLine.size() || statLine[close + 2] == 'Z') continue;
        std::ifstream f(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The needle is matched against the raw NUL-separated argv, before the NULs are turned
        // into spaces.
        if (cmdline.find(needle) == std::string::npos) continue;
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(name + ": " + cmdline);
    }
    return found;
}

// Live processes whose process group is `pgid`.
int groupMembers(pid_t pgid) {
    // A non-numeric /proc entry has no stat file, so its getline fails and the entry is skipped.
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // After ") " the fields are the state, the parent pid and the process group, read in that
        // order.
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid, pgrp;
        // A process is counted only when its whole parse succeeds, its group equals pgid and it is
        // not a zombie; zero therefore means no live process is left in that group.
        if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z') ++n;
    }
    return n;
}

template <typename F>
bool eventually(F pred, std::chrono::milliseconds within) {
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

class TransportTest : public ::testing::Test {
protected:
    // Each test gets its own freshly started sshd, and an ASSERT failure here stops the test
    // before its body runs.
    void SetUp() override {
        auto started = SshServer::start();
        ASSERT_TRUE(started) << started.error().text();
        server = std::move(*started);
        // PATH and HOME are taken from the server, so the ssh client and its configuration come
        // from the test setup; SSH_AUTH_SOCK is given null.
        path.emplace("PATH", server->searchPath().c_str());
        home.emplace("HOME", server->home().c_str());
        agent.emplace("SSH_AUTH_SOCK", nullptr);
    }

    // Both streams are captured so tests can compare exact output, and the default context ends
    // the command after 30 seconds.
    Outcome runRemote(const std::string& line, const ContextPtr& ctx = Context::withTimeout(nullptr, 30s)) {
        Command cmd = runner::remoteCommand(server->site(work.str()), line);
        cmd.stdoutTo = Output::captured();
        cmd.stderrTo = Output::captured();
        return cmd.run(ctx);
    }

    test::TempDir work;
    std::unique_ptr<SshServer> server;
    // Held in the fixture, so these environment settings last for the whole test.
    std::optional<ScopedEnv> path, home, agent;
};

TEST_F(TransportTest, SpecialCharactersArriveAsExactlyThoseBytes) {
    const std::string pwned = (work / "pwned").string();
    // Each word tries a different kind of shell syntax; the four "touch" words would create pwned1
    // to pwned4 if the remote shell ran them instead of passing them through as data.
    const std::vector<std::string> words = {
        "it's",
        "\"double\" quotes",
        "$(touch " + pwned + "1)",
        "`touch " + pwned + "2`",
        "a; touch " + pwned + "3",
        "b && touch " + pwned + "4",
        "first line\nsecond line",
        "  spaced   out  ",
        "-n",
        "*",
        "",
        "$HOME ${PATH} \\back\\slash | > < & # ~ !",
        "'\"'\"'",
    };
    // The output path contains an apostrophe, so the redirect target's quoting is tested as well
    // as the arguments.
    const std::string out = (work / "it's the argv").string();
    // printf '%s\0' writes each argument followed by a NUL, so the file holds exactly the argv the
    // remote printf received, including the empty word.
    auto res = runRemote("printf '%s\\0' " + shellJoin(words) + " > " + shellQuote(out));
    ASSERT_TRUE(res.ok()) << res.status.error().text() << "\n" << res.err << "\nsshd:\n" << server->log();

    std::string want;
    for (const auto& w : words) want += w + std::string(1, '\0');
    EXPECT_EQ(test::readText(out), want);
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(fs::exists(pwned + std::to_string(i))) << i;
    // stdout is empty because everything printf wrote went to the file.
    EXPECT_EQ(res.out, "");
}

TEST_F(TransportTest, ExitStatusAndOutputsComeBack) {
    auto res = runRemote("echo out; echo err >&2; exit 7");
    // A nonzero remote exit makes the outcome not ok, and its error carries the remote status (7
    // here).
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status.error().exitStatus(), 7);
    EXPECT_EQ(res.out, "out\n");
    EXPECT_EQ(res.err, "err\n");
}

TEST_F(TransportTest, CancellingEndsLocalSshAndTheRemoteWork) {
    // Unique names, so the remote processes can be found among this
    // machine's, which is also the server.
    const std::string started = (work / "started").string();
    const std::string marker = (work / "marker").string();
    // A sleep between 4 and 5 seconds whose digits include this pid; with pid 1234 it is
    // "4.12341", a string no other process on the machine is likely to show.
    const std::string sleepFor = "4." + std::to_string(::getpid()) + "1";
    auto ctx = Context::withCancel(nullptr);
    Command cmd = runner::remoteCommand(server->site(work.str()),
                                        "touch " + shellQuote(started) + "; sleep " + sleepFor + "; touch " +
                                            shellQuote(marker));
    cmd.stderrTo = Output::captured();
    pid_t sshPid = -1;
    // Records the local ssh pid so its process group can be checked after cancellation.
    cmd.onStart = [&](int pid) { sshPid = pid; };

    Outcome res;
    Clock::time_point cancelledAt;
    std::thread runner([&] { res = cmd.run(ctx); });
    // The started file proves the remote shell reached the sleep before the cancel is sent.
    bool remoteStarted = eventually([&] { return fs::exists(started); }, 10s);
    cancelledAt = Clock::now();
    ctx->cancel();
    runner.join();
    auto took = Clock::now() - cancelledAt;
    ASSERT_TRUE(remoteStarted) << res.err << "\nsshd:\n" << server->log();

    // The run must return within a second of the cancel, well before the remote sleep would end.
    EXPECT_LT(took, 1s);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.status.error().canceled()) << res.status.error().text();
    ASSERT_GT(sshPid, 0);
    // Uses the ssh pid as the group id; zero means that neither ssh nor anything else left in that
    // group is still alive.
    EXPECT_EQ(groupMembers(sshPid), 0);

    // The server notices the closed connection and ends the session's work.
    EXPECT_TRUE(eventually([&] { return processesMentioning(sleepFor).empty(); }, 3s))
        << testing::PrintToString(processesMentioning(sleepFor));
    // No process mentions the marker, because the final touch never starts.
    EXPECT_TRUE(processesMentioning(marker).empty()) << testing::PrintToString(processesMentioning(marker));
    // Past the moment the work would have finished.
    std::this_thread::sleep_for(4500ms - (Clock::now() - cancelledAt));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TransportTest, WatchdogLeavesNothingBehindAfterNormalCommands) {
    const std::string token = "sw-quiet-" + std::to_string(::getpid());
    auto t0 = Clock::now();
    // ":" does nothing but puts the token into the remote shell's command line, so its processes
    // can be found in /proc.
    auto res = runRemote(": " + token + "; echo done");
    ASSERT_TRUE(res.ok()) << res.err;
    EXPECT_EQ(res.out, "done\n");
    // The watchdog never holds the channel open: a held channel lasts until
    // the 30-second deadline, so the bound leaves room for a loaded machine.
    EXPECT_LT(Clock::now() - t0, 20s);
    EXPECT_TRUE(eventually([&] { return processesMentioning(token).empty(); }, 3s))
        << testing::PrintToString(processesMentioning(token));
}

// Counts successful logins by counting "Accepted publickey" lines in the sshd log; each search
// starts one byte past the previous match.
int logins(const SshServer& server) {
    int n = 0;
    const std::string log = server.log();
    for (size_t at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
        ++n;
    return n;
}

TEST_F(TransportTest, SharedConnectionLogsInOnceForCommandsRunningTogether) {
    const config::Site site = server->site(work.str());
    const int before = logins(*server);
    std::string socket, dir;
    {
        auto shared = runner::SharedConnection::open(Context::withTimeout(nullptr, 30s), site);
        ASSERT_FALSE(shared->socket().empty()) << server->log();
        socket = shared->socket();
        dir = fs::path(socket).parent_path().string();
        // The socket's directory must grant all permissions to the owner and none to the group or
        // others.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        // Opening the shared connection costs exactly one login.
        EXPECT_EQ(logins(*server), before + 1);

        std::vector<Outcome> results(6);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] {
                Command cmd = runner::remoteCommand(site, "echo " + std::to_string(i) + "; exit " + std::to_string(i),
                                                    shared->socket());
                cmd.stdoutTo = Output::captured();
                cmd.stderrTo = Output::captured();
                results[i] = cmd.run(Context::withTimeout(nullptr, 30s));
            });
        for (auto& t : threads) t.join();
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
            // Only index 0 exits with status 0, so only it is ok; every other command carries its
            // index as the exit status.
            if (i == 0) EXPECT_TRUE(results[i].ok()) << results[i].err;
            else EXPECT_EQ(results[i].status.error().exitStatus(), static_cast<int>(i));
        }
        // WP-CLI reads through a Runner take the same way.
        (void)shared->through(runner::Runner{}).wpOutput(Context::withTimeout(nullptr, 30s), site, {"--version"});
        // Still one login after six commands and a WP-CLI call, which shows they all went over the
        // shared connection.
        EXPECT_EQ(logins(*server), before + 1) << server->log();
    }
    // Leaving the scope destroys the SharedConnection; the test then expects the socket directory
    // gone and no process mentioning the socket path.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(eventually([&] { return processesMentioning(socket).empty(); }, 3s))
        << testing::PrintToString(processesMentioning(socket));
}

TEST_F(TransportTest, SharedConnectionThatCannotLogInSharesNothing) {
    // A port with nothing listening, used by the connection-refused case.
    const int closed = SshServer::unusedPort();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int port;
        std::string words;
    };
    const Case cases[] = {
        {"refused key", [&] { server->refuseKey(); }, 0, "Permission denied (publickey)."},
        {"unknown host key", [&] { server->forgetHostKey(); }, 0, "Host key verification failed."},
        {"unreachable port", [] {}, closed, "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trust and key acceptance are restored before each case, so one case's arrange step
        // cannot affect the next.
        server->trustHostKey();
        server->acceptKey();
        c.arrange();
        config::Site site = server->site(work.str());
        if (c.port) site.Port = c.port;
        auto t0 = Clock::now();
        auto shared = runner::SharedConnection::open(Context::withTimeout(nullptr, 30s), site);
        // The master's failure ends the wait; it is not sat out.
        EXPECT_LT(Clock::now() - t0, 8s);
        // An empty socket shows that the shared connection failed and nothing is shared.
        EXPECT_EQ(shared->socket(), "");
        // Each command then fails with ssh's own words, as without sharing.
        auto got = shared->through(runner::Runner{}).wpOutput(Context::withTimeout(nullptr, 30s), site,
                                                              {"option", "get", "home"});
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().text().find(c.words), std::string::npos) << got.error().text();
    }
    // Restored after the loop so the fixture's server is left usable.
    server->trustHostKey();
    server->acceptKey();
}

TEST_F(TransportTest, CancellingEndsTheSharedConnectionAndItsRemoteWork) {
    const std::string started = (work / "started").string();
    const std::string marker = (work / "marker").string();
    const std::string sleepFor = "4." + std::to_string(::getpid()) + "2";
    auto ctx = Context::withCancel(nullptr);
    // The same cancellable context drives both the master connection and the command, so one
    // cancel ends both.
    auto shared = runner::SharedConnection::open(ctx, server->site(work.str()));
    ASSERT_FALSE(shared->socket().empty());
    Command cmd = runner::remoteCommand(server->site(work.str()),
                                        "touch " + shellQuote(started) + "; sleep " + sleepFor + "; touch " +
                                            shellQuote(marker),
                                        shared->socket());
    cmd.stderrTo = Output::captured();
    Outcome res;
    std::thread runner([&] { res = cmd.run(ctx); });
    bool remoteStarted = eventually([&] { return fs::exists(started); }, 10s);
    auto cancelledAt = Clock::now();
    ctx->cancel();
    runner.join();
    ASSERT_TRUE(remoteStarted) << res.err;
    EXPECT_LT(Clock::now() - cancelledAt, 1s);
    EXPECT_TRUE(res.status.error().canceled()) << res.status.error().text();
    // The master ended with the context, so the server's watchdog ends the work.
    EXPECT_TRUE(eventually([&] { return processesMentioning(sleepFor).empty(); }, 3s))
        << testing::PrintToString(processesMentioning(sleepFor));
    std::this_thread::sleep_for(4500ms - (Clock::now() - cancelledAt));
    EXPECT_FALSE(fs::exists(marker));
}

// A newer client adds these lines on every connection to an older server;
// this OpenSSH does not, so they are put in front of its real words.
constexpr const char* kPQWarning =
    "** WARNING: connection is not using a post-quantum key exchange algorithm.\n"
    "** This session may be vulnerable to \"store now, decrypt later\" attacks.\n"
    "** The server may need to be upgraded. See https://openssh.com/pq.html\n";

// Each case breaks the login in a different way and expects ssh's own message in the error text.
TEST_F(TransportTest, SshFailuresCarrySshsOwnWords) {
    const std::string port = std::to_string(server->port());
    const std::string user = server->user();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<config::Site()> site;
        std::vector<std::string> words;
    };
    const int closed = SshServer::unusedPort();
    const Case cases[] = {
        {"unknown host key", [&] { server->forgetHostKey(); }, [&] { return server->site(work.str()); },
         {"Host key verification failed."}},
        {"refused key", [&] { server->refuseKey(); }, [&] { return server->site(work.str()); },
         {user + "@127.0.0.1: Permission denied (publickey)."}},
        {"unreachable port", [] {},
         [&] {
             auto s = server->site(work.str());
             s.Port = closed;
             return s;
         },
         {"ssh: connect to host 127.0.0.1 port " + std::to_string(closed) + ": Connection refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->trustHostKey();
        server->acceptKey();
        c.arrange();
        auto log = std::make_shared<runner::LogBuffer>();
        auto runner = runner::Runner::logTo(log);
        auto got = runner.wpOutput(Context::withTimeout(nullptr, 30s), c.site(), {"option", "get", "home"});
        ASSERT_FALSE(got);
        const Error& e = got.error();
        // 255 is the status the ssh client uses for its own failures, as opposed to a remote
        // command's exit status.
        EXPECT_EQ(e.exitStatus(), 255);
        EXPECT_TRUE(e.text().starts_with("exit status 255: ")) << e.text();
        for (const auto& w : c.words) EXPECT_NE(e.text().find(w), std::string::npos) << e.text();
        // No "**" may appear in the error text, so warning lines of that form never show up in
        // error messages.
        EXPECT_EQ(e.text().find("**"), std::string::npos) << e.text();
        // The runner's log must stay empty; the failure shows up only in the returned error.
        EXPECT_EQ(log->text(), "");

        // The same failure as a newer client would print it.
        Command cmd = runner::remoteCommand(c.site(), "true");
        cmd.stderrTo = Output::captured();
        auto res = cmd.run(Context::withTimeout(nullptr, 30s));
        ASSERT_FALSE(res.ok());
        std::string sshWords = trimSpace(res.err);
        // Adds the warning lines in front of the real stderr; the expected text equals the clean
        // output, so commandError must remove those lines and trim the rest.
        Error noisy = runner::commandError(res.status.error(), kPQWarning + res.err);
        EXPECT_EQ(noisy.text(), "exit status 255: " + sshWords);
    }
    server->trustHostKey();
    server->acceptKey();
    // Confirms the server works again once trust and key acceptance are restored.
    EXPECT_TRUE(runRemote("true").ok());
}

}  // namespace
}  // namespace sitewarden
