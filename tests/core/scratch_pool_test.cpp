// The scratch buffers shared by the port recorders: what the pool takes back and charges, many threads
// borrowing at once, and recorders that build and copy the records of large datagrams in them.

#include "ScratchPool.h"
#include "TakeLine.h"
#include "ThreadedStream.h"
#include "Zentrel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using testsupport::Packet;

namespace {

constexpr std::size_t bufferBytes = ScratchPool::bufferBytes;

// Follows one buffer through lend, reclaim and a second lend, checking at each step who is
// charged: the pool while the buffer is idle, nobody in this budget while it is lent.
TEST(ScratchPool, LentBufferKeepsTheContentAndComesBackWithWhatItTouched)
{
    ofxOsc::MemoryBudget budget(64 << 20);
    ScratchPool pool(budget, 4);
    std::string s = "begun";
    // Starts at a value other than 0, so the check below proves that lend set it.
    std::size_t touched = 1;
    ASSERT_TRUE(pool.lend(s, touched));
    EXPECT_GE(s.capacity(), bufferBytes);
    EXPECT_EQ(s, "begun");
    EXPECT_EQ(touched, 0u) << "a new buffer";
    EXPECT_EQ(pool.made(), 1u);
    EXPECT_EQ(pool.lent(), 1u);
    EXPECT_EQ(budget.used(), 0u) << "a buffer lent out is its holder's to charge";

    // The address identifies the storage: seeing it again after the second lend shows reuse, not a
    // new allocation of the same size.
    const char* storage = s.data();
    // The figure is the caller's report, not the string's length: s holds 5 bytes here, yet 70000
    // are charged.
    pool.reclaim(s, 70000);
    // Compared with a fresh string because an empty std::string may have a small capacity of its
    // own.
    EXPECT_EQ(s.capacity(), std::string().capacity()) << "the storage goes, the string is empty";
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(budget.used(), 70000u) << "an idle buffer is charged to the pool's budget for what it touched";

    std::string next;
    ASSERT_TRUE(pool.lend(next, touched));
    EXPECT_EQ(next.data(), storage) << "the idle buffer is lent again";
    EXPECT_TRUE(next.empty()) << "a buffer is lent empty";
    EXPECT_EQ(touched, 70000u);
    EXPECT_EQ(pool.made(), 1u);
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(budget.used(), 0u);
    // Handed back so that no buffer is still lent when the pool goes.
    pool.reclaim(next, touched);
}

// Lends three buffers at once, gives all back and counts what stays idle; each row lets a
// different rule decide.
TEST(ScratchPool, KeepsWithinItsIdleCountAndBytesAndNoneThatGrewTooLarge)
{
    const struct Case {
        const char* name;
        // An eighth of 1 << 20 is 131072 bytes: two buffers of 50000 fit, a third would make
        // 150000. With 64 << 20 the eighth is 8 MiB, so the bytes do not decide in the other rows.
        std::uint64_t limit;  // of the budget: idle buffers take at most an eighth
        std::size_t maxIdle;
        std::size_t grownTo;    // the second buffer's capacity when given back; 0: as lent
        std::size_t touched;    // by each
        std::size_t idleAfter;  // of three given back
    } cases[] = {
        {"up to the idle count", 64 << 20, 2, 0, 70000, 2},
        {"up to an eighth of the limit", 1 << 20, 8, 0, 50000, 2},
        {"grown within what it keeps", 64 << 20, 8, ScratchPool::largestKept, 70000, 3},
        {"grown past what it keeps", 64 << 20, 8, ScratchPool::largestKept + 1, 70000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the pool's block, so what it holds can still be read after the pool is
        // destroyed.
        ofxOsc::MemoryBudget budget(c.limit);
        {
            ScratchPool pool(budget, c.maxIdle);
            std::string lent[3];
            std::size_t touched = 0;
            for (std::string& s : lent)
                ASSERT_TRUE(pool.lend(s, touched));
            EXPECT_EQ(pool.made(), 3u) << "as many as are lent at once";
            // Only the middle buffer grows, so when it is too large to keep, the first and third
            // remain idle.
            if (c.grownTo != 0)
                lent[1].reserve(c.grownTo);
            for (std::string& s : lent)
                pool.reclaim(s, c.touched);
            EXPECT_EQ(pool.lent(), 0u);
            EXPECT_EQ(pool.idle(), c.idleAfter);
            // The charge follows the touched bytes and not the capacity: three kept buffers make
            // 210000 even when one has grown to largestKept.
            EXPECT_EQ(budget.used(), c.idleAfter * c.touched) << "each idle one charged, no other";
        }
        EXPECT_EQ(budget.used(), 0u) << "a pool that goes gives its charge back";
    }
}

TEST(ScratchPool, ThreadsBorrowingAtOnceMakeNoMoreBuffersThanThereAreThreads)
{
    constexpr int threads = 8;
    constexpr int rounds = 2000;
    ofxOsc::MemoryBudget budget(64 << 20);
    // As many idle places as threads, so no buffer is dropped for want of room and made can be
    // compared with idle at the end.
    ScratchPool pool(budget, threads);
    std::atomic<int> damaged{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Each thread writes its own letter, so a buffer shared by two of them shows up as a
            // wrong string.
            const std::string mine(1000, static_cast<char>('a' + t));
            for (int i = 0; i < rounds; ++i) {
                std::string s = "x";
                std::size_t touched = 0;
                // A refused loan counts as a failure and skips the reclaim, as there is nothing to
                // give back.
                if (!pool.lend(s, touched)) {
                    damaged.fetch_add(1);
                    continue;
                }
                s += mine;
                // Gives other threads a chance to run while this one holds its buffer, which makes
                // a double loan likelier to show.
                std::this_thread::yield();
                if (s != "x" + mine)
                    damaged.fetch_add(1);
                // The larger of the two, since bytes touched by an earlier holder stay touched
                // even if this one wrote fewer.
                pool.reclaim(s, std::max(touched, s.size()));
            }
        });
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(damaged.load(), 0) << "no buffer lent to two threads at once";
    EXPECT_GE(pool.made(), 1u);
    EXPECT_LE(pool.made(), static_cast<std::size_t>(threads)) << "each made once, then reused";
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.idle(), pool.made());
    // Every round writes "x" and 1000 letters, so each idle buffer is charged 1001 bytes.
    EXPECT_EQ(budget.used(), pool.made() * 1001);
}

