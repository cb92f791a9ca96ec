// Memory under pressure: an allocation that fails while a datagram is pushed, a
// full budget, storage given back after a burst, receivers with no room to spare,
// and the executable flooded with 65 KB datagrams under a small --buffer-limit,
// observed from outside.

#include "MemoryBudget.h"
#include "ReceiveBatch.h"
#include "ScratchPool.h"
#include "ThreadedStream.h"
#include "Zentrel.h"
#include "failing_allocations.h"
#include "ofUtils.h"
#include "raw_capture_read.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <set>
#include <thread>
#include <vector>

using testsupport::FailingAllocations;
using testsupport::loopback;
using testsupport::readCapture;

using namespace std::chrono_literals;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::waitFor;
using Taken = ThreadedStream::Taken;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in AddressSanitizer's quarantine; a small one keeps the child's resident memory its own.
const bool smallQuarantine = [] {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(inherited ? inherited : "") + ":quarantine_size_mb=4").c_str(), 1);
    return true;
}();
#endif

// True when another thread can take the stream's lock at once.
class ProbedStream : public ThreadedStream {
public:
    using ThreadedStream::ThreadedStream;
    bool lockIsFree()
    {
        bool free = false;
        std::thread([&] {
            free = mutex.try_lock();
            if (free)
                mutex.unlock();
        }).join();
        return free;
    }
};

// A message with one string argument of length bytes.
std::string stringMessage(const char* address, std::size_t length)
{
    testsupport::Packet out(length + 64);
    *out << osc::BeginMessage(address) << std::string(length, 's').c_str() << osc::EndMessage;
    return out.bytes();
}

zentrel::dump::RawDatagram rawOf(std::size_t size)
{
    zentrel::dump::RawDatagram d;
    d.source = {loopback, 4000};
    d.destination = {loopback, 25100};
    d.size = static_cast<std::uint32_t>(size);
    d.originalSize = d.size;
    return d;
}

class MemoryFault : public ::testing::Test {
protected:
    std::string folder() const { return dir.path() + "/data"; }
    std::string path(const std::string& name) const { return dir.path() + "/data/" + name; }

    TempDir dir;
    ofxOsc::MemoryBudget budget{64 << 20};
};

TEST_F(MemoryFault, FailedAllocationLosesTheDatagramWholeAndLeavesTheLockFree)
{
    const struct Case {
        const char* name;
        bool raw;
        std::size_t recordBytes, rawBytes;
    } cases[] = {
        {"growing the record buffer", false, 2 << 20, 0},
        {"growing the raw batch", true, 100, 2 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbedStream stream(folder(), c.raw, budget);
        stream.open();
        const std::string big(c.recordBytes, 'X');
        const std::vector<unsigned char> bigPayload(c.rawBytes, 'Y');
        const auto bigRaw = rawOf(c.rawBytes);
        Taken taken;
        {
            FailingAllocations failing(1 << 20);
            taken = stream.pushDatagram(big, 1, c.raw ? &bigRaw : nullptr, bigPayload.data());
            EXPECT_EQ(failing.failed(), 1);
        }
        EXPECT_EQ(taken, Taken::lost);
        EXPECT_TRUE(stream.lockIsFree());

        const std::string small = "small\n";
        const unsigned char payload[] = {'/', 'a', 0, 0};
        const auto smallRaw = rawOf(sizeof payload);
        EXPECT_EQ(stream.pushDatagram(small, 1, c.raw ? &smallRaw : nullptr, payload), Taken::kept);
        stream.close();
        EXPECT_FALSE(stream.failed()) << "the capture goes on after the loss";
        EXPECT_EQ(stream.recordCount(), 1u);
        EXPECT_EQ(testsupport::readFile(path(stream.filename)), "small\r\n");
        if (c.raw) {
            const auto captured = readCapture(path(stream.rawFilename));
            ASSERT_EQ(captured.size(), 1u);
            EXPECT_EQ(captured[0].payload, std::string("/a\0\0", 4));
        }
        EXPECT_EQ(budget.used(), 0u) << "all storage given back at close";
    }
}

// A stream whose first push finds every allocation of 32 KiB or more failing.
class FailingOnceStream : public ThreadedStream {
public:
    using ThreadedStream::ThreadedStream;
    Taken pushDatagram(const std::string& records, std::uint64_t count, const zentrel::dump::RawDatagram* raw,
        const unsigned char* payload, const std::uint32_t* sizes) override
    {
        FailingAllocations failing(first.exchange(false) ? 32 << 10 : 0);
        return ThreadedStream::pushDatagram(records, count, raw, payload, sizes);
    }
    std::atomic<bool> first{true};
};

TEST_F(MemoryFault, RecorderCountsAFailedPushOrBuildAsLostAndRecordsTheNext)
{
    auto stream = std::make_shared<FailingOnceStream>(folder(), false, budget);
    stream->open();
    // A pool that keeps no buffer idle: the records of each large datagram need an allocation.
    ScratchPool noneIdle(budget, 0);
    Zentrel recorder;
    recorder.setScratchPool(noneIdle);
    recorder.port = 25100;
    recorder.setStream(stream);
    recorder.start();
    const IpEndpointName sender(127, 0, 0, 1, 4000);
    std::string datagram = stringMessage("/big", 60000);
    recorder.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), sender);
    EXPECT_EQ(recorder.getLostCount(), 1u);
    EXPECT_EQ(recorder.messageCount, 0);
    Packet next;
    *next << osc::BeginMessage("/next") << 1 << osc::EndMessage;
    datagram = next.bytes();
    recorder.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), sender);
    EXPECT_EQ(recorder.getLostCount(), 1u);
    EXPECT_EQ(recorder.messageCount, 1);
    datagram = stringMessage("/built", 60000);
    {
        // No memory to build the records of the next one (a pool buffer, then its own): lost too, nothing
        // of it pushed.
        FailingAllocations failing(32 << 10, 2);
        recorder.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), sender);
        EXPECT_EQ(failing.failed(), 2);
    }
    EXPECT_EQ(recorder.getLostCount(), 2u);
    EXPECT_EQ(recorder.getRejectedCount(), 0u);
    stream->close();
    EXPECT_EQ(stream->recordCount(), 1u);
    const auto records = testsupport::dumpRecords(testsupport::readFile(path(stream->filename)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::fields(records[0]).at(4), "/next");
}

