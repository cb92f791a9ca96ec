#pragma once
// The bounds-checked reader of OSC datagrams: messages, bundles (nested too) and every
// argument, in one pass. The recorder takes what it accepts and the tools show what it
// found; what it refuses it describes with a reason and the offset where it stopped.
// Errors: readPacket() returns false and fills ReadError; nothing throws (except
// std::bad_alloc), nothing recurses.

#include "OscTags.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace zentrel::oscwire {

constexpr std::size_t bundleHeaderSize = 16;  // "#bundle\0" + time tag

// Big-endian words, as OSC sends them.
constexpr std::uint32_t read32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

constexpr std::uint64_t read64(const unsigned char* p)
{
    return (std::uint64_t(read32(p)) << 32) | read32(p + 4);
}

struct Argument {
    char tag = 0;            // a known tag: i h f d s S b c t r m T F N I [ ]
    std::size_t offset = 0;  // of the value's bytes in the datagram (b: of the blob data)
    std::size_t size = 0;    // s S: length up to the first NUL; b: blob length; else 0, 4 or 8
};

// The value of one argument read from the datagram's bytes, for visitTag().
class ArgumentSource {
public:
    constexpr ArgumentSource(const unsigned char* datagram, const Argument& a)
        : p(datagram + a.offset), size(a.size) { }
    constexpr std::int32_t int32() const { return std::int32_t(read32(p)); }
    constexpr std::int64_t int64() const { return std::int64_t(read64(p)); }
    float float32() const { return bitsAs<float>(read32(p)); }
    double float64() const { return bitsAs<double>(read64(p)); }
    constexpr std::uint32_t character() const { return read32(p); }
    std::string_view string() const { return bytes(); }
    std::string_view symbol() const { return bytes(); }
    std::string_view blob() const { return bytes(); }
    constexpr std::uint64_t timeTag() const { return read64(p); }
    constexpr std::uint32_t rgba() const { return read32(p); }
    constexpr std::uint32_t midi() const { return read32(p); }

private:
    template <typename Real, typename Bits> static Real bitsAs(Bits bits)
    {
        Real r;
        std::memcpy(&r, &bits, sizeof r);
        return r;
    }
    std::string_view bytes() const { return std::string_view(reinterpret_cast<const char*>(p), size); }

    const unsigned char* p;
    std::size_t size;
};

// Calls the visitor's member for the argument's tag with its value (see visitTag()).
template <typename Visitor> void visitArgument(const unsigned char* datagram, const Argument& a, Visitor& visitor)
{
    ArgumentSource source(datagram, a);
    visitTag(a.tag, source, visitor);
}

struct Message {
    std::size_t offset = 0;  // of the message in the datagram
    std::size_t size = 0;
    std::size_t depth = 0;          // bundles around it
    std::string_view address;       // the address pattern up to its first NUL
    bool hasTypeTags = false;       // false: the message ends after its address
    std::string_view typeTags;      // the tags after the comma
    std::size_t firstArgument = 0;  // in the reader's argument list
    std::size_t argumentCount = 0;
    std::string_view trailing;  // bytes after the last argument, which OSC readers skip
};

// One message as the reader found it; valid while the handler runs.
struct MessageView {
    const unsigned char* datagram = nullptr;
    Message message;
    const Argument* arguments = nullptr;  // message.argumentCount of them

    template <typename Visitor> void visitArguments(Visitor& visitor) const
    {
        for (std::size_t k = 0; k < message.argumentCount; ++k) {
            // The common tags first, without the switch.
            const Argument& a = arguments[k];
            if (a.tag == 'f')
                visitor.float32(ArgumentSource(datagram, a).float32());
            else if (a.tag == 'i')
                visitor.int32(ArgumentSource(datagram, a).int32());
            else
                visitArgument(datagram, a, visitor);
        }
    }
};

class PacketHandler {
public:
    virtual ~PacketHandler() = default;
    virtual void bundleStart(std::size_t /*depth*/, std::uint64_t /*timeTag*/) { }
    virtual void bundleEnd(std::size_t /*depth*/) { }
    virtual void message(const MessageView& message) = 0;
};

struct ReadRules {
    // Deepest nesting of bundles, and of arrays in a message, that is read.
    std::size_t maxNesting = SIZE_MAX;
    // Checks the whole frame of each bundle (its element sizes) before reading its elements.
    bool framesFirst = false;
    // Keeps the arguments of every message in the list; otherwise each message's replace the last's.
    bool keepArguments = false;
};

// The recorder's rules: every depth, a bundle's frame before its messages.
inline constexpr ReadRules recorderRules{SIZE_MAX, true, false};
// The tools' rules: up to 64 levels, errors where a reader going forward meets them.
inline constexpr ReadRules displayRules{64, false, true};

struct ReadError {
    const char* reason = "";  // "unknown type tag", ...
    std::size_t offset = 0;   // where in the datagram
};

// Reads [data, data + size), handing each bundle and message to handler in datagram order
// up to the first malformed element; true if there is none. arguments is reused.
bool readPacket(const void* data, std::size_t size, const ReadRules& rules, PacketHandler& handler,
    std::vector<Argument>& arguments, ReadError& error);

// A datagram that is one message (not a bundle), read by the recorder's rules into view,
// whose arguments then lie in arguments; false if it is anything else.
bool readMessage(
    const void* data, std::size_t size, std::vector<Argument>& arguments, MessageView& view, ReadError& error);

// The recorder's rules, handing on the bytes of each message; true if the datagram is whole.
bool walkPacket(
    const char* data, std::size_t size, const std::function<void(const char* message, std::size_t size)>& onMessage);

// True if [data, data+size) is one message that the recorder's rules accept (and that
// oscpack's ReceivedMessage walks safely).
bool isWellFormedMessage(const char* data, std::size_t size);

}  // namespace zentrel::oscwire
