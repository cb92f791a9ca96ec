// What the recorder says about its files when they cannot be created, fill the disk or are
// deleted under it, observed from outside: its lines, its exit status and the files it leaves.
// One control port and one data port each, chosen free; small file systems are tmpfs mounts.

#include "RawCaptureReader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;
using testsupport::UdpSender;
using testsupport::waitFor;

namespace {

std::string numbered(const std::string& address, int value)
{
    Packet p;
    *p << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
    return p.bytes();
}

std::size_t count(const std::string& text, const std::string& part)
{
    // part must not be empty: each search resumes part.size() characters on, so matches do not
    // overlap, and an empty part would not move forward.
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The first match of pattern in text, then its groups; empty when there is none.
std::vector<std::string> search(const std::string& text, const std::string& pattern)
{
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(pattern)))
        return {};
    // The match refers into text, which some callers pass as a temporary; the copied strings
    // outlive it.
    return std::vector<std::string>(found.begin(), found.end());
}

// Datagrams a pcap holds up to its end or its first cut or damaged record.
std::size_t wholeDatagrams(const std::string& path)
{
    zentrel::dump::RawCaptureReader reader;
    if (!reader.open(path))
        return 0;
    zentrel::dump::RawCaptureRecord record;
    std::size_t n = 0;
    // The guard ends the loop even if next kept returning the same record; it is far above the 600
    // datagrams that a test here sends.
    for (int guard = 0; guard < 100000 && reader.next(record) == zentrel::dump::RawCaptureReader::Status::Datagram;
         ++guard)
        ++n;
    return n;
}

// A recorder started by /START over its control port, with or without --raw.
class Recording : public ::testing::TestWithParam<bool> {
protected:
    // This body runs before app and dir are destroyed. The recorder may still have files open in
    // the mount, hence the lazy MNT_DETACH, which does not fail on a busy file system.
    ~Recording() override
    {
        if (mounted)
            ::umount2(app.dataDir().c_str(), MNT_DETACH);
    }

    bool raw() const { return GetParam(); }

    // A tmpfs of these options as the data folder, holding the configuration; read-only: remounted so after.
    bool mountDataFolder(const char* options, bool readOnly = false)
    {
        std::filesystem::create_directories(app.dataDir());
        // Mounting needs privileges. On failure mounted stays false and the caller skips its test,
        // printing the errno that mount left.
        mounted = ::mount("tmpfs", app.dataDir().c_str(), "tmpfs", 0, options) == 0;
        if (!mounted)
            return false;
        // The configuration has to be there first, since nothing can be created once the mount is
        // read-only.
        writeConfiguration();
        return !readOnly || ::mount("tmpfs", app.dataDir().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options) == 0;
    }

    void writeConfiguration()
    {
        // With one streamer and skeleton 0 the only data port is base + 100, so a data port of
        // 40100 needs a base of 40000.
        testsupport::writeFile(
            app.dataDir() + "/configuration.xml", testsupport::configuration(control, data - 100, 0, 1));
    }

    // Starts the recorder, waits until it listens, sends /START and waits for what it says to that.
    void start()
    {
        if (!mounted)
            writeConfiguration();
        app.start(raw() ? std::vector<std::string>{"--raw"} : std::vector<std::string>{});
        // A failed ASSERT returns from this helper only, not from the test, so the tests call it
        // inside ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(waitFor(
            [&] {
                return testsupport::udpPortsBound(app.pid(), {control, data});
            },
            10s))
            << app.stderrText();
        ASSERT_TRUE(waitFor([&] { return count(app.stderrText(), "waiting for /START") == 1; })) << app.stderrText();
        sender.send(control, testsupport::addressOnly("/START"));
        ASSERT_TRUE(waitFor([&] {
            const std::string err = app.stderrText();
            // Either answer ends the wait, so that the test whose folder refuses new files can use
            // the same start.
            return count(err, "zentrel: recording to ") + count(err, "ThreadedStream: unable to create ") > 0;
        })) << app.stderrText();
    }

    // Sends /STOP and waits for the closed line; returns it without "zentrel: " and line feed.
    std::string stop()
    {
        sender.send(control, testsupport::addressOnly("/STOP"));
        EXPECT_TRUE(waitFor([&] { return count(app.stderrText(), "zentrel: closed ") == 1; })) << app.stderrText();
        const std::vector<std::string> line = search(app.stderrText(), "zentrel: (closed [^\n]*)\n");
        // Empty when no closed line came, as the EXPECT above does not end the test.
        return line.empty() ? "" : line[1];
    }

    // The order of the members matters: app is built from dir and data reads control, so each
    // comes after what it uses; on destruction app goes before dir.
    TempDir dir;
    AppProcess app{dir};
    const int control = testsupport::freeUdpPort();
    // Drawn again until it differs from control, as one port cannot serve both sockets.
    const int data = [this] {
        int port = testsupport::freeUdpPort();
        while (port == control)
            port = testsupport::freeUdpPort();
        return port;
    }();
    UdpSender sender;
    bool mounted = false;
};

