// zentrel-replay --retime: a captured bundle's time tags are moved as its send time is.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>

#include "capture_test_util.h"
#include "retime.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

const std::string kReplay = ZENTREL_REPLAY_PATH;
constexpr int64_t kSecond = 1797751120;
constexpr int64_t kNtpUnix = 2208988800;
constexpr double kUnit = 4294967296.0;  // time tag units per second

int64_t realNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The NTP time tag of kSecond + ms, plus offset seconds.
uint64_t tagAt(int64_t ms, double offsetSeconds)
{
    return (uint64_t(kSecond + kNtpUnix) << 32) + uint64_t(std::llround((double(ms) / 1000.0 + offsetSeconds) * kUnit));
}

// Seconds from tag b to tag a.
double distance(uint64_t a, uint64_t b)
{
    return double(int64_t(a - b)) / kUnit;
}

// Seconds of a time tag since 1970.
double unixSeconds(uint64_t tag)
{
    return double(tag >> 32) - double(kNtpUnix) + double(tag & 0xffffffffu) / kUnit;
}

uint64_t big64(const std::string& s, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | uint8_t(s[at + i]);
    return v;
}

// The time tags of a bundle and the bundles in it, depth first.
void collectTags(const std::string& d, size_t begin, size_t end, std::vector<uint64_t>& tags)
{
    if (end - begin < 16 || d.compare(begin, 8, std::string("#bundle\0", 8)) != 0)
        return;
    tags.push_back(big64(d, begin + 8));
    for (size_t at = begin + 16; at + 4 <= end;) {
        const size_t n = size_t(uint8_t(d[at])) << 24 | size_t(uint8_t(d[at + 1])) << 16
            | size_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
        at += 4;
        collectTags(d, at, at + n, tags);
        at += n;
    }
}

std::vector<uint64_t> tagsOf(const std::string& d)
{
    std::vector<uint64_t> tags;
    collectTags(d, 0, d.size(), tags);
    return tags;
}

CapturedDatagram at(int64_t ms, uint16_t port, std::string payload)
{
    CapturedDatagram d;
    d.seconds = kSecond + ms / 1000;
    d.nanoseconds = uint32_t(ms % 1000) * 1000000u;
    d.port = port;
    d.payload = std::move(payload);
    return d;
}

class ReplayRetime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sink_.bound());
        // received at 0 and 200 ms: one due 0.5 s after it arrived, holding one to do at once
        // and one 0.25 s overdue; the other due 1 s after it arrived
        first_ = oscPacket([](auto& p) {
            p << osc::BeginBundle(tagAt(0, 0.5)) << osc::BeginMessage("/a") << 1 << osc::EndMessage
              << osc::BeginBundleImmediate << osc::BeginMessage("/b") << 2 << osc::EndMessage << osc::EndBundle
              << osc::BeginBundle(tagAt(0, -0.25)) << osc::BeginMessage("/c") << 3 << osc::EndMessage << osc::EndBundle
              << osc::EndBundle;
        });
        second_ = oscPacket([](auto& p) {
            p << osc::BeginBundle(tagAt(200, 1.0)) << osc::BeginMessage("/d") << 4 << osc::EndMessage << osc::EndBundle;
        });
        message_ = oscPacket([](auto& p) { p << osc::BeginMessage("/m") << 5 << osc::EndMessage; });
        ASSERT_EQ(testsupport::writeCapture(dir_.file("b.pcap"),
                      {at(0, sink_.port(), first_), at(200, sink_.port(), second_), at(300, sink_.port(), message_)}),
            "");
    }

    struct Received {
        std::string payload;
        int64_t afterNs;  // wall clock just after it was received
    };
    std::vector<Received> replay(std::vector<std::string> args)
    {
        args.insert(args.begin(), kReplay);
        args.push_back(dir_.file("b.pcap"));
        testsupport::Child child(args, dir_.path());
        std::vector<Received> got;
        std::string d;
        while (got.size() < 3 && sink_.receive(d, 3000))
            got.push_back({d, realNs()});
        EXPECT_EQ(child.wait(5000), 0);
        return got;
    }

    testsupport::TempDir dir_;
    testsupport::UdpSocket sink_;
    std::string first_, second_, message_;
};

