#include "OscPacketWalk.h"

#include "OscTypeTags.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ofxOsc {
namespace {

using zentrel::dump::OscSize;

constexpr std::size_t bundleHeaderSize = 16;  // "#bundle\0" + time tag

std::uint32_t readU32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | std::uint32_t(u[3]);
}

// Offset just past the string starting at pos (4-aligned), or 0 if it is not terminated
// before size. Same rule as oscpack's FindStr4End: only the first byte and the last byte
// of each 4-byte group are tested for NUL; other padding bytes may hold anything.
std::size_t stringEnd(const char* d, std::size_t pos, std::size_t size)
{
    if (pos >= size)
        return 0;
    if (d[pos] == '\0')
        return pos + 4;
    for (std::size_t q = pos + 3; q < size; q += 4)
        if (d[q] == '\0')
            return q + 1;
    return 0;
}

bool isBundleHeader(const char* d, std::size_t size)
{
    return size >= bundleHeaderSize && size % 4 == 0 && std::memcmp(d, "#bundle", 8) == 0;
}

// The whole frame of one bundle: its header, then elements of a 4-byte size (a multiple
// of four) and that many bytes, ending exactly at its end. Elements are not looked into.
bool isWellFramedBundle(const char* d, std::size_t size)
{
    if (!isBundleHeader(d, size))
        return false;
    std::size_t pos = bundleHeaderSize;
    while (pos < size) {
        if (size - pos < 4)
            return false;
        const std::size_t elementSize = readU32(d + pos);
        pos += 4;
        if (elementSize % 4 != 0 || elementSize > size - pos)
            return false;
        pos += elementSize;
    }
    return true;
}

// Ends (offsets) of the bundles being walked; spills to the heap only for deep nesting.
class EndStack {
public:
    bool empty() const { return count == 0; }
    std::size_t top() const { return count <= inlineCapacity ? inlineEnds[count - 1] : spilled.back(); }
    void push(std::size_t end)
    {
        if (count < inlineCapacity)
            inlineEnds[count] = end;
        else
            spilled.push_back(end);
        ++count;
    }
    void pop()
    {
        if (count > inlineCapacity)
            spilled.pop_back();
        --count;
    }

private:
    static constexpr std::size_t inlineCapacity = 64;
    std::size_t inlineEnds[inlineCapacity];
    std::vector<std::size_t> spilled;
    std::size_t count = 0;
};

}  // namespace

bool isWellFormedMessage(const char* d, std::size_t size)
{
    if (size == 0 || size % 4 != 0)
        return false;
    const std::size_t tags = stringEnd(d, 0, size);
    if (tags == 0)
        return false;
    if (tags == size)
        return true;  // address only
    if (d[tags] != ',')
        return false;
    // "," alone: oscpack reads no further, so the rest of the message is not checked.
    if (d[tags + 1] == '\0')
        return true;
    std::size_t arg = stringEnd(d, tags, size);
    if (arg == 0)
        return false;

    std::size_t arrayDepth = 0;
    // The tag string holds a NUL before offset arg, so t stays below it.
    for (std::size_t t = tags + 1; d[t] != '\0'; ++t) {
        const std::size_t left = size - arg;  // always a multiple of 4
        switch (zentrel::dump::typeTag(d[t]).size) {
        case OscSize::none:
            break;
        case OscSize::arrayOpen:
            ++arrayDepth;
            break;
        case OscSize::arrayClose:
            if (arrayDepth == 0)
                return false;
            --arrayDepth;
            break;
        case OscSize::four:
            if (left < 4)
                return false;
            arg += 4;
            break;
        case OscSize::eight:
            if (left < 8)
                return false;
            arg += 8;
            break;
        case OscSize::string:
            arg = stringEnd(d, arg, size);
            if (arg == 0)
                return false;
            break;
        case OscSize::blob: {
            if (left < 4)
                return false;
            const std::size_t blobSize = readU32(d + arg);
            if (blobSize > left - 4)
                return false;  // padded size then fits too
            arg += 4 + ((blobSize + 3) & ~std::size_t(3));
            break;
        }
        case OscSize::unknown:
            return false;
        }
    }
    // Bytes after the last argument are accepted, as oscpack ignores them.
    return arrayDepth == 0;
}

bool walkPacket(const char* d, std::size_t size, const std::function<void(const char*, std::size_t)>& onMessage)
{
    if (size == 0 || size % 4 != 0)
        return false;
    if (d[0] != '#') {
        if (!isWellFormedMessage(d, size))
            return false;
        onMessage(d, size);
        return true;
    }
    if (!isWellFramedBundle(d, size))
        return false;

    // Each step consumes at least 4 bytes or closes a bundle, and each bundle's frame is
    // checked once, when the walk reaches it, so the walk is O(size).
    EndStack ends;
    ends.push(size);
    std::size_t pos = bundleHeaderSize;
    while (!ends.empty()) {
        const std::size_t end = ends.top();
        if (pos == end) {
            ends.pop();
            continue;
        }
        // The enclosing frame has been checked: the size field and its element fit.
        const std::size_t elementSize = readU32(d + pos);
        pos += 4;
        const char* element = d + pos;
        if (elementSize > 0 && element[0] == '#') {
            if (!isWellFramedBundle(element, elementSize))
                return false;
            ends.push(pos + elementSize);
            pos += bundleHeaderSize;
        } else {
            if (!isWellFormedMessage(element, elementSize))
                return false;
            onMessage(element, elementSize);
            pos += elementSize;
        }
    }
    return true;
}

}  // namespace ofxOsc
