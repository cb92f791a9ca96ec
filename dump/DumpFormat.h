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

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OscTags.h"

namespace zentrel::dump {

constexpr char fieldEnd = '\0';
constexpr char recordEnd = '\n';                    // in memory, before storing
constexpr std::string_view storedLineEnd = "\r\n";  // what a line feed becomes in the file

// Decimal digits of an integer, as std::to_string writes them.
template <typename Integer> void appendInteger(std::string& out, Integer value)
{
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// printf "%g" with precision 6 in the C locale, whatever the process locale is.
// A float argument is widened first, as printf does.
void appendReal(std::string& out, double value);

// Dotted decimal, first octet first, of an address in host order.
void appendIpv4(std::string& out, std::uint32_t address);
// The sender-address field: appendIpv4, or "<any>" for the all-ones address.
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

// The value fields of a record, as a visitor for oscwire::visitTag(): one field for each
// argument that oscwire::tagHasValue() names.
struct ValueFields : oscwire::IgnoreArguments {
    explicit ValueFields(std::string& out) : out(out) { }
    void int32(std::int32_t v)
    {
        appendInteger(out, v);
        endField(out);
    }
    void int64(std::int64_t v)
    {
        appendInteger(out, v);
        endField(out);
    }
    void float32(float v)
    {
        appendReal(out, v);
        endField(out);
    }
    void float64(double v)
    {
        appendReal(out, v);
        endField(out);
    }
    void character(std::uint32_t c)
    {
        out += static_cast<char>(c & 0xFF);
        endField(out);
    }
    void string(std::string_view v)
    {
        appendBytes(out, v);
        endField(out);
    }
    std::string& out;
};

// The sender-address field from a host-order address, or as its text.
inline void appendSenderField(std::string& out, std::uint32_t address)
{
    appendSenderAddress(out, address);
}
inline void appendSenderField(std::string& out, std::string_view text)
{
    appendBytes(out, text);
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
    appendInteger(out, port);
    endField(out);
    appendInteger(out, elapsed);
    endField(out);
    appendSenderField(out, sender);
    endField(out);
    appendInteger(out, senderPort);
    endField(out);
    appendBytes(out, address);
    endField(out);
    appendBytes(out, typeTags);
    endField(out);
    ValueFields fields(out);
    values.visitArguments(fields);
    endRecord(out);
}

// Appends [data, data + size) as stored in the file: each line feed as CR LF.
void appendStored(std::string& out, const char* data, std::size_t size);

}  // namespace zentrel::dump
