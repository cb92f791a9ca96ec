// The application object run headless: settings, the recorder grid, the
// control commands and the status text.

#include "settings_document_cases.h"
#include "ofApp.h"
#include "ofAppRunner.h"
#include "ofUtils.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::string_literals;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::configuration;

namespace {


class AppTest : public ::testing::Test {
protected:
    void SetUp() override { ofSetDataPathRoot(dataDir()); }
    void TearDown() override
    {
        app.exit();
        ofSetDataPathRoot("");
    }
    std::string dataDir() const { return dir.path() + "/data"; }
    void configure(const std::string& content) { testsupport::writeFile(dataDir() + "/configuration.xml", content); }
    // Runs setup with standard output and error captured; returns standard error.
    std::string setupQuietly()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        app.setup();
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return err;
    }
    std::vector<std::string> dumpFiles() const { return testsupport::listFiles(dataDir(), ".oscdump"); }

    TempDir dir;
    ofApp app;
};

// ---- settings ----

class AppSettingsDocuments : public ::testing::TestWithParam<settings_cases::DocCase> {};

TEST_P(AppSettingsDocuments, LoadSettingsReadsTheFourValues)
{
    const auto& c = GetParam();
    TempDir dir;
    ofSetDataPathRoot(dir.path());
    ASSERT_TRUE(settings_cases::placeConfiguration(c, dir.path()));
    ofApp app;
    testing::internal::CaptureStderr();
    bool loaded = app.loadSettings();
    std::string err = testing::internal::GetCapturedStderr();
    ofSetDataPathRoot("");
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(app.controlPort, c.control);
    EXPECT_EQ(app.dataPort, c.data);
    EXPECT_EQ(app.skeletonNum, c.skeletons);
    EXPECT_EQ(app.streamersNum, c.streamers);
    EXPECT_EQ(err, c.stderrText);
    EXPECT_FALSE(app.stream) << "loading the settings starts no recording by itself";
}

