// The recorder's record builder against a plain reference builder: random messages of every type
// tag, with the edge values of each type, must give the same bytes.

#include "Zentrel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// The array has 17 tags and a closing NUL, so the last valid index is sizeof - 2 = 16.
constexpr char everyTag[] = "ihfdcsSbtrmTFNI[]";

// One random message: its OSC bytes and, built apart, the value fields a record of it holds.
struct Sample {
    std::string address;
    // Held without the leading comma, which is added for the datagram and left out of the record.
    std::string tags;
    std::string datagram;
    std::string values;  // the reference's fields, each ending in NUL
};

// Adds one to four NULs, so the text is always terminated: length 5 gets three, while lengths 0
// and 4 get four.
void putPadded(std::string& out, const std::string& text)
{
    out += text;
    out.append(4 - text.size() % 4, '\0');
}

// OSC words are big-endian, hence htonl before the bytes are copied.
void putWord(std::string& out, std::uint32_t v)
{
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng(seed) { }

    // Draws the address, then the tags, then the arguments. One pass over the tags fills args and
    // s.values together, so both stay in tag order.
    Sample message()
    {
        Sample s;
        s.address = "/" + text(1, 12);
        const int count = pick(0, 12);
        int depth = 0;  // arrays open: each ']' closes one
        for (int k = 0; k < count; ++k) {
            char tag = everyTag[pick(0, sizeof everyTag - 2)];
            // A ']' with no open array becomes '[', and arrays still open at the end are closed
            // below. Drawing "]", "i", "[" gives "[i[" and then "[i[]]", so the brackets always
            // balance.
            if (tag == ']' && depth == 0)
                tag = '[';
            depth += tag == '[' ? 1 : tag == ']' ? -1 : 0;
            s.tags += tag;
        }
        s.tags.append(static_cast<std::size_t>(depth), ']');
        std::string args;
        for (char tag : s.tags)
            argument(tag, args, s.values);
        putPadded(s.datagram, s.address);
        putPadded(s.datagram, "," + s.tags);
        s.datagram += args;
        return s;
    }

private:
    // Both ends are included.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    std::uint32_t word() { return static_cast<std::uint32_t>(rng()); }

    // Bytes 1-255: any but NUL, line feeds and CR included.
    std::string text(int low, int high)
    {
        std::string t(static_cast<std::size_t>(pick(low, high)), ' ');
        for (char& c : t)
            c = static_cast<char>(pick(1, 255));
        return t;
    }

    // Any bit pattern (NaN, inf, denormals, -0 among them) or a value near a rounding edge.
    double real(bool single)
    {
        // The edges include ties at six digits: %g turns 1234565 into 1.23456e+06 but 1234575 into
        // 1.23458e+06, since an exact half goes to the even digit. 999999.5 rounds up into
        // exponent form as 1e+06.
        static const double edges[] = {0.0, -0.0, 0.5, 1234565, 1234575, 999999.5, 9999995, 0.0001, 0.00009999995, 1e-5,
            123456, 100000, 1e100, 1e-300, 5e-324, 3.4028234663852886e38, 1.1754943508222875e-38, 1.401298464324817e-45,
            std::numeric_limits<double>::infinity(), std::nan("")};
        switch (pick(0, 3)) {
        case 0: {
            // For a float, 32 random bits are read as a float, so each float pattern can occur.
            // Random double bits would mostly fall outside the float range.
            if (single) {
                const std::uint32_t bits = word();
                float f;
                std::memcpy(&f, &bits, 4);
                return double(f);
            }
            const std::uint64_t bits = rng();
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        case 1:
            return (pick(0, 1) ? -1 : 1) * edges[pick(0, sizeof edges / sizeof edges[0] - 1)];
        case 2:
            // Dividing by a power of two up to 4096 is exact, so the decimal ties this produces
            // are real ones.
            return double(pick(-1000000, 1000000)) / double(1 << pick(0, 12));
        default:
            // The shift varies how many bits are left and ldexp then moves the scale, which
            // spreads the values over many magnitudes.
            return std::ldexp(double(word() >> pick(0, 31)), pick(-40, 40));
        }
    }

    static std::string printfG(double v)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }

    // Writes an argument's wire bytes to args and the text expected for it to values. Adding the
    // character '\0' appends a real NUL; the literal "\0" would append nothing.
    void argument(char tag, std::string& args, std::string& values)
    {
        switch (tag) {
        case 'i': {
            // Half the draws are small. The subtraction wraps as unsigned and the cast brings it
            // back, giving -100 to 99.
            const auto v = static_cast<std::int32_t>(pick(0, 1) ? word() : word() % 200 - 100);
            putWord(args, static_cast<std::uint32_t>(v));
            values += std::to_string(v) + '\0';
            break;
        }
        case 'h':
        case 't': {
            // Small values go through int64 so the sign fills the upper half: -1 becomes all ones.
            const std::uint64_t v = pick(0, 1) ? rng() : std::uint64_t(std::int64_t(pick(-99, 99)));
            putWord(args, static_cast<std::uint32_t>(v >> 32));
            putWord(args, static_cast<std::uint32_t>(v));
            // A 't' takes its eight bytes in the datagram but leaves no field in the record.
            if (tag == 'h')
                values += std::to_string(static_cast<std::int64_t>(v)) + '\0';
            break;
        }
        case 'f': {
            const float f = static_cast<float>(real(true));
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            putWord(args, bits);
            // Printed from the narrowed float that was sent, not from the double that was drawn.
            values += printfG(double(f)) + '\0';
            break;
        }
        case 'd': {
            const double d = real(false);
            std::uint64_t bits;
            std::memcpy(&bits, &d, 8);
            putWord(args, static_cast<std::uint32_t>(bits >> 32));
            putWord(args, static_cast<std::uint32_t>(bits));
            values += printfG(d) + '\0';
            break;
        }
        case 'c': {
            const std::uint32_t v = word();
            putWord(args, v);
            // Only the low byte counts. When it is zero the field is a NUL followed by its closing
            // NUL.
            values += std::string(1, static_cast<char>(v & 0xFF)) + '\0';
            break;
        }
        case 's':
        case 'S': {
            const std::string t = text(0, 40);
            putPadded(args, t);
            if (tag == 's')
                values += t + '\0';
            break;
        }
        case 'b': {
            const std::string t = text(0, 9);
            putWord(args, static_cast<std::uint32_t>(t.size()));
            args += t;
            // Blobs carry their length, so they need no terminator: 8 bytes get no padding and 9
            // get three, unlike putPadded.
            args.append((4 - t.size() % 4) % 4, '\0');
            break;
        }
        case 'r':
        case 'm':
            putWord(args, word());
            break;
        default:  // T F N I [ ]: no bytes, no field
            break;
        }
    }

    std::mt19937_64 rng;
};

