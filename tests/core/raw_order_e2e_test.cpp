// The raw capture in kernel time order across ports: a recorder on ports 21600-21627 under load,
// its pcap read back with our reader (and capinfos when installed), and the closing line of a
// stream that was given datagrams later than its window.

#include "RawCaptureReader.h"
#include "StreamLines.h"
#include "ThreadedStream.h"
#include "raw_capture_read.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using testsupport::AppProcess;
using testsupport::TempDir;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

constexpr int firstPort = 21600;
constexpr int portCount = 28;
constexpr int senderThreads = 4;
constexpr long totalRate = 200000;  // messages per second, all ports together
constexpr long perPort = 7200;      // about a second at that rate
// The window's size is for the speed of a release build: under a sanitizer the receive threads
// run several times slower, so datagrams may come later than it. They must still be counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// "/o" ,ii: the datagram's sequence number on its port, and the port's index.
std::string datagram(std::uint32_t sequence, std::uint32_t portIndex)
{
    std::string bytes("/o\0\0,ii\0", 8);
    for (std::uint32_t value : {sequence, portIndex}) {
        const std::uint32_t big = htonl(value);
        bytes.append(reinterpret_cast<const char*>(&big), 4);
    }
    return bytes;
}

std::uint32_t sequenceOf(const std::string& payload)
{
    std::uint32_t big = 0;
    std::memcpy(&big, payload.data() + 8, 4);
    return ntohl(big);
}

// Sends perPort datagrams to each port, the threads sharing the ports, paced to totalRate; bounded in time.
void sendLoad()
{
    auto share = [](int thread) {
        // On one CPU: a thread that moves hands the kernel datagrams on two CPUs' queues, and a port's
        // next datagram can reach its socket before the one sent first, stamped later (counted late).
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
            for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &allowed) && seen++ == thread % CPU_COUNT(&allowed)) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
                    break;
                }
            }
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        std::vector<sockaddr_in> to;
        for (int p = thread; p < portCount; p += senderThreads) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(firstPort + p));
            to.push_back(a);
        }
        const long count = perPort * static_cast<long>(to.size());
        const double rate = double(totalRate) * double(to.size()) / portCount;
        const auto start = std::chrono::steady_clock::now();
        long sent = 0;
        while (sent < count && std::chrono::steady_clock::now() - start < 20s) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const long due = std::min(count, long(elapsed * rate)); sent < due; ++sent) {
                const std::size_t i = std::size_t(sent) % to.size();
                const int portIndex = thread + int(i) * senderThreads;
                const std::string bytes = datagram(std::uint32_t(sent / long(to.size())), std::uint32_t(portIndex));
                for (int attempt = 0; attempt < 100; ++attempt) {
                    if (::sendto(
                            fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to[i]), sizeof to[i])
                        >= 0)
                        break;
                    std::this_thread::sleep_for(100us);  // the send buffer is full
                }
            }
            std::this_thread::sleep_for(200us);
        }
        ::close(fd);
        EXPECT_EQ(sent, count) << "thread " << thread;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < senderThreads; ++t)
        threads.emplace_back(share, t);
    for (std::thread& t : threads)
        t.join();
}

struct PortFigures {
    long received = 0, dropped = 0;
};

// The exit summary's line of each port: what the recorder received and what the kernel dropped.
std::map<int, PortFigures> summaryOf(const std::string& err)
{
    std::map<int, PortFigures> figures;
    const std::regex line(R"(zentrel: port (\d+): received (\d+), rejected \d+, dropped (\d+), lost 0)");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        figures[std::stoi((*it)[1])] = {std::stol((*it)[2]), std::stol((*it)[3])};
    return figures;
}

// What capinfos -o says of the file's order ("True", "False"), or "" when it is not installed.
std::string capinfosOrder(const std::string& path)
{
    FILE* pipe = ::popen(("capinfos -o '" + path + "' 2>/dev/null").c_str(), "r");
    if (!pipe)
        return "";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (::pclose(pipe) != 0)
        return "";
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(Strict time order:\s*(\w+))")) ? m[1].str() : "";
}

