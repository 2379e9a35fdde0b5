/*
 * Runs a child program with fork and execve: standard input from /dev/null, standard output into a
 * pipe that fill buffers for readLine and readRest, and standard error into a file. wait polls
 * waitpid and keeps the status once the child is reaped, after which signal does nothing and the
 * destructor no longer kills; a child still unreaped is killed and reaped there.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace sitewarden::test {

// An entry without '=' counts whole as its name. Every variable named in changes is dropped first
// and then added back in map order, so {{"PATH","/x"},{"HOME",nullopt}} keeps all other variables,
// appends "PATH=/x" and leaves out HOME.
std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& stderrPath) {
    if (argv.empty()) throw std::invalid_argument("empty argument list");
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int pipefd[2];
    // Both ends are close-on-exec, so the child keeps only the copy that dup2 puts on descriptor
    // 1; the parent closes its write end below, so reads see end of output once the child exits.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        throw std::runtime_error("open " + stderrPath + " failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The test runner may block or ignore signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int devnull = ::open("/dev/null", O_RDONLY);
        // Exit status 126 reports a failed redirection and 127 a failed execve, both visible
        // through wait.
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(pipefd[1], 1) < 0 || ::dup2(errFd, 2) < 0) _exit(126);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    ::close(errFd);
    if (pid_ < 0) {
        ::close(pipefd[0]);
        throw std::runtime_error("fork failed");
    }
    out_ = pipefd[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) ::close(out_);
}

bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
    // Returns true when bytes were read or a call was interrupted, and false at end of output or
    // once the deadline has passed.
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    // A read of zero bytes or a read error both count as end of output, and eof_ keeps it that way
    // for later calls.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // Whatever was buffered is handed out, even when the deadline stopped reading before the child
    // closed its output.
    return std::exchange(buffered_, std::string());
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return status_;
        }
        // A waitpid error other than EINTR gives nullopt at once instead of waiting out the
        // timeout.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace sitewarden::test
