// Round trip with the real recorder: record a stream with recorder A on the
// default ports, replay A's file into recorder B on other ports, and compare
// both recordings: the dumps through the reader, the raw captures byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "DumpReader.h"
#include "RawCaptureReader.h"
#include "osc/OscOutboundPacketStream.h"
#include "test_support.h"

using namespace zentrel;
namespace fs = std::filesystem;

namespace {

// Two tests send OSC datagrams to a recorder process A, have the replay tool send A's file on to a
// recorder B, and compare what ends up on disk. The first pairs each datagram from stream() with
// the text content() should give for its record; the second compares raw payloads. Both sort
// messages by destination port, and order is compared only within a port. The steps have a fixed
// order: wait until a recorder's ports are bound, send, stop it, then read its folder for the
// comparison. B's ports are A's plus 1000, the offset given to the replay tool, and 26999 takes
// B's /START and /STOP.
const std::string kReplay = ZENTREL_REPLAY_PATH;
// An address stream() does not use, so readRecordings() can keep probes apart and a test may send
// as many as it needs without changing the comparison.
const char kProbe[] = "/zentrel-test/probe";

// What the comparison looks at: everything but port, elapsed and sender.
std::string content(const dump::Record& r)
{
    // The record's types come without the leading comma, so it is added here; a message without
    // arguments gives "/empty|,".
    std::string s = r.address + "|," + r.types;
    for (const auto& v : r.values)
        s += "|" + std::string(1, v.tag) + ":" + v.text;
    return s;
}

// Sum of all dump files in one folder. records counts probes too, so it equals probes plus the
// lengths of all lists in byPort.
struct Recording {
    std::map<uint32_t, std::vector<std::string>> byPort;  // probes left out
    size_t probes = 0;
    size_t records = 0;
    std::vector<std::string> errors;
};

// Also called as a polling condition while the recorder is still running, so it starts from
// nothing on every call and reports damage in errors instead of failing the test itself.
Recording readRecordings(const std::string& dataDir)
{
    Recording rec;
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a folder that cannot be opened counts as one without files instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(dataDir, ec))
        if (e.path().extension() == ".oscdump")
            files.push_back(e.path());
    // Directory order is unspecified. The lists in byPort run on from file to file, so sorting by
    // name gives the same result on every call.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        dump::Reader reader;
        std::string err;
        if (!reader.open(f, err))
            continue;
        dump::Record r;
        dump::ReadError e;
        // An error does not end the loop: next() is asked again until it reports End, so one file
        // can add several entries to errors and still deliver its other records.
        for (auto st = reader.next(r, e); st != dump::Reader::Status::End; st = reader.next(r, e)) {
            if (st == dump::Reader::Status::Error) {
                rec.errors.push_back(f + ": " + dump::describe(e));
                continue;
            }
            ++rec.records;
            if (r.address == kProbe)
                ++rec.probes;
            else
                rec.byPort[r.port].push_back(content(r));
        }
    }
    return rec;
}

// Tries the port by binding it for the length of this call. The answer holds for that moment,
// which is why the tests ask before they start a recorder.
bool portFree(uint16_t port)
{
    testsupport::UdpSocket s(port);
    return s.bound();
}

// Polls every 20 ms: some conditions send a datagram each time they are asked.
template <class Pred> bool waitFor(int timeoutMs, Pred done)
{
    using std::chrono::milliseconds;
    return testsupport::waitFor(done, milliseconds(timeoutMs), milliseconds(20));
}

// One message of the stream. lossy marks a message whose values the dump does not hold in full: it
// is expected in A's recording but not in B's.
struct Sent {
    uint16_t port;
    std::string datagram;
    std::string expected;  // content() of its record
    bool lossy;
};

