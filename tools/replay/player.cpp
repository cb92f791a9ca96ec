// The sending loop of zentrel-replay: dump records and raw capture datagrams at their
// recorded timing.
#include "replay.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli.h"
#include "DumpReader.h"
#include "EndpointText.h"
#include "Ipv4Udp.h"
#include "input_kind.h"
#include "osc_decoder.h"
#include "pacing.h"
#include "RecordingMerge.h"
#include "retime.h"
#include "tcp_sender.h"
#include "udp_sender.h"

namespace zentrel::replay {
namespace {

constexpr size_t maxDatagram = dump::maxUdpPayloadSize;

int lostIndex(char tag)
{
    const size_t at = oscwire::lostTags.find(tag);
    return at == std::string_view::npos ? -1 : int(at);
}

// The connection a message came on: its framing, and its sender ("a.b.c.d:port", "[::1]:port").
struct Stream {
    oscwire::StreamFramer::Framing framing;
    std::string key;
};

class Player {
public:
    Player(const std::vector<std::string>& files, const Options& o, Stats& s) : options(o), stats(s)
    {
        for (const std::string& f : files) {
            // a signal ends the wait to open a FIFO that nobody writes to
            if (stopped(options))
                break;
            (cli::isCaptureFile(f) ? captureFiles : dumpFiles).push_back(f);
        }
    }
    int run()
    {
        if (stopped(options))
            return 0;
        if (!options.dryRun && !openSocket())
            return 1;
        if (options.tcp)
            tcp = options.ipv6 ? std::make_unique<TcpSender>(options.host6) : std::make_unique<TcpSender>(options.host);
        buffer.resize(maxDatagram);
        // --retime writes wall-clock time tags for send times on the monotonic clock
        realMinusMonotonic = nowNs(CLOCK_REALTIME) - nowNs();
        endMs = totalMs();
        while (!stopped(options)) {
            const uint64_t sentBefore = stats.sent;
            pass();
            if (tcp)
                tcp->closeAll();  // each pass on connections of its own
            ++stats.passes;
            if (!options.loop || stats.sent == sentBefore || stopped(options))
                break;
            const int64_t gapNs = options.loopGapMs * 1000000;
            if (options.asap)
                waitUntil(nowNs() + gapNs, options);
            passStart = std::max(deadline, nowNs()) + gapNs;
        }
        return (stats.readErrors || stats.openErrors || stats.sendErrors) ? 1 : 0;
    }

private:
    void report(const std::string& line)
    {
        if (options.error)
            options.error(line);
    }

    bool openSocket()
    {
        std::string error;
        if (!udp.open(options.host, options.ipv6, options.host6, options.ttl, error)) {
            report(error);
            return false;
        }
        // A timer slack of 1 ns: sleeps end at their deadline, not up to 50 µs after it.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        return true;
    }

    int64_t totalMs() const
    {
        int64_t total = -1;
        if (!captureFiles.empty())
            return -1;
        for (const std::string& f : dumpFiles) {
            const int64_t last = cli::readOnce(f) ? -1 : lastElapsedMs(f);
            if (last < 0)
                return -1;
            total = std::max(total, last);
        }
        return std::min(total, options.range.elapsedToMs);
    }

    // Opens every file into merge; those that fail are left out, "name: reason" in failures.
    void openFiles(dump::RecordingMerge& merge, std::vector<std::string>& failures, bool first)
    {
        dump::Reader::Options ro;
        ro.stop = options.stop;
        for (const std::string& f : dumpFiles) {
            auto reader = std::make_unique<dump::Reader>(ro);
            std::string err;
            if (!cli::openDump(*reader, f, err)) {
                failures.push_back(cli::escapeName(f) + ": " + err);
                continue;
            }
            merge.addDump(std::move(reader), [this, first, name = cli::escapeName(f)](const dump::ReadError& e) {
                if (first)
                    readError(name + ": " + dump::describe(e));
            });
        }
        for (const std::string& f : captureFiles) {
            auto reader = std::make_unique<dump::RawCaptureReader>();
            std::FILE* file = cli::openCapture(f);
            if (!file) {
                failures.push_back(cli::escapeName(f) + ": " + std::strerror(errno));
                continue;
            }
            if (!reader->open(file)) {
                failures.push_back(cli::escapeName(f) + ": " + reader->getLastError());
                continue;
            }
            merge.addCapture(std::move(reader), [this, first, name = cli::escapeName(f)](const std::string& e) {
                if (first)
                    readError(name + ": " + e);
            });
        }
    }

