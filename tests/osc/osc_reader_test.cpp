// osc/: the tag table and the reader checked against what oscpack encodes, the encoder
// against oscpack's bytes, and the recorder's and the tools' rules of the one reader.
#include "OscReader.h"
#include "OscWriter.h"
#include "osc_walk_test_support.h"
#include "test_support.h"

#include "osc/OscOutboundPacketStream.h"
#include "osc/OscReceivedElements.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace zentrel::oscwire;
using testsupport::be32;
using testsupport::bundle;
using testsupport::raw;

namespace {

// Five bytes, so padding to eight is needed, and a zero inside, so a reader that stops at a NUL
// would lose the 5.
const char blobBytes[] = {1, 2, 3, 0, 5};

// One message with every tag, as oscpack encodes it.
std::string everyTag()
{
    return testsupport::oscPacket([](osc::OutboundPacketStream& p) {
        p << osc::BeginMessage("/all") << osc::int32(-7) << osc::int64(-5000000000LL) << 1.5f << -2.25 << 'x' << "str"
          << osc::Symbol("sym") << osc::Blob(blobBytes, 5) << osc::TimeTag(0x0102030405060708ull)
          << osc::RgbaColor(0x11223344) << osc::MidiMessage(0x90407f00) << true << false << osc::OscNil
          << osc::Infinitum << osc::BeginArray << osc::int32(1) << osc::EndArray << osc::EndMessage;
    });
}

TEST(OscTags, TheTableSplitsTheKnownTags)
{
    const std::string known = "ihfdcsSbTFNItrm[]";
    // Goes through the full range of a byte, so values above 127, negative where char is signed,
    // are looked up in the table too.
    for (int b = 0; b < 256; ++b) {
        const char t = char(b);
        const bool isKnown = known.find(t) != std::string::npos && t != '\0';
        EXPECT_EQ(isKnownTag(t), isKnown) << b;
        EXPECT_EQ(tagHasValue(t), std::string("ihfdcs").find(t) != std::string::npos && t != '\0') << b;
        EXPECT_EQ(tagValueLost(t), std::string("Sbtrm").find(t) != std::string::npos && t != '\0') << b;
        // An unknown tag still gets an entry from typeTag, one whose name is empty.
        EXPECT_EQ(std::string(typeTag(t).name).empty(), !isKnown) << b;
    }
    EXPECT_EQ(lostTags, "Sbtrm");
}

// What oscpack's own reader makes of each argument, in the visitor's terms.
std::vector<std::string> oscpackValues(const std::string& datagram)
{
    osc::ReceivedPacket p(datagram.data(), osc::osc_bundle_element_size_t(datagram.size()));
    osc::ReceivedMessage m(p);
    std::vector<std::string> out;
    for (auto a = m.ArgumentsBegin(); a != m.ArgumentsEnd(); ++a) {
        // Each value is text behind its tag, as in "i:-7". N, I, [ and ] match no branch below and
        // stay at two characters, "N:", which the comparison in ReadsEveryTagAsOscpackEncodesIt
        // relies on.
        std::string v = std::string(1, a->TypeTag()) + ":";
        if (a->IsInt32())
            v += std::to_string(a->AsInt32());
        else if (a->IsInt64())
            v += std::to_string(a->AsInt64());
        else if (a->IsFloat())
            v += std::to_string(a->AsFloat());
        else if (a->IsDouble())
            v += std::to_string(a->AsDouble());
        else if (a->IsChar())
            v += std::to_string(std::uint32_t(std::uint8_t(a->AsChar())));
        else if (a->IsString())
            v += a->AsString();
        else if (a->IsSymbol())
            v += a->AsSymbol();
        else if (a->IsBlob()) {
            const void* d;
            osc::osc_bundle_element_size_t n;
            a->AsBlob(d, n);
            v += std::string(static_cast<const char*>(d), std::size_t(n));
        } else if (a->IsTimeTag())
            v += std::to_string(a->AsTimeTag());
        else if (a->IsRgbaColor())
            v += std::to_string(a->AsRgbaColor());
        else if (a->IsMidiMessage())
            v += std::to_string(a->AsMidiMessage());
        else if (a->IsBool())
            v += a->AsBool() ? "1" : "0";
        out.push_back(v);
    }
    return out;
}

// The same, from osc/'s reader and visitor; the size class checked against the offsets.
struct Values {
    // Refers to the caller's vector, which must outlive the visitor.
    std::vector<std::string>& out;
    // The callbacks are not told the tag, so the caller sets it before each visitArgument. Without
    // that, T and F, or s and S, would look the same in the output.
    char tag = 0;
    void put(const std::string& v) { out.push_back(std::string(1, tag) + ":" + v); }
    void int32(std::int32_t v) { put(std::to_string(v)); }
    void int64(std::int64_t v) { put(std::to_string(v)); }
    void float32(float v) { put(std::to_string(v)); }
    void float64(double v) { put(std::to_string(v)); }
    // Masked to one byte because oscpackValues goes through uint8_t; 'x' gives "c:120" on both
    // sides.
    void character(std::uint32_t v) { put(std::to_string(v & 0xff)); }
    void string(std::string_view v) { put(std::string(v)); }
    void symbol(std::string_view v) { put(std::string(v)); }
    void blob(std::string_view v) { put(std::string(v)); }
    void timeTag(std::uint64_t v) { put(std::to_string(v)); }
    void rgba(std::uint32_t v) { put(std::to_string(v)); }
    void midi(std::uint32_t v) { put(std::to_string(v)); }
    void boolean(bool v) { put(v ? "1" : "0"); }
    void nil() { put(""); }
    void infinitum() { put(""); }
    void arrayOpen() { put(""); }
    void arrayClose() { put(""); }
};

TEST(OscReader, ReadsEveryTagAsOscpackEncodesIt)
{
    const std::string d = everyTag();
    std::vector<Argument> arguments;
    MessageView view;
    ReadError error;
    ASSERT_TRUE(readMessage(d.data(), d.size(), arguments, view, error)) << error.reason;
    EXPECT_EQ(view.message.address, "/all");
    EXPECT_EQ(view.message.typeTags, "ihfdcsSbtrmTFNI[i]");
    // The brackets count as arguments of their own, so [i] adds three and the whole message has
    // 18.
    ASSERT_EQ(view.message.argumentCount, view.message.typeTags.size());
    EXPECT_TRUE(view.message.trailing.empty());

    std::vector<std::string> ours;
    Values values{ours};
    // Stays 0 until the first argument, an int32, sets it; that one's offset is not checked, hence
    // k > 0 below.
    std::size_t end = 0;  // the bytes of the arguments follow each other
    for (std::size_t k = 0; k < view.message.argumentCount; ++k) {
        const Argument& a = view.arguments[k];
        EXPECT_EQ(a.tag, view.message.typeTags[k]);
        const Size size = typeTag(a.tag).size;
        if (size == Size::four || size == Size::eight) {
            EXPECT_EQ(a.size, size == Size::four ? 4u : 8u) << a.tag;
        }
        // Blobs are left out: their offset is that of the data, which comes after a four-byte
        // count, so it is not where the previous argument ended.
        if (k > 0 && (size == Size::four || size == Size::eight || size == Size::string)) {
            EXPECT_EQ(a.offset, end) << a.tag;
        }
        // Moves end past the padding. A string's size leaves out its NUL, so "str" takes (3 / 4 +
        // 1) * 4 = 4 bytes and a string of four would take 8. The blob of 5 takes 8. Tags without
        // bytes, such as T or [, leave end as it is.
        if (size == Size::four || size == Size::eight)
            end = a.offset + a.size;
        else if (size == Size::string)
            end = a.offset + (a.size / 4 + 1) * 4;
        else if (size == Size::blob)
            end = a.offset + (a.size + 3) / 4 * 4;
        values.tag = a.tag;
        visitArgument(view.datagram, a, values);
    }
    // The int32 inside the array is the last argument with bytes, so it must finish exactly where
    // the datagram does.
    EXPECT_EQ(end, d.size());

    std::vector<std::string> theirs = oscpackValues(d);
    // oscpack has no value for N I [ ]: compare the tags there.
    ASSERT_EQ(ours.size(), theirs.size());
    // Where oscpack gave only the tag and colon, ours is cut to the same two characters; elsewhere
    // the whole text must agree.
    for (std::size_t k = 0; k < ours.size(); ++k)
        EXPECT_EQ(ours[k].substr(0, theirs[k].size() == 2 ? 2 : std::string::npos), theirs[k]) << k;
}

// The encoder writes what oscpack writes, for every tag and for nested bundles.
TEST(OscWriter, WritesTheBytesOscpackWrites)
{
    // Every tag: read back, visited into the writer.
    const std::string d = everyTag();
    std::vector<Argument> arguments;
    MessageView view;
    ReadError error;
    ASSERT_TRUE(readMessage(d.data(), d.size(), arguments, view, error));
    Writer w;
    w.beginMessage(view.message.address);
    // The writer is the visitor here. It was given only the address, so the type tags it writes
    // come from these calls, and their order is the order of the tags.
    view.visitArguments(w);
    w.endMessage();
    // Compared as hex in groups of four bytes, so a failure shows which word differs.
    EXPECT_EQ(testsupport::hex(w.bytes().data(), w.bytes().size()), testsupport::hex(d.data(), d.size()));

    // Covers a message without arguments, a bundle inside a bundle and an empty bundle. The time
    // tags 5, 6 and 7 differ so that a mixed-up header would show.
    const std::string expected = testsupport::oscPacket([](osc::OutboundPacketStream& p) {
        p << osc::BeginBundle(5) << osc::BeginMessage("/a") << osc::EndMessage << osc::BeginBundle(6)
          << osc::BeginMessage("/bb") << "four" << osc::EndMessage << osc::EndBundle << osc::BeginBundle(7)
          << osc::EndBundle << osc::EndBundle;
    });
    // Drops the first message; otherwise its bytes would stand before the bundle in the
    // comparison.
    w.clear();
    w.beginBundle(5);
    w.beginMessage("/a");
    w.endMessage();
    w.beginBundle(6);
    w.beginMessage("/bb");
    // Four characters fill a word, so the terminating NUL needs a further word and the string
    // takes eight bytes.
    w.string("four");
    w.endMessage();
    w.endBundle();
    w.beginBundle(7);
    w.endBundle();
    w.endBundle();
    EXPECT_EQ(testsupport::hex(w.bytes().data(), w.bytes().size()), testsupport::hex(expected.data(), expected.size()));
}

// Turns the reader's callbacks into lines of text in the order they arrive, so a test can compare
// how far a read got as well as whether it succeeded.
struct Found : PacketHandler {
    std::vector<std::string> events;
    void bundleStart(std::size_t depth, std::uint64_t timeTag) override
    {
        events.push_back("bundle " + std::to_string(depth) + " " + std::to_string(timeTag));
    }
    void bundleEnd(std::size_t depth) override { events.push_back("end " + std::to_string(depth)); }
    void message(const MessageView& m) override
    {
        events.push_back(std::string(m.message.address) + " " + std::to_string(m.message.argumentCount));
    }
};

// The events are kept when the read fails too: they are what was handed on before the error. The
// error text is empty when ok is true.
struct Read {
    bool ok;
    std::vector<std::string> events;
    std::string error;
};

Read readWith(const ReadRules& rules, const std::string& d)
{
    Found found;
    std::vector<Argument> arguments;
    ReadError error;
    const bool ok = readPacket(d.data(), d.size(), rules, found, arguments, error);
    // The error is looked at only after a failure, and joins reason and offset so that one
    // comparison checks both.
    return {ok, found.events, ok ? "" : std::string(error.reason) + " at " + std::to_string(error.offset)};
}

// The recorder checks a bundle's frame before its messages; the tools meet errors in order.
TEST(OscReader, RulesDifferInWhenABundleFrameIsChecked)
{
    const std::string a = raw("/a\0\0,i\0\0\0\0\0\1");
    const std::string b = raw("/b\0\0,\0\0\0");
    // The inner bundle's second element claims more bytes than the bundle holds.
    std::string inner = bundle({b});
    // Claims 64 bytes where 4 follow. The size of inner itself is framed truthfully by the outer
    // bundle, so only the inner frame is broken.
    inner += be32(64) + raw("/c\0\0");
    const std::string d = bundle({a, inner});

    const Read recorder = readWith(recorderRules, d);
    EXPECT_FALSE(recorder.ok);
    // The outer frame is sound, so its start and /a come through. The inner frame fails as a whole
    // before its start is reported, and /b is never seen.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"bundle 0 1", "/a 1"}));
    const Read display = readWith(displayRules, d);
    EXPECT_FALSE(display.ok);
    EXPECT_EQ(display.events, (std::vector<std::string>{"bundle 0 1", "/a 1", "bundle 1 1", "/b 0"}));
    EXPECT_EQ(recorder.error, display.error);
    // The offset is that of the false size word: 16 + 4 + 12 + 4 + 16 + 4 + 8 = 64.
    EXPECT_EQ(display.error,
        "bundle element runs past its bundle at " + std::to_string(16 + 4 + a.size() + 4 + 16 + 4 + b.size()));

    const Read whole = readWith(displayRules, bundle({a, bundle({b})}));
    EXPECT_TRUE(whole.ok) << whole.error;
    // The end events come only with a bundle read to its end, the inner before the outer; the
    // failed reads above have none.
    EXPECT_EQ(whole.events, (std::vector<std::string>{"bundle 0 1", "/a 1", "bundle 1 1", "/b 0", "end 1", "end 0"}));
}

TEST(OscReader, OnlyTheToolsBoundTheNesting)
{
    std::string arrays = raw("/a\0\0,") + std::string(65, '[') + std::string(65, ']');
    // Adds at least one NUL, as the tag string needs: 5 + 130 = 135 bytes become 136.
    arrays.resize((arrays.size() / 4 + 1) * 4, '\0');
    EXPECT_TRUE(readWith(recorderRules, arrays).ok);
    // The tags begin at offset 5, so the bracket at 69 is the 65th: 64 levels pass and the next
    // one is refused.
    EXPECT_EQ(readWith(displayRules, arrays).error, "arrays nested too deep at 69");

    std::string deep = raw("/deep\0\0\0");
    for (int i = 0; i < 65; ++i)
        deep = bundle({deep});
    EXPECT_TRUE(readWith(recorderRules, deep).ok);
    // Each wrapping puts 20 bytes in front, a 16-byte header and a 4-byte size, so the 65th bundle
    // starts at 64 * 20 = 1280.
    EXPECT_EQ(readWith(displayRules, deep).error, "bundles nested too deep at " + std::to_string(64 * 20));
}

// Mutated datagrams: both rules accept alike (within the tools' nesting), and the recorder's
// never hands on more messages than the tools' find.
TEST(OscReader, RulesAcceptAlikeOnMutatedDatagrams)
{
    const std::vector<std::string> seeds = {everyTag(), bundle({everyTag(), bundle({raw("/x\0\0,s\0\0ab\0\0")})}),
        bundle({raw("/a\0\0"), raw("/b\0\0,\0\0\0")})};
    // A fixed seed gives the same datagrams on each run, so the round number in a failure is
    // enough to find its input again.
    std::mt19937 rng(20261220);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // At most three small edits to a shallow seed, so no datagram can reach the 65 levels at
        // which the two rules would rightly disagree.
        const std::string d = testsupport::mutatedDatagram(seeds[rng() % seeds.size()], rng);
        const Read recorder = readWith(recorderRules, d);
        const Read display = readWith(displayRules, d);
        ASSERT_EQ(recorder.ok, display.ok) << "round " << round << ": " << recorder.error << " / " << display.error;
        std::size_t messages[2] = {0, 0};
        // Index 0 is the recorder, 1 the tools. Whatever is not a bundle's start or end is counted
        // as a message.
        for (int r = 0; r < 2; ++r)
            for (const std::string& e : (r ? display : recorder).events)
                messages[r] += e.rfind("bundle ", 0) != 0 && e.rfind("end ", 0) != 0;
        // The recorder may have fewer, since a broken frame makes it refuse a bundle before that
        // bundle's messages.
        ASSERT_LE(messages[0], messages[1]) << "round " << round;
        accepted += recorder.ok;
    }
    // Keeps the test from passing on rejections alone: over 1000 of the 20000 rounds must be
    // accepted.
    EXPECT_GT(accepted, 1000);
}

}  // namespace
