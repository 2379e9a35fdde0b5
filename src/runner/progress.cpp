/*
 * Wraps a writer or a reader so each chunk passing through is counted and a progress line goes to
 * Out, throttled by a clock that tests can replace.
 */
#include "runner/progress.hpp"

#include "runner/transport.hpp"

namespace sitewarden::runner {

namespace {

constexpr auto kReportEvery = std::chrono::nanoseconds(1'999'999'999);

// Prints nothing when Out is absent; otherwise only when more than kReportEvery has passed since
// the last line, which at nanosecond steps means two seconds or more.
void report(const Writer& out, const NowFunction& now, ProgressClock::time_point& last, const std::string& label,
            std::int64_t total, std::string_view verb) {
    if (!out) return;
    auto t = now();
    if (t - last <= kReportEvery) return;
    out("  " + label + ": " + humanBytes(total) + " " + std::string(verb) + "\n");
    last = t;
}

}  // namespace

// The interval starts at construction, so the first line needs about two seconds.
ProgressWriter::ProgressWriter(ByteWriter dst, Writer out, std::string label, NowFunction now)
    : dst_(std::move(dst)), out_(std::move(out)), label_(std::move(label)), now_(std::move(now)),
      lastReport_(now_()) {}

Status ProgressWriter::write(std::string_view data) {
    // A failed write returns before counting, so written() holds only delivered bytes.
    TRY(dst_(data));
    written_ += static_cast<std::int64_t>(data.size());
    report(out_, now_, lastReport_, label_, written_, "received");
    return {};
}

ProgressReader::ProgressReader(StdinReader src, Writer out, std::string label, NowFunction now)
    : src_(std::move(src)), out_(std::move(out)), label_(std::move(label)), now_(std::move(now)),
      lastReport_(now_()) {}

Result<std::string> ProgressReader::read() {
    std::string chunk = TRY(src_());
    read_ += static_cast<std::int64_t>(chunk.size());
    report(out_, now_, lastReport_, label_, read_, "read");
    return chunk;
}

}  // namespace sitewarden::runner
