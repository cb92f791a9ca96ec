// OSC over TCP in the port recorder: each packet of a stream, length-prefixed or SLIP, becomes the
// records a UDP datagram with the same bytes would, whatever the stream does around it.
// Ports 12500-12599.

#include "OscPattern.h"
#include "ThreadedStream.h"
#include "UdpForwarder.h"
#include "Zentrel.h"
#include "tcp_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace std::string_literals;
using tcptest::lengthFramed;
using tcptest::slipFramed;
using tcptest::TcpPeer;
using testsupport::oscPacket;
using testsupport::waitFor;

namespace {

// Feeds OSC packets over loopback TCP to a recorder inside the test process and compares the
// records it pushes with expected text. TcpRecorder connects a Zentrel to a CapturingStream, which
// splits each push into records and keeps them in memory instead of writing a file. Peers send on
// the test thread while records arrive from the recorder's side, so tests first wait for a count
// and then compare contents. A table covers the framings and the ways they break; single tests
// after it cover slow peers, stream changes, UDP alongside TCP, start, filtering and forwarding.
// Table rows take ports upwards from basePort, the single tests from basePort + 50.
constexpr int basePort = 12500;

// Takes what the recorder pushes: its records, split.
class CapturingStream : public ThreadedStream {
public:
    CapturingStream() : ThreadedStream(".") { }  // never opened
    Taken pushDatagram(const std::string& datagramRecords, std::uint64_t, const zentrel::dump::RawDatagram*,
        const unsigned char*, const std::uint32_t*) override
    {
        // The recorder pushes while the test thread polls taken, so both lock. One push can hold
        // several records, as a bundle with two messages does.
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& record : testsupport::dumpRecords(datagramRecords))
            records.push_back(record);
        return Taken::kept;
    }
    // Returns a copy made under the lock, so the caller can go through it while more records
    // arrive.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return records;
    }
    // The address, type tags and values of each record: "/a i 7".
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (const auto& record : taken()) {
            const auto f = testsupport::fields(record);
            std::string text = f.at(4);
            // Fields 0 to 3 hold the recorder's port, the time and the sender's address and port,
            // which vary between runs and are left out here. A field that is only a newline ends
            // the record and is no value.
            for (std::size_t k = 5; k < f.size(); ++k)
                if (f[k] != "\n")
                    text += " " + f[k];
            out.push_back(text);
        }
        return out;
    }

private:
    std::mutex mutex;
    std::vector<std::string> records;
};

// The packets are small enough to count by hand: "/a" takes 4 bytes with its padding, ",i" another
// 4 and the value 4, so 12 bytes, or 16 with the length prefix.
std::string message(const char* address, std::int32_t value)
{
    return oscPacket(
        [&](osc::OutboundPacketStream& p) { p << osc::BeginMessage(address) << value << osc::EndMessage; });
}

class TcpRecorder : public ::testing::Test {
protected:
    // TCP is switched on before setup opens the port. A failed ASSERT leaves only this helper, not
    // the test that called it, and then start is not reached.
    void listen(int port)
    {
        recorder.setTcp(true);
        recorder.setup(port, stream);
        ASSERT_TRUE(recorder.isListening()) << recorder.getLastError();
        recorder.start();
    }
    // Waits for at least n records; a surplus shows only when the caller compares the contents.
    bool recordsReach(std::size_t n)
    {
        return waitFor([&] { return stream->taken().size() >= n; });
    }

    // Shared because the recorder is handed the stream as well; the test keeps its own pointer to
    // read the records back.
    std::shared_ptr<CapturingStream> stream = std::make_shared<CapturingStream>();
    Zentrel recorder;
};

struct FramingCase {
    const char* name;
    std::vector<std::string> writes;  // each one send; "" marks a write byte by byte of the next entry
    std::vector<std::string> expected;
    // How many packets the recorder must count as rejected, whether for bad content, broken
    // framing or a cut at close.
    std::uint64_t rejected;
    bool closedByRecorder = false;  // the framing broken: the recorder ends the connection
};

// 0xC0DBDCDD is 3235634397 unsigned; less 2^32 that is -1059332899, the value the table expects
// back.
std::string escapedValues()
{
    // An int whose four bytes are END, ESC, ESC_END, ESC_ESC.
    return message("/esc", static_cast<std::int32_t>(0xC0DBDCDDu));
}

