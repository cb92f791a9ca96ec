// The forwarder on its own: each datagram's pieces sent as one datagram to every
// target, in order and past one system call's batch; what UDP cannot carry and
// what a closed port refuses counted per target.

#include "UdpForwarder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

using testsupport::UdpSocket;

namespace {

sockaddr_in loopbackPort(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

struct Fixture {
    std::vector<std::string> heads, tails;
    std::vector<ofxOsc::UdpForwarder::Datagram> datagrams;

    // Datagram i is head i (4 bytes) then, when tail is set, a tail of i bytes.
    void add(std::size_t i, bool tail)
    {
        heads.push_back("h" + std::to_string(1000 + i).substr(1));
        tails.push_back(tail ? std::string(i, static_cast<char>('a' + i % 26)) : std::string());
    }
    void build(std::size_t tooLongAt = ~std::size_t{0})
    {
        for (std::size_t i = 0; i < heads.size(); ++i) {
            ofxOsc::UdpForwarder::Datagram d;
            d.pieces[0] = {heads[i].data(), heads[i].size()};
            d.pieces[1] = {tails[i].data(), tails[i].size()};
            d.pieceCount = tails[i].empty() ? 1 : 2;
            d.length = i == tooLongAt ? 65508 : heads[i].size() + tails[i].size();
            datagrams.push_back(d);
        }
    }
    std::string expected(std::size_t i) const { return heads[i] + tails[i]; }
};

TEST(UdpForwarder, EveryTargetGetsEachDatagramWholeInOrderTooLongOnesCounted)
{
    UdpSocket first, second;
    ofxOsc::UdpForwarder forwarder;
    std::string error;
    ASSERT_TRUE(forwarder.addTarget("first", loopbackPort(first.port()), error)) << error;
    ASSERT_TRUE(forwarder.addTarget("second", loopbackPort(second.port()), error)) << error;
    EXPECT_TRUE(forwarder.targetIsLocal(0));

    Fixture f;
    constexpr std::size_t count = ofxOsc::UdpForwarder::sendBatch * 2 + 7;  // three system calls
    for (std::size_t i = 0; i < count; ++i)
        f.add(i, i % 3 != 0);
    const std::size_t tooLong = 70;
    f.build(tooLong);
    forwarder.forward(f.datagrams.data(), f.datagrams.size());

    for (UdpSocket* target : {&first, &second}) {
        std::string got;
        for (std::size_t i = 0; i < count; ++i) {
            if (i == tooLong)
                continue;
            ASSERT_TRUE(target->receive(got, 1000)) << i;
            EXPECT_EQ(got, f.expected(i));
        }
        EXPECT_FALSE(target->receive(got, 50)) << "nothing more";
    }
    for (std::size_t t = 0; t < 2; ++t)
        EXPECT_EQ(ofxOsc::forwardFigures(forwarder.target(t).counters),
            "sent " + std::to_string(count - 1) + ", refused 0, dropped 0, too long 1");
}

TEST(UdpForwarder, ClosedPortIsReportedAsRefusedAndTheDatagramSentAgain)
{
    // One at a time, as a quiet port hands them over, and all in one batch, where sendmmsg stops at
    // the refused send without telling why: either way each send after the first hears of the one before.
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one at a time");
        const int closed = testsupport::freeUdpPort();
        ofxOsc::UdpForwarder forwarder;
        std::string error;
        ASSERT_TRUE(forwarder.addTarget("closed", loopbackPort(closed), error)) << error;
        Fixture f;
        for (std::size_t i = 0; i < 10; ++i)
            f.add(i, false);
        f.build();
        if (batched)
            forwarder.forward(f.datagrams.data(), f.datagrams.size());
        else
            for (const auto& d : f.datagrams)
                forwarder.forward(&d, 1);
        EXPECT_EQ(ofxOsc::forwardFigures(forwarder.target(0).counters), "sent 10, refused 9, dropped 0");
    }
}

}  // namespace
