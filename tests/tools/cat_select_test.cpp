// zentrel-cat's selection by time and count, its shortening of long blobs, and the refusal of
// address filters without a leading '/', in both tools.
#include <gtest/gtest.h>

#include <sstream>

#include "capture_test_util.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

const std::string kCat = ZENTREL_CAT_PATH;
const std::string kReplay = ZENTREL_REPLAY_PATH;
constexpr int64_t kSecond = 1797751120;  // 2026-12-20T07:18:40Z

// Four messages, /a /b /c /d, 0 0.5 1 2 s after the first, on ports 25100 25101 25100 25101;
// the dump's elapsed field starts at 5000 ms.
struct Take {
    const char* address;
    int64_t afterMs;
    uint16_t port;
};
// Times ascend, and the ports alternate so that selecting by port and selecting by position give
// different results.
const Take kTake[] = {{"/a", 0, 25100}, {"/b", 500, 25101}, {"/c", 1000, 25100}, {"/d", 2000, 25101}};

// Stores the same four messages as a dump and as a capture, so one set of options can be checked
// on both formats.
class CatSelect : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string dump;
        std::vector<CapturedDatagram> datagrams;
        for (const Take& t : kTake) {
            // The second field is the elapsed time: /b is recorded as 25101 and 5500.
            dump += testsupport::dumpBytes(std::to_string(t.port) + "|" + std::to_string(5000 + t.afterMs)
                + "|127.0.0.1|4000|" + t.address + "|i|1|~");
            CapturedDatagram d;
            // Splits the offset into seconds and nanoseconds: 500 ms is 0 s and 500000000 ns, 2000
            // ms is 2 s and 0 ns.
            d.seconds = kSecond + t.afterMs / 1000;
            d.nanoseconds = uint32_t(t.afterMs % 1000) * 1000000;
            d.port = t.port;
            d.payload = oscPacket([&](auto& p) { p << osc::BeginMessage(t.address) << 1 << osc::EndMessage; });
            datagrams.push_back(d);
        }
        dir_.write("take.oscdump", dump);
        ASSERT_EQ(testsupport::writeCapture(dir_.file("take.pcap"), datagrams), "");
    }
    testsupport::RunResult cat(std::vector<std::string> args)
    {
        args.insert(args.begin(), kCat);
        return testsupport::run(args, dir_.path());
    }
    testsupport::TempDir dir_;
};

// The fourth field of each text line: the address, for dump records and captures alike.
std::string addresses(const std::string& text)
{
    // Works for both layouts because three fields precede the address in each: time, port and
    // sender in a capture, port, elapsed and sender in a dump. The addresses are joined without
    // separators, so "/a/b" means two messages.
    std::istringstream lines(text);
    std::string line, all;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string f[4];
        fields >> f[0] >> f[1] >> f[2] >> f[3];
        all += f[3];
    }
    return all;
}

