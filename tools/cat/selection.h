// zentrel-cat's --from --to --elapsed-from --elapsed-to and -c: which messages are shown, and
// when to stop. --from and --to count from the first message of the input: the first dump record
// for dump records, the first datagram of the captures for captures (the files are read one
// after the other, so these are the first ones read).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "cat.h"
#include "RawDatagram.h"

namespace zentrel::cat {

class Selection {
public:
    explicit Selection(const Options& o) : range(o.range), limit(o.count) { }

    // A dump record at unwrapped elapsed ms; selected: by --port and --address. True: show it.
    bool record(int64_t ms, bool selected)
    {
        if (!dumpBaseMs)
            dumpBaseMs = ms;
        const int64_t after = std::max<int64_t>(0, ms - *dumpBaseMs);
        return take(selected && range.accepts(after * 1000000, false, 0, true, ms));
    }

    // A captured datagram received at t.
    bool datagram(const dump::RawTime& t, bool selected)
    {
        const int64_t ns = t.seconds * 1000000000 + t.nanoseconds;
        if (!captureBaseNs)
            captureBaseNs = ns;
        return take(selected && range.accepts(std::max<int64_t>(0, ns - *captureBaseNs), true, ns, false, 0));
    }

    // -c N reached: nothing more is read.
    bool full() const { return shown >= limit; }

    // Why a file of this kind cannot be read with these options (a usage error), or "".
    std::string refuses(bool capture) const { return cli::refusal(range, capture); }

private:
    bool take(bool selected)
    {
        if (!selected || full())
            return false;
        ++shown;
        return true;
    }

    const cli::TimeRange& range;
    const uint64_t limit;
    uint64_t shown = 0;
    std::optional<int64_t> dumpBaseMs, captureBaseNs;
};

}  // namespace zentrel::cat
