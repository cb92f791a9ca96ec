/*
 * Runs the packet walk over hand-made datagrams and compares the verdict and the delivered
 * messages with lists written beside them. Valid packets are encoded by oscpack from short layout
 * strings or spelled out byte by byte; damaged ones are assembled from raw pieces so that their
 * size fields can lie. Every datagram passes through walk, which tries it at both ends of one
 * guarded buffer and returns copies of the slices. Two parameterised tests cover the valid and the
 * damaged tables, and a last test builds very deep bundle chains.
 */
#include "OscReader.h"
#include "osc_walk_test_support.h"
#include "test_support.h"

#include "osc/OscOutboundPacketStream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using testsupport::be32;
using testsupport::bundle;
using testsupport::raw;

namespace {

struct Walked {
    bool ok = false;
    // Copies of the bytes, not pointers into the datagram: the second placement and later calls
    // reuse the same guarded buffer.
    std::vector<std::string> messages;
};

// Walks a copy placed against each guard page; both placements must agree.
Walked walk(const std::string& datagram)
{
    // Shared by all calls, so a pointer into it is good only until the next placement. A datagram
    // has to fit its 65536 bytes.
    static testsupport::GuardedBuffer guarded(1 << 16);
    Walked result[2];
    for (int placement = 0; placement < 2; ++placement) {
        const char* d = placement == 0 ? guarded.atEnd(datagram.data(), datagram.size())
                                       : guarded.atStart(datagram.data(), datagram.size());
        Walked& r = result[placement];
        r.ok = zentrel::oscwire::walkPacket(d, datagram.size(), [&](const char* m, std::size_t n) {
            // n is checked against the size before the subtraction, which would wrap for a larger
            // n and make the last comparison pass.
            EXPECT_TRUE(m >= d && n <= datagram.size() && std::size_t(m - d) <= datagram.size() - n)
                << "slice outside the datagram";
            r.messages.emplace_back(m, n);
        });
    }
    // Soft checks: on a mismatch the test is already marked failed, and the caller goes on with
    // the result of the end placement.
    EXPECT_EQ(result[0].ok, result[1].ok);
    EXPECT_EQ(result[0].messages, result[1].messages);
    return result[0];
}

// Messages written with oscpack's encoder, picked by letter in the layouts below.
void writeMessage(osc::OutboundPacketStream& p, char letter)
{
    static const char bytes[4] = {1, 2, 3, 4};
    switch (letter) {
    case 'A':
        // The arguments follow the order of the tag string that tagsOf gives for the same letter;
        // change both together, or the tag comparison in DeliversEveryMessageInOrder fails.
        p << osc::BeginMessage("/all") << osc::int32(7) << osc::int64(-5) << 1.5f << 2.5 << 'x' << "str"
          << osc::Symbol("sym") << osc::Blob(bytes, 3) << true << false << osc::OscNil << osc::Infinitum
          << osc::TimeTag(99) << osc::RgbaColor(0x11223344) << osc::MidiMessage(0x90407f00) << osc::EndMessage;
        break;
    case 'B':
        p << osc::BeginMessage("/arr") << osc::BeginArray << osc::int32(1) << osc::BeginArray << "in" << osc::EndArray
          << osc::EndArray << 0.5f << osc::EndMessage;
        break;
    case 'C':
        p << osc::BeginMessage("/blob/empty") << osc::Blob(bytes, 0) << osc::EndMessage;
        break;
    case 'D':
        p << osc::BeginMessage("/comma") << osc::EndMessage;
        break;
    case 'E':  // every padding length for strings and blobs
        // Blobs of 1, 2, 3 and 4 bytes take 3, 2, 1 and 0 padding bytes. A string also needs its
        // NUL, so "abc" fills one group of 4 while "abcd" needs a second.
        p << osc::BeginMessage("/padding") << ""
          << "a"
          << "abc"
          << "abcd" << osc::Blob(bytes, 1) << osc::Blob(bytes, 2) << osc::Blob(bytes, 3) << osc::Blob(bytes, 4)
          << osc::EndMessage;
        break;
    default:
        // FAIL returns from the function, which gtest permits only where the return type is void.
        FAIL() << "no message " << letter;
    }
}

// The expected type tags of each letter without the leading comma. Array brackets are tags too, so
// 'B' lists them in place.
const char* tagsOf(char letter)
{
    switch (letter) {
    case 'A':
        return "ihfdcsSbTFNItrm";
    case 'B':
        return "[i[s]]f";
    case 'C':
        return "b";
    case 'D':
        return "";
    case 'E':
        return "ssssbbbb";
    }
    return "?";
}

// Letters are messages, brackets open and close bundles.
std::string streamed(const std::string& layout)
{
    testsupport::Packet packet;
    osc::OutboundPacketStream& p = *packet;
    for (char c : layout) {
        if (c == '[')
            p << osc::BeginBundle(42);
        else if (c == ']')
            p << osc::EndBundle;
        else
            writeMessage(p, c);
    }
    return packet.bytes();
}

std::string testName(const std::string& name)
{
    std::string out;
    // gtest accepts only letters, digits and underscores in a parameter name, so "size 0" becomes
    // size_0. Two names in one table must still differ after this. The cast is needed because
    // isalnum is undefined for negative values.
    for (char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// A small int message whose argument tells it apart.
std::string numbered(std::uint32_t n)
{
    // Always 12 bytes: 4 of address, 4 of type tags and 4 of integer. The be32(12) size fields in
    // the malformed cases rely on that length.
    return raw("/n\0\0,i\0\0") + be32(n);
}

// ---------------------------------------------------------------------------------------

struct Expected {
    std::string bytes;
    std::string tags;
};

struct WellFormedCase {
    std::string name;
    std::string datagram;
    // In the order of delivery, which is depth first: the order in which the messages lie in the
    // datagram.
    std::vector<Expected> messages;
};

WellFormedCase fromLayout(const std::string& name, const std::string& layout)
{
    WellFormedCase c{name, streamed(layout), {}};
    // Each letter is encoded again on its own, so a message taken from a bundle must equal its
    // standalone bytes. "[A[BC]D]" expects A, B, C, D; the brackets add nothing to the list.
    for (char l : layout)
        if (l != '[' && l != ']')
            c.messages.push_back({streamed(std::string(1, l)), tagsOf(l)});
    return c;
}

std::vector<WellFormedCase> wellFormedCases()
{
    const std::string addressOnly = raw("/addr\0\0\0");
    // Two of the raw cases traced: in "a\0bc\0\0\0\0" the first group ends in 'c', so the address
    // runs on to byte 8, where the comma is found. In ",i\0X\0\0\0\0" the 'X' likewise pushes the
    // end of the type tags one group further, and the integer 7 is read from the last 4 bytes.
    return {
        fromLayout("all tags", "A"),
        fromLayout("nested arrays", "B"),
        fromLayout("empty blob", "C"),
        fromLayout("comma only", "D"),
        fromLayout("string and blob padding", "E"),
        fromLayout("bundle of one", "[A]"),
        fromLayout("nested bundles", "[A[BC]D]"),
        fromLayout("deep bundle then sibling", "[[[[A]]]E]"),
        fromLayout("empty bundles", "[[]A[]]"),
        fromLayout("empty bundle", "[]"),
        {"address only", addressOnly, {{addressOnly, ""}}},
        {"empty address", raw("\0\0\0\0"), {{raw("\0\0\0\0"), ""}}},
        {"address only in bundle", bundle({addressOnly, streamed("C")}), {{addressOnly, ""}, {streamed("C"), "b"}}},
        // oscpack's string rule tests only the last byte of each 4-byte group for NUL
        // (or the first byte), so these boundaries must be read the same way.
        {"address padding unchecked", raw("a\0bc\0\0\0\0,i\0\0\0\0\0\x07"),
            {{raw("a\0bc\0\0\0\0,i\0\0\0\0\0\x07"), "i"}}},
        {"type tag padding unchecked", raw("/a\0\0,i\0X\0\0\0\0\0\0\0\x07"),
            {{raw("/a\0\0,i\0X\0\0\0\0\0\0\0\x07"), "i"}}},
        {"empty string padding unchecked", raw("/a\0\0,s\0\0\0XYZ"), {{raw("/a\0\0,s\0\0\0XYZ"), "s"}}},
        {"bytes after last argument", raw("/a\0\0,i\0\0\0\0\0\x07junk"), {{raw("/a\0\0,i\0\0\0\0\0\x07junk"), "i"}}},
        {"comma then junk", raw("/a\0\0,\0XYjunk"), {{raw("/a\0\0,\0XYjunk"), ""}}},
    };
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type;
// without it a failure would print the case's raw bytes.
void PrintTo(const WellFormedCase& c, std::ostream* os)
{
    *os << c.name;
}

class WellFormed : public ::testing::TestWithParam<WellFormedCase> { };

TEST_P(WellFormed, DeliversEveryMessageInOrder)
{
    const WellFormedCase& c = GetParam();
    const Walked w = walk(c.datagram);
    EXPECT_TRUE(w.ok);
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(w.messages.size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(w.messages[i], c.messages[i].bytes);
        EXPECT_TRUE(zentrel::oscwire::isWellFormedMessage(w.messages[i].data(), w.messages[i].size()));
        std::string tags;
        // A second opinion from oscpack's own reader, which also supplies the tags compared below.
        EXPECT_TRUE(testsupport::oscpackReadsInside(w.messages[i].data(), w.messages[i].size(), &tags));
        EXPECT_EQ(tags, c.messages[i].tags);
    }
}

INSTANTIATE_TEST_SUITE_P(PacketWalk, WellFormed, ::testing::ValuesIn(wellFormedCases()),
    [](const auto& info) { return testName(info.param.name); });

// ---------------------------------------------------------------------------------------

struct MalformedCase {
    std::string name;
    std::string datagram;
    std::vector<std::string> delivered;  // messages before the faulty element
};

std::vector<MalformedCase> malformedCases()
{
    // The integers differ so that a wrong, missing or reordered delivery shows in the comparison.
    const std::string a = numbered(1), b = numbered(2), c = numbered(3), d = numbered(4);
    // 16 bytes: the marker with its NUL, then an 8-byte time tag of 1. Elements are appended by
    // hand where bundle() could not give them a wrong size.
    const std::string header = raw("#bundle\0\0\0\0\0\0\0\0\x01");
    const std::string badMessage = raw("/bad\0\0\0\0,x\0\0");  // unknown tag

    // The large sizes aim at 32-bit sums: 0xFFFFFFFC + 4 and 0xFFFFFFFD + 3 both wrap to 0 and
    // would look harmless. An element of size 0 is a valid frame but no valid message, so the
    // message before it is still delivered. In the last case the inner bundle has 12 bytes left
    // after its size field, which claims 28; measured from there, 28 ends exactly where the outer
    // bundle does, so only a check against the inner end refuses it.
    std::vector<MalformedCase> cases = {
        {"size 0", "", {}},
        {"size 1", "/", {}},
        {"size 3", raw("/a\0"), {}},
        {"size 5", raw("/abc\0"), {}},
        {"address unterminated", "/abcdefg", {}},
        {"address padding hides comma", raw("a\0bc,i\0\0\0\0\0\x07"), {}},
        {"missing comma", raw("/a\0\0i\0\0\0\0\0\0\x07"), {}},
        {"type tags unterminated", raw("/a\0\0,iii"), {}},
        {"type tags end in padding only", raw("/a\0\0,i\0X") + be32(1), {}},
        {"string unterminated", raw("/a\0\0,s\0\0abcd"), {}},
        {"string missing", raw("/a\0\0,s\0\0"), {}},
        {"blob without size", raw("/a\0\0,b\0\0"), {}},
        {"blob past end", raw("/a\0\0,b\0\0") + be32(8) + "abcd", {}},
        {"blob padding past end", raw("/a\0\0,b\0\0") + be32(5) + "abcd", {}},
        {"blob size wraps when padded", raw("/a\0\0,bi\0") + be32(0xFFFFFFFD) + be32(7), {}},
        {"blob size huge then blob", raw("/\0\0\0,bb\0") + be32(0x7FFFFFF0) + be32(0), {}},
        {"unknown tag", raw("/a\0\0,x\0\0"), {}},
        {"unknown tag after int", raw("/a\0\0,i?\0") + be32(1), {}},
        {"array closed unopened", raw("/a\0\0,]\0\0"), {}},
        {"array closed then opened", raw("/a\0\0,][\0"), {}},
        {"array unclosed", raw("/a\0\0,[\0\0"), {}},
        {"array closed twice", raw("/a\0\0,[]]\0\0\0\0"), {}},
        {"bundle marker only", raw("#bundle\0"), {}},
        {"bundle shorter than 16", raw("#bundle\0\0\0\0\0"), {}},
        {"bundle marker misspelt", raw("#bundlX\0\0\0\0\0\0\0\0\x01") + be32(8) + a, {}},
        {"bundle marker unterminated", raw("#bundle!\0\0\0\0\0\0\0\x01") + be32(12) + a, {}},
        {"bundle marker short", raw("#bund\0\0\0\0\0\0\0\0\0\0\x01") + be32(8) + a, {}},
        {"element size wraps", header + be32(0xFFFFFFFC) + a, {}},
        // A malformed frame is refused whole: none of its messages is delivered.
        {"element size wraps after one", header + be32(12) + a + be32(0xFFFFFFFC) + b, {}},
        {"element past end", header + be32(16) + a, {}},
        {"element past end after one", header + be32(12) + a + be32(16) + b, {}},
        {"third element size wrong", header + be32(12) + a + be32(12) + b + be32(20) + c, {}},
        {"third element size not multiple of 4", header + be32(12) + a + be32(12) + b + be32(10) + c, {}},
        {"element size not multiple of 4", header + be32(10) + a, {}},
        {"element size field only", header + be32(12) + a + be32(4), {}},
        {"trailing fragment after elements", header + be32(12) + a + raw("\0\0"), {}},
        {"element of size 0", header + be32(12) + a + be32(0) + be32(12) + b, {a}},
        {"trailing 1 byte", bundle({a}) + "x", {}},
        {"trailing 2 bytes", bundle({a}) + "xy", {}},
        {"trailing 3 bytes", bundle({a}) + "xyz", {}},
        {"element starting with # is no bundle", bundle({a, raw("#abc\0\0\0\0")}), {a}},
        {"nested bundle too short", bundle({a, raw("#bundle\0")}), {a}},
        // A nested frame is checked when the walk reaches it: the outer elements before it stay.
        {"nested frame malformed", bundle({a, header + be32(12) + b + be32(16) + c, d}), {a}},
        {"nested frame malformed first", bundle({header + be32(12) + b + be32(8) + c, d}), {}},
        {"deeper frame malformed", bundle({a, bundle({b, header + be32(12) + c + be32(99) + d}), d}), {a, b}},
        {"message starting with #", raw("#abc\0\0\0\0"), {}},
        {"malformed message in bundle", bundle({a, b, badMessage, d}), {a, b}},
        {"malformed deep inside", bundle({a, bundle({b, bundle({c, badMessage})}), d}), {a, b, c}},
        {"inner element past inner end",  // fits the outer bundle, not its own
            bundle({header + be32(12 + 4 + 12) + a}) + be32(12) + b, {}},
    };
    // Every fixed-size argument with its data cut short.
    for (char tag : std::string("ifcrm"))
        cases.push_back({std::string("tag ") + tag + " without data", raw("/a\0\0,") + tag + raw("\0\0"), {}});
    // These tags need 8 bytes. Four are present, so a reader that only asked for one word would
    // accept them.
    for (char tag : std::string("htd"))
        cases.push_back(
            {std::string("tag ") + tag + " with 4 bytes", raw("/a\0\0,") + tag + raw("\0\0") + be32(1), {}});
    return cases;
}

void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class Malformed : public ::testing::TestWithParam<MalformedCase> { };

TEST_P(Malformed, StopsBeforeTheFaultyElement)
{
    const MalformedCase& c = GetParam();
    const Walked w = walk(c.datagram);
    EXPECT_FALSE(w.ok);
    // Exact equality: the test fails if the walk stops too early as well as if it delivers
    // something at or after the fault.
    EXPECT_EQ(w.messages, c.delivered);
    for (const std::string& m : w.messages) {
        // What was handed out before the refusal must be readable by itself, since the receiver
        // has had it by then.
        EXPECT_TRUE(testsupport::oscpackReadsInside(m.data(), m.size()));
    }
    // With a leading '#' the datagram is taken as a bundle, where the fault may lie outside any
    // single message, so the message check is compared only for the other datagrams.
    if (!c.datagram.empty() && c.datagram[0] != '#') {
        EXPECT_FALSE(zentrel::oscwire::isWellFormedMessage(c.datagram.data(), c.datagram.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(PacketWalk, Malformed, ::testing::ValuesIn(malformedCases()),
    [](const auto& info) { return testName(info.param.name); });

// ---------------------------------------------------------------------------------------

// [n0, [n1, [n2, ...]]]: nesting past any fixed stack of open bundles, in both directions.
TEST(PacketWalkNesting, DeepBundlesDeliverDepthFirst)
{
    for (std::uint32_t depth : {1u, 63u, 64u, 65u, 66u, 300u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        for (bool breakInnermost : {false, true}) {
            // The broken variant declares an int and ends before its 4 bytes. Its frame sizes are
            // right, so the walk must go all the way down before it can refuse.
            std::string packet = bundle({breakInnermost ? raw("/n\0\0,i\0\0") : numbered(depth - 1)});
            // Wraps from the inside out. For depth 3 the packet starts as [n2], becomes [n1,[n2]]
            // and then [n0,[n1,[n2]]]; for depth 1 the loop does not run.
            for (std::uint32_t level = depth - 1; level-- > 0;)
                packet = bundle({numbered(level), packet});
            // and a sibling after the whole chain, reached only after every bundle closes
            packet = bundle({packet, numbered(depth)});

            const Walked w = walk(packet);
            std::vector<std::string> expected;
            // With the innermost message broken the list ends at depth - 2, so depth 1 expects
            // nothing at all.
            for (std::uint32_t level = 0; level < depth - (breakInnermost ? 1 : 0); ++level)
                expected.push_back(numbered(level));
            // The sibling after the chain is due only if the whole chain was accepted, as the walk
            // stops at the first fault.
            if (!breakInnermost)
                expected.push_back(numbered(depth));
            EXPECT_EQ(w.ok, !breakInnermost);
            EXPECT_EQ(w.messages, expected);
        }
    }
}

}  // namespace