// Builds 240 messages. Port, string and message form follow i modulo 5, 7 and 8; these share no
// factor and repeat together only after 280, so no combination occurs twice. Message 12 goes to
// port 25205, has the empty string selected and takes case 4. Each port gets 48 messages, 6 of
// them blobs.
std::vector<Sent> stream()
{
    const uint16_t ports[] = {25100, 25103, 25205, 25306, 25406};
    // Strings that a line-based format could damage: line feeds, a CR LF like the dump's own line
    // end, UTF-8, bytes that are not UTF-8, and nothing at all. They are passed as C strings, so
    // none may contain a NUL.
    const std::string strings[]
        = {"head", "two\nlines", "cr\rlf\r\n", "g\xc3\xbc\xc3\x9f", "\xe4\xff raw", "", "with space"};
    std::vector<Sent> out;
    char g[32];
    for (int i = 0; i < 240; ++i) {
        Sent s;
        s.port = ports[i % 5];
        s.lossy = false;
        const std::string str = strings[i % 7];
        // The expected text uses %g, which keeps six significant digits: f for i = 1 reads -19.63,
        // while d, just above a million, reads 1e+06. Exact bits are compared in the raw capture
        // test.
        const float f = float(i) * 0.37f - 20.f;
        const double d = double(i) * 1e-3 + 1e6;
        // Spreads the char arguments of case 1 over the byte range, control characters and values
        // above 127 included: i = 1 gives 37, i = 9 gives 77, i = 201 gives 13, a carriage return.
        const int c = (i * 37) % 256;
        switch (i % 8) {
        case 0:
            s.datagram = testsupport::oscPacket([&](auto& p) {
                p << osc::BeginMessage("/joint") << osc::int32(i) << f << str.c_str() << osc::EndMessage;
            });
            std::snprintf(g, sizeof g, "%g", double(f));
            s.expected = "/joint|,ifs|i:" + std::to_string(i) + "|f:" + g + "|s:" + str;
            break;
        case 1:
            s.datagram = testsupport::oscPacket([&](auto& p) {
                // The int64 lies beyond 32 bits, -1099511627777 for i = 1, so a value cut to 32
                // bits would show in the comparison.
                p << osc::BeginMessage("/skel/1/hand") << osc::int64(-(int64_t(1) << 40) - i) << d << char(c)
                  << osc::EndMessage;
            });
            std::snprintf(g, sizeof g, "%g", d);
            s.expected = "/skel/1/hand|,hdc|h:" + std::to_string(-(int64_t(1) << 40) - i) + "|d:" + g
                + "|c:" + std::string(1, char(c));
            break;
        case 2:
            s.datagram = testsupport::oscPacket([&](auto& p) { p << osc::BeginMessage("/empty") << osc::EndMessage; });
            s.expected = "/empty|,";
            break;
        case 3:
            s.datagram = testsupport::oscPacket([&](auto& p) {
                p << osc::BeginMessage("/flags") << true << false << osc::OscNil << osc::Infinitum << osc::BeginArray
                  << osc::int32(-i) << osc::EndArray << osc::EndMessage;
            });
            s.expected = "/flags|,TFNI[i]|i:" + std::to_string(-i);
            break;
        case 4:
            s.datagram = testsupport::oscPacket([&](auto& p) {
                p << osc::BeginMessage("/multi\nline")
                  << char(i % 3 == 0      ? 0
                             : i % 3 == 1 ? 10
                                          : 13)
                  << osc::EndMessage;
            });
            // Starts from a std::string because adding a char to a plain literal would move a
            // pointer. The string also keeps the NUL that i = 12 appends; i = 4 appends a line
            // feed and i = 20 a carriage return.
            s.expected = std::string("/multi\nline|,c|c:") + char(i % 3 == 0 ? 0 : i % 3 == 1 ? 10 : 13);
            break;
        case 5:
            s.datagram = testsupport::oscPacket([&](auto& p) {
                p << osc::BeginMessage("/blob") << osc::int32(1) << osc::Blob("abc", 3) << osc::EndMessage;
            });
            // The type string still names the blob, but no value follows it, because the dump does
            // not hold its bytes.
            s.expected = "/blob|,ib|i:1";
            s.lossy = true;
            break;
        // Cases 6 and 7. The string comes before the float here, so its end has to be found with
        // another value behind it; in case 0 it is the last one.
        default:
            s.datagram = testsupport::oscPacket(
                [&](auto& p) { p << osc::BeginMessage("/str") << str.c_str() << f << osc::EndMessage; });
            std::snprintf(g, sizeof g, "%g", double(f));
            s.expected = "/str|,sf|s:" + str + "|f:" + g;
            break;
        }
        out.push_back(s);
    }
    return out;
}

