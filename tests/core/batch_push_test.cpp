// The datagrams of one receive pushed into the stream together: each one still kept, lost or
// late on its own, in order across receives, and never into a stream that changed meanwhile.

#include "MemoryBudget.h"
#include "ThreadedStream.h"
#include "Zentrel.h"
#include "raw_capture_read.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace std::string_literals;
using testsupport::Packet;
using testsupport::TempDir;
using Taken = ThreadedStream::Taken;

namespace {

const IpEndpointName sender(127, 0, 0, 1, 4000);

std::string message(const std::string& address, int value = 1)
{
    Packet p;
    *p << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
    return p.bytes();
}

// A message whose record is longer than a batch gathers.
std::string longMessage(const std::string& address)
{
    Packet p(Packet::largest);
    *p << osc::BeginMessage(address.c_str()) << std::string(20000, 'x').c_str() << osc::EndMessage;
    return p.bytes();
}

// A bundle of two messages and a malformed third element: rejected, its first two recorded.
std::string rejectedBundle(const std::string& first, const std::string& second)
{
    auto element = [](const std::string& content) {
        const auto n = static_cast<std::uint32_t>(content.size());
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + content;
    };
    return "#bundle\0"s + std::string(8, '\0') + element(message(first)) + element(message(second))
        + element("/bad\0\0\0\0,i\0\0"s);
}

// Every record of a dump file, without its elapsed field (the clock differs from run to run).
std::vector<std::string> recordsWithoutTime(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& record : testsupport::dumpRecords(testsupport::readFile(path))) {
        std::vector<std::string> parts = testsupport::fields(record);
        parts.erase(parts.begin() + 1);
        std::string joined;
        for (const std::string& part : parts)
            joined += part + '\0';
        out.push_back(joined);
    }
    return out;
}

std::vector<std::string> addressesIn(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& record : testsupport::dumpRecords(testsupport::readFile(path)))
        out.push_back(testsupport::fields(record).at(4));
    return out;
}

zentrel::dump::RawDatagram rawOf(std::size_t size)
{
    zentrel::dump::RawDatagram d;
    d.source = {testsupport::loopback, 4000};
    d.destination = {testsupport::loopback, 25100};
    d.size = static_cast<std::uint32_t>(size);
    d.originalSize = d.size;
    return d;
}

class BatchPush : public ::testing::Test {
protected:
    std::string folder() const { return dir.path() + "/data"; }
    std::string path(const ThreadedStream& stream) const { return dir.path() + "/data/" + stream.filename; }
    std::shared_ptr<ThreadedStream> openStream(bool raw = false)
    {
        auto stream = std::make_shared<ThreadedStream>(folder(), raw);
        stream->open();
        return stream;
    }
    // Closes the stream, its "buffers swapped" lines kept off the test's output.
    static void closeQuietly(ThreadedStream& stream)
    {
        testing::internal::CaptureStdout();
        stream.close();
        testing::internal::GetCapturedStdout();
    }

    TempDir dir;
};

