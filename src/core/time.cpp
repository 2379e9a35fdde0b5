/*
 * Implements Time as seconds and nanoseconds since the Unix epoch plus a zone: UTC, local, a
 * built-in Amsterdam rule, or a fixed offset. Calendar math is done by hand on 64-bit day counts.
 * Civil fields become wall seconds read as if in UTC, and resolveWall maps these to an instant
 * through the zone's offset. civil() and rfc3339() go the other way by adding the offset back. The
 * zero Time is 0001-01-01 UTC, and parseRFC3339 accepts only the strict form with Z or a numeric
 * offset.
 */
#include "core/time.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include "core/quote.hpp"

namespace sitewarden {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, not 0, so instants before 1970 fall
// on the previous day.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Howard Hinnant's days_from_civil / civil_from_days (proleptic Gregorian),
// so that year 1 and earlier work without the C library.
constexpr int64_t daysFromCivil(int64_t y, int m, int d) {
    // Counting years from March puts the leap day last; for example January 2000 becomes month 10
    // of year 1999.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // daysFromCivil(1970, 1, 1) traces to era 4, doe 135080, and 584388 + 135080 - 719468 = 0, so
    // results are days since the Unix epoch.
    return era * 146097 + doe - 719468;
}

struct Ymd {
    int64_t year;
    int month, day;
};

constexpr Ymd civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Adding (m <= 2) moves January and February back into their calendar year.
    return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr int weekdayFromDays(int64_t days) {
    return static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
}

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int daysInMonth(int64_t y, int m) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// 719162 days before the epoch: the instant the zero Time stands for.
constexpr int64_t kZeroSeconds = daysFromCivil(1, 1, 1) * kSecondsPerDay;
static_assert(kZeroSeconds == -62135596800);

int64_t lastSunday(int64_t y, int m) {
    const int64_t last = daysFromCivil(y, m, daysInMonth(y, m));
    // Subtracting the weekday of the month's last day (Sunday is 0) lands on the last Sunday; a
    // last day that is itself a Sunday is kept.
    return last - weekdayFromDays(last);
}

// Europe/Amsterdam: CET, with EU summer time from 1977. Every transition
// falls at 01:00 UTC.
int amsterdamOffset(int64_t unixSec) {
    // The year comes from the UTC date of the instant.
    const int64_t y = civilFromDays(floorDiv(unixSec, kSecondsPerDay)).year;
    if (y < 1977) return 3600;
    int64_t startDay, endDay;
    switch (y) {
    case 1977: startDay = daysFromCivil(y, 4, 3), endDay = daysFromCivil(y, 9, 25); break;
    case 1978: startDay = daysFromCivil(y, 4, 2), endDay = daysFromCivil(y, 10, 1); break;
    case 1979: startDay = daysFromCivil(y, 4, 1), endDay = daysFromCivil(y, 9, 30); break;
    case 1980: startDay = daysFromCivil(y, 4, 6), endDay = daysFromCivil(y, 9, 28); break;
    default:
        startDay = lastSunday(y, 3);
        endDay = lastSunday(y, y <= 1995 ? 9 : 10);
    }
    // Summer time runs from 01:00 UTC on the start day to 01:00 UTC on the end day; for example in
    // 2024 from 31 March to 27 October.
    const int64_t start = startDay * kSecondsPerDay + 3600;
    const int64_t end = endDay * kSecondsPerDay + 3600;
    return unixSec >= start && unixSec < end ? 7200 : 3600;
}

int localOffset(int64_t unixSec) {
    const time_t t = static_cast<time_t>(unixSec);
    struct tm tm {};
    // A failed conversion gives offset 0, the same as UTC.
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

int zoneOffset(Zone zone, int32_t fixed, int64_t unixSec) {
    switch (zone) {
    case Zone::UTC: return 0;
    case Zone::Local: return localOffset(unixSec);
    case Zone::Amsterdam: return amsterdamOffset(unixSec);
    case Zone::Fixed: return fixed;
    }
    return 0;
}

// Seconds of the wall time read as if it were UTC, with fields carried over.
int64_t wallSeconds(int y, int mo, int d, int h, int mi, int s) {
    // Month overflow is folded into the year first; extra days, hours, minutes and seconds then
    // simply add up. For example month 13 of 2023 is January 2024, and day 32 of January is 1
    // February.
    const int64_t months = int64_t{y} * 12 + (mo - 1);
    const int64_t days = daysFromCivil(floorDiv(months, 12), static_cast<int>(floorMod(months, 12)) + 1, 1) + (d - 1);
    return days * kSecondsPerDay + int64_t{h} * 3600 + int64_t{mi} * 60 + s;
}

// The instant whose wall time in the zone is `wall`. Guess with the offset at
// the wall time itself, then correct once if the guess crossed a transition.
int64_t resolveWall(Zone zone, int64_t wall) {
    // Amsterdam example, wall 2024-03-31 02:30, inside the skipped hour: first is 7200, so at is
    // 00:30 UTC, where the offset is 3600. At wall - 3600 (01:30 UTC) the offset is 7200, not
    // 3600, so no correction is made and the result stays 00:30 UTC.
    const int first = zoneOffset(zone, 0, wall);
    int64_t at = wall - first;
    const int second = zoneOffset(zone, 0, at);
    if (second != first && zoneOffset(zone, 0, wall - second) == second) at = wall - second;
    return at;
}

int64_t saturate(__int128 v) {
    constexpr auto lo = std::numeric_limits<int64_t>::min();
    constexpr auto hi = std::numeric_limits<int64_t>::max();
    return v < lo ? lo : v > hi ? hi : static_cast<int64_t>(v);
}

// Splits seconds plus a possibly out-of-range nanosecond count.
void normalize(int64_t& sec, int64_t& nsec) {
    // For example sec 5 with nsec -1 becomes sec 4 with nsec 999999999.
    sec += floorDiv(nsec, kNanosPerSecond);
    nsec = floorMod(nsec, kNanosPerSecond);
}

Time makeFromCivil(Zone zone, int y, int mo, int d, int h, int mi, int s, int nsec) {
    int64_t sec = wallSeconds(y, mo, d, h, mi, s);
    int64_t ns = nsec;
    normalize(sec, ns);
    sec = zone == Zone::UTC ? sec : resolveWall(zone, sec);
    Time t = Time::fromUnix(sec, static_cast<int32_t>(ns));
    // fromUnix gives a Local Time; UTC and Amsterdam results pass through utc() or amsterdam(),
    // and Local keeps fromUnix's zone.
    return zone == Zone::UTC ? t.utc() : zone == Zone::Amsterdam ? t.amsterdam() : t;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), rest_(text) {}

    std::unexpected<Error> error(std::string_view what) const {
        return fail("parsing time " + quote(text_) + " as RFC 3339: " + std::string(what));
    }
    std::unexpected<Error> cannotParse(std::string_view as) const { return cannotParse(rest_, as); }
    std::unexpected<Error> cannotParse(std::string_view at, std::string_view as) const {
        return error("cannot parse " + quote(at) + " as " + std::string(as));
    }

    // Consumes exactly n ASCII digits and only on success; a short or non-digit text leaves rest_
    // untouched.
    bool digits(size_t n, int& out) {
        if (rest_.size() < n) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        rest_.remove_prefix(n);
        return true;
    }

    // Consumes one character equal to a or, when b is nonzero, to b.
    bool accept(char a, char b = 0) {
        if (rest_.empty() || (rest_.front() != a && (b == 0 || rest_.front() != b))) return false;
        rest_.remove_prefix(1);
        return true;
    }

    std::string_view rest() const { return rest_; }
    void skip(size_t n) { rest_.remove_prefix(n); }

private:
    std::string_view text_;
    std::string_view rest_;
};

}  // namespace

