/*
 * Runs an external program on POSIX: resolves it against PATH, connects its standard streams to
 * /dev/null, files or pipes, then forks and execs from a plan prepared before the fork. A
 * close-on-exec report pipe tells the parent whether exec succeeded. One poll loop then feeds
 * stdin, drains stdout and stderr into captures or sinks, and is woken through a pipe by a reaper
 * thread that waits for the child and by the context's done callback. On cancellation, a poll
 * error, a throwing callback or an expired grace period after the leader exits, the child's whole
 * process group is killed.
 */
#include "core/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/quote.hpp"

// The parent's environment, handed to the child when cmd.env is not set.
extern char** environ;

namespace sitewarden {

namespace {

using Clock = Context::Clock;

// Lowercases the first letter so messages read like "open x: no such file or directory".
std::string errnoText(int e) {
    std::string s = std::generic_category().message(e);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Marks ENOENT so callers can test notFound() instead of the text.
Error sysError(std::string_view what, int e) {
    return Error(std::string(what) + ": " + errnoText(e)).setNotFound(e == ENOENT);
}

// Move-only owner of one descriptor; -1 means none, and reset closes the old one before taking a
// new one.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Keeps our descriptors off 0, 1 and 2, so the child's dup2 calls onto
// those numbers can never overwrite one another.
Status liftFd(Fd& fd) {
    if (fd.get() > 2) return {};
    // F_DUPFD_CLOEXEC returns the lowest free number at or above 3 with close-on-exec set; reset
    // then closes the low original, e.g. a pipe end given 0 because stdin was closed.
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(sysError("fcntl", errno));
    fd.reset(moved);
    return {};
}

Status makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
#if defined(__APPLE__)
    if (::pipe(p) < 0) return fail(sysError("pipe", errno));
    // No pipe2 here, so close-on-exec is set on each end separately.
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(sysError("pipe", errno));
#endif
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
    TRY(liftFd(readEnd));
    TRY(liftFd(writeEnd));
    return {};
}

Result<Fd> openFile(const std::string& path, int flags, std::string_view what) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) return fail(sysError(std::string(what) + " " + path, errno));
    TRY(liftFd(fd));
    return fd;
}

// A no-op for an empty Fd, so ends that were never opened can be passed.
void setNonBlocking(const Fd& fd) {
    if (fd) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// Woken by the context callback and by the reaper thread. Shared-owned:
// a context callback may still be running when the run has returned.
struct WakePipe {
    Fd r, w;
    void notify() const {
        char c = 1;
        // The write end is non-blocking, so a full pipe drops the byte while enough are already
        // waiting to wake poll.
        [[maybe_unused]] auto n = ::write(w.get(), &c, 1);
    }
    void drain() const {
        char buf[64];
        // Reads until the non-blocking pipe is empty, so it stops being readable.
        while (::read(r.get(), buf, sizeof buf) > 0) {
        }
    }
};

// Writes without letting a closed pipe raise SIGPIPE: the signal is blocked
// for this thread only and a SIGPIPE the write caused is consumed before
// unblocking, so the process-wide disposition stays untouched.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    sigpending(&pending);
    // Only a SIGPIPE this write raised may be consumed; one already pending before it is left
    // alone.
    bool wasPending = sigismember(&pending, SIGPIPE);
    ssize_t r = ::write(fd, data, n);
    int e = errno;
    if (r < 0 && e == EPIPE && !wasPending) {
#if defined(__APPLE__)
        int sig;
        sigwait(&pipeSet, &sig);  // EPIPE means the signal is pending
#else
        timespec zero{};
        // A zero timeout takes the pending signal without ever blocking.
        sigtimedwait(&pipeSet, nullptr, &zero);
#endif
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    // The sigmask calls may change errno; callers test the write's errno.
    errno = e;
    return r;
}

// Stage codes sent through the report pipe, telling the parent which child step failed.
enum ChildStage : int { kStageDup = 1, kStageChdir = 2, kStageExec = 3 };

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* dir;  // null: stay
    // Raw descriptors, all at 3 or above because of liftFd; `report` is the write end of the
    // report pipe.
    int in, out, err, report;
};

