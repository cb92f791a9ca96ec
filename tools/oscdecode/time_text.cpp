/*
 * Formats times with integer arithmetic alone, so no nanosecond is lost to rounding. Seconds are
 * signed and count from 1970; nanoseconds count forward from them even before that.
 * appendTimeTagIso shifts a tag's 1900-based seconds to this form and hands them to appendIsoTime,
 * which splits off the days with floorDiv and has civilFromDays turn them into a date.
 */
#include "time_text.h"

#include <cstdio>

namespace zentrel::oscdecode {
namespace {

constexpr int64_t secondsPerDay = 86400;
constexpr uint32_t nanosPerSecond = 1000000000;
constexpr int64_t ntpToUnix = 2208988800;  // seconds from 1900-01-01 to 1970-01-01

struct Civil {
    int64_t year;
    unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
Civil civilFromDays(int64_t z)
{
    // Counts from 0000-03-01 instead: with years that start in March the leap day comes last and
    // one formula gives the month. Day 0 becomes 719468, then era 4, doe 135080, yoe 369, doy 306
    // and mp 10, which is 1970-01-01.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

// Rounds down where C++ division cuts toward zero. Second -1 falls in day -1, which leaves inDay
// at 86399, or 23:59:59.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

void appendIsoTime(std::string& out, int64_t seconds, uint32_t nanoseconds)
{
    seconds += nanoseconds / nanosPerSecond;
    nanoseconds %= nanosPerSecond;
    const int64_t days = floorDiv(seconds, secondsPerDay);
    const int64_t inDay = seconds - days * secondsPerDay;
    const Civil c = civilFromDays(days);
    char buf[64];
    const char* yearFormat = c.year >= 0 && c.year <= 9999 ? "%04lld" : "%+lld";
    int n = std::snprintf(buf, sizeof buf, yearFormat, static_cast<long long>(c.year));
    std::snprintf(buf + n, sizeof buf - size_t(n),
        "-%02u-%02u"
        "T%02d:%02d:%02d.%09uZ",
        c.month, c.day, int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60), nanoseconds);
    out += buf;
}

void appendEpochSeconds(std::string& out, int64_t seconds, uint32_t nanoseconds)
{
    seconds += nanoseconds / nanosPerSecond;
    nanoseconds %= nanosPerSecond;
    bool negative = seconds < 0;
    // Adding 1 before negating keeps the lowest int64_t from overflowing; it is put back below
    // when there is no fraction. -2 s and 250000000 ns give whole 1 and fraction 750000000, so
    // -1.750000000.
    uint64_t whole = negative ? uint64_t(-(seconds + 1)) : uint64_t(seconds);
    uint32_t fraction = nanoseconds;
    if (negative) {
        // -1 s + 0.5 s is -0.5 s
        if (fraction == 0)
            ++whole;
        else
            fraction = nanosPerSecond - fraction;
    }
    char buf[48];
    std::snprintf(
        buf, sizeof buf, "%s%llu.%09u", negative ? "-" : "", static_cast<unsigned long long>(whole), fraction);
    out += buf;
}

void appendNtpTime(std::string& out, uint64_t timeTag)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x.%08x", unsigned(timeTag >> 32), unsigned(timeTag & 0xffffffff));
    out += buf;
}

void appendTimeTagIso(std::string& out, uint64_t timeTag)
{
    if (timeTag == timeTagImmediately) {
        out += "immediately";
        return;
    }
    const uint64_t fraction = timeTag & 0xffffffff;
    // The product stays below 2^62, so it fits in 64 bits. A fraction of 0x80000000 gives
    // 500000000 ns.
    appendIsoTime(out, int64_t(timeTag >> 32) - ntpToUnix, uint32_t((fraction * nanosPerSecond) >> 32));
}

}  // namespace zentrel::oscdecode