INSTANTIATE_TEST_SUITE_P(Documents, AppSettingsDocuments,
                         ::testing::ValuesIn(settings_cases::settingsDocumentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the recorder grid ----

struct GridCase {
    const char* name;
    int dataPort, skeletons, streamers;
    int expectedCount;
    std::vector<std::int64_t> listening;  // ports that must be bound, in array order
    int expectedHeight;
    const char* stderrPart;                // expected in standard error, or ""
};

class AppGrid : public AppTest, public ::testing::WithParamInterface<GridCase> {};

TEST_P(AppGrid, RecordersFollowTheGrid)
{
    const GridCase& c = GetParam();
    configure(configuration(0, c.dataPort, c.skeletons, c.streamers));
    std::string err = setupQuietly();

    EXPECT_EQ(app.recorderCount, c.expectedCount);
    EXPECT_EQ(ofGetWidth(), 350);
    EXPECT_EQ(ofGetHeight(), c.expectedHeight);
    EXPECT_NE(err.find(c.stderrPart), std::string::npos) << err;
    EXPECT_FALSE(app.stream);
    EXPECT_FALSE(app.controlReceiver);
    std::vector<std::int64_t> listening;
    for (int k = 0; k < app.recorderCount; ++k) {
        if (app.recorders[k].isListening())
            listening.push_back(app.recorders[k].port);
        EXPECT_FALSE(app.recorders[k].getStream());
    }
    EXPECT_EQ(listening, c.listening);
    EXPECT_TRUE(dumpFiles().empty()) << "a loaded configuration with control 0 never records";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AppGrid,
    ::testing::Values(
        GridCase{"three_streamers", 30000, 2, 3, 9,
                 {30100, 30101, 30102, 30200, 30201, 30202, 30300, 30301, 30302}, 190, ""},
        GridCase{"one_port_per_streamer", 30400, 0, 3, 3, {30500, 30600, 30700}, 100, ""},
        GridCase{"skeleton_minus_one", 30000, -1, 4, 0, {}, 55,
                 "zentrel: skeletonnum -1 and streamersnum 4 give no port recorders; no port is recorded\n"},
        GridCase{"no_streamers", 30000, 6, 0, 0, {}, 55, "streamersnum 0 give no port recorders"},
        GridCase{"both_negative", 30000, -3, -2, 0, {}, 55,
                 "zentrel: skeletonnum -3 and streamersnum -2 give 4 port recorders; refused, no port is recorded\n"},
        GridCase{"million_phantoms", 30000, -1001, -1000, 0, {}, 55, "give 1000000 port recorders; refused"},
        GridCase{"negative_product_refused", 30000, -5, 2, 0, {}, 55, "refused"},
        GridCase{"port_past_65535", 65430, 1, 1, 2, {65530, 65531}, 85, ""},
        GridCase{"ports_out_of_range", 65500, 1, 1, 2, {}, 85, "data port 65600: outside 1-65535; it is not recorded"},
        GridCase{"negative_base", -200, 1, 1, 2, {}, 85, "data port -100: outside 1-65535"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, UnboundPortIsReportedAndTheOthersListen)
{
    testsupport::UdpSender holder;  // a socket without address reuse holds the first port
    int held = holder.localPort();
    configure(configuration(0, held - 100, 1, 1));
    std::string err = setupQuietly();
    EXPECT_NE(err.find("data port " + std::to_string(held) + ": unable to bind udp socket"), std::string::npos)
        << err;
    EXPECT_FALSE(app.recorders[0].isListening());
    EXPECT_TRUE(app.recorders[1].isListening());
    EXPECT_NE(app.statusText().find(std::to_string(held) + ": unable to bind\n"), std::string::npos);
}

TEST_F(AppTest, ExitWithoutRecordingReleasesTheRecordersOnly)
{
    configure(configuration(0, 30800, 0, 2));
    setupQuietly();
    ASSERT_TRUE(testsupport::udpPortBound(30900));
    app.exit();
    EXPECT_FALSE(app.recorders);
    EXPECT_FALSE(app.stream);
    EXPECT_EQ(app.recorderCount, 2);
    EXPECT_FALSE(testsupport::udpPortBound(30900));
    app.exit();  // a repeated call releases nothing twice
}

// ---- control commands ----

enum class Cmd { Start, Stop, Other, StartWithInt, StartNoTags, Data };

struct ControlCase {
    const char* name;
    std::vector<std::pair<Cmd, std::string>> queued;  // command, or address for Other
    std::vector<bool> recordingAfterFrame;            // one entry per update() call
    std::size_t filesAtEnd;
};

class AppControl : public AppTest, public ::testing::WithParamInterface<ControlCase> {
protected:
    void queue(Cmd cmd, const std::string& address)
    {
        Packet p;
        std::string bytes;
        switch (cmd) {
        case Cmd::Start: *p << osc::BeginMessage("/START") << osc::EndMessage; break;
        case Cmd::Stop: *p << osc::BeginMessage("/STOP") << osc::EndMessage; break;
        case Cmd::Other: *p << osc::BeginMessage(address.c_str()) << osc::EndMessage; break;
        case Cmd::StartWithInt: *p << osc::BeginMessage("/START") << 42 << osc::EndMessage; break;
        case Cmd::StartNoTags: bytes = testsupport::addressOnly("/START"); break;
        case Cmd::Data: break;
        }
        if (bytes.empty())
            bytes = p.bytes();
        app.controlReceiver->ProcessPacket(bytes.data(), static_cast<int>(bytes.size()),
                                           IpEndpointName(127, 0, 0, 1, 9));
    }
};

TEST_P(AppControl, UpdateFollowsTheQueue)
{
    const ControlCase& c = GetParam();
    configure(configuration(31990, 31000, 0, 1));
    setupQuietly();
    ASSERT_TRUE(app.controlReceiver);
    ASSERT_TRUE(app.controlReceiver->isListening()) << app.controlReceiver->getLastError();
    for (const auto& [cmd, address] : c.queued)
        queue(cmd, address);

    testing::internal::CaptureStdout();
    for (std::size_t frame = 0; frame < c.recordingAfterFrame.size(); ++frame) {
        app.update();
        EXPECT_EQ(bool(app.stream), c.recordingAfterFrame[frame]) << "after frame " << frame;
        if (app.stream)
            EXPECT_EQ(app.recorders[0].getStream(), app.stream);
        else
            EXPECT_FALSE(app.recorders[0].getStream());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(app.controlReceiver->hasWaitingMessages()) << "the queue drains in the given frames";
    EXPECT_EQ(dumpFiles().size(), c.filesAtEnd);
}

const std::pair<Cmd, std::string> START{Cmd::Start, ""}, STOP{Cmd::Stop, ""};

INSTANTIATE_TEST_SUITE_P(
    Sequences, AppControl,
    ::testing::Values(
        ControlCase{"start", {START}, {true}, 1},
        ControlCase{"stop_first_after_startup", {STOP, START}, {false, true}, 1},
        ControlCase{"start_start_then_other", {START, START, {Cmd::Other, "/x"}}, {true, true}, 1},
        ControlCase{"start_start_start_takes_frames", {START, START, START, STOP}, {true, true, false}, 1},
        ControlCase{"start_and_stop_in_one_frame", {START, STOP}, {false}, 1},
        ControlCase{"near_miss_addresses",
                    {{Cmd::Other, "/start"}, {Cmd::Other, "/START/"}, {Cmd::Other, "/START "},
                     {Cmd::Other, "/ST*RT"}, {Cmd::Other, "/STAR"}, {Cmd::Other, "/STOPP"}},
                    {false},
                    0},
        ControlCase{"start_with_int_argument", {{Cmd::StartWithInt, ""}}, {true}, 1},
        ControlCase{"start_without_type_tags", {{Cmd::StartNoTags, ""}}, {true}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, StopThenStartInOneFrameClosesAndOpensANewFile)
{
    configure(configuration(31991, 31100, 0, 1));
    setupQuietly();
    testing::internal::CaptureStdout();
    app.startRecording();
    std::string first = app.stream->filename;
    Packet stop, start;
    *stop << osc::BeginMessage("/STOP") << osc::EndMessage;
    *start << osc::BeginMessage("/START") << osc::EndMessage;
    for (const auto& bytes : {stop.bytes(), start.bytes()})
        app.controlReceiver->ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName());
    app.update();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app.stream);
    EXPECT_NE(app.stream->filename, first);
    EXPECT_EQ(dumpFiles().size(), 2u);
}

TEST_F(AppTest, StartAndStopInOneFrameHoldsOnlyWhatCameBetween)
{
    configure(configuration(31992, 31200, 0, 1));
    setupQuietly();
    Zentrel& recorder = app.recorders[0];
    Packet before, during, start, stop;
    *before << osc::BeginMessage("/before") << osc::EndMessage;
    *during << osc::BeginMessage("/during") << osc::EndMessage;
    *start << osc::BeginMessage("/START") << osc::EndMessage;
    *stop << osc::BeginMessage("/STOP") << osc::EndMessage;
    auto deliver = [](ofxOscReceiver& r, const std::string& b) {
        r.ProcessPacket(b.data(), static_cast<int>(b.size()), IpEndpointName(127, 0, 0, 1, 9));
    };
    deliver(recorder, before.bytes());
    app.startRecording();
    deliver(recorder, during.bytes());
    app.stopRecording();
    deliver(recorder, before.bytes());
    auto files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);
    auto records = testsupport::dumpRecords(testsupport::readFile(dataDir() + "/" + files[0]));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::fields(records[0])[4], "/during");
    EXPECT_EQ(recorder.messageCount, 1) << "counts only while recording; not reset by start or stop";
}

TEST_F(AppTest, ControlPortThatCannotBeBoundRunsWithoutRemoteControl)
{
    testsupport::UdpSender holder;
    configure(configuration(holder.localPort(), 31300, 0, 1));
    std::string err = setupQuietly();
    EXPECT_NE(err.find("control port " + std::to_string(holder.localPort()) + ": unable to bind udp socket"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("running without remote control"), std::string::npos);
    ASSERT_TRUE(app.controlReceiver);
    app.update();
    EXPECT_FALSE(app.stream);
}

TEST_F(AppTest, ControlPortOutOfRangeIsReported)
{
    configure(configuration(70000, 31400, 0, 1));
    std::string err = setupQuietly();
    EXPECT_NE(err.find("control port 70000: outside 1-65535; running without remote control"), std::string::npos) << err;
    app.update();
    EXPECT_FALSE(app.stream);
}

// ---- status text ----

TEST_F(AppTest, StatusTextFollowsTheRecordingState)
{
    configure(configuration(31993, 31500, 1, 2));
    setupQuietly();
    EXPECT_EQ(app.statusText(), "control on 31993\nnot recordin\n31600: 0\n31601: 0\n31700: 0\n31701: 0\n");

    testing::internal::CaptureStdout();
    app.startRecording();
    Packet m;
    *m << osc::BeginMessage("/m") << osc::EndMessage;
    for (int i = 0; i < 3; ++i)
        app.recorders[2].ProcessPacket(m.bytes().data(), static_cast<int>(m.bytes().size()), IpEndpointName());
    std::string recording = app.statusText();
    app.stopRecording();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(recording, "control on 31993\nrecording on 31500\nto " + dumpFiles().at(0) +
                             "\n31600: 0\n31601: 0\n31700: 3\n31701: 0\n");
    EXPECT_EQ(app.statusText(), "control on 31993\nnot recordin\n31600: 0\n31601: 0\n31700: 3\n31701: 0\n");
}

TEST_F(AppTest, StatusTextWithoutRecordersOrControlPort)
{
    configure(configuration(-7, 31600, -1, 3));
    setupQuietly();
    EXPECT_EQ(app.statusText(), "control on -7\nnot recordin\n");
}

TEST_F(AppTest, CountsReadWhileReceiveThreadsCount)
{
    configure(configuration(31994, 31700, 1, 1));
    setupQuietly();
    testing::internal::CaptureStdout();
    app.startRecording();
    testsupport::UdpSender sender;
    Packet m;
    *m << osc::BeginMessage("/c") << 1 << osc::EndMessage;
    std::int32_t lastSeen = 0;
    for (int i = 0; i < 200; ++i) {
        sender.send(31800, m.bytes());
        sender.send(31801, m.bytes());
        std::int32_t now = app.recorders[0].messageCount;
        EXPECT_GE(now, lastSeen) << "a counter never goes back";
        lastSeen = now;
        (void)app.statusText();
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return app.recorders[1].messageCount == 200; }));
    app.exit();
    testing::internal::GetCapturedStdout();
}

// ---- capture counters ----

// A stream whose push holds the receive thread until released, then counts.
class HoldingStream : public ThreadedStream {
public:
    void push(const std::string&) override
    {
        for (int i = 0; i < 20000 && !released.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pushed.fetch_add(1);
    }
    std::atomic<bool> released{false};
    std::atomic<int> pushed{0};
};

TEST_F(AppTest, KernelDropsAreExactAndTheWindowAndSummaryAgree)
{
    configure(configuration(32499, 32400, 0, 1));  // one recorder on 32500
    setupQuietly();
    auto holding = std::make_shared<HoldingStream>();
    app.recorders[0].setStream(holding);
    testsupport::UdpSender sender;
    Packet m;
    *m << osc::BeginMessage("/skeleton/joint") << 1 << 2 << 0.5f << 1.5f << 2.5f << osc::EndMessage;
    int sent = 0;
    while (sent < 400000 && testsupport::udpDrops(32500) == 0)
        for (int i = 0; i < 1000; ++i, ++sent)
            sender.send(32500, m.bytes());
    ASSERT_GT(testsupport::udpDrops(32500), 0u) << "the buffer never overflowed";
    holding->released = true;

    // Once the queue is drained: every datagram sent was either recorded or dropped by the kernel.
    std::int64_t recorded = 0;
    std::uint64_t dropped = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
        recorded = app.recorders[0].messageCount;
        dropped = app.recorders[0].getDroppedCount();
        return recorded + static_cast<std::int64_t>(dropped) == sent;
    }, std::chrono::seconds(10))) << "recorded " << recorded << " dropped " << dropped << " sent " << sent;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(holding->pushed.load(), recorded);
    std::string status = app.statusText();
    std::string line = "32500: " + std::to_string(recorded) + " (" + std::to_string(dropped) + " dropped)\n";
    EXPECT_NE(status.find(line), std::string::npos) << status;

    testing::internal::CaptureStderr();
    app.exit();
    std::string summary = testing::internal::GetCapturedStderr();
    std::string counts = "received " + std::to_string(recorded) + ", rejected 0, dropped " + std::to_string(dropped);
    EXPECT_NE(summary.find("zentrel: port 32500: " + counts + "\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("zentrel: total: " + counts + "\n"), std::string::npos) << summary;
}

TEST_F(AppTest, SummaryListsOnlyPortsThatSawSomethingThenTheTotal)
{
    configure(configuration(0, 32600, 2, 1));  // 32700 to 32702, never recording
    setupQuietly();
    testsupport::UdpSender sender;
    Packet m;
    *m << osc::BeginMessage("/m") << osc::EndMessage;
    sender.send(32700, m.bytes());
    sender.send(32702, m.bytes());
    sender.send(32702, "/bad");
    ASSERT_TRUE(testsupport::waitFor([&] {
        return app.recorders[0].getReceivedCount() == 1 && app.recorders[2].getReceivedCount() == 2;
    }));
    testing::internal::CaptureStderr();
    app.exit();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zentrel: port 32700: received 1, rejected 0, dropped 0\n"
              "zentrel: port 32702: received 2, rejected 1, dropped 0\n"
              "zentrel: total: received 3, rejected 1, dropped 0\n");
    EXPECT_EQ(app.statusText().find("dropped"), std::string::npos);
}

TEST_F(AppTest, ControlPortOnADataPortOrHeldElsewhereGetsItsLine)
{
    configure(configuration(32801, 32700, 1, 1));  // data ports 32800, 32801
    std::string err = setupQuietly();
    EXPECT_NE(err.find("zentrel: control port 32801: also a data port; datagrams may go to its recorder instead of here\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("also bound by another program"), std::string::npos) << err;
    app.exit();

    ofxOscReceiver other;  // another program's socket, with address reuse
    ASSERT_TRUE(other.setup(32900));
    configure(configuration(32900, 32900, 0, 1));  // control 32900, data port 33000
    ofApp second;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    second.setup();
    err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("zentrel: control port 32900: also bound by another program; datagrams may go to it instead "
                       "of here\n"),
              std::string::npos)
        << err;
    second.exit();
}

TEST_F(AppTest, LargeMessageIsRecorded)
{
    configure(configuration(33099, 33000, 0, 1));  // one recorder on 33100
    setupQuietly();
    testing::internal::CaptureStdout();
    app.startRecording();
    std::string text(65000 - 16, 'z');
    std::string bytes = "/big\0\0\0\0,s\0\0"s + text;
    bytes.resize(65000, '\0');
    testsupport::UdpSender().send(33100, bytes);
    ASSERT_TRUE(testsupport::waitFor([&] { return app.recorders[0].messageCount == 1; }));
    std::string file = dumpFiles().at(0);
    app.exit();
    testing::internal::GetCapturedStdout();
    auto records = testsupport::dumpRecords(testsupport::readFile(dataDir() + "/" + file));
    ASSERT_EQ(records.size(), 1u);
    auto f = testsupport::fields(records[0]);
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(f[4], "/big");
    EXPECT_EQ(f[5], "s");
    EXPECT_EQ(f[6], text);
}

} // namespace
