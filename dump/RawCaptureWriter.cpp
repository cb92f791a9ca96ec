#include "RawCaptureWriter.h"

#include "Ipv4Udp.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zentrel::dump {
namespace {
constexpr std::size_t fileBufferSize = 1 << 20;
}

RawCaptureWriter::RawCaptureWriter() : packet(maxIpv4PacketSize) { }

RawCaptureWriter::~RawCaptureWriter()
{
    close();
}

bool RawCaptureWriter::fail(const char* what, int err)
{
    if (error.empty()) {
        errorNumber = err;
        error = std::string(what) + ": " + (err ? std::strerror(err) : "failed");
    }
    return false;
}

bool RawCaptureWriter::create(const std::string& path)
{
    close();
    error.clear();
    errorNumber = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("create", errno);
    return start(fd);
}

bool RawCaptureWriter::adopt(int fd)
{
    close();
    error.clear();
    errorNumber = 0;
    return start(fd);
}

bool RawCaptureWriter::start(int fd)
{
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int err = errno;
        ::close(fd);
        return fail("open", err);
    }
    std::setvbuf(file, nullptr, _IOFBF, fileBufferSize);
    handle = pcap_open_dead_with_tstamp_precision(DLT_IPV4, int(maxIpv4PacketSize), PCAP_TSTAMP_PRECISION_NANO);
    if (!handle) {
        std::fclose(file);
        return fail("pcap_open_dead", ENOMEM);
    }
    errno = 0;
    dumper = pcap_dump_fopen(handle, file);  // owns file from here on
    if (!dumper) {
        const int err = errno;
        std::fclose(file);
        pcap_close(handle);
        handle = nullptr;
        return fail("write header", err);
    }
    return checkStream("write header");
}

bool RawCaptureWriter::checkStream(const char* what)
{
    FILE* file = pcap_dump_file(dumper);
    if (!std::ferror(file))
        return true;
    return fail(what, errno ? errno : EIO);
}

bool RawCaptureWriter::write(const RawDatagram& d, const unsigned char* payload)
{
    if (!dumper || !error.empty())
        return false;
    const std::size_t stored = std::min<std::size_t>(d.size, maxUdpPayloadSize);
    const std::size_t original = std::max<std::size_t>(d.originalSize, d.size);
    writeIpv4UdpHeader(packet.data(), d.source, d.destination, payload, stored, original);
    if (stored > 0)
        std::memcpy(packet.data() + ipv4HeaderSize + udpHeaderSize, payload, stored);

    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(d.received.seconds + d.received.nanoseconds / 1000000000u);
    // A nanosecond-precision dumper stores this field as nanoseconds.
    header.ts.tv_usec = static_cast<suseconds_t>(d.received.nanoseconds % 1000000000u);
    header.caplen = static_cast<bpf_u_int32>(ipv4HeaderSize + udpHeaderSize + stored);
    header.len = static_cast<bpf_u_int32>(ipv4HeaderSize + udpHeaderSize + original);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
    return checkStream("write");
}

bool RawCaptureWriter::write(const RawBatch& batch)
{
    for (std::size_t i = 0; i < batch.count(); ++i)
        if (!write(batch[i], batch.payload(batch[i])))
            return false;
    return dumper != nullptr && error.empty();
}

bool RawCaptureWriter::flush()
{
    if (!dumper || !error.empty())
        return false;
    errno = 0;
    if (pcap_dump_flush(dumper) != 0)
        return fail("write", errno ? errno : EIO);
    return checkStream("write");
}

bool RawCaptureWriter::close()
{
    if (!dumper)
        return error.empty();
    if (error.empty())
        flush();
    // pcap_dump_close ignores the result of fclose: a duplicate kept open across it is the last
    // reference, and its close reports deferred write errors (e.g. on network file systems).
    FILE* file = pcap_dump_file(dumper);
    const int copy = ::dup(fileno(file));
    pcap_dump_close(dumper);
    dumper = nullptr;
    pcap_close(handle);
    handle = nullptr;
    if (copy >= 0 && ::close(copy) != 0 && error.empty())
        fail("close", errno);
    return error.empty();
}

}  // namespace zentrel::dump
