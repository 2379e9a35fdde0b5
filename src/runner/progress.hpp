// Transfer progress on a Runner's Out: at most one line every two seconds,
// the first about two seconds in, none at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runner/runner.hpp"
#include "core/command.hpp"
#include "core/error.hpp"

namespace sitewarden::runner {

using ProgressClock = std::chrono::steady_clock;
// Tells the time; tests pass their own.
using NowFunction = std::function<ProgressClock::time_point()>;

// A destination that takes all of `data` or fails.
using ByteWriter = std::function<Status(std::string_view data)>;

// Passes writes on to `dst`, counting them; reports "  LABEL: N received".
// Belongs to one transfer.
class ProgressWriter {
public:
    ProgressWriter(ByteWriter dst, Writer out, std::string label, NowFunction now = ProgressClock::now);

    // The destination's error is returned unchanged.
    Status write(std::string_view data);
    std::int64_t written() const { return written_; }

private:
    ByteWriter dst_;
    Writer out_;
    std::string label_;
    NowFunction now_;
    std::int64_t written_ = 0;
    ProgressClock::time_point lastReport_;
};

// Passes reads on from `src`, counting them; reports "  LABEL: N read".
// read() fits Input::from, so it can feed a command's standard input.
class ProgressReader {
public:
    ProgressReader(StdinReader src, Writer out, std::string label, NowFunction now = ProgressClock::now);

    // The next chunk from the source (empty at the end); its error unchanged.
    Result<std::string> read();
    std::int64_t bytesRead() const { return read_; }

private:
    StdinReader src_;
    Writer out_;
    std::string label_;
    NowFunction now_;
    std::int64_t read_ = 0;
    ProgressClock::time_point lastReport_;
};

}  // namespace sitewarden::runner