// The recorder copied into a folder of its own, started with this configuration (empty: none).
class Recorder {
public:
    explicit Recorder(const std::string& config, const std::vector<std::string>& args = {}) : app(dir)
    {
        // Written before the start, so that the file is in place when the recorder comes up.
        if (!config.empty())
            testsupport::writeFile(app.dataDir() + "/configuration.xml", config);
        app.start(args);
    }
    std::string data() const { return app.dataDir(); }
    bool hasFile() const { return !testsupport::listFiles(data(), ".oscdump").empty(); }
    int stop() { return app.terminate(std::chrono::milliseconds(5000)); }
    // Every recorder binds in turn at start-up: a datagram to a port not bound yet is lost.
    bool bound(const std::set<int>& ports) const { return testsupport::udpPortsBound(app.pid(), ports); }
    // Both streams together, to search for a status line and to show in a failure message.
    std::string log() const { return app.stdoutText() + app.stderrText(); }

private:
    // Declared before app, which is constructed from it. Members are destroyed in reverse order,
    // so the folder goes only after app.
    testsupport::TempDir dir;
    testsupport::AppProcess app;
};

TEST(RoundTrip, ReplayIntoASecondRecorderReproducesTheMessages)
{
    // The five data ports of A, the same ports plus 1000 for B, and B's control port. A port held
    // by another program says nothing about the recorder, so the test is skipped rather than
    // failed.
    for (uint16_t p : {25100, 25103, 25205, 25306, 25406, 26100, 26103, 26205, 26306, 26406, 26999})
        if (!portFree(p))
            GTEST_SKIP() << "UDP port " << p << " is in use";

    testsupport::UdpSocket out;
    const std::string probe
        = testsupport::oscPacket([](auto& p) { p << osc::BeginMessage(kProbe) << osc::EndMessage; });
    const std::vector<Sent> sent = stream();

    std::set<int> portsA, portsB{26999};
    for (const auto& s : sent) {
        portsA.insert(static_cast<int>(s.port));
        portsB.insert(static_cast<int>(s.port) + 1000);
    }

    // A: default ports, records at once.
    Recorder a("");
    ASSERT_TRUE(waitFor(5000, [&] { return a.bound(portsA); })) << a.log();
    // A bound port does not yet prove that records reach the file. Each round sends one more probe
    // and reads the folder, so the number of probes recorded is not known beforehand; ra.probes
    // supplies it later.
    ASSERT_TRUE(waitFor(5000,
        [&] {
            out.sendTo(25100, probe.data(), probe.size());
            usleep(50000);
            return readRecordings(a.data()).probes > 0;
        }))
        << "recorder A did not record a probe\n"
        << a.log();
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(out.sendTo(sent[i].port, sent[i].datagram.data(), sent[i].datagram.size()));
        // Pauses of 1, 2 and 3 ms in turn. UDP does not resend what overflows a receive buffer, so
        // the stream must not go out in one burst.
        usleep(1000 + 1000 * (i % 3));
    }
    // records includes the probes, at least one of which is already in the file, hence 241.
    ASSERT_TRUE(waitFor(5000, [&] { return readRecordings(a.data()).records >= sent.size() + 1; })) << a.log();
    ASSERT_EQ(a.stop(), 0) << a.log();

    const Recording ra = readRecordings(a.data());
    EXPECT_EQ(ra.errors, std::vector<std::string>());
    std::map<uint32_t, std::vector<std::string>> expectA, expectB;
    size_t lossy = 0;
    // A must hold all 240 messages; B is to get the 210 that are not lossy, each 1000 ports
    // higher.
    for (const auto& s : sent) {
        expectA[s.port].push_back(s.expected);
        if (s.lossy)
            ++lossy;
        else
            expectB[s.port + 1000].push_back(s.expected);
    }
    // Ends the test on a difference, since B's recording can only be judged against a correct file
    // from A.
    ASSERT_EQ(ra.byPort, expectA);

    // B: configured data ports 26000+100*(i+1)+j, recording between /START and /STOP.
    Recorder b("<zentrel><control value=\"26999\"/><dataport value=\"26000\"/>"
               "<skeletonnum value=\"6\"/><streamersnum value=\"4\"/></zentrel>\n");
    ASSERT_TRUE(waitFor(5000, [&] { return b.bound(portsB); })) << b.log();
    const std::string start
        = testsupport::oscPacket([](auto& p) { p << osc::BeginMessage("/START") << osc::EndMessage; });
    const std::string stop
        = testsupport::oscPacket([](auto& p) { p << osc::BeginMessage("/STOP") << osc::EndMessage; });
    // Sends /START only while no dump file exists, then gives the command time to take effect. A
    // probe found in the file proves that B is recording before the replay begins, so the first
    // replayed messages are not missed.
    ASSERT_TRUE(waitFor(5000,
        [&] {
            if (!b.hasFile())
                out.sendTo(26999, start.data(), start.size());
            usleep(100000);
            out.sendTo(26100, probe.data(), probe.size());
            usleep(50000);
            return readRecordings(b.data()).probes > 0;
        }))
        << "recorder B did not start recording\n"
        << b.log();

    fs::path fileA;
    for (const auto& e : fs::directory_iterator(a.data()))
        if (e.path().extension() == ".oscdump")
            fileA = e.path();
    testsupport::TempDir work;
    auto rep = testsupport::run({kReplay, "--port-offset", "1000", "--speed", "2", fileA}, work.path(), 30000);
    EXPECT_EQ(rep.status, 0) << rep.err;
    // Probes carry no values and are replayed like other messages. With one probe in A's file the
    // text is "sent 211 messages, skipped 30 (values not recorded: 30 blob (b))".
    EXPECT_NE(rep.err.find("sent " + std::to_string(sent.size() - lossy + ra.probes) + " messages, skipped "
                  + std::to_string(lossy) + " (values not recorded: " + std::to_string(lossy) + " blob (b))"),
        std::string::npos)
        << rep.err;

    const size_t wanted = sent.size() - lossy;
    // Counts byPort, because B's own probes and the replayed ones would reach the number too
    // early. The result is not checked: after a timeout the comparison at the end shows which
    // messages are missing.
    waitFor(5000, [&] {
        Recording rb = readRecordings(b.data());
        size_t n = 0;
        for (const auto& [port, v] : rb.byPort)
            n += v.size();
        return n >= wanted;
    });
    out.sendTo(26999, stop.data(), stop.size());
    usleep(100000);
    ASSERT_EQ(b.stop(), 0) << b.log();

    const Recording rb = readRecordings(b.data());
    EXPECT_EQ(rb.errors, std::vector<std::string>());
    // Compares the whole maps, so a message on an unexpected port fails as well as a missing,
    // changed or reordered one.
    EXPECT_EQ(rb.byPort, expectB);
}

