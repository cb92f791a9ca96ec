// The UDP receiver over loopback: hostile datagrams, binding, stopping, the message queue.

#include "ofxOscReceiver.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::string_literals;
using testsupport::Packet;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

// Ports for these tests; away from the recorder's default grid.
constexpr int basePort = 27300;

// An int32 message takes its padded address, ",i" padded to four bytes and the four-byte value, so
// "/d" gives 4 + 4 + 4 = 12 bytes.
std::string message(const char* address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address) << value << osc::EndMessage;
    return p.bytes();
}

// Each bad datagram is followed by a good one from the same socket. Loopback keeps their order, so
// once the good one is queued the bad one has already been dealt with and no sleep is needed to
// prove that it added nothing.
TEST(ReceiverHostileInput, GoodDatagramStillArrivesAfterEachBadOne)
{
    ofxOscReceiver receiver;
    ASSERT_TRUE(receiver.setup(basePort)) << receiver.getLastError();
    UdpSender sender;

    // The blob claims 0x7ffffff0 (2147483632) bytes and none follow. The s suffix matters in all
    // these literals: without it the string would end at its first NUL.
    std::string blobPastEnd = "/b\0\0,b\0\0\x7f\xff\xff\xf0"s;
    // The size word 0xfffffff0 is -16 when read as signed and 4294967280 as unsigned. The datagram
    // opens with the tag string, with no address before it.
    std::string hugeBlobs = ",bb\0\xff\xff\xff\xf0\0\0\0\0\0\0\0\0"s;
    // After the 8-byte "#bundle" and the 8-byte time tag comes an element size of -4. A walker
    // that steps by 4 + size would move 4 - 4 = 0 bytes and stay on this element for ever.
    std::string loopingBundle = "#bundle\0"s + std::string(8, '\0') + "\xff\xff\xff\xfc"s;
    const std::pair<const char*, std::string> bad[] = {
        {"empty", ""},
        {"three_bytes", "/ab"},
        {"address_and_missing_int", "/a\0\0,i\0\0"s},
        {"blob_past_end", blobPastEnd},
        {"two_blobs_huge_size", hugeBlobs},
        {"blob_without_data", "/b\0\0,b\0\0"s},
        {"bundle_size_minus_four", loopingBundle},
        {"5000_bytes_no_address_end", std::string(5000, 'x')},
        {"garbage", std::string(64, '\xff')},
    };
    // The counter goes into both the address and the value, so "/good/3" cannot be mistaken for a
    // message left over from an earlier round.
    int good = 0;
    for (const auto& [name, datagram] : bad) {
        sender.send(basePort, datagram);
        const std::string goodAddress = "/good/" + std::to_string(good);
        sender.send(basePort, message(goodAddress.c_str(), good));
        ofxOscMessage m;
        ASSERT_TRUE(waitFor([&] { return receiver.hasWaitingMessages(); })) << "after " << name;
        ASSERT_TRUE(receiver.getNextMessage(m));
        // A message queued by the bad datagram would stand ahead of the good one and show up here
        // as a wrong address.
        EXPECT_EQ(m.getAddress(), goodAddress) << "after " << name;
        EXPECT_EQ(m.getNumArgs(), 0u) << "the queue keeps no arguments";
        EXPECT_EQ(m.getRemoteHost(), "127.0.0.1");
        EXPECT_EQ(m.getRemotePort(), sender.localPort());
        EXPECT_FALSE(receiver.hasWaitingMessages()) << name << " must add nothing";
        ++good;
    }
    // Every bad datagram is counted as rejected, the empty one before it reaches the parser.
    EXPECT_EQ(receiver.getRejectedCount(), std::size(bad));
    // Nine bad and nine good datagrams make 18. The count is polled because a message being
    // visible in the queue does not show that the counter has been raised too.
    EXPECT_TRUE(waitFor([&] { return receiver.getReceivedCount() == 2 * std::size(bad); }));
    EXPECT_EQ(receiver.getDroppedCount(), 0u);
}

// One message "/big" ,s whose padded string makes the datagram exactly size bytes (a multiple of four).
std::string messageOfSize(std::size_t size, std::string& text)
{
    // The 16 bytes are the padded address (8), the padded tags (4) and the string's own NULs (4).
    // Size 20 therefore leaves four characters of text. Below 16 the unsigned subtraction would
    // wrap.
    text.assign(size - 16, 'y');
    std::string bytes = "/big\0\0\0\0,s\0\0"s + text;
    // Adds the last four NULs: a text whose length is a multiple of four still needs a whole word
    // of padding to be terminated.
    bytes.resize(size, '\0');
    return bytes;
}

