// Raw capture files for the dump tool tests, written with the recorder's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RawCaptureWriter.h"
#include "osc/OscOutboundPacketStream.h"

namespace testsupport {

struct CapturedDatagram {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    uint16_t port = 0;             // destination
    uint32_t sender = 0x7f000001;  // 127.0.0.1
    uint16_t senderPort = 4000;
    std::string payload;
    uint32_t originalSize = 0;  // more than the payload: the capture holds only part of it
};

// Writes the datagrams as a pcap file; "" or the writer's error.
inline std::string writeCapture(const std::string& path, const std::vector<CapturedDatagram>& datagrams)
{
    zentrel::dump::RawCaptureWriter writer;
    if (!writer.create(path))
        return writer.getLastError();
    for (const CapturedDatagram& c : datagrams) {
        zentrel::dump::RawDatagram d;
        d.received = {c.seconds, c.nanoseconds};
        d.source = {c.sender, c.senderPort};
        d.destination = {0x7f000001, c.port};
        d.size = uint32_t(c.payload.size());
        d.originalSize = c.originalSize;
        writer.write(d, reinterpret_cast<const unsigned char*>(c.payload.data()));
    }
    writer.close();
    return writer.good() ? std::string() : writer.getLastError();
}

// An OSC datagram built by a function of an oscpack stream.
template <typename Build> std::string oscDatagram(Build build)
{
    static char buf[65536];
    osc::OutboundPacketStream p(buf, sizeof buf);
    build(p);
    return std::string(p.Data(), p.Size());
}

}  // namespace testsupport
