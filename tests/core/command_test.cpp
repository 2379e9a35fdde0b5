/*
 * Runs real child processes through Command to pin its behaviour. It covers how exit codes,
 * signals and launch failures become errors, and how a cancelled or expired Context kills the
 * whole process group. It checks stdin fed from text, a file or a reader callback while output is
 * drained, plus captured, merged and streamed output, environment, working folder and PATH lookup.
 * Most tests go through /bin/sh -c so one string can start background grandchildren, write pid
 * files or signal the shell itself. Helpers poll a condition with a time limit rather than
 * sleeping a fixed time.
 */
#include "core/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// The script is one argument to sh -c, so shell syntax such as &, $$ and redirections works inside
// it.
Command sh(std::string script) { return Command{.args = {"/bin/sh", "-c", std::move(script)}}; }

// Deterministic text of any size: character i is 'a' + (7i + i/251) mod 26. So i=0 gives 'a', i=1
// gives 'h', and i=251 gives (1757+1) mod 26 = 16, 'q'. The i/251 term shifts the 26-character
// cycle, and bigText(5) equals the first five bytes of any longer call.
std::string bigText(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Gone or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
    // Signal 0 only probes existence; ESRCH means gone, while any other failure counts as still
    // present.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The state letter follows ") " after the parenthesised command name; searching from the right
    // copes with names containing ')'. For "123 (sleep) Z ...", close is 10 and 'Z' sits at 12.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <typename F>
bool eventually(F pred, std::chrono::milliseconds within) {
    auto end = Clock::now() + within;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Waits up to 5 s for the shell to write a positive pid; returns 0 if that never happens, which
// callers reject with ASSERT_GT.
pid_t readPid(const std::filesystem::path& file) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream f(file);
        return static_cast<bool>(f >> pid) && pid > 0;
    }, 5000ms);
    return pid;
}

TEST(CommandTest, ExitStatusToldApartFromSignals) {
    struct Case {
        std::string script;
        std::string text;  // empty: success
        std::optional<int> exit;
        std::optional<int> signal;
    };
    // kill ... $$ signals the shell itself, so the command ends by that signal rather than an exit
    // code; ulimit -c 0 keeps the SIGSEGV from dumping a core file.
    const Case cases[] = {
        {"exit 0", "", std::nullopt, std::nullopt},
        {"exit 3", "exit status 3", 3, std::nullopt},
        {"kill -TERM $$", "signal: terminated", std::nullopt, SIGTERM},
        {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", std::nullopt, SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto res = sh(c.script).run(Context::background());
        if (c.text.empty()) {
            EXPECT_TRUE(res.ok());
            continue;
        }
        ASSERT_FALSE(res.ok());
        const Error& e = res.status.error();
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.exitStatus(), c.exit);
        EXPECT_EQ(e.signal(), c.signal);
        // A signal sent from inside the child is not reported as cancellation.
        EXPECT_FALSE(e.canceled());
    }
}

struct KillCase {
    const char* name;
    bool useDeadline;
};

TEST(CommandTest, ContextEndKillsWholeGroup) {
    // The same run ended two ways: an explicit cancel, or a 300 ms deadline that fires by itself.
    for (auto kc : {KillCase{"cancel", false}, KillCase{"deadline", true}}) {
        SCOPED_TRACE(kc.name);
        TempDir tmp;
        auto pidfile = tmp / "pid";
        auto ctx = kc.useDeadline ? Context::withTimeout(nullptr, 300ms) : Context::withCancel(nullptr);
        // The background sleep is a grandchild the shell waits on; it is gone afterwards only if
        // the kill reaches the whole process group, not just the shell.
        Command cmd = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
        auto start = Clock::now();
        // run blocks, so it goes on another thread while this one waits for the pid file and
        // cancels.
        auto fut = std::async(std::launch::async, [&] { return cmd.run(ctx); });

        // Reading the pid first makes sure sleep has started before the context ends.
        pid_t grandchild = readPid(pidfile);
        ASSERT_GT(grandchild, 0);
        auto killedAt = Clock::now();
        if (!kc.useDeadline) ctx->cancel();
        ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
        auto res = fut.get();
        auto end = Clock::now();

        ASSERT_FALSE(res.ok());
        const Error& e = res.status.error();
        EXPECT_EQ(e.text(), "signal: killed");
        EXPECT_EQ(e.signal(), SIGKILL);
        // Both ways report SIGKILL; the cause is told apart only by canceled versus
        // deadlineExceeded.
        EXPECT_EQ(e.canceled(), !kc.useDeadline);
        EXPECT_EQ(e.deadlineExceeded(), kc.useDeadline);
        // The deadline case is timed from the start because it fires 300 ms in; the cancel case is
        // timed from the cancel call. Each gets a 1 s margin.
        if (kc.useDeadline)
            EXPECT_LT(end - start, 300ms + 1s);
        else
            EXPECT_LT(end - killedAt, 1s);
        EXPECT_TRUE(eventually([&] { return processGone(grandchild); }, 1000ms));
    }
}