// Keeps each message's first argument as text (a string as it is, an int32 in decimal):
// the control queue keeps no arguments.
struct FirstArgumentReceiver : ofxOscReceiver {
    // Guards got, which the receive thread fills while the test thread empties it.
    std::mutex mutex;
    std::deque<std::string> got;
    // Stops the thread while mutex and got still exist. Left to the base destructor, a late
    // ProcessMessage could touch members already destroyed.
    ~FirstArgumentReceiver() override { stop(); }
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName&) override
    {
        std::string text;
        // The unchecked reads are used only after the matching type test. A message without
        // arguments, or with another type first, adds an empty text, so one message makes one
        // entry.
        auto arg = message.ArgumentsBegin();
        if (arg != message.ArgumentsEnd())
            text = arg->IsString() ? std::string(arg->AsStringUnchecked())
                : arg->IsInt32()   ? std::to_string(arg->AsInt32Unchecked())
                                   : "";
        std::lock_guard<std::mutex> guard(mutex);
        got.push_back(std::move(text));
    }
    // Does not block, and leaves text alone when nothing is there. It removes what it returns, so
    // as a waitFor condition it takes one entry on the poll that succeeds.
    bool next(std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (got.empty())
            return false;
        text = std::move(got.front());
        got.pop_front();
        return true;
    }
};

TEST(ReceiverLargeDatagrams, EveryValidSizeUpToTheUdpMaximumArrives)
{
    FirstArgumentReceiver receiver;
    ASSERT_TRUE(receiver.setup(basePort + 1)) << receiver.getLastError();
    UdpSender sender;
    // Around the receive buffer's 512-byte head and the old 4 098-byte cut, a 65 000-byte message,
    // the largest OSC size under 65 507, and small again after a large one.
    for (std::size_t size : {508u, 512u, 516u, 4096u, 4100u, 8192u, 65000u, 65504u, 20u}) {
        std::string text;
        sender.send(basePort + 1, messageOfSize(size, text));
        std::string got;
        ASSERT_TRUE(waitFor([&] { return receiver.next(got); })) << size;
        EXPECT_EQ(got, text) << size;
    }

    // A bundle of 103 skeleton messages: 4 136 bytes and more, each message in order.
    testsupport::Packet packet(16384);
    osc::OutboundPacketStream& p = *packet;
    p << osc::BeginBundleImmediate;
    for (int i = 0; i < 103; ++i)
        p << osc::BeginMessage("/skeleton/joint") << i << 3 << 0.5f << 1.5f << -0.75f << osc::EndMessage;
    p << osc::EndBundle;
    // Each element takes 4 bytes of size, 16 of address, 8 for ",iifff" and 20 of arguments, 48 in
    // all. With the 16-byte bundle header that makes 16 + 103 * 48 = 4960 bytes.
    ASSERT_GE(p.Size(), 4136u);
    sender.send(basePort + 1, packet.bytes());
    for (int i = 0; i < 103; ++i) {
        std::string got;
        ASSERT_TRUE(waitFor([&] { return receiver.next(got); })) << i;
        EXPECT_EQ(got, std::to_string(i));
    }
    EXPECT_EQ(receiver.getRejectedCount(), 0u);
}

TEST(ReceiverBuffers, EffectiveSizeIsTheWantedOrTheKernelCapNeverBelowTheDefault)
{
    // Gives 0 when the file cannot be opened or holds no number. The comparisons against that
    // value then hold for any size, so a system without these files does not fail the test.
    auto readInt = [](const char* path) {
        long value = 0;
        std::FILE* f = std::fopen(path, "r");
        if (f) {
            if (std::fscanf(f, "%ld", &value) != 1)
                value = 0;
            std::fclose(f);
        }
        return value;
    };
    long cap = readInt("/proc/sys/net/core/rmem_max");
    long byDefault = readInt("/proc/sys/net/core/rmem_default");
    ofxOscReceiver receiver;
    ASSERT_TRUE(receiver.setup(basePort + 6)) << receiver.getLastError();
    long effective = receiver.getReceiveBufferSize();
    // The kernel reports twice what it was asked for; without CAP_NET_ADMIN the request is capped at rmem_max.
    EXPECT_TRUE(effective >= ofxOscReceiver::wantedReceiveBufferSize || effective >= 2 * cap) << effective;
    EXPECT_GE(effective, byDefault);

    // A second socket with no options set shows what the kernel gives by default, measured in the
    // same unit as the receiver's figure.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int granted = 0;
    socklen_t length = sizeof granted;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
    EXPECT_GE(effective, granted) << "never below a fresh socket's buffer";
    ::close(fd);
}

