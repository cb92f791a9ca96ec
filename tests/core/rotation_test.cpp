// Rotation of a recording's streams: pushes from several threads while the streams switch
// go into exactly one file each, in order per thread, and the closed files account for all.

#include "StreamRotation.h"
#include "ThreadedStream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// One load of pushes against one set of limits. A zero in limits stands for a limit that is not
// set: the "size" case has no period and the "time" case no byte limit.
struct RotationCase {
    const char* name;
    RotationLimits limits;
    int threads;
    int pushesPerThread;
    std::chrono::microseconds pause;  // after every 16 pushes of a thread
    // A lower bound only, since the exact number depends on timing; the last file, closed by the
    // test itself, counts too.
    std::size_t minFiles;
};

// gtest prints a failing parameter through this operator, so the case shows by its name.
std::ostream& operator<<(std::ostream& out, const RotationCase& c)
{
    return out << c.name;
}

class RotationTest : public ::testing::TestWithParam<RotationCase> {
protected:
    // Stands in for the port recorders: one stream slot per pushing thread, swapped whole.
    std::vector<std::shared_ptr<ThreadedStream>> slots;
    // Held for each append to closedFiles, so a close may be reported from whichever thread does
    // it.
    std::mutex closedMutex;
    std::vector<std::pair<std::string, std::uint64_t>> closedFiles;  // name, records, in closing order
    TempDir dir;
};

TEST_P(RotationTest, EveryPushLandsInExactlyOneFileInOrder)
{
    const RotationCase& c = GetParam();
    slots.resize(static_cast<std::size_t>(c.threads));
    StreamRotation::Parties parties;
    // Each next stream goes where the rotation says: the first one's folder.
    parties.make = [](const std::string& folder) { return std::make_shared<ThreadedStream>(folder); };
    // Stores atomically because the pushers load the same slots meanwhile; a plain shared_ptr
    // assignment would race with their copying.
    parties.attach = [this](const std::shared_ptr<ThreadedStream>& target) {
        for (auto& slot : slots)
            std::atomic_store(&slot, target);
    };
    parties.closed = [this](const ThreadedStream& closed) {
        std::lock_guard<std::mutex> guard(closedMutex);
        closedFiles.emplace_back(closed.filename, closed.recordCount());
    };
    StreamRotation rotation(c.limits, parties);

    // The first stream is prepared and put into every slot before it opens, and the rotation
    // begins before any pusher starts.
    auto first = std::make_shared<ThreadedStream>(dir.path() + "/data");
    rotation.prepare(*first);
    auto firstRecorders = StreamRotation::recorderReference(first);
    parties.attach(firstRecorders);
    first->open();
    ASSERT_TRUE(rotation.begin(first, std::move(firstRecorders)));
    // The test lets go of its own pointer, so it does not keep the first stream alive past its
    // turn.
    first.reset();

    std::atomic<int> notKept{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < c.threads; ++t)
        pushers.emplace_back([&, t] {
            for (int seq = 0; seq < c.pushesPerThread; ++seq) {
                // Loaded afresh for each push to follow a switch; the local pointer keeps the
                // stream alive until the push returns, even when the slot is changed in between.
                std::shared_ptr<ThreadedStream> target = std::atomic_load(&slots[static_cast<std::size_t>(t)]);
                if (target->push(std::to_string(t) + " " + std::to_string(seq) + "\n") != ThreadedStream::Taken::kept)
                    ++notKept;
                // The pauses stretch the run over several periods: in the "time" case 3000 pushes
                // give 187 pauses of 2 ms, at least 374 ms against a period of 40 ms.
                if (seq % 16 == 15)
                    std::this_thread::sleep_for(c.pause);
            }
        });
    for (auto& pusher : pushers)
        pusher.join();

    // The stream still in use comes back open, so the test closes and reports it to complete
    // closedFiles.
    std::shared_ptr<ThreadedStream> last = rotation.finish();
    ASSERT_TRUE(last);
    last->close();
    parties.closed(*last);
    EXPECT_EQ(notKept.load(), 0);
    EXPECT_FALSE(rotation.failed());
    ASSERT_GE(closedFiles.size(), c.minFiles);

    // The files in the order they were written: each thread's numbers once each, rising by one.
    std::vector<int> next(static_cast<std::size_t>(c.threads), 0);
    std::uint64_t closedRecords = 0;
    for (std::size_t f = 0; f < closedFiles.size(); ++f) {
        const auto& [name, records] = closedFiles[f];
        const std::string content = readFile(dir.path() + "/data/" + name);
        // With a period set a file may end early, and the last file ends with the pushes, so
        // neither has to be full.
        if (c.limits.period.count() == 0 && f + 1 < closedFiles.size()) {
            EXPECT_GE(content.size(), c.limits.bytes) << name << " was followed before it was full";
        }
        std::istringstream lines(content);
        std::string line;
        std::uint64_t inFile = 0;
        while (std::getline(lines, line)) {
            int t = -1, seq = -1;
            // Lines end in CR LF and getline leaves the CR; only the two numbers count towards the
            // result of sscanf.
            ASSERT_EQ(std::sscanf(line.c_str(), "%d %d\r", &t, &seq), 2) << name << ": " << line;
            ASSERT_TRUE(t >= 0 && t < c.threads) << line;
            ASSERT_EQ(seq, next[static_cast<std::size_t>(t)]) << name << ": thread " << t;
            ++next[static_cast<std::size_t>(t)];
            ++inFile;
        }
        EXPECT_EQ(inFile, records) << name;
        closedRecords += records;
    }
    for (int t = 0; t < c.threads; ++t)
        EXPECT_EQ(next[static_cast<std::size_t>(t)], c.pushesPerThread) << "thread " << t;
    EXPECT_EQ(closedRecords, std::uint64_t(c.threads) * std::uint64_t(c.pushesPerThread));
}

// In "sizeAndTime" the records come to 123560 bytes, which 64 KiB files alone would split in two,
// so the third file needs the period. The names become part of the test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Limits, RotationTest,
    ::testing::Values(RotationCase{"size", {4096, 0ms}, 4, 6000, 300us, 5},
        RotationCase{"time", {0, 40ms}, 3, 3000, 2000us, 4},
        RotationCase{"sizeAndTime", {64 * 1024, 30ms}, 4, 4000, 1000us, 3}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

}  // namespace