TEST_F(ReplayRetime, TimeTagsFollowTheSendTimeScaledBySpeed)
{
    const int64_t before = realNs();
    const auto got = replay({"--retime", "--speed", "2"});
    ASSERT_EQ(got.size(), 3u);
    const std::vector<uint64_t> a = tagsOf(got[0].payload), b = tagsOf(got[1].payload);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 1u);
    // sent at s: the outer tag is s + 0.5 s / 2, between the start and the datagram's arrival
    const double sent = unixSeconds(a[0]) - 0.25;
    EXPECT_GE(sent, double(before) / 1e9 - 1e-5);
    EXPECT_LE(sent, double(got[0].afterNs) / 1e9 + 1e-5);
    EXPECT_EQ(a[1], 1u) << "immediately stays immediately";
    EXPECT_NEAR(distance(a[2], a[0]), -0.125 - 0.25, 1e-6);
    // the second is sent 0.2 s / 2 after the first, and due 1 s / 2 after that
    EXPECT_NEAR(distance(b[0], a[0]), 0.1 + 0.5 - 0.25, 1e-6);
    // all else is as received
    std::string rest = got[0].payload, want = first_;
    for (std::string* s : {&rest, &want})
        s->replace(8, 8, 8, '\0');
    EXPECT_EQ(rest.substr(0, 60), want.substr(0, 60));
    EXPECT_EQ(got[2].payload, message_);
}

TEST_F(ReplayRetime, AsapSendsEachAtOnceWithItsOwnDistance)
{
    const int64_t before = realNs();
    const auto got = replay({"--retime", "--asap"});
    ASSERT_EQ(got.size(), 3u);
    const std::vector<uint64_t> a = tagsOf(got[0].payload);
    ASSERT_EQ(a.size(), 3u);
    const double sent = unixSeconds(a[0]) - 0.5;
    EXPECT_GE(sent, double(before) / 1e9 - 1e-5);
    EXPECT_LE(sent, double(got[0].afterNs) / 1e9 + 1e-5);
    EXPECT_NEAR(distance(a[2], a[0]), -0.25 - 0.5, 1e-6);
}

TEST_F(ReplayRetime, WithoutRetimeEveryByteIsAsReceived)
{
    const auto got = replay({"--asap"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, first_);
    EXPECT_EQ(got[1].payload, second_);
}

// The rewriting itself on damaged bundles: nothing past a bad element size is touched.
TEST(RetimeBundles, DamagedAndForeignDatagramsAreLeftAsTheyAre)
{
    std::string bundle = oscPacket([](auto& p) {
        p << osc::BeginBundle(tagAt(0, 0)) << osc::BeginBundle(tagAt(0, 1)) << osc::BeginMessage("/x")
          << osc::EndMessage << osc::EndBundle << osc::EndBundle;
    });
    const int64_t received = kSecond * 1000000000, sent = received + 5000000000;
    const struct {
        const char* name;
        std::string bytes;
        size_t rewritten;
    } cases[] = {
        {"whole", bundle, 2},
        {"inner size too large", std::string(bundle).replace(16, 4, std::string("\0\0\1\0", 4)), 1},
        {"cut inside the inner head", bundle.substr(0, 30), 1},
        {"a message", oscPacket([](auto& p) { p << osc::BeginMessage("/#bundle") << osc::EndMessage; }), 0},
        {"too short for a time tag", std::string("#bundle\0\0\0\0\0", 12), 0},
    };
    for (const auto& c : cases) {
        std::string d = c.bytes;
        EXPECT_EQ(replay::retimeBundles(reinterpret_cast<unsigned char*>(d.data()), d.size(), received, sent, 1.0),
            c.rewritten)
            << c.name;
        if (c.rewritten)
            EXPECT_EQ(big64(d, 8), replay::ntpFromUnixNs(sent)) << c.name;
        else
            EXPECT_EQ(d, c.bytes) << c.name;
    }
    EXPECT_EQ(replay::retimeTag(1, received, sent, 3.0), 1u);
}

}  // namespace
