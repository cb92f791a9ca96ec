// --print end to end: the listing on standard output against the dump and the raw capture
// (through zentrel-cat), and against readers that read slowly or not at all. Ports 16050-16901.

#include "raw_capture_read.h"
#include "test_support.h"
#include "time_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using testsupport::wallNanoseconds;

using namespace std::string_literals;
using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

const std::string catPath = ZENTREL_CAT_PATH;

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "TIME PORT SENDER:PORT " of a line, or "" when it has not three fields before its text.
std::string linePrefix(const std::string& line)
{
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = line.find(' ', at);
        if (at == std::string::npos)
            return "";
        ++at;
    }
    return line.substr(0, at);
}

std::string linePort(const std::string& line)
{
    const std::size_t from = line.find(' ') + 1;
    return line.substr(from, line.find(' ', from) - from);
}

// Lines ordered by port, each port's in their order: two receive threads may interleave either way.
std::vector<std::string> byPort(std::vector<std::string> lines)
{
    std::stable_sort(lines.begin(), lines.end(),
        [](const std::string& a, const std::string& b) { return linePort(a) < linePort(b); });
    return lines;
}

// What --print shows of a capture zentrel-cat prints: a line per message, with its datagram's
// time, port and sender, without the bundle lines; malformed datagrams are not recorded.
std::vector<std::string> printedForm(const std::string& catText)
{
    std::vector<std::string> lines;
    std::string prefix;
    for (const std::string& line : splitLines(catText)) {
        if (line.empty() || line[0] == ' ') {
            const std::string text = line.substr(line.find_first_not_of(' '));
            if (text.rfind("#bundle ", 0) != 0)
                lines.push_back(prefix + text);
            continue;
        }
        prefix = linePrefix(line);
        const std::string text = line.substr(prefix.size());
        if (text.rfind("#bundle ", 0) != 0 && text.rfind("malformed: ", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

// A recorder on two data ports (base + 100, base + 101) and a control port, recording after /START.
class PrintRecorder {
public:
    explicit PrintRecorder(int base) : base(base) { }
    int port(int index) const { return base + 100 + index; }

    void start(bool raw, const std::vector<std::string>& args)
    {
        std::string config = testsupport::configuration(base + 50, base, 1, 1);
        if (raw)
            config.insert(config.rfind("</zentrel>"), "<raw value=\"1\"/>");
        testsupport::writeFile(app.dataDir() + "/configuration.xml", config);
        app.start(args);
        ASSERT_TRUE(waitFor(
            [&] {
                return testsupport::udpPortsBound(app.pid(), {base + 50, port(0), port(1)});
            },
            10s))
            << app.stderrText();
        Packet p;
        *p << osc::BeginMessage("/START") << osc::EndMessage;
        UdpSender().send(base + 50, p.bytes());
        ASSERT_TRUE(waitFor([&] { return app.stderrText().find("zentrel: recording to ") != std::string::npos; }, 5s))
            << app.stderrText();
    }

    std::string onlyFile(const std::string& suffix) const
    {
        const auto files = testsupport::listFiles(app.dataDir(), suffix);
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? "" : app.dataDir() + "/" + files[0];
    }

    TempDir dir;
    AppProcess app{dir};

private:
    int base;
};

// Datagrams of every kind, to port index first: the lines must show each value as zentrel-cat does.
std::vector<std::pair<int, std::string>> datagramTable()
{
    std::vector<std::pair<int, std::string>> table;
    {
        Packet p;
        *p << osc::BeginMessage("/every/tag") << 7 << osc::int64(-1234567890123LL) << 1234.5678f << 0.10000000000000001
           << 'A' << osc::RgbaColor(0x11223344) << osc::MidiMessage(0x90407F00) << osc::TimeTag(0x0123456789ABCDEFULL)
           << "te\"xt\n"
           << osc::Symbol("sym") << osc::Blob("\x01\x02\x03", 3) << true << false << osc::OscNil << osc::Infinitum
           << osc::BeginArray << 1 << "in" << osc::EndArray << osc::EndMessage;
        table.emplace_back(0, p.bytes());
    }
    {
        Packet p;
        *p << osc::BeginMessage("/doubles") << 1234.5678901234567 << 2.2250738585072014e-308 << -1.7976931348623157e308
           << 16777217.0f << osc::EndMessage;
        table.emplace_back(1, p.bytes());
    }
    {
        Packet p;
        *p << osc::BeginBundle(osc::TimeTag(0xDEADBEEF00000001ULL)) << osc::BeginMessage("/outer") << 1
           << osc::EndMessage << osc::BeginBundle(osc::TimeTag(1)) << osc::BeginMessage("/inner") << 2.5
           << osc::EndMessage << osc::EndBundle << osc::BeginMessage("/after") << "x" << osc::EndMessage
           << osc::EndBundle;
        table.emplace_back(1, p.bytes());
    }
    table.emplace_back(0, testsupport::addressOnly("/bare"));
    table.emplace_back(0, "/bad\0\0\0\0,i\0\0\x01\x02"s);  // malformed: not recorded, not listed
    table.emplace_back(1, "");                             // empty: the same
    {
        // A line far longer than one atomic write to a pipe: still whole.
        std::string blob(4984, '\0');
        for (std::size_t i = 0; i < blob.size(); ++i)
            blob[i] = static_cast<char>(i * 7);
        Packet p;
        *p << osc::BeginMessage("/big")
           << osc::Blob(blob.data(), static_cast<osc::osc_bundle_element_size_t>(blob.size())) << osc::EndMessage;
        table.emplace_back(1, p.bytes());
    }
    {
        // A bundle whose second element is cut: its first message is recorded, and so listed.
        Packet p;
        *p << osc::BeginBundle(osc::TimeTag(1)) << osc::BeginMessage("/partial/first") << 3 << osc::EndMessage
           << osc::EndBundle;
        table.emplace_back(0, p.bytes() + "\0\0\0\x08/x\0\0,i\0\0"s);
    }
    return table;
}

std::string isoTime(std::int64_t nanoseconds)
{
    std::string out;
    zentrel::oscdecode::appendIsoTime(
        out, nanoseconds / 1000000000, static_cast<std::uint32_t>(nanoseconds % 1000000000));
    return out;
}

class PrintListing : public ::testing::TestWithParam<bool> { };

// With raw capture the lines carry the kernel receive time: they equal zentrel-cat's lines of the
// pcap. Without it, the wall-clock time of handling, and the rest equals the dump's fields.
TEST_P(PrintListing, OneLinePerRecordAsZentrelCatShowsTheCapture)
{
    const bool raw = GetParam();
    PrintRecorder recorder(raw ? 16000 : 16200);
    ASSERT_NO_FATAL_FAILURE(recorder.start(raw, {"--print"}));
    const std::int64_t before = wallNanoseconds();
    UdpSender sender;
    for (const auto& [index, bytes] : datagramTable())
        sender.send(recorder.port(index), bytes);
    std::this_thread::sleep_for(300ms);
    const std::int64_t after = wallNanoseconds();
    ASSERT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();

    const std::string out = recorder.app.stdoutText();
    EXPECT_EQ(out.find('\0'), std::string::npos) << "no separator lines";
    EXPECT_EQ(out.find("buffers swapped"), std::string::npos);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(recorder.app.stderrText().find("--print"), std::string::npos) << "nothing skipped";
    const std::vector<std::string> lines = splitLines(out);

    const std::string dump = recorder.onlyFile(".oscdump");
    const auto records = testsupport::dumpRecords(testsupport::readFile(dump));
    ASSERT_EQ(lines.size(), records.size()) << out;
    EXPECT_EQ(lines.size(), 8u) << out;
    EXPECT_NE(out.find(" /every/tag ihfdcrmtsSbTFNI[is] 7 -1234567890123 1234.5677 0.1 'A' rgba(11,22,33,44) "
                       "midi(90,40,7f,00) 01234567.89abcdef("),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(" \"te\\\"xt\\n\" \"sym\" <010203> true false nil inf [ 1 \"in\" ]\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" /doubles dddf 1234.5678901234567 2.2250738585072014e-308 -1.7976931348623157e+308 "
                       "16777216\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(" /partial/first i 3\n"), std::string::npos) << out;

    std::vector<std::string> listed;
    for (const std::string& line : lines) {
        const std::string prefix = linePrefix(line);
        ASSERT_FALSE(prefix.empty()) << line;
        const std::string time = prefix.substr(0, prefix.find(' '));
        EXPECT_GE(time, isoTime(before)) << line;
        EXPECT_LE(time, isoTime(after)) << line;
        if (line.find(" /partial/") == std::string::npos)
            listed.push_back(line);
    }

    if (raw) {
        const auto cat = testsupport::run({catPath, recorder.onlyFile(".pcap")}, recorder.dir.path());
        ASSERT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(byPort(listed), byPort(printedForm(cat.out)));
    } else {
        // The dump's port, sender, address and tags, record by record.
        const auto cat = testsupport::run({catPath, dump}, recorder.dir.path());
        ASSERT_EQ(cat.status, 0) << cat.err;
        std::vector<std::string> fromDump, fromLines;
        for (const std::string& line : splitLines(cat.out)) {
            std::istringstream fields(line);
            std::string port, elapsed, from, address, tags;
            fields >> port >> elapsed >> from >> address >> tags;
            fromDump.push_back(port + " " + from + " " + address + " " + tags);
        }
        for (const std::string& line : lines) {
            std::istringstream fields(line);
            std::string time, port, from, address, tags;
            fields >> time >> port >> from >> address >> tags;
            fromLines.push_back(port + " " + from + " " + address + " " + tags);
        }
        for (auto* list : {&fromDump, &fromLines})
            std::stable_sort(list->begin(), list->end(), [](const std::string& a, const std::string& b) {
                return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
            });
        EXPECT_EQ(fromLines, fromDump);
    }
}

INSTANTIATE_TEST_SUITE_P(, PrintListing, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "RawCapture" : "WithoutRawCapture"; });

// Reads the pipe's read end until told to stop: slowly (4 KiB every 20 ms) or not at all.
class PipeReader {
public:
    PipeReader(int fd, bool reads) : fd(fd), reads(reads)
    {
        if (reads)
            thread = std::thread([this] { loop(); });
    }
    ~PipeReader()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    // After the writer has gone: the rest of the pipe, then everything read.
    std::string finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        for (int guard = 0; guard < 100000 && readSome(-1); ++guard) { }
        return text;
    }

private:
    bool readSome(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs < 0 ? 2000 : timeoutMs) != 1)
            return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        text.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    void loop()
    {
        while (!stop) {
            readSome(0);
            std::this_thread::sleep_for(20ms);
        }
    }

    int fd;
    bool reads;
    std::atomic<bool> stop{false};
    std::string text;
    std::thread thread;
};

class PrintSlowOutput : public ::testing::TestWithParam<bool> { };

// A reader that keeps up with a fraction of the lines, or none: every message is still recorded,
// SIGTERM ends it at once, and each line it gets is whole and a record; the rest are counted.
TEST_P(PrintSlowOutput, RecordingStaysCompleteAndLinesAreSkippedAndCounted)
{
    const bool reads = GetParam();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    PrintRecorder recorder(reads ? 16400 : 16600);
    recorder.app.redirectStdout(ends[1]);
    ASSERT_NO_FATAL_FAILURE(recorder.start(false, {"--print"}));
    ::close(ends[1]);
    PipeReader reader(ends[0], reads);

    constexpr int perPort = 10000;
    UdpSender sender;
    for (int n = 0; n < perPort; ++n) {
        for (int index = 0; index < 2; ++index) {
            Packet p;
            *p << osc::BeginMessage("/load") << n << osc::EndMessage;
            sender.send(recorder.port(index), p.bytes());
        }
        if (n % 10 == 9)
            std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(recorder.app.terminate(5s), 0) << recorder.app.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << "SIGTERM ends it promptly";
    const std::string out = reader.finish();
    ::close(ends[0]);

    // Every message is in the dump, each port's in order.
    const auto records = testsupport::dumpRecords(testsupport::readFile(recorder.onlyFile(".oscdump")));
    ASSERT_EQ(records.size(), 2u * perPort) << recorder.app.stderrText();
    std::map<std::string, int> next;
    for (const std::string& record : records) {
        const auto f = testsupport::fields(record);
        ASSERT_GE(f.size(), 7u);
        EXPECT_EQ(std::stoi(f[6]), next[f[0]]++) << "port " << f[0];
    }

    // Each line received is whole and one of the records, in order per port.
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z (\d+) 127\.0\.0\.1:\d+ /load i (\d+))");
    const std::vector<std::string> lines = splitLines(out);
    std::map<std::string, int> last;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const int n = std::stoi(m[2]);
        EXPECT_TRUE(last.count(m[1]) == 0 || n > last[m[1]]) << line;
        last[m[1]] = n;
    }
    ASSERT_TRUE(out.empty() || out.back() == '\n');

    const std::string err = recorder.app.stderrText();
    const std::size_t skippedAt = err.find("zentrel: --print: ");
    ASSERT_NE(skippedAt, std::string::npos) << err;
    const std::string skippedLine = err.substr(skippedAt, err.find('\n', skippedAt) - skippedAt);
    EXPECT_EQ(skippedLine,
        "zentrel: --print: " + std::to_string(2 * perPort - lines.size()) + " lines skipped (standard output too slow)")
        << "every line is printed or counted";
    EXPECT_LT(lines.size(), 2u * perPort);
}

INSTANTIATE_TEST_SUITE_P(, PrintSlowOutput, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SlowReader" : "NoReader"; });

// Without --print standard output keeps its separator lines and batch lines.
TEST(PrintOff, StandardOutputKeepsItsOtherLines)
{
    PrintRecorder recorder(16800);
    ASSERT_NO_FATAL_FAILURE(recorder.start(false, {}));
    Packet p;
    *p << osc::BeginMessage("/one") << 1 << osc::EndMessage;
    UdpSender().send(recorder.port(0), p.bytes());
    EXPECT_TRUE(waitFor([&] { return recorder.app.stdoutText().find("buffers swapped") != std::string::npos; }, 5s));
    ASSERT_EQ(recorder.app.terminate(), 0) << recorder.app.stderrText();
    const std::string out = recorder.app.stdoutText();
    EXPECT_EQ(out.substr(0, 4), "\0\n\0\n"s) << "one separator line per recorder";
    EXPECT_EQ(out.find("/one"), std::string::npos);
}

}  // namespace
