#include "osc_decoder.h"

#include "OscTypeTags.h"

#include <cstring>

namespace zentrel::oscdecode {
namespace {

using dump::OscSize;

constexpr std::size_t bundleHeaderSize = 16;  // "#bundle\0" + time tag

std::uint32_t read32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t read64(const unsigned char* p)
{
    return (std::uint64_t(read32(p)) << 32) | read32(p + 4);
}

// Decoding state of one datagram; each step either consumes bytes or fails.
class Decoder {
public:
    Decoder(const unsigned char* d, Packet& p) : d(d), p(p) { }

    bool message(std::size_t at, std::size_t size, std::size_t depth);
    bool bundle(std::size_t size);
    bool fail(const char* why, std::size_t at)
    {
        p.error = why;
        p.errorOffset = at;
        return false;
    }

private:
    // Offset just past the OSC string at pos, or 0 if not terminated before end. The recorder's
    // rule (oscpack's): a string ends at a 4-byte group whose first or last byte is NUL.
    std::size_t stringEnd(std::size_t pos, std::size_t end) const
    {
        if (pos >= end)
            return 0;
        if (d[pos] == 0)
            return pos + 4;
        for (std::size_t q = pos + 3; q < end; q += 4)
            if (d[q] == 0)
                return q + 1;
        return 0;
    }
    std::string_view cString(std::size_t pos, std::size_t end) const
    {
        const char* s = reinterpret_cast<const char*>(d + pos);
        return std::string_view(s, strnlen(s, end - pos));
    }
    bool isBundleHeader(std::size_t at, std::size_t size) const
    {
        return size >= bundleHeaderSize && size % 4 == 0 && std::memcmp(d + at, "#bundle", 8) == 0;
    }
    bool arguments(Element& e, std::size_t tags, std::size_t arg, std::size_t end);

