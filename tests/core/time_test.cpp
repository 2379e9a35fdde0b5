/*
 * Tests the Time type: an instant with nanosecond precision that also carries a zone (UTC, local
 * from TZ, or Amsterdam independent of TZ), used for text and civil fields. The tests cover RFC
 * 3339 parsing and formatting, the zero time, error messages and summer-time transitions. They
 * also cover building a time from civil fields with carry-over, comparing by instant and
 * saturating nanosecond arithmetic. Results are checked against localtime_r and timegm where the
 * system allows.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "support/tempdir.hpp"

namespace sitewarden {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the life of the object; the C library only rereads it on tzset().
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) { env_.emplace("TZ", tz); tzset(); }
    // reset restores the old TZ inside the destructor body, before tzset; a plain ScopedEnv member
    // would restore it only after the body, so tzset would reread the test's zone.
    ~ScopedTZ() { env_.reset(); tzset(); }

private:
    std::optional<test::ScopedEnv> env_;
};

Time parse(std::string_view text) {
    auto t = Time::parseRFC3339(text);
    EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error().text());
    // A failed parse yields the zero time so the test carries on after reporting it.
    return t.value_or(Time());
}

TEST(TimeFormat, ParseAndFormatRoundTrip) {
    struct Case {
        const char* in;
        const char* out;
        int64_t unixSec;
        int32_t nanos;
    };
    // 1772330412 is one instant written in several zones: 10:30:12+08:30 and 18:30:12-07:30 the
    // day before both land on 02:00:12Z. Trailing fractional zeros are dropped, lowercase t and z
    // are accepted, and a zero offset of either sign is written as Z.
    const Case cases[] = {
        {"2026-03-01T03:00:12+01:00", "2026-03-01T03:00:12+01:00", 1772330412, 0},
        {"2026-03-01T03:00:12.5+01:00", "2026-03-01T03:00:12.5+01:00", 1772330412, 500000000},
        {"2026-03-01T03:00:12.500000000+01:00", "2026-03-01T03:00:12.5+01:00", 1772330412, 500000000},
        {"2026-03-01T03:00:12.000+01:00", "2026-03-01T03:00:12+01:00", 1772330412, 0},
        {"2026-03-01T02:00:12.123456789Z", "2026-03-01T02:00:12.123456789Z", 1772330412, 123456789},
        {"2026-03-01t02:00:12.000000001z", "2026-03-01T02:00:12.000000001Z", 1772330412, 1},
        {"2026-03-01T10:30:12.05+08:30", "2026-03-01T10:30:12.05+08:30", 1772330412, 50000000},
        {"2026-02-28T18:30:12-07:30", "2026-02-28T18:30:12-07:30", 1772330412, 0},
        {"2026-03-01T02:00:12+00:00", "2026-03-01T02:00:12Z", 1772330412, 0},
        {"2026-03-01T02:00:12-00:00", "2026-03-01T02:00:12Z", 1772330412, 0},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199, 0},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1, 500000000},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Time t = parse(c.in);
        EXPECT_EQ(t.rfc3339(), c.out);
        EXPECT_EQ(t.unixSeconds(), c.unixSec);
        // Nanos is never negative, so 23:59:59.5 just before the epoch is second -1 plus 500000000
        // ns.
        EXPECT_EQ(t.nanos(), c.nanos);
        EXPECT_EQ(parse(t.rfc3339()).rfc3339(), c.out);
        // Reparsing the formatted text must give the same instant as well as the same text.
        EXPECT_EQ(parse(t.rfc3339()), t);
    }
}

TEST(TimeFormat, ZeroTime) {
    const Time z;
    EXPECT_TRUE(z.isZero());
    EXPECT_EQ(z, Time::zero());
    EXPECT_EQ(z.rfc3339(), "0001-01-01T00:00:00Z");
    // The zero time is 0001-01-01 UTC, far before the epoch, not Unix time 0.
    EXPECT_EQ(z.unixSeconds(), -62135596800);

    const Time parsed = parse("0001-01-01T00:00:00Z");
    EXPECT_TRUE(parsed.isZero());
    EXPECT_EQ(parsed, z);
    EXPECT_TRUE(Time::fromCivilUTC(1, 1, 1, 0, 0, 0).isZero());
    // Zero is decided by instant, so 01:00 at +01:00 on that day is zero too.
    EXPECT_TRUE(parse("0001-01-01T01:00:00+01:00").isZero());

    const Civil c = z.civil();
    EXPECT_EQ(c.year, 1);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.weekday, 1);  // proleptic Gregorian: a Monday

    // Whatever zone it is moved to, the zero time writes the same text.
    ScopedTZ tz("JST-9");
    EXPECT_EQ(z.local().rfc3339(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(z.amsterdam().rfc3339(), "0001-01-01T00:00:00Z");

    EXPECT_FALSE(Time::fromUnix(0).isZero());
    EXPECT_FALSE((z + 1ns).isZero());
}

TEST(TimeParse, RefusesMalformedText) {
    struct Case {
        const char* in;
        const char* reason;
    };
    // Each reason is matched as a substring, and most quote the rest of the input where parsing
    // stopped; 2026-3-01 fails at 3-01... as month because the month needs two digits.
    const Case cases[] = {
        {"", "cannot parse \"\" as year"},
        {"2026", "cannot parse \"\" as \"-\""},
        {"26-03-01T00:00:00Z", "cannot parse \"26-03-01T00:00:00Z\" as year"},
        {"2026-3-01T00:00:00Z", "cannot parse \"3-01T00:00:00Z\" as month"},
        {"2026-13-01T00:00:00Z", "month out of range"},
        {"2026-00-01T00:00:00Z", "month out of range"},
        {"2026-02-29T00:00:00Z", "day out of range"},
        {"2026-04-31T00:00:00Z", "day out of range"},
        {"2026-04-00T00:00:00Z", "day out of range"},
        {"2026-01-01 00:00:00Z", "cannot parse \" 00:00:00Z\" as \"T\""},
        {"2026-01-01", "cannot parse \"\" as \"T\""},
        {"2026-01-01T24:00:00Z", "hour out of range"},
        {"2026-01-01T23:60:00Z", "minute out of range"},
        {"2026-01-01T23:59:60Z", "second out of range"},
        {"2026-01-01T23:59Z", "cannot parse \"Z\" as \":\""},
        {"2026-01-01T00:00:00", "missing time zone offset"},
        {"2026-01-01T00:00:00.Z", "cannot parse \"Z\" as fractional second"},
        {"2026-01-01T00:00:00.1234567890Z", "more than nine fractional digits"},
        {"2026-01-01T00:00:00+0100", "cannot parse \"+0100\" as time zone offset"},
        {"2026-01-01T00:00:00+01", "cannot parse \"+01\" as time zone offset"},
        {"2026-01-01T00:00:00UTC", "cannot parse \"UTC\" as time zone offset"},
        {"2026-01-01T00:00:00+24:00", "time zone offset out of range"},
        {"2026-01-01T00:00:00+01:60", "time zone offset out of range"},
        {"2026-01-01T00:00:00Zjunk", "extra text \"junk\""},
        {"2026-01-01T00:00:00+01:00 ", "extra text \" \""},
        {" 2026-01-01T00:00:00Z", "as year"},
    };
    // 2026 is not a leap year, so 29 February fails; hour 24 and second 60 are refused, and
    // offsets must be a sign, two digits, a colon and two digits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = Time::parseRFC3339(c.in);
        ASSERT_FALSE(t.has_value());
        EXPECT_NE(t.error().text().find(c.reason), std::string::npos) << t.error().text();
    }
    auto t = Time::parseRFC3339("2026-13-01T00:00:00Z");
    ASSERT_FALSE(t.has_value());
    // The full message wraps the reason with the input and the format name.
    EXPECT_EQ(t.error().text(), "parsing time \"2026-13-01T00:00:00Z\" as RFC 3339: month out of range");
}

TEST(TimeZones, AmsterdamDoesNotDependOnTZ) {
    // POSIX TZ strings need no zone files; named zones are added only when the system has them.
    std::vector<const char*> zones = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9", "CET-1CEST,M3.5.0,M10.5.0/3"};
    for (const char* name : {"America/New_York", "UTC", "Asia/Tokyo"})
        if (std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name)) zones.push_back(name);
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ScopedTZ tz(zone);
        const Time newYear = Time::fromCivilUTC(2025, 12, 31, 23, 30, 0);
        // 23:30Z on 31 December is 00:30 the next day at the winter offset +01:00, whatever TZ
        // says.
        EXPECT_EQ(newYear.amsterdam().rfc3339(), "2026-01-01T00:30:00+01:00");
        EXPECT_EQ(parse("2025-12-31T23:30:00Z").amsterdam().rfc3339(), "2026-01-01T00:30:00+01:00");
        EXPECT_EQ(Time::fromUnix(newYear.unixSeconds()).amsterdam().rfc3339(), "2026-01-01T00:30:00+01:00");
        const Civil c = newYear.amsterdam().civil();
        EXPECT_EQ(c.year, 2026);
        EXPECT_EQ(c.month, 1);
        EXPECT_EQ(c.day, 1);
        // weekday counts from Sunday as 0, as tm_wday does, so 2026-01-01 gives 4.
        EXPECT_EQ(c.weekday, 4);
        EXPECT_EQ(Time::fromCivilAmsterdam(2026, 7, 1, 12, 0, 0).utc().rfc3339(), "2026-07-01T10:00:00Z");
    }
}

TEST(TimeZones, AmsterdamSummerTime) {
    struct Case {
        const char* utc;
        const char* amsterdam;
    };
    // The change happens at 01:00 UTC: the instant before keeps the old offset, then the clock
    // jumps forward or falls back an hour. Older cases check the end-of-September rule through
    // 1995, October from 1996, a spring start in 1977, and no summer time in July 1976.
    const Case cases[] = {
        {"2026-03-29T00:59:59.999999999Z", "2026-03-29T01:59:59.999999999+01:00"},
        {"2026-03-29T01:00:00Z", "2026-03-29T03:00:00+02:00"},
        {"2026-10-25T00:59:59Z", "2026-10-25T02:59:59+02:00"},
        {"2026-10-25T01:00:00Z", "2026-10-25T02:00:00+01:00"},
        {"2026-03-28T01:00:00Z", "2026-03-28T02:00:00+01:00"},
        {"2026-10-24T01:00:00Z", "2026-10-24T03:00:00+02:00"},
        // September end until 1995, October from 1996.
        {"1995-09-24T00:59:59Z", "1995-09-24T02:59:59+02:00"},
        {"1995-09-24T01:00:00Z", "1995-09-24T02:00:00+01:00"},
        {"1995-10-15T12:00:00Z", "1995-10-15T13:00:00+01:00"},
        {"1996-10-01T12:00:00Z", "1996-10-01T14:00:00+02:00"},
        {"1996-10-27T01:00:00Z", "1996-10-27T02:00:00+01:00"},
        {"1977-04-03T00:59:59Z", "1977-04-03T01:59:59+01:00"},
        {"1977-04-03T01:00:00Z", "1977-04-03T03:00:00+02:00"},
        {"1978-09-30T12:00:00Z", "1978-09-30T14:00:00+02:00"},
        {"1976-07-01T12:00:00Z", "1976-07-01T13:00:00+01:00"},
        {"2100-07-01T12:00:00Z", "2100-07-01T14:00:00+02:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utc);
        const Time t = parse(c.utc).amsterdam();
        EXPECT_EQ(t.rfc3339(), c.amsterdam);
        // Parsing the Amsterdam text returns the same instant, since equality compares instants.
        EXPECT_EQ(parse(c.amsterdam), t);
    }
}

TEST(TimeZones, AmsterdamWallTimesAroundTransitions) {
    // 02:30 on 29 March 2026 never happens; it lands on a neighbouring instant.
    const Civil gap = Time::fromCivilAmsterdam(2026, 3, 29, 2, 30, 0).civil();
    // Either neighbour is allowed for the skipped wall time, but the minute must stay 30.
    EXPECT_TRUE((gap.hour == 1 && gap.offsetSeconds == 3600) || (gap.hour == 3 && gap.offsetSeconds == 7200))
        << gap.hour << " " << gap.offsetSeconds;
    EXPECT_EQ(gap.minute, 30);

    // 02:30 on 25 October 2026 happens twice; either is that wall time.
    const Civil twice = Time::fromCivilAmsterdam(2026, 10, 25, 2, 30, 0).civil();
    EXPECT_EQ(twice.hour, 2);
    EXPECT_EQ(twice.minute, 30);

    // Just outside the transitions the offset is unambiguous: +01:00 before the spring jump and
    // +02:00 after it, and the reverse in October.
    EXPECT_EQ(Time::fromCivilAmsterdam(2026, 3, 29, 1, 30, 0).rfc3339(), "2026-03-29T01:30:00+01:00");
    EXPECT_EQ(Time::fromCivilAmsterdam(2026, 3, 29, 3, 30, 0).rfc3339(), "2026-03-29T03:30:00+02:00");
    EXPECT_EQ(Time::fromCivilAmsterdam(2026, 10, 25, 3, 30, 0).rfc3339(), "2026-10-25T03:30:00+01:00");
    EXPECT_EQ(Time::fromCivilAmsterdam(2026, 10, 25, 1, 30, 0).rfc3339(), "2026-10-25T01:30:00+02:00");
}

TEST(TimeZones, AmsterdamMatchesSystemZoneDatabase) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Amsterdam"))
        GTEST_SKIP() << "no system zone database";
    ScopedTZ tz("Europe/Amsterdam");
    const int64_t from = Time::fromCivilUTC(1970, 1, 1, 0, 0, 0).unixSeconds();
    const int64_t to = Time::fromCivilUTC(2100, 1, 1, 0, 0, 0).unixSeconds();
    int failures = 0;
    // Steps hour by hour and also checks the second before each hour, since transitions fall on
    // the hour and t - 1 still has the old offset; it stops after ten mismatches to keep the
    // output short.
    for (int64_t t = from; t < to && failures < 10; t += 3600) {
        for (int64_t s : {t - 1, t}) {
            const time_t tt = static_cast<time_t>(s);
            struct tm tm {};
            ASSERT_NE(localtime_r(&tt, &tm), nullptr);
            const Civil c = Time::fromUnix(s).amsterdam().civil();
            // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
            if (c.offsetSeconds != tm.tm_gmtoff || c.year != tm.tm_year + 1900 || c.month != tm.tm_mon + 1 ||
                c.day != tm.tm_mday || c.hour != tm.tm_hour || c.minute != tm.tm_min || c.second != tm.tm_sec ||
                c.weekday != tm.tm_wday) {
                ++failures;
                ADD_FAILURE() << "at " << Time::fromUnix(s).utc().rfc3339() << " got "
                              << Time::fromUnix(s).amsterdam().rfc3339() << ", zone database offset "
                              << tm.tm_gmtoff;
            }
        }
    }
}

TEST(TimeZones, LocalFollowsTZ) {
    struct Case {
        const char* tz;
        const char* utc;
        const char* local;
    };
    // POSIX TZ offsets are written west-positive, so JST-9 means +09:00; angle brackets quote an
    // abbreviation, here for the -03:30 and +05:45 offsets.
    const Case cases[] = {
        {"UTC0", "2026-03-01T02:00:12.5Z", "2026-03-01T02:00:12.5Z"},
        {"JST-9", "2026-03-01T02:00:12Z", "2026-03-01T11:00:12+09:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-01-15T12:00:00Z", "2026-01-15T07:00:00-05:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-07-15T12:00:00Z", "2026-07-15T08:00:00-04:00"},
        {"<-0330>3:30", "2026-01-01T00:00:00Z", "2025-12-31T20:30:00-03:30"},
        {"<+0545>-5:45", "2026-01-01T00:00:00.25Z", "2026-01-01T05:45:00.25+05:45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.utc);
        ScopedTZ tz(c.tz);
        const Time t = parse(c.utc);
        EXPECT_EQ(t.local().rfc3339(), c.local);
        // fromUnix gives a time in the local zone, so its text matches the local form.
        EXPECT_EQ(Time::fromUnix(t.unixSeconds(), t.nanos()).rfc3339(), c.local);
        EXPECT_EQ(t.local().utc().rfc3339(), c.utc);
    }
    ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(Time::now().zone(), Zone::Local);
    EXPECT_EQ(Time::fromCivilLocal(2026, 7, 1, 12, 0, 0).rfc3339(), "2026-07-01T12:00:00-04:00");
    // The extra argument is nanoseconds; 12:00 EST in January is 17:00Z.
    EXPECT_EQ(Time::fromCivilLocal(2026, 1, 1, 12, 0, 0, 5).utc().rfc3339(), "2026-01-01T17:00:00.000000005Z");
    const Civil gap = Time::fromCivilLocal(2026, 3, 8, 2, 30, 0).civil();
    // Under this rule 02:30 on 8 March 2026 is skipped, so either neighbour is accepted.
    EXPECT_TRUE((gap.hour == 1 && gap.offsetSeconds == -5 * 3600) ||
                (gap.hour == 3 && gap.offsetSeconds == -4 * 3600))
        << gap.hour << " " << gap.offsetSeconds;
}

TEST(TimeCivil, AgreesWithTimegmAcrossYears) {
    // One step a little under three years, from year 1 to year 9999.
    for (int64_t days = -719162; days < 2932896; days += 997) {
        // 3723 seconds is 01:02:03, so each sample has non-zero time fields.
        const Time t = Time::fromUnix(days * 86400 + 3723).utc();
        const Civil c = t.civil();
        struct tm tm {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        // timegm fills in tm_wday as it normalises, so both seconds and weekday can be compared.
        ASSERT_EQ(static_cast<int64_t>(timegm(&tm)), t.unixSeconds()) << t.rfc3339();
        ASSERT_EQ(tm.tm_wday, c.weekday) << t.rfc3339();
        ASSERT_EQ(Time::fromCivilUTC(c.year, c.month, c.day, c.hour, c.minute, c.second), t);
    }
}

TEST(TimeCivil, FieldsCarryOver) {
    struct Case {
        int y, mo, d, h, mi, s, ns;
        const char* want;
    };
    // Out-of-range fields carry over: month 13 is next January and month 0 last December. Day 0 is
    // the last day of the previous month (29 in 2024), hour 24 is the next day, and nanoseconds
    // borrow from or carry into seconds.
    const Case cases[] = {
        {2026, 13, 1, 0, 0, 0, 0, "2027-01-01T00:00:00Z"},
        {2026, 0, 1, 0, 0, 0, 0, "2025-12-01T00:00:00Z"},
        {2026, 3, 0, 0, 0, 0, 0, "2026-02-28T00:00:00Z"},
        {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
        {2026, 12, 31, 24, 0, 0, 0, "2027-01-01T00:00:00Z"},
        {2026, 1, 1, 0, 0, -1, 0, "2025-12-31T23:59:59Z"},
        {2026, 1, 1, 0, 0, 0, 1500000000, "2026-01-01T00:00:01.5Z"},
        {2026, 1, 1, 0, 0, 0, -1, "2025-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Time::fromCivilUTC(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns).rfc3339(), c.want);
    }
}

TEST(TimeArithmetic, ComparesInstantsNotZones) {
    const Time a = parse("2026-03-01T03:00:00+01:00");
    const Time b = parse("2026-03-01T02:00:00Z");
    // Equality and ordering use the instant; the texts still differ because each keeps its own
    // offset.
    EXPECT_EQ(a, b);
    EXPECT_NE(a.rfc3339(), b.rfc3339());
    EXPECT_EQ(a <=> b, std::strong_ordering::equal);

    const Time c = parse("2026-03-01T02:00:00.000000001Z");
    EXPECT_LT(a, c);
    EXPECT_GT(c, b);
    EXPECT_LE(a, b);
    EXPECT_LT(Time::zero(), Time::fromUnix(0));
    // Before the epoch a fraction still orders correctly: -0.1 s is earlier than 0.
    EXPECT_LT(parse("1969-12-31T23:59:59.9Z"), parse("1970-01-01T00:00:00Z"));
}

TEST(TimeArithmetic, AddAndSubtract) {
    const Time a = parse("2026-03-01T03:00:00+01:00");
    // Arithmetic keeps the zone, so results are written at +01:00.
    EXPECT_EQ((a + 1500ms).rfc3339(), "2026-03-01T03:00:01.5+01:00");
    EXPECT_EQ((a - 1ns).rfc3339(), "2026-03-01T02:59:59.999999999+01:00");
    EXPECT_EQ((a + 24h).rfc3339(), "2026-03-02T03:00:00+01:00");
    EXPECT_EQ((a + -1500ms).rfc3339(), "2026-03-01T02:59:58.5+01:00");
    Time b = a;
    b += 90min;
    b -= 30s;
    EXPECT_EQ(b.rfc3339(), "2026-03-01T04:29:30+01:00");
    EXPECT_EQ(b - a, 89min + 30s);
    EXPECT_EQ(a - b, -(89min + 30s));
    // Differences come out as durations and may cross midnight: 00:00:00.25 minus 23:59:59.75 the
    // day before is 500 ms.
    EXPECT_EQ(parse("2026-03-01T00:00:00.25Z") - parse("2026-02-28T23:59:59.75Z"), 500ms);

    // Amsterdam across the spring change: an hour of real time, two on the clock.
    const Time before = parse("2026-03-29T00:30:00Z").amsterdam();
    // 00:30Z is 01:30 at +01:00; an hour later, at 01:30Z, the clock already reads 03:30 at
    // +02:00.
    EXPECT_EQ((before + 1h).rfc3339(), "2026-03-29T03:30:00+02:00");

    const Time epoch = Time::fromUnix(0);
    // Subtracting the most negative duration must not overflow when it is negated; it equals
    // adding max plus 1 ns.
    EXPECT_EQ(epoch - std::chrono::nanoseconds::min(),
              epoch + std::chrono::nanoseconds::max() + 1ns);
    EXPECT_EQ((epoch + std::chrono::nanoseconds::min()).unixNanos(), std::chrono::nanoseconds::min().count());
}

TEST(TimeArithmetic, NanosecondsSaturate) {
    const Time now = Time::now();
    // Zero is about two thousand years before now, beyond the roughly 292 years int64 nanoseconds
    // can hold, so the difference clamps to max or min.
    EXPECT_EQ(now - Time::zero(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Time::zero() - now, std::chrono::nanoseconds::min());
    EXPECT_EQ(Time::zero().unixNanos(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Time::fromUnix(1, 5).unixNanos(), 1000000005);
    EXPECT_EQ(Time::fromUnix(-1, 500000000).unixNanos(), -500000000);
    // fromUnix folds nanoseconds outside 0..999999999 into the seconds, in both directions.
    EXPECT_EQ(Time::fromUnix(10, -1), Time::fromUnix(9, 999999999));
    EXPECT_EQ(Time::fromUnix(0, 1500000000), Time::fromUnix(1, 500000000));
}

}  // namespace
}  // namespace sitewarden
