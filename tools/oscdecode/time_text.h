// Absolute times and OSC time tags as text.
#pragma once

#include <cstdint>
#include <string>

namespace zentrel::oscdecode {

// "2026-12-20T07:18:40.123456789Z"; nanoseconds beyond a second carry into the seconds.
void appendIsoTime(std::string& out, int64_t seconds, uint32_t nanoseconds);

// Seconds since 1970 with nine decimals, for CSV: "1797751120.123456789", "-0.500000000".
void appendEpochSeconds(std::string& out, int64_t seconds, uint32_t nanoseconds);

// The OSC time tag "immediately" (seconds 0, fraction 1).
constexpr uint64_t timeTagImmediately = 1;

// NTP seconds.fraction, both 32-bit halves in hex as OSC tools print them: "e6ff0a12.80000000".
void appendNtpTime(std::string& out, uint64_t timeTag);

// The time tag as ISO 8601 UTC (NTP era 0, fraction cut to nanoseconds), or "immediately".
void appendTimeTagIso(std::string& out, uint64_t timeTag);

}  // namespace zentrel::oscdecode
