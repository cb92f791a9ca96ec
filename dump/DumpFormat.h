#pragma once
// The dump record layout, in one place. A record is its fields, each followed
// by NUL, then a line feed: port, elapsed ms, sender address, sender port,
// address pattern, type tags, then one field per tag that has a written value
// (oscwire::tagHasValue in osc/OscTags.h). The file stores every line feed, in a field or ending
// the record, as CR LF; every other byte unchanged.
//
// Errors in dump/: a call that can fail returns bool or a Status and gives the
// reason as text (an out-parameter of the reader's open, ReadError from next,
// getLastError() of the raw capture objects); nothing here throws, logs or exits.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "OscTags.h"

namespace zentrel::dump {

constexpr char fieldEnd = '\0';
constexpr char recordEnd = '\n';                    // in memory, before storing
constexpr std::string_view storedLineEnd = "\r\n";  // what a line feed becomes in the file

// Room that any one number's text fits in: an integer's digits, a real's %g text.
constexpr std::size_t numberRoom = 32;

namespace detail {

// "00" "01" ... "99": two digits per store.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs digitPairs{};

// v < 100, with its leading zero.
inline char* writePair(char* at, std::uint32_t v)
{
    std::memcpy(at, digitPairs.text + 2 * v, 2);
    return at + 2;
}
// v < 100, without.
inline char* writeLeading(char* at, std::uint32_t v)
{
    if (v < 10) {
        *at = static_cast<char>('0' + v);
        return at + 1;
    }
    return writePair(at, v);
}
// v < 10^4 and v < 10^8 as four and eight digits.
inline char* writeFour(char* at, std::uint32_t v)
{
    return writePair(writePair(at, v / 100), v % 100);
}
inline char* writeEight(char* at, std::uint32_t v)
{
    return writeFour(writeFour(at, v / 10000), v % 10000);
}

inline char* writeDecimal(char* at, std::uint32_t v)
{
    if (v < 100)
        return writeLeading(at, v);
    if (v < 10000)
        return writePair(writeLeading(at, v / 100), v % 100);
    if (v < 1000000)
        return writeFour(writeLeading(at, v / 10000), v % 10000);
    if (v < 100000000) {
        const std::uint32_t low = v % 1000000;
        return writeFour(writePair(writeLeading(at, v / 1000000), low / 10000), low % 10000);
    }
    return writeEight(writeLeading(at, v / 100000000), v % 100000000);
}

inline char* writeDecimal(char* at, std::uint64_t v)
{
    constexpr std::uint64_t e8 = 100000000;
    if (v <= UINT32_MAX)
        return writeDecimal(at, static_cast<std::uint32_t>(v));
    const std::uint64_t high = v / e8;
    const auto low = static_cast<std::uint32_t>(v % e8);
    if (high < e8)
        return writeEight(writeDecimal(at, static_cast<std::uint32_t>(high)), low);
    return writeEight(
        writeEight(writeDecimal(at, static_cast<std::uint32_t>(high / e8)), static_cast<std::uint32_t>(high % e8)),
        low);
}

// memcpy for the short pieces of a record (an address, tags, a short string) without a call:
// two overlapping loads and stores cover any size from 4 to 32.
inline char* copyBytes(char* to, std::string_view from)
{
    const char* p = from.data();
    const std::size_t n = from.size();
    auto move = [to, p, n](auto word) {
        std::memcpy(&word, p, sizeof word);
        auto tail = word;
        std::memcpy(&tail, p + n - sizeof word, sizeof word);
        std::memcpy(to, &word, sizeof word);
        std::memcpy(to + n - sizeof word, &tail, sizeof word);
    };
    struct Sixteen {
        char bytes[16];
    };
    if (n >= 16 && n <= 32)
        move(Sixteen{});
    else if (n >= 8 && n < 16)
        move(std::uint64_t{});
    else if (n >= 4 && n < 8)
        move(std::uint32_t{});
    else if (n > 0 && n < 4) {
        to[0] = p[0];
        to[n / 2] = p[n / 2];
        to[n - 1] = p[n - 1];
    } else if (n != 0) {
        std::memcpy(to, p, n);
    }
    return to + n;
}

}  // namespace detail

// Decimal digits of an integer, as std::to_chars and std::to_string write them, at `at` (numberRoom
// bytes free); the end.
template <typename Integer> char* writeInteger(char* at, Integer value)
{
    static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, "an integer");
    using Unsigned = std::conditional_t<sizeof(Integer) <= 4, std::uint32_t, std::uint64_t>;
    if constexpr (std::is_signed_v<Integer>) {
        if (value < 0) {
            *at = '-';
            return detail::writeDecimal(at + 1, static_cast<Unsigned>(Unsigned{0} - static_cast<Unsigned>(value)));
        }
    }
    return detail::writeDecimal(at, static_cast<Unsigned>(value));
}
template <typename Integer> void appendInteger(std::string& out, Integer value)
{
    char text[numberRoom];
    out.append(text, static_cast<std::size_t>(writeInteger(text, value) - text));
}

// printf "%g" with precision 6 in the C locale, whatever the process locale is, at `at` (numberRoom
// bytes free); the end. Bytes from the end up to at + numberRoom may be overwritten (whole-word
// stores). A float argument is widened first, as printf does.
char* writeReal(char* at, double value);
void appendReal(std::string& out, double value);

