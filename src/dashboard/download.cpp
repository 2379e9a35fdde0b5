// "/api/download": one file of a backup set, with ranges and conditional requests.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "dashboard/download.hpp"
#include "dashboard/server.hpp"

namespace sitewarden::dashboard {

namespace {

// Indexed by Civil::weekday, where 0 is Sunday.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an unsigned decimal of exactly `width` digits (any count when 0).
bool readNumber(std::string_view& s, int width, long long& out) {
    // With width 2, "123" consumes "12" and leaves "3", while "7 " fails because only one digit is
    // present.
    size_t n = 0;
    out = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && (width == 0 || static_cast<int>(n) < width)) {
        // Past 10^12 the value stops growing, so out * 10 can never overflow long long.
        if (out > 1'000'000'000'000LL) return false;
        out = out * 10 + (s[n] - '0');
        ++n;
    }
    // Fails when no digit was read, or fewer than `width` were.
    if (n == 0 || (width && static_cast<int>(n) != width)) return false;
    s.remove_prefix(n);
    return true;
}

bool readLiteral(std::string_view& s, std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
}

// Months match three-letter English prefixes, case-sensitively.
bool readMonth(std::string_view& s, int& month) {
    for (int i = 0; i < 12; ++i)
        if (readLiteral(s, kMonths[i])) {
            month = i + 1;
            return true;
        }
    return false;
}

// A second of 60 is allowed for a leap second; fromCivilUTC carries it into the next minute.
bool readClock(std::string_view& s, long long& h, long long& mi, long long& sec) {
    return readNumber(s, 2, h) && readLiteral(s, ":") && readNumber(s, 2, mi) && readLiteral(s, ":") &&
           readNumber(s, 2, sec) && h < 24 && mi < 60 && sec < 61;
}

std::optional<int64_t> civilSeconds(long long y, int mo, long long d, long long h, long long mi, long long s) {
    // The day is bounded only to 1..31, not by month; "31 Feb 2023" carries over to 3 March
    // through fromCivilUTC.
    if (d < 1 || d > 31) return std::nullopt;
    Time t = Time::fromCivilUTC(static_cast<int>(y), mo, static_cast<int>(d), static_cast<int>(h),
                                static_cast<int>(mi), static_cast<int>(s));
    return t.unixSeconds();
}

// The last time the file changed, in whole seconds (HTTP dates have no finer unit).
int64_t mtimeSeconds(const struct stat& st) { return st.st_mtim.tv_sec; }

// Hex of the modification time in nanoseconds, then the size: mtime 1 s 5 ns and size 255 give
// "\"3b9aca05-ff\"". A change to either changes the tag.
std::string makeETag(const struct stat& st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx\"",
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(st.st_size));
    return buf;
}

