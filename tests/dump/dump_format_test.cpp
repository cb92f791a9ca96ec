// The dump layout's appenders: numbers as printf writes them, the line-end rule, sender addresses.
#include "DumpFormat.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace zentrel::dump;
using namespace std::string_literals;

namespace {

// Checks the dump's text against a second source: printf and std::to_chars for numbers, fixed
// literals for addresses and line ends, and plain string joining for whole records. The helpers
// build the inputs or the expected text; a test then runs the appender on a string and compares
// the entire result. The appenders add to the end of the string they are given, so some tests
// start from a known prefix that has to survive.
std::string printfG(double v)
{
    // The longest %g text of a double, such as -4.94066e-324, has 13 characters, so nothing is cut
    // here.
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

TEST(DumpFormat, RealIsPrintfGeneralPrecisionSix)
{
    // The pairs stand on both sides of a change of notation: 0.0001 stays plain and 0.00001
    // becomes 1e-05, 123456 stays plain and 1234567 becomes 1.23457e+06. 999999.5 crosses over by
    // rounding alone and gives 1e+06.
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
    // The length is given because the text holds NULs: 11 + 1 + 19 + 1 + 10 = 42. The literal is
    // split after the last \0, since a 4 directly behind it would be read as part of the octal
    // escape.
    EXPECT_EQ(out,
        std::string("-2147483648\0"
                    "9223372036854775807\0"
                    "4294967295",
            42));
}

// Each value of Integer that a digit-count boundary or the type's range makes interesting: 0, 1,
// every power of ten and its neighbours, the limits and theirs, negated too where signed.
template <typename Integer> std::vector<Integer> edgeValues()
{
    using Limits = std::numeric_limits<Integer>;
    // For unsigned types min() is 0, so 0 and 1 come twice, which merely repeats a check.
    std::vector<Integer> values{Integer{0}, Integer{1}, Limits::min(), static_cast<Integer>(Limits::min() + 1),
        Limits::max(), static_cast<Integer>(Limits::max() - 1)};
    // The loop counts in uint64 for every Integer, so power + 1 cannot overflow a narrow type
    // before it is compared with the limit.
    const auto max = static_cast<std::uint64_t>(Limits::max());
    for (std::uint64_t power = 10;; power *= 10) {
        for (std::uint64_t v : {power - 1, power, power + 1}) {
            if (v > max)
                continue;
            values.push_back(static_cast<Integer>(v));
            // A plain if, so this is compiled for unsigned types too but not run for them. v is at
            // most max here, so its negation fits in the signed type.
            if (Limits::is_signed)
                values.push_back(static_cast<Integer>(-static_cast<std::int64_t>(v)));
        }
        // Tested before the multiplication: for uint64 the last power is 10^19, and the next one
        // would wrap round and keep the loop going.
        if (power > max / 10)
            break;
    }
    // The smallest value the loop negates is 9, so -1 has to be added by hand.
    if (Limits::is_signed)
        values.push_back(static_cast<Integer>(-1));
    return values;
}

template <typename Integer> void expectAsToChars(Integer v, const char* type)
{
    char expected[32];
    const char* expectedEnd = std::to_chars(expected, expected + sizeof expected, v).ptr;
    // writeInteger is told no size, so the caller has to provide numberRoom characters. It returns
    // the end of the text, and the length is taken from that, not from a terminator.
    char text[numberRoom];
    const char* end = writeInteger(text, v);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(end - text)),
        std::string(expected, static_cast<std::size_t>(expectedEnd - expected)))
        << type << " " << +v;
}

