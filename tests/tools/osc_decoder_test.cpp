// Full OSC decoder: a table of datagrams with their text and JSON, mutated datagrams
// rendered and their JSON read back by Python, times as text.
#include "osc/OscOutboundPacketStream.h"
#include "osc_decoder.h"
#include "time_text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace zentrel::oscdecode;

namespace {

using testsupport::everyByte;

// Checks a decoder whose decode() fills a caller's Packet from raw bytes, which appendText and
// appendJson then render onto the end of a string. cases() is the shared source: the table test
// compares its rows exactly, and the mutation test uses its datagrams as seeds and renders them
// again for Python. Malformed input takes the same path, since a refused datagram still leaves a
// Packet that renders as its error. The nesting test builds its own inputs around maxNesting, and
// the last two tests call the number and time formatters without a packet.
std::string everyByteHex()
{
    std::string s;
    appendHex(s, reinterpret_cast<const unsigned char*>(everyByte().data()), 256);
    return s;
}

// n bundles inside each other around one message
std::string nestedBundles(int n)
{
    return testsupport::oscPacket([n](osc::OutboundPacketStream& p) {
        for (int i = 0; i < n; ++i)
            p << osc::BeginBundle(1);
        p << osc::BeginMessage("/deep") << osc::EndMessage;
        for (int i = 0; i < n; ++i)
            p << osc::EndBundle;
    });
}

// The high 32 bits are seconds since 1900, the low 32 bits a binary fraction of a second:
// 0x80000000 / 2^32 = 0.5.
const std::uint64_t tt = 0xe6ff0a1280000000ull;  // 2022-10-23T00:32:18.5Z
const std::string ttText = "e6ff0a12.80000000(2022-10-23T00:32:18.500000000Z)";
const std::string ttJson = R"({"ntp":"e6ff0a12.80000000","time":"2022-10-23T00:32:18.500000000Z"})";

struct Case {
    const char* name;
    // Holds NUL bytes, so rows written as literals pass an explicit length; without it the string
    // would end at the first NUL.
    std::string datagram;
    std::string text;
    std::string json;
};

// Error offsets count from the start of the whole datagram, not of the element. In the bundle row
// the header takes 16 bytes, then size 4, "/ok" 4 and size 4, so the bad address is at byte 28.
// The good first element is not rendered.
std::vector<Case> cases()
{
    // osc::Blob keeps only a pointer and a size, so the bytes need an owner that lives while the
    // packet is built.
    const std::string blob = everyByte();
    return {
        {"every type tag", testsupport::oscPacket([&](osc::OutboundPacketStream& p) {
             // -9007199254740993 is -(2^53 + 1), which no double can hold, so the expected digits
             // fail if the integer passes through one. The blob starts with a NUL and needs its
             // explicit size. Text writes Infinitum as inf, like an infinite real, while JSON
             // keeps them apart: an object here, the string "inf" for the real.
             p << osc::BeginMessage("/all") << std::int32_t(-1) << std::int64_t(-9007199254740993LL) << 0.1f << 0.1
               << "head" << osc::Symbol("sym") << 'A' << osc::Blob("\x00\x01\xff", 3) << osc::TimeTag(tt)
               << osc::RgbaColor(0xff000080) << osc::MidiMessage(0x00903c7f) << true << false << osc::OscNil
               << osc::Infinitum << osc::EndMessage;
         }),
            "/all ihfdsScbtrmTFNI -1 -9007199254740993 0.1 0.1 \"head\" \"sym\" 'A' <0001ff> " + ttText
                + " rgba(ff,00,00,80) midi(00,90,3c,7f) true false nil inf",
            R"({"address":"/all","types":"ihfdsScbtrmTFNI","args":[-1,-9007199254740993,0.1,0.1,"head",)"
            R"({"symbol":"sym"},{"char":65},{"blob":"0001ff"},)"
                + ttJson + R"(,{"rgba":[255,0,0,128]},{"midi":[0,144,60,127]},true,false,null,{"infinitum":true}]})"},
        {"doubles and floats, shortest exact text", testsupport::oscPacket([](osc::OutboundPacketStream& p) {
             // 16777217 is 2^24 + 1: a double holds it, a float rounds it to 16777216. 1234.5678f
             // prints as 1234.5677 because that is the shortest decimal that reads back to the
             // same float. JSON adds ".0" to whole reals so that a reader does not take them for
             // integers; text does not.
             p << osc::BeginMessage("/r") << 0.1 + 0.2 << 1234.5678 << 16777217.0 << 1e300 << -0.0 << 5e-324
               << 1234.5678f << 16777217.0f << std::numeric_limits<float>::denorm_min() << osc::EndMessage;
         }),
            "/r ddddddfff 0.30000000000000004 1234.5678 16777217 1e+300 -0 5e-324 1234.5677 16777216 1e-45",
            R"({"address":"/r","types":"ddddddfff","args":[0.30000000000000004,1234.5678,16777217.0,1e+300,-0.0,)"
            R"(5e-324,1234.5677,16777216.0,1e-45]})"},
        {"non-finite reals", testsupport::oscPacket([](osc::OutboundPacketStream& p) {
             // JSON has no literal for these values, so they are expected as strings there.
             p << osc::BeginMessage("/nf") << std::numeric_limits<double>::infinity()
               << -std::numeric_limits<float>::infinity() << std::numeric_limits<double>::quiet_NaN()
               << osc::EndMessage;
         }),
            "/nf dfd inf -inf nan", R"({"address":"/nf","types":"dfd","args":["inf","-inf","nan"]})"},
        {"blob with every byte value", testsupport::oscPacket([&](osc::OutboundPacketStream& p) {
             p << osc::BeginMessage("/blob") << osc::Blob(blob.data(), 256) << osc::Blob("", 0) << osc::EndMessage;
         }),
            "/blob bb <" + everyByteHex() + "> <>",
            R"({"address":"/blob","types":"bb","args":[{"blob":")" + everyByteHex() + R"("},{"blob":""}]})"},
        {"arrays", testsupport::oscPacket([](osc::OutboundPacketStream& p) {
             // Brackets exist only in the type tags and take no argument bytes, so the nesting in
             // both outputs has to be rebuilt from the tags alone.
             p << osc::BeginMessage("/arr") << osc::BeginArray << 1 << osc::BeginArray << osc::EndArray << osc::EndArray
               << osc::BeginArray << 2 << 3 << osc::EndArray << osc::EndMessage;
         }),
            "/arr [i[]][ii] [ 1 [ ] ] [ 2 3 ]", R"({"address":"/arr","types":"[i[]][ii]","args":[[1,[]],[2,3]]})"},
        {"nested bundles with time tags", testsupport::oscPacket([](osc::OutboundPacketStream& p) {
             // Time tag 1 means immediately, while 0 is rendered as the plain 1900 epoch. The
             // empty bundle still has its header line in text and an empty "elements" list in
             // JSON.
             p << osc::BeginBundleImmediate << osc::BeginMessage("/a") << 1 << osc::EndMessage << osc::BeginBundle(tt)
               << osc::BeginMessage("/b") << 0.5f << osc::EndMessage << osc::BeginBundle(0) << osc::EndBundle
               << osc::EndBundle << osc::BeginMessage("/c") << osc::EndMessage << osc::EndBundle;
         }),
            "#bundle 00000000.00000001(immediately)\n  /a i 1\n  #bundle " + ttText
                + "\n    /b f 0.5\n    #bundle 00000000.00000000(1900-01-01T00:00:00.000000000Z)\n  /c",
            R"({"timetag":{"ntp":"00000000.00000001","time":"immediately"},"elements":[)"
            R"({"address":"/a","types":"i","args":[1]},{"timetag":)"
                + ttJson
                + R"(,"elements":[{"address":"/b","types":"f","args":[0.5]},)"
                  R"({"timetag":{"ntp":"00000000.00000000","time":"1900-01-01T00:00:00.000000000Z"},"elements":[]}]},)"
                  R"({"address":"/c","types":"","args":[]}]})"},
        {"strings that need escapes", testsupport::oscPacket([](osc::OutboundPacketStream& p) {
             // The space makes the text form quote the address. Bytes that are not UTF-8 become
             // octal escapes in text and a "latin1" object in JSON, which keeps them distinct from
             // a real string holding the same characters; the valid "é" passes unchanged.
             p << osc::BeginMessage("/a b") << "say \"hi\"\n\\"
               << "\xff\xfe"
               << "é" << osc::EndMessage;
         }),
            R"("/a b" sss "say \"hi\"\n\\" "\377\376" "é")",
            R"({"address":"/a b","types":"sss","args":["say \"hi\"\n\\",{"latin1":"\u00ff\u00fe"},"é"]})"},
        {"address alone", std::string("/old\0\0\0\0", 8), "/old", R"({"address":"/old","types":"","args":[]})"},
        {"comma alone, bytes after it", std::string("/x\0\0,\0\0\0\xde\xad\xbe\xef", 12), "/x trailing:deadbeef",
            R"({"address":"/x","types":"","args":[],"trailing":"deadbeef"})"},
        {"bytes after the last argument", std::string("/x\0\0,i\0\0\0\0\0\x07\0\0\0\x01", 16),
            "/x i 7 trailing:00000001", R"({"address":"/x","types":"i","args":[7],"trailing":"00000001"})"},
        {"three bytes", std::string("/ab", 3), "malformed: size not a multiple of 4 at byte 0: 2f6162",
            R"({"malformed":"size not a multiple of 4","offset":0,"hex":"2f6162"})"},
        {"no comma before the tags", std::string("/a\0\0if\0\0", 8),
            "malformed: type tags not present at byte 4: 2f610000 69660000",
            R"({"malformed":"type tags not present","offset":4,"hex":"2f61000069660000"})"},
        {"unknown tag", std::string("/a\0\0,iq\0\0\0\0\x01", 12),
            "malformed: unknown type tag at byte 6: 2f610000 2c697100 00000001",
            R"({"malformed":"unknown type tag","offset":6,"hex":"2f6100002c69710000000001"})"},
        {"blob past the end", std::string("/a\0\0,b\0\0\0\0\0\x08\1\2\3\4", 16),
            "malformed: blob runs past the end at byte 8: 2f610000 2c620000 00000008 01020304",
            R"({"malformed":"blob runs past the end","offset":8,"hex":"2f6100002c6200000000000801020304"})"},
        {"bundle whose second element is malformed",
            std::string("#bundle\0\0\0\0\0\0\0\0\1\0\0\0\x04/ok\0\0\0\0\x04/bad", 32),
            "malformed: address pattern not terminated at byte 28: 2362756e 646c6500 00000000 00000001 00000004 "
            "2f6f6b00 00000004 2f626164",
            R"({"malformed":"address pattern not terminated","offset":28,"hex":)"
            R"("2362756e646c6500000000000000000100000004)"
            R"(2f6f6b00000000042f626164"})"},
        {"unbalanced array", std::string("/a\0\0,[\0\0", 8), "malformed: '[' without ']' at byte 6: 2f610000 2c5b0000",
            R"({"malformed":"'[' without ']'","offset":6,"hex":"2f6100002c5b0000"})"},
    };
}