// Payloads of a raw capture per destination port, in file order.
std::map<int, std::vector<std::string>> capturedPayloads(const std::string& dataDir)
{
    std::map<int, std::vector<std::string>> byPort;
    for (const auto& name : testsupport::listFiles(dataDir, ".pcap")) {
        dump::RawCaptureReader reader;
        EXPECT_TRUE(reader.open(dataDir + "/" + name)) << name << ": " << reader.getLastError();
        dump::RawCaptureRecord r;
        // The bound keeps a reader that never reports End from hanging the test; it is far above
        // the six datagrams sent.
        for (int guard = 0; guard < 10000; ++guard) {
            const auto status = reader.next(r);
            if (status == dump::RawCaptureReader::Status::End)
                break;
            // Unlike readRecordings(), this stops at the first status other than Datagram or End:
            // it is reported once and the rest of the file is left.
            EXPECT_EQ(status, dump::RawCaptureReader::Status::Datagram) << name << ": " << reader.getLastError();
            if (status != dump::RawCaptureReader::Status::Datagram)
                break;
            // Copied by pointer and length, so NUL bytes stay in and the string does not depend on
            // r once next() fills it again.
            byPort[r.destination.port].emplace_back(reinterpret_cast<const char*>(r.payload), r.payloadSize);
        }
    }
    return byPort;
}