TEST(DumpFormat, IntegerTextIsToCharsAtEveryDigitCountAndLimit)
{
    for (auto v : edgeValues<std::uint16_t>())
        expectAsToChars(v, "uint16");
    for (auto v : edgeValues<std::int32_t>())
        expectAsToChars(v, "int32");
    for (auto v : edgeValues<std::uint32_t>())
        expectAsToChars(v, "uint32");
    for (auto v : edgeValues<std::int64_t>())
        expectAsToChars(v, "int64");
    for (auto v : edgeValues<std::uint64_t>())
        expectAsToChars(v, "uint64");
    // Between the boundaries: every small value, and random ones of every digit count.
    for (std::int32_t v = -20000; v <= 20000; ++v)
        expectAsToChars(v, "int32");
    // A fixed start makes each run test the same values. It must not be zero, because the shifts
    // and xors below would then give zero for ever.
    std::uint64_t seed = 88172645463325252u;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // The shift is 0 to 63, which keeps it defined and spreads the values over all lengths: a
        // shift of 60 leaves at most 15, a shift of 0 the full 64 bits.
        const std::uint64_t v = seed >> (seed % 64);
        expectAsToChars(v, "uint64");
        expectAsToChars(static_cast<std::int64_t>(v), "int64");
        // The 32-bit types take the low half of v, and int32 turns negative whenever bit 31 is
        // set.
        expectAsToChars(static_cast<std::uint32_t>(v), "uint32");
        expectAsToChars(static_cast<std::int32_t>(v), "int32");
    }
}

// Values of a record as encodeRecord takes them: strings and integers in turn.
struct Pieces {
    std::vector<std::string> strings;
    void visitArguments(ValueFields& fields) const
    {
        std::int32_t k = 0;
        for (const std::string& s : strings) {
            fields.string(s);
            // The integers start at -492081 and change sign at the 64th string (-1103, then 6816),
            // so the case with 200 strings covers both signs. referenceOf repeats this formula and
            // has to change with it.
            fields.int32(++k * 7919 - 500000);
        }
    }
};

std::string referenceOf(const std::string& address, const Pieces& values)
{
    // The s suffix keeps the whole literal; as a plain char pointer it would end at the first NUL.
    std::string r = "7\0-3\0host\0"
                    "99\0"s
        + address + '\0' + "tags" + '\0';
    std::int32_t k = 0;
    for (const std::string& s : values.strings)
        r += s + '\0' + std::to_string(++k * 7919 - 500000) + '\0';
    // The record ends in a bare line feed; the CR is added by appendStored, which has its own test
    // below.
    return r + '\n';
}

// The record is built in a buffer of its own: records and pieces of every size around and far past
// it, after what the string holds already.
TEST(DumpFormat, RecordOfAnySizeIsItsFieldsInOrder)
{
    std::vector<std::pair<std::string, Pieces>> cases;
    // A record here is n + n / 3 + 50 bytes, so the sizes run from 610 to 770, and the third
    // string starts at every offset from 460 to 580.
    for (std::size_t n = 420; n <= 540; ++n)
        cases.push_back({"/a", {{std::string(n, 's'), "t", std::string(n / 3, 'u')}}});
    cases.push_back({std::string(3000, 'a'), {{"", std::string(5000, 'v'), "w", std::string(600, 'x')}}});
    cases.push_back({"/b", {std::vector<std::string>(200, "yz")}});
    cases.push_back({"/c", {}});
    std::string out = "before";
    std::string expected = out;
    for (const auto& [address, values] : cases) {
        encodeRecord(out, 7, -3, std::string_view("host"), 99, address, "tags", values);
        expected += referenceOf(address, values);
        // Stops at the first mismatch, since out keeps growing and each later comparison would
        // fail as well.
        ASSERT_EQ(out, expected) << address.size() << " " << values.strings.size();
    }
}

TEST(DumpFormat, SenderAddressDottedOrAny)
{
    // Addresses are numbers with the first dotted part in the top byte. The last two rows are
    // neighbours, to show that only the value with all bits set becomes <any>.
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
    // A CR already in the input is not looked at, so CR LF gains a second CR. The last row needs
    // its explicit length because it begins with a NUL.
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
