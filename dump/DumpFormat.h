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

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "OscTags.h"

namespace zentrel::dump {

constexpr char fieldEnd = '\0';
constexpr char recordEnd = '\n';                    // in memory, before storing
constexpr std::string_view storedLineEnd = "\r\n";  // what a line feed becomes in the file

// Room that any one number's text fits in: an integer's digits, a real's %g text.
constexpr std::size_t numberRoom = 32;

// Decimal digits of an integer, as std::to_string writes them, at `at` (numberRoom bytes free); the end.
template <typename Integer> char* writeInteger(char* at, Integer value)
{
    return std::to_chars(at, at + numberRoom, value).ptr;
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

// Dotted decimal, first octet first, of an address in host order (15 bytes at most).
char* writeIpv4(char* at, std::uint32_t address);
void appendIpv4(std::string& out, std::uint32_t address);
// The sender-address field: appendIpv4, or "<any>" for the all-ones address.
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

// Writes at the end of a string in place: room is asked for before each piece, so a reused string
// grows only past its capacity and each field is written without a copy; finish() cuts what is unused.
class RecordCursor {
public:
    explicit RecordCursor(std::string& out) : out(out), end(out.size()) { }
    // At least n bytes free at the returned pointer, valid until the next call.
    char* room(std::size_t n)
    {
        if (out.size() - end < n)
            out.resize(end + n + slack);
        return &out[end];
    }
    // What was written ends at next, a pointer into the last room.
    void wrote(const char* next) { end = static_cast<std::size_t>(next - out.data()); }
    void put(std::string_view bytes)
    {
        char* at = room(bytes.size());
        if (!bytes.empty())
            std::memcpy(at, bytes.data(), bytes.size());
        end += bytes.size();
    }
    // A piece of n bytes at most, written by write(char*) returning its end, then a field end.
    template <typename Write> void field(std::size_t n, Write write)
    {
        char* next = write(room(n + 1));
        *next++ = fieldEnd;
        wrote(next);
    }
    void finish() { out.resize(end); }

private:
    static constexpr std::size_t slack = 64;
    std::string& out;
    std::size_t end;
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
    void string(std::string_view v)
    {
        out.field(v.size(), [v](char* at) {
            if (!v.empty())
                std::memcpy(at, v.data(), v.size());
            return at + v.size();
        });
    }
    RecordCursor& out;
};

// The sender-address field from a host-order address, or as its text.
inline void writeSenderField(RecordCursor& out, std::uint32_t address)
{
    out.field(15, [address](char* at) { return writeSenderAddress(at, address); });
}
inline void writeSenderField(RecordCursor& out, std::string_view text)
{
    out.put(text);
    out.put(std::string_view(&fieldEnd, 1));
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
    // One room for the fixed fields and, mostly, the values: a record usually grows the string once.
    cursor.room(4 * numberRoom + address.size() + typeTags.size() + std::min<std::size_t>(typeTags.size(), 16) * 33);
    cursor.field(numberRoom, [port](char* at) { return writeInteger(at, port); });
    cursor.field(numberRoom, [elapsed](char* at) { return writeInteger(at, elapsed); });
    writeSenderField(cursor, sender);
    cursor.field(numberRoom, [senderPort](char* at) { return writeInteger(at, senderPort); });
    cursor.field(address.size(), [address](char* at) { return std::copy(address.begin(), address.end(), at); });
    cursor.field(typeTags.size(), [typeTags](char* at) { return std::copy(typeTags.begin(), typeTags.end(), at); });
    ValueFields fields(cursor);
    values.visitArguments(fields);
    cursor.put(std::string_view(&recordEnd, 1));
    cursor.finish();
}

// Appends [data, data + size) as stored in the file: each line feed as CR LF.
void appendStored(std::string& out, const char* data, std::size_t size);

}  // namespace zentrel::dump
