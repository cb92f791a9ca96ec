// Dump record building: field layout, number forms, tags without values,
// bundles and malformed datagrams through the recorder's dispatch.

#include "ThreadedStream.h"
#include "Zentrel.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <mutex>
#include <vector>

using testsupport::Packet;
using namespace std::string_literals;

namespace {

// A stream that keeps what is pushed instead of writing a file.
class CapturingStream : public ThreadedStream {
public:
    CapturingStream() : ThreadedStream(".") { }  // never opened
    // Stands in for the file writer by cutting the pushed bytes back into records. The count
    // passed along must equal the number of records found. The raw datagram arguments are ignored.
    // The lock lets a push and taken() run on different threads.
    Taken pushDatagram(const std::string& datagramRecords, std::uint64_t count, const zentrel::dump::RawDatagram*,
        const unsigned char*, const std::uint32_t*) override
    {
        std::lock_guard<std::mutex> guard(recordsMutex);
        const auto split = testsupport::dumpRecords(datagramRecords);
        EXPECT_EQ(split.size(), count);
        records.insert(records.end(), split.begin(), split.end());
        return Taken::kept;
    }
    // Returns a copy made under the lock, so a caller can loop over it without holding the mutex.
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> guard(recordsMutex);
        return records;
    }

private:
    std::mutex recordsMutex;
    std::vector<std::string> records;
};

const IpEndpointName exampleSender(192, 168, 0, 5, 57120);

// Reads one message and builds its record directly, without a recorder or stream. The defaults
// match fixedFields. A datagram that can't be read gives "unread: " and the reason, so a failed
// comparison shows why.
std::string recordOf(const std::string& datagram, std::uint32_t port = 25100, std::int32_t elapsed = 1234,
    const IpEndpointName& sender = exampleSender)
{
    std::vector<zentrel::oscwire::Argument> arguments;
    zentrel::oscwire::MessageView message;
    zentrel::oscwire::ReadError error;
    if (!zentrel::oscwire::readMessage(datagram.data(), datagram.size(), arguments, message, error))
        return std::string("unread: ") + error.reason;
    std::string out;
    Zentrel::appendRecord(out, port, elapsed, sender, message);
    return out;
}

// The literals break after a NUL that is followed by a digit, because an octal escape takes up to
// three digits: "\01234" would be read as \012 followed by "34". The s suffix keeps the embedded
// NULs, which a plain const char* conversion would stop at. Expected strings below are split for
// the same reason.
const std::string fixedFields = "25100\0"
                                "1234\0"
                                "192.168.0.5\0"
                                "57120\0"s;

struct RecordCase {
    const char* name;
    std::string datagram;
    // Holds the address, the type tags and the values, each ended by a NUL, then the line feed
    // that ends the record.
    std::string expectedAfterFixed;  // from the address pattern on
};

