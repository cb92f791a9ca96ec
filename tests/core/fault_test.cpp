// The executable under what an attacker or an unlucky operator does to it,
// observed from outside: standard output nobody reads, a control port flood,
// hostile datagrams, hostile settings, a full disk.

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::string_literals;
using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::configuration;
using testsupport::defaultGrid;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::udpPortsBound;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in AddressSanitizer's quarantine (256 MB); a small one keeps the
// children's resident memory their own.
const bool smallQuarantine = [] {
    // The variable may be unset, and a std::string must not be built from null, hence the check in
    // the next line. Inherited options stay in front and the new one goes last after a colon, so
    // it wins over an earlier setting of the same name. This runs during static initialisation,
    // before a test starts a child that inherits the environment.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(inherited ? inherited : "") + ":quarantine_size_mb=4").c_str(), 1);
    return true;
}();
#endif

std::string numbered(const std::string& address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
    return p.bytes();
}

// Resident memory of pid in KiB, from /proc; 0 when unreadable.
long residentKiB(pid_t pid)
{
    // A process that has gone leaves nothing to open, so the loop is skipped and the result is 0.
    // The prefix "VmRSS:" is 6 characters long; stol skips the blanks after it and stops at the
    // unit.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::vector<std::string> dumpFiles(const AppProcess& app)
{
    return testsupport::listFiles(app.dataDir(), ".oscdump");
}

// The records of the only dump file.
std::vector<std::string> onlyDumpRecords(const AppProcess& app)
{
    auto files = dumpFiles(app);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // Each call without exactly one file marks the test as failed, so poll with this only once the
    // file is known to exist.
    EXPECT_EQ(files.size(), 1u);
    if (files.empty())
        return {};
    return testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files.front()));
}

// Standard error without the runner's line about a missing display.
std::string diagnostics(const AppProcess& app)
{
    std::string err = app.stderrText();
    // Before the first line is complete, find gives npos, npos + 1 wraps to 0 and nothing is
    // erased. Pollers therefore see the partial line until its newline arrives.
    if (err.rfind("no display (", 0) == 0)
        err.erase(0, err.find('\n') + 1);
    return err;
}

// Counts occurrences that do not overlap, not lines: "\n" gives the number of finished lines, and
// a part found twice in one line counts twice. The part must not be empty, or pos would never
// advance.
std::size_t lineCount(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size())
        ++n;
    return n;
}

// ---- standard output that never drains ----

enum class Reader { never, closed, oneByteThenGone };

struct StdoutCase {
    const char* name;
    Reader reader;
};

class StuckStdout : public ::testing::TestWithParam<StdoutCase> { };

