// Raw capture below the recorder: the pcap's name beside the dump and the order of its
// datagrams in the stream, the switches that turn it on, the receiver's datagram hook.

#include "CommandLine.h"
#include "RawCaptureReader.h"
#include "ThreadedStream.h"
#include "ofApp.h"
#include "ofUtils.h"
#include "ofxOscReceiver.h"
#include "raw_capture_read.h"
#include "test_support.h"

#include <gtest/gtest.h>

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

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

// ---- names ----

class RawStream : public ::testing::Test {
protected:
    // The streams write into a subfolder of the TempDir, so a test can delete and recreate that
    // folder between cases while the TempDir itself stays.
    std::string folder() const { return dir.path() + "/data"; }
    std::string data(const std::string& name) const { return dir.path() + "/data/" + name; }
    TempDir dir;
};

TEST_F(RawStream, AStemTakenByEitherFileMovesBothToTheNextNumber)
{
    // A number is free only when neither file has it. With the plain .oscdump and _1.pcap taken,
    // the plain name fails on the dump and _1 fails on the pcap although _1.oscdump is free, so
    // both files get _2.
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
        // The names hold the time to the second, and the clock can tick before the stream picks
        // its own. Taking five stems, from one second before now to three after, makes the stream
        // meet a taken one in whichever of those seconds it is named.
        for (int delta = -1; delta <= 3; ++delta) {
            std::time_t t = now + delta;
            std::tm parts{};
            localtime_r(&t, &parts);
            std::string name = ThreadedStream::makeFileName(
                {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec});
            // The 8 characters cut off are ".oscdump".
            const std::string stem = name.substr(0, name.size() - 8);
            for (const std::string& suffix : c.taken) {
                // Each file holds its own name, so the check at the end of the case notices one
                // that was overwritten or truncated.
                testsupport::writeFile(data(stem + suffix), "keep " + stem + suffix);
                before.insert(stem + suffix);
            }
        }
        ThreadedStream stream(folder(), true);
        stream.open();
        stream.close();
        EXPECT_FALSE(stream.failed());
        const std::string& made = stream.filename;
        // Without this a short or empty name would make the unsigned subtraction below wrap
        // around.
        ASSERT_GT(made.size(), 8u + c.expected.size());
        // The second the stream chose is not known, so the stem is taken from its name by length:
        // for "_1" the last 2 + 8 characters go. A name lacking the number would lose two
        // characters of its time here and fail the comparison that follows.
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
    ThreadedStream stream(folder(), true);
    stream.open();
    constexpr int producers = 4;
    constexpr std::uint32_t perProducer = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
        threads.emplace_back([&stream, t] {
            // Sizes run from 8 to 57 bytes (8 + 49), so 64 hold the largest. The buffer is
            // refilled for the next datagram right after pushRaw, which must therefore be done
            // with the bytes when it returns.
            unsigned char payload[64];
            for (std::uint32_t n = 0; n < perProducer; ++n) {
                zentrel::dump::RawDatagram d;
                // All producers use the same times, one second apart, so time cannot tell them
                // apart; the source port does. Order is therefore checked for each producer alone.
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
    // Every push has to be over before close, or the totals below would not be fixed.
    for (auto& t : threads)
        t.join();
    stream.close();
    EXPECT_FALSE(stream.failed());
    EXPECT_EQ(stream.rawDatagramCount(), producers * perProducer);

    // A producer's entry starts at 0 on first use, so its first record must carry number 0 and
    // each later one the next number.
    std::map<int, std::uint32_t> next;
    std::size_t count = 0;
    for (const CapturedRecord& r : readCapture(data(stream.rawFilename))) {
        const int t = r.source.port - 40000;
        // Guards the four-byte copy and the substr below, which throws if it starts past the end.
        ASSERT_GE(r.payload.size(), sizeof(std::uint32_t));
        std::uint32_t n = 0;
        std::memcpy(&n, r.payload.data(), sizeof n);
        ASSERT_EQ(n, next[t]) << "producer " << t;
        ++next[t];
        EXPECT_EQ(r.payload.size(), 8 + n % 50);
        EXPECT_EQ(r.payload.substr(sizeof n), std::string(r.payload.size() - sizeof n, static_cast<char>(t)));
        // For n = 7 this is 1700000007 seconds and 7 nanoseconds, or 1700000007000000007; the sum
        // is widened to 64 bits before it is multiplied.
        EXPECT_EQ(r.time, (1700000000 + std::int64_t{n}) * 1000000000 + n);
        ++count;
    }
    // The running numbers show a gap or a repeat but not records missing at a producer's end; the
    // total does.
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

    // Only the value "1" turns the setting on; "on", a missing value and a missing element leave
    // it off without making loadSettings fail. The forced flag wins even over "0".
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
        // Puts the element last inside the root, just before its closing tag.
        config.insert(config.rfind("</zentrel>"), c.element);
        testsupport::writeFile(dir.file("configuration.xml"), config);
        ofSetDataPathRoot(dir.path());
        ofApp app;
        // Set before loadSettings, which works out rawCapture from the flag and the file together.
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
    // Stops receiving while the mutex and the list still exist: they are destroyed before the base
    // class destructor runs, and a datagram delivered in between would use them.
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
        // Copies the bytes during the call, by size, so zero bytes are kept and an empty datagram
        // becomes an empty string.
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
        // The count includes rejected datagrams, so it reaches four with the hook off too. The
        // empty list then means that the hook was not called, not that nothing had arrived.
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
            // The kernel's stamp comes from the same clock as before and after, so it must lie
            // between them.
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

}  // namespace
