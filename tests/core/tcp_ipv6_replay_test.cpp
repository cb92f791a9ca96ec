// zentrel-replay --tcp --host ::1: a capture of IPv6 TCP sessions sent again over TCP to IPv6 into
// a second recorder gives each connection's messages in order, from ::1, in the framing recorded.
// Ports 14550-14599.

#include "RawCaptureReader.h"
#include "tcp_peer.h"
#include "tcp_peer6.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using tcptest::lengthFramed;
using tcptest::LoopbackPeer;
using tcptest::slipFramed;
using namespace testsupport;
using Framing = zentrel::oscwire::StreamFramer::Framing;

namespace {

// The argument after the number is the fixed string "s", so the type tags are "is". The packet is
// unframed; callers pick the framing.
std::string message(const std::string& address, std::int32_t value)
{
    return oscPacket([&](osc::OutboundPacketStream& p) {
        p << osc::BeginMessage(address.c_str()) << value << "s" << osc::EndMessage;
    });
}

// Gives an empty string when there is no such file or more than one, which lets recordsIn poll
// before the recorder has made its dump.
std::string onlyFile(const AppProcess& app, const char* suffix)
{
    const auto files = listFiles(app.dataDir(), suffix);
    return files.size() == 1 ? app.dataDir() + "/" + files[0] : std::string();
}

// Reads the whole dump again on each call, so it can be polled while the recorder is still
// writing.
std::size_t recordsIn(const AppProcess& app)
{
    const std::string dumpFile = onlyFile(app, ".oscdump");
    return dumpFile.empty() ? 0 : dumpRecords(readFile(dumpFile)).size();
}

// Each connection's records without time and sender port ("SENDER|ADDRESS|ARGS..."), by sender
// port, sorted: the order between connections is not kept.
std::vector<std::vector<std::string>> perConnection(const std::string& dumpFile)
{
    // Keyed by the sender's port, which tells the connections apart. Records are added in file
    // order, so the order within a connection is kept and compared.
    std::map<std::string, std::vector<std::string>> by;
    for (const auto& record : dumpRecords(readFile(dumpFile))) {
        const auto f = fields(record);
        std::string text = f.at(2);
        // Starts at the OSC address. Field 0, the listening port, is left out as well, since it is
        // 14550 in the first run and 14560 in the second.
        for (std::size_t i = 4; i < f.size(); ++i)
            text += "|" + f[i];
        by[f.at(3)].push_back(text);
    }
    std::vector<std::vector<std::string>> out;
    // The port keys are dropped here: the replay connects from ports of its own.
    for (auto& [port, records] : by)
        out.push_back(std::move(records));
    std::sort(out.begin(), out.end());
    return out;
}

// The framing of each TCP connection of a capture, sorted; every source must be IPv6.
std::vector<Framing> framings(const std::string& capture)
{
    zentrel::dump::RawCaptureReader reader;
    EXPECT_TRUE(reader.open(capture)) << reader.getLastError();
    std::map<std::uint16_t, Framing> seen;
    zentrel::dump::RawCaptureRecord r;
    // The bound keeps a reader that never reports End from hanging the test.
    for (int guard = 0; guard < 10000; ++guard) {
        const auto status = reader.next(r);
        if (status == zentrel::dump::RawCaptureReader::Status::End)
            break;
        if (status == zentrel::dump::RawCaptureReader::Status::Datagram && r.tcp) {
            EXPECT_TRUE(r.source.ipv6 && r.destination.ipv6);
            // emplace does not overwrite, so the framing of a connection's first record counts.
            seen.emplace(r.source.port, r.framing);
        }
    }
    std::vector<Framing> out;
    for (const auto& [port, framing] : seen)
        out.push_back(framing);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TcpIpv6Replay, ARoundTripOverIpv6KeepsEachConnectionsMessagesAndFraming)
{
    if (!LoopbackPeer::ipv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    const int port = 14550, again = 14560;
    constexpr std::size_t sent = 3 * 10;
    // The directories outlive the block below, because the replay reads the capture in the first
    // one after its recorder is gone.
    TempDir first, second, scratch;
    std::string capture, dumpA;
    {
        AppProcess a(first);
        a.start({"-p", std::to_string(port), "--tcp", "--ipv6", "--raw"});
        ASSERT_TRUE(waitFor([&] { return a.saidOnStderr("recording at once"); })) << a.stderrText();
        {
            LoopbackPeer length(true, port), slip(true, port), other(true, port);
            ASSERT_TRUE(length.ok() && slip.ok() && other.ok());
            // The three connections take turns, so their messages are mixed in time, and the
            // values show any swap: at i = 3 they carry 3, -3 and 21.
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(length.send(lengthFramed(message("/length/" + std::to_string(i), i))));
                ASSERT_TRUE(slip.send(slipFramed(message("/slip", -i))));
                ASSERT_TRUE(other.send(lengthFramed(message("/other", i * 7))));
            }
            // Waited for while the peers are still connected, so that no close comes before all 30
            // messages are recorded.
            ASSERT_TRUE(waitFor([&] { return recordsIn(a) == sent; })) << a.stderrText();
        }
        ASSERT_EQ(a.terminate(), 0);
        capture = onlyFile(a, ".pcap");
        dumpA = onlyFile(a, ".oscdump");
    }
    ASSERT_FALSE(capture.empty());
    const auto recorded = perConnection(dumpA);
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].at(0).substr(0, 4), "::1|");

    AppProcess b(second);
    b.start({"-p", std::to_string(again), "--tcp", "--ipv6", "--raw"});
    ASSERT_TRUE(waitFor([&] { return b.saidOnStderr("recording at once"); })) << b.stderrText();
    // The offset is 14560 - 14550 = 10, which turns the recorded port into the second recorder's.
    const RunResult replay = run({ZENTREL_REPLAY_PATH, "--tcp", "--asap", "--host", "::1", "--port-offset",
                                     std::to_string(again - port), capture},
        scratch.path());
    EXPECT_EQ(replay.status, 0) << replay.err;
    // ">=" ends the wait on surplus records too; the exact comparison below then reports them.
    EXPECT_TRUE(waitFor([&] { return recordsIn(b) >= sent; })) << b.stderrText();
    ASSERT_EQ(b.terminate(), 0);
    EXPECT_NE(b.stderrText().find("tcp connection from [::1]:"), std::string::npos) << b.stderrText();
    EXPECT_EQ(perConnection(onlyFile(b, ".oscdump")), recorded);
    const auto framingsA = framings(capture);
    // Spelled out, so that the comparison after it cannot pass on two empty lists. Two peers sent
    // with length prefixes and one with SLIP.
    EXPECT_EQ(framingsA, (std::vector<Framing>{Framing::length, Framing::length, Framing::slip}));
    EXPECT_EQ(framings(onlyFile(b, ".pcap")), framingsA);
}

}  // namespace