TEST(ReceiverDrops, HeldReceiverCountsWhatTheKernelDropped)
{
    // A receiver whose thread is held inside ProcessMessage until released.
    struct Held : ofxOscReceiver {
        // Atomic because the test thread sets it while the receive thread is polling it.
        std::atomic<bool> release{false};
        std::atomic<int> handled{0};
        ~Held() override { stop(); }
        void ProcessMessage(const osc::ReceivedMessage&, const IpEndpointName&) override
        {
            // The wait is bounded at 20000 sleeps of 1 ms, about 20 seconds a message, so a call
            // that is not released still returns.
            for (int i = 0; i < 20000 && !release.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            handled.fetch_add(1);
        }
    } receiver;
    ASSERT_TRUE(receiver.setup(basePort + 7)) << receiver.getLastError();
    UdpSender sender;
    std::string m = message("/d", 1);
    // Drops are looked up once per thousand sends, and 400000 caps the loop if none ever appear.
    // Every send is counted because the final sum is checked against this number.
    int sent = 0;
    // Fill the buffer until the kernel reports drops for the port, then a few more.
    while (sent < 400000 && testsupport::udpDrops(basePort + 7) == 0) {
        for (int i = 0; i < 1000; ++i, ++sent)
            sender.send(basePort + 7, m);
    }
    ASSERT_GT(testsupport::udpDrops(basePort + 7), 0u);
    receiver.release = true;
    // Received and handled settle once the queue is drained; stop() reads the final drop count.
    ASSERT_TRUE(waitFor([&] {
        // The count is taken as settled when it stays the same for 50 ms. Requiring it to be above
        // zero keeps a receiver that has not started from passing as drained.
        auto before = receiver.getReceivedCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return before > 0 && receiver.getReceivedCount() == before;
    }));
    receiver.stop();
    EXPECT_EQ(receiver.getReceivedCount(), static_cast<std::uint64_t>(receiver.handled.load()));
    EXPECT_GT(receiver.getDroppedCount(), 0u);
    // Each datagram was either received or dropped, so the two counts must add up to what was
    // sent. This relies on nothing else sending to the port.
    EXPECT_EQ(receiver.getReceivedCount() + receiver.getDroppedCount(), static_cast<std::uint64_t>(sent));
}

TEST(ReceiverQueue, MessagesAndNestedBundlesQueueInDatagramOrder)
{
    // There is no setup, so no socket or thread: ProcessPacket runs on this thread and its
    // messages can be read as soon as it returns.
    ofxOscReceiver receiver;
    Packet p;
    *p << osc::BeginBundle(999999) << osc::BeginMessage("/STOP") << osc::EndMessage << osc::BeginBundleImmediate
       << osc::BeginMessage("/START") << 1 << osc::EndMessage << osc::EndBundle << osc::EndBundle;
    std::string bytes = p.bytes();
    receiver.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 5));
    // An address with no type tag string after it must be queued like any other message.
    std::string noTags = testsupport::addressOnly("/START");
    receiver.ProcessPacket(noTags.data(), static_cast<int>(noTags.size()), IpEndpointName(127, 0, 0, 1, 5));

    std::vector<std::string> got;
    ofxOscMessage m;
    while (receiver.getNextMessage(m))
        got.push_back(m.getAddress());
    EXPECT_EQ(got, (std::vector<std::string>{"/STOP", "/START", "/START"}));
    EXPECT_FALSE(receiver.hasWaitingMessages());
    EXPECT_FALSE(receiver.getNextMessage(m));
}

TEST(ReceiverQueue, FullQueueDropsTheOldestAndCounts)
{
    ofxOscReceiver receiver;
    // With 72 more than the queue holds, "/m/0" to "/m/71" are pushed out and "/m/72" becomes the
    // oldest left.
    const std::size_t sent = ofxOscReceiver::maxQueuedMessages + 72;
    for (std::size_t i = 0; i < sent; ++i) {
        Packet p;
        *p << osc::BeginMessage(("/m/" + std::to_string(i)).c_str()) << osc::Blob("0123456789abcdef", 16)
           << osc::EndMessage;
        std::string bytes = p.bytes();
        receiver.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 5));
    }
    EXPECT_EQ(receiver.getQueueDroppedCount(), 72u);
    std::vector<std::string> got;
    ofxOscMessage m;
    while (receiver.getNextMessage(m)) {
        got.push_back(m.getAddress());
        EXPECT_EQ(m.getNumArgs(), 0u);
    }
    ASSERT_EQ(got.size(), ofxOscReceiver::maxQueuedMessages);
    EXPECT_EQ(got.front(), "/m/72");
    EXPECT_EQ(got.back(), "/m/" + std::to_string(sent - 1)) << "the newest message always gets in";
}

