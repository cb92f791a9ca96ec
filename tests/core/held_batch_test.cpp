// What a port recorder with takes holds, handed on: the datagrams one drain decides go into the stream
// together, each still kept, lost or late on its own, printed only when kept and in order, into the stream of
// their own take; the held storage stays while datagrams come and goes back once they stop.

#include "HeldDatagrams.h"
#include "LivePrinter.h"
#include "MemoryBudget.h"
#include "TakeLine.h"
#include "ThreadedStream.h"
#include "Zentrel.h"
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testsupport::Packet;
using testsupport::TempDir;

namespace {

const IpEndpointName sender(127, 0, 0, 1, 4000);

// One message at address with a string of fill bytes: its record is a little longer than fill.
std::string message(const std::string& address, std::size_t fill)
{
    Packet p(Packet::largest);
    *p << osc::BeginMessage(address.c_str()) << std::string(fill, 'x').c_str() << osc::EndMessage;
    return p.bytes();
}

std::vector<std::string> addressesIn(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& record : testsupport::dumpRecords(testsupport::readFile(path)))
        out.push_back(testsupport::fields(record).at(4));
    return out;
}

std::vector<std::string> numbered(const std::string& stem, int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back(stem + std::to_string(i));
    return out;
}

// A recorder on no port, with a take line that knows every command at once: what it holds waits for the
// next settledBefore, which decides all of it in one drain.
class HeldBatch : public ::testing::Test {
protected:
    // Its separator line and the unheard port's line kept off the test's output.
    std::unique_ptr<Zentrel> makeRecorder(LivePrinter* printer = nullptr)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto recorder = std::make_unique<Zentrel>();
        recorder->setBudget(budget);
        recorder->setPrinter(printer);
        recorder->setTakes(line);
        recorder->setup(0, nullptr);  // out of range: no socket, the handling stays
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        recorder->port = 25100;
        recorder->start();
        return recorder;
    }
    std::shared_ptr<ThreadedStream> openStream(ofxOsc::MemoryBudget& from)
    {
        auto stream = std::make_shared<ThreadedStream>(dir.path(), false, from);
        stream->open();
        return stream;
    }
    // As the frame at /START: the take opened now, its stream attached.
    void startTake(Zentrel& recorder, const std::shared_ptr<ThreadedStream>& stream)
    {
        const std::int64_t now = TakeLine::wallClock();
        const std::uint64_t take = line->claim(line->start(now), now);
        recorder.setStream(stream);
        line->attach(take);
    }
    // As the frame at /STOP: the take ends now, what arrived before is handed on, the stream goes.
    void stopTake(Zentrel& recorder, ThreadedStream& stream)
    {
        const std::int64_t end = TakeLine::wallClock();
        line->stop(end);
        EXPECT_TRUE(recorder.settledBefore(end));
        line->detach();
        closeQuietly(stream);
        recorder.setStream(nullptr);
    }
    // Closes the stream, its "buffers swapped" lines kept off the test's output.
    static void closeQuietly(ThreadedStream& stream)
    {
        testing::internal::CaptureStdout();
        stream.close();
        testing::internal::GetCapturedStdout();
    }
    void send(Zentrel& recorder, const std::string& datagram)
    {
        recorder.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), sender);
    }
    std::string path(const ThreadedStream& stream) const { return dir.file(stream.filename); }

    TempDir dir;
    ofxOsc::MemoryBudget budget{64 << 20};
    std::shared_ptr<TakeLine> line = [] {
        auto made = std::make_shared<TakeLine>();
        made->noCommands();
        return made;
    }();
};

