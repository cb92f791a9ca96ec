// zentrel-replay --tcp: a recording of TCP sessions sent again over TCP into a second recorder
// gives the same messages in the same order on each connection, in the framing recorded.
// Ports 12900-12999.

#include "RawCaptureReader.h"
#include "tcp_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using tcptest::lengthFramed;
using tcptest::slipFramed;
using tcptest::TcpPeer;
using testsupport::AppProcess;
using testsupport::oscPacket;
using testsupport::TempDir;
using testsupport::waitFor;
using Framing = zentrel::oscwire::StreamFramer::Framing;

namespace {

// Each recorder in these tests has a port of its own: the round trip records on 12900 and replays
// to 12901, the dump test records on 12910 and replays to 12911 (slip) and 12912 (length).
constexpr int basePort = 12900;

// The value and the address are what tell messages apart, so a swapped or lost message shows up
// when the lists are compared; the float and the string are the same in each.
std::string message(const std::string& address, std::int32_t value)
{
    return oscPacket([&](osc::OutboundPacketStream& p) {
        p << osc::BeginMessage(address.c_str()) << value << 0.25f << "s" << osc::EndMessage;
    });
}

// Empty both when there is no such file and when there is more than one, so a caller that polls
// treats either as not ready yet.
std::string onlyFile(const AppProcess& app, const char* suffix)
{
    const auto files = testsupport::listFiles(app.dataDir(), suffix);
    return files.size() == 1 ? app.dataDir() + "/" + files[0] : std::string();
}

// The messages of each connection of a dump, in order: the record without its time and sender
// port, by sender port; the connections then in the order of their first message.
std::vector<std::vector<std::string>> perConnection(const std::string& dumpFile)
{
    std::map<std::string, std::size_t> index;
    std::vector<std::vector<std::string>> out;
    for (const auto& record : testsupport::dumpRecords(testsupport::readFile(dumpFile))) {
        auto f = testsupport::fields(record);
        // The at calls throw on a record with fewer than four fields, which fails the test instead
        // of reading past the end.
        const std::string connection = f.at(2) + ":" + f.at(3);
        if (!index.count(connection)) {
            // Taken before the emplace_back, so the size is the position the new list is about to
            // get: 0 for the first connection.
            index[connection] = out.size();
            out.emplace_back();
        }
        std::string text;
        // Fields 4 onward are what a replay must reproduce. The bar after each field keeps "ab",
        // "c" distinct from "a", "bc".
        for (std::size_t i = 4; i < f.size(); ++i)
            text += f[i] + "|";
        out[index[connection]].push_back(text);
    }
    return out;
}

// The framing of each TCP connection in a capture, by the order of its first packet.
std::vector<Framing> framings(const std::string& capture)
{
    zentrel::dump::RawCaptureReader reader;
    // EXPECT rather than ASSERT, as gtest's ASSERT macros return without a value and this function
    // has to return one.
    EXPECT_TRUE(reader.open(capture)) << reader.getLastError();
    std::map<std::uint16_t, bool> seen;
    std::vector<Framing> out;
    zentrel::dump::RawCaptureRecord r;
    // The bound keeps a reader that never comes to End from hanging the test.
    for (int guard = 0; guard < 10000; ++guard) {
        const auto status = reader.next(r);
        if (status == zentrel::dump::RawCaptureReader::Status::End)
            break;
        // The first lookup of a port inserts false, so only a connection's first TCP payload adds
        // an entry. The source port alone is the key: two connections with the same port would
        // count as one.
        if (status == zentrel::dump::RawCaptureReader::Status::Datagram && r.tcp && !seen[r.source.port]) {
            seen[r.source.port] = true;
            out.push_back(r.framing);
        }
    }
    return out;
}

// Records what replayed sends to port, until it has every one of records.
std::string recordReplay(const TempDir& dir, int port, std::size_t records, const std::vector<std::string>& replayed)
{
    // The recorder has to be up before the replay runs, and has to have written the records before
    // it is stopped; the directory returned then holds the files of a finished process.
    AppProcess app(dir);
    app.start({"-p", std::to_string(port), "--tcp", "--raw"});
    EXPECT_TRUE(waitFor([&] { return app.saidOnStderr("recording at once"); }));
    TempDir scratch;
    std::vector<std::string> argv{ZENTREL_REPLAY_PATH};
    argv.insert(argv.end(), replayed.begin(), replayed.end());
    const auto run = testsupport::run(argv, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // The replay's exit does not show that the recorder has written everything, so the dump is
    // polled. With >= a surplus record ends the wait too, and is left for the caller's comparison
    // to find.
    EXPECT_TRUE(waitFor([&] {
        const std::string dumpFile = onlyFile(app, ".oscdump");
        return !dumpFile.empty() && testsupport::dumpRecords(testsupport::readFile(dumpFile)).size() >= records;
    })) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);
    return app.dataDir();
}

TEST(TcpReplay, ARoundTripKeepsEachConnectionsMessagesInOrderAndItsFraming)
{
    TempDir first, second;
    const int port = basePort;
    std::string capture, dumpA;
    {
        // The recorder lives only in this block; the two file names are declared outside it
        // because the replay and the comparisons need them later.
        AppProcess a(first);
        a.start({"-p", std::to_string(port), "--tcp", "--raw"});
        ASSERT_TRUE(waitFor([&] { return a.saidOnStderr("recording at once"); }));
        TcpPeer lengthPeer(port), slipPeer(port), third(port);
        // 20 length-framed and 20 slip messages, plus two from the third connection at i = 0, 5,
        // 10 and 15, make the 48 records waited for below.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(lengthPeer.send(lengthFramed(message("/length/" + std::to_string(i), i))));
            ASSERT_TRUE(slipPeer.send(slipFramed(message("/slip", -i))));
            if (i % 5 == 0) {
                // Two frames in one send, so the recorder must split them by their framing and not
                // by how the bytes arrive.
                ASSERT_TRUE(third.send(lengthFramed(message("/third", i)) + lengthFramed(message("/third", i + 1))));
            }
        }
        ASSERT_TRUE(waitFor([&] {
            const std::string dumpFile = onlyFile(a, ".oscdump");
            return !dumpFile.empty() && testsupport::dumpRecords(testsupport::readFile(dumpFile)).size() == 48;
        }));
        ASSERT_EQ(a.terminate(), 0);
        capture = onlyFile(a, ".pcap");
        dumpA = onlyFile(a, ".oscdump");
    }
    const auto recorded = perConnection(dumpA);
    ASSERT_EQ(recorded.size(), 3u);

