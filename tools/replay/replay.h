// Sends recorded messages as OSC datagrams at their recorded timing.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dump_filter.h"
#include "DumpRecord.h"
#include "OscStreamFramer.h"
#include "OscTags.h"
#include "port_map.h"
#include "time_range.h"

namespace zentrel::replay {

// Datagram for a record; lossTag is the first tag whose value was not
// recorded (S b t r m), which such messages get as empty/zero values when
// sendLossy is set.
enum class Build { Ok, Lossy, TooLarge };
Build buildPacket(const dump::Record& r, bool sendLossy, char* buf, size_t capacity, size_t& size, char& lossTag);

// Send-time error against the schedule, in 1 us bins up to 100 ms.
class TimingHistogram {
public:
    TimingHistogram();
    void add(int64_t errorNs);
    uint64_t count() const { return samples; }
    double quantileMs(double q) const;
    double maxMs() const { return double(maxNs) / 1e6; }

private:
    std::vector<uint64_t> bins;
    uint64_t samples = 0;
    int64_t maxNs = 0;
};

// What the progress callback is told after each message handled.
struct Progress {
    uint64_t sent = 0;
    int64_t reachedMs = 0;  // recorded time of the last message sent
    int64_t totalMs = -1;   // recorded time of the end, -1 when not known (a pipe)
};

// One datagram of a --dry-run: what would be sent, and when.
struct Planned {
    int64_t atNs = 0;  // after the first datagram sent
    uint32_t host = 0;
    bool ipv6 = false;  // host6 is the destination, not host
    unsigned char host6[16] = {};
    int port = 0;
    size_t size = 0;
    std::string what;  // dumps: "address ,tags"; captures: first message address or "malformed"
};

// "12.345 ms  127.0.0.1:31100  24 bytes  /a/b ,if"
std::string plannedLine(const Planned& p);

struct Options {
    uint32_t host = 0x7f000001;  // IPv4, host byte order
    bool ipv6 = false;           // host6 (network order) is the target, not host
    unsigned char host6[16] = {};
    int ttl = -1;  // hops of multicast datagrams (IP_MULTICAST_TTL, IPV6_MULTICAST_HOPS); -1: the system's
    int portOffset = 0;
    PortMap remap;  // --to-port, --port-map: before portOffset
    double speed = 1.0;
    bool loop = false;
    int64_t loopGapMs = 0;  // pause between passes
    cli::TimeRange range;   // recorded time selected, after the first message of the input
    bool asap = false;
    bool sendLossy = false;
    bool retime = false;  // bundles' time tags moved as their send times are
    dump::Filter filter;
    size_t window = 1024;  // records per file sorted by elapsed
    int64_t spinNs = 200000;
    const volatile std::sig_atomic_t* stop = nullptr;  // also ends a read in progress
    std::function<void(const std::string&)> error;     // one line, no newline
    std::function<void(const Progress&)> progress;
    // --tcp: every message over TCP, one connection per recorded connection (a dump's: per sender,
    // sender port and port), in the recorded framing, else in framing (--framing).
    bool tcp = false;
    oscwire::StreamFramer::Framing framing = oscwire::StreamFramer::Framing::length;
    // Set: a dry run, which opens no socket, does not wait, and tells each datagram here instead.
    std::function<void(const Planned&)> dryRun;
};

struct Stats {
    uint64_t sent = 0;
    uint64_t lost[oscwire::lostTags.size()] = {};  // by tag, as in oscwire::lostTags
    uint64_t tooLarge = 0;
    uint64_t badPort = 0;
    uint64_t notDatagrams = 0;  // raw captures: other protocols, fragments, records cut short
    uint64_t notSelected = 0;
    uint64_t sendErrors = 0;
    uint64_t readErrors = 0;
    uint64_t openErrors = 0;
    uint64_t passes = 0;
    TimingHistogram timing;

    uint64_t skipped() const;
};

// Send time of a message ms of recorded time after the first, in ns after the
// start: computed in floating point and clamped, so that no speed overflows.
int64_t scheduleNs(int64_t ms, double speed);
// The same for ns of recorded time.
int64_t scaleNs(int64_t ns, double speed);

// Largest elapsed time among the last records of a regular file, or -1.
int64_t lastElapsedMs(const std::string& path);

// Looks up an IPv4 address or host name.
bool resolveHost(const std::string& host, uint32_t& addr, std::string& error);
// Sets the target of options: an IPv4 or IPv6 address ([::1] or ::1), or a name, IPv4 preferred.
bool resolveTarget(const std::string& host, Options& options, std::string& error);
// Sets the target of options to a multicast group (239.1.2.3, ff15::1); false with why when it is none.
bool setMulticastTarget(const std::string& group, Options& options, std::string& error);

// Returns the exit status: 0, or 1 if a file could not be read in full or a
// datagram could not be sent.
int run(const std::vector<std::string>& files, const Options& options, Stats& stats);

// "sent N messages, skipped M (...)"
std::string summary(const Stats& s);
// "timing: N messages, send error median X ms, p99 Y ms, max Z ms"
std::string timingReport(const Stats& s);

}  // namespace zentrel::replay
