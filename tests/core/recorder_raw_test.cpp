// Raw capture in the recorder: every datagram a recording receives, bit for bit,
// in a .pcap beside the dump file, with the kernel's receive time and both ends.

#include "CommandLine.h"
#include "RawCaptureReader.h"
#include "ThreadedStream.h"
#include "ofApp.h"
#include "ofUtils.h"
#include "ofxOscReceiver.h"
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

using namespace std::string_literals;
using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;
using zentrel::dump::RawCaptureReader;
using zentrel::dump::RawCaptureRecord;

namespace {

constexpr std::uint32_t loopback = 0x7F000001;

// Nanoseconds since 1970 on the clock the kernel stamps datagrams with.
std::int64_t wallNanoseconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::string everyByte()
{
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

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
        *p << osc::BeginMessage("/every/tag") << 7 << osc::int64(-1234567890123LL) << 1234.5678f
           << 0.10000000000000001 << 'A' << osc::RgbaColor(0x11223344) << osc::MidiMessage(0x90407F00)
           << osc::TimeTag(0x0123456789ABCDEFULL) << "text" << osc::Symbol("sym") << osc::Blob("\x01\x02\x03", 3)
           << true << false << osc::OscNil << osc::Infinitum << osc::BeginArray << 1 << "in" << osc::EndArray
           << osc::EndMessage;
        table.push_back({0, p.bytes()});
    }
    {
        Packet p;
        *p << osc::BeginMessage("/doubles") << 1234.5678901234567 << 2.2250738585072014e-308
           << -1.7976931348623157e308 << 16777217.0f << osc::EndMessage;
        table.push_back({1, p.bytes()});
    }
    {
        const std::string bytes = everyByte();
        Packet p;
        *p << osc::BeginMessage("/blob") << osc::Blob(bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size()))
           << osc::EndMessage;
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
    table.push_back({0, ""});                              // an empty datagram
    {
        // 8 bytes of address, 4 of type tags, 4 of blob size and 4984 of blob: 5000 in all.
        std::string blob(4984, '\0');
        for (std::size_t i = 0; i < blob.size(); ++i)
            blob[i] = static_cast<char>(i * 7);
        Packet p;
        *p << osc::BeginMessage("/big") << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size()))
           << osc::EndMessage;
        table.push_back({1, p.bytes()});
    }
    table.push_back({1, "#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\x40"s});  // an element longer than the bundle
    return table;
}

struct CapturedRecord {
    std::int64_t time;
    zentrel::dump::RawEndpoint source, destination;
    std::string payload;
    zentrel::dump::UdpChecksum checksum;
};

// Every record of a pcap file; a failure for any problem or read error.
std::vector<CapturedRecord> readCapture(const std::string& path)
{
    std::vector<CapturedRecord> records;
    RawCaptureReader reader;
    EXPECT_TRUE(reader.open(path)) << path << ": " << reader.getLastError();
    RawCaptureRecord r;
    for (int guard = 0; guard < 100000; ++guard) {
        RawCaptureReader::Status status = reader.next(r);
        if (status == RawCaptureReader::Status::End)
            break;
        EXPECT_EQ(status, RawCaptureReader::Status::Datagram) << describe(r.problem) << reader.getLastError();
        if (status != RawCaptureReader::Status::Datagram)
            break;
        EXPECT_EQ(r.payloadSize, r.originalPayloadSize);
        records.push_back({r.time.seconds * 1000000000 + r.time.nanoseconds, r.source, r.destination,
                           std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize), r.udpChecksum});
    }
    return records;
}

// A recorder on two data ports (base + 100, base + 101) and a control port, started by /START.
class RawRecorder {
public:
    // raw: "flag" for --raw, "setting" for <raw value="1"/>, "off" for neither.
    RawRecorder(int base, const std::string& raw) : base(base), raw(raw) {}

    int port(int index) const { return base + 100 + index; }

