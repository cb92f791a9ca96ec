// Text and JSON renderings of a decoded datagram.
#include "osc_decoder.h"
#include "text_escape.h"
#include "time_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zentrel::oscdecode {
namespace {

const char hexDigits[] = "0123456789abcdef";

template <typename Real, typename Bits> void appendRealBits(std::string& out, Real value, Bits defaultNan)
{
    if (std::isnan(value)) {
        Bits bits;
        std::memcpy(&bits, &value, sizeof bits);
        out += "nan";
        if (bits != defaultNan) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "(0x%0*llx)", int(2 * sizeof bits), static_cast<unsigned long long>(bits));
            out += buf;
        }
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// A JSON number for a finite real keeps a "." or an exponent, so readers see a real.
template <typename Real> void appendJsonReal(std::string& out, Real value)
{
    std::string text;
    appendReal(text, value);
    if (!std::isfinite(value)) {
        appendJsonString(out, text);
        return;
    }
    out += text;
    if (text.find_first_of(".e") == std::string::npos)
        out += ".0";
}

void appendFourBytes(std::string& out, const char* name, std::uint32_t v, bool json)
{
    char buf[48];
    if (json)
        std::snprintf(
            buf, sizeof buf, "{\"%s\":[%u,%u,%u,%u]}", name, v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    else
        std::snprintf(
            buf, sizeof buf, "%s(%02x,%02x,%02x,%02x)", name, v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    out += buf;
}

void appendTimeTagText(std::string& out, std::uint64_t t)
{
    appendNtpTime(out, t);
    out += '(';
    appendTimeTagIso(out, t);
    out += ')';
}

void appendTimeTagJson(std::string& out, std::uint64_t t)
{
    out += "{\"ntp\":\"";
    appendNtpTime(out, t);
    out += "\",\"time\":\"";
    appendTimeTagIso(out, t);
    out += "\"}";
}

// The tags written alike in text and JSON; false for the others.
bool appendCommonArgument(std::string& out, const Packet& p, const Argument& a, bool json)
{
    switch (a.tag) {
    case 'i':
        out += std::to_string(int32Value(p, a));
        return true;
    case 'h':
        out += std::to_string(int64Value(p, a));
        return true;
    case 'r':
        appendFourBytes(out, "rgba", uint32Value(p, a), json);
        return true;
    case 'm':
        appendFourBytes(out, "midi", uint32Value(p, a), json);
        return true;
    case 'T':
        out += "true";
        return true;
    case 'F':
        out += "false";
        return true;
    default:
        return false;
    }
}

void appendTextArgument(std::string& out, const Packet& p, const Argument& a)
{
    if (appendCommonArgument(out, p, a, false))
        return;
    switch (a.tag) {
    case 'f':
        appendReal(out, floatValue(p, a));
        return;
    case 'd':
        appendReal(out, doubleValue(p, a));
        return;
    case 's':
    case 'S':
        appendQuoted(out, bytesValue(p, a), '"');
        return;
    case 'c': {
        const std::uint32_t c = uint32Value(p, a);
        if (c < 256) {
            const char byte = char(c);
            appendQuoted(out, std::string_view(&byte, 1), '\'');
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "char(%08x)", c);
            out += buf;
        }
        return;
    }
    case 'b':
        out += '<';
        appendHex(out, p.data + a.offset, a.size);
        out += '>';
        return;
    case 't':
        appendTimeTagText(out, uint64Value(p, a));
        return;
    case 'N':
        out += "nil";
        return;
    case 'I':
        out += "inf";
        return;
    default:
        out += a.tag;  // [ ]
    }
}

void appendJsonArgument(std::string& out, const Packet& p, const Argument& a)
{
    if (appendCommonArgument(out, p, a, true))
        return;
    switch (a.tag) {
    case 'f':
        appendJsonReal(out, floatValue(p, a));
        return;
    case 'd':
        appendJsonReal(out, doubleValue(p, a));
        return;
    case 's':
        appendJsonText(out, bytesValue(p, a));
        return;
    case 'S':
        out += "{\"symbol\":";
        appendJsonText(out, bytesValue(p, a));
        out += '}';
        return;
    case 'c':
        out += "{\"char\":" + std::to_string(uint32Value(p, a)) + '}';
        return;
    case 'b':
        out += "{\"blob\":\"";
        appendHex(out, p.data + a.offset, a.size);
        out += "\"}";
        return;
    case 't':
        appendTimeTagJson(out, uint64Value(p, a));
        return;
    case 'N':
        out += "null";
        return;
    case 'I':
        out += "{\"infinitum\":true}";
        return;
    }
}

void appendTextMessage(std::string& out, const Packet& p, const Element& e)
{
    appendAddress(out, e.address);
    if (!e.typeTags.empty()) {
        out += ' ';
        out.append(e.typeTags);
    }
    for (std::size_t k = 0; k < e.argumentCount; ++k) {
        out += ' ';
        appendTextArgument(out, p, p.arguments[e.firstArgument + k]);
    }
    if (!e.trailing.empty()) {
        out += " trailing:";
        appendHex(out, reinterpret_cast<const unsigned char*>(e.trailing.data()), e.trailing.size());
    }
}

void appendJsonMessage(std::string& out, const Packet& p, const Element& e)
{
    out += "{\"address\":";
    appendJsonText(out, e.address);
    out += ",\"types\":";
    appendJsonString(out, e.typeTags);
    out += ",\"args\":[";
    bool first = true;  // no comma right after an opening bracket
    for (std::size_t k = 0; k < e.argumentCount; ++k) {
        const Argument& a = p.arguments[e.firstArgument + k];
        if (a.tag == ']') {
            out += ']';
            first = false;
            continue;
        }
        if (!first)
            out += ',';
        if (a.tag == '[') {
            out += '[';
            first = true;
            continue;
        }
        appendJsonArgument(out, p, a);
        first = false;
    }
    out += ']';
    if (!e.trailing.empty()) {
        out += ",\"trailing\":\"";
        appendHex(out, reinterpret_cast<const unsigned char*>(e.trailing.data()), e.trailing.size());
        out += '"';
    }
    out += '}';
}

}  // namespace

void appendReal(std::string& out, float value)
{
    appendRealBits<float, std::uint32_t>(out, value, 0x7fc00000u);
}

void appendReal(std::string& out, double value)
{
    appendRealBits<double, std::uint64_t>(out, value, 0x7ff8000000000000ull);
}

void appendHex(std::string& out, const unsigned char* data, std::size_t size, std::size_t groupSize)
{
    out.reserve(out.size() + size * 2 + (groupSize ? size / groupSize : 0));
    for (std::size_t i = 0; i < size; ++i) {
        if (groupSize && i && i % groupSize == 0)
            out += ' ';
        out += hexDigits[data[i] >> 4];
        out += hexDigits[data[i] & 15];
    }
}

void appendText(std::string& out, const Packet& p)
{
    if (!p.wellFormed) {
        out += "malformed: " + p.error + " at byte " + std::to_string(p.errorOffset) + ": ";
        appendHex(out, p.data, p.size, 4);
        return;
    }
    bool firstLine = true;
    for (const Element& e : p.elements) {
        if (e.kind == Element::Kind::BundleEnd)
            continue;
        if (!firstLine)
            out += '\n';
        firstLine = false;
        out.append(2 * e.depth, ' ');
        if (e.kind == Element::Kind::BundleStart) {
            out += "#bundle ";
            appendTimeTagText(out, e.timeTag);
        } else {
            appendTextMessage(out, p, e);
        }
    }
}

void appendJson(std::string& out, const Packet& p)
{
    if (!p.wellFormed) {
        out += "{\"malformed\":";
        appendJsonString(out, p.error);
        out += ",\"offset\":" + std::to_string(p.errorOffset) + ",\"hex\":\"";
        appendHex(out, p.data, p.size);
        out += "\"}";
        return;
    }
    bool first = true;  // first element of its bundle
    for (const Element& e : p.elements) {
        if (e.kind == Element::Kind::BundleEnd) {
            out += "]}";
            first = false;
            continue;
        }
        if (!first)
            out += ',';
        if (e.kind == Element::Kind::BundleStart) {
            out += "{\"timetag\":";
            appendTimeTagJson(out, e.timeTag);
            out += ",\"elements\":[";
            first = true;
        } else {
            appendJsonMessage(out, p, e);
            first = false;
        }
    }
}

}  // namespace zentrel::oscdecode
