/*
 * Follows each direction of a TCP connection by sequence number and passes its new bytes to a
 * framer, which cuts them into packets. add() finds or starts the stream, trims bytes already
 * seen, and queues the packets completed; take() hands them out oldest first. Segments are handled
 * in the order given, and none is held back to wait for a missing one.
 */
#include "TcpReassembly.h"

#include <algorithm>
#include <cstring>

namespace zentrel::dump {

namespace {
std::array<unsigned char, 16> addressOf(const RawEndpoint& endpoint)
{
    std::array<unsigned char, 16> a{};
    if (endpoint.ipv6) {
        std::memcpy(a.data(), endpoint.address6, a.size());
    } else {
        a[10] = a[11] = 0xff;
        // The first octet is in the top bits: 0x01020304 gives 1, 2, 3, 4.
        for (int i = 0; i < 4; ++i)
            a[12 + i] = static_cast<unsigned char>(endpoint.address >> (24 - 8 * i));
    }
    return a;
}
}  // namespace

TcpReassembly::Key TcpReassembly::keyOf(const ParsedSegment& segment)
{
    return {addressOf(segment.source), segment.source.port, addressOf(segment.destination), segment.destination.port};
}

TcpReassembly::Stream& TcpReassembly::streamOf(const Key& key)
{
    auto found = streams.find(key);
    if (found == streams.end()) {
        // Room is made before the insertion, so the new stream cannot be the one dropped. The scan
        // over all streams runs only when the map is full.
        if (streams.size() >= maxStreams)
            streams.erase(std::min_element(streams.begin(), streams.end(),
                [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
        found = streams.emplace(key, Stream{}).first;
    }
    found->second.lastUse = ++uses;
    return found->second;
}

bool TcpReassembly::add(const ParsedSegment& segment, const RawTime& time, std::uint64_t number)
{
    const Key key = keyOf(segment);
    const std::uint8_t flags = segment.tcp.flags;
    if (flags & (RawTcp::syn | RawTcp::rst)) {
        streams.erase(key);
        if (flags & RawTcp::syn) {
            Stream& fresh = streamOf(key);
            // A SYN takes up one sequence number itself, so the first data byte is one further on.
            fresh.next = segment.tcp.sequence + 1;
        }
        return true;
    }
    bool good = true;
    if (segment.payloadSize != 0) {
        // Asked before streamOf(), which would create the entry.
        const bool known = streams.count(key) != 0;
        Stream& stream = streamOf(key);
        // The signed difference survives the wrap at 2^32: with next at 10 and a sequence of
        // 0xFFFFFFF6, the segment is 20 behind.
        const auto behind = static_cast<std::int32_t>(stream.next - segment.tcp.sequence);
        const unsigned char* bytes = segment.payload;
        std::size_t size = segment.payloadSize;
        if (!known || behind < 0) {
            // New to this reading, or past a gap: the stream starts anew here.
            stream = Stream{};
            // The reset also cleared lastUse, and a zero there would make this stream the first to
            // be dropped.
            stream.lastUse = ++uses;
            stream.next = segment.tcp.sequence;
        } else if (behind > 0) {
            // With next at 1500, a segment of 200 bytes at 1400 loses its first 100, and next
            // moves on to 1600. A segment seen in full shrinks to nothing.
            const std::size_t seen = static_cast<std::size_t>(behind);
            bytes += std::min(seen, size);
            size -= std::min(seen, size);
        }
        // Advanced for a broken stream too, so that a later gap is still noticed and starts it
        // anew.
        stream.next += static_cast<std::uint32_t>(size);
        if (!stream.broken && size != 0) {
            // One segment may complete several packets or none; those queued before the framing
            // breaks stay in the queue.
            good = stream.framer.feed(bytes, size, [&](const unsigned char* data, std::size_t n, std::size_t) {
                Packet packet;
                packet.source = segment.source;
                packet.destination = segment.destination;
                packet.framing = stream.framer.framing();
                packet.bytes.assign(data, data + n);
                packet.time = time;
                packet.number = number;
                queue.push_back(std::move(packet));
            });
            if (!good) {
                stream.broken = true;
                lastProblem = stream.framer.problem();
            }
            stream.framer.shrink();
        }
    }
    // Done last, because a FIN segment can carry the stream's final bytes.
    if (flags & RawTcp::fin)
        streams.erase(key);
    return good;
}

TcpReassembly::Packet TcpReassembly::take()
{
    Packet packet = std::move(queue.front());
    queue.pop_front();
    return packet;
}

}  // namespace zentrel::dump