std::vector<RecordCase> recordCases()
{
    std::vector<RecordCase> cases;
    // Runs the given builder on a fresh packet and stores the resulting bytes with the expected
    // record tail.
    auto add = [&](const char* name, auto build, std::string expected) {
        Packet p;
        build(*p);
        cases.push_back({name, p.bytes(), std::move(expected)});
    };
    add(
        "worked_example", [](auto& p) { p << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage; },
        "/joint\0ifs\0"
        "7\0"
        "0.5\0head\0\n"s);
    add(
        "no_arguments", [](auto& p) { p << osc::BeginMessage("/joint") << osc::EndMessage; }, "/joint\0\0\n"s);
    // This datagram has no type tag string at all, yet it must give the same record as
    // no_arguments: an empty tag field.
    cases.push_back({"address_alone", testsupport::addressOnly("/joint"), "/joint\0\0\n"s});
    // The blob shows up as the tag b but adds no value field, so the record ends right after the
    // 3.
    add(
        "int_and_blob", [](auto& p) { p << osc::BeginMessage("/b") << 3 << osc::Blob("xyz", 3) << osc::EndMessage; },
        "/b\0ib\0"
        "3\0\n"s);
    add(
        "true_float_string", [](auto& p) { p << osc::BeginMessage("/t") << true << 1.5f << "s" << osc::EndMessage; },
        "/t\0Tfs\0"
        "1.5\0s\0\n"s);
    add(
        "symbol_then_string",
        [](auto& p) { p << osc::BeginMessage("/y") << osc::Symbol("sym") << "str" << osc::EndMessage; },
        "/y\0Ss\0str\0\n"s);
    add(
        "char_65", [](auto& p) { p << osc::BeginMessage("/c") << 'A' << osc::EndMessage; }, "/c\0c\0A\0\n"s);
    // The value is itself a NUL byte, so two NULs follow the tag field: the character and then its
    // terminator.
    add(
        "char_0", [](auto& p) { p << osc::BeginMessage("/c") << '\0' << osc::EndMessage; }, "/c\0c\0\0\0\n"s);
    // Line feeds are written unescaped, so a dump can't be split into records at line feeds alone.
    add(
        "line_feed_in_string", [](auto& p) { p << osc::BeginMessage("/s") << "a\nb" << osc::EndMessage; },
        "/s\0s\0a\nb\0\n"s);
    add(
        "line_feed_in_address", [](auto& p) { p << osc::BeginMessage("/a\nb") << osc::EndMessage; }, "/a\nb\0\0\n"s);
    add(
        "int_minus_one", [](auto& p) { p << osc::BeginMessage("/n") << -1 << osc::EndMessage; }, "/n\0i\0-1\0\n"s);
    // The magnitude is 2^53 + 1, which a double can't hold. Formatting through a double would end
    // in 992 instead of 993.
    add(
        "int64", [](auto& p) { p << osc::BeginMessage("/n") << osc::int64(-9007199254740993LL) << osc::EndMessage; },
        "/n\0h\0-9007199254740993\0\n"s);
    // Floating-point values are written with six significant digits, so 1234567 becomes
    // 1.23457e+06.
    add(
        "float_large", [](auto& p) { p << osc::BeginMessage("/n") << 1234567.0f << osc::EndMessage; },
        "/n\0f\0"
        "1.23457e+06\0\n"s);
    add(
        "double_two", [](auto& p) { p << osc::BeginMessage("/n") << 2.0 << osc::EndMessage; },
        "/n\0d\0"
        "2\0\n"s);
    add(
        "float_tenth", [](auto& p) { p << osc::BeginMessage("/n") << 0.1f << osc::EndMessage; },
        "/n\0f\0"
        "0.1\0\n"s);
    // The exponent -5 is below the limit of -4 for plain notation, so this switches to scientific
    // form. The next two cases, with exponents -4 and 5, stay plain.
    add(
        "double_small", [](auto& p) { p << osc::BeginMessage("/n") << 0.00001 << osc::EndMessage; },
        "/n\0d\0"
        "1e-05\0\n"s);
    add(
        "double_ten_thousandth", [](auto& p) { p << osc::BeginMessage("/n") << 0.0001 << osc::EndMessage; },
        "/n\0d\0"
        "0.0001\0\n"s);
    add(
        "double_hundred_thousand", [](auto& p) { p << osc::BeginMessage("/n") << 100000.0 << osc::EndMessage; },
        "/n\0d\0"
        "100000\0\n"s);
    add(
        "negative_zero", [](auto& p) { p << osc::BeginMessage("/n") << -0.0 << osc::EndMessage; }, "/n\0d\0-0\0\n"s);
    add(
        "tags_without_values",
        [](auto& p) {
            p << osc::BeginMessage("/all") << osc::Symbol("S") << osc::Blob("b", 1) << true << false << osc::Nil
              << osc::Infinitum << osc::TimeTag(5) << osc::RgbaColor(1) << osc::MidiMessage(2) << osc::BeginArray
              << osc::EndArray << osc::EndMessage;
        },
        "/all\0SbTFNItrm[]\0\n"s);
    // Brackets appear in the tag string alone; the values inside the array follow as ordinary
    // fields.
    add(
        "values_inside_array",
        [](auto& p) {
            p << osc::BeginMessage("/arr") << osc::BeginArray << 1 << "x" << osc::EndArray << osc::EndMessage;
        },
        "/arr\0[is]\0"
        "1\0x\0\n"s);
    return cases;
}

class RecordLayout : public ::testing::TestWithParam<RecordCase> { };

TEST_P(RecordLayout, MatchesExpectedBytes)
{
    const RecordCase& c = GetParam();
    EXPECT_EQ(recordOf(c.datagram), fixedFields + c.expectedAfterFixed);
}