TEST(OscDecoder, TableOfDatagramsToTextAndJson)
{
    // One Packet serves all rows, so anything decode() left over from an earlier datagram would
    // show up in the next row's output.
    Packet p;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The result is not checked here: a wrong verdict shows in the rendered output, which
        // starts with "malformed" for a refused datagram.
        decode(c.datagram.data(), c.datagram.size(), p);
        std::string text, json;
        appendText(text, p);
        appendJson(json, p);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(json, c.json);
    }
}

TEST(OscDecoder, NestingIsBoundedWithoutRecursion)
{
    Packet p;
    std::string deep = nestedBundles(int(maxNesting));
    ASSERT_TRUE(decode(deep.data(), deep.size(), p)) << p.error;
    std::string text;
    appendText(text, p);
    // Text indents two spaces per enclosing bundle, so a message inside maxNesting of them follows
    // 2 * maxNesting spaces.
    EXPECT_NE(text.find(std::string(2 * maxNesting, ' ') + "/deep"), std::string::npos);

    deep = nestedBundles(int(maxNesting) + 1);
    EXPECT_FALSE(decode(deep.data(), deep.size(), p));
    EXPECT_EQ(p.error, "bundles nested too deep");

    // As deep as 64 KB allows: refused quickly, no stack growth.
    deep = nestedBundles(3000);
    // Each level costs 20 bytes, 16 of header and 4 of element size, so 3000 levels come to about
    // 60,000 bytes.
    EXPECT_FALSE(decode(deep.data(), deep.size(), p));

    // The brackets balance, so depth is the only reason to refuse this datagram.
    std::string tags = std::string("/a\0\0,", 5) + std::string(maxNesting + 1, '[') + std::string(maxNesting + 1, ']');
    // Adds one to four NULs, so the tags are terminated even when the length is already a multiple
    // of 4: 7 becomes 8, and 8 becomes 12.
    tags.resize((tags.size() / 4 + 1) * 4, '\0');
    EXPECT_FALSE(decode(tags.data(), tags.size(), p));
    EXPECT_EQ(p.error, "arrays nested too deep");
}

