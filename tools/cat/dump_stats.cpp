// zentrel-cat --stats on dump files.
#include "format.h"

#include <cstdio>

namespace zentrel::cat {

void Stats::add(const dump::Record& r)
{
    ++messageCount;
    // The unwrapped 64-bit time is what spans and gaps are measured in; the raw elapsed is kept
    // beside it because the table shows that one.
    int64_t t = unwrap(r.port, r.elapsed);
    Port& p = ports[r.port];
    // The first record of a port has none before it, so it sets the start and leaves maxGap at 0.
    if (p.count == 0) {
        p.first = t;
        p.firstRaw = r.elapsed;
    } else if (t - p.last > p.maxGap) {
        // Runs before last and lastRaw are replaced below. With times 0, 10, 50, 90 the gaps are
        // 10, 40, 40; the strict comparison keeps the first 40, starting from 10.
        p.maxGap = t - p.last;
        p.gapFromRaw = p.lastRaw;
    }
    p.last = t;
    p.lastRaw = r.elapsed;
    ++p.count;
    ++addresses[r.address];
}

void Stats::print(std::string& out) const
{
    std::vector<std::vector<std::string>> rows;
    for (const auto& [port, p] : ports) {
        char rate[32];
        int64_t span = p.last - p.first;
        // n messages have n - 1 intervals between them: 11 messages over 2000 ms give 10 * 1000 /
        // 2000 = 5.00. A single message has a span of 0 and prints 0.00 instead of dividing by it.
        std::snprintf(rate, sizeof rate, "%.2f", span > 0 ? double(p.count - 1) * 1000.0 / double(span) : 0.0);
        rows.push_back(
            {std::to_string(port), std::to_string(p.count), std::to_string(p.firstRaw), std::to_string(p.lastRaw), rate,
                std::to_string(p.maxGap), p.maxGap > 0 ? std::to_string(p.gapFromRaw) : std::string("-")});
    }
    appendStatsTables(
        out, {"port", "messages", "first ms", "last ms", "rate/s", "max gap ms", "gap from ms"}, rows, addresses);
}

}  // namespace zentrel::cat