TEST(CommandTest, DoneContextDoesNotStart) {
    auto ctx = Context::withCancel(nullptr);
    ctx->cancel();
    bool started = false;
    Command cmd = sh("exit 0");
    cmd.onStart = [&](int) { started = true; };
    auto res = cmd.run(ctx);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.status.error().canceled());
    // An already cancelled context fails before anything is started: onStart is not called and pid
    // stays -1.
    EXPECT_FALSE(started);
    EXPECT_EQ(res.pid, -1);
}

TEST(CommandTest, LargeStdinThroughCat) {
    TempDir tmp;
    // 6 << 20 is 6,291,456 bytes, far above a pipe buffer, so cat stalls unless stdout is drained
    // while stdin is still being written. The 30 s timeout turns a deadlock into a failure rather
    // than a hang.
    const std::string data = bigText(6 << 20);
    test::writeText(tmp / "in", data);

    std::string rest = data;
    // Hands out 100,000-byte slices: 62 full ones and a last of 91,456, then empty strings once
    // rest is used up. The run must read that as end of input for cat to finish.
    auto reader = [&]() -> Result<std::string> {
        std::string chunk = rest.substr(0, 100000);
        rest.erase(0, chunk.size());
        return chunk;
    };
    struct Source {
        const char* name;
        Input in;
    };
    Source sources[] = {{"text", Input::text(data)},
                        {"file", Input::file((tmp / "in").string())},
                        {"reader", Input::from(reader)}};
    // Each Input is used once; the reader source consumes rest and could not feed a second run.
    for (auto& src : sources) {
        SCOPED_TRACE(src.name);
        Command cmd{.args = {"cat"}, .stdinFrom = src.in, .stdoutTo = Output::captured()};
        auto res = cmd.run(Context::withTimeout(nullptr, 30s));
        ASSERT_TRUE(res.ok()) << res.status.error().text();
        EXPECT_EQ(res.out.size(), data.size());
        // Comparing with == inside EXPECT_TRUE avoids printing two 6 MiB strings on a mismatch.
        EXPECT_TRUE(res.out == data);
    }
}

TEST(CommandTest, ReaderErrorFailsTheRun) {
    int calls = 0;
    Command cmd{.args = {"cat"},
                .stdinFrom = Input::from([&]() -> Result<std::string> {
                    // The first call succeeds and every later call fails, so the error arrives
                    // after cat has already echoed one chunk.
                    if (calls++ == 0) return std::string("part\n");
                    return fail("disk gone");
                }),
                .stdoutTo = Output::captured()};
    auto res = cmd.run(Context::background());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status.error().text(), "read stdin: disk gone");
    // Output produced before the failure is kept in the result.
    EXPECT_EQ(res.out, "part\n");
}

TEST(CommandTest, ChildClosingStdinEarlyIsNotAnError) {
    // head exits after 5 bytes, so most of the 4 MiB write hits a closed pipe; that write failure
    // must not fail a run whose child exited 0.
    Command cmd{.args = {"head", "-c", "5"},
                .stdinFrom = Input::text(bigText(4 << 20)),
                .stdoutTo = Output::captured()};
    auto res = cmd.run(Context::background());
    ASSERT_TRUE(res.ok()) << res.status.error().text();
    EXPECT_EQ(res.out, bigText(5));
}

