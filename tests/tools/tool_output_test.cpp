// What both tools do when standard output fails, and how they name files in diagnostics.
#include <gtest/gtest.h>

#include "capture_test_util.h"
#include "cli.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::make;

namespace {

// These tests run the two command line tools as child processes and compare exit status and
// diagnostics with exact text. Input files are built in a temporary folder, as dumps or as
// captures, and tables of cases pair a command with what it must print. One test sends standard
// output to a device that is always full; the others deal with file names, first through
// cli::escapeName() alone, then through the messages of both tools. The expected texts are
// literal, so a change of wording in a tool has to be made here as well.
const std::string kCat = ZENTREL_CAT_PATH;
const std::string kReplay = ZENTREL_REPLAY_PATH;

// Every output mode of both tools with standard output on /dev/full: one message, status 1.
// Before, each ended with 0, its output cut at the 64 KiB buffer or missing.
TEST(ToolOutput, WriteErrorEndsWithOneMessageAndStatusOne)
{
    testsupport::TempDir dir;
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        dump::appendRecord(bytes,
            make(25100, i, "/joint/" + std::to_string(i % 7), "is", {dump::intValue(i), dump::stringValue("value")}));
    const std::string big = dir.write("big.oscdump", bytes);  // text output well over 64 KiB
    // One record without arguments: port, elapsed, sender, sender port, address and an empty type
    // field, each ended by a NUL, then CR LF. Its output fits in a buffer, so the write error can
    // only show when that is flushed at the end.
    const std::string small = dir.write("small.oscdump", testsupport::dumpBytes("25100|1|127.0.0.1|4000|/a||~"));
    std::vector<testsupport::CapturedDatagram> datagrams(2000);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        datagrams[i].seconds = 1797751120;
        // All datagrams share one second, so the nanoseconds alone give them rising times.
        datagrams[i].nanoseconds = uint32_t(i);
        datagrams[i].port = 25100;
        datagrams[i].payload = testsupport::oscPacket(
            [&](auto& p) { p << osc::BeginMessage("/captured") << int(i) << osc::EndMessage; });
    }
    const std::string pcap = dir.file("big.pcap");
    ASSERT_EQ(testsupport::writeCapture(pcap, datagrams), "");
    const struct {
        std::string tool;
        std::vector<std::string> args;
    } cases[] = {
        {kCat, {big}},
        {kCat, {small}},
        {kCat, {"--json", big}},
        {kCat, {"--csv", big}},
        {kCat, {"--csv", small}},
        {kCat, {"--stats", big}},
        {kCat, {"--oscdump", big}},
        {kCat, {"--follow", big}},
        {kCat, {"--follow", "--json", small}},
        {kCat, {pcap}},
        {kCat, {"--json", pcap}},
        {kCat, {"--csv", pcap}},
        {kCat, {"--stats", pcap}},
        {kCat, {"--follow", pcap}},
        {kCat, {"--help"}},
        {kCat, {"--version"}},
        {kReplay, {"--help"}},
        {kReplay, {"--version"}},
    };
    for (const auto& c : cases) {
        // The redirection needs a shell; exec then replaces the shell with the tool, so the status
        // is the tool's own. The single quotes hold only for paths that contain none themselves.
        std::string shell = "exec '" + c.tool + "'";
        for (const std::string& a : c.args)
            shell += " '" + a + "'";
        shell += " > /dev/full";
        // Diagnostics begin with the tool's name without its folder, such as "zentrel-cat".
        const std::string name = c.tool.substr(c.tool.rfind('/') + 1);
        auto r = testsupport::run({"sh", "-c", shell}, dir.path(), 10000);
        EXPECT_EQ(r.status, 1) << shell;
        // Compares all of standard error, so a second message would fail the case too.
        EXPECT_EQ(r.err, name + ": write error: No space left on device\n") << shell;
    }
    // the same commands to a file write everything and end with 0
    auto whole = testsupport::run({kCat, "--csv", big}, dir.path());
    EXPECT_EQ(whole.status, 0);
    // The CSV header line and one line for each of the 3000 records.
    EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 3001);
}

// Line feed, tab and backslash have short forms; other control bytes, carriage return and 0x7f
// included, become \x and two lowercase hex digits. Doubling the backslash keeps a name that
// really contains "\n" as two characters distinct from one with a line feed. Bytes from 0x80 up
// pass unchanged, even where they are not valid UTF-8.
TEST(ToolOutput, EscapeNameTable)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"data/out_1.oscdump", "data/out_1.oscdump"},
        {"a\nb", "a\\nb"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0cr\r", 7), "nul\\x00cr\\x0d"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"gr\xc3\xbc\xc3\x9f \xff", "gr\xc3\xbc\xc3\x9f \xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::escapeName(c.name), c.shown) << c.shown;
}

// A name with a line feed and other control bytes stays on one diagnostic line in every
// message that names a file: cannot open, damaged record, damaged capture record.
TEST(ToolOutput, FileNamesInDiagnosticsAreEscaped)
{
    testsupport::TempDir dir;
    // The suffixes are appended at run time: in one literal, the d of "d.oscdump" would be read as
    // a further digit of the \x01 escape.
    const std::string odd = "x\ny\t\\\x01";
    const std::string shown = dir.path() + "/x\\ny\\t\\\\\\x01";
    // Only the path is made here; no file of this name is written.
    const std::string missing = dir.file(odd + ".oscdump");
    const std::string damaged = dir.write(odd + "d.oscdump", "junk\r\n");
    testsupport::CapturedDatagram cut;
    cut.port = 25100;
    cut.payload = std::string("/c\0\0,\0\0\0", 8);
    // The capture holds 8 bytes of a datagram said to have had 100, which makes it an incomplete
    // one.
    cut.originalSize = 100;
    const std::string capture = dir.file(odd + ".pcap");
    ASSERT_EQ(testsupport::writeCapture(capture, {cut}), "");
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{kCat, missing}, "zentrel-cat: " + shown + ".oscdump: No such file or directory\n"},
        {{kCat, damaged}, "zentrel-cat: " + shown + "d.oscdump: record 1 at byte 0: invalid port field\n"},
        {{kCat, capture}, "zentrel-cat: " + shown + ".pcap: record 1: datagram not captured whole; left out\n"},
        {{kReplay, "--asap", missing}, "zentrel-replay: " + shown + ".oscdump: No such file or directory\n"},
        {{kReplay, "--asap", damaged},
            "zentrel-replay: " + shown + "d.oscdump: record 1 at byte 0: invalid port field\n"},
        {{kReplay, "--asap", capture},
            "zentrel-replay: " + shown + ".pcap: record 1: datagram not captured whole; left out\n"},
    };
    for (const auto& c : cases) {
        auto r = testsupport::run(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << c.line;
        // Only the first line is compared, since a tool may print more after it. Without a line
        // feed, find() gives npos, adding 1 wraps to 0, and the empty string fails the comparison.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.line);
    }
}

}  // namespace
