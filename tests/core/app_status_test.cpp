// The application object run headless: the status text, the capture counters,
// the exit summary and the control port's lines.

#include "ofApp.h"
#include "ofAppRunner.h"
#include "ofUtils.h"
#include "app_test_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using testsupport::AppTest;

using namespace std::string_literals;
using testsupport::configuration;
using testsupport::Packet;

namespace {

// With a control port a stream set by hand records only within a take: opens one now.
void openTakeNow(ofApp& app)
{
    app.takes->attach(app.takes->claim(0, TakeLine::wallClock()));
}

// ---- status text ----

TEST_F(AppTest, StatusTextFollowsTheRecordingState)
{
    // The arguments are control port, base port, skeletonnum and streamersnum. Base 31500 with 1
    // and 2 gives 31600, 31601, 31700 and 31701, so slot 2 is port 31700.
    configure(configuration(31993, 31500, 1, 2));
    setupQuietly();
    EXPECT_EQ(app.statusText(), "control on 31993\nnot recordin\n31600: 0\n31601: 0\n31700: 0\n31701: 0\n");

    testing::internal::CaptureStdout();
    app.startRecording();
    Packet m;
    *m << osc::BeginMessage("/m") << osc::EndMessage;
    testsupport::UdpSender sender;
    for (int i = 0; i < 3; ++i)
        sender.send(31700, m.bytes());
    // A take's datagrams are counted once pushed, a few milliseconds after they arrive.
    EXPECT_TRUE(testsupport::waitFor([&] { return app.recorders[2].messageCount == 3; }));
    // Taken while the stream is open; stopping changes the text back to the idle wording.
    std::string recording = app.statusText();
    app.stopRecording();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(recording,
        "control on 31993\nrecording on 31500\nto " + dumpFiles().at(0) + "\n31600: 0\n31601: 0\n31700: 3\n31701: 0\n");
    // The counters outlive the recording: 31700 still shows its 3.
    EXPECT_EQ(app.statusText(), "control on 31993\nnot recordin\n31600: 0\n31601: 0\n31700: 3\n31701: 0\n");
}

// With rotation the window names the file being written, once a frame has passed; each file
// gets its two lines, and together the files hold every message.
TEST_F(AppTest, WindowFollowsTheRotationAndEveryFileHasItsLines)
{
    configure(configuration(31995, 31900, 0, 1));
    // So small a limit is passed after a few messages. It has to be set before startRecording,
    // which builds the rotation from it.
    app.rotationLimits.bytes = 256;
    setupQuietly();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    app.startRecording();
    const std::string first = app.stream->filename;
    Packet m;
    *m << osc::BeginMessage("/m") << 1 << osc::EndMessage;
    int sent = 0;
    // Cuts the text just behind "\nto ", four characters long, so that it begins with the file
    // name.
    auto shown = [&] { return app.statusText().substr(app.statusText().find("\nto ") + 4); };
    const bool rotated = testsupport::waitFor([&] {
        // Handed over directly on this thread instead of through a socket, so no datagram can get
        // lost on the way and sent is an exact count.
        app.recorders[0].ProcessPacket(m.bytes().data(), static_cast<int>(m.bytes().size()), IpEndpointName());
        ++sent;
        // The window takes up a new file name only when a frame passes, and no loop runs here to
        // do that.
        app.update();
        return shown().rfind(first, 0) != 0;
    });
    // Read before the stop, which takes the file name out of the window.
    const std::string window = shown();
    app.stopRecording();
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(rotated) << err;
    const std::vector<std::string> files = dumpFiles();
    ASSERT_GE(files.size(), 2u);
    const std::string name = window.substr(0, window.find('\n'));
    EXPECT_NE(name, first);
    EXPECT_NE(err.find("zentrel: recording to " + ThreadedStream::shownPath(dataDir(), name) + "\n"), std::string::npos)
        << name << " is a file the rotation opened:\n"
        << err;
    std::size_t opened = 0, closed = 0;
    std::uint64_t records = 0;
    for (std::size_t at = err.find("zentrel: recording to "); at != std::string::npos;
         at = err.find("zentrel: recording to ", at + 1))
        ++opened;
    for (std::size_t at = err.find("zentrel: closed "); at != std::string::npos;
         at = err.find("zentrel: closed ", at + 1)) {
        ++closed;
        // "zentrel: closed " is 16 characters long; searching from there skips the colon inside it
        // and finds the one in front of the record count. The conversion stops at the first
        // character that is not a digit.
        records += std::stoull(err.substr(err.find(": ", at + 16) + 2));
    }
    EXPECT_EQ(opened, files.size()) << err;
    EXPECT_EQ(closed, files.size()) << err;
    // The files' counts must add up to what was sent, so no message fell between two files or
    // landed in both.
    EXPECT_EQ(records, static_cast<std::uint64_t>(sent)) << err;
    EXPECT_EQ(app.recorders[0].messageCount.load(), sent);
}

// A dump file that cannot be created: the recording is the current one all the same, the window keeps
// its lines, its name says it was not created, and no line claims it is being written.
TEST_F(AppTest, FileNotCreatedIsMarkedInTheWindowAndTheLinesSayWhy)
{
    // skeletonnum -1 and streamersnum 0 make an empty grid, so no recorder lines appear in the
    // window.
    configure(configuration(0, 31800, -1, 0));
    setupQuietly();
    // A plain file where a parent folder is needed makes creation fail with "Not a directory",
    // whatever rights the test runs with.
    testsupport::writeFile(dir.file("plain-file"), "x");
    app.dataFolder = dir.file("plain-file/data");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    app.startRecording();
    const std::string recording = app.statusText();
    const std::string started = testing::internal::GetCapturedStderr();
    // A second capture keeps the lines of the stop apart from those of the start.
    testing::internal::CaptureStderr();
    app.stopRecording();
    const std::string stopped = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Closing the failed stream set the process's exit status to 1, which would otherwise outlast
    // this test.
    ofSetExitStatus(0);

    ASSERT_EQ(recording.rfind("control on 0\nrecording on 31800\nto out_", 0), 0u) << recording;
    // The name starts 3 characters after "to " is found and ends 8 after ".oscdump" is found, so
    // its length is the distance between the two finds plus 5.
    const std::string name
        = recording.substr(recording.find("to ") + 3, recording.find(".oscdump") + 5 - recording.find("to "));
    EXPECT_EQ(recording, "control on 0\nrecording on 31800\nto " + name + " (not created)\n");
    const std::string shown = ThreadedStream::shownPath(app.dataFolder, name);
    EXPECT_EQ(started,
        "ThreadedStream: unable to create dump file " + ofToFolderPath(ofFolderPath(app.dataFolder), name)
            + ": Not a directory\n");
    EXPECT_EQ(
        stopped, "zentrel: closed " + shown + ": 0 records received, 0 stored, 0 bytes; incomplete: Not a directory\n");
    EXPECT_EQ(app.statusText(), "control on 0\nnot recordin\n");
}

TEST_F(AppTest, StatusTextWithoutRecordersOrControlPort)
{
    // skeletonnum -1 leaves each streamer without a port, so three streamers still give none. The
    // control port is shown as configured, even when it is negative.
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
        // Read without any lock while the receive threads count.
        std::int32_t now = app.recorders[0].messageCount;
        EXPECT_GE(now, lastSeen) << "a counter never goes back";
        lastSeen = now;
        (void)app.statusText();
    }
    // All 200 datagrams to 31801 have to be counted, so reading the counters and the text
    // meanwhile cost none of them.
    EXPECT_TRUE(testsupport::waitFor([&] { return app.recorders[1].messageCount == 200; }));
    app.exit();
    testing::internal::GetCapturedStdout();
}

