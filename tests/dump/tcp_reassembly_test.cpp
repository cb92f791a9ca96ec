// TCP streams in a raw capture read back as the OSC packets they carried: segments written by
// the capture writer, read by the capture reader and the follower, over a table of streams.

#include "RawCaptureWriter.h"
#include "capture_read_back.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;
namespace dump = zentrel::dump;

namespace {

// Runs a table of segment sequences through a capture file and compares what comes back with the
// packets each row expects. A row gives sequence numbers relative to its stream's first byte, and
// the test turns them into absolute ones when it writes the segments. The framing is not written
// to the capture, so it has to be recognised from the stream's bytes, and the result text names
// it. The two peers differ by port alone.
const dump::RawEndpoint peer{0x7f000001, 40000}, recorder{0x7f000001, 12890}, otherPeer{0x7f000001, 40001};

struct Segment {
    dump::RawEndpoint from;
    std::uint32_t sequence;  // relative to the stream's first byte; 0xffffffff: the SYN
    std::uint8_t flags;
    std::string bytes;
};

using testsupport::lengthFramed;
using testsupport::slipFramed;

struct StreamCase {
    const char* name;
    std::vector<Segment> segments;
    std::vector<std::string> packets;  // "SOURCE-PORT FRAMING BYTES" in the order read
};

constexpr std::uint8_t data = dump::RawTcp::psh | dump::RawTcp::ack;
// Marks a row's SYN, which comes before the first data byte and so has no relative offset of its
// own.
constexpr std::uint32_t syn = 0xffffffff;
// A SYN takes up one sequence number: it is sent as 999 and the first data byte as 1000.
constexpr std::uint32_t base = 1000;  // initial sequence number + 1

// Rebuilt on each call, for the suite's size, the test names and every test, so its rows must come
// out the same each time.
std::vector<StreamCase> streamTable()
{
    // The last four bytes of esc are SLIP's END and ESC and the two codes that follow an ESC, so
    // escaping has to work both ways.
    const std::string a = "/a\0\0,\0\0\0"s, b = "/bb\0,\0\0\0"s, esc = "/e\0\0,i\0\0\xC0\xDB\xDC\xDD"s;
    // Each framed packet is 12 bytes, so b starts at offset 12. Cutting at 3 and 13 splits both
    // length prefixes, and resending from 10 after 14 bytes overlaps by four.
    const std::string two = lengthFramed(a) + lengthFramed(b);
    // After a gap or a SYN the unfinished packet is dropped and reading restarts with the next
    // data. A zero length breaks the framing, and even the well-formed packet after it is left
    // out.
    return {
        {"length_with_handshake_and_fin",
            {{peer, syn, dump::RawTcp::syn, ""}, {peer, 0, data, lengthFramed(a)}, {peer, 12, dump::RawTcp::fin, ""}},
            {"40000 length " + a}},
        {"without_handshake", {{peer, 0, data, two}}, {"40000 length " + a, "40000 length " + b}},
        {"packet_across_segments",
            {{peer, 0, data, two.substr(0, 3)}, {peer, 3, data, two.substr(3, 10)}, {peer, 13, data, two.substr(13)}},
            {"40000 length " + a, "40000 length " + b}},
        {"retransmission_skipped",
            {{peer, 0, data, two.substr(0, 14)}, {peer, 0, data, two.substr(0, 14)}, {peer, 10, data, two.substr(10)}},
            {"40000 length " + a, "40000 length " + b}},
        {"slip_escapes", {{peer, 0, data, slipFramed(esc) + slipFramed(a)}}, {"40000 slip " + esc, "40000 slip " + a}},
        {"gap_starts_the_stream_anew",
            {{peer, 0, data, lengthFramed(a).substr(0, 6)}, {peer, 100, data, lengthFramed(b)}}, {"40000 length " + b}},
        {"two_streams_interleaved",
            {{peer, 0, data, lengthFramed(a).substr(0, 5)}, {otherPeer, 0, data, slipFramed(b)},
                {peer, 5, data, lengthFramed(a).substr(5)}},
            {"40001 slip " + b, "40000 length " + a}},
        {"broken_framing_leaves_the_rest_out",
            {{peer, 0, data, lengthFramed(a) + "\0\0\0\0"s}, {peer, 16, data, lengthFramed(b)}}, {"40000 length " + a}},
        {"syn_starts_a_new_stream",
            {{peer, 0, data, lengthFramed(a).substr(0, 7)}, {peer, syn, dump::RawTcp::syn, ""},
                {peer, 0, data, lengthFramed(b)}},
            {"40000 length " + b}},
    };
}

// The parameter is a row index into the table, not the row itself.
class TcpCapture : public ::testing::TestWithParam<std::size_t> { };

TEST_P(TcpCapture, ReadsBackThePacketsOfEachStream)
{
    // A copy, because the table is a temporary and a reference to its row would dangle after this
    // statement.
    const StreamCase c = streamTable()[GetParam()];
    testsupport::TempDir dir;
    const std::string path = dir.file("tcp.pcap");
    {
        dump::RawCaptureWriter writer;
        ASSERT_TRUE(writer.create(path));
        std::uint32_t stamp = 0;
        for (const Segment& s : c.segments) {
            dump::RawDatagram d;
            d.received = {1700000000, ++stamp};
            d.source = s.from;
            d.destination = recorder;
            d.tcp.flags = s.flags;
            // For example, the FIN at offset 12 goes out as 1012. The marker is tested first,
            // since adding it to the base would wrap around.
            d.tcp.sequence = s.sequence == syn ? base - 1 : base + s.sequence;
            // Equal sizes mean nothing was cut off at capture, which the payload size check on
            // reading back relies on.
            d.size = d.originalSize = static_cast<std::uint32_t>(s.bytes.size());
            ASSERT_TRUE(writer.write(d, reinterpret_cast<const unsigned char*>(s.bytes.data())));
        }
        ASSERT_TRUE(writer.close());
    }
    auto show = [](const dump::RawCaptureRecord& r) {
        EXPECT_TRUE(r.tcp);
        EXPECT_EQ(r.destination.port, recorder.port);
        EXPECT_EQ(r.payloadSize, r.originalPayloadSize);
        const char* framing = r.framing == zentrel::oscwire::StreamFramer::Framing::slip ? "slip" : "length";
        // Must match the text form of the table's expected packets exactly, port and framing
        // included.
        return std::to_string(r.source.port) + " " + framing + " "
            + std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize);
    };
    // The follower of a capture being written reads the streams the same way.
    const testsupport::CaptureReadBack back = testsupport::readCaptureBack(path, show);
    EXPECT_EQ(back.followed, c.packets);
    EXPECT_EQ(back.read, c.packets);
}

// The range's end is exclusive, so a new row becomes a test by itself. Row names become test names
// and may hold only letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Table, TcpCapture, ::testing::Range<std::size_t>(0, streamTable().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) { return std::string(streamTable()[info.param].name); });

}  // namespace
