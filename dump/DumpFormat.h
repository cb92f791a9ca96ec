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

// Appends [data, data + size) as stored in the file: each line feed as CR LF.
void appendStored(std::string& out, const char* data, std::size_t size);

}  // namespace zentrel::dump