// A row's position gives it its port and its name gives the test its name, so names must be unique
// and made of letters, digits and underscores. Row 50 would land on basePort + 50, which a single
// test uses.
std::vector<FramingCase> framingTable()
{
    const std::string a = message("/a", 1), b = message("/b", 2);
    // The largest packet a stream may carry: 262 144 bytes.
    testsupport::Packet largest(300000);
    const std::string blob(262144 - 20, 'x');
    *largest << osc::BeginMessage("/big")
             << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size())) << osc::EndMessage;
    const std::string big = largest.bytes();
    std::string many;
    std::vector<std::string> manyRecords;
    // Each message takes 16 bytes with its prefix, so 3200 bytes go out in one send and reads must
    // split them at the prefixes, not at read boundaries.
    for (int i = 0; i < 200; ++i) {
        many += lengthFramed(message("/n", i));
        manyRecords.push_back("/n i " + std::to_string(i));
    }
    // Puts 262145 bytes between two END bytes, one more than a packet may have.
    const std::string overLimitSlip = "\xC0"s + std::string(262145, 'y') + "\xC0"s;
    // Bad content inside good framing costs one packet: "/bad" announces an integer and carries
    // none, yet "/b" after it is recorded. Broken framing costs the connection, because the start
    // of the next packet can no longer be known, so "/b" is missing from those rows. In the cut
    // rows the peer closes midway: 9 bytes are the prefix and 5 of 12 packet bytes, and "\0\0" is
    // half a prefix.
    return {
        {"length", {lengthFramed(a) + lengthFramed(b)}, {"/a i 1", "/b i 2"}, 0},
        {"slip", {slipFramed(a) + slipFramed(b)}, {"/a i 1", "/b i 2"}, 0},
        {"length_byte_by_byte", {"", lengthFramed(a) + lengthFramed(b)}, {"/a i 1", "/b i 2"}, 0},
        {"slip_byte_by_byte", {"", slipFramed(a) + slipFramed(b)}, {"/a i 1", "/b i 2"}, 0},
        {"length_many_in_one_write", {many}, manyRecords, 0},
        {"slip_escapes_every_special_byte", {slipFramed(escapedValues())}, {"/esc i -1059332899"}, 0},
        {"slip_leading_double_and_empty_frames", {"\xC0\xC0\xC0"s + slipFramed(a) + "\xC0\xC0"s + slipFramed(b)},
            {"/a i 1", "/b i 2"}, 0},
        {"slip_end_only_after_each_packet", {"\xC0"s + a + "\xC0"s + b + "\xC0"s}, {"/a i 1", "/b i 2"}, 0},
        {"length_largest_packet", {lengthFramed(big)}, {"/big b"}, 0},
        {"malformed_packet_in_good_framing", {lengthFramed("/bad\0\0\0\0,i\0\0"s) + lengthFramed(b)}, {"/b i 2"}, 1},
        {"zero_length", {lengthFramed(a) + "\0\0\0\0"s + lengthFramed(b)}, {"/a i 1"}, 1, true},
        {"length_over_limit", {lengthFramed(a) + "\x00\x04\x00\x01"s + lengthFramed(b)}, {"/a i 1"}, 1, true},
        {"slip_over_limit", {slipFramed(a) + overLimitSlip.substr(1) + slipFramed(b)}, {"/a i 1"}, 1, true},
        {"slip_bad_escape", {slipFramed(a) + "\xDB\x41"s + slipFramed(b)}, {"/a i 1"}, 1, true},
        {"length_truncated_at_close", {lengthFramed(a) + lengthFramed(b).substr(0, 9)}, {"/a i 1"}, 1},
        {"slip_truncated_at_close", {slipFramed(a) + slipFramed(b).substr(0, 5)}, {"/a i 1"}, 1},
        {"length_prefix_cut_at_close", {lengthFramed(a) + "\0\0"s}, {"/a i 1"}, 1},
    };
}

// The parameter is a row's index and not the row itself, since both the port and the test name are
// derived from it.
class TcpFraming : public TcpRecorder, public ::testing::WithParamInterface<std::size_t> { };

