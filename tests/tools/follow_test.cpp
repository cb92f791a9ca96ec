// zentrel-cat --follow on files being written: pcap captures from their first byte, and files
// cut, rewritten or replaced between two looks, dumps and captures alike.
#include <gtest/gtest.h>

#include <cstdio>

#include "capture_test_util.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::make;

namespace {

const std::string kCat = ZENTREL_CAT_PATH;
constexpr size_t kPcapHeader = 24;

class Follow : public ::testing::Test {
protected:
    // Bytes of a capture of n datagrams, /NAME/i, one second apart from `second`.
    std::string captureBytes(const std::string& name, int n, int64_t second = 1797751120)
    {
        std::vector<testsupport::CapturedDatagram> d(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            d[size_t(i)].seconds = second + i;
            d[size_t(i)].port = 25100;
            d[size_t(i)].payload = testsupport::oscPacket([&](auto& p) {
                p << osc::BeginMessage(("/" + name + "/" + std::to_string(i)).c_str()) << osc::EndMessage;
            });
        }
        const std::string path = dir_.file("made.pcap");
        std::remove(path.c_str());  // the writer never overwrites
        EXPECT_EQ(testsupport::writeCapture(path, d), "");
        return testsupport::readFile(path);
    }
    std::string dumpBytes(const std::string& name, int n)
    {
        std::string bytes;
        for (int i = 0; i < n; ++i)
            dump::appendRecord(bytes, make(25100, i, "/" + name + "/" + std::to_string(i), "", {}));
        return bytes;
    }
    // Lines of the follower's output that hold "/NAME/".
    static int count(const std::string& out, const std::string& name)
    {
        int n = 0;
        for (size_t at = out.find("/" + name + "/"); at != std::string::npos; at = out.find("/" + name + "/", at + 1))
            ++n;
        return n;
    }
    static bool waitFor(testsupport::Child& c, const std::string& name, int n)
    {
        for (int64_t end = testsupport::nowMs() + 5000; testsupport::nowMs() < end; usleep(10000))
            if (count(c.out(), name) >= n)
                return true;
        return false;
    }
    testsupport::TempDir dir_;
};

// A capture as the recorder makes it: created empty or with its header only, then written
// piece by piece. Before, the empty one was taken for a dump ("invalid port field") and
// neither showed a datagram.
TEST_F(Follow, CaptureFromAnEmptyFileOrItsHeaderOnly)
{
    const std::string bytes = captureBytes("live", 4);
    for (size_t startWith : {size_t(0), kPcapHeader}) {
        SCOPED_TRACE(startWith);
        const std::string f = dir_.write("live.pcap", bytes.substr(0, startWith));
        testsupport::Child follower({kCat, "--follow", f}, dir_.path());
        usleep(250000);
        // the rest in pieces that cut the header and each record
        for (size_t at = startWith; at < bytes.size(); at += 13) {
            testsupport::appendFile(f, bytes.substr(at, 13));
            if (at % 5 == 0)
                usleep(20000);
        }
        EXPECT_TRUE(waitFor(follower, "live", 4)) << follower.out() << follower.err();
        follower.signal(SIGTERM);
        follower.wait(2000);
        EXPECT_EQ(follower.out().substr(0, 55), "2026-12-20T07:18:40.000000000Z 25100 127.0.0.1:4000 /li");
        EXPECT_EQ(count(follower.out(), "live"), 4);
        EXPECT_EQ(follower.err(), "");
    }
    // CSV of a capture that starts empty: the capture's header, once its kind is known
    const std::string f = dir_.write("csv.pcap", "");
    testsupport::Child csv({kCat, "--follow", "--csv", f}, dir_.path());
    usleep(250000);
    testsupport::appendFile(f, bytes);
    EXPECT_TRUE(waitFor(csv, "live", 4));
    csv.signal(SIGTERM);
    csv.wait(2000);
    EXPECT_EQ(csv.out().substr(0, 63), "time,elapsed,port,sender,sender_port,timetag,address,types\r\n179");
    EXPECT_EQ(csv.err(), "");
}

// The file read is cut and written again, longer than before, faster than the follower looks
// (within its 100 ms), or replaced by another: "file truncated", then all of the new content
// from its start. Before, the dump case gave no "file truncated", took the new bytes past the
// old end for records ("invalid port field") and missed most of the new records.
TEST_F(Follow, FileCutAndRewrittenOrReplacedIsReadFromItsStart)
{
    const int kNew = 150;
    const struct {
        const char* name;
        bool capture;
        bool replace;  // by rename, else cut and written again in place
    } cases[] = {
        {"dump rewritten", false, false},
        {"dump replaced", false, true},
        {"capture rewritten", true, false},
        {"capture replaced", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old = c.capture ? captureBytes("old", 5) : dumpBytes("old", 5);
        const std::string now = c.capture ? captureBytes("new", kNew, 1797760000) : dumpBytes("new", kNew);
        const std::string f = dir_.write(c.capture ? "f.pcap" : "f.oscdump", old);
        testsupport::Child follower({kCat, "--follow", f}, dir_.path());
        ASSERT_TRUE(waitFor(follower, "old", 5));
        if (c.replace) {
            const std::string other = dir_.write("other", now);
            ASSERT_EQ(std::rename(other.c_str(), f.c_str()), 0);
        } else {
            testsupport::writeFile(f, now);
        }
        EXPECT_TRUE(waitFor(follower, "new", kNew)) << follower.err();
        usleep(250000);
        follower.signal(SIGTERM);
        follower.wait(2000);
        EXPECT_EQ(count(follower.out(), "old"), 5);
        EXPECT_EQ(count(follower.out(), "new"), kNew);
        EXPECT_EQ(follower.err(), "zentrel-cat: " + f + ": file truncated\n");
    }
}

// Growing is no change: the same bytes with more after them are read on.
TEST_F(Follow, AppendedBytesAreNoTruncation)
{
    const std::string bytes = dumpBytes("rec", 40);
    const std::string f = dir_.write("g.oscdump", bytes.substr(0, 1000));
    testsupport::Child follower({kCat, "--follow", f}, dir_.path());
    usleep(200000);
    for (size_t at = 1000; at < bytes.size(); at += 300) {
        testsupport::appendFile(f, bytes.substr(at, 300));
        usleep(30000);
    }
    EXPECT_TRUE(waitFor(follower, "rec", 40));
    follower.signal(SIGTERM);
    follower.wait(2000);
    EXPECT_EQ(count(follower.out(), "rec"), 40);
    EXPECT_EQ(follower.err(), "");
}

}  // namespace
