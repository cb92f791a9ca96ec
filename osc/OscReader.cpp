#include "OscReader.h"
#include "OscStringScan.h"

#include <array>

namespace zentrel::oscwire {
namespace {

using detail::StringScan;

// Ends (offsets) of the bundles being read; spills to the heap only for deep nesting.
class EndStack {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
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

// The bytes a tag's value takes when that is fixed (0, 4 or 8); variable for s S b [ ] and
// the unknown tags.
constexpr unsigned char variable = 0xFF;
constexpr std::array<unsigned char, 256> makeFixedWidths()
{
    std::array<unsigned char, 256> widths{};
    for (int c = 0; c < 256; ++c) {
        const Size size = typeTag(static_cast<char>(c)).size;
        widths[std::size_t(c)] = size == Size::none ? 0 : size == Size::four ? 4 : size == Size::eight ? 8 : variable;
    }
    return widths;
}
constexpr std::array<unsigned char, 256> fixedWidths = makeFixedWidths();

// Reading state of one datagram; each step either consumes bytes or fails.
class Reader {
public:
    Reader(const unsigned char* d, const ReadRules& rules, PacketHandler* handler, std::vector<Argument>& arguments,
        ReadError& error)
        : d(d), rules(rules), handler(handler), arguments(arguments), error(error)
    {
    }

    bool message(std::size_t at, std::size_t size, std::size_t depth);
    bool bundle(std::size_t size);
    bool fail(const char* why, std::size_t at)
    {
        error.reason = why;
        error.offset = at;
        return false;
    }
    // A message has set the argument list (its arguments, or those up to a faulty one).
    bool listed = false;

private:
    StringScan scanString(std::size_t pos, std::size_t end) const { return detail::scanString(d, pos, end); }
    std::string_view bytes(std::size_t pos, std::size_t end) const
    {
        return std::string_view(reinterpret_cast<const char*>(d + pos), end - pos);
    }
    bool isBundleHeader(std::size_t at, std::size_t size) const
    {
        return size >= bundleHeaderSize && size % 4 == 0 && std::memcmp(d + at, "#bundle", 8) == 0;
    }
    // The size field of the bundle element at pos, which must end by end.
    bool element(std::size_t pos, std::size_t end, std::size_t& elementSize)
    {
        if (end - pos < 4)
            return fail("bundle element size missing", pos);
        elementSize = read32(d + pos);
        if (elementSize % 4 != 0)
            return fail("bundle element size not a multiple of 4", pos);
        if (elementSize > end - pos - 4)
            return fail("bundle element runs past its bundle", pos);
        return true;
    }
    bool frame(std::size_t at, std::size_t end);
    bool enterBundle(std::size_t at, std::size_t size, EndStack& ends);
    bool readArguments(std::size_t first, std::size_t tags, std::size_t count, std::size_t arg, std::size_t end,
        std::string_view& trailing);
    // Fails with the argument list cut back to its first kept entries.
    bool drop(std::size_t kept, const char* why, std::size_t at)
    {
        arguments.resize(kept);
        return fail(why, at);
    }
    [[gnu::noinline]] bool runsPastTheEnd(
        std::size_t first, std::size_t tags, std::size_t k, std::size_t arg, std::size_t end);
    bool variableArgument(char t, std::size_t tag, std::size_t& arg, std::size_t end, std::size_t& arrays,
        std::size_t& offset, std::size_t& size);