[[noreturn]] void reportAndExit(int reportFd, int stage) {
    // Sends the stage and errno as two ints, the exact size the parent reads; 127 is the exit code
    // if the parent reaps.
    int msg[2] = {stage, errno};
    [[maybe_unused]] auto n = ::write(reportFd, msg, sizeof msg);
    _exit(127);
}

[[noreturn]] void childExec(const ChildPlan& p) {
    // Handlers do not survive exec but ignored signals (and the mask) do;
    // give the program a clean start.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Resets every signal; the calls for signals that cannot be changed fail and are ignored.
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // A process group of its own, so kill(-pid) reaches the program and all its descendants.
    setpgid(0, 0);
    // dup2 clears close-on-exec on 0, 1 and 2, so these survive exec while the original numbers
    // close; with merged stderr, 1 and 2 share the output pipe.
    if (dup2(p.in, 0) < 0 || dup2(p.out, 1) < 0 || dup2(p.err, 2) < 0) reportAndExit(p.report, kStageDup);
    if (p.dir && chdir(p.dir) < 0) reportAndExit(p.report, kStageChdir);
#if defined(__linux__)
    // Descriptors another part of the program opened without O_CLOEXEC.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    // `path` was resolved before the fork, so execve needs no search.
    execve(p.path, p.argv, p.envp);
    reportAndExit(p.report, kStageExec);
}