TEST_F(HeldBatch, AStreamFullInTheMiddleOfADrainKeepsThoseBeforeAndCountsTheRestLostUnprinted)
{
    // The stream's own small budget has room for some of the drain's records only; the batch is taken
    // under one lock, so the writer frees none of it meanwhile.
    ofxOsc::MemoryBudget streamBudget(128 * 1024);
    ofxOsc::MemoryBudget printBudget(8 << 20);
    const std::string printed = dir.path() + "/printed.txt";
    const int fd = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto printer = std::make_unique<LivePrinter>(printBudget, fd);
    std::string error;
    ASSERT_TRUE(printer->start(error)) << error;
    auto recorder = makeRecorder(printer.get());
    auto stream = openStream(streamBudget);
    startTake(*recorder, stream);
    constexpr int sent = 16;
    for (int i = 0; i < sent; ++i)
        send(*recorder, message("/p/" + std::to_string(i), 6000));
    EXPECT_EQ(recorder->messageCount, 0) << "held until the drain";
    stopTake(*recorder, *stream);
    printer->stop();
    ::close(fd);

    const int kept = recorder->messageCount;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, sent);
    EXPECT_EQ(addressesIn(path(*stream)), numbered("/p/", 0, kept)) << "those before the stream filled";
    EXPECT_EQ(recorder->getLostCount(), static_cast<std::uint64_t>(sent - kept)) << "each of the rest lost";
    EXPECT_EQ(recorder->getCounters()->outside.load(), 0u);
    EXPECT_EQ(streamBudget.lost(), static_cast<std::uint64_t>(sent - kept));
    std::vector<std::string> lines;
    const std::string listing = testsupport::readFile(printed);
    for (std::size_t from = 0, to; (to = listing.find('\n', from)) != std::string::npos; from = to + 1) {
        const std::string printedLine = listing.substr(from, to - from);
        const auto at = printedLine.find(" /p/");
        ASSERT_NE(at, std::string::npos) << printedLine;
        lines.push_back(printedLine.substr(at + 1, printedLine.find(' ', at + 1) - at - 1));
    }
    EXPECT_EQ(lines, numbered("/p/", 0, kept)) << "a line for each kept datagram, in order";
    recorder.reset();
    EXPECT_EQ(budget.used(), 0u) << "nothing charged once the recorder is gone";
}

TEST_F(HeldBatch, ATakeBoundaryWithinADrainLeavesTheNextTakeForItsOwnStream)
{
    auto recorder = makeRecorder();
    auto first = openStream(budget);
    auto second = openStream(budget);
    startTake(*recorder, first);
    for (int i = 0; i < 5; ++i)
        send(*recorder, message("/a/" + std::to_string(i), 16));
    const std::int64_t end = TakeLine::wallClock();
    line->stop(end);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    line->start(TakeLine::wallClock());
    for (int i = 0; i < 5; ++i)
        send(*recorder, message("/b/" + std::to_string(i), 16));
    // One drain decides both takes: the first goes into its stream, the second waits for its own.
    EXPECT_TRUE(recorder->settledBefore(end));
    EXPECT_EQ(recorder->messageCount, 5);
    line->detach();
    closeQuietly(*first);
    recorder->setStream(second);
    line->attach(line->claim(0, TakeLine::wallClock()));
    stopTake(*recorder, *second);
    EXPECT_EQ(addressesIn(path(*first)), numbered("/a/", 0, 5));
    EXPECT_EQ(addressesIn(path(*second)), numbered("/b/", 0, 5));
    EXPECT_EQ(recorder->messageCount, 10);
    EXPECT_EQ(recorder->getLostCount(), 0u);
    EXPECT_EQ(recorder->getCounters()->outside.load(), 0u);
    EXPECT_EQ(first.use_count(), 1) << "the drain let go of the stream";
}

// A stream that, at its n-th datagram, points the recorder at the next one, as the rotation does.
class SwitchingStream : public ThreadedStream {
public:
    SwitchingStream(const std::string& folder, int at, std::function<void()> onSwitch)
        : ThreadedStream(folder), switchAt(at), switchTo(std::move(onSwitch))
    {
    }
    Taken pushDatagram(const std::string& records, std::uint64_t count, const zentrel::dump::RawDatagram* raw,
        const unsigned char* payload, const std::uint32_t* sizes) override
    {
        if (++pushes == switchAt)
            switchTo();
        return ThreadedStream::pushDatagram(records, count, raw, payload, sizes);
    }

private:
    int pushes = 0;
    const int switchAt;
    std::function<void()> switchTo;
};

