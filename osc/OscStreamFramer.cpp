/*
 * Cuts packets out of a byte stream that arrives in chunks of any size. The first chunk with bytes
 * fixes the framing, and later calls go on in the same decoder from the state the members hold, so
 * a prefix, a packet or an escape pair may be split between chunks. Completed packets go straight
 * to the callback. The first error is stored and ends decoding for good, as nothing here resets
 * it.
 */
#include "OscStreamFramer.h"

#include <algorithm>
#include <cstring>

namespace zentrel::oscwire {

bool StreamFramer::feed(const unsigned char* data, std::size_t size, const Packet& onPacket)
{
    if (fault != Error::none)
        return false;
    // Must come before data[0] is read; an empty chunk also leaves the framing undecided.
    if (size == 0)
        return true;
    // The two framings can't be confused: a length prefix starting with 0xC0 would be at least
    // 3221225472, far over maxPacketSize.
    if (mode == Framing::unknown)
        mode = data[0] == slipEnd ? Framing::slip : Framing::length;
    return mode == Framing::slip ? feedSlip(data, size, onPacket) : feedLength(data, size, onPacket);
}

bool StreamFramer::fail(Error error)
{
    fault = error;
    return false;
}

void StreamFramer::append(const unsigned char* data, std::size_t size, std::size_t limit)
{
    const std::size_t wanted = buffer.size() + size;
    // Doubling keeps the byte-by-byte SLIP appends cheap, and limit caps it: with capacity 100,
    // wanted 101 and limit 150, 150 is reserved. Callers make sure that wanted never exceeds
    // limit.
    if (wanted > buffer.capacity())
        buffer.reserve(std::min(limit, std::max(wanted, 2 * buffer.capacity())));
    buffer.insert(buffer.end(), data, data + size);
}

bool StreamFramer::feedLength(const unsigned char* data, std::size_t size, const Packet& onPacket)
{
    std::size_t at = 0;
    while (at < size) {
        // prefixHave stays 4 while the packet's bytes arrive, so later chunks skip this block.
        if (prefixHave < 4) {
            const std::size_t take = std::min<std::size_t>(4 - prefixHave, size - at);
            std::memcpy(prefix + prefixHave, data + at, take);
            prefixHave += static_cast<unsigned>(take);
            at += take;
            if (prefixHave < 4)
                break;
            declared = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 | std::uint32_t{prefix[2]} << 8
                | prefix[3];
            if (declared == 0)
                return fail(Error::zeroLength);
            if (declared > maxPacketSize)
                return fail(Error::lengthOverLimit);
        }
        // At least 1 here, since declared is not 0 and a full buffer is emptied at once. If the
        // chunk ended with the prefix, take is 0 and nothing is appended.
        const std::size_t missing = declared - buffer.size();
        const std::size_t take = std::min(missing, size - at);
        if (buffer.empty() && take == declared) {
            // The whole packet lies in this chunk: handed on in place.
            at += take;
            prefixHave = 0;
            onPacket(data + at - take, take, at);
            continue;
        }
        append(data + at, take, declared);
        at += take;
        if (buffer.size() == declared) {
            prefixHave = 0;
            onPacket(buffer.data(), buffer.size(), at);
            // Only after the callback, which reads the packet from this buffer.
            buffer.clear();
        }
    }
    return true;
}

bool StreamFramer::feedSlip(const unsigned char* data, std::size_t size, const Packet& onPacket)
{
    for (std::size_t at = 0; at < size; ++at) {
        unsigned char byte = data[at];
        if (escaped) {
            escaped = false;
            if (byte == slipEscEnd)
                byte = slipEnd;
            else if (byte == slipEscEsc)
                byte = slipEsc;
            else
                return fail(Error::slipEscape);
        } else if (byte == slipEnd) {
            if (!buffer.empty()) {
                onPacket(buffer.data(), buffer.size(), at + 1);
                buffer.clear();
            }
            continue;  // an empty frame is no packet
        } else if (byte == slipEsc) {
            escaped = true;
            continue;
        }
        // Counts decoded bytes, an escape pair as one. A packet of exactly maxPacketSize passes,
        // because its END is handled above.
        if (buffer.size() == maxPacketSize)
            return fail(Error::slipOverLimit);
        append(&byte, 1, maxPacketSize);
    }
    return true;
}

void StreamFramer::appendFrame(std::vector<unsigned char>& out, Framing framing, const void* packet, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(packet);
    // Framing::unknown gets a length prefix too; 300 bytes are preceded by 00 00 01 2C.
    if (framing != Framing::slip) {
        const auto n = static_cast<std::uint32_t>(size);
        out.insert(out.end(),
            {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
        out.insert(out.end(), bytes, bytes + size);
        return;
    }
    // The leading END lets feed recognise SLIP from the first byte. The bytes 01 C0 go out as C0
    // 01 DB DC C0.
    out.push_back(slipEnd);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == slipEnd) {
            out.push_back(slipEsc);
            out.push_back(slipEscEnd);
        } else if (bytes[i] == slipEsc) {
            out.push_back(slipEsc);
            out.push_back(slipEscEsc);
        } else {
            out.push_back(bytes[i]);
        }
    }
    out.push_back(slipEnd);
}

void StreamFramer::shrink()
{
    // Swapped with a new vector because clear() would keep the capacity.
    if (buffer.empty())
        std::vector<unsigned char>().swap(buffer);
}

std::string StreamFramer::problem() const
{
    const std::string limit = std::to_string(maxPacketSize) + "-byte limit";
    switch (fault) {
    case Error::none:
        return {};
    case Error::zeroLength:
        return "length 0";
    case Error::lengthOverLimit:
        return "length " + std::to_string(declared) + " over the " + limit;
    case Error::slipOverLimit:
        return "slip packet over the " + limit;
    case Error::slipEscape:
        return "slip escape not followed by 0xdc or 0xdd";
    }
    return {};
}

}  // namespace zentrel::oscwire