TEST_P(StuckStdout, EveryMessageIsRecordedAndSigtermEndsItInASecond)
{
    TempDir dir;
    AppProcess app(dir);
    int ends[2];
    // Close-on-exec keeps the child from inheriting the read end. With a copy of its own, closing
    // ends[0] here would never leave the pipe without a reader.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);  // one page: full after about a hundred lines
    app.redirectStdout(ends[1]);
    app.start();
    ::close(ends[1]);
    // Closed only after the start, so the child begins with a pipe on standard output and then
    // finds no reader. For Reader::never the end stays open until the test is over, so that a full
    // pipe blocks writes instead of failing them.
    if (GetParam().reader == Reader::closed)
        ::close(ends[0]);

    const std::set<int> grid = defaultGrid();
    // The mode line follows the recorders' start: a datagram before it would count as outside a recording.
    ASSERT_TRUE(
        waitFor([&] { return udpPortsBound(app.pid(), grid) && app.saidOnStderr("recording at once on "); }, 10s))
        << app.stderrText();
    // The read blocks until the child has printed something, and it would return 0 if the child
    // ended without output. Closing afterwards takes the reader away from a pipe that has already
    // been in use.
    if (GetParam().reader == Reader::oneByteThenGone) {
        char byte;
        ASSERT_EQ(::read(ends[0], &byte, 1), 1);
        ::close(ends[0]);
    }

    // Paced so that loopback never overflows a socket buffer, and so that the writer swaps many times.
    UdpSender sender;
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        for (int port : grid)
            sender.send(port, numbered("/n", round));
        std::this_thread::sleep_for(1ms);
    }
    // With the 28 ports the fallback grid reports, 300 rounds make 8400 records.
    const std::size_t expected = rounds * grid.size();
    // Every message reaches the file while the process runs, not only at the end.
    auto stored = [&] {
        auto files = dumpFiles(app);
        return files.size() == 1
            && testsupport::dumpRecords(testsupport::readFile(app.dataDir() + "/" + files.front())).size() == expected;
    };
    EXPECT_TRUE(waitFor(stored, 10s)) << "recording stalled; threads:\n" << testsupport::threadStates(app.pid());

    auto began = std::chrono::steady_clock::now();
    // The limit given here is longer than the second checked below, so an orderly but slow end
    // still yields its status and fails on the time alone.
    EXPECT_EQ(app.terminate(3s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(onlyDumpRecords(app).size(), expected) << app.stderrText();
    // The other two readers have closed this descriptor already. A second close could hit an
    // unrelated descriptor that has since been given the same number.
    if (GetParam().reader == Reader::never)
        ::close(ends[0]);
}

INSTANTIATE_TEST_SUITE_P(Fault, StuckStdout,
    ::testing::Values(StdoutCase{"pipe_nobody_reads", Reader::never}, StdoutCase{"pipe_closed", Reader::closed},
        StdoutCase{"reader_takes_one_byte", Reader::oneByteThenGone}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a recording started over the control port, on one data port ----

class ControlledRecording : public ::testing::Test {
protected:
    // The ASSERTs in here return only from this helper, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE to stop when the set-up fails.
    void startRecording()
    {
        // Both ports are picked independently and may coincide, so data is drawn again until they
        // differ.
        while (data == control)
            data = testsupport::freeUdpPort();
        // The data port is the base plus 100: for data 40100 the base is 40000. The counts 0 and 1
        // give (0 + 1) * 1 = 1 port.
        testsupport::writeFile(dir.file("data/configuration.xml"), configuration(control, data - 100, 0, 1));
        app.start();
        // Both sockets must be bound before "/START" goes out, since UDP does not deliver a
        // datagram to a port nobody has bound yet.
        ASSERT_TRUE(waitFor([&] { return udpPortsBound(app.pid(), {control, data}); }, 10s)) << app.stderrText();
        sender.send(control, testsupport::addressOnly("/START"));
        ASSERT_TRUE(waitFor([&] { return dumpFiles(app).size() == 1; })) << app.stderrText();
        // The file exists before the recorders take the stream; the line comes after.
        ASSERT_TRUE(waitFor([&] { return app.stderrText().find("zentrel: recording to ") != std::string::npos; }))
            << app.stderrText();
    }

    // Declaration order matters: app is built from dir, and being declared later it is destroyed
    // before the folder goes away.
    TempDir dir;
    const int control = testsupport::freeUdpPort();
    int data = testsupport::freeUdpPort();
    AppProcess app{dir};
    UdpSender sender;
};

// ---- control port flood ----

TEST_F(ControlledRecording, ControlFloodKeepsMemoryBoundedAndAStopAfterItTakesEffect)
{
    ASSERT_NO_FATAL_FAILURE(startRecording());
    const long before = residentKiB(app.pid());

    // Redundant "/START"s, each with a 4 KB blob, and 4 KB addresses: bounded in count and time.
    std::string blob(4000, 'b');
    Packet start;
    *start << osc::BeginMessage("/START") << osc::Blob(blob.data(), static_cast<int>(blob.size())) << osc::EndMessage;
    const std::string bigAddress = testsupport::addressOnly("/" + std::string(4000, 'a'));
    long peak = before;
    auto floodEnd = std::chrono::steady_clock::now() + 2s;
    // Stops at 40000 rounds or 2 seconds, whichever comes first. A full run sends two datagrams of
    // about 4 KB each round, some 320 MB, so a queue without a bound would far exceed the 32 MiB
    // allowed below.
    for (int i = 0; i < 40000 && std::chrono::steady_clock::now() < floodEnd; ++i) {
        sender.send(control, start.bytes());
        sender.send(control, bigAddress);
        if (i % 1000 == 0)
            peak = std::max(peak, residentKiB(app.pid()));
    }
    // The loop samples only every 1000th round, so one more reading covers what arrived after the
    // last sample.
    peak = std::max(peak, residentKiB(app.pid()));
    EXPECT_LT(peak - before, 32 * 1024) << "resident KiB before " << before << ", peak " << peak;

    // The queue's worth of redundant "/START"s clears one per frame, then the "/STOP" and a new "/START".
    sender.send(control, testsupport::addressOnly("/STOP"));
    sender.send(control, testsupport::addressOnly("/START"));
    // A "/START" during a recording opens no file, so a second dump file proves that the "/STOP"
    // was obeyed first.
    EXPECT_TRUE(waitFor([&] { return dumpFiles(app).size() == 2; }, 10s)) << "the /STOP was lost";
    EXPECT_EQ(app.terminate(), 0);
}

// ---- hostile datagrams on a data port ----

struct HostileCase {
    const char* name;
    std::string datagram;
    std::vector<std::string> recorded;  // addresses of the records it leaves
};

// Most significant byte first, as OSC sizes are stored: 12 becomes 00 00 00 0c. Each cast to char
// keeps the low 8 bits of the shifted value.
std::string be32(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string bundleOf(const std::vector<std::string>& elements)
{
    // Eight bytes of marker and an eight-byte time tag of 1, which OSC defines as "immediately".
    // The s suffix keeps the embedded zeros, where a plain literal would end at the first one.
    std::string out = "#bundle\0\0\0\0\0\0\0\0\1"s;
    for (const auto& e : elements)
        out += be32(static_cast<std::uint32_t>(e.size())) + e;
    return out;
}

std::vector<HostileCase> hostileCases()
{
    // Each of these messages is 12 bytes: 4 for the padded address, 4 for the type tags, 4 for the
    // int. The hand-built frames below rely on that with be32(12).
    const std::string a = numbered("/a", 1), b = numbered("/b", 2), c = numbered("/c", 3);
    const std::string header = "#bundle\0\0\0\0\0\0\0\0\1"s;
    std::string deep = numbered("/deep", 7);
    // Each level adds 20 bytes, a 16-byte header and a 4-byte size, so the 16-byte message grows
    // to 16 + 150 * 20 = 3016 bytes and still fits one datagram.
    for (int level = 0; level < 150; ++level)
        deep = bundleOf({deep});
    std::string manyNils = "/nil"s + std::string(4, '\0') + "," + std::string(3999, 'N');
    // Adds one to four zeros, so the tag string is terminated and ends on a multiple of 4: 4008
    // bytes become 4012.
    manyNils.resize((manyNils.size() + 4) & ~std::size_t(3), '\0');
    std::string manyStringTags = "/s\0\0,"s + std::string(999, 's');
    manyStringTags.resize((manyStringTags.size() + 4) & ~std::size_t(3), '\0');
    Packet future;
    *future << osc::BeginBundle(0xFFFFFFFFFFFFFFFFull) << osc::BeginMessage("/later") << 1 << osc::EndMessage
            << osc::EndBundle;

    // The expected addresses encode two rules. A bundle whose element sizes do not add up leaves
    // nothing, not even its sound first elements. A bundle with sound sizes is taken in order up
    // to the first bad element: "/a" and "/b" stay, "/c" after the bad one does not. A nested
    // bundle's sizes are judged apart, so in nested_frame_malformed the outer "/a" stays while the
    // inner "/b" is lost.
    return {
        {"empty", "", {}},
        {"three_bytes", "/ab", {}},
        {"size_not_multiple_of_4", "/abcd\0\0\0,i\0\0\0\0\0\1\0"s, {}},
        {"missing_int", "/a\0\0,i\0\0"s, {}},
        {"missing_comma", "/a\0\0i\0\0\0\0\0\0\7"s, {}},
        {"unknown_tag", "/a\0\0,x\0\0"s, {}},
        {"string_unterminated", "/a\0\0,s\0\0abcd"s, {}},
        {"blob_past_end", "/b\0\0,b\0\0\x7f\xff\xff\xf0"s, {}},
        {"two_blobs_huge_size", ",bb\0\xff\xff\xff\xf0\0\0\0\0\0\0\0\0"s, {}},
        {"blob_without_data", "/b\0\0,b\0\0"s, {}},
        {"array_unclosed", "/a\0\0,[\0\0"s, {}},
        {"string_tags_without_data", manyStringTags, {}},
        {"garbage", std::string(64, '\xff'), {}},
        {"zeros", std::string(64, '\0'), {}},
        {"unterminated_address_5000", std::string(5000, 'x'), {}},
        {"message_starting_with_hash", "#abc\0\0\0\0"s, {}},
        {"bundle_marker_only", "#bundle\0"s, {}},
        {"bundle_size_minus_four", header + "\xff\xff\xff\xfc"s, {}},
        {"bundle_third_size_wrong", header + be32(12) + a + be32(12) + b + be32(20) + c, {}},
        {"bundle_trailing_bytes", bundleOf({a}) + "xy\0\0"s, {}},
        {"bundle_malformed_message_third", bundleOf({a, b, "/bad\0\0\0\0,x\0\0"s, c}), {"/a", "/b"}},
        {"nested_frame_malformed", bundleOf({a, header + be32(12) + b + be32(99) + c, c}), {"/a"}},
        {"bundle_150_deep", deep, {"/deep"}},
        {"bundle_time_tag_far_future", future.bytes(), {"/later"}},
        {"four_thousand_nils", manyNils, {"/nil"}},
        {"control_address_on_data_port", testsupport::addressOnly("/STOP"), {"/STOP"}},
    };
}

TEST_F(ControlledRecording, HostileDatagramsLeaveTheRecorderAliveAndTheNextOneRecorded)
{
    ASSERT_NO_FATAL_FAILURE(startRecording());
    std::vector<std::string> expected;
    int good = 0;
    for (const HostileCase& c : hostileCases()) {
        sender.send(data, c.datagram);
        // A sound message named after the case follows each datagram, so a gap in the recorded
        // addresses shows which case did the harm.
        const std::string goodAddress = "/good/"s + c.name;
        sender.send(data, numbered(goodAddress, good++));
        expected.insert(expected.end(), c.recorded.begin(), c.recorded.end());
        expected.push_back(goodAddress);
        std::this_thread::sleep_for(2ms);
    }
    auto addresses = [&] {
        std::vector<std::string> got;
        for (const auto& record : onlyDumpRecords(app))
            got.push_back(testsupport::fields(record).at(4));
        return got;
    };
    // At least, not exactly: surplus records end the wait at once and are then shown by the full
    // comparison after the end, which also checks the order.
    EXPECT_TRUE(waitFor([&] { return addresses().size() >= expected.size(); }, 5s));
    EXPECT_TRUE(testsupport::boundUdpPorts(app.pid()).count(data)) << "alive";
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(addresses(), expected);
}

// ---- hostile settings ----

TEST(Fault, DeeplyNestedConfigurationFallsBackWithoutCrashing)
{
    TempDir dir;
    AppProcess app(dir);
    // The elements are never closed, so the text is both 40000 levels deep and malformed. The
    // expected message is the one about depth.
    std::string nested = "<zentrel>";
    for (int i = 0; i < 40000; ++i)
        nested += "<a>";
    testsupport::writeFile(dir.file("data/configuration.xml"), nested);
    app.start();
    ASSERT_TRUE(waitFor([&] { return udpPortsBound(app.pid(), defaultGrid()); }, 10s)) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);
    const std::string err = diagnostics(app);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
        "zentrel: data/configuration.xml: elements nested deeper than 64; using the defaults\n"s);
    // The leading newline ties the text to the start of a line, and so to a line after the first.
    EXPECT_NE(err.find("\nno config file at configuration.xml, fallback on default one\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nzentrel: no configuration: recording at once on 28 ports;"), std::string::npos) << err;
    EXPECT_EQ(dumpFiles(app).size(), 1u) << "the fallback records";
}

TEST(Fault, BothCountsNegativeGiveNoRecordersAndOneLine)
{
    TempDir dir;
    AppProcess app(dir);
    // The port count is (-1001 + 1) * -1000 = 1000000: two negative factors give a positive
    // product, so the result does not look negative.
    testsupport::writeFile(dir.file("data/configuration.xml"), configuration(0, 30000, -1001, -1000));
    app.start();
    ASSERT_TRUE(waitFor([&] { return lineCount(diagnostics(app), "\n") == 3; }, 10s)) << app.stderrText();
    // Gives a late line or a late socket time to appear before the checks that there is none.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(testsupport::boundUdpPorts(app.pid()).empty());
    // A million recorders of only 1 KiB each would already take about 977 MiB, so staying under 64
    // MiB shows they were not built.
    EXPECT_LT(residentKiB(app.pid()), 64 * 1024);
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(diagnostics(app),
        "config configuration.xml loaded\n"
        "zentrel: skeletonnum -1001 and streamersnum -1000 give 1000000 port recorders; "
        "refused, no port is recorded\n"
        "zentrel: control 0: listening on 0 ports, not recording; data folder data/\n");
    EXPECT_EQ(app.stdoutText(), "") << "no recorder constructed";
}

// ---- a recording that cannot be stored ----

TEST(Fault, FullDiskGivesOneLineAndExitStatusOne)
{
    TempDir dir;
    AppProcess app(dir);
    const std::string data = app.dataDir();
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Declared after dir and app, so it runs before their destructors, also when an ASSERT leaves
    // early: a folder cannot be removed while something is mounted on it. MNT_DETACH works even if
    // the child still has files open there.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{data};

    app.start();
    const std::set<int> grid = defaultGrid();
    ASSERT_TRUE(
        waitFor([&] { return udpPortsBound(app.pid(), grid) && app.saidOnStderr("recording at once on "); }, 10s))
        << app.stderrText();
    UdpSender sender;
    const std::string filler = "/fill/" + std::string(200, 'f');
    for (int i = 0; i < 600; ++i) {  // about 140 KB of records into 64 KB
        // The address alone has 206 characters, so 600 messages need over 120 KB, well beyond the
        // 64 KB available. A single port keeps the summary to one port line.
        sender.send(25100, numbered(filler, i));
        if (i % 50 == 0)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(waitFor([&] { return app.stderrText().find("unable to write") != std::string::npos; }, 5s));
    EXPECT_EQ(app.terminate(), 1);
    const std::string err = diagnostics(app);
    // The fallback, recording, mode and closed lines, one failure line, and the summary of port 25100.
    EXPECT_EQ(lineCount(err, "\n"), 7u) << err;
    EXPECT_EQ(lineCount(err, "ThreadedStream: unable to write dump file data/out_"), 1u) << err;
    EXPECT_NE(err.find(": No space left on device\n"), std::string::npos) << err;
    // The count is of records received, so it stays at 600 although not all of them fitted on the
    // disk.
    EXPECT_NE(err.find(".oscdump: 600 records received, "), std::string::npos) << err;
    EXPECT_NE(err.find(" bytes; incomplete: No space left on device\n"), std::string::npos) << err;
}

TEST(Fault, DumpFileThatCannotBeCreatedGivesOneLineAndExitStatusOne)
{
    TempDir dir;
    AppProcess app(dir);
    // A plain file in the folder's place makes creation fail for root too, which removing write
    // permission would not.
    std::filesystem::remove_all(app.dataDir());
    testsupport::writeFile(app.dataDir(), "a file where the data folder should be");
    app.start();
    // The ports are bound even though no dump file can be created; the failure shows in the
    // message and in the exit status.
    ASSERT_TRUE(waitFor([&] { return udpPortsBound(app.pid(), defaultGrid()); }, 10s)) << app.stderrText();
    UdpSender sender;
    sender.send(25100, numbered("/lost", 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(app.terminate(), 1);
    const std::string err = app.stderrText();
    EXPECT_EQ(lineCount(err, "ThreadedStream: "), 1u) << err;
    EXPECT_NE(err.find("ThreadedStream: unable to create dump file data/out_"), std::string::npos) << err;
}

}  // namespace