bool isExecutable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return false;
    // Needs a regular file with some execute bit set that this process may also execute.
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// -1 waits without limit and 0 means the deadline has passed; rounding up keeps poll from waking
// early, e.g. 1.2 ms left gives 2.
int pollTimeout(std::optional<Clock::time_point> until) {
    if (!until) return -1;
    auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void deliver(const Output& to, std::string& captured, std::string_view chunk) {
    if (to.capture) captured.append(chunk);
    if (to.sink) to.sink(chunk);
}

bool wantsPipe(const Output& o) { return o.capture || static_cast<bool>(o.sink); }

Error exitError(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return Error("exit status " + std::to_string(code)).setExitStatus(code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        return Error("signal: " + signalName(sig)).setSignal(sig);
    }
    return Error("exit: unexpected wait status " + std::to_string(status));
}

Status runCommand(const Command& cmd, const ContextPtr& ctx, Outcome& res) {
    if (cmd.args.empty()) return fail("exec: no command");
    TRY(ctx->check());

    std::string path = cmd.args[0];
    // A name without '/' is searched in PATH, taken from the child's environment when one is
    // given.
    if (path.find('/') == std::string::npos) path = TRY(lookPath(path, cmd.env));

    // Standard input.
    Fd inChild, inParent;
    std::string_view pending;  // bytes still to write
    std::string chunk;         // owns a reader's current chunk
    bool useReader = false;
    switch (cmd.stdinFrom.kind) {
        case Input::Kind::Text:
            // Empty text needs no pipe and falls through to /dev/null.
            if (!cmd.stdinFrom.data.empty()) {
                TRY(makePipe(inChild, inParent));
                pending = cmd.stdinFrom.data;
                break;
            }
            [[fallthrough]];
        case Input::Kind::None:
            inChild = TRY(openFile("/dev/null", O_RDONLY, "open"));
            break;
        case Input::Kind::File:
            inChild = TRY(openFile(cmd.stdinFrom.data, O_RDONLY, "open"));
            break;
        case Input::Kind::Reader:
            if (!cmd.stdinFrom.reader) return fail("exec: stdin reader is empty");
            TRY(makePipe(inChild, inParent));
            useReader = true;
            break;
    }

    // Standard output and error.
    Fd outChild, outParent, errChild, errParent;
    // makePipe takes the read end first: the parent reads, the child writes.
    if (wantsPipe(cmd.stdoutTo))
        TRY(makePipe(outParent, outChild));
    else
        outChild = TRY(openFile("/dev/null", O_WRONLY, "open"));
    // With merged stderr no separate pipe is made; the plan points the child's stderr at outChild.
    if (!cmd.mergeStderr) {
        if (wantsPipe(cmd.stderrTo))
            TRY(makePipe(errParent, errChild));
        else
            errChild = TRY(openFile("/dev/null", O_WRONLY, "open"));
    }

    Fd reportRead, reportWrite;
    TRY(makePipe(reportRead, reportWrite));
    // Shared ownership, since the context's done callback may still run after this function
    // returns.
    auto wake = std::make_shared<WakePipe>();
    TRY(makePipe(wake->r, wake->w));
    setNonBlocking(wake->r);
    setNonBlocking(wake->w);

    std::vector<char*> argv;
    // const_cast only for execve's signature; the pointers aim into cmd.args, which outlives the
    // fork.
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (cmd.env) {
        for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    ChildPlan plan{
        .path = path.c_str(),
        .argv = argv.data(),
        .envp = cmd.env ? envp.data() : environ,
        .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
        .in = inChild.get(),
        .out = outChild.get(),
        .err = cmd.mergeStderr ? outChild.get() : errChild.get(),
        .report = reportWrite.get(),
    };

    pid_t pid = ::fork();
    if (pid < 0) return fail(sysError("fork", errno));
    if (pid == 0) childExec(plan);

    // The parent closes the child's ends so that the output pipes reach end-of-file once the
    // child's copies close.
    inChild.reset();
    outChild.reset();
    errChild.reset();
    reportWrite.reset();

    auto reap = [pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return st;
    };

    // The report pipe closes on a successful exec or carries why it failed.
    int report[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(reportRead.get(), report, sizeof report);
    } while (got < 0 && errno == EINTR);
    // A full report means exec failed; end-of-file with nothing read means the close-on-exec write
    // end closed on a successful exec.
    if (got == static_cast<ssize_t>(sizeof report)) {
        // Reaped at once so no zombie remains.
        reap();
        if (report[0] == kStageChdir) return fail(sysError("chdir " + cmd.dir, report[1]));
        return fail(sysError("fork/exec " + path, report[1]));
    }
    reportRead.reset();
    res.pid = pid;

    setNonBlocking(inParent);
    setNonBlocking(outParent);
    setNonBlocking(errParent);

    std::atomic<bool> exited{false};
    int waitStatus = 0;
    std::thread reaper;
    try {
        // Blocks in waitpid; the release store makes waitStatus visible to the loop's acquire load
        // and to the code after join.
        reaper = std::thread([&] {
            waitStatus = reap();
            exited.store(true, std::memory_order_release);
            wake->notify();
        });
    } catch (const std::system_error& e) {
        ::kill(-pid, SIGKILL);
        reap();
        return fail(std::string("exec: start reaper thread: ") + e.what());
    }
    auto subscription = ctx->onDone([wake] { wake->notify(); });

    std::optional<Error> killCause;  // the context's error, once we killed for it
    std::optional<Error> stdinError;
    std::optional<Error> loopError;
    std::optional<Clock::time_point> graceEnd;
    std::vector<char> buf(64 * 1024);

    auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
    // A reader failure leaves an empty chunk, which closes stdin on the next pass; the error is
    // kept in stdinError.
    auto nextChunk = [&] {
        auto r = cmd.stdinFrom.reader();
        if (!r) {
            stdinError = Error::wrap("read stdin", std::move(r).error());
            chunk.clear();
        } else {
            chunk = std::move(*r);
        }
        pending = chunk;
    };
    // End-of-file or a hard read error closes the end; EAGAIN and EINTR leave it for the next
    // poll.
    auto readInto = [&](Fd& fd, const Output& to, std::string& captured) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n > 0) {
            deliver(to, captured, std::string_view(buf.data(), static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            fd.reset();
        }
    };

    // A throwing callback must not leave the child and the reaper behind.
    try {
        if (cmd.onStart) cmd.onStart(pid);
        for (;;) {
            bool leaderGone = exited.load(std::memory_order_acquire);
            // Finished once the leader has exited and both output pipes have closed, including
            // pipes never opened.
            if (leaderGone && !outParent && !errParent) break;
            // Descendants still holding the output pipes get cmd.waitDelay from the first sight of
            // the exit before the group is killed.
            if (leaderGone && !graceEnd) graceEnd = Clock::now() + cmd.waitDelay;
            if (graceEnd && Clock::now() >= *graceEnd) {
                killGroup();
                break;
            }
            // Kills once on cancellation and keeps looping so output is still drained until the
            // leader is reaped.
            if (!killCause && ctx->done()) {
                killGroup();
                killCause = ctx->err();
            }

            pollfd fds[4];
            nfds_t n = 0;
            int inIdx = -1, outIdx = -1, errIdx = -1;
            fds[n++] = {wake->r.get(), POLLIN, 0};
            if (inParent) {
                inIdx = static_cast<int>(n);
                fds[n++] = {inParent.get(), POLLOUT, 0};
            }
            if (outParent) {
                outIdx = static_cast<int>(n);
                fds[n++] = {outParent.get(), POLLIN, 0};
            }
            if (errParent) {
                errIdx = static_cast<int>(n);
                fds[n++] = {errParent.get(), POLLIN, 0};
            }
            std::optional<Clock::time_point> until;
            // After the kill the context's deadline, already passed, is dropped so poll does not
            // spin with a zero timeout.
            if (!killCause) until = ctx->deadline();
            if (graceEnd) until = until ? std::min(*until, *graceEnd) : *graceEnd;

            if (::poll(fds, n, pollTimeout(until)) < 0) {
                if (errno == EINTR) continue;
                loopError = sysError("poll", errno);
                killGroup();
                break;
            }
            if (fds[0].revents) wake->drain();

            if (inIdx >= 0 && fds[inIdx].revents) {
                // A new chunk is pulled only after the current one is fully written.
                if (pending.empty() && useReader && !stdinError) nextChunk();
                if (pending.empty()) {
                    inParent.reset();  // end of input, or the reader failed
                } else {
                    auto size = std::min(pending.size(), buf.size());
                    ssize_t w = writeNoSigpipe(inParent.get(), pending.data(), size);
                    if (w > 0) {
                        pending.remove_prefix(static_cast<size_t>(w));
                        // Text input closes after its last byte; reader input closes only when the
                        // reader yields an empty chunk.
                        if (pending.empty() && !useReader) inParent.reset();
                    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        // A child that stops reading early just ends its input.
                        if (errno != EPIPE) stdinError = sysError("write stdin", errno);
                        inParent.reset();
                    }
                }
            }
            if (outIdx >= 0 && fds[outIdx].revents) readInto(outParent, cmd.stdoutTo, res.out);
            if (errIdx >= 0 && fds[errIdx].revents) readInto(errParent, cmd.stderrTo, res.err);
        }
    } catch (const std::exception& e) {
        loopError = Error(std::string("exec: callback failed: ") + e.what());
        killGroup();
    } catch (...) {
        loopError = Error("exec: callback failed");
        killGroup();
    }

    inParent.reset();
    outParent.reset();
    errParent.reset();
    // Every way out of the loop follows either the leader's exit or a SIGKILL to its group, so the
    // join does not hang.
    reaper.join();
    subscription.release();

    // A loop failure outranks the exit status.
    if (loopError) return fail(*loopError);
    int st = waitStatus;
    bool success = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (success) {
        // A clean exit still reports a failed stdin read or write.
        if (stdinError) return fail(*stdinError);
        return {};
    }
    Error e = exitError(st);
    if (killCause) {
        auto sig = e.signal();
        auto code = e.exitStatus();
        // Keeps the context's error as the cause while preserving the signal or exit code.
        e = Error::withCause(e.text(), *killCause);
        if (sig) e.setSignal(*sig);
        if (code) e.setExitStatus(*code);
    }
    return fail(std::move(e));
}

}  // namespace

Outcome Command::run(const ContextPtr& ctx) const {
    Outcome res;
    // A null context runs under the background context.
    res.status = runCommand(*this, ctx ? ctx : Context::background(), res);
    return res;
}

Result<std::string> Command::output(const ContextPtr& ctx) const {
    // Works on a copy so the caller's command keeps its settings.
    Command c = *this;
    c.stdoutTo.capture = true;
    auto res = c.run(ctx);
    if (!res.status) return fail(std::move(res.status).error());
    return std::move(res.out);
}

Outcome Command::combinedOutput(const ContextPtr& ctx) const {
    Command c = *this;
    // Stderr goes into the same captured stream as stdout.
    c.mergeStderr = true;
    c.stdoutTo.capture = true;
    return c.run(ctx);
}

Result<std::string> output(const ContextPtr& ctx, std::vector<std::string> args) {
    return Command{.args = std::move(args)}.output(ctx);
}

Outcome combinedOutput(const ContextPtr& ctx, std::vector<std::string> args) {
    return Command{.args = std::move(args)}.combinedOutput(ctx);
}

Result<std::string> lookPath(std::string_view name, const std::optional<std::vector<std::string>>& env) {
    auto notFound = [&] {
        return fail(Error("exec: " + quote(name) + ": executable file not found in $PATH").setNotFound());
    };
    if (name.empty()) return notFound();
    std::string file(name);
    if (file.find('/') != std::string::npos) {
        if (isExecutable(file)) return file;
        int e = errno;
        struct stat st;
        // errno comes from the failed check in isExecutable; if the file exists, a directory
        // reports EISDIR and anything else EACCES.
        if (::stat(file.c_str(), &st) == 0) e = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        return fail(Error("exec: " + quote(name) + ": " + errnoText(e)).setNotFound(e == ENOENT));
    }

    std::optional<std::string> pathVar;
    if (env) {
        for (const auto& kv : *env)
            if (kv.starts_with("PATH=")) {
                pathVar = kv.substr(5);
                break;
            }
    }
    if (!pathVar) {
        const char* p = std::getenv("PATH");
        pathVar = p ? p : "";
    }
    for (const auto& dir : split(*pathVar, ':')) {
        // Empty and relative entries are skipped, so the current directory is never searched.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + file;
        if (isExecutable(candidate)) return candidate;
    }
    return notFound();
}

std::string signalName(int sig) {
    switch (sig) {
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGQUIT: return "quit";
        case SIGILL: return "illegal instruction";
        case SIGTRAP: return "trace/breakpoint trap";
        case SIGABRT: return "aborted";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGKILL: return "killed";
        case SIGUSR1: return "user defined signal 1";
        case SIGSEGV: return "segmentation fault";
        case SIGUSR2: return "user defined signal 2";
        case SIGPIPE: return "broken pipe";
        case SIGALRM: return "alarm clock";
        case SIGTERM: return "terminated";
        case SIGCHLD: return "child exited";
        case SIGCONT: return "continued";
        case SIGSTOP: return "stopped (signal)";
        case SIGTSTP: return "stopped";
        case SIGTTIN: return "stopped (tty input)";
        case SIGTTOU: return "stopped (tty output)";
        case SIGURG: return "urgent I/O condition";
        case SIGXCPU: return "CPU time limit exceeded";
        case SIGXFSZ: return "file size limit exceeded";
        case SIGVTALRM: return "virtual timer expired";
        case SIGPROF: return "profiling timer expired";
        case SIGWINCH: return "window changed";
        case SIGIO: return "I/O possible";
        case SIGSYS: return "bad system call";
        // Signals with no name here get "signal N".
        default: return "signal " + std::to_string(sig);
    }
}

}  // namespace sitewarden
