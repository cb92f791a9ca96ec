// Raw capture in the recorder: every datagram a recording receives, bit for bit,
// in a .pcap beside the dump file, with the kernel's receive time and both ends.

#include "CommandLine.h"
#include "RawCaptureReader.h"
#include "ThreadedStream.h"
#include "ofApp.h"
#include "ofUtils.h"
#include "ofxOscReceiver.h"
#include "raw_capture_read.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

using testsupport::CapturedRecord;
using testsupport::loopback;
using testsupport::readCapture;
using testsupport::wallNanoseconds;

using namespace std::string_literals;
using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::everyByte;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

// What a recording is sent: which of the two data ports, and the datagram.
struct Sent {
    int portIndex;
    std::string bytes;
};

std::vector<Sent> datagramTable()
{
    std::vector<Sent> table;
    {
        Packet p;
        *p << osc::BeginMessage("/every/tag") << 7 << osc::int64(-1234567890123LL) << 1234.5678f << 0.10000000000000001
           << 'A' << osc::RgbaColor(0x11223344) << osc::MidiMessage(0x90407F00) << osc::TimeTag(0x0123456789ABCDEFULL)
           << "text" << osc::Symbol("sym") << osc::Blob("\x01\x02\x03", 3) << true << false << osc::OscNil
           << osc::Infinitum << osc::BeginArray << 1 << "in" << osc::EndArray << osc::EndMessage;
        table.push_back({0, p.bytes()});
    }
    {
        Packet p;
        *p << osc::BeginMessage("/doubles") << 1234.5678901234567 << 2.2250738585072014e-308 << -1.7976931348623157e308
           << 16777217.0f << osc::EndMessage;
        table.push_back({1, p.bytes()});
    }
    {
        const std::string bytes = everyByte();
        Packet p;
        *p << osc::BeginMessage("/blob")
           << osc::Blob(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size())) << osc::EndMessage;
        table.push_back({0, p.bytes()});
    }
    {
        Packet p;
        *p << osc::BeginBundle(osc::TimeTag(0xDEADBEEF00000001ULL)) << osc::BeginMessage("/outer") << 1
           << osc::EndMessage << osc::BeginBundle(osc::TimeTag(1)) << osc::BeginMessage("/inner") << 2.5
           << osc::EndMessage << osc::EndBundle << osc::EndBundle;
        table.push_back({1, p.bytes()});
    }
    table.push_back({0, "/bad\0\0\0\0,i\0\0\x01\x02"s});  // the integer is cut short
    table.push_back({1, testsupport::addressOnly("/bare")});
    table.push_back({0, ""});  // an empty datagram
    {
        // 8 bytes of address, 4 of type tags, 4 of blob size and 4984 of blob: 5000 in all.
        std::string blob(4984, '\0');
        for (std::size_t i = 0; i < blob.size(); ++i)
            blob[i] = static_cast<char>(i * 7);
        Packet p;
        *p << osc::BeginMessage("/big")
           << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size())) << osc::EndMessage;
        table.push_back({1, p.bytes()});
    }
    table.push_back({1, "#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\x40"s});  // an element longer than the bundle
    return table;
}

// A recorder on two data ports (base + 100, base + 101) and a control port, started by /START.
class RawRecorder {
public:
    // raw: "flag" for --raw, "setting" for <raw value="1"/>, "off" for neither.
    RawRecorder(int base, const std::string& raw) : base(base), raw(raw) { }

    int port(int index) const { return base + 100 + index; }

