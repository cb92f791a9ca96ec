// Raw capture files for the dump tool tests, written with the recorder's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "Ipv4Udp.h"
#include "RawCaptureWriter.h"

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

// One IPv4 + UDP packet as it appears in a raw IPv4 capture.
using UdpFrame = std::vector<unsigned char>;

// 127.0.0.1:4000 -> 127.0.0.1:port carrying payload, headers as the recorder writes them.
inline UdpFrame ipv4UdpFrame(const std::string& payload, uint16_t port)
{
    UdpFrame f(28 + payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 28);
    zentrel::dump::writeIpv4UdpHeader(
        f.data(), {0x7f000001, 4000}, {0x7f000001, port}, f.data() + 28, payload.size(), payload.size());
    return f;
}

// The IPv4 header checksum again, after a change to the header.
inline void refreshIpv4Checksum(UdpFrame& f)
{
    f[10] = f[11] = 0;
    const uint16_t c = zentrel::dump::finishChecksum(zentrel::dump::onesComplementAdd(0, f.data(), 20));
    f[10] = uint8_t(c >> 8);
    f[11] = uint8_t(c);
}

// Writes the frames as a raw IPv4 pcap file (one ms apart, from 1 s); "" or libpcap's error.
inline std::string writeFrames(const std::string& path, const std::vector<UdpFrame>& frames)
{
    pcap_t* dead = pcap_open_dead(DLT_IPV4, 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    std::string error = d ? std::string() : std::string(pcap_geterr(dead));
    for (size_t i = 0; d && i < frames.size(); ++i) {
        pcap_pkthdr h{};
        h.ts.tv_sec = 1;
        h.ts.tv_usec = suseconds_t(i * 1000);
        h.len = h.caplen = bpf_u_int32(frames[i].size());
        pcap_dump(reinterpret_cast<u_char*>(d), &h, frames[i].data());
    }
    if (d)
        pcap_dump_close(d);
    pcap_close(dead);
    return error;
}

}  // namespace testsupport