TEST_P(TcpFraming, EachRowGivesItsRecordsAndAGoodPacketOnAnotherConnectionStillArrives)
{
    const FramingCase c = framingTable()[GetParam()];
    listen(basePort + static_cast<int>(GetParam()));
    int senderPort = 0;
    {
        TcpPeer peer(recorder.getPort());
        ASSERT_TRUE(peer.ok());
        // Kept now because the peer is gone by the time the sender field is checked.
        senderPort = peer.port();
        bool byteByByte = false;
        for (const std::string& write : c.writes) {
            if (write.empty()) {
                // Stays set for the remaining writes of the row, not just the next one.
                byteByByte = true;
                continue;
            }
            ASSERT_TRUE(byteByByte ? peer.sendByteByByte(write) : peer.send(write));
        }
        // Checked while the peer's own end is still open, so the close can only come from the
        // recorder.
        if (c.closedByRecorder) {
            EXPECT_TRUE(peer.closedByPeer(5000)) << "a connection that breaks the framing is closed";
        }
        // The good packets must have arrived before the block ends. Leaving it closes the peer,
        // and that close is what makes the cut rows count their rejection.
        ASSERT_TRUE(recordsReach(c.expected.size()));
    }
    // Waiting here settles the first connection before the second one sends, so "/good" comes last
    // in the records and the counts below are final.
    ASSERT_TRUE(waitFor([&] { return recorder.getRejectedCount() >= c.rejected; }));
    TcpPeer other(recorder.getPort());
    ASSERT_TRUE(other.send(lengthFramed(message("/good", 3))));
    ASSERT_TRUE(recordsReach(c.expected.size() + 1));

    std::vector<std::string> expected = c.expected;
    expected.push_back("/good i 3");
    EXPECT_EQ(stream->messages(), expected);
    EXPECT_EQ(recorder.getRejectedCount(), c.rejected);
    // Rejected packets count as received too. For the zero-length row that is "/a", "/good" and
    // the rejected one, so 3, while messageCount below covers only the 2 recorded.
    EXPECT_EQ(recorder.getReceivedCount(), expected.size() + c.rejected);
    const auto first = testsupport::fields(stream->taken().at(0));
    EXPECT_EQ(first.at(0), std::to_string(recorder.getPort()));
    EXPECT_EQ(first.at(2), "127.0.0.1");
    EXPECT_EQ(first.at(3), std::to_string(senderPort)) << "the sender is the peer's address and port";
    EXPECT_EQ(recorder.messageCount.load(), static_cast<std::int32_t>(expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, TcpFraming, ::testing::Range<std::size_t>(0, framingTable().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) { return std::string(framingTable()[info.param].name); });

TEST_F(TcpRecorder, APeerThatSendsThreeBytesAndWaitsDelaysNoOtherPeer)
{
    listen(basePort + 50);
    TcpPeer slow(recorder.getPort());
    const std::string held = lengthFramed(message("/slow", 1));
    // Three bytes are not even a whole length prefix, so the recorder cannot yet know how much to
    // expect and has to keep them while it serves others.
    ASSERT_TRUE(slow.send(held.substr(0, 3)));
    TcpPeer quick(recorder.getPort());
    ASSERT_TRUE(quick.send(lengthFramed(message("/quick", 2))));
    ASSERT_TRUE(recordsReach(1)) << "the quick peer's record did not come while the slow one waited";
    EXPECT_EQ(stream->messages(), (std::vector<std::string>{"/quick i 2"}));
    ASSERT_TRUE(slow.send(held.substr(3)));
    ASSERT_TRUE(recordsReach(2));
    EXPECT_EQ(stream->messages().back(), "/slow i 1");
}

// The stream is replaced while a packet is half sent: 10 of its 20 framed bytes go before
// setStream and 10 after. The whole record must land in the new stream and nothing in the old one.
TEST_F(TcpRecorder, APacketGoesToTheStreamOpenWhenItCompletes)
{
    listen(basePort + 51);
    TcpPeer peer(recorder.getPort());
    const std::string framed = lengthFramed(message("/spans", 1));
    ASSERT_TRUE(peer.send(framed.substr(0, 10)));
    ASSERT_TRUE(waitFor([&] { return recorder.getReceivedCount() == 0; }));
    auto next = std::make_shared<CapturingStream>();
    recorder.setStream(next);
    ASSERT_TRUE(peer.send(framed.substr(10)));
    ASSERT_TRUE(waitFor([&] { return next->taken().size() == 1; }));
    EXPECT_TRUE(stream->taken().empty());
}

TEST_F(TcpRecorder, UdpAndTcpOnOnePortGiveTheSameRecordBarTheSenderPortAndTime)
{
    listen(basePort + 52);
    const std::string packet = oscPacket([](osc::OutboundPacketStream& p) {
        p << osc::BeginBundleImmediate << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage
          << osc::BeginMessage("/two") << true << osc::EndMessage << osc::EndBundle;
    });
    testsupport::UdpSender udp;
    ASSERT_TRUE(udp.send(recorder.getPort(), packet));
    // The UDP records must be in before the TCP peer sends, because the loop relies on 0 and 1
    // being UDP and 2 and 3 being TCP.
    ASSERT_TRUE(recordsReach(2));
    TcpPeer peer(recorder.getPort());
    ASSERT_TRUE(peer.send(slipFramed(packet)));
    ASSERT_TRUE(recordsReach(4));
    const auto records = stream->taken();
    for (std::size_t i = 0; i < 2; ++i) {
        auto viaUdp = testsupport::fields(records[i]), viaTcp = testsupport::fields(records[i + 2]);
        EXPECT_EQ(viaTcp.at(3), std::to_string(peer.port()));
        // The sender port at 3 goes before the time at 1; erasing 1 first would shift the port to
        // 2.
        viaUdp.erase(viaUdp.begin() + 3);
        viaTcp.erase(viaTcp.begin() + 3);
        viaUdp.erase(viaUdp.begin() + 1);
        viaTcp.erase(viaTcp.begin() + 1);
        EXPECT_EQ(viaUdp, viaTcp);
    }
}

// Calls setup without start, and so does not use listen, which does both. "/early" is received and
// counted but leaves no record, and the same connection goes on to deliver "/late".
TEST_F(TcpRecorder, NothingIsRecordedBeforeStartYetTheConnectionIsServed)
{
    recorder.setTcp(true);
    recorder.setup(basePort + 53, stream);
    ASSERT_TRUE(recorder.isListening());
    TcpPeer peer(recorder.getPort());
    ASSERT_TRUE(peer.send(lengthFramed(message("/early", 1))));
    ASSERT_TRUE(waitFor([&] { return recorder.getReceivedCount() == 1; }));
    // Counted as it is read, handled just after: a datagram that is no OSC, handled after it on the same
    // thread and never recorded, tells when /early has been handled.
    testsupport::UdpSocket().send(recorder.getPort(), "x");
    ASSERT_TRUE(waitFor([&] { return recorder.getRejectedCount() == 1; }));
    recorder.start();
    ASSERT_TRUE(peer.send(lengthFramed(message("/late", 2))));
    ASSERT_TRUE(recordsReach(1));
    EXPECT_EQ(stream->messages(), (std::vector<std::string>{"/late i 2"}));
}

TEST_F(TcpRecorder, FilterAndForwardTakeEachPacketAsTheyTakeADatagram)
{
    testsupport::UdpSocket target;
    ASSERT_TRUE(target.bound());
    auto forwarder = std::make_shared<ofxOsc::UdpForwarder>();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target.port());
    std::string error;
    ASSERT_TRUE(forwarder->addTarget("target", to, error)) << error;
    // Forwarder and filter are in place before the port opens, so no packet can pass without them.
    recorder.setForwarder(forwarder);
    zentrel::oscwire::AddressPattern pattern;
    ASSERT_TRUE(zentrel::oscwire::AddressPattern::compile("/keep/*", pattern));
    recorder.setFilter(std::make_shared<std::vector<zentrel::oscwire::AddressPattern>>(1, pattern));
    listen(basePort + 54);

    TcpPeer peer(recorder.getPort());
    const std::string kept = message("/keep/this", 1), dropped = message("/drop", 2);
    // The packet to be filtered goes first on the same connection. Once the record of the second
    // is there, the first has been dealt with, and its absence means something.
    ASSERT_TRUE(peer.send(lengthFramed(dropped) + lengthFramed(kept)));
    ASSERT_TRUE(recordsReach(1));
    EXPECT_EQ(stream->messages(), (std::vector<std::string>{"/keep/this i 1"}));
    EXPECT_TRUE(waitFor([&] { return recorder.getCounters()->filtered.load() == 1; }));
    std::string got;
    // The target gets bare packets without the length prefix, in the order they were sent, which
    // is why the filtered one is expected first.
    ASSERT_TRUE(target.receive(got, 5000));
    EXPECT_EQ(got, dropped) << "every packet is forwarded as a datagram, filtered or not";
    ASSERT_TRUE(target.receive(got, 5000));
    EXPECT_EQ(got, kept);
}

TEST_F(TcpRecorder, APortWhoseTcpSideIsHeldElsewhereIsStillRecordedOverUdp)
{
    const int port = basePort + 55;
    // Plays the other program: it binds the TCP port on all addresses and listens, without
    // SO_REUSEADDR. UDP ports are a separate space, so the recorder can still bind the same number
    // there.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    // The helper asserts isListening, so a held TCP side must not make setup as a whole fail; the
    // trouble shows in getTcpProblem instead.
    listen(port);
    EXPECT_EQ(recorder.getTcpProblem(), "in use by another program");
    testsupport::UdpSender udp;
    ASSERT_TRUE(udp.send(port, message("/udp", 1)));
    ASSERT_TRUE(recordsReach(1));
    EXPECT_EQ(stream->messages(), (std::vector<std::string>{"/udp i 1"}));
    ::close(holder);
}

}  // namespace