TEST(ScratchPool, AThreadBorrowsWhatAnotherGaveBackInItsShard)
{
    ofxOsc::MemoryBudget budget(64 << 20);
    ScratchPool pool(budget, 4, 2);
    // Shared by both threads without a lock: the first is joined before the second starts.
    std::size_t touched = 0;
    // Threads take the shards in turn: these two draw on different ones first.
    std::thread([&] {
        std::string s;
        ASSERT_TRUE(pool.lend(s, touched));
        pool.reclaim(s, 100);
    }).join();
    std::thread([&] {
        std::string s;
        ASSERT_TRUE(pool.lend(s, touched));
        EXPECT_EQ(touched, 100u);
        pool.reclaim(s, touched);
    }).join();
    EXPECT_EQ(pool.made(), 1u) << "the idle buffer of one shard is lent from another";
    EXPECT_EQ(pool.idle(), 1u);
}

// ---- recorders ----

// One message with a string argument of length bytes.
std::string largeDatagram(const char* address, std::size_t length, char fill)
{
    // The extra 64 bytes hold the address, the type tags and the padding: "/large" takes 8, the
    // tags 4, and a string of 30000 with its terminator 30004.
    Packet p(length + 64);
    *p << osc::BeginMessage(address) << std::string(length, fill).c_str() << osc::EndMessage;
    return p.bytes();
}