TEST(CommandTest, MissingStdinFileFails) {
    Command cmd{.args = {"cat"}, .stdinFrom = Input::file("/nonexistent/sw-input")};
    auto res = cmd.run(Context::background());
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.status.error().notFound());
    // A failed open reports the path and the system message and sets notFound.
    EXPECT_EQ(res.status.error().text(), "open /nonexistent/sw-input: no such file or directory");
}

TEST(CommandTest, EnvAndDirAreHonoured) {
    TempDir tmp;
    test::ScopedEnv inherited("SW_CMD_TEST_INHERITED", "from-parent");
    const std::string script = "printf '%s|%s|%s' \"$SW_CMD_TEST_OWN\" \"$SW_CMD_TEST_INHERITED\" \"$(pwd -P)\"";

    Command own = sh(script);
    // A set env replaces the parent's environment entirely, which is why the inherited variable
    // reads empty below.
    own.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "SW_CMD_TEST_OWN=mine"};
    own.dir = tmp.str();
    auto out = own.output(Context::background());
    ASSERT_TRUE(out) << out.error().text();
    // pwd -P resolves symlinks, so the expectation uses the canonical temp path.
    EXPECT_EQ(*out, "mine||" + std::filesystem::canonical(tmp.path()).string());

    // With neither env nor dir set, the child inherits this process's environment and working
    // folder.
    auto inheritedOut = sh(script).output(Context::background());
    ASSERT_TRUE(inheritedOut);
    EXPECT_EQ(*inheritedOut, "|from-parent|" + std::filesystem::current_path().string());
}

TEST(CommandTest, ProgramIsFoundThroughCommandsOwnPath) {
    TempDir tmp;
    auto tool = tmp / "bin" / "sw-fake-tool";
    // The script echoes its arguments; "a b" is a single argument and is printed with its space.
    test::writeText(tool, "#!/bin/sh\necho fake \"$@\"\n");
    ::chmod(tool.c_str(), 0755);

    // A bare program name is searched on the PATH from the command's own env.
    Command cmd{.args = {"sw-fake-tool", "a b"},
                .env = std::vector<std::string>{"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"}};
    auto out = cmd.output(Context::background());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "fake a b\n");

    // Not on this process's PATH.
    cmd.env.reset();
    auto missing = cmd.output(Context::background());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().notFound());
}

TEST(CommandTest, MissingProgramOrFolderIsNotFound) {
    struct Case {
        Command cmd;
        std::string text;
    };
    // Three launch failures: PATH lookup, a missing absolute program and a missing working folder.
    // Each has its own message prefix, sets notFound and carries no exit status.
    Case cases[] = {
        {Command{.args = {"sw-no-such-program"}},
         "exec: \"sw-no-such-program\": executable file not found in $PATH"},
        {Command{.args = {"/nonexistent/sw-prog"}}, "fork/exec /nonexistent/sw-prog: no such file or directory"},
        {Command{.args = {"true"}, .dir = "/nonexistent/sw-dir"}, "chdir /nonexistent/sw-dir: no such file or directory"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto res = c.cmd.run(Context::background());
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.status.error().text(), c.text);
        EXPECT_TRUE(res.status.error().notFound());
        EXPECT_FALSE(res.status.error().exitStatus());
    }
}

TEST(CommandTest, StderrCapturedApartOrMergedInOrder) {
    const std::string script = "echo one; echo two >&2; echo three; echo four >&2";
    Command apart = sh(script);
    apart.stdoutTo = Output::captured();
    apart.stderrTo = Output::captured();
    auto res = apart.run(Context::background());
    ASSERT_TRUE(res.ok());
    // Separate captures keep each stream's own order but lose how the two interleaved.
    EXPECT_EQ(res.out, "one\nthree\n");
    EXPECT_EQ(res.err, "two\nfour\n");

    // combinedOutput sends both streams into one capture, so lines stay in the order written and
    // err stays empty.
    auto merged = sh(script).combinedOutput(Context::background());
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged.out, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(merged.err, "");
}