TEST(ReceiverBinding, FailuresSayWhyAndStartNoThread)
{
    // This plain socket takes the port on all interfaces before the first case runs, so that case
    // must fail in bind.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(basePort + 2);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        int port;
        const char* reason;
    } cases[] = {
        {basePort + 2, "unable to bind udp socket: Address already in use"},
        {0, "outside 1-65535"},
        {-5, "outside 1-65535"},
        {65536, "outside 1-65535"},
        {70000, "outside 1-65535"},
    };
    // A new receiver for each case keeps an earlier error text from satisfying a later check. The
    // range has to be tested on the full int: cut to 16 bits, 70000 would become 4464 and bind.
    for (const auto& c : cases) {
        ofxOscReceiver receiver;
        EXPECT_FALSE(receiver.setup(c.port)) << c.port;
        EXPECT_FALSE(receiver.isListening());
        EXPECT_NE(receiver.getLastError().find(c.reason), std::string::npos) << receiver.getLastError();
    }
    ::close(holder);
}

TEST(ReceiverBinding, APortIsHeldByOneReceiverAndTheSecondKnowsItIsInUse)
{
    ofxOscReceiver first, second;
    EXPECT_TRUE(first.setup(basePort + 3));
    EXPECT_FALSE(first.portInUse());
    EXPECT_FALSE(second.setup(basePort + 3));
    EXPECT_TRUE(second.portInUse());
    EXPECT_FALSE(second.isListening());
    // stop() must have released the port by the time it returns, since second binds it on the next
    // line. That also shows a receiver can be set up again after a failure.
    first.stop();
    EXPECT_TRUE(second.setup(basePort + 3)) << second.getLastError();
    EXPECT_FALSE(second.portInUse()) << "cleared by the next setup";
    EXPECT_FALSE(first.setup(0));
    EXPECT_FALSE(first.portInUse()) << "out of range is not in use";
}

TEST(ReceiverLifecycle, RepeatedStartAndStopNeverHangs)
{
    UdpSender sender;
    auto began = std::chrono::steady_clock::now();
    // Every round uses the same port, so a stop that left the socket open would fail the next
    // setup. Only odd rounds send, which covers stopping both an idle receiver and one with a
    // datagram on its way.
    for (int i = 0; i < 100; ++i) {
        ofxOscReceiver receiver;
        ASSERT_TRUE(receiver.setup(basePort + 4)) << receiver.getLastError();
        if (i % 2)
            sender.send(basePort + 4, message("/x", i));
        receiver.stop();  // stop right after setup: the wake-up must not be lost
        // A second stop on a stopped receiver must return at once and change nothing.
        receiver.stop();
        EXPECT_FALSE(receiver.isListening());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ofxOscReceiver reused;
    EXPECT_TRUE(reused.setup(basePort + 4));
    EXPECT_TRUE(reused.setup(basePort + 5)) << "setup again closes the earlier socket";
    EXPECT_FALSE(testsupport::udpPortBound(basePort + 4));
}

// Datagrams the kernel holds when stop() comes are still received, even when the
// receive thread has not yet reached its first receive.
TEST(ReceiverLifecycle, StopReceivesWhatWasQueuedBeforeIt)
{
    UdpSender sender;
    // Fifty rounds give the thread's start many chances to fall before, between or after the
    // sends.
    for (int round = 0; round < 50; ++round) {
        ofxOscReceiver receiver;
        ASSERT_TRUE(receiver.setup(basePort + 8)) << receiver.getLastError();
        for (int i = 0; i < 20; ++i)
            sender.send(basePort + 8, message("/queued", i));
        // There is deliberately no wait before this: stop() itself has to drain the 20 datagrams,
        // and the count must be final when it returns.
        receiver.stop();
        ASSERT_EQ(receiver.getReceivedCount(), 20u) << "round " << round;
    }
}

}  // namespace
