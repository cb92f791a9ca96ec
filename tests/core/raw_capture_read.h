// Reading back the pcap files of raw capture tests.
#pragma once

#include "RawCaptureReader.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::uint32_t loopback = 0x7F000001;

// Nanoseconds since 1970 on the clock the kernel stamps datagrams with.
inline std::int64_t wallNanoseconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct CapturedRecord {
    std::int64_t time;
    zentrel::dump::RawEndpoint source, destination;
    std::string payload;
    zentrel::dump::UdpChecksum checksum;
};

// Every record of a pcap file; a failure for any problem or read error.
inline std::vector<CapturedRecord> readCapture(const std::string& path)
{
    std::vector<CapturedRecord> records;
    zentrel::dump::RawCaptureReader reader;
    EXPECT_TRUE(reader.open(path)) << path << ": " << reader.getLastError();
    zentrel::dump::RawCaptureRecord r;
    for (int guard = 0; guard < 100000; ++guard) {
        zentrel::dump::RawCaptureReader::Status status = reader.next(r);
        if (status == zentrel::dump::RawCaptureReader::Status::End)
            break;
        EXPECT_EQ(status, zentrel::dump::RawCaptureReader::Status::Datagram)
            << describe(r.problem) << reader.getLastError();
        if (status != zentrel::dump::RawCaptureReader::Status::Datagram)
            break;
        EXPECT_EQ(r.payloadSize, r.originalPayloadSize);
        records.push_back({r.time.seconds * 1000000000 + r.time.nanoseconds, r.source, r.destination,
            std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize), r.udpChecksum});
    }
    return records;
}

}  // namespace testsupport
