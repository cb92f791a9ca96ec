// Takes decided by arrival time, in one process: the take line's verdicts, the held datagrams of a
// recorder under a flood, and the frame's handling of commands that share a datagram.
// Data port 10800; the other ports are the kernel's choice.
#include "app_test_fixture.h"

#include "CommandLine.h"
#include "SourceList.h"

#include "TakeLine.h"
#include "ThreadedStream.h"
#include "Zentrel.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using testsupport::AppTest;
using testsupport::Packet;

namespace {

// Checks which take a datagram belongs to, by handing commands and datagrams straight to the code
// under test instead of sending them over a socket. A TakeLine keeps the start and stop times, and
// a recorder holds a datagram until these decide its fate: written to a take's file or counted as
// outside. Several tests therefore destroy the recorder or exit the app first and read the
// counters and dump files afterwards, when nothing is held any more. The last groups check how the
// pre-roll and the list of allowed senders are read from the command line and from the settings.
// TakeLine works in nanoseconds, so the tables' milliseconds are scaled by this constant.
constexpr std::int64_t ms = 1'000'000;

// ---- the take line ----

struct VerdictCase {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> takes;  // start, end (TakeLine::never: open), in ms
    std::int64_t preroll;                                      // ms
    std::int64_t arrival;                                      // ms
    std::int64_t now;                                          // ms; commands that arrived 5 ms before are known
    TakeLine::Verdict::Kind kind;
    std::uint64_t take;  // of a member: 1 is the first take
};

class TakeVerdict : public ::testing::TestWithParam<VerdictCase> { };

TEST_P(TakeVerdict, ArrivalDecidesTheTake)
{
    const VerdictCase& c = GetParam();
    TakeLine line(c.preroll * ms);
    // Commands are replayed in time order, each take closed before the next one starts, because a
    // start while a take is open opens nothing.
    for (const auto& [start, end] : c.takes) {
        line.start(start * ms);
        if (end != TakeLine::never)
            line.stop(end * ms);
    }
    // classify is static and sees only this copy of the takes, so refresh has to run after the
    // last command.
    TakeLine::Snapshot snapshot;
    line.refresh(snapshot);
    // The third argument is the time up to which all commands are known. With now at 1000 it is
    // 995: an arrival at 990 can be decided, while one at 998 has to wait for a command that may
    // still come.
    const TakeLine::Verdict verdict = TakeLine::classify(snapshot, c.arrival * ms, (c.now - 5) * ms, line.preroll());
    EXPECT_EQ(verdict.kind, c.kind);
    if (c.kind == TakeLine::Verdict::member) {
        EXPECT_EQ(verdict.take, c.take);
    }
}

constexpr auto member = TakeLine::Verdict::member;
constexpr auto outside = TakeLine::Verdict::outside;
constexpr auto wait = TakeLine::Verdict::wait;
constexpr std::int64_t open = TakeLine::never;

// A take includes its start and excludes its stop: of 100-200, arrival 100 is in and 200 is out.
// The pre-roll moves the start back, but not past the previous stop: 230 less 50 gives 180, which
// is cut to 200, so 199 stays with take 1 and 200 goes to take 2. Without a take, the pre-roll
// lengthens the wait: 960 + 50 is past the known 995, so a later start could still claim it, but
// 940 + 50 is not.
INSTANTIATE_TEST_SUITE_P(Takes, TakeVerdict,
    ::testing::Values(VerdictCase{"at_the_start", {{100, 200}}, 0, 100, 1000, member, 1},
        VerdictCase{"just_before_the_start", {{100, 200}}, 0, 99, 1000, outside, 0},
        VerdictCase{"at_the_stop", {{100, 200}}, 0, 200, 1000, outside, 0},
        VerdictCase{"open_take", {{100, open}}, 0, 150, 1000, member, 1},
        VerdictCase{"second_take", {{100, 200}, {300, 400}}, 0, 350, 1000, member, 2},
        VerdictCase{"between_takes", {{100, 200}, {300, 400}}, 0, 250, 1000, outside, 0},
        // After the last command read and within the delay, a /STOP may still be on its way.
        VerdictCase{"within_the_delay", {{100, open}}, 0, 998, 1000, wait, 0},
        VerdictCase{"past_the_delay", {{100, open}}, 0, 990, 1000, member, 1},
        VerdictCase{"before_any_take_within_the_delay", {}, 0, 998, 1000, wait, 0},
        VerdictCase{"before_any_take_past_the_delay", {}, 0, 990, 1000, outside, 0},
        VerdictCase{"preroll_reaches_back", {{100, 200}}, 50, 60, 1000, member, 1},
        VerdictCase{"preroll_ends", {{100, 200}}, 50, 49, 1000, outside, 0},
        VerdictCase{"preroll_stops_at_the_previous_stop", {{100, 200}, {230, 300}}, 50, 199, 1000, member, 1},
        VerdictCase{"preroll_after_the_previous_stop", {{100, 200}, {230, 300}}, 50, 200, 1000, member, 2},
        // No take yet, but a /START within the pre-roll may still come.
        VerdictCase{"a_later_preroll_may_claim_it", {}, 50, 960, 1000, wait, 0},
        VerdictCase{"beyond_any_later_preroll", {}, 50, 940, 1000, outside, 0},
        VerdictCase{"start_and_stop_at_once_hold_only_the_preroll", {{100, 100}}, 20, 100, 1000, outside, 0},
        VerdictCase{"start_and_stop_at_once_with_preroll", {{100, 100}}, 20, 90, 1000, member, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// start and stop return the number of the take they opened or closed, or 0 when they changed
// nothing. Takes count from 1, so 0 cannot be mistaken for one. The refused start at 30 uses up no
// number: the next take is 2.
TEST(TakeLineCommands, OnlyCommandsThatChangeTheStateOpenOrCloseATake)
{
    TakeLine line;
    EXPECT_EQ(line.stop(10), 0u) << "a /STOP while none is open";
    EXPECT_EQ(line.start(20), 1u);
    EXPECT_EQ(line.start(30), 0u) << "a /START while one is open";
    EXPECT_EQ(line.stop(40), 1u);
    // The end is the time given to the stop that closed the take.
    EXPECT_EQ(line.endOf(1), 40);
    EXPECT_EQ(line.start(50), 2u);
    EXPECT_TRUE(line.open());
    // The frame opens the stream of take 2; a start not from a command takes the open take.
    EXPECT_EQ(line.claim(0, 60), 2u);
    // endAttached closes the take named here, so attach has to come first; the take then ends at
    // 70 without a stop command.
    line.attach(2);
    EXPECT_EQ(line.endAttached(70), 2u);
    EXPECT_EQ(line.endOf(2), 70);
    EXPECT_FALSE(line.open());
}

// ---- the held datagrams of a recorder ----

// A recorder on no port, with takes, fed by hand.
struct HeldFixture {
    // The limit is in bytes. The budget and the take line are handed over before setup and start,
    // so the recorder has both before the first datagram.
    explicit HeldFixture(std::uint64_t limit, std::int64_t prerollMs) : budget(limit)
    {
        line = std::make_shared<TakeLine>(prerollMs * ms);
        recorder.setBudget(budget);
        recorder.setTakes(line);
        recorder.setup(0, nullptr);  // out of range: no socket, the handling stays
        recorder.start();
    }
    // Runs the receive handling on the calling thread, so datagrams arrive in call order. The text
    // pads each message to 60 bytes: 8 for the address, 4 for the type tags, 4 for the number and
    // 44 for the string with its terminator. The number is what the tests later find in the dump.
    void send(int value)
    {
        Packet p;
        *p << osc::BeginMessage("/flood") << value << "0123456789012345678901234567890123456789" << osc::EndMessage;
        const std::string bytes = p.bytes();
        recorder.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()), IpEndpointName(127, 0, 0, 1, 9));
    }
    // Members are destroyed in reverse order, so the recorder goes first, while the line and the
    // budget still exist for whatever it hands on or gives back.
    ofxOsc::MemoryBudget budget;
    std::shared_ptr<TakeLine> line;
    Zentrel recorder;
};

// The flood is far larger than the ring: 20000 messages of 60 bytes are 1,200,000 bytes, against
// 131,072 for half the limit. The pre-roll of 10 s is meant to outlast the loop, so that it is the
// cap and not age that pushes the oldest out.
TEST(HeldDatagrams, RingUnderAFloodStaysWithinTheCapAndCountsItsOverflowAsOutside)
{
    testing::internal::CaptureStdout();
    constexpr std::uint64_t limit = 256 * 1024;
    constexpr int sent = 20000;
    auto fixture = std::make_unique<HeldFixture>(limit, 10000);
    std::uint64_t highest = 0;
    for (int i = 0; i < sent; ++i) {
        fixture->send(i);
        // Sampled after every send, since the ring may shrink again and a single reading at the
        // end would miss the peak.
        highest = std::max(highest, fixture->budget.used());
    }
    EXPECT_LE(highest, limit / 2) << "before any take the ring has at most half the limit";
    // Fetched while the recorder exists, because the totals are read again after the reset has
    // destroyed it.
    const auto counters = fixture->recorder.getCounters();
    EXPECT_GT(counters->outside.load(), 0u) << "the oldest make room";
    EXPECT_LT(counters->outside.load(), static_cast<std::uint64_t>(sent)) << "the newest are held";
    // Destroying the recorder settles what the ring still holds. No take can claim it now, so the
    // outside count rises to the full number sent, and nothing counts as lost.
    fixture.reset();
    EXPECT_EQ(counters->outside.load(), static_cast<std::uint64_t>(sent)) << "no take came: all outside";
    EXPECT_EQ(counters->lost.load(), 0u);
    // The text is not needed, but the capture has to be ended: googletest allows only one capture
    // of a stream at a time.
    testing::internal::GetCapturedStdout();
}

TEST(HeldDatagrams, ATakeGetsWhatItsPrerollHeldInArrivalOrder)
{
    testsupport::TempDir dir;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // 64 MiB leaves ample room for 100 small messages, so none is pushed out before the take
    // comes.
    auto fixture = std::make_unique<HeldFixture>(64 << 20, 10000);
    for (int i = 0; i < 100; ++i)
        fixture->send(i);
    auto stream = std::make_shared<ThreadedStream>(dir.path());
    fixture->recorder.setStream(stream);
    stream->open();
    // No command is involved: claim opens a take at the present time, and attach ties it to the
    // stream. The first 100 messages are in it only through the pre-roll of 10 s, the next one by
    // its own arrival.
    fixture->line->attach(fixture->line->claim(0, TakeLine::wallClock()));
    fixture->send(100);
    const auto counters = fixture->recorder.getCounters();
    fixture.reset();  // hands on what it holds
    // Closed only after the recorder is gone, because its destruction still writes held datagrams
    // to this stream.
    stream->close();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const auto records = testsupport::dumpRecords(testsupport::readFile(dir.file(stream->filename)));
    ASSERT_EQ(records.size(), 101u);
    // Field 6 is the message's number. Comparing it with the index shows that the order is right
    // and that no message is missing or doubled.
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(testsupport::fields(records[i])[6], std::to_string(i));
    EXPECT_EQ(counters->outside.load(), 0u);
}

// ---- commands that share a datagram ----

TEST_F(AppTest, StartAndStopInOneBundleMakeAnEmptyTake)
{
    const int control = testsupport::freeUdpPort();
    configure(testsupport::configuration(control, 10700, 0, 1));  // data port 10800
    setupQuietly();
    ASSERT_TRUE(app.controlReceiver && app.controlReceiver->isListening());
    Packet both, data;
    *both << osc::BeginBundleImmediate << osc::BeginMessage("/START") << osc::EndMessage << osc::BeginMessage("/STOP")
          << osc::EndMessage << osc::EndBundle;
    *data << osc::BeginMessage("/data") << osc::EndMessage;
    Zentrel& recorder = app.recorders[0];
    auto deliver = [](ofxOscReceiver& r, const std::string& b) {
        r.ProcessPacket(b.data(), static_cast<int>(b.size()), IpEndpointName(127, 0, 0, 1, 9));
    };
    // The order of these three calls sets the arrival times: one datagram before the bundle and
    // one after it. No pre-roll is configured that could draw the first one into the take.
    deliver(recorder, data.bytes());
    deliver(*app.controlReceiver, both.bytes());
    deliver(recorder, data.bytes());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The commands delivered above take effect here. One call handles the start and the stop, so
    // the stream is opened and closed again before it returns.
    app.update();
    EXPECT_FALSE(app.stream) << "both handled in one frame";
    const auto counters = recorder.getCounters();
    app.exit();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // The take leaves a file even though it holds no record.
    const auto files = dumpFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(testsupport::dumpRecords(testsupport::readFile(dataDir() + "/" + files[0])).empty());
    EXPECT_EQ(counters->outside.load(), 2u) << "one before the take, one after it";
}

// ---- the command line ----

// --preroll and --control-from: what each takes (the senders as a test of who is allowed), and the line
// for what it does not.
TEST(TakeOptions, PrerollAndControlFromOrAUsageError)
{
    const std::string see = "; see 'zentrel --help'";
    const struct Case {
        std::vector<const char*> args;
        std::int32_t preroll;
        std::vector<const char*> allowed, refused;
        std::string error;
    } cases[] = {
        {{}, -1, {"127.0.0.1", "8.8.8.8"}, {}, ""},
        {{"--preroll", "0"}, 0, {}, {}, ""},
        {{"--preroll=10000"}, 10000, {}, {}, ""},
        {{"--preroll", "10001"}, -1, {}, {},
            "zentrel: option '--preroll': '10001' is not a number of milliseconds in 0-10000" + see},
        {{"--preroll=-1"}, -1, {}, {},
            "zentrel: option '--preroll': '-1' is not a number of milliseconds in 0-10000" + see},
        {{"--preroll", "50ms"}, -1, {}, {},
            "zentrel: option '--preroll': '50ms' is not a number of milliseconds in 0-10000" + see},
        {{"--control-from", "127.0.0.2"}, -1, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}, ""},
        {{"--control-from", "10.1.2.3/8,192.168.1.7"}, -1, {"10.0.0.1", "10.255.0.9", "192.168.1.7"},
            {"11.0.0.1", "192.168.1.8"}, ""},
        {{"--control-from", "0.0.0.0/0"}, -1, {"1.2.3.4"}, {}, ""},
        {{"--control-from", "10.0.0.0/33"}, -1, {}, {},
            "zentrel: option '--control-from': '10.0.0.0/33' is not an IPv4 address or ADDR/BITS prefix" + see},
        {{"--control-from", "127.0.0.1,"}, -1, {}, {},
            "zentrel: option '--control-from': '' is not an IPv4 address or ADDR/BITS prefix" + see},
        {{"--control-from", "host.local"}, -1, {}, {},
            "zentrel: option '--control-from': 'host.local' is not an IPv4 address or ADDR/BITS prefix" + see},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"zentrel"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        const std::string shown = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(line.error, c.error) << shown;
        // After a usage error the other results are not compared, so the -1 and the empty lists in
        // those rows are only placeholders.
        if (!c.error.empty())
            continue;
        EXPECT_EQ(line.prerollMillis, c.preroll) << shown;
        auto address = [](const char* text) {
            in_addr a{};
            ::inet_pton(AF_INET, text, &a);
            // inet_pton gives network byte order, while sourceAllowed is called with the address
            // in host order.
            return ntohl(a.s_addr);
        };
        for (const char* sender : c.allowed)
            EXPECT_TRUE(sourceAllowed(line.controlFrom, address(sender))) << shown << " " << sender;
        for (const char* sender : c.refused)
            EXPECT_FALSE(sourceAllowed(line.controlFrom, address(sender))) << shown << " " << sender;
    }
}

// IPv6 entries, alone and among IPv4 ones: each sender is matched against the entries of its own
// family only, an IPv4-mapped entry being the IPv4 one; and the entries that are not addresses.
TEST(TakeOptions, ControlFromIpv6EntriesMatchIpv6Senders)
{
    const std::string see = "; see 'zentrel --help'";
    const struct Case {
        const char* list;
        std::vector<const char*> allowed, refused;  // IPv6 senders contain ':'
        std::string error;
    } cases[] = {
        {"::1", {"::1"}, {"::2", "::", "127.0.0.1", "0.0.0.0"}, ""},
        {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff:ffff::9"}, {"2001:db9::1", "2001:db7:ffff::", "32.1.13.184"},
            ""},
        {"2001:db8:abcd:12ff::/57", {"2001:db8:abcd:1280::1", "2001:db8:abcd:12ff::"}, {"2001:db8:abcd:127f::1"}, ""},
        {"fe80::1:2:3:4/128", {"fe80::1:2:3:4"}, {"fe80::1:2:3:5"}, ""},
        {"::/0", {"::1", "ff02::1"}, {"127.0.0.1", "0.0.0.0"}, ""},
        {"0.0.0.0/0", {"127.0.0.1"}, {"::1", "::"}, ""},
        {"0.0.0.0", {"0.0.0.0"}, {"::", "::1"}, ""},
        {"127.0.0.1,::1,10.0.0.0/8,fd00::/8", {"127.0.0.1", "::1", "10.9.8.7", "fd12::3"},
            {"127.0.0.2", "::2", "fe00::1", "11.0.0.1"}, ""},
        {"::ffff:10.1.2.3/104", {"10.200.0.1"}, {"11.0.0.1", "::ffff:10.200.0.1", "::1"}, ""},
        {"::ffff:127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::ffff:127.0.0.1"}, ""},
        {"::ffff:0.0.0.0/95", {"::fffe:0:1"}, {"127.0.0.1", "::1"}, ""},
        {"2001:db8::/129", {}, {}, "'2001:db8::/129' is not an IPv6 address or ADDR/BITS prefix"},
        {"2001:db8::/0128", {}, {}, "'2001:db8::/0128' is not an IPv6 address or ADDR/BITS prefix"},
        {"2001:db8::/", {}, {}, "'2001:db8::/' is not an IPv6 address or ADDR/BITS prefix"},
        {"::1,2001:db8:::1", {}, {}, "'2001:db8:::1' is not an IPv6 address or ADDR/BITS prefix"},
        {"fe80::1%lo", {}, {}, "'fe80::1%lo' is not an IPv6 address or ADDR/BITS prefix"},
        {"[::1]", {}, {}, "'[::1]' is not an IPv6 address or ADDR/BITS prefix"},
        {"::1/64/1", {}, {}, "'::1/64/1' is not an IPv6 address or ADDR/BITS prefix"},
        {"10.0.0.0/8,::1,10.0.0.0/033", {}, {}, "'10.0.0.0/033' is not an IPv4 address or ADDR/BITS prefix"},
        {"1.2.3.4/a:b", {}, {}, "'1.2.3.4/a:b' is not an IPv4 address or ADDR/BITS prefix"},
    };
    // A colon in the sender's text picks the family and with it the function to ask. The
    // conversions are checked because a mistyped sender would otherwise be tested as the all-zero
    // address.
    auto allowed = [](const std::vector<SourcePrefix>& list, const char* sender) {
        if (std::strchr(sender, ':')) {
            in6_addr a{};
            EXPECT_EQ(::inet_pton(AF_INET6, sender, &a), 1) << sender;
            return sourceAllowedIpv6(list, a.s6_addr);
        }
        in_addr a{};
        EXPECT_EQ(::inet_pton(AF_INET, sender, &a), 1) << sender;
        return sourceAllowed(list, ntohl(a.s_addr));
    };
    for (const Case& c : cases) {
        const char* argv[] = {"zentrel", "--control-from", c.list};
        const CommandLine line = parseCommandLine(3, argv);
        EXPECT_EQ(line.error, c.error.empty() ? "" : "zentrel: option '--control-from': " + c.error + see) << c.list;
        // Rows that expect an error have no senders, so both loops are empty for them.
        for (const char* sender : c.allowed)
            EXPECT_TRUE(allowed(line.controlFrom, sender)) << c.list << " " << sender;
        for (const char* sender : c.refused)
            EXPECT_FALSE(allowed(line.controlFrom, sender)) << c.list << " " << sender;
    }
}