// Feeds datagrams straight into a recorder and watches the pool after each one, then compares the
// written records with what was sent.
TEST(RecorderScratch, LargeDatagramsShareOneBufferAndLeaveNothingCharged)
{
    const struct Case {
        const char* name;
        bool takes;
        const char* filter;   // null: none
        std::size_t maxIdle;  // of the pool
        std::size_t records;
        std::size_t heldBuffers;  // borrowed by the held datagrams' storage, kept while none is held
    } cases[] = {
        {"pushed as handled", false, nullptr, 4, 20, 0},
        {"held until the take is decided", true, nullptr, 4, 20, 1},
        {"filtered out", false, "/other", 4, 0, 0},
        {"filtered out while held", true, "/other", 4, 0, 0},
        {"pushed, no buffer kept idle", false, nullptr, 0, 20, 0},
        {"held, no buffer kept idle", true, nullptr, 0, 20, 1},
    };
    constexpr int sent = 20;
    constexpr std::size_t length = 30000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ofxOsc::MemoryBudget budget(64 << 20);
        ScratchPool pool(budget, c.maxIdle);
        // The budget, pool and stream are declared before the recorder's block, so they outlive
        // the recorder that uses them.
        auto stream = std::make_shared<ThreadedStream>(dir.path(), false, budget);
        std::string filename;
        std::vector<std::size_t> lentAfter;  // after each datagram
        {
            auto recorder = std::make_unique<Zentrel>();
            // Budget, pool, takes and filter are all set before setup and start, so the first
            // datagram already meets them.
            recorder->setBudget(budget);
            recorder->setScratchPool(pool);
            std::shared_ptr<TakeLine> line;
            if (c.takes) {
                line = std::make_shared<TakeLine>(0);
                recorder->setTakes(line);
            }
            if (c.filter) {
                auto patterns = std::make_shared<std::vector<zentrel::oscwire::AddressPattern>>(1);
                ASSERT_TRUE(zentrel::oscwire::AddressPattern::compile(c.filter, patterns->front()));
                recorder->setFilter(patterns);
            }
            recorder->setup(0, stream);  // out of range: no socket, the handling stays
            stream->open();
            filename = stream->filename;
            if (line)
                line->attach(line->claim(0, TakeLine::wallClock()));
            recorder->start();
            for (int i = 0; i < sent; ++i) {
                const std::string bytes = largeDatagram("/large", length, static_cast<char>('a' + i));
                // Called directly on the test's thread, so pool.lent() is read between datagrams
                // and not during one. The bytes die with each pass, so a record written later has
                // to come from a copy.
                recorder->ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 9));
                lentAfter.push_back(pool.lent());
            }
            // Must come before the stream closes: datagrams still held are pushed now, and a
            // closed stream would not record them.
            recorder.reset();  // hands on what it holds
        }
        stream->close();
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // The scratch buffer goes back after each datagram; the held storage's stays borrowed once made.
        for (std::size_t lent : lentAfter)
            EXPECT_LE(lent, c.heldBuffers) << "given back after each datagram";
        EXPECT_EQ(lentAfter.back(), c.heldBuffers);
        // A pool that keeps nothing idle frees what it gets back, so the budget must end at zero.
        if (c.maxIdle != 0) {
            EXPECT_EQ(pool.made(), 1u + c.heldBuffers) << "one buffer served every datagram's scratch";
            EXPECT_EQ(pool.idle(), 1u + c.heldBuffers);
            // A datagram that was filtered out need not have filled a buffer, so those rows set no
            // lower bound.
            EXPECT_GE(budget.used(), c.records != 0 ? length : 0) << "the idle buffers, for what they touched";
            // The held storage grows past one buffer while several datagrams wait, and stays idle up to largestKept.
            EXPECT_LE(budget.used(), bufferBytes + c.heldBuffers * ScratchPool::largestKept);
        } else {
            EXPECT_EQ(budget.used(), 0u);
        }
        const auto records = testsupport::dumpRecords(testsupport::readFile(dir.file(filename)));
        ASSERT_EQ(records.size(), c.records);
        // Record i must carry the i-th letter over its full length, which checks order and content
        // together; the string argument is field 6 of a record.
        for (std::size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(testsupport::fields(records[i]).at(6), std::string(length, static_cast<char>('a' + i)));
    }
}

}  // namespace
