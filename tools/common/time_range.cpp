/*
 * Reads the time options into bounds and tests messages against them. parseTimeBound takes a value
 * as a date or as seconds and stores its kind along with the nanoseconds, while parseElapsedMs
 * fills the separate millisecond limits. TimeRange::check finds empty ranges and refusal finds
 * bounds that the kind of input cannot answer; accepts repeats neither test, so both belong before
 * it.
 */
#include "time_range.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "OptionTable.h"

namespace zentrel::cli {
namespace {

// Reads exactly count digits and moves p past them. The final NUL is not a digit, so a short
// string fails there and p never runs beyond its end.
bool digits(const char*& p, int count, int& out)
{
    out = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9')
            return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

bool expect(const char*& p, char c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM], also with a space for the T.
bool parseIso(const char* p, int64_t& ns)
{
    int year, month, day, hour, minute, second;
    if (!digits(p, 4, year) || !expect(p, '-') || !digits(p, 2, month) || !expect(p, '-') || !digits(p, 2, day))
        return false;
    if (*p != 'T' && *p != 't' && *p != ' ')
        return false;
    ++p;
    if (!digits(p, 2, hour) || !expect(p, ':') || !digits(p, 2, minute) || !expect(p, ':') || !digits(p, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    int64_t fraction = 0;
    if (*p == '.' || *p == ',') {
        ++p;
        // The first digit is worth 10^8 ns and each later one a tenth of the one before, so ".5"
        // gives 500000000. From the tenth digit on scale is 0: finer digits are accepted and
        // dropped.
        int64_t scale = 100000000;
        if (*p < '0' || *p > '9')
            return false;
        for (; *p >= '0' && *p <= '9'; ++p, scale /= 10)
            fraction += (*p - '0') * scale;
    }
    int offsetMinutes = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int h, m;
        if (!digits(p, 2, h))
            return false;
        expect(p, ':');  // +0100 and +01:00 alike
        if (!digits(p, 2, m) || h > 23 || m > 59)
            return false;
        // Kept as minutes east of UTC and subtracted below: 07:18:40+01:00 gives 60, hence
        // 06:18:40 UTC.
        offsetMinutes = sign * (h * 60 + m);
    }
    if (*p)
        return false;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm normalises t in place, so the fields as typed are kept for the comparison after it.
    const std::tm asGiven = t;
    const int64_t seconds = int64_t(timegm(&t)) - int64_t(offsetMinutes) * 60;
    // timegm carries 2026-02-31 into March: a day the month does not have is refused
    if (seconds < 0 || t.tm_mday != asGiven.tm_mday || t.tm_mon != asGiven.tm_mon)
        return false;
    ns = seconds * 1000000000 + fraction;
    return true;
}

// Four leading digits and then '-' make a date. "1.5e-3" also has '-' at index 4 but only one
// leading digit, so it is read as seconds.
bool looksLikeDate(const std::string& v)
{
    return v.size() >= 5 && v[4] == '-' && std::strspn(v.c_str(), "0123456789") == 4;
}

}  // namespace

const char fromHelp[] = "only messages T seconds or later after the first\nmessage of the input (fractions allowed), "
                        "or from the\nISO 8601 time T (raw captures only:\n2026-12-20T07:18:40.5Z)";
const char toHelp[] = "only messages before T (seconds after the first\nmessage, or ISO 8601 as for --from)";
const char elapsedFromHelp[]
    = "only dump records whose elapsed field is MS or more\n(ms since the recorder's start; dump files only)";
const char elapsedToHelp[] = "only dump records whose elapsed field is below MS";

std::string parseTimeBound(const std::string& value, TimeBound& bound)
{
    if (looksLikeDate(value)) {
        if (!parseIso(value.c_str(), bound.ns))
            return "invalid time '" + escapeControlChars(value)
                + "' (ISO 8601: YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM])";
        bound.kind = TimeBound::Kind::Absolute;
        return std::string();
    }
    double t;
    // The upper limit keeps t * 1e9 within 10^18, which fits an int64_t.
    if (!parseDouble(value.c_str(), t) || t < 0 || t > 1e9)
        return "invalid time '" + escapeControlChars(value) + "' (seconds, 0 or more)";
    bound.kind = TimeBound::Kind::Relative;
    bound.ns = std::llround(t * 1e9);
    return std::string();
}

std::string parseElapsedMs(const std::string& value, int64_t& ms)
{
    uint64_t v;
    // The limit of 2^40 keeps the value far from INT64_MAX, which stands for an unset upper bound.
    if (!parseUint(value.c_str(), uint64_t(1) << 40, v))
        return "invalid elapsed time '" + escapeControlChars(value) + "' (ms, 0 or more)";
    ms = int64_t(v);
    return std::string();
}

namespace {

// The message is at or after the bound's time; always for an unset bound. The absolute kind needs the
// absolute time (the command lines refuse it for dumps).
bool atOrAfter(const TimeBound& b, int64_t relativeNs, bool haveAbsolute, int64_t absoluteNs)
{
    switch (b.kind) {
    case TimeBound::Kind::None:
        return true;
    case TimeBound::Kind::Relative:
        return relativeNs >= b.ns;
    case TimeBound::Kind::Absolute:
        return haveAbsolute && absoluteNs >= b.ns;
    }
    return true;
}

}  // namespace

bool TimeRange::accepts(
    int64_t relativeNs, bool haveAbsolute, int64_t absoluteNs, bool haveElapsed, int64_t elapsedMs) const
{
    if (!atOrAfter(from, relativeNs, haveAbsolute, absoluteNs))
        return false;
    // The unset kind is tested first because atOrAfter is true for it, which would refuse every
    // message here. With --from 2 --to 5, a message at 2 s is kept and one at 5 s is not.
    if (to.kind != TimeBound::Kind::None && atOrAfter(to, relativeNs, haveAbsolute, absoluteNs))
        return false;
    // Once either elapsed bound is set, a message without the field is refused; the unset side
    // keeps its extreme value and so does not restrict.
    if (elapsed() && (!haveElapsed || elapsedMs < elapsedFromMs || elapsedMs >= elapsedToMs))
        return false;
    return true;
}

std::string TimeRange::check() const
{
    // Bounds of different kinds have no common zero and are not compared. Two unset bounds both
    // hold 0 ns and would look like an empty range without the None test.
    if (from.kind != TimeBound::Kind::None && from.kind == to.kind && to.ns <= from.ns)
        return "--to must be later than --from";
    if (elapsedFromMs != INT64_MIN && elapsedToMs != INT64_MAX && elapsedToMs <= elapsedFromMs)
        return "--elapsed-to must be later than --elapsed-from";
    return std::string();
}

std::string refusal(const TimeRange& range, bool capture)
{
    if (capture && range.elapsed())
        return "a raw capture has no elapsed field; --elapsed-from and --elapsed-to select in dump files only";
    if (!capture && range.absolute())
        return "a dump file has no absolute time; give --from and --to in seconds";
    return std::string();
}

}  // namespace zentrel::cli
