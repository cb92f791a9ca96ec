// The threaded dump stream: naming, buffering, ordering, closing and failures.

#include "DumpFile.h"
#include "StreamLines.h"
#include "ThreadedStream.h"
#include "ofUtils.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

using namespace std::string_literals;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Gives each test a temporary folder of its own and the data folder below it that most of its
// streams write to.
class StreamTest : public ::testing::Test {
protected:
    std::string folder() const { return dir.path() + "/data"; }
    // Reads the stored bytes as they are, so expected texts have CR LF where the push had a line
    // feed.
    std::string content(const ThreadedStream& stream) { return readFile(dir.path() + "/data/" + stream.filename); }

    TempDir dir;
};

TEST(StreamFileName, FieldsAreZeroPadded)
{
    struct Case {
        ofLocalTime time;
        const char* expected;
    } cases[] = {
        {{2016, 1, 5, 9, 3, 7}, "out_20160105090307.oscdump"},
        {{2016, 12, 31, 23, 59, 59}, "out_20161231235959.oscdump"},
        {{2026, 10, 1, 0, 0, 0}, "out_20261001000000.oscdump"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ThreadedStream::makeFileName(c.time), c.expected);
}

TEST_F(StreamTest, TakenNameIsNeverReused)
{
    // Occupy the names of the seconds around now, so the stream's name is taken whatever second it opens in.
    std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Five seconds are occupied, from one before now to three after, so a slow start still meets a
    // taken name.
    for (int delta = -1; delta <= 3; ++delta) {
        std::time_t t = now + delta;
        std::tm parts{};
        localtime_r(&t, &parts);
        // The tm fields count years from 1900 and months from 0: January 2016 is 116 and 0 there,
        // 2016 and 1 in the name.
        std::string name = ThreadedStream::makeFileName(
            {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec});
        testsupport::writeFile(dir.path() + "/data/" + name, "keep " + name);
        taken.push_back(name);
    }
    // Both streams are open together and usually in the same second, so the second has to avoid
    // the first one's name as well as the occupied ones.
    ThreadedStream first(folder()), second(folder());
    first.open();
    second.open();
    first.push("one\n");
    second.push("two\n");
    first.close();
    second.close();

    EXPECT_NE(first.filename, second.filename);
    for (const auto& name : taken) {
        EXPECT_NE(first.filename, name);
        // The old content must survive, which shows that the file was neither truncated nor
        // appended to.
        EXPECT_EQ(readFile(dir.path() + "/data/" + name), "keep " + name);
    }
    EXPECT_EQ(content(first), "one\r\n");
    EXPECT_EQ(content(second), "two\r\n");
    // Only the first stream's suffix is certain; the second one's depends on whether the clock
    // moved on to another second between the two opens.
    EXPECT_NE(first.filename.find("_1.oscdump"), std::string::npos) << first.filename;
}

TEST_F(StreamTest, MissingDataFolderIsCreated)
{
    // Three levels are missing at once, so creating just the last one would not be enough.
    ThreadedStream stream(dir.path() + "/not/yet/there");
    stream.open();
    stream.push("x\n");
    stream.close();
    EXPECT_EQ(readFile(dir.path() + "/not/yet/there/" + stream.filename), "x\r\n");
}

// Streams of two folders at once, the process's data folder set elsewhere: each stream creates, writes
// and names its files in its own folder and looks at nothing else.
TEST_F(StreamTest, EachStreamKeepsToItsOwnFolderWhateverTheProcessDataFolder)
{
    ofSetDataPathRoot(dir.path() + "/elsewhere");
    // The second folder ends in a slash and its stream writes a raw file too, so both spellings
    // and both kinds of file are covered.
    ThreadedStream first(dir.path() + "/one"), second(dir.path() + "/two/", true);
    testing::internal::CaptureStdout();
    first.open();
    second.open();
    first.push("1\n");
    second.push("2\n");
    first.close();
    second.close();
    testing::internal::GetCapturedStdout();
    // The root is shared by the whole process, so it is set back before the checks and later tests
    // do not inherit this one.
    ofSetDataPathRoot("");

    EXPECT_EQ(readFile(dir.path() + "/one/" + first.filename), "1\r\n");
    EXPECT_EQ(readFile(dir.path() + "/two/" + second.filename), "2\r\n");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/two/" + second.rawFilename));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/elsewhere"));
    const std::string shown = ThreadedStream::shownPath(first.folder(), first.filename);
    // The count is of stored bytes: "1\n" is pushed as 2 and stored as 3.
    EXPECT_EQ(closedLine(first), "closed " + shown + ": 1 record, 3 bytes");
    // A push goes to the dump file only, so the raw file is named with no datagrams.
    EXPECT_NE(closedLine(second).find("two/" + second.rawFilename + ": 0 datagrams"), std::string::npos)
        << closedLine(second);
    // Only the end of the shown path is compared, as its start depends on where the temporary
    // folder lies; the 4 is the length of "one/".
    EXPECT_EQ(shown.substr(shown.size() - first.filename.size() - 4), "one/" + first.filename);
}