// ---- settings ----

struct SettingCase {
    const char* name;
    std::string elements;  // inside the root, after the grid
    std::int32_t preroll;
    // Counts the entries kept after parsing; 0 also stands for a list that was refused.
    std::size_t allowed;  // senders in the list
    std::string line;     // on standard error; empty: none about these settings
};

// AppTest already brings the googletest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class TakeSettings : public AppTest, public ::testing::WithParamInterface<SettingCase> { };

TEST_P(TakeSettings, PrerollIsClampedAndControlFromRead)
{
    const SettingCase& c = GetParam();
    // Ports the kernel picks: the cases of this table run at once.
    const int control = testsupport::freeUdpPort();
    int data = testsupport::freeUdpPort();
    // Two separate picks may give the same port, and the control receiver and the recorder need
    // one each.
    while (data == control)
        data = testsupport::freeUdpPort();
    // The recorder listens 100 above the dataport setting, so 100 is taken off: for a picked port
    // 40123 the file says 40023.
    configure("<zentrel><control value=\"" + std::to_string(control) + "\"/><dataport value=\""
        + std::to_string(data - 100) + "\"/><skeletonnum value=\"0\"/><streamersnum value=\"1\"/>" + c.elements
        + "</zentrel>");
    const std::string err = setupQuietly();
    EXPECT_EQ(app.prerollMillis, c.preroll);
    // Stops the test here if there is no take line, since the next check dereferences it.
    ASSERT_TRUE(app.takes);
    EXPECT_EQ(app.takes->preroll(), std::int64_t{c.preroll} * ms);
    EXPECT_EQ(app.controlFrom.size(), c.allowed);
    if (!c.line.empty()) {
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.find("preroll"), std::string::npos) << err;
    }
}

