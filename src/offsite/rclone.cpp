/*
 * Builds and runs rclone command lines and turns their failures into readable errors. rclone()
 * assembles the arguments in a fixed order: the command, the caller's flags, the quick-failure
 * flags, the stats flags, then "--" and the remaining operands. Standard error goes to a
 * LogReader, which passes progress figures to the caller's callback and keeps the last error
 * rclone reported. On failure, that scrubbed message replaces the runner's own text but keeps its
 * exit status and signal, so missing() can still test them. personWords then matches keywords in
 * the error to pick a plain sentence.
 */
#include "offsite/rclone.hpp"

#include <re2/re2.h>


#include "core/json.hpp"
#include "core/quote.hpp"

namespace sitewarden::offsite {

namespace {

// Connecting waits 15 s, a stalled transfer 30 s; one try, so rclone's own
// retry rounds (3 by default, each with 10 low-level retries) cannot keep
// a dead destination busy for minutes.
const std::vector<std::string> kQuickFailure = {
    "--contimeout=15s", "--timeout=30s", "--retries=1", "--low-level-retries=1",
    "--ask-password=false", "--use-json-log",
};

// rclone's log is JSON lines; the first lines of a failed start are not.
struct LogReader {
    // Empty when the caller wants no progress; stats lines are then read and dropped.
    StatsFunc stats;
    // Text after the last newline, held until a later chunk completes the line; rclone() flushes
    // it once the process has ended.
    std::string partial;
    // Overwritten by each later error line, so only the last one reported survives.
    std::string lastError;

    // A chunk may end mid-line: feeding "ab" and then "c\nd" calls line("abc") and keeps "d" in
    // partial.
    void feed(std::string_view chunk) {
        partial.append(chunk);
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            line(std::string_view(partial).substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }
    void line(std::string_view text) {
        if (text.empty()) return;
        auto doc = decodeAll(text);
        // Any line that is not a JSON object counts as an error, such as rclone's start-up
        // failures; its leading timestamp and level are stripped.
        if (!doc || !doc->is_object()) {
            // "2026/01/01 10:00:00 Failed to ...": the date and time are noise.
            static const RE2 stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:ERROR : |NOTICE: |CRITICAL: )?)");
            std::string s(text);
            RE2::Replace(&s, stamp, "");
            lastError = s;
            return;
        }
        const Json& j = *doc;
        // Each figure is copied only when it is a number, so absent fields stay 0.
        if (j.contains("stats") && j["stats"].is_object()) {
            if (!stats) return;
            const Json& st = j["stats"];
            Stats s;
            if (st.value("bytes", Json()).is_number()) s.bytes = st["bytes"].get<std::int64_t>();
            if (st.value("totalBytes", Json()).is_number()) s.totalBytes = st["totalBytes"].get<std::int64_t>();
            if (st.value("speed", Json()).is_number()) s.rate = st["speed"].get<double>();
            stats(s);
            return;
        }
        std::string level = j.value("level", "");
        // Only the error, critical and fatal levels replace lastError. With object "a/b.txt" and
        // msg "failed", lastError becomes "a/b.txt: failed".
        if ((level == "error" || level == "critical" || level == "fatal") && j.value("msg", Json()).is_string()) {
            std::string msg = j["msg"].get<std::string>();
            std::string object = j.value("object", Json()).is_string() ? j["object"].get<std::string>() : "";
            lastError = object.empty() ? msg : object + ": " + msg;
        }
    }
};

}  // namespace

std::string scrubSecrets(std::string_view text) {
    static const RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@"']*@)");
    static const RE2 query(R"((://[^\s"'?]*)\?[^\s"']*)");
    std::string s(text);
    RE2::GlobalReplace(&s, userinfo, R"(\1)");
    RE2::GlobalReplace(&s, query, R"(\1)");
    return s;
}