TEST_F(StreamTest, EmptyRecordingLeavesZeroByteFileAndNoSwapLine)
{
    ThreadedStream stream(folder());
    testing::internal::CaptureStdout();
    stream.open();
    stream.close();
    // With no record pushed there is nothing to swap, so even the line about swapped buffers must
    // stay away.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/" + stream.filename));
    EXPECT_EQ(content(stream), "");
}

TEST_F(StreamTest, LineFeedsBecomeCrLfAndNulBytesStay)
{
    ThreadedStream stream(folder());
    stream.open();
    // The s suffix keeps the whole literal; without it the string would end at the first NUL.
    stream.push("25100\0a\nb\0\0\n"s);
    // A CR already there is not merged with the one added: "\r\n" is stored as "\r\r\n", so every
    // line feed gains exactly one byte.
    stream.push("\n\r\n"s);
    stream.close();
    EXPECT_EQ(content(stream), "25100\0a\r\nb\0\0\r\n\r\n\r\r\n"s);
}

TEST_F(StreamTest, PushBeforeOpenAndAfterCloseWritesAndPrintsNothing)
{
    ThreadedStream stream(folder());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    stream.push("before\n");
    stream.open();
    stream.push("during\n");
    stream.close();
    stream.push("after\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(content(stream), "during\r\n");
    // Whether the swap line appears depends on timing, so both outcomes pass, but it may come only
    // once and with nothing else.
    EXPECT_TRUE(out.empty() || out == "ThreadedStream: buffers swapped\n") << out;
}

// Each record carries its producer, its number and a payload derived from the producer, so a torn
// or mixed record is recognised from its fields alone.
TEST_F(StreamTest, ManyProducersEachRecordWholeOnceInProducerOrder)
{
    constexpr int producers = 8;
    constexpr int perProducer = 4000;
    ThreadedStream stream(folder());
    stream.open();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&stream, p] {
            for (int i = 0; i < perProducer; ++i)
                stream.push(
                    std::to_string(p) + '\0' + std::to_string(i) + '\0' + "payload-" + std::to_string(p) + "\n");
        });
    // All producers are done before close, so the file must hold all 32000 records and not just
    // most of them.
    for (auto& t : threads)
        t.join();
    testing::internal::CaptureStdout();
    stream.close();
    testing::internal::GetCapturedStdout();

    std::string stored = content(stream);
    std::map<int, int> next;
    std::size_t pos = 0, lines = 0;
    while (pos < stored.size()) {
        // The payloads contain no line breaks, so the next CR LF is the end of the record that
        // starts at pos.
        std::size_t end = stored.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        // The NUL added here ends the last field like the two before it.
        auto parts = testsupport::fields(stored.substr(pos, end - pos) + '\0');
        ASSERT_EQ(parts.size(), 3u) << "record torn at byte " << pos;
        int p = std::stoi(parts[0]);
        EXPECT_EQ(std::stoi(parts[1]), next[p]) << "producer " << p;
        EXPECT_EQ(parts[2], "payload-" + parts[0]);
        // Taken from the number just read and not counted up, so one gap fails once and not again
        // for every later record.
        next[p] = std::stoi(parts[1]) + 1;
        pos = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, std::size_t{producers} * perProducer);
}

