// The dump layout's appenders: numbers as printf writes them, the line-end rule, sender addresses.
#include "DumpFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

using namespace zentrel::dump;

namespace {

std::string printfG(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

TEST(DumpFormat, RealIsPrintfGeneralPrecisionSix)
{
    const double cases[] = {0.0, -0.0, 0.5, -0.75, 1.0 / 3, 0.0001, 0.00001, 123456, 1234567, 999999.5, 1e100, -1e-300,
        double(0.1f), double(std::numeric_limits<float>::max()), double(std::numeric_limits<float>::denorm_min()),
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::nan("")};
    for (double v : cases) {
        std::string out;
        appendReal(out, v);
        EXPECT_EQ(out, printfG(v)) << v;
    }
}

TEST(DumpFormat, IntegersAsToString)
{
    std::string out;
    appendInteger(out, std::numeric_limits<std::int32_t>::min());
    endField(out);
    appendInteger(out, std::numeric_limits<std::int64_t>::max());
    endField(out);
    appendInteger(out, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(out,
        std::string("-2147483648\0"
                    "9223372036854775807\0"
                    "4294967295",
            42));
}

TEST(DumpFormat, SenderAddressDottedOrAny)
{
    const struct {
        std::uint32_t address;
        const char* text;
    } cases[] = {{0, "0.0.0.0"}, {0x7F000001, "127.0.0.1"}, {0xC0A80005, "192.168.0.5"},
        {0xFFFFFFFE, "255.255.255.254"}, {0xFFFFFFFF, "<any>"}};
    for (const auto& c : cases) {
        std::string out;
        appendSenderAddress(out, c.address);
        EXPECT_EQ(out, c.text);
        out.clear();
        appendIpv4(out, c.address);  // a capture's addresses: always dotted
        EXPECT_EQ(out, c.address == 0xFFFFFFFF ? "255.255.255.255" : c.text);
    }
}

TEST(DumpFormat, StoredFormTurnsEachLineFeedIntoCrLfOnly)
{
    const struct {
        std::string in, stored;
    } cases[] = {{"", ""}, {"abc", "abc"}, {"\n", "\r\n"}, {"a\nb\n", "a\r\nb\r\n"}, {"\n\n", "\r\n\r\n"},
        {"\r\n", "\r\r\n"}, {std::string("\0\r\0", 3), std::string("\0\r\0", 3)}};
    for (const auto& c : cases) {
        std::string out = "x";
        appendStored(out, c.in.data(), c.in.size());
        EXPECT_EQ(out, "x" + c.stored);
    }
}

}  // namespace