// ---- capture counters ----

// A stream whose push holds the receive thread until released, then counts.
class HoldingStream : public ThreadedStream {
public:
    HoldingStream() : ThreadedStream(".") { }  // never opened
    Taken pushDatagram(const std::string&, std::uint64_t, const zentrel::dump::RawDatagram*, const unsigned char*,
        const std::uint32_t*) override
    {
        // The wait is bounded, at 20000 sleeps of a millisecond or more, so a missing release
        // delays the test but cannot hang it for good.
        for (int i = 0; i < 20000 && !released.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Counted after the release, so it stays at 0 for as long as the receive thread is held.
        pushed.fetch_add(1);
        return Taken::kept;
    }
    // Atomic because the test's thread writes it while a receive thread polls it.
    std::atomic<bool> released{false};
    std::atomic<int> pushed{0};
};

TEST_F(AppTest, KernelDropsAreExactAndTheWindowAndSummaryAgree)
{
    configure(configuration(32499, 32400, 0, 1));  // one recorder on 32500
    setupQuietly();
    auto holding = std::make_shared<HoldingStream>();
    // Released on every way out, a failed assertion too: held pushes would keep the recorder from ending.
    struct Release {
        // A plain reference is enough: release is declared after holding and so is destroyed
        // before it.
        HoldingStream& stream;
        ~Release() { stream.released = true; }
    } release{*holding};
    // Set by hand in place of startRecording, so no dump file is opened and pushes go to the
    // holding stream.
    app.recorders[0].setStream(holding);
    openTakeNow(app);
    testsupport::UdpSender sender;
    Packet m;
    *m << osc::BeginMessage("/skeleton/joint") << 1 << 2 << 0.5f << 1.5f << 2.5f << osc::EndMessage;
    int sent = 0;
    // While the push is held nobody empties the socket, so its buffer fills up and the kernel
    // starts to drop. The drop count is looked at once per 1000 datagrams, and the cap ends the
    // loop if none is ever dropped.
    while (sent < 400000 && testsupport::udpDrops(32500) == 0)
        for (int i = 0; i < 1000; ++i, ++sent)
            sender.send(32500, m.bytes());
    // Without a drop the sums below would hold trivially, so the test ends here instead.
    ASSERT_GT(testsupport::udpDrops(32500), 0u) << "the buffer never overflowed";
    holding->released = true;

    // Once the queue is drained: every datagram sent was either recorded or dropped by the kernel.
    std::int64_t recorded = 0;
    std::uint64_t dropped = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            recorded = app.recorders[0].messageCount;
            dropped = app.recorders[0].getDroppedCount();
            return recorded + static_cast<std::int64_t>(dropped) == sent;
        },
        std::chrono::seconds(10)))
        << "recorded " << recorded << " dropped " << dropped << " sent " << sent;
    EXPECT_GT(dropped, 0u);
    // The recorder's count has to match the stream's own, one push for each datagram recorded.
    EXPECT_EQ(holding->pushed.load(), recorded);
    std::string status = app.statusText();
    std::string line = "32500: " + std::to_string(recorded) + " (" + std::to_string(dropped) + " dropped)\n";
    EXPECT_NE(status.find(line), std::string::npos) << status;

    testing::internal::CaptureStderr();
    app.exit();
    std::string summary = testing::internal::GetCapturedStderr();
    // Dropped datagrams never reached the recorder, so they are not part of received. With a
    // single port its line and the total carry the same numbers.
    std::string counts = "received " + std::to_string(recorded) + ", rejected 0, dropped " + std::to_string(dropped)
        + ", lost 0, outside 0";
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
    // Four bytes without a terminating zero or type tags are no valid OSC message: the datagram
    // counts as received and as rejected.
    sender.send(32702, "/bad");
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return app.recorders[0].getReceivedCount() == 1 && app.recorders[2].getReceivedCount() == 2; }));
    testing::internal::CaptureStderr();
    app.exit();
    // Port 32701 saw nothing and gets no line. The valid messages came while no take was open and
    // count as outside; the malformed one counts only as rejected, so 32702 has 2 received, 1
    // rejected and 1 outside.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "zentrel: port 32700: received 1, rejected 0, dropped 0, lost 0, outside 1\n"
        "zentrel: port 32702: received 2, rejected 1, dropped 0, lost 0, outside 1\n"
        "zentrel: total: received 3, rejected 1, dropped 0, lost 0, outside 2\n");
    // The window mentions drops only for a port that had some.
    EXPECT_EQ(app.statusText().find("dropped"), std::string::npos);
}

