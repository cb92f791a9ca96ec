// The executable on the default port grid: without arguments it behaves as
// always and says what it records; --data with a missing folder creates it;
// --control without a file waits for /START on the default grid.

#include "commandline_e2e_support.h"

#include <gtest/gtest.h>

#include <thread>

using testsupport::AppProcess;
using testsupport::defaultGrid;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;
using namespace testsupport;

namespace {

// Starts app, waits for the grid and the start-up line, sends `count` messages, ends it; the zentrel lines.
std::vector<std::string> recordAndEnd(AppProcess& app, const std::vector<std::string>& args, int count)
{
    app.start(args);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. A failed wait is therefore reported and the run continues.
    EXPECT_TRUE(
        waitFor([&] { return testsupport::boundUdpPorts(app.pid()) == defaultGrid(); }, std::chrono::seconds(10)))
        << app.stderrText();
    // The two lines are the recording's start and the mode; both have to be out before data is
    // sent.
    EXPECT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 2; })) << app.stderrText();
    UdpSender sender;
    for (int i = 0; i < count; ++i) {
        // The text argument contains a line feed. closedLine later compares the number of records,
        // so the break must not be taken for the end of a record.
        Packet p;
        *p << osc::BeginMessage("/joint") << i << "line\nfeed" << osc::EndMessage;
        // Four groups of seven ports: as 4 and 7 share no factor, 28 messages in a row reach each
        // port once. Message 9 goes to 25100 + 100 + 2 = 25202, and 40 messages give twelve ports
        // a second one.
        sender.send(25100 + 100 * (i % 4) + i % 7, p.bytes());
    }
    // UDP gives no sign of arrival, so the program gets time to read what is still queued before
    // it is ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app.terminate(), 0);
    return zentrelLines(app.stderrText());
}

TEST(CommandLineGrid, NoArgumentsRecordsTheDefaultGridAndSaysSo)
{
    TempDir dir;
    AppProcess app(dir);
    auto lines = recordAndEnd(app, {}, 40);
    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    // The 28 ports share one file.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines,
        (std::vector<std::string>{
            "recording to data/" + files[0],
            "no configuration: recording at once on 28 ports; data folder data/",
            closedLine("data/" + files[0], app.dataDir() + "/" + files[0], 40),
        }));
    // This message lacks the "zentrel: " prefix, so zentrelLines drops it and the full text has to
    // be searched.
    EXPECT_NE(
        app.stderrText().find("no config file at configuration.xml, fallback on default one\n"), std::string::npos);
}

TEST(CommandLineGrid, MissingDataFolderIsCreatedAndUsed)
{
    TempDir dir;
    AppProcess app(dir);
    // Neither new nor sub exists, so both levels have to be created.
    auto lines = recordAndEnd(app, {"--data", "new/sub"}, 3);
    auto files = testsupport::listFiles(dir.file("new/sub"), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    // The usual folder must stay empty, which shows that the recording went to the chosen folder
    // alone.
    EXPECT_TRUE(std::filesystem::is_empty(app.dataDir()));
    EXPECT_EQ(lines,
        (std::vector<std::string>{
            "recording to new/sub/" + files[0],
            "no configuration: recording at once on 28 ports; data folder new/sub/",
            closedLine("new/sub/" + files[0], dir.file("new/sub/" + files[0]), 3),
        }));
}

// --control without a file: the built-in grid, and nothing recorded before /START.
TEST(CommandLineGrid, ControlWithoutAFileWaitsForStart)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = 15490;
    app.start({"--control", std::to_string(control)});
    std::set<int> bound = defaultGrid();
    bound.insert(control);
    ASSERT_TRUE(waitFor([&] { return testsupport::boundUdpPorts(app.pid()) == bound; }, std::chrono::seconds(10)))
        << app.stderrText();
    // A single line means that no "recording to" line has been printed before /START.
    ASSERT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 1; })) << app.stderrText();
    EXPECT_EQ(zentrelLines(app.stderrText())[0],
        "control port 15490: waiting for /START, listening on 28 ports; data folder data/");
    UdpSender sender;
    auto send = [&](int port, const char* address) {
        Packet p;
        *p << osc::BeginMessage(address) << osc::EndMessage;
        sender.send(port, p.bytes());
    };
    send(25100, "/before");
    // Lets /before be read while nothing is recording; sent right ahead of /START it could arrive
    // after it, as the sockets differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(control, "/START");
    ASSERT_TRUE(waitFor([&] { return zentrelLines(app.stderrText()).size() == 2; })) << app.stderrText();
    // 25406 is the last port of the grid, 25100 + 300 + 6.
    send(25406, "/after");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app.terminate(), 0);
    auto files = testsupport::listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    const auto records = testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files[0]));
    // One record proves that /before was left out; the fields below, port first and address fifth,
    // show that it is /after.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testsupport::fields(records[0])[0], "25406");
    EXPECT_EQ(testsupport::fields(records[0])[4], "/after");
}

}  // namespace
