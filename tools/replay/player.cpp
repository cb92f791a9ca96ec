// The sending loop of zentrel-replay: dump records and raw capture datagrams at their
// recorded timing.
#include "replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "OscAddressPattern.h"
#include "capture_merge.h"
#include "DumpMerge.h"
#include "DumpReader.h"
#include "input_kind.h"
#include "osc_decoder.h"

namespace zentrel::replay {
namespace {

constexpr size_t kMaxDatagram = 65507;
const char kLostTags[] = "Sbtrm";  // the order of Stats::lost

int lostIndex(char tag)
{
    const char* p = std::strchr(kLostTags, tag);
    return p && tag ? int(p - kLostTags) : -1;
}

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool stopped(const Options& o)
{
    return o.stop && *o.stop;
}

// Sleeps until shortly before the deadline, then yields and spins to it. A
// sleep lasts 50 ms at most, so that a stop signal that came just before it
// is seen.
void waitUntil(int64_t deadline, const Options& o)
{
    constexpr int64_t kMaxSleepNs = 50000000;
    while (!stopped(o)) {
        const int64_t now = nowNs();
        const int64_t left = deadline - now;
        if (left <= 0)
            return;
        if (left > o.spinNs) {
            const int64_t wake = std::min(deadline - o.spinNs, now + kMaxSleepNs);
            timespec ts{time_t(wake / 1000000000), long(wake % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        } else if (left > 20000) {
            sched_yield();
        }
    }
}


class Player {
public:
    Player(const std::vector<std::string>& files, const Options& o, Stats& s) : files_(files), o_(o), s_(s)
    {
        for (const std::string& f : files) {
            if (cli::isCaptureFile(f)) {
                captureFiles_.push_back(f);
            } else {
                dumpFiles_.push_back(cli::dumpPath(f));
                dumpNames_.push_back(f);
            }
        }
    }
    ~Player()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    int run()
    {
        if (!openSocket())
            return 1;
        totalMs_ = totalMs();
        while (!stopped(o_)) {
            const uint64_t sentBefore = s_.sent;
            pass();
            ++s_.passes;
            if (!o_.loop || s_.sent == sentBefore || stopped(o_))
                break;
            const int64_t gapNs = o_.loopGapMs * 1000000;
            if (o_.asap)
                waitUntil(nowNs() + gapNs, o_);
            passStart_ = std::max(deadline_, nowNs()) + gapNs;
        }
        return (s_.readErrors || s_.openErrors || s_.sendErrors) ? 1 : 0;
    }

private:
    void report(const std::string& line)
    {
        if (o_.error)
            o_.error(line);
    }

    bool openSocket()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            report(std::string("socket: ") + std::strerror(errno));
            return false;
        }
        int sndbuf = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        dest_.sin_family = AF_INET;
        dest_.sin_addr.s_addr = htonl(o_.host);
        buf_.resize(kMaxDatagram);
        return true;
    }

    int64_t totalMs() const
    {
        int64_t total = -1;
        if (!captureFiles_.empty())
            return -1;
        for (const std::string& f : dumpFiles_) {
            const int64_t last = lastElapsedMs(f);
            if (last < 0)
                return -1;
            total = std::max(total, last);
        }
        return o_.toMs == INT64_MAX ? total : std::min(total, o_.toMs);
    }

    // Dump records and capture datagrams, each kind merged in its own order, go out by
    // recorded time: elapsed ms for dumps, time since the first datagram for captures.
    void pass()
    {
        const bool first = s_.passes == 0;
        dump::Reader::Options ro;
        ro.stop = o_.stop;
        dump::MergedReader merged(dumpFiles_, ro, o_.window, [&](size_t file, const dump::ReadError& e) {
            if (!first)
                return;
            ++s_.readErrors;
            report(dumpNames_[file] + ": " + dump::describe(e));
        });
        CaptureMerge captures(captureFiles_, o_.window, [&](size_t file, const std::string& e) {
            if (!first)
                return;
            ++s_.readErrors;
            report(captureFiles_[file] + ": " + e);
        });
        std::vector<std::string> failures;
        merged.open(failures);
        captures.open(failures);
        if (first) {
            s_.openErrors += failures.size();
            for (const auto& f : failures)
                report(f);
        }
        started_ = false;
        dump::TimedRecord tr;
        CaptureDatagram cd;
        dump::RawTime captureStart;
        bool haveRecord = merged.next(tr), haveDatagram = captures.next(cd);
        if (haveDatagram)
            captureStart = cd.time;
        while (!stopped(o_) && (haveRecord || haveDatagram)) {
            const int64_t datagramNs = haveDatagram ? nsBetween(captureStart, cd.time) : 0;
            if (haveRecord && (!haveDatagram || tr.time * 1000000 <= datagramNs)) {
                if (sendRecord(tr, first) && o_.progress)
                    o_.progress(Progress{s_.sent, tr.time, totalMs_});
                haveRecord = merged.next(tr);
            } else {
                if (sendCaptured(cd, datagramNs, first) && o_.progress)
                    o_.progress(Progress{s_.sent, datagramNs / 1000000, totalMs_});
                haveDatagram = captures.next(cd);
            }
        }
        if (first)
            s_.notDatagrams += captures.notDatagrams();
    }

    bool selected(const dump::TimedRecord& tr, bool first)
    {
        if (o_.filter.accepts(tr.record) && tr.time >= o_.fromMs && tr.time < o_.toMs)
            return true;
        s_.notSelected += first;
        return false;
    }

    // A captured datagram is sent as it came, malformed or not.
    bool sendCaptured(const CaptureDatagram& d, int64_t ns, bool first)
    {
        const auto& ports = o_.filter.ports;
        // --from and --to are whole ms of at most 10^9 s (parsed so), or unset
        const bool from = o_.fromMs == INT64_MIN || ns >= o_.fromMs * 1000000;
        bool take = from && (o_.toMs == INT64_MAX || ns < o_.toMs * 1000000)
            && (ports.empty() || std::find(ports.begin(), ports.end(), d.port) != ports.end());
        if (take && !o_.filter.patterns.empty())
            take = oscdecode::decode(d.payload.data(), d.payload.size(), packet_) && anyAddressSelected();
        if (!take) {
            s_.notSelected += first;
            return false;
        }
        return sendDatagram(d.port, d.payload.data(), d.payload.size(), ns, first);
    }

    bool anyAddressSelected() const
    {
        for (const auto& e : packet_.elements) {
            if (e.kind != oscdecode::Element::Kind::Message)
                continue;
            for (const auto& pattern : o_.filter.patterns)
                if (ofxOsc::matchAddress(pattern, e.address))
                    return true;
        }
        return false;
    }

    // Builds and sends one recorded message; true when it was sent.
    bool sendRecord(const dump::TimedRecord& tr, bool first)
    {
        if (!selected(tr, first))
            return false;
        size_t size = 0;
        char lossTag = 0;
        switch (buildPacket(tr.record, o_.sendLossy, buf_.data(), buf_.size(), size, lossTag)) {
        case Build::Lossy:
            s_.lost[lostIndex(lossTag)] += first;
            return false;
        case Build::TooLarge:
            s_.tooLarge += first;
            return false;
        case Build::Ok:
            break;
        }
        return sendDatagram(tr.record.port, buf_.data(), size, tr.time * 1000000, first);
    }

    // Waits for the send time of recorded time ns and sends; true when it was sent.
    bool sendDatagram(uint32_t recordedPort, const void* data, size_t size, int64_t ns, bool first)
    {
        const int64_t port = int64_t(recordedPort) + o_.portOffset;
        if (port < 1 || port > 65535) {
            s_.badPort += first;
            return false;
        }
        if (!o_.asap && !waitFor(ns))
            return false;
        dest_.sin_port = htons(uint16_t(port));
        ssize_t n = sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&dest_), sizeof dest_);
        if (!o_.asap)
            s_.timing.add(nowNs() - deadline_);
        if (n < 0) {
            if (s_.sendErrors++ == 0)
                report(std::string("send to port ") + std::to_string(port) + ": " + std::strerror(errno));
            return false;
        }
        ++s_.sent;
        return true;
    }

    // Waits for the send time of a message at recorded time ns; false when stopped.
    bool waitFor(int64_t ns)
    {
        if (!started_) {
            started_ = true;
            t0_ = ns;
            if (s_.passes == 0)
                passStart_ = nowNs() + 1000000;
        }
        deadline_ = passStart_ + scaleNs(ns - t0_, o_.speed);
        waitUntil(deadline_, o_);
        return !stopped(o_);
    }

    const std::vector<std::string>& files_;
    std::vector<std::string> dumpFiles_, dumpNames_, captureFiles_;
    oscdecode::Packet packet_;
    const Options& o_;
    Stats& s_;
    int fd_ = -1;
    sockaddr_in dest_{};
    std::vector<char> buf_;
    int64_t totalMs_ = -1;
    bool started_ = false;
    int64_t t0_ = 0, passStart_ = 0, deadline_ = 0;
};

}  // namespace

int run(const std::vector<std::string>& files, const Options& o, Stats& s)
{
    return Player(files, o, s).run();
}

}  // namespace zentrel::replay