std::string rawName(bool raw)
{
    return raw ? "raw" : "dump_only";
}

// ---- files that cannot be created ----

TEST_P(Recording, ReadOnlyFolderSaysNothingIsWrittenAndTheStopClosesAsUsual)
{
    if (!mountDataFolder("size=1m", true))
        GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start());
    // No file can take this datagram, yet the closed line must still count it as received.
    sender.send(data, numbered("/lost", 1));
    std::this_thread::sleep_for(100ms);
    const std::string closed = stop();
    EXPECT_EQ(app.terminate(), 1);

    const std::string err = app.stderrText();
    const std::vector<std::string> failure = search(
        err, "ThreadedStream: unable to create dump file data/(out_[0-9]{14})\\.oscdump: Read-only file system\n");
    ASSERT_FALSE(failure.empty()) << err;
    // Both files of a recording share this stem, out_ and 14 digits, so the dump's name also gives
    // that of the capture.
    const std::string stem = "data/" + failure[1];
    EXPECT_EQ(count(err, "zentrel: recording to "), 0u) << "no file is being written: " << err;
    EXPECT_EQ(
        count(err, "ThreadedStream: unable to create raw capture file " + stem + ".pcap: Read-only file system\n"),
        raw() ? 1u : 0u)
        << err;
    // Counts the bare prefix, so that a further line of the stream, such as a repeated failure, is
    // caught as well.
    EXPECT_EQ(count(err, "ThreadedStream: "), raw() ? 2u : 1u) << err;
    std::string expected
        = "closed " + stem + ".oscdump: 1 record received, 0 stored, 0 bytes; incomplete: Read-only file system";
    if (raw())
        expected += "; " + stem + ".pcap: 1 datagram received, 0 stored; incomplete: Read-only file system";
    EXPECT_EQ(closed, expected);
}

// ---- a disk that fills up ----

TEST_P(Recording, FullDiskLineCountsTheRecordsAndDatagramsTheFilesHoldWhole)
{
    if (!mountDataFolder("size=64k"))
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start());
    // The address has 206 characters, padded to 208; with four bytes of type tags and four of
    // int32 a datagram is 216 bytes, so 600 of them carry 129 600 bytes, about twice the disk.
    const std::string filler = "/fill/" + std::string(200, 'f');
    constexpr int sent = 600;  // about 140 KB of records, as much again of datagrams, into 64 KB
    for (int i = 0; i < sent; ++i) {
        sender.send(data, numbered(filler, i));
        // The pauses help to keep the socket buffer from overflowing: all 600 must be received, so
        // a single one dropped by the kernel would fail the test.
        if (i % 50 == 0)
            std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(200ms);
    const std::string closed = stop();
    EXPECT_EQ(app.terminate(), 1);

    // Not anchored at the end, because with --raw the part about the capture follows. The groups
    // are name, received, stored and bytes.
    const std::vector<std::string> dump = search(closed,
        "^closed data/(out_[0-9]{14}\\.oscdump): ([0-9]+) records received, ([0-9]+) stored, ([0-9]+) bytes; "
        "incomplete: No space left on device");
    ASSERT_FALSE(dump.empty()) << closed;
    const std::string content = testsupport::readFile(app.dataDir() + "/" + dump[1]);
    EXPECT_EQ(std::stoul(dump[2]), static_cast<unsigned long>(sent));
    EXPECT_EQ(std::stoul(dump[3]), testsupport::dumpRecords(content).size()) << "records the file holds whole";
    EXPECT_LT(std::stoul(dump[3]), static_cast<unsigned long>(sent));
    // The byte count covers the whole file, including any part of a last record that was cut off.
    EXPECT_EQ(std::stoul(dump[4]), content.size());
    if (!raw()) {
        EXPECT_EQ(closed.find(".pcap"), std::string::npos) << closed;
        return;
    }
    const std::vector<std::string> capture = search(closed,
        "; data/(out_[0-9]{14}\\.pcap): ([0-9]+) datagrams received, ([0-9]+) stored; "
        "incomplete: No space left on device$");
    ASSERT_FALSE(capture.empty()) << closed;
    EXPECT_EQ(std::stoul(capture[2]), static_cast<unsigned long>(sent));
    EXPECT_EQ(std::stoul(capture[3]), wholeDatagrams(app.dataDir() + "/" + capture[1]));
    EXPECT_LT(std::stoul(capture[3]), static_cast<unsigned long>(sent));
}