// A stream without room for the first two datagrams.
class LosingStream : public ThreadedStream {
public:
    LosingStream() : ThreadedStream(".") { }  // never opened
    Taken pushDatagram(const std::string&, std::uint64_t, const zentrel::dump::RawDatagram*, const unsigned char*,
        const std::uint32_t*) override
    {
        // fetch_add returns the count before the call, so calls 0 and 1 are answered with lost and
        // later ones with kept.
        return pushed.fetch_add(1) < 2 ? Taken::lost : Taken::kept;
    }
    std::atomic<int> pushed{0};
};

TEST_F(AppTest, LostDatagramsShowInTheWindowAndTheSummary)
{
    configure(configuration(29790, 29700, 0, 1));  // one recorder on 29800
    setupQuietly();
    auto losing = std::make_shared<LosingStream>();
    app.recorders[0].setStream(losing);
    openTakeNow(app);
    testsupport::UdpSender sender;
    Packet m;
    *m << osc::BeginMessage("/m") << 1 << osc::EndMessage;
    for (int i = 0; i < 3; ++i)
        sender.send(29800, m.bytes());
    // The stream sees the third push before the recorder adds up its counters, hence the second
    // wait below.
    ASSERT_TRUE(testsupport::waitFor([&] { return losing->pushed.load() == 3; }));
    // A receive's datagrams are counted once the stream has answered for all of them.
    EXPECT_TRUE(testsupport::waitFor([&] {
        return app.statusText().find("\n29800: 1 (2 lost)\n") != std::string::npos;
    })) << app.statusText();
    EXPECT_EQ(app.recorders[0].getLostCount(), 2u);

    testing::internal::CaptureStderr();
    app.exit();
    const std::string summary = testing::internal::GetCapturedStderr();
    // Unlike dropped datagrams, lost ones did arrive: received is 3, made up of 1 kept and 2 lost.
    EXPECT_NE(
        summary.find("zentrel: port 29800: received 3, rejected 0, dropped 0, lost 2, outside 0\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("zentrel: total: received 3, rejected 0, dropped 0, lost 2, outside 0\n"), std::string::npos)
        << summary;
}

TEST_F(AppTest, ControlPortOnADataPortIsRefusedBeforeAnythingIsBound)
{
    // The control port equals the second data port, 10000 + 100 + 1.
    configure(configuration(10101, 10000, 1, 1));  // data ports 10100, 10101
    std::string err = setupQuietly();
    EXPECT_EQ(err,
        "config configuration.xml loaded\n"
        "zentrel: control port 10101: also a data port; choose another\n");
    EXPECT_EQ(app.recorderCount, 0);
    EXPECT_FALSE(app.controlReceiver);
    EXPECT_FALSE(app.stream);
    // Asks the system rather than the application, so a socket opened and left behind would show
    // as well.
    EXPECT_FALSE(testsupport::udpPortBound(10100));
    EXPECT_FALSE(testsupport::udpPortBound(10101));
    ofSetExitStatus(0);  // the refusal set 1 for the runner
}

TEST_F(AppTest, PortsHeldElsewhereSayInUseOnTheirLineAndInTheWindow)
{
    // Bound before setup so that the application finds both ports taken.
    testsupport::UdpSocket data(10200), control(10201);  // another program's sockets
    ASSERT_TRUE(data.bound() && control.bound());
    // Base 10099 puts only the second data port on a held one; 10199 stays free and shows that one
    // refusal does not stop the others.
    configure(configuration(10201, 10099, 1, 1));  // data ports 10199, 10200
    std::string err = setupQuietly();
    EXPECT_NE(err.find("zentrel: data port 10200: in use by another program; not recording on it\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("zentrel: control port 10201: in use by another program; running without remote control\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(app.statusText(), "control on 10201\nnot recordin\n10199: 0\n10200: in use\n");
}

TEST_F(AppTest, PortListedTwiceInTheGridIsBoundOnceAndItsSecondSlotSaysSo)
{
    // With 101 ports per streamer the first ends at 29200 + 100 = 29300, which is where the second
    // begins, at 29100 + 200. That makes 202 slots on 201 different ports.
    configure(configuration(0, 29100, 100, 2));  // 29200-29300 and 29300-29400
    std::string err = setupQuietly();
    const std::string line = "zentrel: data port 29300: listed more than once in the grid; recorded once\n";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    // First and last occurrence are the same, so the line was written exactly once.
    EXPECT_EQ(err.find(line), err.rfind(line));
    EXPECT_EQ(err.find("in use"), std::string::npos) << err;
    ASSERT_EQ(app.recorderCount, 202);
    int listening = 0;
    for (int k = 0; k < app.recorderCount; ++k)
        listening += app.recorders[k].isListening() ? 1 : 0;
    EXPECT_EQ(listening, 201);
    // Slot 100 is the last of the first streamer and holds the socket; slot 101 has the same port
    // number but does not listen.
    EXPECT_TRUE(app.recorders[100].isListening());
    EXPECT_EQ(app.recorders[101].port, 29300u);
    EXPECT_FALSE(app.recorders[101].isListening());
    const std::string status = app.statusText();
    EXPECT_NE(status.find("\n29300: 0\n29300: duplicate, recorded above\n29301: 0\n"), std::string::npos) << status;
}

TEST_F(AppTest, LargeMessageIsRecorded)
{
    configure(configuration(10399, 10300, 0, 1));  // one recorder on 10400
    setupQuietly();
    testing::internal::CaptureStdout();
    app.startRecording();
    // The address takes 8 bytes and the type tags 4. With 64984 characters of text that makes
    // 64996, and the resize adds 4 zero bytes as terminator and padding, which keeps the length a
    // multiple of 4 as OSC requires.
    std::string text(65000 - 16, 'z');
    // The s suffix keeps the zero bytes inside the literal; a plain C string would end after
    // "/big".
    std::string bytes = "/big\0\0\0\0,s\0\0"s + text;
    bytes.resize(65000, '\0');
    testsupport::UdpSender().send(10400, bytes);
    ASSERT_TRUE(testsupport::waitFor([&] { return app.recorders[0].messageCount == 1; }));
    std::string file = dumpFiles().at(0);
    app.exit();
    testing::internal::GetCapturedStdout();
    auto records = testsupport::dumpRecords(testsupport::readFile(dataDir() + "/" + file));
    ASSERT_EQ(records.size(), 1u);
    auto f = testsupport::fields(records[0]);
    // Guards the accesses up to index 6, where the text is expected.
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(f[4], "/big");
    EXPECT_EQ(f[5], "s");
    EXPECT_EQ(f[6], text);
}

// --ports: the window names the first chosen port as the one recorded on, not the file's base,
// and lists the chosen ports, each once, as it lists the grid's.
TEST_F(AppTest, StatusTextListsTheChosenPorts)
{
    // The file's control port and grid are there to be overridden: with a port list neither shows
    // up in the window.
    configure(configuration(31993, 31500, 1, 2));
    // Deliberately not in ascending order, as the window must list the ports in the order given.
    app.portList = {15402, 15401};
    const std::string err = setupQuietly();
    EXPECT_NE(err.find("zentrel: recording at once on 2 ports (--ports); data folder "), std::string::npos) << err;
    EXPECT_EQ(
        app.statusText(), "control on -1\nrecording on 15402\nto " + dumpFiles().at(0) + "\n15402: 0\n15401: 0\n");
}

}  // namespace
