// Full decoding of one OSC datagram for display: every argument with its value, bundles with
// their time tags and nesting; rendered as indented text or as JSON.
// The datagram is read by osc/'s reader (oscwire::readPacket) with its display rules.
// Errors: decode() returns false and fills Packet::error; renderers show such a datagram as
// malformed with its bytes in hex. Nothing throws (except std::bad_alloc), nothing recurses.
#pragma once

#include "OscReader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::oscdecode {

// Deepest nesting shown: bundles within bundles, and arrays within arrays. Deeper datagrams
// count as malformed here (the recorder's rules take them), so output stays small and every
// JSON reader can take it.
constexpr std::size_t maxNesting = oscwire::displayRules.maxNesting;

using oscwire::Argument;

struct Element {
    enum class Kind { Message, BundleStart, BundleEnd };
    Kind kind = Kind::Message;
    std::size_t depth = 0;      // bundles around the element
    std::uint64_t timeTag = 0;  // BundleStart
    std::string_view address;   // Message: the address pattern up to its first NUL
    bool hasTypeTags = false;   // false: the message ends after its address
    std::string_view typeTags;  // the tags after the comma
    std::size_t firstArgument = 0;
    std::size_t argumentCount = 0;  // Packet::arguments[firstArgument ..]
    std::string_view trailing;      // bytes after the last argument, which OSC readers skip
};

struct Packet {
    const unsigned char* data = nullptr;  // the decoded datagram; views below point into it
    std::size_t size = 0;
    bool wellFormed = false;
    std::string error;  // when not well-formed: why, and errorOffset where
    std::size_t errorOffset = 0;
    std::vector<Element> elements;  // document order; a bundle is BundleStart .. BundleEnd
    std::vector<Argument> arguments;
};

// Decodes [data, data + size), which must outlive the packet's use; reuses packet's buffers.
// Accepts exactly what the recorder accepts, up to maxNesting.
bool decode(const void* data, std::size_t size, Packet& packet);

// True when accepts(address) holds for the address of any message in packet.
template <typename AddressTest> bool anyMessage(const Packet& packet, AddressTest accepts)
{
    for (const Element& e : packet.elements)
        if (e.kind == Element::Kind::Message && accepts(e.address))
            return true;
    return false;
}

// Calls the visitor (see oscwire::visitTag) for each argument of a message, in order.
template <typename Visitor> void visitArguments(const Packet& packet, const Element& message, Visitor& visitor)
{
    for (std::size_t k = 0; k < message.argumentCount; ++k)
        oscwire::visitArgument(packet.data, packet.arguments[message.firstArgument + k], visitor);
}

// Shortest text that reads back to the same bits ("0.1", "1e+20", "-0"); "inf", "-inf",
// "nan"; a NaN other than the default quiet one shows its bits: "nan(0x7fc00001)".
void appendReal(std::string& out, float value);
void appendReal(std::string& out, double value);

// Text: a message on one line, "/joint ifs 7 0.5 \"head\"" (address quoted with C escapes when
// it needs it, no comma before the tags, one token per tag); a bundle "#bundle NTP(ISO)" with
// each element on its own line, indented two spaces per level. Lines joined by "\n", no final one.
// Tokens: i h numbers, f d appendReal, s S "C-escaped", c 'x', b <hex>, t NTP(ISO),
// r rgba(rr,gg,bb,aa), m midi(pp,ss,d1,d2) in hex, T true, F false, N nil, I inf, [ ] as is.
// Malformed: "malformed: REASON at byte N: " and the bytes in hex, four to a group.
// A blob, trailing bytes or a malformed datagram longer than maxBytes shows its first maxBytes
// bytes, then "… (N bytes)" (U+2026, and the whole size).
void appendText(std::string& out, const Packet& packet, std::size_t maxBytes = SIZE_MAX);

// JSON, one value, no newline. Message {"address":..,"types":..,"args":[..]} (+ "trailing":hex);
// bundle {"timetag":{..},"elements":[..]}; malformed {"malformed":REASON,"offset":N,"hex":..}.
// Args: i h numbers; f d numbers with a "." or exponent, non-finite as the strings of appendReal;
// s string; S {"symbol":string}; c {"char":code}; b {"blob":hex}; t {"ntp":..,"time":ISO};
// r {"rgba":[4 numbers]}; m {"midi":[4 numbers]}; T true; F false; N null; I {"infinitum":true};
// arrays as arrays. A string that is not UTF-8 becomes {"latin1":string}, one U+00XX per byte.
void appendJson(std::string& out, const Packet& packet);

// Bytes as lowercase hex; groupSize > 0 puts a space after every groupSize bytes but the last.
void appendHex(std::string& out, const unsigned char* data, std::size_t size, std::size_t groupSize = 0);

}  // namespace zentrel::oscdecode
