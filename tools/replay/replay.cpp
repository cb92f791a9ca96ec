#include "replay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture_merge.h"
#include "dump_merge.h"
#include "dump_reader.h"
#include "input_kind.h"
#include "osc_decoder.h"
#include "osc/OscOutboundPacketStream.h"

namespace zentrel::replay {
namespace {

const char kLostTags[] = "Sbtrm";
const char* const kLostNames[] = {"symbol", "blob", "timetag", "rgba", "midi"};
constexpr size_t kMaxDatagram = 65507;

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

}  // namespace

Build buildPacket(const dump::Record& r, bool sendLossy, char* buf, size_t capacity, size_t& size, char& lossTag)
{
    lossTag = 0;
    for (char t : r.types) {
        if (dump::tagValueLost(t)) {
            lossTag = t;
            break;
        }
    }
    if (lossTag && !sendLossy)
        return Build::Lossy;
    try {
        osc::OutboundPacketStream p(buf, capacity);
        p << osc::BeginMessage(r.address.c_str());
        size_t k = 0;
        for (char t : r.types) {
            const dump::Value* v = dump::tagHasValue(t) && k < r.values.size() ? &r.values[k++] : nullptr;
            switch (t) {
            case 'i':
                p << osc::int32(v->integer);
                break;
            case 'h':
                p << osc::int64(v->integer);
                break;
            case 'f':
                p << float(v->real);
                break;
            case 'd':
                p << v->real;
                break;
            case 'c':
                p << char(v->integer);
                break;
            case 's':
                p << v->text.c_str();
                break;
            case 'T':
                p << true;
                break;
            case 'F':
                p << false;
                break;
            case 'N':
                p << osc::OscNil;
                break;
            case 'I':
                p << osc::Infinitum;
                break;
            case '[':
                p << osc::BeginArray;
                break;
            case ']':
                p << osc::EndArray;
                break;
            case 'S':
                p << osc::Symbol("");
                break;
            case 'b':
                p << osc::Blob("", 0);
                break;
            case 't':
                p << osc::TimeTag(1);
                break;
            case 'r':
                p << osc::RgbaColor(0);
                break;
            case 'm':
                p << osc::MidiMessage(0);
                break;
            }
        }
        p << osc::EndMessage;
        size = p.Size();
    } catch (const osc::OutOfBufferMemoryException&) {
        return Build::TooLarge;
    }
    return Build::Ok;
}

TimingHistogram::TimingHistogram() : bins_(100001, 0) { }

void TimingHistogram::add(int64_t ns)
{
    if (ns < 0)
        ns = 0;
    size_t us = size_t(ns / 1000);
    ++bins_[us < bins_.size() ? us : bins_.size() - 1];
    ++count_;
    if (ns > max_)
        max_ = ns;
}

double TimingHistogram::quantileMs(double q) const
{
    if (count_ == 0)
        return 0;
    uint64_t rank = uint64_t(q * double(count_ - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < bins_.size(); ++i) {
        seen += bins_[i];
        if (seen > rank)
            return i + 1 == bins_.size() ? maxMs() : (double(i) + 0.5) / 1000.0;
    }
    return maxMs();
}

uint64_t Stats::skipped() const
{
    uint64_t n = tooLarge + badPort + notDatagrams;
    for (uint64_t l : lost)
        n += l;
    return n;
}

bool resolveHost(const std::string& host, uint32_t& addr, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = gai_strerror(rc);
        return false;
    }
    addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

int64_t scheduleNs(int64_t ms, double speed)
{
    // 10^18 ns is 31 years: far enough to be never, small enough to add to
    constexpr double kMaxNs = 1e18;
    const double ns = double(ms) * 1e6 / speed;
    return ns >= kMaxNs ? int64_t(kMaxNs) : ns <= 0 ? 0 : int64_t(ns);
}

int64_t scaleNs(int64_t ns, double speed)
{
    constexpr double kMaxNs = 1e18;
    const double scaled = double(ns) / speed;
    return scaled >= kMaxNs ? int64_t(kMaxNs) : scaled <= 0 ? 0 : int64_t(scaled);
}

int64_t lastElapsedMs(const std::string& path)
{
    int fd = path == "-" ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    std::vector<char> tail;
    bool wholeFile = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t size = std::min<off_t>(st.st_size, 1 << 16);
        wholeFile = size == st.st_size;
        tail.resize(size_t(size));
        ssize_t n = ::pread(fd, tail.data(), tail.size(), st.st_size - size);
        tail.resize(n > 0 ? size_t(n) : 0);
    }
    ::close(fd);
    // a record starts after each line end, and at the start of the file
    int64_t last = -1;
    dump::Record r;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (i > 0 ? tail[i - 1] != '\n' : !wholeFile)
            continue;
        dump::ParseResult p = dump::parseRecord(tail.data() + i, tail.size() - i, r);
        if (p.status == dump::ParseStatus::Ok)
            last = std::max<int64_t>(last, r.elapsed);
    }
    return last;
}

namespace {

class Player {
public:
    Player(const std::vector<std::string>& files, const Options& o, Stats& s) : files_(files), o_(o), s_(s)
    {
        for (const std::string& f : files)
            (cli::isCaptureFile(f) ? captureFiles_ : dumpFiles_).push_back(f);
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
            report(dumpFiles_[file] + ": " + dump::describe(e));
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
        bool take = ns >= o_.fromMs * 1000000 && (o_.toMs == INT64_MAX || ns < o_.toMs * 1000000)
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
                if (dump::matchAddress(pattern, e.address))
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
    std::vector<std::string> dumpFiles_, captureFiles_;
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

std::string summary(const Stats& s)
{
    std::string out = "sent " + std::to_string(s.sent) + " message" + (s.sent == 1 ? "" : "s");
    if (s.passes > 1)
        out += " in " + std::to_string(s.passes) + " passes";
    out += ", skipped " + std::to_string(s.skipped());
    std::vector<std::string> parts;
    std::string lost;
    for (int i = 0; i < 5; ++i) {
        if (!s.lost[i])
            continue;
        lost
            += (lost.empty() ? "" : ", ") + std::to_string(s.lost[i]) + " " + kLostNames[i] + " (" + kLostTags[i] + ")";
    }
    if (!lost.empty())
        parts.push_back("values not recorded: " + lost);
    if (s.tooLarge)
        parts.push_back(std::to_string(s.tooLarge) + " too large for a datagram");
    if (s.badPort)
        parts.push_back(std::to_string(s.badPort) + " with the port out of range");
    if (s.notDatagrams)
        parts.push_back(std::to_string(s.notDatagrams) + " captured records that are no whole UDP datagram");
    if (!parts.empty()) {
        out += " (";
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i ? "; " : "") + parts[i];
        out += ")";
    }
    if (s.notSelected)
        out += ", " + std::to_string(s.notSelected) + " not selected";
    if (s.sendErrors)
        out += ", " + std::to_string(s.sendErrors) + " failed to send";
    return out;
}

std::string timingReport(const Stats& s)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "timing: %llu messages, send error median %.3f ms, p99 %.3f ms, max %.3f ms",
        static_cast<unsigned long long>(s.timing.count()), s.timing.quantileMs(0.5), s.timing.quantileMs(0.99),
        s.timing.maxMs());
    return buf;
}

}  // namespace zentrel::replay