TEST_F(StreamTest, CloseWritesEveryRecordPushedBeforeIt)
{
    // A producer races the close: everything it pushed before close began must be in the file,
    // in order, and nothing twice. Repeated to meet records in both buffers at close.
    testing::internal::CaptureStdout();
    // The close comes 200 microseconds later in each round, from 0 to 3800, so it meets the writer
    // in different states.
    for (int round = 0; round < 20; ++round) {
        ThreadedStream stream(folder());
        stream.open();
        // The last number whose push has returned, -1 while there is none.
        std::atomic<int> lastReturned{-1};
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            for (int i = 0; i < 200000 && !stop; ++i) {
                stream.push(std::to_string(i) + "\n");
                lastReturned = i;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        // Read before close begins: records up to this number are guaranteed, later ones may or
        // may not make it.
        int before = lastReturned;
        stream.close();
        // Set only after close, so the producer goes on pushing while the stream closes and
        // afterwards.
        stop = true;
        // Joined before any ASSERT can leave the function, since destroying a joinable thread ends
        // the process.
        producer.join();

        std::string stored = content(stream);
        int expected = 0;
        std::size_t pos = 0;
        while (pos < stored.size()) {
            std::size_t end = stored.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos);
            // The numbers must run from 0 without a gap, so expected ends up as the count of
            // records in the file.
            ASSERT_EQ(std::stoi(stored.substr(pos, end - pos)), expected) << "round " << round;
            ++expected;
            pos = end + 2;
        }
        // If push 41 had returned before close, records 0 to 41 must be there, at least 42.
        EXPECT_GE(expected, before + 1) << "round " << round;
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(StreamTest, DestroyWithoutCloseKeepsWhatWasWritten)
{
    std::string name;
    {
        ThreadedStream stream(folder());
        stream.open();
        stream.push("written\n");
        // Copied out because the stream, and its filename with it, is gone when the file is read
        // again.
        name = stream.filename;
        // Nine bytes are "written" and CR LF. Waiting for them means the record is already in the
        // file before the stream is destroyed without close.
        ASSERT_TRUE(testsupport::waitFor([&] { return readFile(dir.path() + "/data/" + name).size() == 9; }));
    }
    EXPECT_EQ(readFile(dir.path() + "/data/" + name), "written\r\n");
}

// A writer whose loop fails at once.
class FailingWriter : public ThreadedStream {
public:
    using ThreadedStream::ThreadedStream;

protected:
    // Takes the place of the writer loop. The exception ends the thread and is logged, leaving a
    // stream that was opened but has no writer.
    void threadedFunction() override { throw std::runtime_error("disk on fire"); }
};

TEST_F(StreamTest, PushAfterWriterFailedReportsEachPush)
{
    FailingWriter stream(folder());
    testing::internal::CaptureStderr();
    stream.open();
    // Without this wait a push could come before the thread has ended and not be reported.
    ASSERT_TRUE(testsupport::waitFor([&] { return !stream.isThreadRunning(); }));
    stream.push("a\n");
    stream.push("b\n");
    stream.close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ fatal ] ofThreadErrorLogger::exception: disk on fire"), std::string::npos) << err;
    std::string line = "ThreadedStream is not ready, call open() before starting to push\n";
    // Compares the end of the output, since the fatal line comes first; two pushes must give two
    // lines, and close must add none.
    EXPECT_EQ(err.substr(err.size() - 2 * line.size()), line + line);
    EXPECT_EQ(content(stream), "");
}

TEST_F(StreamTest, FileThatCannotBeCreatedIsReportedOnceAndPushesAreAccepted)
{
    // The path in the line has its control characters escaped, so it stays one line.
    const std::pair<std::string, std::string> names[]
        = {{"plain-file", "plain-file"}, {"bad\nfile\t", "bad\\nfile\\t"}};
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(shown);
        // A plain file stands where the path needs a folder, so creating the dump file fails with
        // ENOTDIR.
        testsupport::writeFile(dir.path() + "/" + name, "x");
        ThreadedStream stream(dir.path() + "/" + name + "/data");
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        stream.open();
        stream.push("lost\n");
        stream.close();
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("ThreadedStream: unable to create dump file ", 0), 0u) << err;
        EXPECT_NE(err.find(shown + "/data/" + stream.filename + ": Not a directory\n"), std::string::npos) << err;
        // One line feed in all: the push and the close add no report, and the line feed in the
        // second name was escaped.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find('\t'), std::string::npos) << err;
        EXPECT_FALSE(stream.created());
        EXPECT_FALSE(stream.dumpFileCreated());
        EXPECT_TRUE(stream.failed());
        // The two counts part here: the push was taken, but no record reached a file.
        EXPECT_EQ(stream.recordCount(), 1u) << "received";
        EXPECT_EQ(stream.storedRecordCount(), 0u);
        EXPECT_EQ(stream.writeError(), ENOTDIR);
    }
}

// Files deleted just before close, before the writer's next look: close sees it, says it once per file.
TEST_F(StreamTest, FilesDeletedBeforeCloseAreSaidOnceEach)
{
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "dump only");
        ThreadedStream stream(folder(), raw);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        stream.open();
        EXPECT_TRUE(stream.created());
        stream.push("kept\n");
        // Waits until the first record is in the file, so the deletion hits a file the writer has
        // already used.
        ASSERT_TRUE(testsupport::waitFor([&] { return content(stream) == "kept\r\n"; }));
        // Removing the name does not close the file: the writer's descriptor stays valid, so the
        // later record is still written and counted.
        std::filesystem::remove(dir.path() + "/data/" + stream.filename);
        if (raw)
            std::filesystem::remove(dir.path() + "/data/" + stream.rawFilename);
        stream.push("after\n");
        stream.close();
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // The comparison is exact, so a second report of the same file or a change of order, dump
        // before raw, would fail.
        std::string expected = "zentrel: " + ThreadedStream::shownPath(stream.folder(), stream.filename)
            + " was deleted while recording\n";
        if (raw)
            expected += "zentrel: " + ThreadedStream::shownPath(stream.folder(), stream.rawFilename)
                + " was deleted while recording\n";
        EXPECT_EQ(err, expected);
        EXPECT_TRUE(stream.failed());
        EXPECT_EQ(stream.storedRecordCount(), 2u) << "written all the same";
    }
}