// Mutated datagrams: the decoder never reads out of bounds (the sanitizer builds run this
// too), and its JSON parses in Python.
TEST(OscDecoder, MutatedDatagramsRenderAndTheirJsonParses)
{
    std::vector<std::string> seeds;
    for (const Case& c : cases())
        seeds.push_back(c.datagram);
    // A fixed seed gives the same sequence of draws on each run, so a failure can be repeated.
    std::mt19937 rng(20261220);
    Packet p;
    std::string jsonLines;
    int wellFormed = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string d = testsupport::mutatedDatagram(seeds[rng() % seeds.size()], rng);
        wellFormed += decode(d.data(), d.size(), p);
        std::string text;
        appendText(text, p);
        // Rounds 0, 10, up to 19990 give 2000 lines, the number the Python count is compared with
        // below.
        if (round % 10 == 0) {
            appendJson(jsonLines, p);
            jsonLines += '\n';
        }
    }
    EXPECT_GT(wellFormed, 1000);  // the mutations keep many datagrams valid, so both paths are tried

    // The unmutated rows must come last: the script keeps the arguments of the last "/r" message
    // it sees, and a mutated "/r" may well be among the lines above.
    for (const Case& c : cases()) {
        decode(c.datagram.data(), c.datagram.size(), p);
        appendJson(jsonLines, p);
        jsonLines += '\n';
    }
    testsupport::TempDir dir;
    const std::string file = dir.write("lines.json", jsonLines);
    // Python's json parses every line, and the table's numbers come back with the same values.
    const std::string script = "import json,sys\n"
                               "n=0; last=None\n"
                               "for line in open(sys.argv[1], encoding='utf-8'):\n"
                               "    v=json.loads(line); n+=1\n"
                               "    if isinstance(v,dict) and v.get('address')=='/r': last=v['args']\n"
                               "print(repr(last)); print(n)\n";
    // With -c, Python puts the first argument after the script in sys.argv[1], which is the file.
    auto r = testsupport::run({"python3", "-c", script, file}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // repr shows the parsed type as well as the value: 16777217.0 would print without ".0" had it
    // been read as an integer, and -0.0 would lose its sign. The count fails if a raw newline
    // inside a string splits a line.
    EXPECT_EQ(r.out,
        "[0.30000000000000004, 1234.5678, 16777217.0, 1e+300, -0.0, 5e-324, 1234.5677, 16777216.0, "
        "1e-45]\n"
            + std::to_string(2000 + cases().size()) + "\n");
}