    void start()
    {
        std::string config = testsupport::configuration(control(), base, 1, 1);
        if (raw == "setting")
            config.insert(config.rfind("</zentrel>"), "<raw value=\"1\"/>");
        testsupport::writeFile(app.dataDir() + "/configuration.xml", config);
        app.start(raw == "flag" ? std::vector<std::string>{"--raw"} : std::vector<std::string>{});
        ASSERT_TRUE(waitFor([&] { return testsupport::udpPortsBound(app.pid(), {control(), port(0), port(1)}); }, 10s))
            << app.stderrText();
        Packet p;
        *p << osc::BeginMessage("/START") << osc::EndMessage;
        UdpSender().send(control(), p.bytes());
        ASSERT_TRUE(waitFor([&] { return app.stderrText().find("zentrel: recording to ") != std::string::npos; }, 5s))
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
    RawRecorder recorder(46000, "flag");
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
        RawRecorder recorder(46200, raw);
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

// ---- names ----

class RawStream : public ::testing::Test {
protected:
    void SetUp() override { ofSetDataPathRoot(dir.path() + "/data"); }
    void TearDown() override { ofSetDataPathRoot(""); }
    std::string data(const std::string& name) const { return dir.path() + "/data/" + name; }
    TempDir dir;
};

TEST_F(RawStream, AStemTakenByEitherFileMovesBothToTheNextNumber)
{
    struct Case {
        const char* name;
        std::vector<std::string> taken;  // suffixes after the stem of each second around now
        std::string expected;            // what comes after the stem in both new names
    } cases[] = {
        {"dump_taken", {".oscdump"}, "_1"},
        {"pcap_taken", {".pcap"}, "_1"},
        {"first_and_pcap_of_1_taken", {".oscdump", "_1.pcap"}, "_2"},
        {"pcap_and_dump_of_1_taken", {".pcap", "_1.oscdump"}, "_2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() + "/data");
        std::filesystem::create_directories(dir.path() + "/data");
        std::set<std::string> before;
        std::time_t now = std::time(nullptr);
        for (int delta = -1; delta <= 3; ++delta) {
            std::time_t t = now + delta;
            std::tm parts{};
            localtime_r(&t, &parts);
            std::string name = ThreadedStream::makeFileName(
                {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec});
            const std::string stem = name.substr(0, name.size() - 8);
            for (const std::string& suffix : c.taken) {
                testsupport::writeFile(data(stem + suffix), "keep " + stem + suffix);
                before.insert(stem + suffix);
            }
        }
        ThreadedStream stream(true);
        stream.open();
        stream.close();
        EXPECT_FALSE(stream.failed());
        const std::string& made = stream.filename;
        ASSERT_GT(made.size(), 8u + c.expected.size());
        const std::string stem = made.substr(0, made.size() - 8 - c.expected.size());
        EXPECT_EQ(made, stem + c.expected + ".oscdump");
        EXPECT_EQ(stream.rawFilename, stem + c.expected + ".pcap");

        std::set<std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/data"))
            after.insert(entry.path().filename().string());
        std::set<std::string> expected = before;
        expected.insert(stream.filename);
        expected.insert(stream.rawFilename);
        EXPECT_EQ(after, expected) << "no file left behind for a stem passed over";
        for (const std::string& name : before)
            EXPECT_EQ(testsupport::readFile(data(name)), "keep " + name);
    }
}

TEST_F(RawStream, EveryDatagramPushedBeforeCloseIsInThePcapInOrderPerProducer)
{
    ThreadedStream stream(true);
    stream.open();
    constexpr int producers = 4;
    constexpr std::uint32_t perProducer = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
        threads.emplace_back([&stream, t] {
            unsigned char payload[64];
            for (std::uint32_t n = 0; n < perProducer; ++n) {
                zentrel::dump::RawDatagram d;
                d.received = {1700000000 + n, n};
                d.source = {loopback, static_cast<std::uint16_t>(40000 + t)};
                d.destination = {loopback, 25100};
                d.size = d.originalSize = 8 + n % 50;  // sizes vary, so a record cut or merged shows
                std::memcpy(payload, &n, sizeof n);
                std::memset(payload + sizeof n, t, sizeof payload - sizeof n);
                stream.pushRaw(d, payload);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    stream.close();
    EXPECT_FALSE(stream.failed());
    EXPECT_EQ(stream.rawDatagramCount(), producers * perProducer);

    std::map<int, std::uint32_t> next;
    std::size_t count = 0;
    for (const CapturedRecord& r : readCapture(data(stream.rawFilename))) {
        const int t = r.source.port - 40000;
        ASSERT_GE(r.payload.size(), sizeof(std::uint32_t));
        std::uint32_t n = 0;
        std::memcpy(&n, r.payload.data(), sizeof n);
        ASSERT_EQ(n, next[t]) << "producer " << t;
        ++next[t];
        EXPECT_EQ(r.payload.size(), 8 + n % 50);
        EXPECT_EQ(r.payload.substr(sizeof n), std::string(r.payload.size() - sizeof n, static_cast<char>(t)));
        EXPECT_EQ(r.time, (1700000000 + std::int64_t{n}) * 1000000000 + n);
        ++count;
    }
    EXPECT_EQ(count, std::size_t{producers} * perProducer);
    EXPECT_EQ(testsupport::readFile(data(stream.filename)), "") << "raw datagrams are no dump records";
}

// ---- turning it on ----

TEST(RawSwitch, CommandLineAndSettingTurnItOn)
{
    const char* plain[] = {"zentrel"};
    const char* flag[] = {"zentrel", "--raw"};
    const char* valued[] = {"zentrel", "--raw=1"};
    EXPECT_FALSE(parseCommandLine(1, plain).raw);
    EXPECT_TRUE(parseCommandLine(2, flag).raw);
    EXPECT_EQ(parseCommandLine(2, valued).action, CommandLine::Action::usageError);

    struct Case {
        const char* element;  // inside <zentrel>, beside the other four settings
        bool forced;
        bool expected;
    } cases[] = {
        {"", false, false},
        {"<raw value=\"1\"/>", false, true},
        {"<raw value=\"0\"/>", false, false},
        {"<raw value=\"on\"/>", false, false},
        {"<raw/>", false, false},
        {"<raw value=\"0\"/>", true, true},
        {"", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + (c.forced ? " with --raw" : ""));
        TempDir dir;
        std::string config = testsupport::configuration(0, 30000, 0, 1);
        config.insert(config.rfind("</zentrel>"), c.element);
        testsupport::writeFile(dir.file("configuration.xml"), config);
        ofSetDataPathRoot(dir.path());
        ofApp app;
        app.rawForced = c.forced;
        EXPECT_TRUE(app.loadSettings());
        EXPECT_EQ(app.rawCapture, c.expected);
        ofSetDataPathRoot("");
    }
    ofSetDataPathRoot("/nonexistent-zentrel-folder");
    ofApp fallback;
    fallback.rawForced = true;
    EXPECT_FALSE(fallback.loadSettings());
    EXPECT_TRUE(fallback.rawCapture) << "--raw also holds without a configuration file";
    ofSetDataPathRoot("");
}

// ---- the receive hook ----

class DatagramTap : public ofxOscReceiver {
public:
    ~DatagramTap() override { stop(); }
    std::vector<std::pair<zentrel::dump::RawDatagram, std::string>> taken() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }

protected:
    void ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen.emplace_back(datagram, std::string(reinterpret_cast<const char*>(payload), datagram.size));
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<zentrel::dump::RawDatagram, std::string>> seen;
};

TEST(RawReceiveHook, SeesEveryDatagramOnlyWhenRawCaptureIsOn)
{
    const std::vector<std::string> datagrams = {testsupport::addressOnly("/ok"), "", "junk", std::string(4000, 'x')};
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        DatagramTap tap;
        tap.setRawCapture(on);
        const int port = testsupport::freeUdpPort();
        ASSERT_TRUE(tap.setup(port)) << tap.getLastError();
        UdpSender sender;
        const std::int64_t before = wallNanoseconds();
        for (const std::string& d : datagrams)
            sender.send(port, d);
        ASSERT_TRUE(waitFor([&] { return tap.getReceivedCount() == datagrams.size(); }, 5s));
        const std::int64_t after = wallNanoseconds();
        tap.stop();
        const auto seen = tap.taken();
        if (!on) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), datagrams.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& [meta, bytes] = seen[i];
            EXPECT_EQ(bytes, datagrams[i]);
            EXPECT_EQ(meta.originalSize, datagrams[i].size());
            const std::int64_t time = meta.received.seconds * 1000000000 + meta.received.nanoseconds;
            EXPECT_GE(time, before);
            EXPECT_LE(time, after);
            EXPECT_EQ(meta.source.address, loopback);
            EXPECT_EQ(meta.source.port, sender.localPort());
            EXPECT_EQ(meta.destination.address, loopback);
            EXPECT_EQ(meta.destination.port, port);
        }
        EXPECT_EQ(tap.getRejectedCount(), 3u) << "the empty and the two malformed ones, as without the hook";
    }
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
        {"no_inode_left", "size=1m,nr_inodes=3", 46400, "ThreadedStream: unable to create raw capture file data/out_",
         " 0 datagrams, incomplete: No space left on device\n"},
        // Blobs are not in the dump: the pcap fills the disk, the dump stays small.
        {"disk_full", "size=64k", 46600, "ThreadedStream: unable to write raw capture file data/out_",
         " datagrams, incomplete: No space left on device\n"},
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
        const std::string blob(4000, 'b');
        constexpr int sent = 40;
        for (int i = 0; i < sent; ++i) {
            Packet p;
            *p << osc::BeginMessage("/fill") << i << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size()))
               << osc::EndMessage;
            sender.send(recorder.port(i % 2), p.bytes());
            if (i % 10 == 9)
                std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(recorder.app.terminate(), 1);
        const std::string err = recorder.app.stderrText();
        EXPECT_EQ(lineCount(err, "ThreadedStream: "), 1u) << err;
        EXPECT_EQ(lineCount(err, c.line), 1u) << err;
        EXPECT_NE(err.find(".pcap: No space left on device\n"), std::string::npos) << err;
        EXPECT_NE(err.find(c.closed), std::string::npos) << err;
        // The dump has every record all the same.
        const auto dumps = recorder.files(".oscdump");
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(testsupport::dumpRecords(testsupport::readFile(recorder.dataFile(dumps[0]))).size(),
                  static_cast<std::size_t>(sent));
        EXPECT_NE(err.find("oscdump: " + std::to_string(sent) + " records, "), std::string::npos) << err;
    }
}

} // namespace