// The all-ones address is written as "<any>"; others go from the high byte down, so 0x7F000001
// gives 127.0.0.1.
std::string dotted(std::uint32_t a)
{
    if (a == 0xFFFFFFFFu)
        return "<any>";
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "."
        + std::to_string(a & 0xFF);
}

// The reference: every field by std::to_string, printf or a copy, each followed by NUL, then LF.
std::string referenceRecord(
    const Sample& s, std::uint32_t port, std::int32_t elapsed, std::uint32_t address, int senderPort)
{
    // Empty tags still give a field, a lone NUL. Texts may contain line feeds, so the final LF
    // alone does not mark where a record ends.
    std::string r;
    for (const std::string& field :
        {std::to_string(port), std::to_string(elapsed), dotted(address), std::to_string(senderPort), s.address, s.tags})
        r += field + '\0';
    return r + s.values + '\n';
}

std::string builtRecord(
    const Sample& s, std::uint32_t port, std::int32_t elapsed, const IpEndpointName& sender, std::string& out)
{
    std::vector<zentrel::oscwire::Argument> arguments;
    zentrel::oscwire::MessageView message;
    zentrel::oscwire::ReadError error;
    // A datagram that cannot be read returns its reason. The reference starts with a digit, so
    // this text can never match and the failure shows why.
    if (!zentrel::oscwire::readMessage(s.datagram.data(), s.datagram.size(), arguments, message, error))
        return std::string("unread: ") + error.reason;
    // Earlier records may still be in out, so only the part added by this call is compared.
    const std::size_t before = out.size();
    Zentrel::appendRecord(out, port, elapsed, sender, message);
    return out.substr(before);
}

TEST(RecordProperty, RandomMessagesOfEveryTagMatchTheReference)
{
    // The fixed seed makes a failing message number repeatable with the same standard library.
    Generator generate(20261220);
    std::string reused;  // as the recorder's: records of one datagram follow each other, then it is cleared
    for (int i = 0; i < 20000; ++i) {
        const Sample s = generate.message();
        // The special values come round every 3, 5, 7 and 11 messages and the clearing every 4.
        // These share no factor, so all combinations occur within 3 * 4 * 5 * 7 * 11 = 4620
        // messages.
        const std::uint32_t port = i % 3 == 0 ? 0xFFFFFFFFu : std::uint32_t(i * 7919u);
        // The largest product, 19999 * 104729 = 2094475271, still fits an int32.
        const std::int32_t elapsed = i % 5 == 0 ? std::numeric_limits<std::int32_t>::min() : i * 104729 - 50000;
        // The unsigned product wraps, which scatters the addresses over all four bytes.
        const std::uint32_t address = i % 7 == 0 ? 0xFFFFFFFFu : std::uint32_t(i) * 2654435761u;
        const int senderPort = i % 11 == 0 ? 65535 : i % 65536;
        if (i % 4 == 0)
            reused.clear();
        const IpEndpointName sender(address, senderPort);
        ASSERT_EQ(builtRecord(s, port, elapsed, sender, reused), referenceRecord(s, port, elapsed, address, senderPort))
            << "message " << i << " tags ," << s.tags;
    }
}

}  // namespace
