// --from/--to and --elapsed-from/--elapsed-to of the dump tools: one time base for dump
// files and raw captures, seconds after the first message of the input; for captures also
// absolute times (ISO 8601); and, for dumps, the recorded elapsed field itself.
#pragma once

#include <cstdint>
#include <string>

namespace zentrel::cli {

// One end of a selection: unset, ns after the first message, or ns since 1970 (UTC).
struct TimeBound {
    enum class Kind { None, Relative, Absolute };
    Kind kind = Kind::None;
    int64_t ns = 0;
};

// Reads "12.5" (seconds after the first message, 0 or more, up to 10^9) or an ISO 8601 time
// "2026-12-20T07:18:40.5Z" (a zone "Z" or "+01:00", none: UTC; fraction down to ns); returns
// why it is refused, or "".
std::string parseTimeBound(const std::string& value, TimeBound& bound);

struct TimeRange {
    TimeBound from, to;                                          // [from, to)
    int64_t elapsedFromMs = INT64_MIN, elapsedToMs = INT64_MAX;  // [from, to) of the elapsed field

    bool absolute() const { return from.kind == TimeBound::Kind::Absolute || to.kind == TimeBound::Kind::Absolute; }
    bool elapsed() const { return elapsedFromMs != INT64_MIN || elapsedToMs != INT64_MAX; }
    // A message at relativeNs after the first of the input, at absoluteNs since 1970 when
    // known (haveAbsolute), and with the elapsed field elapsedMs when a dump's (haveElapsed).
    bool accepts(int64_t relativeNs, bool haveAbsolute, int64_t absoluteNs, bool haveElapsed, int64_t elapsedMs) const;
    // "--to must be later than --from" and the like, or "".
    std::string check() const;
};

// Why a file of this kind cannot be read with range (a usage error), or "": an elapsed bound on a raw
// capture, an absolute time on a dump file.
std::string refusal(const TimeRange& range, bool capture);

// The options' own texts: "only messages T seconds or later after the first..." and so on.
extern const char fromHelp[];
extern const char toHelp[];
extern const char elapsedFromHelp[];
extern const char elapsedToHelp[];

// --elapsed-from MS / --elapsed-to MS: whole ms of the elapsed field, 0 or more.
std::string parseElapsedMs(const std::string& value, int64_t& ms);

}  // namespace zentrel::cli
