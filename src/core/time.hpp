// Instants with the zone they are shown in, written as RFC 3339.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sitewarden {

// Wall-clock fields of a Time in its own zone.
struct Civil {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    int nanos = 0;
    int weekday = 1;  // 0 = Sunday
    int offsetSeconds = 0;  // east of UTC
};

// The zone a Time is shown in. Local is the process's zone as the C library
// sees it (TZ, via localtime_r); after changing TZ call tzset(). Amsterdam
// uses rules built into the program and never depends on TZ or zone files.
enum class Zone { UTC, Local, Amsterdam, Fixed };

// An instant (seconds and nanoseconds since the Unix epoch) plus the zone it
// is shown in. Comparison and arithmetic look at the instant only.
// The zero time, 0001-01-01T00:00:00Z, is always shown in UTC, so it writes
// the same text whatever zone it was converted to.
class Time {
public:
    Time();  // the zero time
    static Time zero() { return Time(); }
    static Time now();  // in the local zone
    static Time fromUnix(int64_t sec, int32_t nsec = 0);  // in the local zone
    // Wall-clock fields read in the given zone. Fields out of range carry
    // over (month 13 is January of the next year, day 0 the last day of the
    // month before). A wall time that a zone skips or repeats resolves to
    // one of the two instants next to it.
    static Time fromCivilUTC(int y, int mo, int d, int h, int mi, int s, int nsec = 0);
    static Time fromCivilLocal(int y, int mo, int d, int h, int mi, int s, int nsec = 0);
    static Time fromCivilAmsterdam(int y, int mo, int d, int h, int mi, int s, int nsec = 0);

    // "Z"/"z" gives UTC, "+hh:mm"/"-hh:mm" a fixed offset. One to nine
    // fractional digits; nothing else is accepted.
    static Result<Time> parseRFC3339(std::string_view text);

    bool isZero() const;
    int64_t unixSeconds() const { return sec_; }
    int32_t nanos() const { return nsec_; }
    // Saturates at the int64 limits (the zero time is far below them).
    int64_t unixNanos() const;

    Time utc() const { return in(Zone::UTC); }
    Time local() const { return in(Zone::Local); }
    Time amsterdam() const { return in(Zone::Amsterdam); }
    Zone zone() const { return zone_; }
    int offsetSeconds() const;  // east of UTC, for this instant in this zone
    Civil civil() const;

    // Up to nine fractional digits, trailing zeros dropped; any zero offset
    // is written "Z". Offsets with seconds (old local mean time) lose them.
    std::string rfc3339() const;

    bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
    std::strong_ordering operator<=>(const Time& o) const {
        if (auto c = sec_ <=> o.sec_; c != 0) return c;
        return nsec_ <=> o.nsec_;
    }

    Time operator+(std::chrono::nanoseconds d) const;
    Time operator-(std::chrono::nanoseconds d) const;
    Time& operator+=(std::chrono::nanoseconds d) { return *this = *this + d; }
    Time& operator-=(std::chrono::nanoseconds d) { return *this = *this - d; }
    // Saturates when the gap does not fit in int64 nanoseconds (about 292 years).
    std::chrono::nanoseconds operator-(const Time& o) const;

private:
    Time(int64_t sec, int32_t nsec, Zone zone, int32_t fixed)
        : sec_(sec), nsec_(nsec), zone_(zone), fixed_(fixed) {}
    Time in(Zone z) const { return Time(sec_, nsec_, z, 0); }

    int64_t sec_;
    int32_t nsec_;  // 0..999999999
    Zone zone_;
    int32_t fixed_;  // offset for Zone::Fixed
};

}  // namespace sitewarden
