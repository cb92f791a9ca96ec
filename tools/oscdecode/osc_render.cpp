// Text and JSON renderings of a decoded datagram.
#include "osc_decoder.h"
#include "text_escape.h"
#include "time_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zentrel::oscdecode {
namespace {

const char hexDigits[] = "0123456789abcdef";

// Writes a real of either width. Bits must be the unsigned integer of the same size as Real, as
// the NaN branch copies the value's bytes into it.
template <typename Real, typename Bits> void appendRealBits(std::string& out, Real value, Bits defaultNan)
{
    if (std::isnan(value)) {
        Bits bits;
        std::memcpy(&bits, &value, sizeof bits);
        out += "nan";
        // The word "nan" alone would lose the sign and payload, so other patterns are spelled out
        // with two hex digits per byte: a float with its sign bit set shows as nan(0xffc00000).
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
    // to_chars writes no NUL, so r.ptr marks the end. The shortest form of a double takes at most
    // 24 characters, well within buf, which is why r.ec is not looked at.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// A JSON number for a finite real keeps a "." or an exponent, so readers see a real.
template <typename Real> void appendJsonReal(std::string& out, Real value)
{
    // A separate string is used because the search below must see this number alone, not the
    // output before it. Real picks the overload, so 0.1f gives 0.1 rather than the longer digits
    // of its double.
    std::string text;
    appendReal(text, value);
    if (!std::isfinite(value)) {
        appendJsonString(out, text);
        return;
    }
    out += text;
    // 5 becomes 5.0 and -0 becomes -0.0, while 1e+20 already has its exponent and stays.
    if (text.find_first_of(".e") == std::string::npos)
        out += ".0";
}

// Splits v from its highest byte down. 0xff8000ff named rgba gives rgba(ff,80,00,ff) as text and
// {"rgba":[255,128,0,255]} as JSON.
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

// The tokens written alike in text and JSON.
struct CommonTokens : oscwire::IgnoreArguments {
    // visitArguments is a template on the visitor's type, so the methods of a derived struct are
    // found by hiding these names. The derived versions add the separator and then call these.
    CommonTokens(std::string& out, bool json) : out(out), json(json) { }
    void int32(std::int32_t v) { out += std::to_string(v); }
    void int64(std::int64_t v) { out += std::to_string(v); }
    void rgba(std::uint32_t v) { appendFourBytes(out, "rgba", v, json); }
    void midi(std::uint32_t v) { appendFourBytes(out, "midi", v, json); }
    void boolean(bool v) { out += v ? "true" : "false"; }

    // A reference to the caller's string, which must outlive the visitor.
    std::string& out;
    bool json;
};

// One token per argument, each after a space.
// The first maxBytes bytes in hex, then "… (N bytes)" when there are more.
void appendHexUpTo(
    std::string& out, const unsigned char* data, std::size_t size, std::size_t maxBytes, std::size_t group)
{
    // The default limit SIZE_MAX never cuts. With a limit of 8, a blob of 20 bytes gives 16 hex
    // digits and then the whole size, 20, not the number left out.
    appendHex(out, data, std::min(size, maxBytes), group);
    if (size > maxBytes)
        out += "\xe2\x80\xa6 (" + std::to_string(size) + " bytes)";
}

struct TextArguments : CommonTokens {
    TextArguments(std::string& out, std::size_t maxBlob) : CommonTokens(out, false), maxBlob(maxBlob) { }
    std::size_t maxBlob;
    // Puts the space before the token, so the line has none at its end. The wrappers below name
    // CommonTokens:: explicitly; without it they would call themselves endlessly.
    template <typename Write> void token(Write write)
    {
        out += ' ';
        write();
    }
    void int32(std::int32_t v)
    {
        token([&] { CommonTokens::int32(v); });
    }
    void int64(std::int64_t v)
    {
        token([&] { CommonTokens::int64(v); });
    }
    void rgba(std::uint32_t v)
    {
        token([&] { CommonTokens::rgba(v); });
    }
    void midi(std::uint32_t v)
    {
        token([&] { CommonTokens::midi(v); });
    }
    void boolean(bool v)
    {
        token([&] { CommonTokens::boolean(v); });
    }
    void float32(float v)
    {
        token([&] { appendReal(out, v); });
    }
    void float64(double v)
    {
        token([&] { appendReal(out, v); });
    }
    void string(std::string_view v)
    {
        token([&] { appendQuoted(out, v, '"'); });
    }
    // Looks the same as a string here; the type tags printed before the arguments tell S from s.
    void symbol(std::string_view v) { string(v); }
    void character(std::uint32_t c)
    {
        token([&] {
            // The argument is 32 bits wide, but only a value that fits one byte can be quoted as a
            // character. 0x141 is shown as char(00000141) instead of being cut to 'A'.
            if (c < 256) {
                const char byte = char(c);
                appendQuoted(out, std::string_view(&byte, 1), '\'');
            } else {
                char buf[24];
                std::snprintf(buf, sizeof buf, "char(%08x)", c);
                out += buf;
            }
        });
    }
    void blob(std::string_view v)
    {
        token([&] {
            out += '<';
            appendHexUpTo(out, reinterpret_cast<const unsigned char*>(v.data()), v.size(), maxBlob, 0);
            out += '>';
        });
    }
    void timeTag(std::uint64_t v)
    {
        token([&] { appendTimeTagText(out, v); });
    }
    void nil()
    {
        token([&] { out += "nil"; });
    }
    void infinitum()
    {
        token([&] { out += "inf"; });
    }
    void arrayOpen()
    {
        token([&] { out += '['; });
    }
    void arrayClose()
    {
        token([&] { out += ']'; });
    }
};

// The members of a JSON array; arrays in it as arrays.
struct JsonArguments : CommonTokens {
    explicit JsonArguments(std::string& out) : CommonTokens(out, true) { }
    bool first = true;  // no comma right after an opening bracket
    // Each member goes through here so that commas fall only between members. first is cleared
    // before write runs, which arrayOpen depends on.
    template <typename Write> void value(Write write)
    {
        if (!first)
            out += ',';
        first = false;
        write();
    }
    void int32(std::int32_t v)
    {
        value([&] { CommonTokens::int32(v); });
    }
    void int64(std::int64_t v)
    {
        value([&] { CommonTokens::int64(v); });
    }
    void rgba(std::uint32_t v)
    {
        value([&] { CommonTokens::rgba(v); });
    }
    void midi(std::uint32_t v)
    {
        value([&] { CommonTokens::midi(v); });
    }
    void boolean(bool v)
    {
        value([&] { CommonTokens::boolean(v); });
    }
    void float32(float v)
    {
        value([&] { appendJsonReal(out, v); });
    }
    void float64(double v)
    {
        value([&] { appendJsonReal(out, v); });
    }
    void string(std::string_view v)
    {
        value([&] { appendJsonText(out, v); });
    }
    void symbol(std::string_view v)
    {
        value([&] {
            out += "{\"symbol\":";
            appendJsonText(out, v);
            out += '}';
        });
    }
    void character(std::uint32_t c)
    {
        value([&] { out += "{\"char\":" + std::to_string(c) + '}'; });
    }
    void blob(std::string_view v)
    {
        value([&] {
            out += "{\"blob\":\"";
            appendHex(out, reinterpret_cast<const unsigned char*>(v.data()), v.size());
            out += "\"}";
        });
    }
    void timeTag(std::uint64_t v)
    {
        value([&] { appendTimeTagJson(out, v); });
    }
    void nil()
    {
        value([&] { out += "null"; });
    }
    void infinitum()
    {
        value([&] { out += "{\"infinitum\":true}"; });
    }
    void arrayOpen()
    {
        value([&] { out += '['; });
        // Must follow value(), which has just cleared the flag: the first member inside the new
        // array takes no comma.
        first = true;
    }
    void arrayClose()
    {
        out += ']';
        first = false;
    }
};

void appendTextMessage(std::string& out, const Packet& p, const Element& e, std::size_t maxBlob)
{
    appendAddress(out, e.address);
    if (!e.typeTags.empty()) {
        out += ' ';
        out.append(e.typeTags);
    }
    TextArguments arguments(out, maxBlob);
    visitArguments(p, e, arguments);
    if (!e.trailing.empty()) {
        out += " trailing:";
        appendHexUpTo(out, reinterpret_cast<const unsigned char*>(e.trailing.data()), e.trailing.size(), maxBlob, 0);
    }
}

void appendJsonMessage(std::string& out, const Packet& p, const Element& e)
{
    out += '{';
    appendJsonMessageHead(out, e.address, e.typeTags);
    JsonArguments arguments(out);
    visitArguments(p, e, arguments);
    // Closes the args array that appendJsonMessageHead leaves open; the visitor writes only the
    // members between.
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
    // Room for two digits per byte and the spaces. When size is a multiple of groupSize this is
    // one more than needed, as no space follows the last group.
    out.reserve(out.size() + size * 2 + (groupSize ? size / groupSize : 0));
    for (std::size_t i = 0; i < size; ++i) {
        // The space goes before a byte that starts a new group, never before the first: 5 bytes in
        // groups of 4 give "00010203 04".
        if (groupSize && i && i % groupSize == 0)
            out += ' ';
        out += hexDigits[data[i] >> 4];
        out += hexDigits[data[i] & 15];
    }
}

// Walks the flat element list once, without recursion; depth alone gives the indentation. maxBytes
// limits each blob, each message's trailing bytes and a malformed datagram separately, not the
// whole text.
void appendText(std::string& out, const Packet& p, std::size_t maxBytes)
{
    if (!p.wellFormed) {
        out += "malformed: " + p.error + " at byte " + std::to_string(p.errorOffset) + ": ";
        appendHexUpTo(out, p.data, p.size, maxBytes, 4);
        return;
    }
    bool firstLine = true;
    for (const Element& e : p.elements) {
        // Indentation already shows where a bundle stops, so its end makes no line. An empty
        // bundle is just its "#bundle" line.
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
            appendTextMessage(out, p, e, maxBytes);
        }
    }
}

// Opens and closes the nested objects while walking the flat list, so the brackets balance only if
// each BundleStart has its BundleEnd. A malformed packet has no elements and is written as its
// reason, offset and full hex.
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
            // One flag serves all depths: the bundle just closed is itself an element of the one
            // around it, so whatever follows there needs a comma. A message A, a bundle holding B,
            // then C give [A,{..[B]},C].
            first = false;
            continue;
        }
        if (!first)
            out += ',';
        if (e.kind == Element::Kind::BundleStart) {
            out += "{\"timetag\":";
            appendTimeTagJson(out, e.timeTag);
            out += ",\"elements\":[";
            // Set after the comma test above, so the bundle itself is separated from its neighbour
            // while its own first element is not.
            first = true;
        } else {
            appendJsonMessage(out, p, e);
            first = false;
        }
    }
}

}  // namespace zentrel::oscdecode