    void readError(const std::string& line)
    {
        ++stats.readErrors;
        report(line);
    }

    // Dump records and capture datagrams go out by recorded time: elapsed ms for dumps, time
    // since the first datagram for captures.
    void pass()
    {
        const bool first = stats.passes == 0;
        dump::RecordingMerge merge(options.window);
        std::vector<std::string> failures;
        openFiles(merge, failures, first);
        if (first) {
            stats.openErrors += failures.size();
            for (const auto& f : failures)
                report(f);
        }
        started = false;
        haveFirst = false;
        dump::TimedRecord tr;
        dump::CaptureDatagram cd;
        while (!stopped(options)) {
            const auto kind = merge.next(tr, cd);
            if (kind == dump::RecordingMerge::Kind::End)
                break;
            if (!haveFirst) {
                haveFirst = true;
                firstNs = kind == dump::RecordingMerge::Kind::Record ? tr.time * 1000000 : cd.ns;
            }
            if (kind == dump::RecordingMerge::Kind::Record) {
                if (sendRecord(tr, first) && options.progress)
                    options.progress(Progress{stats.sent, tr.time, endMs});
            } else if (sendCaptured(cd, cd.ns, first) && options.progress) {
                options.progress(Progress{stats.sent, cd.ns / 1000000, endMs});
            }
        }
        if (first)
            stats.notDatagrams += merge.notDatagrams();
    }

    // Recorded time after the first item of the input (in the merge's order), for --from and --to.
    int64_t sinceFirst(int64_t ns) const { return std::max<int64_t>(0, ns - firstNs); }

    bool selected(const dump::TimedRecord& tr, bool first)
    {
        if (options.filter.accepts(tr.record)
            && options.range.accepts(sinceFirst(tr.time * 1000000), false, 0, true, tr.time))
            return true;
        stats.notSelected += first;
        return false;
    }

    // A captured datagram is sent as it came, malformed or not.
    bool sendCaptured(const dump::CaptureDatagram& d, int64_t ns, bool first)
    {
        // when it was received: for absolute --from and --to, and for --retime
        receivedNs = d.time.seconds * 1000000000 + d.time.nanoseconds;
        const dump::Filter& filter = options.filter;
        bool take = options.range.accepts(sinceFirst(ns), true, receivedNs, false, 0) && filter.acceptsPort(d.port);
        if (take && !filter.patterns.empty())
            take = oscdecode::decode(d.payload.data(), d.payload.size(), packet)
                && oscdecode::anyMessage(packet, [&](std::string_view a) { return filter.acceptsAddress(a); });
        if (!take) {
            stats.notSelected += first;
            return false;
        }
        Stream stream{d.tcp ? d.framing : options.framing, std::string()};
        dump::appendEndpoint(stream.key, d.source);
        return sendDatagram(
            d.port, d.payload.data(), d.payload.size(), ns, first, [&] { return firstAddress(d); }, stream);
    }

    std::string firstAddress(const dump::CaptureDatagram& d)
    {
        if (!oscdecode::decode(d.payload.data(), d.payload.size(), packet))
            return "malformed";
        std::string first = "#bundle";
        oscdecode::anyMessage(packet, [&](std::string_view a) {
            first = std::string(a);
            return true;
        });
        return first;
    }

    // Builds and sends one recorded message; true when it was sent.
    bool sendRecord(const dump::TimedRecord& tr, bool first)
    {
        if (!selected(tr, first))
            return false;
        size_t size = 0;
        char lossTag = 0;
        switch (buildPacket(tr.record, options.sendLossy, buffer.data(), buffer.size(), size, lossTag)) {
        case Build::Lossy:
            stats.lost[lostIndex(lossTag)] += first;
            return false;
        case Build::TooLarge:
            stats.tooLarge += first;
            return false;
        case Build::Ok:
            break;
        }
        receivedNs = -1;  // a dump record is one message, no bundle
        const Stream stream{options.framing, tr.record.sender + ":" + std::to_string(tr.record.senderPort)};
        return sendDatagram(
            tr.record.port, buffer.data(), size, tr.time * 1000000, first,
            [&] { return tr.record.address + " ," + tr.record.types; }, stream);
    }