    // Offset 1 turns the recorded port 12900 into 12901, where the second recorder listens.
    ASSERT_EQ(recordReplay(second, port + 1, 48, {"--tcp", "--asap", "--port-offset", "1", capture}),
        second.path() + "/data");
    const std::string data = second.path() + "/data";
    const auto replayedDump = testsupport::listFiles(data, ".oscdump");
    ASSERT_EQ(replayedDump.size(), 1u);
    // Each connection's messages the same and in order, whatever order the connections took.
    const auto replayed = perConnection(data + "/" + replayedDump[0]);
    // Only the outer list is sorted, on a copy. The messages inside each connection stay as they
    // came, so a change of their order still fails the comparison.
    auto sorted = [](std::vector<std::vector<std::string>> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(replayed), sorted(recorded));

    auto framingsA = framings(capture);
    auto framingsB = framings(data + "/" + testsupport::listFiles(data, ".pcap").at(0));
    std::sort(framingsA.begin(), framingsA.end());
    std::sort(framingsB.begin(), framingsB.end());
    EXPECT_EQ(framingsA, framingsB);
    // Equal lists alone would also pass if both captures showed the slip connection as
    // length-framed.
    EXPECT_EQ(std::count(framingsA.begin(), framingsA.end(), Framing::slip), 1);
}

TEST(TcpReplay, ADumpGoesOutInTheFramingAskedForOneConnectionPerRecordedSender)
{
    TempDir source;
    const int port = basePort + 10;
    std::string dumpFile;
    {
        AppProcess a(source);
        a.start({"-p", std::to_string(port)});
        ASSERT_TRUE(waitFor([&] { return a.saidOnStderr("recording at once"); }));
        // The two senders take turns, so their records are interleaved in the dump and the replay
        // has to separate them again.
        testsupport::UdpSender one, two;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(one.send(port, message("/one", i)));
            ASSERT_TRUE(two.send(port, message("/two", i)));
        }
        ASSERT_TRUE(waitFor([&] {
            const std::string d = onlyFile(a, ".oscdump");
            return !d.empty() && testsupport::dumpRecords(testsupport::readFile(d)).size() == 10;
        }));
        ASSERT_EQ(a.terminate(), 0);
        dumpFile = onlyFile(a, ".oscdump");
    }
    for (const char* framing : {"slip", "length"}) {
        SCOPED_TRACE(framing);
        TempDir target;
        // The offset passed below is the distance from the recorded port: 12911 - 12910 = 1 for
        // slip, 2 for length.
        const int to = port + (framing[0] == 's' ? 1 : 2);
        const std::string data = recordReplay(target, to, 10,
            {"--tcp", "--framing", framing, "--asap", "--port-offset", std::to_string(to - port), dumpFile});
        const auto captures = testsupport::listFiles(data, ".pcap");
        ASSERT_EQ(captures.size(), 1u);
        const Framing expected = framing[0] == 's' ? Framing::slip : Framing::length;
        // Exactly two entries: one would mean that the two senders shared a connection, three or
        // more that a sender was spread over several.
        EXPECT_EQ(framings(data + "/" + captures[0]), (std::vector<Framing>{expected, expected}));
        const auto dumps = testsupport::listFiles(data, ".oscdump");
        ASSERT_EQ(dumps.size(), 1u);
        auto replayed = perConnection(data + "/" + dumps[0]);
        auto recorded = perConnection(dumpFile);
        // The connections may come up in either order, so whole connections are sorted before
        // comparing.
        std::sort(replayed.begin(), replayed.end());
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(replayed, recorded);
    }
}

TEST(TcpReplay, FramingWithoutTcpIsAUsageError)
{
    TempDir scratch;
    // x.oscdump is never created; the complaint expected is about the options, not about the file.
    const auto run = testsupport::run({ZENTREL_REPLAY_PATH, "--framing", "slip", "x.oscdump"}, scratch.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--framing needs --tcp"), std::string::npos) << run.err;
    // With --tcp present the first complaint no longer applies, so this one is about the value
    // itself.
    const auto bad = testsupport::run({ZENTREL_REPLAY_PATH, "--tcp", "--framing", "cobs", "x.oscdump"}, scratch.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("invalid framing 'cobs' (length or slip)"), std::string::npos) << bad.err;
}

}  // namespace
