/*
 * Keeps events as one JSON object per line, appending under an in-process mutex and an advisory
 * lock on "history.lock" in the same folder, so a trim here cannot interleave with an append from
 * another process. Append writes the line with O_APPEND, then trims while both locks are still
 * held. Trimming first counts newline characters, which is cheap, and only rereads and rewrites
 * the file when that count exceeds max(). Reading streams the file in chunks, joins lines split
 * across chunks and skips lines that do not decode; Events reverses file order so the newest comes
 * first.
 */
#include "history/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/lock.hpp"

namespace sitewarden::history {

namespace {

// Read chunk size; a line longer than one chunk is assembled in `pending`.
constexpr size_t kInitialLine = 64 * 1024;
// Upper bound on a partial line; past it reading fails instead of growing without limit.
constexpr size_t kMaxLine = 4 * 1024 * 1024;

std::string lockPath(const std::string& path) { return joinPath(dirName(path), "history.lock"); }

}  // namespace

Json toJson(const Event& e) {
    Json j = Json::object();
    j["at"] = e.At.rfc3339();
    if (!e.Site.empty()) j["site"] = e.Site;
    j["kind"] = e.Kind;
    j["message"] = e.Message;
    j["ok"] = e.OK;
    if (!e.Source.empty()) j["source"] = e.Source;
    return j;
}

Result<Event> eventFromJson(const Json& j) {
    Event e;
    std::string at;
    FieldReader r(j, "event");
    r.get("at", at).get("site", e.Site).get("kind", e.Kind).get("message", e.Message).get("ok", e.OK);
    r.get("source", e.Source);
    TRY(r.status());
    if (!j.is_object()) return fail("event is not an object");
    // An empty or missing "at" leaves At at its default value.
    if (!at.empty()) e.At = TRY(Time::parseRFC3339(at));
    return e;
}

std::string DefaultPath(const std::string& storePath) { return joinPath(dirName(storePath), "history.jsonl"); }

std::string scopeLabel(std::string_view scope) {
    if (scope == "full") return "Full";
    if (scope == "content") return "Content";
    if (scope == "database") return "Database";
    if (scope == "content-db") return "Content + DB";
    return "Backup";
}

Log::Log(std::string path, int maxEvents) : path_(std::move(path)), maxEvents_(maxEvents) {}

Status Log::Append(Event e) {
    if (e.At.isZero()) e.At = Time::now();
    std::string line = dumpJson(toJson(e)) + "\n";

    std::lock_guard guard(mu_);
    TRY(mkdirAll(dirName(path_), 0700));
    // Taken after mkdirAll, because the lock file lives in the log's folder.
    FileLock lock = TRY(FileLock::acquire(lockPath(path_)));
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path_, errno));
    Status written = writeAll(fd, line, path_);
    // Close is attempted even after a failed write; the write error then wins over a close error.
    int closeRc = ::close(fd);
    if (!written) return written;
    if (closeRc != 0) return fail(pathError("close", path_, errno));
    return trimLocked();
}

Result<std::vector<Event>> Log::Events() {
    std::lock_guard guard(mu_);
    std::vector<Event> events;
    {
        auto lock = FileLock::acquire(lockPath(path_));
        // Without a folder there is nothing to read and nothing to lock.
        if (!lock && !lock.error().notFound()) return fail(lock.error());
        events = TRY(readLocked());
    }
    std::reverse(events.begin(), events.end());
    return events;
}

Status Log::Clear() {
    std::lock_guard guard(mu_);
    auto lock = FileLock::acquire(lockPath(path_));
    if (!lock && !lock.error().notFound()) return fail(lock.error());
    // Only the log is removed; "history.lock" stays.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path_, errno));
    return {};
}

Result<size_t> Log::countLinesLocked() {
    size_t count = 0;
    Status st = readChunks(path_, 64 * 1024, [&](std::string_view chunk) -> Status {
        // Counts newline characters, so blank and unreadable lines count too and a final line
        // without a break does not; trimLocked rechecks against the parsed events.
        count += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        return {};
    });
    if (!st) {
        if (st.error().notFound()) return size_t{0};
        return fail(st.error());
    }
    return count;
}

Result<std::vector<Event>> Log::readLocked() {
    std::vector<Event> events;
    auto takeLine = [&](std::string_view line) {
        // Accepts CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto j = decodeAll(line);
        if (!j) return;  // unreadable lines are skipped
        if (auto e = eventFromJson(*j)) events.push_back(std::move(*e));
    };
    std::string pending;
    Status st = readChunks(path_, kInitialLine, [&](std::string_view chunk) -> Status {
        // Example: chunk "a\nb" takes "a" and leaves "b" pending; a next chunk "c\n" yields the
        // line "bc".
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
            if (pending.empty()) {
                takeLine(chunk.substr(0, nl));
            } else {
                pending.append(chunk.substr(0, nl));
                takeLine(pending);
                pending.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
        pending.append(chunk);
        // Checked after each chunk, on the leftover partial line only.
        if (pending.size() > kMaxLine) return fail("read " + path_ + ": token too long");
        return {};
    });
    if (!st) {
        if (st.error().notFound()) return std::vector<Event>{};
        return fail(st.error());
    }
    // A last line without a final break is still read.
    if (!pending.empty()) takeLine(pending);
    return events;
}

Status Log::trimLocked() {
    size_t lines = TRY(countLinesLocked());
    size_t maximum = static_cast<size_t>(max());
    if (lines <= maximum) return {};
    std::vector<Event> events = TRY(readLocked());
    // Example: max() 2000 and 2001 readable events keeps indices 1 to 2000, dropping the oldest.
    if (events.size() <= maximum) return {};
    std::string text;
    text.reserve(maximum * 200);
    for (size_t i = events.size() - maximum; i < events.size(); ++i) text += dumpJson(toJson(events[i])) + "\n";
    // Lines are re-encoded from parsed events, so the rewrite drops unreadable lines; the file is
    // replaced whole.
    return writeFileAtomic(path_, text, 0600);
}

}  // namespace sitewarden::history