// Recorder A captures raw datagrams on the default ports; zentrel-replay sends A's .pcap into
// recorder B on other ports; B's .pcap holds the same payloads, bit for bit, in the same order.
TEST(RoundTrip, RawCaptureReplayedIntoASecondRecorderIsBitExact)
{
    for (uint16_t p : {25100, 25205, 25406, 26100, 26205, 26406, 26999})
        if (!portFree(p))
            GTEST_SKIP() << "UDP port " << p << " is in use";

    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += char(b);
    // Payloads that the text dump would lose or alter: doubles with more digits than %g prints, a
    // blob of all 256 byte values, nested bundles with time tags, and a message with the type x,
    // which OSC does not define. That one needs its length of 12, or the string would end at the
    // first NUL. Port 25100 gets three of the six, so order is tested too.
    const std::vector<std::pair<int, std::string>> sent = {
        {25100, testsupport::oscPacket([](auto& p) {
             p << osc::BeginMessage("/d") << 1234.5678901234567 << 1e-300 << osc::EndMessage;
         })},
        {25205, testsupport::oscPacket([&](auto& p) {
             p << osc::BeginMessage("/blob") << osc::Blob(everyByte.data(), 256) << osc::EndMessage;
         })},
        {25406, testsupport::oscPacket([](auto& p) {
             p << osc::BeginBundle(0x0123456789abcdefull) << osc::BeginMessage("/a") << osc::int32(1) << osc::EndMessage
               << osc::BeginBundle(1) << osc::BeginMessage("/b") << "x" << osc::EndMessage << osc::EndBundle
               << osc::EndBundle;
         })},
        {25100, std::string("/bad\0\0\0\0,x\0\0", 12)},
        {25205, testsupport::oscPacket([](auto& p) {
             p << osc::BeginMessage("/big") << std::string(4990, 'z').c_str() << osc::EndMessage;
         })},
        {25100, testsupport::oscPacket([](auto& p) {
             p << osc::BeginMessage("/last") << osc::int32(7) << osc::EndMessage;
         })},
    };
    std::map<int, std::vector<std::string>> expectA, expectB;
    std::set<int> portsA, portsB{26999};
    for (const auto& [port, bytes] : sent) {
        expectA[port].push_back(bytes);
        expectB[port + 1000].push_back(bytes);
        portsA.insert(port);
        portsB.insert(port + 1000);
    }
    // The index is the place of "/big" in the list above. Its 8 bytes of address, 4 of types and
    // 4992 of padded string make 5004.
    ASSERT_GE(sent[4].second.size(), 5000u);

    testsupport::UdpSocket out;
    // A gets raw mode from the command line, B from its configuration, so both ways are covered.
    Recorder a("", {"--raw"});
    // The mode line follows the recorders' start: a datagram before it would count as outside a recording.
    ASSERT_TRUE(waitFor(5000, [&] {
        return a.bound(portsA) && a.log().find("recording at once on ") != std::string::npos;
    })) << a.log();
    for (const auto& [port, bytes] : sent) {
        ASSERT_TRUE(out.sendTo(port, bytes.data(), bytes.size()));
        usleep(2000);
    }
    // Time for the last datagram to be taken in before the recorder is stopped.
    usleep(50000);
    ASSERT_EQ(a.stop(), 0) << a.log();
    ASSERT_EQ(capturedPayloads(a.data()), expectA);

    Recorder b("<zentrel><control value=\"26999\"/><dataport value=\"26000\"/><skeletonnum value=\"6\"/>"
               "<streamersnum value=\"4\"/><raw value=\"1\"/></zentrel>\n");
    ASSERT_TRUE(waitFor(5000, [&] { return b.bound(portsB); })) << b.log();
    const std::string start
        = testsupport::oscPacket([](auto& p) { p << osc::BeginMessage("/START") << osc::EndMessage; });
    const std::string stop
        = testsupport::oscPacket([](auto& p) { p << osc::BeginMessage("/STOP") << osc::EndMessage; });
    // Waits for the capture file itself. No probe is sent, because it would be captured too and
    // break the exact comparison.
    ASSERT_TRUE(waitFor(5000, [&] {
        out.sendTo(26999, start.data(), start.size());
        usleep(50000);
        return !testsupport::listFiles(b.data(), ".pcap").empty();
    })) << b.log();
    usleep(50000);  // commands take effect once per frame

    const auto captures = testsupport::listFiles(a.data(), ".pcap");
    ASSERT_EQ(captures.size(), 1u);
    testsupport::TempDir work;
    auto rep = testsupport::run({kReplay, "--port-offset", "1000", a.data() + "/" + captures[0]}, work.path(), 30000);
    EXPECT_EQ(rep.status, 0) << rep.err;
    usleep(200000);  // replay has sent everything; let B's receive threads take it
    out.sendTo(26999, stop.data(), stop.size());
    // The log line shows that /STOP has closed the recording before the process is ended.
    ASSERT_TRUE(waitFor(5000, [&] { return b.log().find("zentrel: closed ") != std::string::npos; })) << b.log();
    ASSERT_EQ(b.stop(), 0) << b.log();
    // Nothing is left out here: the blob and the malformed message must arrive like the rest.
    EXPECT_EQ(capturedPayloads(b.data()), expectB);
}

}  // namespace