// operands must hold the command as their first element; an empty list fails before anything runs.
Result<std::string> rclone(const ContextPtr& ctx, const RcloneCall& call) {
    if (call.operands.empty()) return fail("rclone: no command");
    Command cmd;
    // The command comes first: rclone takes nothing after "--" as one.
    cmd.args = {"rclone", call.operands.front()};
    cmd.args.insert(cmd.args.end(), call.flags.begin(), call.flags.end());
    cmd.args.insert(cmd.args.end(), kQuickFailure.begin(), kQuickFailure.end());
    // Periodic stats are requested only when a callback exists; "--stats=0" turns them off
    // otherwise.
    if (call.stats) {
        cmd.args.push_back("--stats=1s");
        cmd.args.push_back("--stats-log-level=NOTICE");
    } else {
        cmd.args.push_back("--stats=0");
    }
    // Everything after "--" is taken as an operand, so a name that starts with "-" cannot be read
    // as a flag.
    cmd.args.push_back("--");
    cmd.args.insert(cmd.args.end(), call.operands.begin() + 1, call.operands.end());
    cmd.stdinFrom = call.input;
    cmd.stdoutTo = call.out ? Output::to(call.out) : Output::captured();
    // The reader is shared between the output lambda and this function, which reads lastError
    // after the run.
    auto log = std::make_shared<LogReader>();
    log->stats = call.stats;
    cmd.stderrTo = Output::to([log](std::string_view chunk) { log->feed(chunk); });
    Outcome o = cmd.run(ctx);
    // A final line without a newline is still parsed, so its error is not lost.
    if (!log->partial.empty()) log->line(log->partial);
    if (o.ok()) return std::move(o.out);
    const Error& cause = o.status.error();
    // Cancellation, timeouts, a run with no message and a not-found start keep the runner's error,
    // so personWords can still recognise them through canceled(), deadlineExceeded() and
    // notFound().
    if (cause.canceled() || cause.deadlineExceeded() || log->lastError.empty() || cause.notFound())
        return fail(Error::wrap("rclone", cause));
    // Exit status and signal are copied so that missing() and other callers see rclone's codes.
    Error e("rclone: " + scrubSecrets(log->lastError));
    if (auto st = cause.exitStatus()) e.setExitStatus(*st);
    if (auto sig = cause.signal()) e.setSignal(*sig);
    return fail(std::move(e));
}

// Exit codes 3 and 4 mean the folder or the file is missing; any other code, or none, is false.
bool missing(const Error& e) {
    auto st = e.exitStatus();
    return st && (*st == 3 || *st == 4);
}

// Keywords are matched on the lowercased, scrubbed text, and the first matching branch wins. A
// "404" while writing means the write was refused; otherwise it means the item is missing.
std::string personWords(const Error& e, bool writing) {
    const std::string text = scrubSecrets(e.text());
    std::string lower = toLower(text);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    std::string what;
    if (e.canceled()) what = "The transfer was cancelled";
    else if (e.deadlineExceeded()) what = "The destination did not answer in time";
    else if (e.notFound() && has("executable file not found")) what = "rclone is not installed";
    else if (has("didn't find section in config file")) what = "rclone's configuration has no remote of that name";
    else if (has("connection refused") || has("no such host") || has("i/o timeout") || has("no route to host") ||
             has("network is unreachable") || has("couldn't connect"))
        what = "The destination could not be reached";
    else if (has("unable to authenticate") || has("401") || has("unauthorized") || has("handshake failed"))
        what = "The destination refused the login";
    else if (has("permission denied") || has("403") || has("forbidden") || has("read only") || has("read-only") ||
             has("405") || (writing && (has("404") || has("not found") || has("409") || has("conflict"))))
        what = "The destination refused to write";
    else if (missing(e) || has("directory not found") || has("object not found") || has("404"))
        what = "The folder or file is not on the destination";
    else if (has("no space") || has("quota")) what = "The destination is full";
    else what = "The destination failed";
    // For example: "The destination is full (rclone: quota exceeded)".
    return what + " (" + text + ")";
}

}  // namespace sitewarden::offsite
