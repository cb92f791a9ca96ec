#include "OscReader.h"

namespace zentrel::oscwire {
namespace {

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

private:
    // Offset just past the OSC string at pos, or 0 if not terminated before end. oscpack's
    // rule (FindStr4End): a string ends at a 4-byte group whose first or last byte is NUL;
    // the other padding bytes may hold anything.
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
    std::string_view bytes(std::size_t pos, std::size_t end) const
    {
        return std::string_view(reinterpret_cast<const char*>(d + pos), end - pos);
    }
    bool isBundleHeader(std::size_t at, std::size_t size) const
    {
        return size >= bundleHeaderSize && size % 4 == 0 && std::memcmp(d + at, "#bundle", 8) == 0;
    }
    bool element(std::size_t pos, std::size_t end, std::size_t& elementSize);
    bool frame(std::size_t at, std::size_t end);
    bool enterBundle(std::size_t at, std::size_t size, EndStack& ends);
    bool readArguments(Message& m, std::size_t tag, std::size_t arg, std::size_t end);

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
    const std::size_t tags = stringEnd(at, end);
    if (tags == 0)
        return fail("address pattern not terminated", at);
    if (!rules.keepArguments)
        arguments.clear();
    MessageView view;  // filled in place: no copy of it on the way to the handler
    Message& m = view.message;
    m.offset = at;
    m.size = size;
    m.depth = depth;
    m.address = cString(at, tags);
    m.firstArgument = arguments.size();
    if (tags < end) {
        if (d[tags] != ',')
            return fail("type tags not present", tags);
        m.hasTypeTags = true;
        if (d[tags + 1] == 0) {
            // "," alone: OSC readers (oscpack too) look no further
            m.trailing = bytes(tags + 4, end);
        } else {
            const std::size_t arg = stringEnd(tags, end);
            if (arg == 0)
                return fail("type tags not terminated", tags);
            m.typeTags = cString(tags + 1, arg);
            if (!readArguments(m, tags + 1, arg, end))
                return false;
        }
    }
    m.argumentCount = arguments.size() - m.firstArgument;
    if (handler) {
        view.datagram = d;
        view.arguments = arguments.data() + m.firstArgument;
        handler->message(view);
    }
    return true;
}

bool Reader::readArguments(Message& m, std::size_t tag, std::size_t arg, std::size_t end)
{
    std::size_t arrays = 0;
    // The tag string holds a NUL before offset arg, so tag stays below it.
    for (; d[tag] != 0; ++tag) {
        const char t = char(d[tag]);
        const std::size_t left = end - arg;  // a multiple of 4
        std::size_t offset = arg;            // of the value's bytes
        std::size_t size = 0;                // as Argument::size
        switch (typeTag(t).size) {
        case Size::none:
            break;
        case Size::arrayOpen:
            if (++arrays > rules.maxNesting)
                return fail("arrays nested too deep", tag);
            break;
        case Size::arrayClose:
            if (arrays == 0)
                return fail("']' without '['", tag);
            --arrays;
            break;
        case Size::four:
            if (left < 4)
                return fail("argument runs past the end", arg);
            size = 4;
            arg += 4;
            break;
        case Size::eight:
            if (left < 8)
                return fail("argument runs past the end", arg);
            size = 8;
            arg += 8;
            break;
        case Size::string: {
            const std::size_t next = stringEnd(arg, end);
            if (next == 0)
                return fail("string argument not terminated", arg);
            size = cString(arg, next).size();
            arg = next;
            break;
        }
        case Size::blob: {
            if (left < 4)
                return fail("argument runs past the end", arg);
            size = read32(d + arg);
            if (size > left - 4)
                return fail("blob runs past the end", arg);  // the padded size then fits too
            offset = arg + 4;
            arg += 4 + ((size + 3) & ~std::size_t(3));
            break;
        }
        case Size::unknown:
            return fail("unknown type tag", tag);
        }
        // Written in place, not through a copy on the stack.
        Argument& a = arguments.emplace_back();
        a.tag = t;
        a.offset = offset;
        a.size = size;
    }
    if (arrays != 0)
        return fail("'[' without ']'", tag);
    // Bytes after the last argument are accepted, as oscpack ignores them.
    m.trailing = bytes(arg, end);
    return true;
}

// The size field of the bundle element at pos, which must end by end.
bool Reader::element(std::size_t pos, std::size_t end, std::size_t& elementSize)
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
        if (!element(pos, end, elementSize))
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
    arguments.clear();
    Reader reader(d, rules, &handler, arguments, error);
    if (size == 0)
        return reader.fail("empty datagram", 0);
    if (size % 4 != 0)
        return reader.fail("size not a multiple of 4", 0);
    if (d[0] == '#')
        return reader.bundle(size);
    return reader.message(0, size, 0);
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
