#pragma once
// OSC packets cut out of one TCP stream. The first byte tells the framing: END (0xC0) means
// SLIP (RFC 1055, an END after each packet and optionally before it, empty frames ignored),
// anything else a 4-byte big-endian length before each packet. What the framer holds grows
// with the bytes the peer sent, up to one packet; a stream that breaks the framing stops it.
// Errors: feed returns false and error() says why; nothing throws but std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zentrel::oscwire {

class StreamFramer {
public:
    // The largest packet taken from a stream, either framing.
    static constexpr std::size_t maxPacketSize = 262144;
    static constexpr unsigned char slipEnd = 0xC0;
    static constexpr unsigned char slipEsc = 0xDB;
    static constexpr unsigned char slipEscEnd = 0xDC;
    static constexpr unsigned char slipEscEsc = 0xDD;

    enum class Framing { unknown, length, slip };
    enum class Error {
        none,
        zeroLength,       // a length prefix of 0
        lengthOverLimit,  // a length prefix above maxPacketSize
        slipOverLimit,    // a SLIP packet that grew past maxPacketSize
        slipEscape,       // ESC followed by neither ESC_END nor ESC_ESC
    };

    // One packet: its bytes, and how many bytes of the chunk given to feed it ends after.
    using Packet = std::function<void(const unsigned char* data, std::size_t size, std::size_t endInChunk)>;

    // Takes the next bytes of the stream; onPacket gets each packet they complete, in order.
    // False once the stream broke the framing (here or before): nothing more is taken.
    bool feed(const unsigned char* data, std::size_t size, const Packet& onPacket);

    Framing framing() const { return mode; }
    Error error() const { return fault; }
    // The length prefix that was refused (Error::lengthOverLimit).
    std::uint32_t refusedLength() const { return declared; }
    // Whether bytes of a packet not yet complete have arrived (a prefix, part of a packet, a SLIP frame).
    bool midPacket() const { return prefixHave != 0 || !buffer.empty() || escaped; }
    // Storage the framer holds now.
    std::size_t storageBytes() const { return buffer.capacity(); }
    // Gives back storage beyond what the packet in progress holds.
    void shrink();

    // Appends packet framed as framing says (length or SLIP, the SLIP packet between two ENDs).
    static void appendFrame(std::vector<unsigned char>& out, Framing framing, const void* packet, std::size_t size);

    // "length 0", "length 300000 over the 262144-byte limit" and the like; empty without error.
    std::string problem() const;

private:
    bool feedLength(const unsigned char* data, std::size_t size, const Packet& onPacket);
    bool feedSlip(const unsigned char* data, std::size_t size, const Packet& onPacket);
    bool fail(Error error);
    // Appends bytes of the packet in progress, growing the storage with what arrived, at most to limit.
    void append(const unsigned char* data, std::size_t size, std::size_t limit);

    Framing mode = Framing::unknown;
    Error fault = Error::none;
    std::vector<unsigned char> buffer;  // the packet in progress
    unsigned char prefix[4] = {};
    unsigned prefixHave = 0;
    std::uint32_t declared = 0;  // the length of the packet in progress (length framing)
    bool escaped = false;        // SLIP: the last byte was ESC
};

}  // namespace zentrel::oscwire