TEST_F(HeldBatch, AStreamSwitchedWithinADrainGetsTheBatchGatheredForItTheNextOneTheRest)
{
    // Records of 60 000 bytes: a batch takes four, so the drain of ten pushes three batches.
    auto recorder = makeRecorder();
    auto next = openStream(budget);
    auto first = std::make_shared<SwitchingStream>(dir.path(), 2, [&] { recorder->setStream(next); });
    first->open();
    startTake(*recorder, first);
    constexpr int sent = 10;
    for (int i = 0; i < sent; ++i)
        send(*recorder, message("/r/" + std::to_string(i), 60000));
    const std::int64_t end = TakeLine::wallClock();
    line->stop(end);
    EXPECT_TRUE(recorder->settledBefore(end));
    line->detach();
    recorder->setStream(nullptr);
    closeQuietly(*first);
    closeQuietly(*next);
    std::vector<std::string> both = addressesIn(path(*first));
    const std::size_t inFirst = both.size();
    for (const std::string& address : addressesIn(path(*next)))
        both.push_back(address);
    EXPECT_EQ(both, numbered("/r/", 0, sent)) << "each datagram in one file, in order";
    EXPECT_GE(inFirst, 2u) << "the batch under way stays with its stream";
    EXPECT_LT(inFirst, static_cast<std::size_t>(sent)) << "what follows goes to the stream switched to";
    EXPECT_EQ(recorder->messageCount, sent);
    EXPECT_EQ(recorder->getLostCount(), 0u);
}

TEST_F(HeldBatch, TheHeldStorageStaysWhileDatagramsComeAndGoesBackOnceTheyStop)
{
    ofxOsc::MemoryBudget streamBudget(64 << 20);
    auto recorder = makeRecorder();
    auto stream = openStream(streamBudget);
    startTake(*recorder, stream);
    const std::uint64_t idle = budget.used();
    // Records larger than a small buffer: the held storage is a mapping of its own.
    for (int i = 0; i < 3; ++i) {
        send(*recorder, message("/s/" + std::to_string(i), 40000));
        ASSERT_TRUE(recorder->settledBefore(TakeLine::wallClock()));
        EXPECT_EQ(recorder->messageCount, i + 1);
        EXPECT_GE(budget.used(), idle + 40000) << "the storage stays, charged, after datagram " << i;
    }
    // Nothing comes: a drain a moment later gives it back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (budget.used() > idle + 1024 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        recorder->settledBefore(TakeLine::wallClock());
    }
    EXPECT_LE(budget.used(), idle + 1024) << "only the batch's bookkeeping is left";
    stopTake(*recorder, *stream);
    EXPECT_EQ(addressesIn(path(*stream)), numbered("/s/", 0, 3));
    recorder.reset();
    EXPECT_EQ(budget.used(), 0u);
}

TEST(HeldStorage, StaysChargedInPlaceOfTheLastDatagramOrGoesWithoutRoomForItsCharge)
{
    // Records above a small buffer's size: the storage is a mapping, charged by the pages written.
    const std::string records(50000, 'r');
    const std::uint32_t size = 50000;
    HeldDatagram head;
    head.records = 1;
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "room for the storage" : "the budget taken by others");
        ofxOsc::MemoryBudget budget(8 << 20);
        HeldDatagrams held;
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(held.add(budget, head, records, &size, nullptr, 0, false));
        const std::uint64_t perDatagram = budget.used() / 4;
        for (int i = 0; i < 3; ++i)
            held.popFront();
        EXPECT_EQ(budget.used(), perDatagram);
        std::uint64_t others = 0;
        if (!room) {
            others = budget.limit() - budget.used();
            ASSERT_TRUE(budget.reserve(others));
        }
        held.popFront();
        if (room) {
            EXPECT_TRUE(held.keepsBurstStorage());
            EXPECT_GE(held.keptCharge(), 4 * records.size()) << "the pages the burst wrote";
            EXPECT_EQ(budget.used(), held.keptCharge());
            ASSERT_TRUE(held.add(budget, head, records, &size, nullptr, 0, false));
            EXPECT_EQ(budget.used(), perDatagram) << "the storage's charge became the datagram's";
            held.popFront();
            EXPECT_EQ(budget.used(), held.keptCharge());
        } else {
            EXPECT_FALSE(held.keepsBurstStorage());
            EXPECT_EQ(held.keptCharge(), 0u);
            EXPECT_EQ(budget.used(), others) << "no room: the storage went with its charge";
        }
        held.giveBack();
        EXPECT_EQ(held.keptCharge(), 0u);
        EXPECT_EQ(budget.used(), others);
    }
}

}  // namespace