    // Waits for the send time of recorded time ns and sends; true when it was sent. A dry run
    // tells the datagram, described by what(), instead.
    template <typename Describe>
    bool sendDatagram(uint32_t recordedPort, const void* data, size_t size, int64_t ns, bool first, Describe what,
        const Stream& stream)
    {
        const int64_t port = options.remap.destination(recordedPort, options.portOffset);
        if (port < 1 || port > 65535) {
            stats.badPort += first;
            return false;
        }
        if (options.dryRun) {
            plan(int(port), size, ns, what());
            return true;
        }
        if (!options.tcp && size > maxDatagram) {
            stats.tooLarge += first;  // a packet of a TCP stream that no UDP datagram can carry
            return false;
        }
        if (!options.asap && !waitFor(ns))
            return false;
        if (options.retime && receivedNs >= 0)
            data = retimed(data, size);
        if (options.tcp)
            return sendStream(int(port), data, size, stream);
        const ssize_t n = udp.send(int(port), data, size);
        if (!options.asap)
            stats.timing.add(nowNs() - deadline);
        if (n < 0) {
            if (stats.sendErrors++ == 0)
                report(std::string("send to port ") + std::to_string(port) + ": " + std::strerror(errno));
            return false;
        }
        ++stats.sent;
        return true;
    }

    // A copy of the datagram with its bundles' time tags moved to their send time.
    const void* retimed(const void* data, size_t size)
    {
        retimeBuffer.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
        const int64_t sentNs = (options.asap ? nowNs() : deadline) + realMinusMonotonic;
        retimeBundles(retimeBuffer.data(), size, receivedNs, sentNs, options.asap ? 1.0 : options.speed);
        return retimeBuffer.data();
    }

    // --tcp: the packet on the connection of its recorded one; true when it was sent.
    bool sendStream(int port, const void* data, size_t size, const Stream& stream)
    {
        std::string error;
        const bool sent = tcp->send(stream.key + ">" + std::to_string(port), port, stream.framing, data, size, error);
        if (!options.asap)
            stats.timing.add(nowNs() - deadline);
        if (!sent) {
            if (stats.sendErrors++ == 0)
                report(error);
            return false;
        }
        ++stats.sent;
        return true;
    }

    void plan(int port, size_t size, int64_t ns, std::string what)
    {
        if (!started) {
            started = true;
            t0 = ns;
        }
        Planned p;
        p.atNs = options.asap ? 0 : scaleNs(ns - t0, options.speed);
        p.host = options.host;
        p.ipv6 = options.ipv6;
        std::memcpy(p.host6, options.host6, 16);
        p.port = port;
        p.size = size;
        p.what = std::move(what);
        options.dryRun(p);
        ++stats.sent;
    }

    // Waits for the send time of a message at recorded time ns; false when stopped.
    bool waitFor(int64_t ns)
    {
        if (!started) {
            started = true;
            t0 = ns;
            if (stats.passes == 0)
                passStart = nowNs() + 1000000;
        }
        deadline = passStart + scaleNs(ns - t0, options.speed);
        waitUntil(deadline, options);
        return !stopped(options);
    }

    std::vector<std::string> dumpFiles, captureFiles;
    oscdecode::Packet packet;
    const Options& options;
    Stats& stats;
    UdpSender udp;
    std::unique_ptr<TcpSender> tcp;
    std::vector<char> buffer;
    std::vector<unsigned char> retimeBuffer;
    int64_t receivedNs = -1;  // of the captured datagram being sent; -1 for a dump record
    int64_t realMinusMonotonic = 0;
    int64_t endMs = -1;
    bool started = false, haveFirst = false;
    int64_t t0 = 0, passStart = 0, deadline = 0, firstNs = 0;
};

}  // namespace

int run(const std::vector<std::string>& files, const Options& o, Stats& s)
{
    return Player(files, o, s).run();
}

}  // namespace zentrel::replay