TEST(CommandTest, SinkSeesOutputWhileProcessRuns) {
    auto ctx = Context::withCancel(nullptr);
    std::promise<std::string> first;
    std::string streamed;
    Command cmd = sh("echo first; sleep 30");
    // captureAnd stores output in res.out and also passes each chunk to the callback as it
    // arrives. The promise is set only on the first chunk because set_value may be called once.
    cmd.stdoutTo = Output::captureAnd([&](std::string_view chunk) {
        if (streamed.empty()) first.set_value(std::string(chunk));
        streamed += chunk;
    });
    auto fut = std::async(std::launch::async, [&] { return cmd.run(ctx); });

    auto firstFut = first.get_future();
    ASSERT_EQ(firstFut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(firstFut.get(), "first\n");
    // run not having returned yet shows the chunk was delivered while the shell was still
    // sleeping, not after it exited.
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);  // still sleeping
    ctx->cancel();
    auto res = fut.get();
    EXPECT_TRUE(res.status.error().canceled());
    EXPECT_EQ(res.out, "first\n");
    EXPECT_EQ(streamed, "first\n");
}

TEST(CommandTest, GrandchildHoldingPipesIsKilledAfterWaitDelay) {
    TempDir tmp;
    auto pidfile = tmp / "pid";
    // The shell exits right after "done", but the background sleep still holds the stdout pipe
    // open, so end of output never comes on its own.
    Command cmd = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; echo done");
    cmd.stdoutTo = Output::captured();
    // waitDelay bounds how long run keeps waiting on that pipe after the shell exits before
    // killing what remains. The run still succeeds because the shell exited 0, and it takes at
    // least 200 ms.
    cmd.waitDelay = 200ms;
    auto start = Clock::now();
    auto res = cmd.run(Context::background());
    auto took = Clock::now() - start;
    ASSERT_TRUE(res.ok()) << res.status.error().text();
    EXPECT_EQ(res.out, "done\n");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1500ms);
    // The pid file was written before "done", so it is already there.
    pid_t grandchild = readPid(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([&] { return processGone(grandchild); }, 1000ms));
}

TEST(CommandTest, ThrowingSinkKillsTheChild) {
    Command cmd = sh("echo x; sleep 30");
    // The sink throws on its first chunk. The exception becomes an error prefixed "exec: callback
    // failed: " and the sleeping shell is killed, so run returns long before the 30 s sleep ends.
    cmd.stdoutTo = Output::to([](std::string_view) { throw std::runtime_error("boom"); });
    auto start = Clock::now();
    auto res = cmd.run(Context::background());
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status.error().text(), "exec: callback failed: boom");
}

TEST(CommandTest, OnStartReportsTheChildPid) {
    int seen = 0;
    // $$ prints the shell's own pid, the process run started, so onStart, res.pid and the output
    // must all agree.
    Command cmd = sh("echo $$");
    cmd.onStart = [&](int pid) { seen = pid; };
    cmd.stdoutTo = Output::captured();
    auto res = cmd.run(Context::background());
    ASSERT_TRUE(res.ok());
    EXPECT_GT(seen, 0);
    EXPECT_EQ(res.pid, seen);
    EXPECT_EQ(res.out, std::to_string(seen) + "\n");
}

TEST(CommandTest, ChildGetsDefaultSignalHandling) {
    // An ignored SIGPIPE would survive exec and make `yes` complain.
    struct sigaction ign = {}, old = {};
    // The ignored disposition lasts only around this run and is restored right after, so only the
    // child's reset is under test.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    Command cmd = sh("yes | head -n 1");
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    auto res = cmd.run(Context::background());
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.out, "y\n");
    // The pipeline's status is head's, so ok() holds either way; the empty err is what shows yes
    // was ended quietly by SIGPIPE.
    EXPECT_EQ(res.err, "");
}

TEST(CommandTest, OutputHelpers) {
    // The free output helper returns stdout on success; on a nonzero exit it gives only the error,
    // with the exit status.
    auto ok = output(Context::background(), {"printf", "%s", "hi"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "hi");

    auto bad = output(Context::background(), {"/bin/sh", "-c", "echo partial; exit 4"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "exit status 4");
    EXPECT_EQ(bad.error().exitStatus(), 4);

    // combinedOutput returns what was captured alongside a failed status.
    auto combined = combinedOutput(Context::background(), {"/bin/sh", "-c", "echo out; echo err >&2; exit 2"});
    EXPECT_EQ(combined.out, "out\nerr\n");
    ASSERT_FALSE(combined.ok());
    EXPECT_EQ(combined.status.error().exitStatus(), 2);
}

}  // namespace
}  // namespace sitewarden