    const unsigned char* d;
    const ReadRules& rules;
    PacketHandler* handler;  // none: only checks
    std::vector<Argument>& arguments;
    ReadError& error;
};

bool Reader::message(std::size_t at, std::size_t size, std::size_t depth)
{
    if (size == 0)
        return fail("empty message", at);
    const std::size_t end = at + size;
    const StringScan address = scanString(at, end);
    if (address.next == 0)
        return fail("address pattern not terminated", at);
    const std::size_t tags = address.next;
    // This message's arguments follow the earlier ones' (kept) or take their place. The list
    // is sized once, to one argument a tag (cut back where reading stops): messages alike
    // leave its length as it was.
    const std::size_t first = rules.keepArguments ? arguments.size() : 0;
    listed = true;
    bool hasTypeTags = false;
    std::string_view typeTags, trailing;
    if (tags < end) {
        if (d[tags] != ',')
            return drop(first, "type tags not present", tags);
        hasTypeTags = true;
        if (d[tags + 1] == 0) {
            // "," alone: OSC readers (oscpack too) look no further
            trailing = bytes(tags + 4, end);
        } else {
            const StringScan tagScan = scanString(tags, end);
            if (tagScan.next == 0)
                return drop(first, "type tags not terminated", tags);
            typeTags = std::string_view(reinterpret_cast<const char*>(d + tags + 1), tagScan.length - 1);
            if (!readArguments(first, tags + 1, typeTags.size(), tagScan.next, end, trailing))
                return false;
        }
    }
    if (typeTags.empty())
        arguments.resize(first);
    if (handler) {
        // Built whole, in place: no zeroing of it first, no copy of it on the way to the handler.
        const MessageView view{d,
            Message{at, size, depth, std::string_view(reinterpret_cast<const char*>(d + at), address.length),
                hasTypeTags, typeTags, first, arguments.size() - first, trailing},
            arguments.data() + first};
        handler->message(view);
    }
    return true;
}

// The arguments of the count tags at tags, whose values start at arg, into the list from
// first on; trailing gets the bytes after them.
bool Reader::readArguments(std::size_t first, std::size_t tags, std::size_t count, std::size_t arg, std::size_t end,
    std::string_view& trailing)
{
    arguments.resize(first + count);  // one argument for each tag
    // Locals, in registers whatever the byte stores below might alias.
    Argument* const out = arguments.data() + first;
    const unsigned char* const data = d;
    std::size_t arrays = 0;
    for (std::size_t k = 0;;) {
        // A run of tags of a fixed width (i f ...; most messages hold only those): their
        // arguments laid out without a check, then checked at once against the end.
        const std::size_t run = k, runStart = arg;
        for (; k < count; ++k) {
            const char t = char(data[tags + k]);
            const std::size_t size = fixedWidths[static_cast<unsigned char>(t)];
            if (size == variable)
                break;
            out[k].tag = t;
            out[k].offset = arg;
            out[k].size = size;
            arg += size;
        }
        if (arg - runStart > end - runStart)
            return runsPastTheEnd(first, tags, run, runStart, end);
        if (k == count)
            break;
        // Then one tag of another kind.
        const char t = char(data[tags + k]);
        std::size_t offset = arg;  // of the value's bytes
        std::size_t size = 0;      // as Argument::size
        if (!variableArgument(t, tags + k, arg, end, arrays, offset, size)) {
            arguments.resize(first + k);
            return false;
        }
        out[k].tag = t;
        out[k].offset = offset;
        out[k].size = size;
        ++k;
    }
    if (arrays != 0)
        return fail("'[' without ']'", tags + count);
    // Bytes after the last argument are accepted, as oscpack ignores them.
    trailing = bytes(arg, end);
    return true;
}

// Fails at the first of the run of fixed-width tags from tag k whose value, at arg on, runs
// past end (there is one).
bool Reader::runsPastTheEnd(std::size_t first, std::size_t tags, std::size_t k, std::size_t arg, std::size_t end)
{
    for (;; ++k) {
        const std::size_t size = fixedWidths[d[tags + k]];
        if (end - arg < size)  // end - arg: a multiple of 4
            return drop(first + k, "argument runs past the end", arg);
        arg += size;
    }
}

// An argument of a tag without a fixed width at tag: its value at arg, which moves past it.
bool Reader::variableArgument(char t, std::size_t tag, std::size_t& arg, std::size_t end, std::size_t& arrays,
    std::size_t& offset, std::size_t& size)
{
    const std::size_t left = end - arg;  // a multiple of 4
    size = 0;
    switch (typeTag(t).size) {
    case Size::arrayOpen:
        if (++arrays > rules.maxNesting)
            return fail("arrays nested too deep", tag);
        return true;
    case Size::arrayClose:
        if (arrays == 0)
            return fail("']' without '['", tag);
        --arrays;
        return true;
    case Size::string: {
        const StringScan s = scanString(arg, end);
        if (s.next == 0)
            return fail("string argument not terminated", arg);
        size = s.length;
        arg = s.next;
        return true;
    }
    case Size::blob:
        if (left < 4)
            return fail("argument runs past the end", arg);
        size = read32(d + arg);
        if (size > left - 4)
            return fail("blob runs past the end", arg);  // the padded size then fits too
        offset = arg + 4;
        arg += 4 + ((size + 3) & ~std::size_t(3));
        return true;
    default:
        return fail("unknown type tag", tag);
    }
}

// The element sizes of the bundle whose elements lie in [at, end); elements not looked into.
bool Reader::frame(std::size_t at, std::size_t end)
{
    for (std::size_t pos = at, size = 0; pos < end; pos += 4 + size)
        if (!element(pos, end, size))
            return false;
    return true;
}

bool Reader::enterBundle(std::size_t at, std::size_t size, EndStack& ends)
{
    if (!isBundleHeader(at, size))
        return fail("not a bundle header", at);
    if (ends.size() >= rules.maxNesting)
        return fail("bundles nested too deep", at);
    if (rules.framesFirst && !frame(at + bundleHeaderSize, at + size))
        return false;
    if (handler)
        handler->bundleStart(ends.size(), read64(d + at + 8));
    ends.push(at + size);
    return true;
}

bool Reader::bundle(std::size_t size)
{
    // Each step consumes at least 4 bytes or closes a bundle, and each bundle's frame is
    // checked at most twice, so reading is O(size).
    EndStack ends;
    if (!enterBundle(0, size, ends))
        return false;
    std::size_t pos = bundleHeaderSize;
    while (!ends.empty()) {
        const std::size_t end = ends.top();
        if (pos == end) {
            ends.pop();
            if (handler)
                handler->bundleEnd(ends.size());
            continue;
        }
        std::size_t elementSize = 0;
        if (rules.framesFirst)
            elementSize = read32(d + pos);  // checked with the bundle's frame
        else if (!element(pos, end, elementSize))
            return false;
        pos += 4;
        if (elementSize > 0 && d[pos] == '#') {
            if (!enterBundle(pos, elementSize, ends))
                return false;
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

bool readPacket(const void* data, std::size_t size, const ReadRules& rules, PacketHandler& handler,
    std::vector<Argument>& arguments, ReadError& error)
{
    const auto* d = static_cast<const unsigned char*>(data);
    // Kept arguments start from an empty list. Otherwise each message's replace the last's in
    // a list kept at its length where it can be: emptied here only if no message set it.
    if (rules.keepArguments)
        arguments.clear();
    Reader reader(d, rules, &handler, arguments, error);
    bool whole = false;
    if (size == 0)
        whole = reader.fail("empty datagram", 0);
    else if (size % 4 != 0)
        whole = reader.fail("size not a multiple of 4", 0);
    else
        whole = d[0] == '#' ? reader.bundle(size) : reader.message(0, size, 0);
    if (!reader.listed)
        arguments.clear();
    return whole;
}

bool readMessage(
    const void* data, std::size_t size, std::vector<Argument>& arguments, MessageView& view, ReadError& error)
{
    struct One : PacketHandler {
        MessageView& view;
        explicit One(MessageView& view) : view(view) { }
        void message(const MessageView& m) override { view = m; }
    } one(view);
    if (size > 0 && static_cast<const unsigned char*>(data)[0] == '#') {
        error = ReadError{"a bundle, not a message", 0};
        return false;
    }
    return readPacket(data, size, recorderRules, one, arguments, error);
}

bool walkPacket(const char* data, std::size_t size, const std::function<void(const char*, std::size_t)>& onMessage)
{
    struct Slices : PacketHandler {
        const std::function<void(const char*, std::size_t)>& onMessage;
        explicit Slices(const std::function<void(const char*, std::size_t)>& f) : onMessage(f) { }
        void message(const MessageView& m) override
        {
            onMessage(reinterpret_cast<const char*>(m.datagram + m.message.offset), m.message.size);
        }
    } slices(onMessage);
    std::vector<Argument> arguments;
    ReadError error;
    return readPacket(data, size, recorderRules, slices, arguments, error);
}

bool isWellFormedMessage(const char* data, std::size_t size)
{
    if (size % 4 != 0)
        return false;
    std::vector<Argument> arguments;
    ReadError error;
    Reader reader(reinterpret_cast<const unsigned char*>(data), recorderRules, nullptr, arguments, error);
    return reader.message(0, size, 0);
}

}  // namespace zentrel::oscwire