// The case name becomes part of the test name, so it must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, RecordLayout, ::testing::ValuesIn(recordCases()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordFixedFields, PortElapsedAndSenderForms)
{
    Packet p;
    *p << osc::BeginMessage("/x") << osc::EndMessage;
    // The lowest 32-bit value is written as a subtraction because 2147483648 doesn't fit in a
    // 32-bit int before the minus sign is applied.
    EXPECT_EQ(recordOf(p.bytes(), 65535, -2147483647 - 1, IpEndpointName(10, 0, 0, 1, 9)),
        "65535\0-2147483648\0"
        "10.0.0.1\0"
        "9\0/x\0\0\n"s);
    // A default endpoint has neither address nor port set, which the record shows as <any> and -1.
    EXPECT_EQ(recordOf(p.bytes(), 1, 0, IpEndpointName()),
        "1\0"
        "0\0<any>\0-1\0/x\0\0\n"s);
}

TEST(RecordFixedFields, SenderAddressMatchesTheEndpointFormatter)
{
    Packet p;
    *p << osc::BeginMessage("/x") << osc::EndMessage;
    const unsigned long addresses[] = {0, 1, 0x7F000001, 0x0A000001, 0xC0A80005, 0xFFFFFFFE, 0xFFFFFFFF, 0x00FF00FF,
        0xFF00FF00, 0x01020304, 0x64646464};
    for (unsigned long address : addresses) {
        IpEndpointName sender(address, 1);
        char expected[IpEndpointName::ADDRESS_STRING_LENGTH];
        sender.AddressAsString(expected);
        EXPECT_EQ(testsupport::fields(recordOf(p.bytes(), 1, 0, sender)).at(2), expected);
    }
}

// The difference is taken modulo 2^32 and read as signed. For now 5 and start -5, the start is
// 4294967291 as unsigned, and 5 minus that wraps to 10. From 2^31 ms onwards the result turns
// negative.
TEST(RecordElapsed, WrapsModulo32Bits)
{
    struct Case {
        std::uint32_t now;
        std::int32_t start;
        std::int32_t expected;
    } cases[] = {
        {1234, 0, 1234},
        {5, -5, 10},                        // clock low bits wrapped past the start
        {2147483648u, 0, -2147483647 - 1},  // 2^31 ms after start
        {2147483649u, 0, -2147483647},
        {100, 100, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Zentrel::elapsedSince(c.now, c.start), c.expected) << c.now << " - " << c.start;
}

// A numeric facet with a decimal comma, and, where the system has one, a C locale that uses it.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three digits: a stream using this facet would print 1234567 as 1.234.567, so
    // integers are at risk as well as decimals.
    std::string do_grouping() const override { return "\3"; }
};

TEST(RecordLocale, DecimalCommaLocaleChangesNothing)
{
    Packet p;
    *p << osc::BeginMessage("/l") << 0.5f << 1234567.0 << 1234567 << osc::EndMessage;
    const std::string expected = fixedFields
        + "/l\0fdi\0"
          "0.5\0"
          "1.23457e+06\0"
          "1234567\0\n"s;

    // Streams created from here on take the new global locale. The locale owns the facet and
    // deletes it.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const char* cLocale = nullptr;
    // Takes the first locale that is installed, since setlocale returns null for an unknown name.
    // If none is, the C++ locale alone is tested.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if ((cLocale = std::setlocale(LC_NUMERIC, name)))
            break;
    std::string record = recordOf(p.bytes());
    // Both locales are put back before the comparison, so later tests in this process run with the
    // usual number forms.
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(previous);
    EXPECT_EQ(record, expected) << (cLocale ? cLocale : "no decimal-comma C locale installed");
}

// The recorder's dispatch: started state, stream attachment, bundles, malformed input.
class RecorderDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder.port = 25100;
        recorder.setStream(stream);
        recorder.start();
    }
    // Calls the packet handler directly, so these tests need no socket and run on the calling
    // thread.
    void deliver(const std::string& datagram)
    {
        recorder.ProcessPacket(datagram.data(), static_cast<int>(datagram.size()), exampleSender);
    }
    // Field 4 is the address pattern, after the port, elapsed time, sender address and sender
    // port.
    std::vector<std::string> addresses()
    {
        std::vector<std::string> result;
        for (const auto& record : stream->taken())
            result.push_back(testsupport::fields(record).at(4));
        return result;
    }
    static std::string message(const char* address)
    {
        Packet p;
        *p << osc::BeginMessage(address) << 1 << osc::EndMessage;
        return p.bytes();
    }

    std::shared_ptr<CapturingStream> stream = std::make_shared<CapturingStream>();
    Zentrel recorder;
};

