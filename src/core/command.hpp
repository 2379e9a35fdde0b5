// Child processes: an argument list, never a shell.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden {

// Gives the next chunk of standard input; an empty chunk ends it.
using StdinReader = std::function<Result<std::string>()>;
// Receives output as it arrives, on the thread that runs the command.
using OutputSink = std::function<void(std::string_view)>;

// Where standard input comes from. The default is /dev/null. A reader is
// called on the running thread whenever the pipe can take more; while it
// blocks, output is not read and cancellation waits for it.
struct Input {
    enum class Kind { None, Text, File, Reader };
    Kind kind = Kind::None;
    std::string data{};  // Text: the bytes; File: the path, opened by this process
    StdinReader reader{};

    static Input none() { return {}; }
    static Input text(std::string bytes) { return {Kind::Text, std::move(bytes), {}}; }
    static Input file(std::string path) { return {Kind::File, std::move(path), {}}; }
    static Input from(StdinReader r) { return {Kind::Reader, {}, std::move(r)}; }
};

// Where standard output or error goes: discarded (the default), captured,
// streamed to a sink, or both.
struct Output {
    bool capture = false;
    OutputSink sink{};

    static Output discard() { return {}; }
    static Output captured() { return {true, {}}; }
    static Output to(OutputSink s) { return {false, std::move(s)}; }
    static Output captureAnd(OutputSink s) { return {true, std::move(s)}; }
};

// What a finished run produced. `status` is ok only for exit status 0.
struct Outcome {
    Status status{};
    std::string out{};  // captured standard output (and error, when merged)
    std::string err{};  // captured standard error
    int pid = -1;     // the child's pid, -1 if it never started

    bool ok() const { return status.has_value(); }
};

// One child process. The program (args[0]) is looked up in PATH before the
// fork: the PATH of `env` when it has one, else this process's. Names with a
// slash are used as given (relative to `dir`). The child runs in its own
// process group; when the context is done the whole group gets SIGKILL.
//
// Failures:
//   exec: "wp": executable file not found in $PATH   notFound()
//   fork/exec /x: <reason>, chdir /d: <reason>        notFound() for ENOENT
//   exit status N                                    exitStatus() == N
//   signal: <name> (e.g. "signal: terminated")       signal()
//   signal: killed, caused by the context's error    signal() == 9 and
//                                                    canceled() or deadlineExceeded()
// A context already done before the start gives the context's error.
//
// Once the group leader has exited, its pipes are read until end of file but
// for at most `waitDelay` (a background grandchild may hold them); then the
// group is killed and the run returns with the leader's status.
//
// Writing standard input never raises SIGPIPE in this process; a child that
// stops reading early just ends the input.
//
// Callbacks (onStart, sinks, the reader) run on the calling thread; one that
// throws kills the group and fails the run with "exec: callback failed: ...".
//
// run() is const and may be called from several threads at once; the sinks
// and reader are then shared, which is the caller's concern.
struct Command {
    std::vector<std::string> args{};
    std::string dir{};                             // empty: this process's folder
    std::optional<std::vector<std::string>> env{}; // "K=V"; absent: inherit
    Input stdinFrom{};
    Output stdoutTo{};
    Output stderrTo{};
    bool mergeStderr = false;  // stderr shares stdout's pipe, in order; stderrTo unused
    std::chrono::milliseconds waitDelay{2000};
    std::function<void(int pid)> onStart{};  // called once the program runs

    [[nodiscard]] Outcome run(const ContextPtr& ctx) const;
    // Captures standard output (keeping any sink) and gives it on success.
    Result<std::string> output(const ContextPtr& ctx) const;
    // Standard output and error interleaved into Outcome::out.
    [[nodiscard]] Outcome combinedOutput(const ContextPtr& ctx) const;
};

Result<std::string> output(const ContextPtr& ctx, std::vector<std::string> args);
[[nodiscard]] Outcome combinedOutput(const ContextPtr& ctx, std::vector<std::string> args);

// Finds `name` the way Command does. Empty and relative PATH entries are
// skipped, so the current folder is never searched implicitly.
Result<std::string> lookPath(std::string_view name,
                             const std::optional<std::vector<std::string>>& env = std::nullopt);

// "killed", "terminated", "segmentation fault", ...; "signal N" if unknown.
std::string signalName(int sig);

}  // namespace sitewarden
