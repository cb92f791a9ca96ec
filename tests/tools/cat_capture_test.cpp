// zentrel-cat on raw captures: absolute times, ports, senders and the OSC decoded in full.
#include <gtest/gtest.h>

#include "capture_test_util.h"
#include "dump_writer.h"
#include "tool_test_util.h"

using namespace zentrel;
using tooltest::CapturedDatagram;
using tooltest::oscDatagram;

namespace {

const std::string kCat = ZENTREL_CAT_PATH;
constexpr int64_t kSecond = 1797751120;  // 2026-12-20T07:18:40Z
constexpr uint32_t kSender = 0xc0a80005;  // 192.168.0.5

struct Case {
    const char* name;
    CapturedDatagram datagram;
    std::string text;  // the line(s) after "TIME PORT SENDER "
    std::string json;  // the members after "sender_port"
};

CapturedDatagram at(uint32_t ns, uint16_t port, std::string payload)
{
    CapturedDatagram d;
    d.seconds = kSecond;
    d.nanoseconds = ns;
    d.port = port;
    d.sender = kSender;
    d.senderPort = 57120;
    d.payload = std::move(payload);
    return d;
}

std::vector<Case> cases()
{
    const char blob[] = {0, char(0xff), 0x7f};
    return {
        {"message", at(123456789, 25100, oscDatagram([](auto& p) {
             p << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage;
         })),
            "/joint ifs 7 0.5 \"head\"", R"("address":"/joint","types":"ifs","args":[7,0.5,"head"])"},
        {"double with 17 digits and int64", at(200000000, 25100, oscDatagram([](auto& p) {
             p << osc::BeginMessage("/d") << 1234.5678901234567 << osc::int64(INT64_MIN) << osc::EndMessage;
         })),
            "/d dh 1234.5678901234567 -9223372036854775808",
            R"("address":"/d","types":"dh","args":[1234.5678901234567,-9223372036854775808])"},
        {"blob, char, midi, colour", at(300000000, 25101, oscDatagram([&](auto& p) {
             p << osc::BeginMessage("/b") << osc::Blob(blob, 3) << 'A' << osc::MidiMessage(0x90407f00)
               << osc::RgbaColor(0xff000080) << osc::EndMessage;
         })),
            "/b bcmr <00ff7f> 'A' midi(90,40,7f,00) rgba(ff,00,00,80)",
            R"("address":"/b","types":"bcmr","args":[{"blob":"00ff7f"},{"char":65},{"midi":[144,64,127,0]},{"rgba":[255,0,0,128]}])"},
        {"nested bundles", at(400000000, 25102, oscDatagram([](auto& p) {
             p << osc::BeginBundle(osc::uint64((uint64_t(kSecond + 2208988800u) << 32) | 0x80000000u))
               << osc::BeginMessage("/a") << 1 << osc::EndMessage << osc::BeginBundleImmediate
               << osc::BeginMessage("/b") << "x" << osc::EndMessage << osc::EndBundle << osc::EndBundle;
         })),
            "#bundle eed1ffd0.80000000(2026-12-20T07:18:40.500000000Z)\n  /a i 1\n  #bundle "
            "00000000.00000001(immediately)\n    /b s \"x\"",
            R"("timetag":{"ntp":"eed1ffd0.80000000","time":"2026-12-20T07:18:40.500000000Z"},"elements":[)"
            R"({"address":"/a","types":"i","args":[1]},{"timetag":{"ntp":"00000000.00000001","time":"immediately"},)"
            R"("elements":[{"address":"/b","types":"s","args":["x"]}]}])"},
        {"malformed", at(500000000, 25100, std::string("/x\0\0,q\0\0", 8)),
            "malformed: unknown type tag at byte 5: 2f780000 2c710000",
            R"("malformed":"unknown type tag","offset":5,"hex":"2f7800002c710000")"},
    };
}

class CatCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<CapturedDatagram> all;
        for (const Case& c : cases())
            all.push_back(c.datagram);
        ASSERT_EQ(tooltest::writeCapture(capture_, all), "");
    }
    tooltest::RunResult cat(std::vector<std::string> args)
    {
        args.insert(args.begin(), kCat);
        return tooltest::run(args, dir_.path());
    }

    tooltest::TempDir dir_;
    const std::string capture_ = dir_.file("out_1.pcap");
};

std::string prefix(const Case& c)
{
    char t[64];
    std::snprintf(t, sizeof t, "2026-12-20T07:18:40.%09uZ %u 192.168.0.5:57120 ", c.datagram.nanoseconds,
        unsigned(c.datagram.port));
    return t;
}

TEST_F(CatCapture, TextAndJsonOfEachDatagram)
{
    std::string text, json;
    for (const Case& c : cases()) {
        text += prefix(c) + c.text + "\n";
        char head[160];
        std::snprintf(head, sizeof head,
            R"({"time":"2026-12-20T07:18:40.%09uZ","port":%u,"sender":"192.168.0.5","sender_port":57120,)",
            c.datagram.nanoseconds, unsigned(c.datagram.port));
        json += head + c.json + "}\n";
    }
    auto r = cat({capture_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    r = cat({"--json", capture_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json);
}
}  // namespace