TEST(OscDecoder, RealsReadBackToTheSameBits)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        // Random bit patterns, unlike random values, spread over the whole exponent range and both
        // signs. The float reuses the top half of the same draw.
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        float f;
        const std::uint32_t fbits = std::uint32_t(bits >> 32);
        std::memcpy(&f, &fbits, sizeof f);
        // A NaN's bits need not survive strtod, so these rounds are skipped; infinities stay in,
        // since strtod reads "inf".
        if (std::isnan(d) || std::isnan(f))
            continue;
        std::string dt, ft;
        appendReal(dt, d);
        appendReal(ft, f);
        const double dBack = std::strtod(dt.c_str(), nullptr);
        // strtof rounds the decimal once; strtod followed by a narrowing to float could round
        // twice and end on a neighbouring value.
        const float fBack = std::strtof(ft.c_str(), nullptr);
        // Compares bits because == treats 0.0 and -0.0 as equal and would miss a lost sign.
        ASSERT_EQ(std::memcmp(&dBack, &d, sizeof d), 0) << dt;
        ASSERT_EQ(std::memcmp(&fBack, &f, sizeof f), 0) << ft;
    }
    std::string nan;
    appendReal(nan, std::numeric_limits<float>::quiet_NaN());
    // A NaN with the sign bit and the lowest mantissa bit set. It differs from the default quiet
    // NaN, so its bits are written out after "nan".
    const std::uint32_t payloadBits = 0xffc00001;
    float payload;
    std::memcpy(&payload, &payloadBits, sizeof payload);
    nan += ' ';
    appendReal(nan, payload);
    EXPECT_EQ(nan, "nan nan(0xffc00001)");
}