// Dotted decimal, first octet first, of an address in host order (15 bytes at most; the 16th
// may be overwritten).
char* writeIpv4(char* at, std::uint32_t address);
void appendIpv4(std::string& out, std::uint32_t address);
// The sender-address field: appendIpv4, or "<any>" for the all-ones address; 16 bytes free at `at`.
char* writeSenderAddress(char* at, std::uint32_t address);
void appendSenderAddress(std::string& out, std::uint32_t address);

inline void appendBytes(std::string& out, std::string_view bytes)
{
    out.append(bytes.data(), bytes.size());
}
inline void endField(std::string& out)
{
    out += fieldEnd;
}
inline void endRecord(std::string& out)
{
    out += recordEnd;
}

// Builds a record in a buffer of its own and appends it to the string at finish(), with one copy:
// the string is not grown with zeros for room that is then cut. A copied piece larger than the
// buffer goes straight into the string.
class RecordCursor {
public:
    static constexpr std::size_t bufferSize = 512;

    explicit RecordCursor(std::string& out) : out(out) { }
    RecordCursor(const RecordCursor&) = delete;
    RecordCursor& operator=(const RecordCursor&) = delete;
    // At least n bytes free at the returned pointer (n at most bufferSize), valid until wrote().
    char* room(std::size_t n)
    {
        if (n > bufferSize - used)
            finish();
        return local + used;
    }
    // What was written ends at next, a pointer into the last room.
    void wrote(const char* next) { used = static_cast<std::size_t>(next - local); }
    void put(std::string_view bytes)
    {
        if (bytes.size() <= bufferSize - used)
            used = static_cast<std::size_t>(detail::copyBytes(local + used, bytes) - local);
        else
            putLarge(bytes);
    }
    // A piece of n bytes at most (n < bufferSize), written by write(char*) returning its end, then a field end.
    template <typename Write> void field(std::size_t n, Write write)
    {
        char* next = write(room(n + 1));
        *next++ = fieldEnd;
        wrote(next);
    }
    // The bytes as a field, then a field end.
    void copyField(std::string_view bytes)
    {
        if (bytes.size() < bufferSize - used) {
            char* next = detail::copyBytes(local + used, bytes);
            *next++ = fieldEnd;
            wrote(next);
        } else {
            putLarge(bytes);
            put(std::string_view(&fieldEnd, 1));
        }
    }
    void finish()
    {
        out.append(local, used);
        used = 0;
    }

private:
    void putLarge(std::string_view bytes);

    std::string& out;
    std::size_t used = 0;
    char local[bufferSize];
};

// The value fields of a record, as a visitor for oscwire::visitTag(): one field for each
// argument that oscwire::tagHasValue() names.
struct ValueFields : oscwire::IgnoreArguments {
    explicit ValueFields(RecordCursor& out) : out(out) { }
    void int32(std::int32_t v)
    {
        out.field(numberRoom, [v](char* at) { return writeInteger(at, v); });
    }
    void int64(std::int64_t v)
    {
        out.field(numberRoom, [v](char* at) { return writeInteger(at, v); });
    }
    void float32(float v) { float64(v); }
    void float64(double v)
    {
        out.field(numberRoom, [v](char* at) { return writeReal(at, v); });
    }
    void character(std::uint32_t c)
    {
        out.field(1, [c](char* at) {
            *at = static_cast<char>(c & 0xFF);
            return at + 1;
        });
    }
    void string(std::string_view v) { out.copyField(v); }
    RecordCursor& out;
};

// The sender-address field from a host-order address, or as its text.
inline void writeSenderField(RecordCursor& out, std::uint32_t address)
{
    out.field(15, [address](char* at) { return writeSenderAddress(at, address); });
}
inline void writeSenderField(RecordCursor& out, std::string_view text)
{
    out.copyField(text);
}

// Appends one record as it is held in memory: port, elapsed ms, sender address, sender
// port, address pattern, type tags, then the value fields that values.visitArguments()
// hands a ValueFields (an oscwire::MessageView does), each field followed by NUL, then LF.
// Its line feeds become CR LF where the bytes are stored (appendStored). The sender port is
// written as its integer type's digits.
template <typename Sender, typename SenderPort, typename Values>
void encodeRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, Sender sender, SenderPort senderPort,
    std::string_view address, std::string_view typeTags, const Values& values)
{
    RecordCursor cursor(out);
    cursor.field(numberRoom, [port](char* at) { return writeInteger(at, port); });
    cursor.field(numberRoom, [elapsed](char* at) { return writeInteger(at, elapsed); });
    writeSenderField(cursor, sender);
    cursor.field(numberRoom, [senderPort](char* at) { return writeInteger(at, senderPort); });
    cursor.copyField(address);
    cursor.copyField(typeTags);
    ValueFields fields(cursor);
    values.visitArguments(fields);
    cursor.put(std::string_view(&recordEnd, 1));
    cursor.finish();
}

// Appends [data, data + size) as stored in the file: each line feed as CR LF.
void appendStored(std::string& out, const char* data, std::size_t size);

}  // namespace zentrel::dump
