#pragma once
// The TCP streams of a capture cut back into the OSC packets they carried. Each direction of a
// connection is a stream of its own, read in sequence order and framed as the recorder frames
// it (oscwire::StreamFramer: a length prefix, or SLIP). A segment past a gap starts its stream
// anew at itself; bytes seen before (a retransmission) are skipped; a SYN, FIN or RST ends the
// stream. Memory: per stream at most one packet, and at most maxStreams streams (the one
// quiet longest is dropped to make room).
// Errors: add returns false when a segment broke its stream's framing (problem() says how);
// the stream's later bytes are left out until it starts anew.

#include "Ipv4Tcp.h"
#include "OscStreamFramer.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace zentrel::dump {

class TcpReassembly {
public:
    static constexpr std::size_t maxStreams = 4096;

    struct Packet {
        RawEndpoint source;
        RawEndpoint destination;
        oscwire::StreamFramer::Framing framing = oscwire::StreamFramer::Framing::unknown;
        std::vector<unsigned char> bytes;
        RawTime time;              // of the segment that completed it
        std::uint64_t number = 0;  // that segment's record number
    };

    // Takes one segment, captured at time as record number; the packets it completes join the queue in order.
    bool add(const ParsedSegment& segment, const RawTime& time, std::uint64_t number);
    bool ready() const { return !queue.empty(); }
    // The oldest packet completed and not yet taken; ready() must hold.
    Packet take();
    const std::string& problem() const { return lastProblem; }

private:
    // Source address and port, destination address and port; an IPv4 address as ::ffff:a.b.c.d.
    using Address = std::array<unsigned char, 16>;
    using Key = std::tuple<Address, std::uint16_t, Address, std::uint16_t>;
    static Key keyOf(const ParsedSegment& segment);
    struct Stream {
        oscwire::StreamFramer framer;
        std::uint32_t next = 0;  // the sequence number of the next byte expected
        bool broken = false;     // the framing broke: its bytes are left out
        std::uint64_t lastUse = 0;
    };
    Stream& streamOf(const Key& key);

    std::map<Key, Stream> streams;
    std::deque<Packet> queue;
    std::uint64_t uses = 0;
    std::string lastProblem;
};

}  // namespace zentrel::dump