TEST_F(MemoryFault, FullBudgetLosesRecordsAndRawCopyTogether)
{
    ofxOsc::MemoryBudget small(1 << 20);
    ThreadedStream stream(folder(), true, small);
    stream.open();
    const unsigned char first[] = {'/', '1', 0, 0}, second[] = {'/', '2', 0, 0};
    const auto raw = rawOf(4);

    // Records too long for the empty buffer's own room: it has to grow.
    const std::string firstRecord(100, '1'), secondRecord(100, '2');

    const std::uint64_t room = small.limit() - small.used();
    small.force(room);  // as if other holders had taken the rest
    EXPECT_EQ(stream.pushDatagram(firstRecord, 1, &raw, first), Taken::lost);
    EXPECT_EQ(small.lost(), 1u);
    small.release(room);
    EXPECT_EQ(stream.pushDatagram(secondRecord, 1, &raw, second), Taken::kept);
    EXPECT_EQ(small.lost(), 1u);
    EXPECT_LE(small.used(), small.limit());
    stream.close();

    EXPECT_EQ(testsupport::readFile(path(stream.filename)), secondRecord);
    const auto captured = readCapture(path(stream.rawFilename));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].payload, std::string("/2\0\0", 4));
    EXPECT_EQ(small.used(), 0u);
}

TEST_F(MemoryFault, BuffersGrownByABurstAreGivenBackOnceItHasPassed)
{
    ThreadedStream stream(folder(), false, budget);
    stream.open();
    const std::string record(256 << 10, 'r');
    // A writer scheduled often enough (a slow instrumented build) keeps up with one burst: a few more are tried.
    std::uint64_t peak = 0, pushed = 0;
    for (int burst = 0; burst < 8 && peak <= std::uint64_t{4} << 20; ++burst)
        for (int i = 0; i < 64; ++i, ++pushed) {
            ASSERT_EQ(stream.push(record), Taken::kept);
            peak = std::max(peak, budget.used());
        }
    if (peak <= std::uint64_t{4} << 20) {
        stream.close();
        GTEST_SKIP() << "the writer kept up with every burst: nothing was grown to give back";
    }
    EXPECT_TRUE(waitFor([&] { return budget.used() <= std::uint64_t{2} << 20; }, 5s)) << budget.used();
    stream.close();
    EXPECT_EQ(stream.recordCount(), pushed);
    EXPECT_EQ(stream.byteCount(), pushed * record.size()) << "every record written, none given back with the storage";
    EXPECT_EQ(budget.used(), 0u);
}

