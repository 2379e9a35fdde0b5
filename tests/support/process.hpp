// A child program for integration tests: its standard output on a pipe read
// line by line, its standard error in a file, signals and the exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sitewarden::test {

// This process's environment with `changes` applied: a value replaces or
// adds a variable, nullopt removes it.
std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes);

class ChildProcess {
public:
    // Starts argv[0] (a path) with exactly `env`; standard error goes to `stderrPath`.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stderrPath);
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of standard output without its line feed; nullopt at end
    // of output or when nothing came within `timeout` (a guard against hangs).
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything left on standard output until the child closes it.
    std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void signal(int sig);
    // The wait status once the child has ended; nullopt if it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::string buffered_;
    std::optional<int> status_;
};

}  // namespace sitewarden::test
