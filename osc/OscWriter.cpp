/*
 * Builds OSC packets in one growing string, with every number in big-endian order. While a message
 * is open, its type tags and its argument bytes collect in two buffers of their own, since the tag
 * string goes before the arguments but is complete only when the last argument is known;
 * endMessage() joins them. Begin and end calls must pair and nest, as sizeFields is a stack that
 * matches each end with its begin.
 */
#include "OscWriter.h"

#include <cstring>

namespace zentrel::oscwire {
namespace {

void store32(char* b, std::uint32_t v)
{
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
}

void append32(std::string& out, std::uint32_t v)
{
    char b[4];
    store32(b, v);
    out.append(b, 4);
}

void append64(std::string& out, std::uint64_t v)
{
    append32(out, std::uint32_t(v >> 32));
    append32(out, std::uint32_t(v));
}

// The bytes up to the first NUL, then one to four NULs to a multiple of four.
void appendString(std::string& out, std::string_view s)
{
    s = s.substr(0, s.find('\0'));
    out.append(s);
    // A size that is already a multiple of four gets four more NULs, as the terminator may not be
    // missing: 4 adds 4, 7 adds 1.
    out.append(4 - s.size() % 4, '\0');
}

void pad(std::string& out)
{
    // Unlike appendString(), adds nothing at a multiple of four, as a blob needs no terminator.
    out.append((4 - out.size() % 4) % 4, '\0');
}

}  // namespace

void Writer::clear()
{
    out.clear();
    tags.clear();
    arguments.clear();
    sizeFields.clear();
    bundles = 0;
}

void Writer::beginElement()
{
    // An element of a bundle starts with its size, filled in at its end.
    sizeFields.push_back(bundles > 0 ? out.size() : SIZE_MAX);
    if (bundles > 0)
        append32(out, 0);
}

void Writer::endElement()
{
    const std::size_t at = sizeFields.back();
    sizeFields.pop_back();
    if (at == SIZE_MAX)
        return;
    // The size leaves out its own four bytes: with the field at 16 and out at 40 bytes, it is 20.
    store32(&out[at], std::uint32_t(out.size() - at - 4));
}

void Writer::beginBundle(std::uint64_t timeTag)
{
    beginElement();
    // The 8 takes in the literal's closing NUL, so no padding is needed.
    out.append("#bundle", 8);
    append64(out, timeTag);
    // Raised after beginElement(), so that the outermost bundle gets no size field but its
    // elements do.
    ++bundles;
}

void Writer::endBundle()
{
    --bundles;
    endElement();
}

void Writer::beginMessage(std::string_view address)
{
    beginElement();
    appendString(out, address);
    tags.assign(1, ',');
    arguments.clear();
}

void Writer::endMessage()
{
    appendString(out, tags);
    out += arguments;
    tags.clear();
    arguments.clear();
    endElement();
}

void Writer::word32(char t, std::uint32_t value)
{
    tag(t);
    append32(arguments, value);
}

void Writer::word64(char t, std::uint64_t value)
{
    tag(t);
    append64(arguments, value);
}

void Writer::text(char t, std::string_view value)
{
    tag(t);
    appendString(arguments, value);
}

void Writer::int32(std::int32_t value)
{
    word32('i', std::uint32_t(value));
}

void Writer::int64(std::int64_t value)
{
    word64('h', std::uint64_t(value));
}

void Writer::float32(float value)
{
    std::uint32_t bits;
    // Copies the bit pattern; a cast would convert the number.
    std::memcpy(&bits, &value, sizeof bits);
    word32('f', bits);
}

void Writer::float64(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    word64('d', bits);
}

void Writer::character(std::uint32_t value)
{
    word32('c', value);
}

void Writer::string(std::string_view value)
{
    text('s', value);
}

void Writer::symbol(std::string_view value)
{
    text('S', value);
}

void Writer::blob(std::string_view value)
{
    tag('b');
    // The size without the padding: 5 bytes are announced as 5 and take 8.
    append32(arguments, std::uint32_t(value.size()));
    arguments.append(value);
    pad(arguments);
}

void Writer::timeTag(std::uint64_t value)
{
    word64('t', value);
}

void Writer::rgba(std::uint32_t value)
{
    word32('r', value);
}

void Writer::midi(std::uint32_t value)
{
    word32('m', value);
}

void Writer::boolean(bool value)
{
    tag(value ? 'T' : 'F');
}

void Writer::nil()
{
    tag('N');
}

void Writer::infinitum()
{
    tag('I');
}

void Writer::arrayOpen()
{
    tag('[');
}

void Writer::arrayClose()
{
    tag(']');
}

}  // namespace zentrel::oscwire
