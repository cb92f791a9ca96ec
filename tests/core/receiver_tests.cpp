// The UDP receiver over loopback: hostile datagrams, binding, stopping, the message queue.

#include "ofxOscReceiver.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace std::string_literals;
using testsupport::Packet;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

// Ports for these tests; away from the recorder's default grid.
constexpr int basePort = 27300;

// The bytes are returned as a std::string because they contain NULs; its size, not a terminator,
// marks the end of the datagram.
std::string message(const char* address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address) << value << osc::EndMessage;
    return p.bytes();
}

// The good datagram works as a marker. It is sent after the bad one from the same socket, so its
// arrival shows the receiver got past the bad one and is still running.
TEST(ReceiverHostileInput, GoodDatagramStillArrivesAfterEachBadOne)
{
    ofxOscReceiver receiver;
    ASSERT_TRUE(receiver.setup(basePort)) << receiver.getLastError();
    UdpSender sender;

    // The size word asks for 2147483632 bytes with nothing behind it. The s suffix keeps the NULs
    // inside the literal, which would otherwise cut it short.
    std::string blobPastEnd = "/b\0\0,b\0\0\x7f\xff\xff\xf0"s;
    std::string hugeBlobs = ",bb\0\xff\xff\xff\xf0\0\0\0\0\0\0\0\0"s;
    // The element size is -4, which cancels the four bytes of the size word itself, so a reader
    // that trusted it would never advance.
    std::string loopingBundle = "#bundle\0"s + std::string(8, '\0') + "\xff\xff\xff\xfc"s;
    // The first member is only a label for failure messages; the second is sent exactly as it
    // stands.
    const std::pair<const char*, std::string> bad[] = {
        {"empty", ""},
        {"three_bytes", "/ab"},
        {"address_and_missing_int", "/a\0\0,i\0\0"s},
        {"blob_past_end", blobPastEnd},
        {"two_blobs_huge_size", hugeBlobs},
        {"blob_without_data", "/b\0\0,b\0\0"s},
        {"bundle_size_minus_four", loopingBundle},
        {"longer_than_4098", std::string(5000, 'x')},
        {"garbage", std::string(64, '\xff')},
    };
    int good = 0;
    for (const auto& [name, datagram] : bad) {
        sender.send(basePort, datagram);
        // A different address each round tells this round's good message from an earlier one.
        const std::string goodAddress = "/good/" + std::to_string(good);
        sender.send(basePort, message(goodAddress.c_str(), good));
        ofxOscMessage m;
        ASSERT_TRUE(waitFor([&] { return receiver.hasWaitingMessages(); })) << "after " << name;
        ASSERT_TRUE(receiver.getNextMessage(m));
        EXPECT_EQ(m.getAddress(), goodAddress) << "after " << name;
        EXPECT_EQ(m.getNumArgs(), 0u) << "the queue keeps no arguments";
        EXPECT_EQ(m.getRemoteHost(), "127.0.0.1");
        // The port must be the sender's own local one, which shows the endpoint is taken from the
        // datagram and not from the receiver's settings.
        EXPECT_EQ(m.getRemotePort(), sender.localPort());
        // The good message has been taken out by now, so anything still waiting would have come
        // from the bad datagram.
        EXPECT_FALSE(receiver.hasWaitingMessages()) << name << " must add nothing";
        ++good;
    }
    // Empty and oversized datagrams never reach the parser; the others are counted as rejected.
    EXPECT_EQ(receiver.getRejectedCount(), std::size(bad) - 2);
}

// Tests the upper edge of what is accepted; the 5000-byte entry in the test above lies beyond it.
TEST(ReceiverHostileInput, LargestDatagramIsAccepted)
{
    ofxOscReceiver receiver;
    ASSERT_TRUE(receiver.setup(basePort + 1)) << receiver.getLastError();
    UdpSender sender;
    // 4096 bytes: an address of 4088 characters (4092 with padding), then "," (4).
    const std::string address = "/" + std::string(4087, 'y');
    Packet p;
    *p << osc::BeginMessage(address.c_str()) << osc::EndMessage;
    // Checks the size worked out above, so that a change in the encoding cannot quietly move the
    // test away from the edge.
    ASSERT_EQ(p.bytes().size(), 4096u);
    sender.send(basePort + 1, p.bytes());
    ofxOscMessage m;
    // The condition itself takes the message, so m is already filled when the wait succeeds.
    ASSERT_TRUE(waitFor([&] { return receiver.getNextMessage(m); }));
    EXPECT_EQ(m.getAddress(), address);
}