    const unsigned char* d;
    Packet& p;
};

bool Decoder::message(std::size_t at, std::size_t size, std::size_t depth)
{
    if (size == 0)
        return fail("empty message", at);
    const std::size_t end = at + size;
    const std::size_t tags = stringEnd(at, end);
    if (tags == 0)
        return fail("address pattern not terminated", at);
    Element e;
    e.kind = Element::Kind::Message;
    e.depth = depth;
    e.address = cString(at, tags);
    e.firstArgument = p.arguments.size();
    if (tags < end) {
        if (d[tags] != ',')
            return fail("type tags not present", tags);
        e.hasTypeTags = true;
        if (d[tags + 1] == 0) {
            // "," alone: OSC readers look no further
            e.trailing = std::string_view(reinterpret_cast<const char*>(d + tags + 4), end - tags - 4);
        } else {
            const std::size_t arg = stringEnd(tags, end);
            if (arg == 0)
                return fail("type tags not terminated", tags);
            e.typeTags = cString(tags + 1, arg);
            if (!arguments(e, tags + 1, arg, end))
                return false;
        }
    }
    e.argumentCount = p.arguments.size() - e.firstArgument;
    p.elements.push_back(e);
    return true;
}

bool Decoder::arguments(Element& e, std::size_t tag, std::size_t arg, std::size_t end)
{
    std::size_t arrays = 0;
    for (; d[tag] != 0; ++tag) {
        const char t = char(d[tag]);
        const std::size_t left = end - arg;  // a multiple of 4
        Argument a;
        a.tag = t;
        a.offset = arg;
        switch (zentrel::dump::typeTag(t).size) {
        case OscSize::none:
            break;
        case OscSize::arrayOpen:
            if (++arrays > maxNesting)
                return fail("arrays nested too deep", tag);
            break;
        case OscSize::arrayClose:
            if (arrays == 0)
                return fail("']' without '['", tag);
            --arrays;
            break;
        case OscSize::four:
            if (left < 4)
                return fail("argument runs past the end", arg);
            a.size = 4;
            break;
        case OscSize::eight:
            if (left < 8)
                return fail("argument runs past the end", arg);
            a.size = 8;
            break;
        case OscSize::string: {
            const std::size_t next = stringEnd(arg, end);
            if (next == 0)
                return fail("string argument not terminated", arg);
            a.size = cString(arg, next).size();
            p.arguments.push_back(a);
            arg = next;
            continue;
        }
        case OscSize::blob: {
            if (left < 4)
                return fail("argument runs past the end", arg);
            const std::size_t blob = read32(d + arg);
            if (blob > left - 4)
                return fail("blob runs past the end", arg);
            a.offset = arg + 4;
            a.size = blob;
            p.arguments.push_back(a);
            arg += 4 + ((blob + 3) & ~std::size_t(3));
            continue;
        }
        case OscSize::unknown:
            return fail("unknown type tag", tag);
        }
        p.arguments.push_back(a);
        arg += a.size;
    }
    if (arrays != 0)
        return fail("'[' without ']'", tag);
    e.trailing = std::string_view(reinterpret_cast<const char*>(d + arg), end - arg);
    return true;
}

bool Decoder::bundle(std::size_t size)
{
    if (!isBundleHeader(0, size))
        return fail("not a bundle header", 0);
    // Ends of the open bundles; each step consumes at least 4 bytes or closes a bundle.
    std::vector<std::size_t> ends{size};
    Element start;
    start.kind = Element::Kind::BundleStart;
    start.timeTag = read64(d + 8);
    p.elements.push_back(start);
    std::size_t pos = bundleHeaderSize;
    while (!ends.empty()) {
        const std::size_t end = ends.back();
        if (pos == end) {
            ends.pop_back();
            Element close;
            close.kind = Element::Kind::BundleEnd;
            close.depth = ends.size();
            p.elements.push_back(close);
            continue;
        }
        if (end - pos < 4)
            return fail("bundle element size missing", pos);
        const std::size_t elementSize = read32(d + pos);
        if (elementSize % 4 != 0)
            return fail("bundle element size not a multiple of 4", pos);
        if (elementSize > end - pos - 4)
            return fail("bundle element runs past its bundle", pos);
        pos += 4;
        if (elementSize > 0 && d[pos] == '#') {
            if (!isBundleHeader(pos, elementSize))
                return fail("not a bundle header", pos);
            if (ends.size() >= maxNesting)
                return fail("bundles nested too deep", pos);
            Element inner;
            inner.kind = Element::Kind::BundleStart;
            inner.depth = ends.size();
            inner.timeTag = read64(d + pos + 8);
            p.elements.push_back(inner);
            ends.push_back(pos + elementSize);
            pos += bundleHeaderSize;
        } else {
            if (!message(pos, elementSize, ends.size()))
                return false;
            pos += elementSize;
        }
    }
    return true;
}

}  // namespace

bool decode(const void* data, std::size_t size, Packet& packet)
{
    packet.data = static_cast<const unsigned char*>(data);
    packet.size = size;
    packet.wellFormed = false;
    packet.error.clear();
    packet.errorOffset = 0;
    packet.elements.clear();
    packet.arguments.clear();
    Decoder decoder(packet.data, packet);
    bool ok;
    if (size == 0)
        ok = decoder.fail("empty datagram", 0);
    else if (size % 4 != 0)
        ok = decoder.fail("size not a multiple of 4", 0);
    else if (packet.data[0] == '#')
        ok = decoder.bundle(size);
    else
        ok = decoder.message(0, size, 0);
    if (!ok) {
        packet.elements.clear();
        packet.arguments.clear();
    }
    packet.wellFormed = ok;
    return ok;
}

std::uint32_t uint32Value(const Packet& p, const Argument& a)
{
    return read32(p.data + a.offset);
}

std::int32_t int32Value(const Packet& p, const Argument& a)
{
    return std::int32_t(uint32Value(p, a));
}

std::uint64_t uint64Value(const Packet& p, const Argument& a)
{
    return read64(p.data + a.offset);
}

std::int64_t int64Value(const Packet& p, const Argument& a)
{
    return std::int64_t(uint64Value(p, a));
}

float floatValue(const Packet& p, const Argument& a)
{
    const std::uint32_t bits = uint32Value(p, a);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double doubleValue(const Packet& p, const Argument& a)
{
    const std::uint64_t bits = uint64Value(p, a);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string_view bytesValue(const Packet& p, const Argument& a)
{
    return std::string_view(reinterpret_cast<const char*>(p.data + a.offset), a.size);
}

}  // namespace zentrel::oscdecode
