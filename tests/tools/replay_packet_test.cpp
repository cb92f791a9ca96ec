// zentrel-replay's library: datagrams built from records, and the schedule.
#include <gtest/gtest.h>

#include "DumpWriter.h"
#include "Ipv4Udp.h"

#include "replay.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::make;

namespace {

// The text is parsed at the width its tag names: for 'f', strtof rounds to the nearest float
// before widening to double, otherwise strtod keeps double precision.
dump::Value real(char tag, const char* text)
{
    return dump::Value{tag, 0, tag == 'f' ? double(std::strtof(text, nullptr)) : std::strtod(text, nullptr), text};
}

// Turns the outcome of buildPacket into text, so a table row needs one string comparison. On Lossy
// the tag that buildPacket wrote to its last argument is appended, as in "lossy S".
std::string build(const dump::Record& r, bool lossy = false)
{
    char buf[dump::maxUdpPayloadSize];
    size_t size = 0;
    char tag = 0;
    switch (replay::buildPacket(r, lossy, buf, sizeof buf, size, tag)) {
    case replay::Build::Ok:
        return testsupport::decodeOsc(std::string(buf, size));
    case replay::Build::Lossy:
        return std::string("lossy ") + tag;
    case replay::Build::TooLarge:
        return "too large";
    }
    // Reached only for a result outside the three cases above; it equals no expected text, so the
    // test fails.
    return "?";
}

struct PacketCase {
    const char* name;
    dump::Record record;
    std::string decoded;
};

TEST(ReplayPacket, DecodesToTheRecordedValues)
{
    // Doubles are expected with up to 17 significant digits, hence 1.0000000000000001e-05 for
    // 1e-05, and chars as unsigned numbers, so 200 must not come back as -56.
    const PacketCase cases[] = {
        {"worked example",
            make(1, 1, "/joint", "ifs", {dump::intValue(7), real('f', "0.5"), dump::stringValue("head")}),
            "/joint ,ifs i:7 f:0.5 s:head"},
        {"no arguments", make(1, 1, "/joint", "", {}), "/joint ,"},
        {"integers at their limits",
            make(
                1, 1, "/n", "iih", {dump::intValue(INT32_MIN), dump::intValue(INT32_MAX), dump::int64Value(INT64_MIN)}),
            "/n ,iih i:-2147483648 i:2147483647 h:-9223372036854775808"},
        {"reals parsed from their text",
            make(1, 1, "/r", "ffdd", {real('f', "1.23457e+06"), real('f', "-0"), real('d', "1e-05"), real('d', "inf")}),
            "/r ,ffdd f:1234570 f:-0 d:1.0000000000000001e-05 d:inf"},
        {"chars including NUL, LF and high bytes",
            make(1, 1, "/c", "cccc",
                {dump::charValue(0), dump::charValue('\n'), dump::charValue(200), dump::charValue(255)}),
            "/c ,cccc c:0 c:10 c:200 c:255"},
        {"string and address with line feeds", make(1, 1, "/a\nb", "s", {dump::stringValue("x\ny\r\nz")}),
            "/a\nb ,s s:x\ny\r\nz"},
        {"tags without values", make(1, 1, "/t", "iT[FNs]I", {dump::intValue(1), dump::stringValue("in")}),
            "/t ,iT[FNs]I i:1 T [ F N s:in ] I"},
        // A record built in code may hold fewer values than its tags name; the reader never makes one.
        {"values missing for the last tags", make(1, 1, "/v", "isd", {dump::intValue(7)}), "/v ,isd i:7 s: d:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build(c.record), c.decoded) << c.name;
}

TEST(ReplayPacket, LostValuesSkipOrSendPlaceholders)
{
    // Each row has a value for the leading i only. Without the lossy flag the first tag that lost
    // its value is reported, so "imb" gives m and not b; with it, the placeholders are sent.
    const struct {
        const char* types;
        const char* lossy;
        const char* placeholder;
    } cases[] = {
        {"iS", "lossy S", "/x ,iS i:1 S:"},
        {"ib", "lossy b", "/x ,ib i:1 b:0"},
        {"it", "lossy t", "/x ,it i:1 t:1"},
        {"ir", "lossy r", "/x ,ir i:1 r:0"},
        {"im", "lossy m", "/x ,im i:1 m:0"},
        {"imb", "lossy m", "/x ,imb i:1 m:0 b:0"},
    };
    for (const auto& c : cases) {
        dump::Record r = make(1, 1, "/x", c.types, {dump::intValue(1)});
        EXPECT_EQ(build(r), c.lossy) << c.types;
        EXPECT_EQ(build(r, true), c.placeholder) << c.types;
    }
    EXPECT_EQ(build(make(1, 1, "/big", "s", {dump::stringValue(std::string(70000, 'x'))})), "too large");
}

// The bytes sent are those oscpack writes for the same message, placeholders and a
// char above 127 included (oscpack widens a char with its sign).
TEST(ReplayPacket, BytesAreThoseOscpackWrites)
{
    // Six values serve the first six tags, i to s; the remaining tags either carry no data or have
    // lost it.
    const dump::Record r = make(1, 1, "/all", "ihfdcsTFNI[Sbtrm]",
        {dump::intValue(-7), dump::int64Value(1ll << 40), real('f', "0.5"), real('d', "-2.25"), dump::charValue(200),
            dump::stringValue("head")});
    char buf[dump::maxUdpPayloadSize];
    size_t size = 0;
    char tag = 0;
    // The lossy flag has to be true here: S, b, t, r and m have no recorded value, and the build
    // would otherwise end as Lossy.
    ASSERT_EQ(replay::buildPacket(r, true, buf, sizeof buf, size, tag), replay::Build::Ok);
    testsupport::Packet expected(256);
    *expected << osc::BeginMessage("/all") << osc::int32(-7) << osc::int64(1ll << 40) << 0.5f << -2.25 << char(200)
              << "head" << true << false << osc::OscNil << osc::Infinitum << osc::BeginArray << osc::Symbol("")
              << osc::Blob("", 0) << osc::TimeTag(1) << osc::RgbaColor(0) << osc::MidiMessage(0) << osc::EndArray
              << osc::EndMessage;
    EXPECT_EQ(std::string(buf, size), expected.bytes());
}

TEST(ReplaySchedule, FitsForEverySpeed)
{
    // The result is ms * 1000000 / speed, held between 0 and 10^18. So 1000 ms at speed 4 gives
    // 250000000, while 1000 ms at 1e-14 would be 10^23, more than 64 bits hold, and stops at the
    // upper bound.
    const struct {
        int64_t ms;
        double speed;
        int64_t ns;
    } cases[] = {
        {0, 1, 0},
        {1000, 1, 1000000000},
        {1000, 4, 250000000},
        {-5, 1, 0},  // out of order: at once
        {1000, 1e-14, 1000000000000000000},
        {INT64_MAX, 1, 1000000000000000000},
        {INT64_MAX, 1e-300, 1000000000000000000},
        {1, 1e300, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replay::scheduleNs(c.ms, c.speed), c.ns) << c.ms << " ms at speed " << c.speed;
}

TEST(ReplaySchedule, LastElapsedFromTheEndOfTheFile)
{
    testsupport::TempDir dir;
    std::string bytes;
    dump::appendRecord(bytes, make(1, 5, "/a", "", {}));
    EXPECT_EQ(replay::lastElapsedMs(dir.write("one.oscdump", bytes)), 5);
    // Elapsed times run from 10 to 10 + 4999 = 5009, the value expected below, and the two ports
    // alternate.
    for (int i = 0; i < 5000; ++i)
        dump::appendRecord(bytes, make(1 + i % 2, 10 + i, "/padding/to/more/than/64/KiB", "", {}));
    // This tail is not a complete record, so its 999999 must not be taken for the last elapsed
    // time.
    bytes += "1|999999|junk";
    EXPECT_EQ(replay::lastElapsedMs(dir.write("big.oscdump", testsupport::dumpBytes(bytes))), 5009);
    // -1 means that no elapsed time is known: the file is empty or missing, or the input is
    // standard input.
    EXPECT_EQ(replay::lastElapsedMs(dir.write("empty.oscdump", "")), -1);
    EXPECT_EQ(replay::lastElapsedMs(dir.file("missing")), -1);
    EXPECT_EQ(replay::lastElapsedMs("-"), -1);
}

}  // namespace