// Unlike the command line, which refuses a bad value, the settings carry on with a replacement and
// say so: 20000 becomes 10000 and -5 becomes 0. One bad entry discards the whole sender list: in
// ::1,2001:db8::/200 the first entry is valid, yet none is kept.
INSTANTIATE_TEST_SUITE_P(Settings, TakeSettings,
    ::testing::Values(SettingCase{"none", "", 0, 0, ""}, SettingCase{"preroll", "<preroll value=\"250\"/>", 250, 0, ""},
        SettingCase{"preroll_too_long", "<preroll value=\"20000\"/>", 10000, 0,
            "configuration.xml: preroll 20000 is outside 0-10000 ms; using 10000\n"},
        SettingCase{"preroll_negative", "<preroll value=\"-5\"/>", 0, 0,
            "configuration.xml: preroll -5 is outside 0-10000 ms; using 0\n"},
        SettingCase{"senders", "<controlfrom value=\"127.0.0.2,10.0.0.0/8\"/>", 0, 2, ""},
        SettingCase{"senders_not_a_list", "<controlfrom value=\"10.0.0.0/33\"/>", 0, 0,
            "configuration.xml: controlfrom: '10.0.0.0/33' is not an IPv4 address or ADDR/BITS "
            "prefix; commands are taken from any sender\n"},
        SettingCase{"senders_ipv6", "<controlfrom value=\"::1,10.0.0.0/8,2001:db8::/32\"/>", 0, 3, ""},
        SettingCase{"senders_ipv6_not_a_list", "<controlfrom value=\"::1,2001:db8::/200\"/>", 0, 0,
            "configuration.xml: controlfrom: '2001:db8::/200' is not an IPv6 address or ADDR/BITS "
            "prefix; commands are taken from any sender\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
