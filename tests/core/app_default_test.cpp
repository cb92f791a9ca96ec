// The application without a configuration file: it records at once on the default grid.

#include "ofApp.h"
#include "ofAppRunner.h"
#include "ofUtils.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace std::string_literals;
using testsupport::Packet;

// Starts the application with an empty data folder, sends one datagram to the first and one to the
// last port of the default grid, and reads both back from the dump file. Setup must come after the
// data root is set, and the file is read only after exit has closed it. The messages and the state
// of all 28 recorders are checked in between.
TEST(AppWithoutConfiguration, RecordsAtOnceOnTheDefaultGrid)
{
    testsupport::TempDir dir;
    ofSetDataPathRoot(dir.path() + "/data");  // where configuration.xml is looked for
    ofApp app;
    app.dataFolder = dir.path() + "/data";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    app.setup();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(app.controlPort, -1);
    EXPECT_FALSE(app.controlReceiver);
    // Fatal, because the lines below dereference the stream.
    ASSERT_TRUE(app.stream);
    // The data folder lies outside the working directory, so the lines name it in full.
    EXPECT_EQ(err,
        "no config file at configuration.xml, fallback on default one\n"
        "zentrel: recording to "
            + dir.path() + "/data/" + app.stream->filename
            + "\n"
              "zentrel: no configuration: recording at once on 28 ports; data folder "
            + dir.path() + "/data/\n");
    ASSERT_EQ(app.recorderCount, 28);
    EXPECT_EQ(ofGetWidth(), 350);
    EXPECT_EQ(ofGetHeight(), 475);
    int k = 0;
    // Slots run through the skeletons of one streamer before the next streamer begins: k = 0 is
    // 25100, k = 7 is 25200 and k = 27 is 25406.
    for (int streamer = 1; streamer <= 4; ++streamer)
        for (int skeleton = 0; skeleton <= 6; ++skeleton, ++k) {
            EXPECT_EQ(app.recorders[k].port, std::uint32_t(25000 + 100 * streamer + skeleton));
            EXPECT_TRUE(app.recorders[k].isListening()) << app.recorders[k].getLastError();
            EXPECT_EQ(app.recorders[k].getStream(), app.stream);
        }

    testsupport::UdpSender sender;
    Packet a, b;
    *a << osc::BeginMessage("/first") << 1 << osc::EndMessage;
    *b << osc::BeginMessage("/last") << "x" << osc::EndMessage;
    sender.send(25100, a.bytes());
    sender.send(25406, b.bytes());
    // Waiting for both counters makes sure that the datagrams have been pushed before exit ends
    // the recording.
    ASSERT_TRUE(testsupport::waitFor([&] { return app.recorders[27].messageCount == 1; }));
    ASSERT_TRUE(testsupport::waitFor([&] { return app.recorders[0].messageCount == 1; }));
    // Copied while the stream is certainly there; the file is looked up by this name after exit.
    std::string name = app.stream->filename;
    app.exit();
    testing::internal::GetCapturedStdout();
    // The root is global to the process, so it is put back for the tests that follow.
    ofSetDataPathRoot("");

    auto records = testsupport::dumpRecords(testsupport::readFile(dir.path() + "/data/" + name));
    ASSERT_EQ(records.size(), 2u);
    auto first = testsupport::fields(records[0]);
    auto last = testsupport::fields(records[1]);
    // The two ports are received independently, so either record may come first in the file.
    if (first[0] != "25100")
        std::swap(first, last);
    EXPECT_EQ(first[0], "25100");
    EXPECT_EQ(first[4], "/first");
    EXPECT_EQ(last[0], "25406");
    EXPECT_EQ(last[6], "x");
}