    void start()
    {
        std::string config = testsupport::configuration(control(), base, 1, 1);
        if (raw == "setting")
            config.insert(config.rfind("</zentrel>"), "<raw value=\"1\"/>");
        testsupport::writeFile(app.dataDir() + "/configuration.xml", config);
        app.start(raw == "flag" ? std::vector<std::string>{"--raw"} : std::vector<std::string>{});
        ASSERT_TRUE(waitFor(
            [&] {
                return testsupport::udpPortsBound(app.pid(), {control(), port(0), port(1)});
            },
            10s))
            << app.stderrText();
        Packet p;
        *p << osc::BeginMessage("/START") << osc::EndMessage;
        UdpSender().send(control(), p.bytes());
        // The recording line, or the line saying why a file of it could not be created.
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string err = app.stderrText();
                return err.find("zentrel: recording to ") != std::string::npos
                    || err.find("ThreadedStream: unable to create ") != std::string::npos;
            },
            5s))
            << app.stderrText();
    }

    // Sends the table in order, then waits until the recorder has taken every datagram.
    void send(const UdpSender& sender, const std::vector<Sent>& table)
    {
        for (const Sent& d : table)
            sender.send(port(d.portIndex), d.bytes);
        std::this_thread::sleep_for(200ms);
    }

    std::vector<std::string> files(const std::string& suffix) const
    {
        return testsupport::listFiles(app.dataDir(), suffix);
    }
    std::string dataFile(const std::string& name) const { return app.dataDir() + "/" + name; }

    TempDir dir;
    AppProcess app{dir};

private:
    int control() const { return base + 50; }
    int base;
    std::string raw;
};

// The dump's records with the milliseconds field blanked and the ports one after the other,
// each in its order: all that may differ between two runs (two receive threads interleave).
std::vector<std::string> timelessRecords(const std::string& dump)
{
    std::vector<std::string> out;
    for (const std::string& record : testsupport::dumpRecords(dump)) {
        std::size_t first = record.find('\0');
        std::size_t second = record.find('\0', first + 1);
        out.push_back(record.substr(0, first + 1) + "ms" + record.substr(second));
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find('\0')) < b.substr(0, b.find('\0'));
    });
    return out;
}

TEST(RecorderRaw, PcapHoldsEveryDatagramAsSentWithKernelTimeAndBothEnds)
{
    RawRecorder recorder(24100, "flag");
    ASSERT_NO_FATAL_FAILURE(recorder.start());
    const std::vector<Sent> table = datagramTable();
    UdpSender sender;
    const std::int64_t before = wallNanoseconds();
    recorder.send(sender, table);
    const std::int64_t after = wallNanoseconds();
    EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();

    const auto dumps = recorder.files(".oscdump");
    const auto pcaps = recorder.files(".pcap");
    ASSERT_EQ(dumps.size(), 1u);
    ASSERT_EQ(pcaps.size(), 1u);
    EXPECT_EQ(pcaps[0], dumps[0].substr(0, dumps[0].size() - 8) + ".pcap") << "same stem";

    const std::vector<CapturedRecord> records = readCapture(recorder.dataFile(pcaps[0]));
    ASSERT_EQ(records.size(), table.size());
    // In order per port; the two ports' records may interleave either way.
    std::map<int, std::vector<std::string>> sentPerPort, capturedPerPort;
    for (const Sent& d : table)
        sentPerPort[recorder.port(d.portIndex)].push_back(d.bytes);
    for (const CapturedRecord& r : records) {
        capturedPerPort[r.destination.port].push_back(r.payload);
        EXPECT_GE(r.time, before);
        EXPECT_LE(r.time, after);
        EXPECT_EQ(r.source.address, loopback);
        EXPECT_EQ(r.source.port, sender.localPort());
        EXPECT_EQ(r.destination.address, loopback);
        EXPECT_EQ(r.checksum, zentrel::dump::UdpChecksum::Good);
    }
    EXPECT_EQ(capturedPerPort, sentPerPort);

    const std::string err = recorder.app.stderrText();
    EXPECT_NE(err.find("; data/" + pcaps[0] + ": " + std::to_string(table.size()) + " datagrams\n"), std::string::npos)
        << err;

    // tcpdump reads it: one line per datagram.
    const std::string command = "tcpdump -nn -r '" + recorder.dataFile(pcaps[0]) + "' 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::size_t lines = 0;
        for (int c; (c = std::fgetc(pipe)) != EOF;)
            lines += c == '\n';
        if (::pclose(pipe) == 0) {
            EXPECT_EQ(lines, table.size());
        }
    }
}

