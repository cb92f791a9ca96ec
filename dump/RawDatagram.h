#pragma once
// One received UDP datagram as the raw capture keeps it, and a batch of them:
// the receive threads append into a batch, the writer side writes it out.
// Errors: none here; RawBatch only grows its buffers (std::bad_alloc as any container).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentrel::dump {

// Wall-clock time, nanoseconds since 1970-01-01 00:00:00 UTC.
struct RawTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 .. 999 999 999
};

// An IPv4 address with the first octet in the most significant byte (as IpEndpointName), or with
// ipv6 set an IPv6 address in network order, and a port.
struct RawEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool ipv6 = false;
    unsigned char address6[16] = {};
};

// A TCP segment of a stream the recorder reassembled, synthesised for the capture; flags 0: a UDP datagram.
struct RawTcp {
    static constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgement = 0;
    std::uint8_t flags = 0;
};

// Metadata of one datagram (or TCP segment); its payload lives in the batch at [offset, offset + size).
struct RawDatagram {
    RawTime received;         // kernel receive time (SO_TIMESTAMPNS)
    RawEndpoint source;       // the sender
    RawEndpoint destination;  // local address the datagram was sent to (IP_PKTINFO) and the recorder's port
    std::size_t offset = 0;
    std::uint32_t size = 0;          // payload bytes stored
    std::uint32_t originalSize = 0;  // payload bytes the datagram had; more than size when the receive cut it
    RawTcp tcp;                      // a TCP segment when its flags are set
};

// Datagrams and their payloads in two flat buffers. Appending allocates only when a batch
// grows past every earlier size (clear keeps the capacity), never once per datagram.
// Not thread-safe: the owner serialises appends (e.g. under the lock that guards the swap).
class RawBatch {
public:
    // Room for this many datagrams and payload bytes without allocating.
    void reserve(std::size_t datagrams, std::size_t payloadBytes);

    // Copies one payload of size bytes; originalSize below size counts as size. Sets offset and sizes.
    void append(RawDatagram meta, const void* payload, std::size_t size, std::size_t originalSize = 0);

    void clear();
    void swap(RawBatch& other) noexcept;
    // Keeps the first count datagrams and their payloads, and no payload bytes after them;
    // nothing when there are fewer.
    void truncate(std::size_t count);

    // Bytes the two buffers hold allocated (capacity, not size).
    std::size_t storageBytes() const;
    // What growFor(size) allocates afresh (0: an append of size bytes fits as it is).
    std::size_t growthBound(std::size_t size) const;
    // Room for one more datagram of size bytes, growing each full buffer to twice its size (or more).
    void growFor(std::size_t size);

    bool empty() const { return datagrams.empty(); }
    std::size_t count() const { return datagrams.size(); }
    std::size_t payloadBytes() const { return bytes.size(); }
    const RawDatagram& operator[](std::size_t i) const { return datagrams[i]; }
    const unsigned char* payload(const RawDatagram& d) const { return bytes.data() + d.offset; }

private:
    std::vector<RawDatagram> datagrams;
    std::vector<unsigned char> bytes;
};

}  // namespace zentrel::dump