TEST(RawOrder, TwentyEightPortsUnderLoadComeOutInKernelTimeOrderAndComplete)
{
    TempDir dir;
    AppProcess app(dir);
    const std::string ports = std::to_string(firstPort) + "-" + std::to_string(firstPort + portCount - 1);
    app.start({"--ports", ports, "--raw"});
    std::set<int> bound;
    for (int p = 0; p < portCount; ++p)
        bound.insert(firstPort + p);
    ASSERT_TRUE(waitFor(
        [&] {
            return testsupport::udpPortsBound(app.pid(), bound) && app.saidOnStderr("zentrel: recording at once on ");
        },
        10s))
        << app.stderrText();

    sendLoad();
    // Until the recorder has taken everything sent: the kernel's queues drain in well under this.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(app.terminate(), 0) << app.stderrText();
    const std::string err = app.stderrText();

    const auto pcaps = testsupport::listFiles(app.dataDir(), ".pcap");
    ASSERT_EQ(pcaps.size(), 1u) << err;
    const std::string path = app.dataDir() + "/" + pcaps[0];
    std::smatch closing;
    ASSERT_TRUE(std::regex_search(err, closing,
        std::regex("; data/" + pcaps[0]
            + (sanitized ? R"(: (\d+) datagrams(?:, (\d+) late)?\n)" : R"(: (\d+) datagrams()\n)"))))
        << "every datagram stored, none late: " << err;
    const long late = closing[2].matched && closing[2].length() != 0 ? std::stol(closing[2].str()) : 0;

    zentrel::dump::RawCaptureReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.getLastError();
    zentrel::dump::RawCaptureRecord r;
    std::map<int, std::vector<std::uint32_t>> sequences;
    std::int64_t last = 0;
    long records = 0, backwards = 0, firstBackwards = -1;
    for (long guard = 0; guard < 2 * perPort * portCount; ++guard) {
        const auto status = reader.next(r);
        if (status != zentrel::dump::RawCaptureReader::Status::Datagram) {
            EXPECT_EQ(status, zentrel::dump::RawCaptureReader::Status::End) << reader.getLastError();
            break;
        }
        const std::int64_t time = r.time.seconds * 1000000000 + r.time.nanoseconds;
        if (time < last && backwards++ == 0)
            firstBackwards = records;
        last = std::max(last, time);
        ++records;
        ASSERT_EQ(r.payloadSize, 16u);
        sequences[r.destination.port].push_back(
            sequenceOf(std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize)));
    }
    // Each late datagram goes out at once: at most one step back in time each.
    EXPECT_LE(backwards, late) << "datagrams before an earlier one; the first at record " << firstBackwards;
    EXPECT_EQ(std::to_string(records), closing[1].str());

    // Each port's sequence as received: in order, and complete but for what the kernel dropped.
    const std::map<int, PortFigures> figures = summaryOf(err);
    ASSERT_EQ(figures.size(), std::size_t{portCount}) << err;
    for (const auto& [port, f] : figures) {
        SCOPED_TRACE("port " + std::to_string(port));
        const std::vector<std::uint32_t>& seen = sequences[port];
        EXPECT_EQ(long(seen.size()), f.received);
        EXPECT_EQ(f.received + f.dropped, perPort);
        EXPECT_TRUE(
            std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
        if (f.dropped == 0 && !seen.empty()) {
            EXPECT_EQ(seen.front(), 0u);
            EXPECT_EQ(seen.back(), std::uint32_t(perPort - 1));
        }
    }

    const std::string order = capinfosOrder(path);
    if (!order.empty() && late == 0) {
        EXPECT_EQ(order, "True");
    }
}

// A stream given datagrams older than what it wrote already: each goes out at once and is counted,
// and what it still holds at close goes into its file.
TEST(RawOrder, LateDatagramsAreWrittenAndCountedInTheClosingLine)
{
    TempDir dir;
    ThreadedStream stream(dir.path(), true);
    stream.open();
    ASSERT_TRUE(stream.created());
    const std::string path = dir.file(stream.rawFilename);

    const std::int64_t now = testsupport::wallNanoseconds();
    auto push = [&](std::int64_t ago, std::uint16_t port, const std::string& payload) {
        zentrel::dump::RawDatagram d;
        const std::int64_t t = now - ago;
        d.received = {t / 1000000000, std::uint32_t(t % 1000000000)};
        d.source = {testsupport::loopback, 4000};
        d.destination = {testsupport::loopback, port};
        d.size = d.originalSize = std::uint32_t(payload.size());
        ASSERT_EQ(
            stream.pushRaw(d, reinterpret_cast<const unsigned char*>(payload.data())), ThreadedStream::Taken::kept);
    };
    auto fileSize = [&] {
        struct stat s { };
        return ::stat(path.c_str(), &s) == 0 ? s.st_size : 0;
    };
    const auto header = fileSize();
    push(5000000000, 21990, "first");  // longer ago than the widest window: written at once
    ASSERT_TRUE(waitFor([&] { return fileSize() > header; }, 5s)) << "written before the next ones come";
    push(10000000000, 21991, "late");
    push(7000000000, 21992, "later");
    push(-10000000, 21991, "held");  // 10 ms ahead: still held at close

    stream.close();
    EXPECT_NE(closedLine(stream).find(stream.rawFilename + ": 4 datagrams, 2 late"), std::string::npos)
        << closedLine(stream);
    const auto records = testsupport::readCapture(path);
    std::vector<std::string> payloads;
    for (const auto& record : records)
        payloads.push_back(record.payload);
    EXPECT_EQ(payloads, (std::vector<std::string>{"first", "late", "later", "held"}));
}

}  // namespace