Time::Time() : Time(kZeroSeconds, 0, Zone::UTC, 0) {}

Time Time::now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::fromUnix(int64_t sec, int32_t nsec) {
    int64_t ns = nsec;
    normalize(sec, ns);
    return Time(sec, static_cast<int32_t>(ns), Zone::Local, 0);
}

Time Time::fromCivilUTC(int y, int mo, int d, int h, int mi, int s, int nsec) {
    return makeFromCivil(Zone::UTC, y, mo, d, h, mi, s, nsec);
}

Time Time::fromCivilLocal(int y, int mo, int d, int h, int mi, int s, int nsec) {
    return makeFromCivil(Zone::Local, y, mo, d, h, mi, s, nsec);
}

Time Time::fromCivilAmsterdam(int y, int mo, int d, int h, int mi, int s, int nsec) {
    return makeFromCivil(Zone::Amsterdam, y, mo, d, h, mi, s, nsec);
}

Result<Time> Time::parseRFC3339(std::string_view text) {
    Parser p(text);
    int year, month, day, hour, minute, second;
    // Fields are checked in order and the first failure is returned; cannotParse quotes the unread
    // text, so "2024-1-05T..." fails at "1-05T..." as month.
    if (!p.digits(4, year)) return p.cannotParse("year");
    if (!p.accept('-')) return p.cannotParse("\"-\"");
    if (!p.digits(2, month)) return p.cannotParse("month");
    if (month < 1 || month > 12) return p.error("month out of range");
    if (!p.accept('-')) return p.cannotParse("\"-\"");
    if (!p.digits(2, day)) return p.cannotParse("day");
    // The day is checked against the real month length, so 2023-02-29 is out of range while
    // 2024-02-29 is accepted.
    if (day < 1 || day > daysInMonth(year, month)) return p.error("day out of range");
    if (!p.accept('T', 't')) return p.cannotParse("\"T\"");
    if (!p.digits(2, hour)) return p.cannotParse("hour");
    if (hour > 23) return p.error("hour out of range");
    if (!p.accept(':')) return p.cannotParse("\":\"");
    if (!p.digits(2, minute)) return p.cannotParse("minute");
    if (minute > 59) return p.error("minute out of range");
    if (!p.accept(':')) return p.cannotParse("\":\"");
    if (!p.digits(2, second)) return p.cannotParse("second");
    // A leap second (60) is refused.
    if (second > 59) return p.error("second out of range");

    int nanos = 0;
    if (p.accept('.')) {
        size_t n = 0;
        while (n < p.rest().size() && p.rest()[n] >= '0' && p.rest()[n] <= '9') ++n;
        if (n == 0) return p.cannotParse("fractional second");
        if (n > 9) return p.error("more than nine fractional digits");
        int frac = 0;
        // The n digits were already checked, so this read succeeds. The value is then scaled to
        // nanoseconds; for example ".5" gives 500000000.
        p.digits(n, frac);
        nanos = frac;
        for (size_t i = n; i < 9; ++i) nanos *= 10;
    }

    Zone zone = Zone::UTC;
    int offset = 0;
    // A missing offset is an error, not a default to UTC.
    if (p.rest().empty()) return p.error("missing time zone offset");
    if (!p.accept('Z', 'z')) {
        const std::string_view at = p.rest();
        const char sign = at.front();
        if (sign != '+' && sign != '-') return p.cannotParse("time zone offset");
        p.skip(1);
        int oh, om;
        // The message quotes the text from the sign on; for example "+0100" fails as a whole
        // because the colon is required.
        if (!p.digits(2, oh) || !p.accept(':') || !p.digits(2, om)) return p.cannotParse(at, "time zone offset");
        if (oh > 23 || om > 59) return p.error("time zone offset out of range");
        // For example -05:30 gives -19800.
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
        zone = Zone::Fixed;
    }
    if (!p.rest().empty()) return p.error("extra text " + quote(p.rest()));

    const int64_t wall = wallSeconds(year, month, day, hour, minute, second);
    // Z keeps Zone::UTC with offset 0; a numeric offset, even +00:00, gives a Fixed zone.
    return Time(wall - offset, nanos, zone, offset);
}