// Counts what it receives; the receive buffers draw from the budget given.
class CountingReceiver : public ofxOscReceiver {
public:
    ~CountingReceiver() override { stop(); }
    std::atomic<int> messages{0};

protected:
    void ProcessMessage(const osc::ReceivedMessage&, const IpEndpointName&) override { messages.fetch_add(1); }
};

TEST_F(MemoryFault, ReceiverWithoutRoomTakesOneDatagramAtATimeAndGivesItsShareBack)
{
    ofxOsc::MemoryBudget none(0);
    CountingReceiver receiver;
    receiver.setBudget(none);
    const int port = testsupport::freeUdpPort();
    ASSERT_TRUE(receiver.setup(port)) << receiver.getLastError();
    testsupport::UdpSender sender;
    const std::string small = stringMessage("/s", 1), large = stringMessage("/l", 60000);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(sender.send(port, i % 10 == 0 ? large : small));
    EXPECT_TRUE(waitFor([&] { return receiver.messages.load() == 100; }, 5s)) << receiver.messages.load();
    EXPECT_EQ(receiver.getRejectedCount(), 0u);
    EXPECT_EQ(none.used(),
        zentrel::net::ReceiveBatch::headSize * ofxOscReceiver::receiveBatch + zentrel::net::ReceiveBatch::slotSize)
        << "the heads and one slot, forced";
    receiver.stop();
    EXPECT_EQ(none.used(), 0u);
}

// Slots held for a busy socket's batches stay charged while it is busy and all go back once it is quiet.
TEST_F(MemoryFault, ReceiverGivesItsBurstSlotsBackOnceTheSocketIsQuiet)
{
    CountingReceiver receiver;
    receiver.setBudget(budget);
    const int port = testsupport::freeUdpPort();
    ASSERT_TRUE(receiver.setup(port)) << receiver.getLastError();
    const std::uint64_t own
        = zentrel::net::ReceiveBatch::headSize * ofxOscReceiver::receiveBatch + zentrel::net::ReceiveBatch::slotSize;
    testsupport::UdpSender sender;
    const std::string bundleSized = stringMessage("/b", 1000), large = stringMessage("/l", 60000);
    int sent = 0;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i, ++sent)
            ASSERT_TRUE(sender.send(port, i % 7 == 0 ? large : bundleSized));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(waitFor([&] { return receiver.messages.load() == sent; }, 5s)) << receiver.messages.load();
    EXPECT_GE(budget.used(), own);
    EXPECT_TRUE(waitFor([&] { return budget.used() == own; }, 2s)) << budget.used() << " of which its own " << own;
    receiver.stop();
    EXPECT_EQ(budget.used(), 0u);
}

// ---- the executable flooded

// Highest resident memory of pid in KiB, from /proc; 0 when unreadable.
long peakResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows the receive threads far more than the writer: the kernel drops what the
// limit would, and its shadow memory grows with what the recorder touches.
constexpr bool lossExpected = false;
constexpr long residentSlackKiB = 64 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool lossExpected = true;
constexpr long residentSlackKiB = 32 * 1024;
#else
constexpr bool lossExpected = true;
constexpr long residentSlackKiB = 8 * 1024;
#endif

// "zentrel: total: received R, rejected J, dropped D, lost L" as numbers; false without it.
bool totals(const std::string& err, long (&figures)[4])
{
    const std::size_t at = err.find("zentrel: total: ");
    return at != std::string::npos
        && std::sscanf(err.c_str() + at, "zentrel: total: received %ld, rejected %ld, dropped %ld, lost %ld",
               &figures[0], &figures[1], &figures[2], &figures[3])
        == 4;
}

struct FloodCase {
    const char* name;
    bool raw;
    int dataPort;  // three recorders on dataPort + 100 .. + 102, control on dataPort + 90
};

class Flood : public ::testing::TestWithParam<FloodCase> { };