TEST_F(BatchPush, EachDatagramOfABatchIsKeptOrLostWholeOnItsOwn)
{
    // Past the budget: records or a raw payload of this size never find room.
    const std::size_t tooLarge = 2 << 20;
    const std::string huge(tooLarge, 'H');
    const std::vector<unsigned char> hugePayload(tooLarge, 'h');
    const struct Case {
        const char* name;
        bool raw;
        std::vector<Taken> taken;
        const char* file;
        std::vector<std::string> pcap;
        std::uint64_t lost;
    } cases[] = {
        {"records only", false, {Taken::kept, Taken::lost, Taken::kept, Taken::kept, Taken::kept}, "a\r\nc\r\ne\r\n",
            {}, 1},
        {"records and raw copies", true, {Taken::kept, Taken::lost, Taken::kept, Taken::lost, Taken::kept},
            "a\r\nc\r\ne\r\n", {"pa", "pc", "pe"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ofxOsc::MemoryBudget budget(1 << 20);
        ThreadedStream stream(folder(), c.raw, budget);
        stream.open();
        const std::string small[] = {"a\n", "b\n", "c\n", "", "e\n"};
        const std::string payloads[] = {"pa", "pb", "pc", "", "pe"};
        ThreadedStream::Batch batch;
        for (int i = 0; i < 5; ++i) {
            // The second has too many record bytes, the fourth (records none) too large a raw payload.
            const std::string& records = i == 1 ? huge : small[i];
            const auto* payload
                = i == 3 ? hugePayload.data() : reinterpret_cast<const unsigned char*>(payloads[i].data());
            const auto raw = rawOf(i == 3 ? tooLarge : payloads[i].size());
            const std::vector<std::uint32_t> sizes{static_cast<std::uint32_t>(records.size())};
            batch.add(records, sizes, records.empty() ? 0 : 1, &raw, payload);
        }
        stream.pushBatch(batch);
        ASSERT_EQ(batch.datagrams.size(), c.taken.size());
        for (std::size_t i = 0; i < c.taken.size(); ++i)
            EXPECT_EQ(batch.datagrams[i].taken, c.taken[i]) << "datagram " << i;
        EXPECT_EQ(budget.lost(), c.lost);
        closeQuietly(stream);
        EXPECT_EQ(testsupport::readFile(path(stream)), c.file);
        EXPECT_EQ(stream.recordCount(), 3u);
        if (c.raw) {
            std::vector<std::string> captured;
            for (const auto& record : testsupport::readCapture(dir.path() + "/data/" + stream.rawFilename))
                captured.push_back(record.payload);
            EXPECT_EQ(captured, c.pcap);
        }
        EXPECT_EQ(budget.used(), 0u);
    }
}

TEST_F(BatchPush, AfterCloseEveryDatagramOfABatchIsLate)
{
    auto stream = openStream();
    closeQuietly(*stream);
    ThreadedStream::Batch batch;
    batch.add("a\n", {2}, 1, nullptr, nullptr);
    batch.add("b\n", {2}, 1, nullptr, nullptr);
    stream->pushBatch(batch);
    EXPECT_EQ(batch.datagrams[0].taken, Taken::late);
    EXPECT_EQ(batch.datagrams[1].taken, Taken::late);
    EXPECT_EQ(testsupport::readFile(path(*stream)), "");
}

TEST_F(BatchPush, TheBatchThatReachesTheRotationSizeAsksForTheNextFileOnce)
{
    // Stored with CR LF: 4 bytes, then 8 more reach 12, then 4 beyond. With raw capture each datagram is
    // taken on its own (here without raw copies), without it a batch that fits goes in whole.
    const std::vector<std::vector<std::string>> batches = {{"aa\n"}, {"bb\n", "cc\n"}, {"dd\n"}};
    const std::vector<int> callsAfter = {0, 1, 1};
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw capture on" : "raw capture off");
        ThreadedStream stream(folder(), raw);
        int calls = 0;
        stream.rotateAt(12, [&calls] { ++calls; });
        stream.open();
        for (std::size_t i = 0; i < batches.size(); ++i) {
            ThreadedStream::Batch batch;
            for (const std::string& record : batches[i])
                batch.add(record, {static_cast<std::uint32_t>(record.size())}, 1, nullptr, nullptr);
            stream.pushBatch(batch);
            EXPECT_EQ(calls, callsAfter[i]) << "after batch " << i;
        }
        closeQuietly(stream);
        EXPECT_EQ(testsupport::readFile(path(stream)), "aa\r\nbb\r\ncc\r\ndd\r\n");
        EXPECT_EQ(stream.recordCount(), 4u);
    }
}

TEST_F(BatchPush, ReceivesGiveTheRecordsOfDatagramsPushedOneByOneInOrder)
{
    // Receives of one, a few and many datagrams, with bundles, a rejected bundle, a datagram without
    // records and one longer than a batch gathers in the middle of a receive.
    std::vector<std::vector<std::string>> receives;
    int n = 0;
    auto next = [&n] { return "/d/" + std::to_string(n++); };
    receives.push_back({message(next())});
    const std::string one = next(), two = next(), three = next(), four = next();
    receives.push_back({message(one), "/ab"s, message(two), rejectedBundle(three, four)});
    std::vector<std::string> many;
    for (int i = 0; i < 64; ++i)
        many.push_back(i == 30 ? longMessage(next()) : message(next(), i));
    receives.push_back(many);
    Packet bundle;
    *bundle << osc::BeginBundleImmediate << osc::BeginMessage(next().c_str()) << 1 << osc::EndMessage
            << osc::BeginMessage(next().c_str()) << 2.5f << osc::EndMessage << osc::EndBundle;
    receives.push_back({bundle.bytes(), message(next())});

    auto oneByOne = openStream();
    auto batched = openStream();
    Zentrel single, receiving;
    for (auto [recorder, stream] : {std::pair{&single, oneByOne}, std::pair{&receiving, batched}}) {
        recorder->port = 25100;
        recorder->setStream(stream);
        recorder->start();
    }
    for (const auto& receive : receives) {
        for (const std::string& datagram : receive)
            single.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), sender);
        receiving.ProcessPackets(receive, sender);
    }
    closeQuietly(*oneByOne);
    closeQuietly(*batched);

    const auto expected = recordsWithoutTime(path(*oneByOne));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(recordsWithoutTime(path(*batched)), expected);
    std::vector<std::string> order;
    for (int i = 0; i < n; ++i)
        order.push_back("/d/" + std::to_string(i));
    EXPECT_EQ(addressesIn(path(*batched)), order);
    EXPECT_EQ(receiving.messageCount, n);
    EXPECT_EQ(receiving.getRejectedCount(), 2u);
    EXPECT_EQ(receiving.getLostCount(), 0u);
}