// ProcessPacket is called directly, with no setup, so the order seen comes from the parser and the
// queue alone and not from the network.
TEST(ReceiverQueue, MessagesAndNestedBundlesQueueInDatagramOrder)
{
    ofxOscReceiver receiver;
    Packet p;
    *p << osc::BeginBundle(999999) << osc::BeginMessage("/STOP") << osc::EndMessage << osc::BeginBundleImmediate
       << osc::BeginMessage("/START") << 1 << osc::EndMessage << osc::EndBundle << osc::EndBundle;
    std::string bytes = p.bytes();
    receiver.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 5));
    std::string noTags = testsupport::addressOnly("/START");
    // This second datagram has no type tags. Its "/START" must come last, after both messages of
    // the bundle before it.
    receiver.ProcessPacket(noTags.data(), static_cast<int>(noTags.size()), IpEndpointName(127, 0, 0, 1, 5));

    std::vector<std::string> got;
    ofxOscMessage m;
    // The loop ends on the first false, which is how an empty queue answers.
    while (receiver.getNextMessage(m))
        got.push_back(m.getAddress());
    EXPECT_EQ(got, (std::vector<std::string>{"/STOP", "/START", "/START"}));
    EXPECT_FALSE(receiver.hasWaitingMessages());
    EXPECT_FALSE(receiver.getNextMessage(m));
}

TEST(ReceiverQueue, FullQueueDropsTheOldestAndCounts)
{
    ofxOscReceiver receiver;
    // The queue gives up one old message for each one past its limit, so 72 extra sends remove
    // numbers 0 to 71.
    const std::size_t sent = ofxOscReceiver::maxQueuedMessages + 72;
    for (std::size_t i = 0; i < sent; ++i) {
        Packet p;
        *p << osc::BeginMessage(("/m/" + std::to_string(i)).c_str()) << osc::Blob("0123456789abcdef", 16)
           << osc::EndMessage;
        std::string bytes = p.bytes();
        // Nothing is read during the loop, so the queue fills up and then overflows 72 times.
        receiver.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 5));
    }
    EXPECT_EQ(receiver.getDroppedCount(), 72u);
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
    // Holds the port for the whole loop, so the first case meets an address in use. The socket has
    // to be bound before any receiver tries.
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
    // Each case gets its own receiver, so the error text can only come from its own setup. find()
    // accepts the reason anywhere in that text.
    for (const auto& c : cases) {
        ofxOscReceiver receiver;
        EXPECT_FALSE(receiver.setup(c.port)) << c.port;
        EXPECT_FALSE(receiver.isListening());
        EXPECT_NE(receiver.getLastError().find(c.reason), std::string::npos) << receiver.getLastError();
    }
    ::close(holder);
}

// The first receiver is still listening when the second is set up, and both must succeed. No
// datagram is sent, so the test says nothing about which of them would get one.
TEST(ReceiverBinding, AddressReuseLetsTwoReceiversShareAPort)
{
    ofxOscReceiver first, second;
    EXPECT_TRUE(first.setup(basePort + 3));
    EXPECT_TRUE(second.setup(basePort + 3)) << second.getLastError();
}

TEST(ReceiverLifecycle, RepeatedStartAndStopNeverHangs)
{
    UdpSender sender;
    auto began = std::chrono::steady_clock::now();
    // The port is the same in all 100 rounds, so each stop has to free it before the next setup.
    // Even rounds send nothing and so stop a receiver that is waiting idle.
    for (int i = 0; i < 100; ++i) {
        ofxOscReceiver receiver;
        ASSERT_TRUE(receiver.setup(basePort + 4)) << receiver.getLastError();
        if (i % 2)
            sender.send(basePort + 4, message("/x", i));
        receiver.stop();  // stop right after setup: the wake-up must not be lost
        receiver.stop();
        EXPECT_FALSE(receiver.isListening());
    }
    // The limit catches stops that are merely slow, at an average of 200 ms a round.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ofxOscReceiver reused;
    EXPECT_TRUE(reused.setup(basePort + 4));
    EXPECT_TRUE(reused.setup(basePort + 5)) << "setup again closes the earlier socket";
    // Checked while reused is still listening on the next port, so only its second setup can have
    // closed this one.
    EXPECT_FALSE(testsupport::udpPortBound(basePort + 4));
}

} // namespace