// Writes past a file size limit, which fails like a full disk would. The limit
// leaves room for the report, since the death test's standard error is a file too.
void recordUnderFileSizeLimit(const std::string& folder)
{
    // By default this signal kills the process at the limit; ignored, it lets the write fail with
    // EFBIG, which the stream can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{400, 400};
    setrlimit(RLIMIT_FSIZE, &limit);
    ThreadedStream stream(folder);
    stream.open();
    stream.push("first\n");
    // The first record takes 7 bytes with its CR LF, so 393 bytes of this one fit below the limit
    // and the rest is refused.
    stream.push(std::string(1000, 'x') + "\n");
    // Gives the writer time to meet the failure before the third push, which must still be
    // accepted.
    ofSleepMillis(20);
    stream.push("another\n");
    stream.close();
    // What the closed file holds: every record taken, the first one whole, bytes up to the limit, and why.
    std::_Exit(stream.recordCount() == 3 && stream.storedRecordCount() == 1 && stream.byteCount() == 400
                && stream.writeError() == EFBIG
            ? 0
            : 1);
}

TEST_F(StreamTest, FirstFailedWriteIsReported)
{
    // The call runs in a child process, so the size limit and the ignored signal do not reach the
    // other tests, and the pattern is matched against the child's standard error.
    EXPECT_EXIT(recordUnderFileSizeLimit(folder()), ::testing::ExitedWithCode(0),
        "unable to write dump file .*out_.*oscdump: File too large");
}

// A pipe that takes its 64 KiB and then refuses more: a record counts once all its stored bytes,
// line feeds as CR LF, were taken; the one the failure cuts does not.
TEST(DumpFileErrors, StoredRecordsAreThoseTakenWhole)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    DumpFile file;
    // From here the file owns the write end, and its close ends the pipe for the reader. The read
    // end stays blocking.
    file.adopt(ends[1]);
    RecordBuffer records;
    std::vector<std::size_t> storedEnds;  // where each record ends in the stored bytes
    std::size_t stored = 0;
    for (int i = 0; i < 4000; ++i) {
        // The number of line feeds varies from 1 to 23, so stored lengths differ from pushed ones
        // by a changing amount. The 4000 records come to well over 64 KiB.
        const std::string record = std::to_string(i) + "\0"s + std::string(i % 23, '\n') + "\0x\n"s;
        records.append(record);
        // Each line feed counts twice: record 25 has 8 bytes, 3 of them line feeds, and takes 11
        // in the file.
        stored += record.size() + static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n'));
        storedEnds.push_back(stored);
    }
    file.write(records);
    file.flush();
    EXPECT_EQ(file.lastError(), EAGAIN);
    // Must come before the reading: the loop below ends when read returns 0, which happens only
    // once the write end is closed.
    file.close();
    std::string bytes;
    char chunk[8192];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    ::close(ends[0]);
    ASSERT_LT(bytes.size(), stored);
    EXPECT_EQ(file.bytesWritten(), bytes.size());
    // Counts the records that end at or before the last byte taken. The first three end at 6, 14
    // and 24, so 20 bytes would hold 2 whole records.
    const auto whole = std::upper_bound(storedEnds.begin(), storedEnds.end(), bytes.size()) - storedEnds.begin();
    // Also guards the index below, which would wrap around at zero.
    ASSERT_GT(whole, 0);
    // Should the pipe fill exactly at the end of a record, the test would say nothing about a cut
    // one, so that case is ruled out.
    ASSERT_NE(storedEnds[static_cast<std::size_t>(whole) - 1], bytes.size()) << "the failure cuts a record";
    EXPECT_EQ(file.recordsWritten(), static_cast<std::uint64_t>(whole));
}

TEST(DumpFileErrors, FullDeviceEntersErrorState)
{
    DumpFile file;
    // On Linux every write to this device fails with ENOSPC, which gives a full disk without
    // filling one.
    file.adopt(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file.isOpen());
    file.write("x\n");
    // A few bytes may wait in a buffer, so the flush is what makes sure the failing write has
    // taken place.
    file.flush();
    EXPECT_FALSE(file.good());
    EXPECT_EQ(file.lastError(), ENOSPC);
    // Writing on after the failure must neither clear nor replace the first error.
    file.write("more\n");
    file.flush();
    EXPECT_EQ(file.lastError(), ENOSPC);
}

}  // namespace