// A stream that loses every datagram whose first record names an address with "lose" in it.
class ChoosyStream : public ThreadedStream {
public:
    explicit ChoosyStream(const std::string& folder) : ThreadedStream(folder) { }
    Taken pushDatagram(const std::string& records, std::uint64_t count, const zentrel::dump::RawDatagram* raw,
        const unsigned char* payload, const std::uint32_t* sizes) override
    {
        ++pushes;
        if (records.find("lose") != std::string::npos)
            return Taken::lost;
        return ThreadedStream::pushDatagram(records, count, raw, payload, sizes);
    }
    std::atomic<int> pushes{0};
};

TEST_F(BatchPush, ADatagramWithoutRoomIsCountedLostAndTheOthersOfItsReceiveAreKept)
{
    auto stream = std::make_shared<ChoosyStream>(folder());
    stream->open();
    Zentrel recorder;
    recorder.port = 25100;
    recorder.setStream(stream);
    recorder.start();
    // A rejected datagram without room is counted as rejected only.
    recorder.ProcessPackets({message("/keep/0"), message("/lose/1"), rejectedBundle("/lose/2", "/lose/3"),
                                message("/keep/4"), message("/lose/5")},
        sender);
    recorder.ProcessPackets({message("/keep/6")}, sender);
    closeQuietly(*stream);
    EXPECT_EQ(stream->pushes, 6) << "a subclass sees each datagram";
    EXPECT_EQ(addressesIn(path(*stream)), (std::vector<std::string>{"/keep/0", "/keep/4", "/keep/6"}));
    EXPECT_EQ(recorder.messageCount, 3);
    EXPECT_EQ(recorder.getLostCount(), 2u);
    EXPECT_EQ(recorder.getRejectedCount(), 1u);
}

// A recorder that acts on the stream as a datagram with a given address is handled, between
// the datagrams of one receive, as the main thread or the rotation may.
class SwitchingRecorder : public Zentrel {
public:
    std::function<void()> onSwitch;

protected:
    bool ProcessWalkedMessage(const IpEndpointName& from) override
    {
        if (walkedMessage().message.address == "/switch" && onSwitch)
            onSwitch();
        return Zentrel::ProcessWalkedMessage(from);
    }
};

TEST_F(BatchPush, AStreamChangedWithinAReceiveGetsOnlyWhatCameBeforeIt)
{
    const std::vector<std::string> receive = {message("/a/0"), message("/a/1"), message("/switch"), message("/b/3")};
    struct Case {
        const char* name;
        bool closeFirst;  // as /STOP: the stream is closed, then the recorders let go of it
        bool next;        // as a rotation: a next stream is attached
        std::vector<std::string> first, second;
        std::uint64_t outside;
    } cases[] = {
        {"rotation", false, true, {"/a/0", "/a/1"}, {"/switch", "/b/3"}, 0},
        {"stop", true, false, {}, {}, 4},
        {"stop, then a next stream", true, true, {}, {"/switch", "/b/3"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = openStream();
        auto second = openStream();
        SwitchingRecorder recorder;
        recorder.port = 25100;
        recorder.setStream(first);
        recorder.start();
        recorder.onSwitch = [&] {
            if (c.closeFirst)
                closeQuietly(*first);
            recorder.setStream(c.next ? second : nullptr);
        };
        recorder.ProcessPackets(receive, sender);
        recorder.setStream(nullptr);
        if (!c.closeFirst)
            closeQuietly(*first);
        closeQuietly(*second);
        EXPECT_EQ(addressesIn(path(*first)), c.first);
        EXPECT_EQ(addressesIn(path(*second)), c.second);
        EXPECT_EQ(recorder.messageCount, static_cast<std::int32_t>(c.first.size() + c.second.size()));
        EXPECT_EQ(recorder.getCounters()->outside.load(), c.outside) << "what no stream took is counted";
        EXPECT_EQ(recorder.getLostCount(), 0u);
        EXPECT_EQ(first.use_count(), 1) << "the batch let go of the stream at its end";
    }
}

}  // namespace
