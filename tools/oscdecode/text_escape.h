// Quoting OSC strings for text and JSON output. Any bytes in, valid output out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentrel::oscdecode {

// Length of the valid UTF-8 sequence at s[i] (no overlongs, surrogates or code points past
// U+10FFFF), or 0.
std::size_t utf8Sequence(std::string_view s, std::size_t i, uint32_t* codePoint = nullptr);
bool isValidUtf8(std::string_view s);

// C string literal body: \n \t \r \\ \0, the quote escaped, 3-digit octal for other control
// bytes and for bytes that are not printable UTF-8.
void appendCEscaped(std::string& out, std::string_view s, char quote);
// s between two quote characters, C-escaped.
void appendQuoted(std::string& out, std::string_view s, char quote);
// An address as it is, or double-quoted with C escapes when it holds spaces, quotes,
// control bytes or anything not ASCII, or is empty.
void appendAddress(std::string& out, std::string_view address);

// A JSON string, for text known to be ASCII or UTF-8; any other byte is written as U+00XX.
void appendJsonString(std::string& out, std::string_view s);
// The one JSON form of recorded text (addresses, type tags, strings) in zentrel-cat's output,
// dump records and raw captures alike: a JSON string when it is valid UTF-8, else
// {"latin1":"..."} with one U+00XX per byte.
void appendJsonText(std::string& out, std::string_view s);
// The fields a message of zentrel-cat's JSON output starts with, dump records and raw captures
// alike: "address":..,"types":..,"args":[ (the arguments and the closing bracket are the caller's).
void appendJsonMessageHead(std::string& out, std::string_view address, std::string_view types);

}  // namespace zentrel::oscdecode