// Suffixes are tested in this order, so "dump.sql.gz" is application/gzip.
std::string contentTypeFor(std::string_view name) {
    if (endsWith(name, ".json")) return "application/json";
    if (endsWith(name, ".gz")) return "application/gzip";
    if (endsWith(name, ".sql")) return "application/sql";
    if (endsWith(name, ".tar")) return "application/x-tar";
    if (endsWith(name, ".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The entity tags of an If-Match or If-None-Match list; nullopt for "*".
// A tag that does not parse ends the list, as nothing after it can be trusted.
struct TagList {
    bool any = false;
    std::vector<std::pair<std::string, bool>> tags;  // opaque tag with quotes, weak
};

// Example: `W/"a", "b"` gives ("\"a\"", weak) and ("\"b\"", strong). "*" sets any and parsing goes
// on; a missing opening or closing quote stops the loop and keeps the tags already read.
TagList parseTags(std::string_view header) {
    TagList out;
    std::string_view s = header;
    for (;;) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
        if (s.empty()) break;
        if (s.front() == '*') {
            out.any = true;
            s.remove_prefix(1);
            continue;
        }
        bool weak = readLiteral(s, "W/");
        if (s.empty() || s.front() != '"') break;
        size_t end = s.find('"', 1);
        if (end == std::string_view::npos) break;
        out.tags.emplace_back(std::string(s.substr(0, end + 1)), weak);
        s.remove_prefix(end + 1);
    }
    return out;
}

// Strong comparison: weak tags never match, as If-Match requires.
bool matchesStrong(const TagList& list, const std::string& etag) {
    if (list.any) return true;
    for (const auto& [tag, weak] : list.tags)
        if (!weak && tag == etag) return true;
    return false;
}

// Weak comparison ignores the W/ flag, as If-None-Match uses; the tag from makeETag is never weak.
bool matchesWeak(const TagList& list, const std::string& etag) {
    if (list.any) return true;
    for (const auto& [tag, weak] : list.tags)
        if (tag == etag) return true;
    return false;
}

void setValidators(Response& res, const std::string& etag, int64_t mtime) {
    res.setHeader("ETag", etag);
    res.setHeader("Last-Modified", httpDate(mtime));
}

}  // namespace

std::string httpDate(int64_t unixSeconds) {
    // fromUnix gives a local time, so utc() is needed to read UTC fields.
    Civil c = Time::fromUnix(unixSeconds).utc().civil();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[c.weekday], c.day,
                  kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
    return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
    // Each format is tried once per day name; the day name is only matched, never checked against
    // the date.
    std::string trimmed = trimSpace(text);
    long long d, y, h, mi, sec;
    int mo = 0;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    for (const char* day : kDays) {
        std::string_view s = trimmed;
        if (readLiteral(s, day) && readLiteral(s, ", ") && readNumber(s, 2, d) && readLiteral(s, " ") &&
            readMonth(s, mo) && readLiteral(s, " ") && readNumber(s, 4, y) && readLiteral(s, " ") &&
            readClock(s, h, mi, sec) && readLiteral(s, " GMT") && s.empty())
            return civilSeconds(y, mo, d, h, mi, sec);
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    for (const char* day : kLongDays) {
        std::string_view s = trimmed;
        if (readLiteral(s, day) && readLiteral(s, ", ") && readNumber(s, 2, d) && readLiteral(s, "-") &&
            readMonth(s, mo) && readLiteral(s, "-") && readNumber(s, 2, y) && readLiteral(s, " ") &&
            readClock(s, h, mi, sec) && readLiteral(s, " GMT") && s.empty())
            return civilSeconds(y < 70 ? 2000 + y : 1900 + y, mo, d, h, mi, sec);
    }
    // asctime: Sun Nov  6 08:49:37 1994
    for (const char* day : kDays) {
        std::string_view s = trimmed;
        if (!readLiteral(s, day) || !readLiteral(s, " ") || !readMonth(s, mo) || !readLiteral(s, " ")) continue;
        // asctime pads a one-digit day with a space, so one extra space is skipped; width 0 then
        // accepts "6" or "16".
        if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        if (readNumber(s, 0, d) && readLiteral(s, " ") && readClock(s, h, mi, sec) && readLiteral(s, " ") &&
            readNumber(s, 4, y) && s.empty())
            return civilSeconds(y, mo, d, h, mi, sec);
    }
    // Callers treat nullopt as a missing date and ignore that header.
    return std::nullopt;
}

RangeResult parseRange(std::string_view header, uint64_t size) {
    RangeResult out;
    std::string value = trimSpace(header);
    // An empty header, like a unit other than bytes, returns the result as constructed, with no
    // ranges.
    if (value.empty()) return out;
    // Another unit is not ours to understand; the whole file is the answer.
    if (!startsWith(toLower(value), "bytes=")) return out;
    // Example with size 1000: "bytes=0-99, -200, 950-" gives (0,100), (800,200) and (950,50) as
    // start and length.
    for (const auto& raw : split(std::string_view(value).substr(6), ',')) {
        std::string part = trimSpace(raw);
        if (part.empty()) continue;
        size_t dash = part.find('-');
        if (dash == std::string::npos) return {.kind = RangeResult::Invalid};
        std::string_view first = std::string_view(part).substr(0, dash);
        std::string_view last = std::string_view(part).substr(dash + 1);
        long long a = 0, b = 0;
        ByteRange r;
        if (first.empty()) {
            // The last N bytes.
            if (!readNumber(last, 0, b) || !last.empty()) return {.kind = RangeResult::Invalid};
            // A zero suffix, or any suffix on an empty file, adds nothing and is skipped.
            if (b == 0 || size == 0) continue;
            uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(b), size);
            r = {size - n, n};
        } else {
            if (!readNumber(first, 0, a) || !first.empty()) return {.kind = RangeResult::Invalid};
            uint64_t start = static_cast<uint64_t>(a);
            // Without a last position the range runs to the final byte, so "500-" on 1000 bytes is
            // 500..999.
            uint64_t end = size ? size - 1 : 0;
            if (!last.empty()) {
                // A last position before the first is invalid; one past the end is clamped, so
                // "0-5000" on 1000 bytes is 0..999.
                if (!readNumber(last, 0, b) || !last.empty() || b < a) return {.kind = RangeResult::Invalid};
                end = std::min<uint64_t>(static_cast<uint64_t>(b), end);
            }
            // A start at or past the end is skipped, not invalid; on an empty file every such part
            // is skipped.
            if (start >= size) continue;
            r = {start, end - start + 1};
        }
        out.ranges.push_back(r);
    }
    // If every part was skipped, including "bytes=" with no parts, the header is unsatisfiable.
    out.kind = out.ranges.empty() ? RangeResult::Unsatisfiable : RangeResult::Ranges;
    return out;
}

void Server::handleDownload(const Request& req, Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed(res);
    auto setDir = safeBackupDir(req.query("backup"));
    if (!setDir) return writeError(res, setDir.error(), 400);
    // Only the last component of the requested file is kept; the leftovers that still look like
    // paths are refused below.
    std::string name = baseName(req.query("file"));
    if (name == "." || name == "/" || name == ".." || name.find('/') != std::string::npos)
        return writeError(res, "invalid file", 400);
    auto names = backupFileNames(*setDir);
    if (!names) return writeError(res, names.error(), 400);
    // Only names that backupFileNames lists for the set can be served.
    if (!names->count(name)) return writeError(res, "file is not part of this backup", 400);

    const std::string path = joinPath(*setDir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return notFound(res);
        return writeError(res, pathError("stat", path, errno), 500);
    }
    // Directories and other non-regular entries are answered as not found.
    if (!S_ISREG(st.st_mode)) return notFound(res);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Whole seconds are used so the time compares evenly with HTTP dates.
    const int64_t mtime = mtimeSeconds(st);
    const std::string etag = makeETag(st);
    const bool head = req.method == "HEAD";

    // Preconditions, in the order HTTP evaluates them.
    if (std::string h = req.header("If-Match"); !h.empty()) {
        // If-Unmodified-Since is consulted only when If-Match is absent, and a date that does not
        // parse is ignored.
        if (!matchesStrong(parseTags(h), etag)) return writeError(res, "precondition failed", 412);
    } else if (std::string h = req.header("If-Unmodified-Since"); !h.empty()) {
        if (auto t = parseHTTPDate(h); t && mtime > *t) return writeError(res, "precondition failed", 412);
    }
    bool notModified = false;
    if (std::string h = req.header("If-None-Match"); !h.empty()) {
        // If-None-Match takes precedence over If-Modified-Since; a match gives 304 for GET and
        // HEAD alike.
        notModified = matchesWeak(parseTags(h), etag);
    } else if (std::string h = req.header("If-Modified-Since"); !h.empty()) {
        if (auto t = parseHTTPDate(h); t && mtime <= *t) notModified = true;
    }
    if (notModified) {
        // A 304 carries the validators but no length, type or body.
        res.status = 304;
        setValidators(res, etag, mtime);
        return;
    }

    std::string rangeHeader = req.header("Range");
    if (std::string ifRange = trimSpace(req.header("If-Range")); !rangeHeader.empty() && !ifRange.empty()) {
        // A range of a file that changed since the client's copy would not fit it.
        bool same;
        // The tag form matches only when it is exactly one strong tag equal to ours; the date form
        // only when it equals the modification second. Otherwise the Range header is dropped and
        // the whole file is sent with 200.
        if (ifRange.front() == '"' || startsWith(ifRange, "W/")) {
            auto tags = parseTags(ifRange);
            same = tags.tags.size() == 1 && !tags.tags[0].second && tags.tags[0].first == etag;
        } else {
            auto t = parseHTTPDate(ifRange);
            same = t && *t == mtime;
        }
        if (!same) rangeHeader.clear();
    }

    res.setHeader("Accept-Ranges", "bytes");
    setValidators(res, etag, mtime);
    uint64_t offset = 0, length = size;
    res.status = 200;
    if (!rangeHeader.empty()) {
        RangeResult ranges = parseRange(rangeHeader, size);
        if (ranges.kind == RangeResult::Invalid || ranges.kind == RangeResult::Unsatisfiable) {
            writeError(res, "invalid range: failed to overlap", 416);
            res.setHeader("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        // Several ranges are answered with the whole file, which HTTP allows.
        if (ranges.kind == RangeResult::Ranges && ranges.ranges.size() == 1) {
            // Example: "bytes=-200" on 1000 bytes gives offset 800, length 200 and Content-Range
            // "bytes 800-999/1000".
            offset = ranges.ranges[0].start;
            length = ranges.ranges[0].length;
            res.status = 206;
            res.setHeader("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                               std::to_string(offset + length - 1) + "/" + std::to_string(size));
        }
    }
    res.setHeader("Content-Type", contentTypeFor(name));
    res.setHeader("Content-Length", std::to_string(length));
    // HEAD gets the same headers and length but no body; GET sends the byte span of the file from
    // the path, offset and length.
    if (!head) res.file = http::FileBody{.path = path, .offset = offset, .length = length};
}

}  // namespace sitewarden::dashboard