// 65 KB datagrams on three ports under a 2 MiB limit: the recorder drops whole datagrams,
// counts them, says so, stays within the limit, and every datagram is accounted for.
TEST_P(Flood, SmallLimitLosesWholeDatagramsCountedAndMemoryStaysBounded)
{
    const FloodCase c = GetParam();
    TempDir dir;
    testsupport::AppProcess app(dir);
    const int control = c.dataPort + 90;
    const std::vector<int> ports = {c.dataPort + 100, c.dataPort + 101, c.dataPort + 102};
    testsupport::writeFile(app.dataDir() + "/configuration.xml", testsupport::configuration(control, c.dataPort, 2, 1));
    std::vector<std::string> args = {"--buffer-limit", "2M"};
    if (c.raw)
        args.push_back("--raw");
    app.start(args);
    ASSERT_TRUE(waitFor([&] {
        return testsupport::udpPortsBound(app.pid(), {control, ports[0], ports[1], ports[2]});
    })) << app.stderrText();
    testsupport::UdpSender starter;
    Packet start;
    *start << osc::BeginMessage("/START") << osc::EndMessage;
    starter.send(control, start.bytes());
    ASSERT_TRUE(waitFor([&] { return !testsupport::listFiles(app.dataDir(), ".oscdump").empty(); }));
    std::this_thread::sleep_for(50ms);
    const long before = peakResidentKiB(app.pid());

    // One sender per port, each bounded in count and time; a string argument makes records as
    // large as the datagrams, a blob (with raw capture) leaves them small beside a large raw copy.
    constexpr int perPort = 600;
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int port : ports) {
        senders.emplace_back([&, port] {
            testsupport::UdpSender sender;
            const std::string filler(64900, 'f');
            testsupport::Packet packet(66000);
            osc::OutboundPacketStream& out = *packet;
            const auto end = std::chrono::steady_clock::now() + 3s;
            for (int i = 0; i < perPort && std::chrono::steady_clock::now() < end; ++i) {
                out.Clear();
                out << osc::BeginMessage("/flood") << i;
                if (c.raw)
                    out << osc::Blob(filler.data(), static_cast<osc::osc_bundle_element_size_t>(filler.size()));
                else
                    out << filler.c_str();
                out << osc::EndMessage;
                if (sender.sendTo(static_cast<std::uint16_t>(port), out.Data(), out.Size()))
                    sent.fetch_add(1);
            }
        });
    }
    for (auto& t : senders)
        t.join();
    // A second without loss, counted from the last datagram handled (later under a sanitizer).
    std::this_thread::sleep_for(1200ms);
    if (app.stderrText().find("dropping datagrams") != std::string::npos)
        waitFor([&] { return app.stderrText().find(" lost; recording again\n") != std::string::npos; }, 5s);
    const long peak = peakResidentKiB(app.pid());
    EXPECT_EQ(app.terminate(2s), 0);

    const std::string err = app.stderrText();
    long figures[4] = {};
    ASSERT_TRUE(totals(err, figures)) << err;
    const long received = figures[0], rejected = figures[1], dropped = figures[2], lost = figures[3];
    const auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    const auto records = testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0]));
    const long recorded = static_cast<long>(records.size());
    EXPECT_EQ(sent.load(), received + dropped) << err;
    EXPECT_EQ(received, recorded + rejected + lost) << err;
    EXPECT_EQ(rejected, 0);
    if (lossExpected) {
        EXPECT_GT(lost, 0) << "the flood never reached the limit\n" << err;
    }
    EXPECT_GT(recorded, 0) << err;
    if (lost > 0) {
        EXPECT_NE(err.find("zentrel: buffer limit of 2 MiB reached; dropping datagrams\n"), std::string::npos) << err;
        EXPECT_NE(err.find(" lost; recording again\n"), std::string::npos) << err;
    }
    if (c.raw) {
        // The same datagrams in both files: the first value of each record, the sequence number.
        const auto captured = readCapture(app.dataDir() + "/" + files[0].substr(0, files[0].size() - 8) + ".pcap");
        std::multiset<std::string> inDump, inPcap;
        for (const auto& r : records)
            inDump.insert(testsupport::fields(r).at(0) + "/" + testsupport::fields(r).at(6));
        for (const auto& d : captured) {
            std::vector<std::string> decoded = testsupport::decodeOscElements(d.payload);
            const std::string text = decoded.empty() ? "" : decoded[0];
            const std::size_t value = text.find("i:");
            inPcap.insert(std::to_string(d.destination.port) + "/"
                + (value == std::string::npos ? "?" : text.substr(value + 2, text.find(' ', value) - value - 2)));
        }
        EXPECT_EQ(inDump, inPcap);
    }
    // The limit bounds what grows, with room for the allocator's own (and a sanitizer's quarantine).
    EXPECT_LT(peak - before, 2 * 1024 + residentSlackKiB) << "KiB before " << before << ", peak " << peak;
}

INSTANTIATE_TEST_SUITE_P(Recorder, Flood,
    ::testing::Values(FloodCase{"records", false, 29010}, FloodCase{"raw", true, 29400}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
