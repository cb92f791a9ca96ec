/*
 * Turns dump records into OSC datagrams, finds the address to send to, converts recorded times to
 * send times and words the reports on a run. buildPacket() and the resolving functions hand
 * results back through reference parameters, and their return value says whether these may be
 * used. Counts gather in Stats, whose TimingHistogram keeps the send-time errors; summary() and
 * timingReport() only read them.
 */
#include "replay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DumpReader.h"
#include "EndpointText.h"
#include "OscTags.h"
#include "OscWriter.h"

namespace zentrel::replay {
// buf and size are written only for Build::Ok. lossTag is set on each return, so with sendLossy a
// lossy message can give Ok together with a nonzero lossTag.
Build buildPacket(const dump::Record& r, bool sendLossy, char* buf, size_t capacity, size_t& size, char& lossTag)
{
    lossTag = 0;
    for (char t : r.types) {
        if (oscwire::tagValueLost(t)) {
            lossTag = t;
            break;
        }
    }
    if (lossTag && !sendLossy)
        return Build::Lossy;
    // One writer per thread is used again for each record, so clear() has to come first, and the
    // bytes are copied out before returning.
    static thread_local oscwire::Writer writer;
    writer.clear();
    writer.beginMessage(r.address.c_str());
    const dump::Value none;
    size_t k = 0;
    // k moves only on tags that carry a value: for types iTf, i takes values[0], T none and f
    // values[1]. When values run short, the empty none stands in and nothing is read past the end.
    for (char t : r.types) {
        dump::ValueSource value(oscwire::tagHasValue(t) && k < r.values.size() ? r.values[k++] : none);
        oscwire::visitTag(t, value, writer);
    }
    writer.endMessage();
    const std::string& bytes = writer.bytes();
    if (bytes.size() > capacity)
        return Build::TooLarge;
    std::memcpy(buf, bytes.data(), bytes.size());
    size = bytes.size();
    return Build::Ok;
}

// Bins 0 to 99999 hold one microsecond each; the last, 100000, takes everything from 100 ms up.
TimingHistogram::TimingHistogram() : bins(100001, 0) { }

void TimingHistogram::add(int64_t ns)
{
    // A message sent early counts as no error; left negative, it could turn into a huge index and
    // land in the last bin.
    if (ns < 0)
        ns = 0;
    size_t us = size_t(ns / 1000);
    ++bins[us < bins.size() ? us : bins.size() - 1];
    ++samples;
    if (ns > maxNs)
        maxNs = ns;
}

double TimingHistogram::quantileMs(double q) const
{
    if (samples == 0)
        return 0;
    // The rank counts from 0: with 3 samples and q 0.5 it is 1. If bin 10 holds one sample and bin
    // 20 two, seen is 1, then 3 at bin 20, which gives that bin's middle, 0.0205 ms.
    uint64_t rank = uint64_t(q * double(samples - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        seen += bins[i];
        // The last bin has no upper end, so the exact maximum is given in place of a middle.
        if (seen > rank)
            return i + 1 == bins.size() ? maxMs() : (double(i) + 0.5) / 1000.0;
    }
    return maxMs();
}

uint64_t Stats::skipped() const
{
    // notSelected and sendErrors stay out of this sum, since summary() lists them apart from the
    // skipped.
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
    // The socket address is in network byte order, while Options::host is kept in host order. The
    // first address found is taken.
    addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

// Tries an IPv6 literal, then an IPv4 lookup, then an IPv6 lookup. error may hold the IPv4 failure
// even when the last one succeeds, so it counts only when false is returned.
bool resolveTarget(const std::string& host, Options& options, std::string& error)
{
    std::string name = host;
    // [::1] becomes ::1, since inet_pton takes no brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    in6_addr six{};
    if (inet_pton(AF_INET6, name.c_str(), &six) == 1) {
        options.ipv6 = true;
        std::memcpy(options.host6, six.s6_addr, 16);
        return true;
    }
    if (resolveHost(name, options.host, error)) {
        options.ipv6 = false;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;  // the IPv4 lookup's reason stands
    options.ipv6 = true;
    std::memcpy(options.host6, reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr.s6_addr, 16);
    freeaddrinfo(res);
    return true;
}

// Takes literal addresses only, with no name lookup, and leaves options unchanged when it returns
// false.
bool setMulticastTarget(const std::string& group, Options& options, std::string& error)
{
    in_addr four{};
    in6_addr six{};
    if (inet_pton(AF_INET, group.c_str(), &four) == 1) {
        if (!IN_MULTICAST(ntohl(four.s_addr))) {
            error = "not a multicast address";
            return false;
        }
        options.ipv6 = false;
        options.host = ntohl(four.s_addr);
        return true;
    }
    if (inet_pton(AF_INET6, group.c_str(), &six) == 1) {
        if (!IN6_IS_ADDR_MULTICAST(&six)) {
            error = "not a multicast address";
            return false;
        }
        options.ipv6 = true;
        std::memcpy(options.host6, six.s6_addr, 16);
        return true;
    }
    error = "not an IP address";
    return false;
}

namespace {

int64_t clampedNs(double ns)
{
    // 10^18 ns is 31 years: far enough to be never, small enough to add to
    constexpr double maxNs = 1e18;
    // The limit is tested on the double, because converting one too large for int64_t is undefined
    // behavior. Negative times become 0.
    return ns >= maxNs ? int64_t(maxNs) : ns <= 0 ? 0 : int64_t(ns);
}

}  // namespace

int64_t scheduleNs(int64_t ms, double speed)
{
    // 3000 ms at speed 2 gives 3e9 / 2, that is 1.5e9 ns.
    return clampedNs(double(ms) * 1e6 / speed);
}

int64_t scaleNs(int64_t ns, double speed)
{
    return clampedNs(double(ns) / speed);
}

int64_t lastElapsedMs(const std::string& path)
{
    dump::Reader reader;
    std::string error;
    if (path == "-" || !reader.open(path, error) || !reader.seekTail(1 << 16))
        return -1;
    int64_t last = -1;
    dump::Record r;
    dump::ReadError damage;
    // Damaged records are passed over. The largest time is kept, not the last one, as records may
    // be a little out of order; -1 stays when none is read.
    for (dump::Reader::Status status; (status = reader.next(r, damage)) != dump::Reader::Status::End;) {
        if (status == dump::Reader::Status::Record)
            last = std::max<int64_t>(last, r.elapsed);
    }
    return last;
}

std::string plannedLine(const Planned& p)
{
    dump::RawEndpoint to{p.host, static_cast<uint16_t>(p.port), p.ipv6};
    // Copied for IPv4 too; the ipv6 flag says which address counts.
    std::memcpy(to.address6, p.host6, 16);
    std::string destination;
    dump::appendEndpoint(destination, to);
    char time[48];
    std::snprintf(time, sizeof time, "%.3f ms  ", double(p.atNs) / 1e6);
    char size[48];
    std::snprintf(size, sizeof size, "  %zu bytes  ", p.size);
    return time + destination + size + p.what;
}

std::string summary(const Stats& s)
{
    std::string out = "sent " + std::to_string(s.sent) + " message" + (s.sent == 1 ? "" : "s");
    if (s.passes > 1)
        out += " in " + std::to_string(s.passes) + " passes";
    out += ", skipped " + std::to_string(s.skipped());
    std::vector<std::string> parts;
    std::string lost;
    for (size_t i = 0; i < oscwire::lostTags.size(); ++i) {
        if (!s.lost[i])
            continue;
        const char tag = oscwire::lostTags[i];
        lost += (lost.empty() ? "" : ", ") + std::to_string(s.lost[i]) + " " + oscwire::typeTag(tag).name + " (" + tag
            + ")";
    }
    if (!lost.empty())
        parts.push_back("values not recorded: " + lost);
    if (s.tooLarge)
        parts.push_back(std::to_string(s.tooLarge) + " too large for a datagram");
    if (s.badPort)
        parts.push_back(std::to_string(s.badPort) + " with the port out of range");
    if (s.notDatagrams)
        parts.push_back(std::to_string(s.notDatagrams) + " captured records that are no whole UDP datagram");
    // With tooLarge 2 and badPort 1 the line reads "skipped 3 (2 too large for a datagram; 1 with
    // the port out of range)".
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
    // With no samples all three times print as 0.000.
    std::snprintf(buf, sizeof buf, "timing: %llu messages, send error median %.3f ms, p99 %.3f ms, max %.3f ms",
        static_cast<unsigned long long>(s.timing.count()), s.timing.quantileMs(0.5), s.timing.quantileMs(0.99),
        s.timing.maxMs());
    return buf;
}

}  // namespace zentrel::replay
