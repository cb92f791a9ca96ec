// The windowed merge of dump files and raw captures, each alone and mixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DumpWriter.h"
#include "RawCaptureWriter.h"
#include "RecordingMerge.h"
#include "test_support.h"

using namespace zentrel::dump;
using testsupport::dumpBytes;

namespace {

// Runs RecordingMerge over small files in a temporary folder and compares what comes out with
// lists of short strings. rec builds the bytes of one dump record, dumpOf and captureOf wrap bytes
// or datagrams as an Input, and mergeAll writes each Input to disk, opens a reader on it, gives
// the reader to the merge and drains the merge into a Merged. Reading errors arrive through
// callbacks and go into the same events list as the items, so a test can also check where between
// the items an error was told.
std::string rec(uint32_t port, int32_t elapsed, const std::string& addr)
{
    Record r;
    r.port = port;
    r.elapsed = elapsed;
    r.sender = "127.0.0.1";
    r.senderPort = 1;
    r.address = addr;
    std::string out;
    appendRecord(out, r);
    return out;
}

// A captured datagram: its payload names it, sent to port at seconds + ns.
struct Datagram {
    int64_t seconds;
    uint32_t ns;
    std::string payload;
    uint16_t port = 25100;
    uint32_t originalSize = 0;  // more than the payload's size: not captured whole
};

// A file of the list: a dump's bytes, or a capture's datagrams.
struct Input {
    std::string dump;
    std::vector<Datagram> capture;
    // Decides which of the two members above is used; the other stays empty.
    bool isCapture = false;
};

Input dumpOf(std::string bytes)
{
    return Input{std::move(bytes), {}, false};
}

Input captureOf(std::vector<Datagram> datagrams)
{
    return Input{"", std::move(datagrams), true};
}

// Returns the path so that the call can stand inside the reader's open. The writer is closed by
// then, so the reader finds the complete file.
std::string writeCapture(const std::string& path, const std::vector<Datagram>& datagrams)
{
    RawCaptureWriter writer;
    EXPECT_TRUE(writer.create(path)) << writer.getLastError();
    for (const Datagram& g : datagrams) {
        RawDatagram d;
        d.received = {g.seconds, g.ns};
        d.source = {0x7f000001, 4000};
        d.destination = {0x7f000001, g.port};
        d.size = uint32_t(g.payload.size());
        // The default of 0 is raised to the payload's size and means captured whole. A one-byte
        // payload with an original size of 100 is stored as cut.
        d.originalSize = std::max(d.size, g.originalSize);
        writer.write(d, reinterpret_cast<const unsigned char*>(g.payload.data()));
    }
    EXPECT_TRUE(writer.close()) << writer.getLastError();
    return path;
}

struct Merged {
    std::vector<std::string> items;   // "address@ms" of records, "payload+ns" of datagrams
    std::vector<std::string> errors;  // "file index: message"
    std::vector<std::string> events;  // both, in the order they came
    uint64_t notDatagrams = 0;
};

// Merges the inputs in list order (dumps are added first, as zentrel-replay does).
Merged mergeAll(const std::vector<Input>& inputs, size_t window)
{
    // Declared before the merge, and therefore destroyed after it: the folder and m outlive the
    // readers and the callbacks that refer to them.
    testsupport::TempDir dir;
    Merged m;
    RecordingMerge merge(window);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string path = dir.file(std::to_string(i));
        const std::string name = std::to_string(i) + ": ";
        if (inputs[i].isCapture) {
            auto reader = std::make_unique<RawCaptureReader>();
            EXPECT_TRUE(reader->open(writeCapture(path, inputs[i].capture))) << reader->getLastError();
            // name is copied into the callback because it ends with this pass of the loop; m is
            // taken by reference so that all files report into one list.
            merge.addCapture(std::move(reader), [&m, name](const std::string& e) {
                m.errors.push_back(name + e);
                m.events.push_back(m.errors.back());
            });
        } else {
            testsupport::writeFile(path, inputs[i].dump);
            auto reader = std::make_unique<Reader>();
            std::string err;
            EXPECT_TRUE(reader->open(path, err)) << err;
            merge.addDump(std::move(reader), [&m, name](const ReadError& e) {
                m.errors.push_back(name + describe(e));
                m.events.push_back(m.errors.back());
            });
        }
    }
    TimedRecord r;
    CaptureDatagram d;
    // The limit of 1000 items ends the test if the merge never reports its end; the largest input
    // here gives 201.
    for (auto kind = merge.next(r, d); kind != RecordingMerge::Kind::End && m.items.size() < 1000;
         kind = merge.next(r, d)) {
        // A record is shown with the merge's own time, not its stored elapsed field, so that times
        // past the 32-bit range are visible.
        if (kind == RecordingMerge::Kind::Record)
            m.items.push_back(r.record.address + "@" + std::to_string(r.time));
        else
            m.items.push_back(std::string(d.payload.begin(), d.payload.end()) + "+" + std::to_string(d.ns) + ":"
                + std::to_string(d.port));
        m.events.push_back(m.items.back());
    }
    // Read after the loop, when the files have been read through.
    m.notDatagrams = merge.notDatagrams();
    return m;
}

using Items = std::vector<std::string>;

struct OrderCase {
    const char* name;
    std::vector<Input> inputs;
    // Items held for sorting. With a window of 2 and the times 5, 6, 1, the merge holds 5 and 6,
    // gives out 5, reads 1, and then gives out 1 before 6: the late item can only overtake what is
    // still held.
    size_t window;
    Items expected;
};

