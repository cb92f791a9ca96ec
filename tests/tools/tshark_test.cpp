// The README's tshark line, run as written on a capture from the recorder's writer: tshark
// decodes every datagram as OSC, bundles and all. Skipped when tshark is not installed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture_test_util.h"
#include "test_support.h"

using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

// The first line of README.md that starts with "tshark -r ".
std::string readmeTsharkLine()
{
    std::ifstream readme(ZENTREL_README);
    std::string line;
    while (std::getline(readme, line))
        if (line.rfind("tshark -r ", 0) == 0)
            return line;
    return std::string();
}

TEST(Tshark, ReadmeLineDecodesTheCaptureAsOsc)
{
    if (testsupport::run({"sh", "-c", "command -v tshark"}, "/").status != 0)
        GTEST_SKIP() << "tshark not installed";
    std::string line = readmeTsharkLine();
    ASSERT_FALSE(line.empty()) << "no 'tshark -r' line in " << ZENTREL_README;
    line = line.substr(0, line.find('#'));  // a comment after the command
    // the capture in place of the README's file name, the second word after "tshark -r"
    const size_t file = std::string("tshark -r ").size();
    const size_t fileEnd = line.find(' ', file);
    testsupport::TempDir dir;
    const std::string path = dir.file("out_X.pcap");
    line.replace(file, fileEnd - file, "'" + path + "'");

    std::vector<CapturedDatagram> datagrams;
    const std::string payloads[] = {
        oscPacket([](auto& p) { p << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage; }),
        oscPacket([](auto& p) {
            p << osc::BeginBundleImmediate << osc::BeginMessage("/b/one") << 1 << osc::EndMessage
              << osc::BeginMessage("/b/two") << 1234.5678901234567 << osc::EndMessage << osc::EndBundle;
        }),
    };
    for (size_t k = 0; k < 2; ++k) {
        CapturedDatagram d;
        d.seconds = 1797751120;
        d.nanoseconds = uint32_t(k) * 1000;
        d.port = uint16_t(25100 + k);  // two ports, neither told to tshark
        d.payload = payloads[k];
        datagrams.push_back(d);
    }
    ASSERT_EQ(testsupport::writeCapture(path, datagrams), "");
    const auto r = testsupport::run({"sh", "-c", line}, dir.path(), 20000);
    ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
    for (const char* want : {"Open Sound Control", "Message: /joint ,ifs", "Int32: 7", "Float: 0.5", "String: head",
             "Message: /b/one ,i", "Message: /b/two ,d", "Double: 1234.56789012346"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << line << "\n" << r.out;
}

}  // namespace