TEST(RecorderRaw, OffWritesNoPcapAndTheSameDumpAsOn)
{
    const std::vector<Sent> table = datagramTable();
    UdpSender sender;  // one sender: its port is in every record
    std::map<std::string, std::vector<std::string>> dumps;
    for (const std::string raw : {"off", "setting"}) {
        RawRecorder recorder(24300, raw);
        ASSERT_NO_FATAL_FAILURE(recorder.start());
        recorder.send(sender, table);
        EXPECT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
        const auto names = recorder.files(".oscdump");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(recorder.files(".pcap").size(), raw == "off" ? 0u : 1u) << raw;
        EXPECT_EQ(recorder.app.stderrText().find(".pcap") == std::string::npos, raw == "off")
            << recorder.app.stderrText();
        dumps[raw] = timelessRecords(testsupport::readFile(recorder.dataFile(names[0])));
    }
    EXPECT_EQ(dumps["off"].size(), 7u) << "every message of the table, none of the malformed or empty datagrams";
    EXPECT_EQ(dumps["off"], dumps["setting"]);
}

// ---- a raw capture that cannot be stored ----

std::size_t lineCount(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(RawFault, PcapThatCannotBeCreatedOrWrittenGivesOneLineAndExitStatusOne)
{
    struct Case {
        const char* name;
        const char* mountOptions;
        int base;
        const char* line;    // the one failure line
        const char* closed;  // how the closed line ends for the pcap
    } cases[] = {
        // The folder, configuration.xml and the dump file use every inode there is.
        {"no_inode_left", "size=1m,nr_inodes=3", 24500, "ThreadedStream: unable to create raw capture file data/out_",
            " datagrams received, 0 stored; incomplete: No space left on device\n"},
        // Blobs are not in the dump: the pcap fills the disk, the dump stays small.
        {"disk_full", "size=64k", 24700, "ThreadedStream: unable to write raw capture file data/out_",
            " stored; incomplete: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawRecorder recorder(c.base, "flag");
        const std::string data = recorder.app.dataDir();
        if (::mount("tmpfs", data.c_str(), "tmpfs", 0, c.mountOptions) != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{data};
        ASSERT_NO_FATAL_FAILURE(recorder.start());

        UdpSender sender;
        // The failure line comes before the recorders get the stream: probes until one is in the dump.
        int probes = 0;
        const bool stored = waitFor(
            [&] {
                Packet probe;
                *probe << osc::BeginMessage("/probe") << osc::EndMessage;
                sender.send(recorder.port(0), probe.bytes());
                ++probes;
                const auto dumps = recorder.files(".oscdump");
                return !dumps.empty() && !testsupport::readFile(recorder.dataFile(dumps[0])).empty();
            },
            5s);
        ASSERT_TRUE(stored) << recorder.app.stderrText();
        const std::string blob(4000, 'b');
        constexpr int fills = 40;
        for (int i = 0; i < fills; ++i) {
            Packet p;
            *p << osc::BeginMessage("/fill") << i
               << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size())) << osc::EndMessage;
            sender.send(recorder.port(i % 2), p.bytes());
            if (i % 10 == 9)
                std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(recorder.app.terminate(), 1);
        const int sent = probes + fills;
        const std::string err = recorder.app.stderrText();
        EXPECT_EQ(lineCount(err, "ThreadedStream: "), 1u) << err;
        EXPECT_EQ(lineCount(err, c.line), 1u) << err;
        EXPECT_NE(err.find(".pcap: No space left on device\n"), std::string::npos) << err;
        EXPECT_NE(err.find(c.closed), std::string::npos) << err;
        EXPECT_NE(err.find(".pcap: " + std::to_string(sent) + " datagrams received, "), std::string::npos) << err;
        // The dump has every record all the same.
        const auto dumps = recorder.files(".oscdump");
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(testsupport::dumpRecords(testsupport::readFile(recorder.dataFile(dumps[0]))).size(),
            static_cast<std::size_t>(sent));
        EXPECT_NE(err.find("oscdump: " + std::to_string(sent) + " records, "), std::string::npos) << err;
        EXPECT_EQ(err.find("zentrel: recording to ") == std::string::npos,
            std::string(c.line).find("create") != std::string::npos)
            << "said only once both files exist: " << err;
    }
}

}  // namespace
