// The application object run headless: settings, the recorder grid and the
// control commands. Ports 30100-31500 and 31991-31992, and 65530-65531 at the top of the range.

#include "settings_document_cases.h"
#include "PortGrid.h"
#include "ofApp.h"
#include "ofAppRunner.h"
#include "ofUtils.h"
#include "app_test_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

using testsupport::AppTest;

using namespace std::string_literals;
using testsupport::configuration;
using testsupport::Packet;
using testsupport::TempDir;

namespace {

// ---- settings ----

class AppSettingsDocuments : public ::testing::TestWithParam<testsupport::DocCase> { };

// Standard error is compared as a whole rather than searched, so each case fixes the lines
// loadSettings() writes and their order. An additional line, or a reason line printed after the
// fallback line, fails the case even when the four values are right.
TEST_P(AppSettingsDocuments, LoadSettingsReadsTheFourValues)
{
    const auto& c = GetParam();
    TempDir dir;
    // The data path root is shared by the whole process, so the test points it at its own folder
    // and sets it back to empty once it no longer needs it. A root left in place would carry over
    // into later tests.
    ofSetDataPathRoot(dir.path());
    ASSERT_TRUE(testsupport::placeConfiguration(c, dir.path()));
    ofApp app;
    testing::internal::CaptureStderr();
    bool loaded = app.loadSettings();
    std::string err = testing::internal::GetCapturedStderr();
    // The path has to be resolved while the root still points at the temporary folder. After the
    // reset below, ofToDataPath would give another path and the expected reason line could not
    // match.
    const std::string path = ofToDataPath("configuration.xml", true);
    ofSetDataPathRoot("");
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(app.controlPort, c.control);
    EXPECT_EQ(app.dataPort, c.data);
    EXPECT_EQ(app.skeletonNum, c.skeletons);
    EXPECT_EQ(app.streamersNum, c.streamers);
    // A file that exists but is not used is named with the reason before the fallback line.
    const std::string problemLine
        = c.problem.empty() ? "" : "zentrel: " + path + ": " + c.problem + "; using the defaults\n";
    EXPECT_EQ(err, problemLine + c.stderrText);
    EXPECT_FALSE(app.stream) << "loading the settings starts no recording by itself";
}

INSTANTIATE_TEST_SUITE_P(Documents, AppSettingsDocuments, ::testing::ValuesIn(testsupport::settingsDocumentCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppSettings, ShippedExampleGivesDocumentedValues)
{
    TempDir dir;
    ofSetDataPathRoot(dir.path());
    // The copy is renamed to configuration.xml because that is the name loadSettings() looks for
    // in the data folder.
    std::filesystem::copy_file(ZENTREL_EXAMPLE_CONFIG, dir.path() + "/configuration.xml");
    ofApp app;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(app.loadSettings());
    // Equality with the loaded line alone means the shipped example must be read without a
    // complaint about any value.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), testsupport::kLoadedLine);
    ofSetDataPathRoot("");
    EXPECT_EQ(app.controlPort, 7000);
    EXPECT_EQ(app.dataPort, 30000);
    EXPECT_EQ(app.skeletonNum, 2);
    EXPECT_EQ(app.streamersNum, 3);
}

// A value is read as always, but one that is not a whole number is named with what is used.
struct ValueLineCase {
    const char* text;
    int value;
    const char* used;  // nullptr: no line
};

class AppSettingValues : public ::testing::TestWithParam<ValueLineCase> { };

TEST_P(AppSettingValues, NotWholeNumbersAreNamed)
{
    const ValueLineCase& c = GetParam();
    TempDir dir;
    ofSetDataPathRoot(dir.path());
    // Only two of the four settings are written. Since standard error is compared exactly below,
    // leaving out the skeleton and streamer settings must not produce a line either.
    testsupport::writeFile(dir.path() + "/configuration.xml",
        std::string("<zentrel><control value=\"7000\"/><dataport value=\"") + c.text + "\"/></zentrel>");
    ofApp app;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(app.loadSettings());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string path = ofToDataPath("configuration.xml", true);
    ofSetDataPathRoot("");
    EXPECT_EQ(app.dataPort, c.value);
    // The control value stands before the tested one in the document and must come through
    // unchanged, so a bad data port affects only itself.
    EXPECT_EQ(app.controlPort, 7000);
    const std::string line = c.used
        ? "zentrel: " + path + ": dataport \"" + c.text + "\" is not a whole number; using " + c.used + "\n"
        : "";
    EXPECT_EQ(err, line + testsupport::kLoadedLine);
}

// The leading whole number is used and the rest is named: "12abc" gives 12, "3.9" stops at the
// point and gives 3, and "0x1F" gives 0 because hexadecimal is not read. Surrounding white space
// and a plus sign are accepted silently. With no leading digits, or with 2147483648, which is one
// more than a 32-bit int holds, the default 25000 is used instead.
INSTANTIATE_TEST_SUITE_P(Table, AppSettingValues,
    ::testing::Values(ValueLineCase{"30000", 30000, nullptr}, ValueLineCase{" +30000\t", 30000, nullptr},
        ValueLineCase{"-7", -7, nullptr}, ValueLineCase{"12abc", 12, "12"}, ValueLineCase{"3.9", 3, "3"},
        ValueLineCase{"0x1F", 0, "0"}, ValueLineCase{"42 7", 42, "42"},
        ValueLineCase{"abc", 25000, "the default 25000"}, ValueLineCase{"", 25000, "the default 25000"},
        ValueLineCase{"2147483648", 25000, "the default 25000"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---- the recorder grid ----

struct GridCase {
    const char* name;
    int dataPort, skeletons, streamers;
    // The size of the recorder array, which is not the number of bound ports: a recorder whose
    // port is out of range still counts.
    int expectedCount;
    std::vector<std::int64_t> listening;  // ports that must be bound, in array order
    int expectedHeight;
    const char* stderrPart;  // expected in standard error, or ""
};

// AppTest already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class AppGrid : public AppTest, public ::testing::WithParamInterface<GridCase> { };

TEST_P(AppGrid, RecordersFollowTheGrid)
{
    const GridCase& c = GetParam();
    configure(configuration(0, c.dataPort, c.skeletons, c.streamers));
    std::string err = setupQuietly();

    EXPECT_EQ(app.recorderCount, c.expectedCount);
    EXPECT_EQ(ofGetWidth(), 350);
    // The expected heights grow by 15 for each recorder from a base of 55: 9 recorders give 55 + 9
    // * 15 = 190, and 2 give 85 even when neither of them could listen.
    EXPECT_EQ(ofGetHeight(), c.expectedHeight);
    // An empty stderrPart is found at position 0, so the rows that leave it empty make no demand
    // on standard error.
    EXPECT_NE(err.find(c.stderrPart), std::string::npos) << err;
    EXPECT_FALSE(app.stream);
    // Control port 0 means that no control receiver is created at all. A port that cannot be bound
    // is different: there the receiver exists but does not listen.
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

// There are (skeletons + 1) * streamers recorders, and streamer s, counted from 1, starts at
// dataPort + 100 * s. So 30000, 2, 3 gives 3 * 3 = 9 ports, from 30100 to 30302. Two negative
// settings can multiply to a positive count, as (-3 + 1) * -2 = 4, and must be refused all the
// same. With base 65430 the ports are 65530 and 65531, still in range; with 65500 they start at
// 65600 and none is bound.
INSTANTIATE_TEST_SUITE_P(Settings, AppGrid,
    ::testing::Values(GridCase{"three_streamers", 30000, 2, 3, 9,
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

struct PortGridCase {
    const char* name;
    int base, skeletons, streamers;
    std::uint64_t distinct;
    std::vector<std::int64_t> in, out;  // ports it lists, ports it does not
};

class PortGridCount : public ::testing::TestWithParam<PortGridCase> { };

// PortGrid is checked by arithmetic alone, with no socket opened, so the rows can use grids far
// larger than could be bound.
TEST_P(PortGridCount, DistinctPortsInRangeEachCountedOnce)
{
    const PortGridCase& c = GetParam();
    const PortGrid grid(c.base, c.skeletons, c.streamers);
    EXPECT_EQ(grid.distinctPorts(), c.distinct);
    for (std::int64_t port : c.in)
        EXPECT_TRUE(grid.contains(port)) << port;
    for (std::int64_t port : c.out)
        EXPECT_FALSE(grid.contains(port)) << port;
}

// Each streamer covers skeletons + 1 ports in a row, and blocks overlap once that exceeds 100. For
// 29100, 100, 2 the blocks are 29200-29300 and 29300-29400: 202 ports, of which 29300 is shared,
// so 201. Ports outside 1-65535 are cut off: base -250 gives -150 to 50 and -50 to 150, leaving
// 1-150. In far_below_1 the offset of the last streamer is 100 * 2000000000, which does not fit in
// 32 bits.
INSTANTIATE_TEST_SUITE_P(Settings, PortGridCount,
    ::testing::Values(PortGridCase{"default", 25000, 6, 4, 28, {25100, 25106, 25406}, {25099, 25107, 25200 - 1, 25407}},
        PortGridCase{"streamers_overlap_by_one", 29100, 100, 2, 201, {29200, 29300, 29400}, {29199, 29401}},
        PortGridCase{"three_overlapping", 1000, 250, 3, 451, {1100, 1350, 1550}, {1099, 1551}},
        PortGridCase{"skeletons_past_65535", 25000, 100000, 3, 65535 - 25100 + 1, {25100, 65535}, {25099, 65536}},
        PortGridCase{"negative_base_clipped_at_1", -250, 200, 2, 150, {1, 50, 150}, {0, -50, 151}},
        PortGridCase{"far_below_1", -2000000000, 0, 2000000000, 655, {100, 65500}, {1, 99, 65535}},
        PortGridCase{"all_past_65535", 65500, 1, 2, 0, {}, {65600, 65535}},
        PortGridCase{"no_skeletons", 25000, -1, 4, 0, {}, {25100}},
        PortGridCase{"no_streamers", 25000, 6, 0, 0, {}, {25100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, PortInUseIsReportedAndTheOthersListen)
{
    testsupport::UdpSocket holder(31100);  // another program's socket holds the first port
    ASSERT_TRUE(holder.bound());
    const int held = holder.localPort();
    // The base is derived from the port actually held, so that the first recorder lands on it:
    // with 31100 held, the base is 31000 and the recorders want 31100 and 31101. The second one
    // shows that a failed bind does not stop the rest.
    configure(configuration(0, held - 100, 1, 1));
    std::string err = setupQuietly();
    EXPECT_NE(err.find("data port " + std::to_string(held) + ": in use by another program; not recording on it\n"),
        std::string::npos)
        << err;
    EXPECT_FALSE(app.recorders[0].isListening());
    EXPECT_TRUE(app.recorders[1].isListening());
    EXPECT_NE(app.statusText().find(std::to_string(held) + ": in use\n"), std::string::npos);
}

TEST_F(AppTest, ExitWithoutRecordingReleasesTheRecordersOnly)
{
    configure(configuration(0, 30800, 0, 2));
    setupQuietly();
    // The port is seen bound first; otherwise finding it free after exit() would prove nothing.
    ASSERT_TRUE(testsupport::udpPortBound(30900));
    app.exit();
    EXPECT_FALSE(app.recorders);
    EXPECT_FALSE(app.stream);
    // The count keeps its value after the array is gone, so code that loops up to recorderCount
    // must check recorders first.
    EXPECT_EQ(app.recorderCount, 2);
    EXPECT_FALSE(testsupport::udpPortBound(30900));
    // TearDown calls exit() once more as well, so every test of this fixture that calls it depends
    // on repetition being harmless.
    app.exit();  // a repeated call releases nothing twice
}

// ---- control commands ----

enum class Cmd { Start, Stop, Other, StartWithInt, StartNoTags, Data };

struct ControlCase {
    const char* name;
    std::vector<std::pair<Cmd, std::string>> queued;  // command, or address for Other
    // The length of this list decides how often update() runs, and the queue must be empty after
    // the last entry.
    std::vector<bool> recordingAfterFrame;            // one entry per update() call
    std::size_t filesAtEnd;
};

class AppControl : public AppTest, public ::testing::WithParamInterface<ControlCase> {
protected:
    // Hands the datagram straight to the control receiver instead of sending it over a socket, so
    // nothing is lost or reordered and all commands are waiting before the first update().
    void queue(Cmd cmd, const std::string& address)
    {
        Packet p;
        std::string bytes;
        switch (cmd) {
        case Cmd::Start:
            *p << osc::BeginMessage("/START") << osc::EndMessage;
            break;
        case Cmd::Stop:
            *p << osc::BeginMessage("/STOP") << osc::EndMessage;
            break;
        case Cmd::Other:
            *p << osc::BeginMessage(address.c_str()) << osc::EndMessage;
            break;
        case Cmd::StartWithInt:
            *p << osc::BeginMessage("/START") << 42 << osc::EndMessage;
            break;
        case Cmd::StartNoTags:
            bytes = testsupport::addressOnly("/START");
            break;
        case Cmd::Data:
            break;
        }
        // StartNoTags has filled bytes itself, because its datagram ends after the address;
        // otherwise the bytes come from the packet built above.
        if (bytes.empty())
            bytes = p.bytes();
        app.controlReceiver->ProcessPacket(
            bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 9));
    }
};

TEST_P(AppControl, UpdateFollowsTheQueue)
{
    const ControlCase& c = GetParam();
    // Ports of its own: the cases run at the same time, and a port is bound by one socket only.
    const int control = testsupport::freeUdpPort();
    int data = testsupport::freeUdpPort();
    // Two requests for a free port may give the same number, and the control receiver and the
    // recorder cannot share one.
    while (data == control)
        data = testsupport::freeUdpPort();
    configure(configuration(control, data - 100, 0, 1));
    setupQuietly();
    ASSERT_TRUE(app.controlReceiver);
    // Checked here so that a failed bind stops the case at once, with the socket's error, before
    // any frame is judged.
    ASSERT_TRUE(app.controlReceiver->isListening()) << app.controlReceiver->getLastError();
    for (const auto& [cmd, address] : c.queued)
        queue(cmd, address);

    testing::internal::CaptureStdout();
    for (std::size_t frame = 0; frame < c.recordingAfterFrame.size(); ++frame) {
        app.update();
        EXPECT_EQ(bool(app.stream), c.recordingAfterFrame[frame]) << "after frame " << frame;
        // The recorder must hold the very stream the application holds, and must let go of it when
        // recording stops.
        if (app.stream)
            EXPECT_EQ(app.recorders[0].getStream(), app.stream);
        else
            EXPECT_FALSE(app.recorders[0].getStream());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(app.controlReceiver->hasWaitingMessages()) << "the queue drains in the given frames";
    EXPECT_EQ(dumpFiles().size(), c.filesAtEnd);
}

// The address stays empty because queue() reads it for Cmd::Other only.
const std::pair<Cmd, std::string> START{Cmd::Start, ""}, STOP{Cmd::Stop, ""};

// One update() need not drain the queue. A STOP while idle uses up its frame, so STOP, START
// records only after the second, and three STARTs and a STOP need three frames. START, STOP fits
// in one and still leaves a file. A repeated START opens no second file. Addresses must match
// exactly, including case and length, and patterns are not expanded, while arguments or missing
// type tags do not matter.
INSTANTIATE_TEST_SUITE_P(Sequences, AppControl,
    ::testing::Values(ControlCase{"start", {START}, {true}, 1},
        ControlCase{"stop_first_after_startup", {STOP, START}, {false, true}, 1},
        ControlCase{"start_start_then_other", {START, START, {Cmd::Other, "/x"}}, {true, true}, 1},
        ControlCase{"start_start_start_takes_frames", {START, START, START, STOP}, {true, true, false}, 1},
        ControlCase{"start_and_stop_in_one_frame", {START, STOP}, {false}, 1},
        ControlCase{"near_miss_addresses",
            {{Cmd::Other, "/start"}, {Cmd::Other, "/START/"}, {Cmd::Other, "/START "}, {Cmd::Other, "/ST*RT"},
                {Cmd::Other, "/STAR"}, {Cmd::Other, "/STOPP"}},
            {false}, 0},
        ControlCase{"start_with_int_argument", {{Cmd::StartWithInt, ""}}, {true}, 1},
        ControlCase{"start_without_type_tags", {{Cmd::StartNoTags, ""}}, {true}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Here a recording is already running, so the STOP has an effect and the START behind it is
// handled in the same update(), unlike a STOP that arrives while idle.
TEST_F(AppTest, StopThenStartInOneFrameClosesAndOpensANewFile)
{
    configure(configuration(31991, 31100, 0, 1));
    setupQuietly();
    testing::internal::CaptureStdout();
    app.startRecording();
    // The name is copied because update() replaces app.stream with the new recording.
    std::string first = app.stream->filename;
    Packet stop, start;
    *stop << osc::BeginMessage("/STOP") << osc::EndMessage;
    *start << osc::BeginMessage("/START") << osc::EndMessage;
    for (const auto& bytes : {stop.bytes(), start.bytes()})
        app.controlReceiver->ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName());
    app.update();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app.stream);
    // The two recordings begin almost at the same moment, so their names must differ even then, or
    // the second would take the place of the first.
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
    // Calls the receiver directly, so what falls before, between and after start and stop is
    // settled by the order of the calls and not by network timing.
    auto deliver = [](ofxOscReceiver& r, const std::string& b) {
        r.ProcessPacket(b.data(), static_cast<int>(b.size()), IpEndpointName(127, 0, 0, 1, 9));
    };
    deliver(recorder, before.bytes());
    app.startRecording();
    deliver(recorder, during.bytes());
    // Stopping comes before the file is read, so the record delivered in between has been written
    // out by then.
    app.stopRecording();
    deliver(recorder, before.bytes());
    auto files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);
    auto records = testsupport::dumpRecords(testsupport::readFile(dataDir() + "/" + files[0]));
    ASSERT_EQ(records.size(), 1u);
    // Field 4 of a record, counted from 0, is the message address. A single record with this
    // address shows that neither "/before" message reached the file.
    EXPECT_EQ(testsupport::fields(records[0])[4], "/during");
    EXPECT_EQ(recorder.messageCount, 1) << "counts only while recording; not reset by start or stop";
}

TEST_F(AppTest, ControlPortThatCannotBeBoundRunsWithoutRemoteControl)
{
    // The sender keeps its own local port bound for the whole test, so setup meets a control port
    // that is already taken.
    testsupport::UdpSender holder;
    configure(configuration(holder.localPort(), 31300, 0, 1));
    std::string err = setupQuietly();
    EXPECT_NE(err.find("control port " + std::to_string(holder.localPort())
                  + ": in use by another program; running without remote control\n"),
        std::string::npos)
        << err;
    // The receiver object remains although its bind failed, and update() must cope with one that
    // never gets a message.
    ASSERT_TRUE(app.controlReceiver);
    app.update();
    EXPECT_FALSE(app.stream);
}

TEST_F(AppTest, ControlPortOutOfRangeIsReported)
{
    // 70000 is a valid whole number for the settings but no valid port, so it is refused with the
    // range message and not the one for a port in use.
    configure(configuration(70000, 31400, 0, 1));
    std::string err = setupQuietly();
    EXPECT_NE(err.find("control port 70000: outside 1-65535; running without remote control"), std::string::npos)
        << err;
    app.update();
    EXPECT_FALSE(app.stream);
}

}  // namespace