TEST(RecordingMerge, Order)
{
    // In the wrap case, -2147483000 follows 2147483000 on port 1. Adding 2^32 gives 2147484296,
    // which is 1296 ms later, so it sorts after port 2's 2147483500. In the mixed case both kinds
    // count from their own start, and 2000000 ns ties with the record at 2 ms.
    const OrderCase cases[] = {
        {"dumps interleave by elapsed; equal times in list order",
            {dumpOf(rec(1, 0, "a0") + rec(1, 10, "a10") + rec(1, 20, "a20")),
                dumpOf(rec(2, 5, "b5") + rec(2, 10, "b10") + rec(2, 30, "b30"))},
            1, {"a0@0", "b5@5", "a10@10", "b10@10", "a20@20", "b30@30"}},
        {"the window sorts a dump; equal times in stored order",
            {dumpOf(rec(1, 4, "p1") + rec(2, 2, "q1") + rec(1, 4, "p2") + rec(2, 3, "q2"))}, 8,
            {"q1@2", "q2@3", "p1@4", "p2@4"}},
        {"a window too small lets a late record out late",
            {dumpOf(rec(1, 5, "x") + rec(1, 6, "y") + rec(1, 1, "early"))}, 2, {"x@5", "early@1", "y@6"}},
        {"elapsed times that wrap keep growing per port",
            {dumpOf(rec(1, 2147483000, "late") + rec(1, -2147483000, "wrapped")), dumpOf(rec(2, 2147483500, "other"))},
            4, {"late@2147483000", "other@2147483500", "wrapped@2147484296"}},
        {"captures by absolute time, ns since the first datagram of all; ties in list order",
            {captureOf({{100, 500, "a", 1}, {101, 0, "c", 3}}), captureOf({{100, 0, "first", 2}, {100, 500, "b", 2}})},
            1, {"first+0:2", "a+500:1", "b+500:2", "c+1000000000:3"}},
        {"the window sorts a capture; equal times in stored order",
            {captureOf({{7, 3, "y"}, {7, 1, "x"}, {7, 3, "z"}, {7, 2, "w"}})}, 8,
            {"x+0:25100", "w+1:25100", "y+2:25100", "z+2:25100"}},
        {"dumps and captures by recorded time; a record before a datagram of its time",
            {dumpOf(rec(1, 0, "r0") + rec(1, 2, "r2") + rec(1, 5, "r5")),
                captureOf({{50, 0, "d0"}, {50, 2000000, "d2"}, {50, 3000000, "d3"}})},
            4, {"r0@0", "d0+0:25100", "r2@2", "d2+2000000:25100", "d3+3000000:25100", "r5@5"}},
    };
    for (const OrderCase& c : cases) {
        const Merged m = mergeAll(c.inputs, c.window);
        EXPECT_EQ(m.items, c.expected) << c.name;
        EXPECT_EQ(m.errors, Items()) << c.name;
    }
}

TEST(RecordingMerge, DamageIsToldWithItsFileAndTheRestGoesOn)
{
    const Merged m
        = mergeAll({dumpOf(rec(1, 1, "a") + dumpBytes("junk~") + rec(1, 3, "c")), dumpOf(rec(2, 2, "b"))}, 4);
    EXPECT_EQ(m.items, (Items{"a@1", "b@2", "c@3"}));
    EXPECT_EQ(m.errors, Items{"0: record 2 at byte 21: invalid port field"});
}

// A file is read on when the item before is used: damage is told after the items that
// precede it in the merge (the dumps are read one record ahead).
TEST(RecordingMerge, DamageIsToldWhereTheReadingReachesIt)
{
    const Merged m = mergeAll({dumpOf(rec(1, 1, "a") + dumpBytes("junk~") + rec(1, 5, "c")),
                                  captureOf({{9, 0, "x"}, {9, 1, "y", 25100, 100}, {9, 2000000, "z"}})},
        1);
    // With a window of 1 the capture reads y only after x has been given out, so the message about
    // y follows x. The record a, at 1 ms, comes before z at 2000000 ns.
    EXPECT_EQ(m.events,
        (Items{"0: record 2 at byte 21: invalid port field", "x+0:25100",
            "1: record 2: datagram not captured whole; left out", "a@1", "z+2000000:25100", "c@5"}));
    // Only the cut datagram y is counted, not the damaged dump record.
    EXPECT_EQ(m.notDatagrams, 1u);
}

// A capture's window holds a few MiB at most: with large datagrams it holds fewer than its
// count, and one read later than that with a smaller time is not sorted before them.
TEST(RecordingMerge, CaptureWindowIsBoundedInBytes)
{
    std::vector<Datagram> datagrams;
    // 200 payloads of 60000 bytes make 12 MB, while the window of 1000 items would hold all 201.
    // Only a limit in bytes can keep the last one from being sorted to the front.
    for (uint32_t i = 0; i < 200; ++i)
        datagrams.push_back({9, 10 + i, std::string(60000, 'B')});
    datagrams.push_back({9, 1, "small"});
    const Merged m = mergeAll({captureOf(datagrams)}, 1000);
    ASSERT_EQ(m.items.size(), 201u);
    size_t at = 0;
    // Times count from the first datagram read, at 10 ns, so the one at 1 ns appears as -9.
    while (at < m.items.size() && m.items[at] != "small+-9:25100")
        ++at;
    // Position 0 would mean the whole file was sorted at once, and position 200 that the late
    // datagram overtook nothing. If it is missing, at ends as 201 and the second check fails.
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, 200u);
}

}  // namespace