// ---- files deleted while recording ----

TEST_P(Recording, DeletedFolderIsSaidWhileRecordingOncePerFileAndEndsWithStatusOne)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<std::string> recording
        = search(app.stderrText(), "zentrel: recording to (data/out_[0-9]{14})\\.oscdump\n");
    ASSERT_FALSE(recording.empty()) << app.stderrText();
    const std::string stem = recording[1];
    sender.send(data, numbered("/before", 1));
    std::this_thread::sleep_for(50ms);
    // This takes away the names only: the recorder's open descriptors go on accepting writes, so
    // no write fails and it has to notice the loss by looking at its files.
    std::filesystem::remove_all(app.dataDir());

    auto said = [&](const std::string& file) {
        return count(app.stderrText(), "zentrel: " + file + " was deleted while recording\n");
    };
    EXPECT_TRUE(waitFor([&] { return said(stem + ".oscdump") == 1 && said(stem + ".pcap") == (raw() ? 1u : 0u); }, 3s))
        << app.stderrText();
    EXPECT_EQ(count(app.stderrText(), "zentrel: closed "), 0u) << "said while it records";
    for (int i = 0; i < 3; ++i)
        sender.send(data, numbered("/after", i));
    std::this_thread::sleep_for(1200ms);  // past the next look at the files
    const std::string closed = stop();
    EXPECT_EQ(app.terminate(), 1);

    EXPECT_EQ(said(stem + ".oscdump"), 1u) << app.stderrText();
    EXPECT_EQ(said(stem + ".pcap"), raw() ? 1u : 0u) << app.stderrText();
    // rfind from position 0 tests for a prefix. One record before the deletion and three after it
    // make 4.
    EXPECT_EQ(closed.rfind("closed " + stem + ".oscdump: 4 records, ", 0), 0u) << "recording went on: " << closed;
    EXPECT_EQ(closed.find("incomplete"), std::string::npos) << closed;
}

// ---- an empty raw capture ----

TEST(RawCaptureFile, EmptyCaptureIsAValidPcapWhileRecordingAndAfterAKill)
{
    TempDir dir;
    AppProcess app(dir);
    const int control = testsupport::freeUdpPort();
    // A highest skeleton of -1 and no streamers leave the grid empty, so there is no data port and
    // the capture stays without datagrams.
    testsupport::writeFile(app.dataDir() + "/configuration.xml", testsupport::configuration(control, 0, -1, 0));
    app.start({"--raw"});
    ASSERT_TRUE(waitFor([&] { return count(app.stderrText(), "waiting for /START") == 1; }, 10s)) << app.stderrText();
    UdpSender().send(control, testsupport::addressOnly("/START"));
    ASSERT_TRUE(waitFor([&] { return count(app.stderrText(), "zentrel: recording to ") == 1; })) << app.stderrText();
    const auto captures = testsupport::listFiles(app.dataDir(), ".pcap");
    ASSERT_EQ(captures.size(), 1u);
    const std::string path = app.dataDir() + "/" + captures[0];

    // The same checks run twice. SIGKILL leaves the process no chance to write anything at exit,
    // so the pcap header must already be in the file while it records.
    for (const char* when : {"while recording", "after SIGKILL"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "after SIGKILL") {
            // A process ended by a signal is reported as 128 plus the signal's number, here 137.
            ASSERT_EQ(app.signalAndWait(SIGKILL), 128 + SIGKILL);
        }
        const testsupport::RunResult tcpdump = testsupport::run({"tcpdump", "-nn", "-r", path}, dir.path());
        EXPECT_EQ(tcpdump.status, 0) << tcpdump.err;
        EXPECT_EQ(tcpdump.out, "") << "no packets";
        zentrel::dump::RawCaptureReader reader;
        ASSERT_TRUE(reader.open(path)) << reader.getLastError();
        zentrel::dump::RawCaptureRecord record;
        EXPECT_EQ(reader.next(record), zentrel::dump::RawCaptureReader::Status::End);
    }
}

// Bool() gives false and true, so each of the fixture's tests runs once without --raw and once
// with it.
INSTANTIATE_TEST_SUITE_P(Fault, Recording, ::testing::Bool(), [](const auto& info) { return rawName(info.param); });

}  // namespace