TEST_F(CatSelect, FromToAndCountOnDumpsAndCapturesAlike)
{
    // The start of a range is inclusive and the end exclusive: --from 0.5 keeps /b, --to 1 drops
    // /c, and --elapsed-to 7000 drops /d. A count applies to selected messages, so -c1 with port
    // 25101 shows /b. The offset form 08:18:41+01:00 is 07:18:41Z, the time of /c.
    const struct {
        std::vector<std::string> args;
        const char* dump;  // the addresses shown; null: a usage error (exit 2)
        const char* capture;
    } cases[] = {
        {{}, "/a/b/c/d", "/a/b/c/d"},
        // seconds after the first message of the input, not after the recorder's start
        {{"--from", "0.5"}, "/b/c/d", "/b/c/d"},
        {{"--to", "1"}, "/a/b", "/a/b"},
        {{"--from", "0.5", "--to", "1.5"}, "/b/c", "/b/c"},
        {{"--from", "0"}, "/a/b/c/d", "/a/b/c/d"},
        // the first message counts whether selected or not
        {{"--port", "25101", "--from", "0.5"}, "/b/d", "/b/d"},
        {{"-c", "2"}, "/a/b", "/a/b"},
        {{"-c1", "--port", "25101"}, "/b", "/b"},
        {{"--count", "2", "--from", "0.6"}, "/c/d", "/c/d"},
        {{"-c", "9"}, "/a/b/c/d", "/a/b/c/d"},
        // the elapsed field, in ms, which only a dump has
        {{"--elapsed-from", "5500", "--elapsed-to", "7000"}, "/b/c", nullptr},
        {{"--elapsed-to", "5001"}, "/a", nullptr},
        // absolute times, which only a capture has
        {{"--from", "2026-12-20T07:18:40.5Z"}, nullptr, "/b/c/d"},
        {{"--from", "2026-12-20T08:18:41+01:00"}, nullptr, "/c/d"},
        {{"--to", "2026-12-20T07:18:40.999999999Z"}, nullptr, "/a/b"},
        {{"--from", "2026-12-20T07:18:41", "--to", "2026-12-20 07:18:42Z"}, nullptr, "/c"},
    };
    for (const auto& c : cases) {
        for (const char* file : {"take.oscdump", "take.pcap"}) {
            const bool capture = std::string(file) == "take.pcap";
            std::vector<std::string> args = c.args;
            args.push_back(dir_.file(file));
            const auto r = cat(args);
            const char* want = capture ? c.capture : c.dump;
            SCOPED_TRACE(std::string(file) + " " + ::testing::PrintToString(c.args));
            // An option the format can't support is refused before anything is printed, and the
            // message names the file.
            if (!want) {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_NE(r.err.find(file + std::string(": a ")), std::string::npos) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            // A selection that works must also leave standard error empty.
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(addresses(r.out), want) << r.out;
        }
    }
}

TEST_F(CatSelect, BadTimesAndCountsAreUsageErrors)
{
    // Expected beginnings of the error messages. Among the dates refused are month 13, 29 February
    // in 2026, which is not a leap year, a time without seconds, and text after the Z. A range
    // whose ends are equal is refused too, as 9 to 9 shows.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--from", "-1"}, "invalid time '-1' (seconds, 0 or more)"},
        {{"--from", "2026-13-01T00:00:00Z"}, "invalid time '2026-13-01T00:00:00Z' (ISO 8601"},
        {{"--to", "2026-12-20T07:18"}, "invalid time '2026-12-20T07:18' (ISO 8601"},
        {{"--to", "2026-02-29T00:00:00Z"}, "invalid time '2026-02-29T00:00:00Z' (ISO 8601"},
        {{"--to", "2026-12-20T07:18:40.5Zulu"}, "invalid time '2026-12-20T07:18:40.5Zulu' (ISO 8601"},
        {{"--from", "2", "--to", "1"}, "--to must be later than --from"},
        {{"--elapsed-from", "9", "--elapsed-to", "9"}, "--elapsed-to must be later than --elapsed-from"},
        {{"--elapsed-from", "1.5"}, "invalid elapsed time '1.5' (ms, 0 or more)"},
        {{"-c", "0"}, "invalid count '0' (a number > 0)"},
        {{"--max-blob", "x"}, "invalid blob size 'x' (bytes, 0 or more)"},
        {{"--max-blob", "8", "--json"}, "--max-blob applies to the text output only"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The input is a valid capture, so the failure must come from the options.
        args.push_back(dir_.file("take.pcap"));
        const auto r = cat(args);
        EXPECT_EQ(r.status, 2) << c.error;
        // rfind with position 0 tests whether err begins with the message, without searching
        // further on.
        EXPECT_EQ(r.err.rfind(std::string("zentrel-cat: ") + c.error, 0), 0u) << r.err;
    }
}

// -c ends a --follow too, once the count is shown.
TEST_F(CatSelect, CountEndsFollow)
{
    // The dump already holds four messages, so the count of 3 is reached without anything being
    // appended. If the count did not end the follow, the run would go on waiting for input.
    const auto r = testsupport::run({kCat, "--follow", "-c", "3", dir_.file("take.oscdump")}, dir_.path(), 5000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(addresses(r.out), "/a/b/c");
}

TEST_F(CatSelect, AddressWithoutLeadingSlashIsRefusedByBothTools)
{
    for (const std::string& tool : {kCat, kReplay}) {
        const auto r
            = testsupport::run({tool, "--address", "joint", "--dry-run", dir_.file("take.oscdump")}, dir_.path());
        EXPECT_EQ(r.status, 2) << tool;
        // The search starts at the colon, so it fits both tools whatever name each prints first.
        EXPECT_NE(r.err.find(": invalid address pattern 'joint': it must begin with '/'; see '"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A blob shows its first N bytes, then "… (M bytes)"; on a terminal 64 unless told, else all.
TEST(CatMaxBlob, LongBlobsAndMalformedDatagramsAreCut)
{
    testsupport::TempDir dir;
    // Byte i holds i modulo 256, so the hexadecimal output starts 00010203 and a wrong cut shows
    // up in the digits.
    std::string blob(25000, '\0');
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = char(i);
    CapturedDatagram big, small, bad;
    big.seconds = small.seconds = bad.seconds = kSecond;
    big.port = small.port = bad.port = 25100;
    big.payload = oscPacket([&](auto& p) {
        p << osc::BeginMessage("/big") << osc::Blob(blob.data(), osc::osc_bundle_element_size_t(blob.size()))
          << osc::EndMessage;
    });
    small.payload = oscPacket(
        [&](auto& p) { p << osc::BeginMessage("/small") << osc::Blob("\x01\x02\x03\x04", 4) << osc::EndMessage; });
    bad.payload = "/bad" + std::string(96, 'x') + "z";  // 101 bytes, not a multiple of 4
    ASSERT_EQ(testsupport::writeCapture(dir.file("b.pcap"), {big, small, bad}), "");
    const std::string time = "2026-12-20T07:18:40.000000000Z 25100 127.0.0.1:4000 ";
    const std::string ellipsis = "\xe2\x80\xa6";
    // The limit counts bytes, not hexadecimal digits: 4 leaves eight digits. A blob of exactly 4
    // bytes is then shown whole, while a limit of 0 shortens even that one. The hex of a malformed
    // datagram follows the same rule, and 2f626164 is "/bad".
    const struct {
        std::vector<std::string> args;
        std::string big, small, bad;  // the blob tokens, the hex of the malformed datagram
    } cases[] = {
        {{"--max-blob", "4"}, "<00010203" + ellipsis + " (25000 bytes)>", "<01020304>",
            "2f626164" + ellipsis + " (101 bytes)"},
        {{"--max-blob", "0"}, "<" + ellipsis + " (25000 bytes)>", "<" + ellipsis + " (4 bytes)>",
            ellipsis + " (101 bytes)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {kCat, dir.file("b.pcap")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::run(args, dir.path());
        // Neither shortening nor a malformed datagram counts as a failure.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
            time + "/big b " + c.big + "\n" + time + "/small b " + c.small + "\n" + time
                + "malformed: size not a multiple of 4 at byte 0: " + c.bad + "\n");
    }
    // to a pipe: all of it
    auto r = testsupport::run({kCat, dir.file("b.pcap")}, dir.path());
    EXPECT_NE(r.out.find("/big b <000102"), std::string::npos);
    EXPECT_EQ(r.out.find(ellipsis), std::string::npos);
    // 25000 bytes take 50000 hexadecimal digits, so anything shorter would mean the blob was cut.
    EXPECT_GT(r.out.size(), 50000u);
    // on a terminal: 64 bytes unless told
    if (testsupport::run({"sh", "-c", "command -v script"}, "/").status != 0)
        GTEST_SKIP() << "script (util-linux) missing: no terminal to run on";
    // script runs the command on a pseudo-terminal and copies its output to standard output; -e
    // passes on the exit status and /dev/null takes the transcript. The checks search for a part
    // of the output because a terminal changes line endings.
    r = testsupport::run({"script", "-qec", "'" + kCat + "' '" + dir.file("b.pcap") + "'", "/dev/null"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string hex64;
    // Builds the 128 digits 00 to 3f expected for the first 64 bytes.
    for (int i = 0; i < 64; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", i);
        hex64 += h;
    }
    EXPECT_NE(r.out.find("/big b <" + hex64 + ellipsis + " (25000 bytes)>"), std::string::npos) << r.out.substr(0, 400);
    // An explicit limit replaces the terminal's default of 64.
    r = testsupport::run(
        {"script", "-qec", "'" + kCat + "' --max-blob 2 '" + dir.file("b.pcap") + "'", "/dev/null"}, dir.path());
    EXPECT_NE(r.out.find("/big b <0001" + ellipsis + " (25000 bytes)>"), std::string::npos) << r.out.substr(0, 400);
}

}  // namespace