TEST_F(RecorderDispatch, BundlesOpenDepthFirstInOrder)
{
    // The inner bundle with /B and /C sits between /A and /D. Opening nested bundles last would
    // give /A, /D, /B, /C.
    Packet p;
    *p << osc::BeginBundleImmediate << osc::BeginMessage("/A") << osc::EndMessage << osc::BeginBundle(12345)
       << osc::BeginMessage("/B") << osc::EndMessage << osc::BeginMessage("/C") << osc::EndMessage << osc::EndBundle
       << osc::BeginMessage("/D") << osc::EndMessage << osc::EndBundle;
    deliver(p.bytes());
    EXPECT_EQ(addresses(), (std::vector<std::string>{"/A", "/B", "/C", "/D"}));
    EXPECT_EQ(recorder.messageCount, 4);
    for (const auto& record : stream->taken())
        EXPECT_EQ(testsupport::fields(record).size(), 6u) << "no time tag or extra field in a record";
}

TEST_F(RecorderDispatch, MalformedThirdElementKeepsTheFirstTwo)
{
    // The bundle is put together by hand because it needs a broken element. Its header is 16
    // bytes: the marker and an all-zero time tag.
    std::string bundle = "#bundle\0"s + std::string(8, '\0');
    auto element = [](const std::string& content) {
        std::uint32_t n = static_cast<std::uint32_t>(content.size());
        // Each element is preceded by its size as four bytes, highest first; 12 becomes 0, 0, 0,
        // 12.
        std::string size = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        return size + content;
    };
    // The third element declares an int but ends before its value. Reading stops there, so the
    // well-formed /four is not recorded, and the datagram counts as one rejection.
    bundle += element(message("/one")) + element(message("/two")) + element("/bad\0\0\0\0,i\0\0"s)
        + element(message("/four"));
    deliver(bundle);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"/one", "/two"}));
    EXPECT_EQ(recorder.getRejectedCount(), 1u);

    deliver(message("/next"));
    EXPECT_EQ(addresses().back(), "/next");
}

TEST_F(RecorderDispatch, RejectedDatagramsGiveNoRecordAndNoCount)
{
    const std::string rejected[] = {
        "/ab"s,  // 3 bytes
        "/a\0\0"
        "ifs\0"s,      // type tags without a comma
        "#bundle\0"s,  // bundle frame too short
        "#nobundl"
        "\0\0\0\0\0\0\0\0"s,  // starts with # but no bundle marker
        "/a\0\0,i\0\0"s,      // int argument missing
    };
    for (const auto& datagram : rejected)
        deliver(datagram);
    EXPECT_TRUE(stream->taken().empty());
    EXPECT_EQ(recorder.messageCount, 0);
    // Each datagram adds exactly one rejection, whatever the reason.
    EXPECT_EQ(recorder.getRejectedCount(), std::size(rejected));
}

TEST_F(RecorderDispatch, NothingRecordedWithoutStreamOrBeforeStart)
{
    Zentrel idle;
    idle.setStream(stream);
    std::string m = message("/early");
    idle.ProcessPacket(m.data(), static_cast<int>(m.size()), exampleSender);  // not started
    EXPECT_EQ(idle.messageCount, 0);

    // Detaching the stream leaves the recorder started: once a stream is attached again, the same
    // message is recorded without another start().
    recorder.setStream(nullptr);
    deliver(m);
    EXPECT_EQ(recorder.messageCount, 0);
    EXPECT_TRUE(stream->taken().empty());

    recorder.setStream(stream);
    deliver(m);
    EXPECT_EQ(recorder.messageCount, 1);
}

TEST_F(RecorderDispatch, SecondStartKeepsCountAndStartTime)
{
    deliver(message("/x"));
    std::int32_t startMillis = recorder.startMillis;
    // Starting a recorder that is already running must leave its state alone; a new start time
    // would make elapsed times jump back within one recording.
    recorder.start();
    EXPECT_EQ(recorder.messageCount, 1);
    EXPECT_EQ(recorder.startMillis, startMillis);
}

TEST(RecorderConstruction, WritesOneSeparatorLinePerRecorder)
{
    testing::internal::CaptureStdout();
    {
        // The inner block destroys the recorders before the output is read, so anything printed on
        // destruction would also fail the comparison.
        Zentrel recorders[3];
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\0\n\0\n\0\n"s);
}

}  // namespace