bool Time::isZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }

// The product is formed in 128 bits and clamped. Instants more than about 292 years from 1970, the
// zero Time among them, return the int64 limits.
int64_t Time::unixNanos() const { return saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_); }

// The zero Time reports offset 0 whatever its zone.
int Time::offsetSeconds() const { return isZero() ? 0 : zoneOffset(zone_, fixed_, sec_); }

Civil Time::civil() const {
    const int offset = offsetSeconds();
    const int64_t wall = sec_ + offset;
    const int64_t days = floorDiv(wall, kSecondsPerDay);
    const int64_t secs = wall - days * kSecondsPerDay;
    const Ymd ymd = civilFromDays(days);
    Civil c;
    c.year = static_cast<int>(ymd.year);
    c.month = ymd.month;
    c.day = ymd.day;
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    c.nanos = nsec_;
    c.weekday = weekdayFromDays(days);
    c.offsetSeconds = offset;
    return c;
}

std::string Time::rfc3339() const {
    const Civil c = civil();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    std::string out(buf, static_cast<size_t>(n));
    if (c.nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09d", c.nanos);
        std::string frac(buf);
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    // Offset 0 prints as Z, so a Fixed +00:00 time also prints with Z.
    if (c.offsetSeconds == 0) {
        out += 'Z';
    } else {
        const int minutes = (c.offsetSeconds < 0 ? -c.offsetSeconds : c.offsetSeconds) / 60;
        // For example -19800 prints as "-05:30".
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", c.offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
        out += buf;
    }
    return out;
}

Time Time::operator+(std::chrono::nanoseconds d) const {
    // The duration splits into whole seconds and a remainder of the same sign; normalize then
    // fixes a negative or overflowing nanosecond part.
    int64_t sec = sec_ + d.count() / kNanosPerSecond;
    int64_t ns = nsec_ + d.count() % kNanosPerSecond;
    normalize(sec, ns);
    return Time(sec, static_cast<int32_t>(ns), zone_, fixed_);
}

Time Time::operator-(std::chrono::nanoseconds d) const {
    // Negate the parts, not the count: the count may be INT64_MIN.
    int64_t sec = sec_ - d.count() / kNanosPerSecond;
    int64_t ns = nsec_ - d.count() % kNanosPerSecond;
    normalize(sec, ns);
    return Time(sec, static_cast<int32_t>(ns), zone_, fixed_);
}

std::chrono::nanoseconds Time::operator-(const Time& o) const {
    // The scaled difference is formed in 128 bits and clamped to the nanoseconds range.
    const __int128 diff = static_cast<__int128>(sec_ - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
    return std::chrono::nanoseconds(saturate(diff));
}

}  // namespace sitewarden
