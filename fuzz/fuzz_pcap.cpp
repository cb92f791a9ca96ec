// The raw capture reader on arbitrary file content, through libpcap from a memory
// stream, and the IPv4 + UDP header parser on arbitrary packets. Every payload the
// reader hands out must lie in readable memory and agree with its sizes; a header
// written for a payload must parse back to the same endpoints and sizes.

#include "Ipv4Udp.h"
#include "OscStreamFramer.h"
#include "RawCaptureReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zentrel::dump;

namespace {

// Reads each byte of a payload, so that ASan sees one outside its buffer.
unsigned touch(const unsigned char* data, std::size_t size)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += data[i];
    return sum;
}

void readCapture(const std::uint8_t* data, std::size_t size)
{
    captureFileKind(data, size);
    if (size == 0)
        return;
    FILE* file = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file)
        return;
    RawCaptureReader reader;
    if (!reader.open(file))
        return;
    RawCaptureRecord record;
    // Every record takes at least its 16-byte header from the input; a TCP segment may carry a packet in
    // every few bytes of it. A segment that completes no packet is taken in without a record of its own, and the
    // packets one completes all carry its number: numbers rise, but for those.
    std::uint64_t lastNumber = 0;
    for (std::size_t records = 0;; ++records) {
        if (records > size / 4 + 2)
            std::abort();
        RawCaptureReader::Status status = reader.next(record);
        if (status == RawCaptureReader::Status::End)
            break;
        if (status == RawCaptureReader::Status::Error) {
            if (reader.getLastError().empty() || reader.next(record) != RawCaptureReader::Status::End)
                std::abort();
            break;
        }
        if (record.number == 0
            || record.payloadSize > (record.tcp ? zentrel::oscwire::StreamFramer::maxPacketSize : maxUdpPayloadSize))
            std::abort();
        if (record.tcp ? record.number < lastNumber : record.number <= lastNumber)
            std::abort();
        lastNumber = record.number;
        if (status == RawCaptureReader::Status::Datagram
            && (record.problem != PacketProblem::None || record.payloadSize != record.originalPayloadSize))
            std::abort();
        if (record.payload)
            touch(record.payload, record.payloadSize);
    }
}

// The first three bytes choose the wire size and the link's padding; the rest is the packet.
void parsePacket(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return;
    const std::size_t extra = (std::size_t(data[0]) << 8) | data[1];
    const bool exactWire = data[2] & 1;
    const unsigned char* packet = data + 3;
    const std::size_t captured = size - 3;
    // A copy of exactly the captured bytes, so that a read past them is seen.
    std::vector<unsigned char> copy(packet, packet + captured);
    const unsigned char* base = copy.data();
    ParsedPacket p = parseIpv4Udp(base, captured, captured + extra, exactWire);
    if (p.payload) {
        if (p.payload < base || p.payload + p.payloadSize > base + captured)
            std::abort();
        touch(p.payload, p.payloadSize);
    }
    if (p.problem == PacketProblem::None && p.payloadSize != p.originalPayloadSize)
        std::abort();
    describe(p.problem);
}

// The packet bytes as a payload, wrapped by the writer's headers, must read back whole.
void roundTrip(const std::uint8_t* data, std::size_t size)
{
    if (size < 12)
        return;
    RawEndpoint source{(std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) | (data[2] << 8) | data[3],
        std::uint16_t((data[4] << 8) | data[5])};
    RawEndpoint destination{(std::uint32_t(data[6]) << 24) | (data[7] << 16) | (data[8] << 8) | data[9],
        std::uint16_t((data[10] << 8) | data[11])};
    const unsigned char* payload = data + 12;
    const std::size_t payloadSize = std::min<std::size_t>(size - 12, maxUdpPayloadSize);
    std::vector<unsigned char> packet(ipv4HeaderSize + udpHeaderSize + payloadSize);
    writeIpv4UdpHeader(packet.data(), source, destination, payload, payloadSize, payloadSize);
    if (payloadSize)
        std::memcpy(packet.data() + ipv4HeaderSize + udpHeaderSize, payload, payloadSize);
    ParsedPacket p = parseIpv4Udp(packet.data(), packet.size(), packet.size(), true);
    if (p.problem != PacketProblem::None || p.payloadSize != payloadSize || p.originalPayloadSize != payloadSize
        || p.source.address != source.address || p.source.port != source.port
        || p.destination.address != destination.address || p.destination.port != destination.port
        || p.udpChecksum == UdpChecksum::Bad || p.udpChecksum == UdpChecksum::Unchecked)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 20)
        return 0;
    readCapture(data, size);
    parsePacket(data, size);
    roundTrip(data, size);
    return 0;
}