TEST(TimeText, IsoAndEpochSeconds)
{
    struct TimeCase {
        std::int64_t seconds;
        // Counts forward from seconds even when those are negative: -1 with 500000000 is half a
        // second before 1970, "-0.500000000" as epoch seconds. It may exceed one second, and the
        // excess carries over: 5 with 1500000000 is 6.5.
        std::uint32_t nanos;
        const char* iso;
        const char* epoch;
    };
    const TimeCase table[] = {
        {0, 0, "1970-01-01T00:00:00.000000000Z", "0.000000000"},
        {1797751120, 123456789, "2026-12-20T07:18:40.123456789Z", "1797751120.123456789"},
        {951782400, 1, "2000-02-29T00:00:00.000000001Z", "951782400.000000001"},
        {-1, 500000000, "1969-12-31T23:59:59.500000000Z", "-0.500000000"},
        {-2, 0, "1969-12-31T23:59:58.000000000Z", "-2.000000000"},
        {2147483647, 999999999, "2038-01-19T03:14:07.999999999Z", "2147483647.999999999"},
        {4102444799, 0, "2099-12-31T23:59:59.000000000Z", "4102444799.000000000"},
        {5, 1500000000, "1970-01-01T00:00:06.500000000Z", "6.500000000"},
    };
    for (const TimeCase& c : table) {
        std::string iso, epoch;
        appendIsoTime(iso, c.seconds, c.nanos);
        appendEpochSeconds(epoch, c.seconds, c.nanos);
        EXPECT_EQ(iso, c.iso);
        EXPECT_EQ(epoch, c.epoch);
    }
    std::string tag;
    // 2208988800 is the number of seconds from 1900 to 1970. The sum, 4006739920, still fits in 32
    // unsigned bits, and it is widened before the shift so the high half is not lost. The fraction
    // 0x20000000 / 2^32 is 0.125.
    appendTimeTagIso(tag, (std::uint64_t(2208988800u + 1797751120u) << 32) | 0x20000000u);
    EXPECT_EQ(tag, "2026-12-20T07:18:40.125000000Z");
}

}  // namespace
