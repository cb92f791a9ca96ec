#include "replay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dump_merge.h"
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

// Sleeps until shortly before the deadline, then yields and spins to it.
void waitUntil(int64_t deadline, const Options& o)
{
    while (!stopped(o)) {
        const int64_t left = deadline - nowNs();
        if (left <= 0)
            return;
        if (left > o.spinNs) {
            const int64_t wake = deadline - o.spinNs;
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
    uint64_t n = tooLarge + badPort;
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

int run(const std::vector<std::string>& files, const Options& o, Stats& s)
{
    auto report = [&](const std::string& line) {
        if (o.error)
            o.error(line);
    };
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report(std::string("socket: ") + std::strerror(errno));
        return 1;
    }
    int sndbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(o.host);
    std::vector<char> buf(kMaxDatagram);
    int64_t passStart = 0;
    bool sendErrorShown = false;

    while (!stopped(o)) {
        const bool firstPass = s.passes == 0;
        dump::MergedReader merged(files, dump::Reader::Options(), o.window, [&](size_t file, const dump::ReadError& e) {
            if (!firstPass)
                return;
            ++s.readErrors;
            report(files[file] + ": " + dump::describe(e));
        });
        std::vector<std::string> failures;
        merged.open(failures);
        if (firstPass) {
            s.openErrors += failures.size();
            for (const auto& f : failures)
                report(f);
        }
        const uint64_t total = merged.size();
        dump::TimedRecord tr;
        bool started = false;
        int64_t t0 = 0, deadline = passStart;
        uint64_t sentBefore = s.sent;
        while (!stopped(o) && merged.next(tr)) {
            if (o.progress)
                o.progress(merged.position(), total, s.sent);
            const dump::Record& r = tr.record;
            if (!o.filter.accepts(r)) {
                s.notSelected += firstPass;
                continue;
            }
            const int64_t port = int64_t(r.port) + o.portOffset;
            if (port < 1 || port > 65535) {
                s.badPort += firstPass;
                continue;
            }
            size_t size = 0;
            char lossTag = 0;
            switch (buildPacket(r, o.sendLossy, buf.data(), buf.size(), size, lossTag)) {
            case Build::Lossy:
                s.lost[lostIndex(lossTag)] += firstPass;
                continue;
            case Build::TooLarge:
                s.tooLarge += firstPass;
                continue;
            case Build::Ok:
                break;
            }
            if (!o.asap) {
                if (!started) {
                    started = true;
                    t0 = tr.time;
                    if (firstPass)
                        passStart = nowNs() + 1000000;
                }
                deadline = passStart + int64_t(double(tr.time - t0) * 1e6 / o.speed);
                waitUntil(deadline, o);
                if (stopped(o))
                    break;
            }
            dest.sin_port = htons(uint16_t(port));
            ssize_t n = sendto(fd, buf.data(), size, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
            if (!o.asap)
                s.timing.add(nowNs() - deadline);
            if (n < 0) {
                ++s.sendErrors;
                if (!sendErrorShown) {
                    sendErrorShown = true;
                    report(std::string("send to port ") + std::to_string(port) + ": " + std::strerror(errno));
                }
                continue;
            }
            ++s.sent;
        }
        ++s.passes;
        if (!o.loop || s.sent == sentBefore)
            break;
        passStart = deadline + 1000000;
    }
    close(fd);
    return (s.readErrors || s.openErrors || s.sendErrors) ? 1 : 0;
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
