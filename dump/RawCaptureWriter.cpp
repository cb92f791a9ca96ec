/*
 * Writes datagrams and TCP segments as packets of a nanosecond pcap file, with synthesised IP
 * headers. Data goes from write() into libpcap's dumper, from there into a buffered stdio stream,
 * and through sinkWrite to the descriptor. The Sink counts the bytes the descriptor accepted, and
 * settle() compares them with the end offset of each record to know how many are stored. The first
 * error is kept, and further writes are refused until create() or adopt() starts anew.
 */
#include "RawCaptureWriter.h"

#include "Ipv4Tcp.h"
#include "Ipv4Udp.h"
#include "Ipv6Tcp.h"
#include "Ipv6Udp.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zentrel::dump {
namespace {
constexpr std::size_t fileBufferSize = 1 << 20;
// On-disk sizes of the file header and of the header before each packet in classic pcap.
constexpr std::uint64_t fileHeaderSize = 24;
constexpr std::uint64_t recordHeaderSize = 16;

// Writes everything or stops at the first failure; after one, takes nothing more, so that
// the file never holds bytes beyond a gap.
ssize_t sinkWrite(void* cookie, const char* data, std::size_t size)
{
    auto& sink = *static_cast<RawCaptureWriter::Sink*>(cookie);
    std::size_t done = 0;
    // With an earlier error the loop is skipped and 0 returned, which stdio treats as a failed
    // write.
    while (done < size && sink.err == 0) {
        const ssize_t n = ::write(sink.fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; EIO stands in for it, since retrying could
            // loop forever.
            sink.err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
        sink.accepted += static_cast<std::uint64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int sinkClose(void* cookie)
{
    auto& sink = *static_cast<RawCaptureWriter::Sink*>(cookie);
    // The descriptor is given up even when close(2) fails, and a write error recorded earlier
    // takes precedence over the one from closing.
    const int result = ::close(sink.fd);
    if (result != 0 && sink.err == 0)
        sink.err = errno;
    sink.fd = -1;
    return result;
}
}  // namespace

// One buffer serves all packets, sized for the largest form: a 40-byte IPv6 header and 65535 bytes
// of UDP.
RawCaptureWriter::RawCaptureWriter() : packet(maxIpv6PacketSize) { }

RawCaptureWriter::~RawCaptureWriter()
{
    close();
}

bool RawCaptureWriter::fail(const char* what, int err)
{
    // Later failures are mostly consequences of the first, so they do not replace its text. The
    // result is false in either case, which lets callers return fail(...) directly.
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
    // O_EXCL makes an existing file an error instead of overwriting it.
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
    sink = Sink{fd, 0, 0};
    given = 0;
    pendingEnds.clear();
    stored = 0;
    // The stream keeps the address of the member sink, so this object must stay in place while the
    // stream is open.
    FILE* file = ::fopencookie(&sink, "wb", cookie_io_functions_t{nullptr, sinkWrite, nullptr, sinkClose});
    if (!file) {
        const int err = errno;
        ::close(fd);
        sink.fd = -1;
        return fail("open", err);
    }
    // The buffer size has to be set before the first byte goes through the stream.
    std::setvbuf(file, nullptr, _IOFBF, fileBufferSize);
    handle = rawIpLink
        ? pcap_open_dead_with_tstamp_precision(DLT_RAW, int(maxIpv6PacketSize), PCAP_TSTAMP_PRECISION_NANO)
        : pcap_open_dead_with_tstamp_precision(DLT_IPV4, int(maxIpv4PacketSize), PCAP_TSTAMP_PRECISION_NANO);
    if (!handle) {
        // Closing the stream also closes the descriptor, through sinkClose.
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
    given = fileHeaderSize;
    errno = 0;
    // Pushes the file header out at once, so that a full disk or bad descriptor shows when opening
    // and not at some later record.
    if (pcap_dump_flush(dumper) != 0)
        return fail("write header", sink.err ? sink.err : (errno ? errno : EIO));
    return checkStream("write header");
}

bool RawCaptureWriter::unlinked() const
{
    // A link count of 0 means the file no longer has a name, though writing to the open descriptor
    // still works.
    struct stat status { };
    return dumper && sink.fd >= 0 && ::fstat(sink.fd, &status) == 0 && status.st_nlink == 0;
}

void RawCaptureWriter::settle()
{
    // Example: after the 24-byte file header, a record with 128 packet bytes ends at 24 + 16 + 128
    // = 168. It counts as stored once 168 bytes are accepted; at 167 it still waits.
    while (!pendingEnds.empty() && pendingEnds.front() <= sink.accepted) {
        pendingEnds.pop_front();
        ++stored;
    }
}

bool RawCaptureWriter::checkStream(const char* what)
{
    FILE* file = pcap_dump_file(dumper);
    if (!std::ferror(file))
        return true;
    // The sink's error is the most precise one. Failing that errno is used, which callers clear
    // beforehand so that an old value is not reported.
    return fail(what, sink.err ? sink.err : (errno ? errno : EIO));
}

bool RawCaptureWriter::write(const RawDatagram& d, const unsigned char* payload)
{
    if (!dumper || !error.empty())
        return false;
    std::size_t headers = ipv4HeaderSize + udpHeaderSize;
    // This local is the number of payload bytes kept and hides the member of the same name, which
    // counts records.
    std::size_t stored = std::min<std::size_t>(d.size, maxUdpPayloadSize);
    // A datagram cut on receipt has an originalSize above size; the larger value goes into the
    // headers and the wire length.
    std::size_t original = std::max<std::size_t>(d.originalSize, d.size);
    // Without the raw IP link an IPv6 sender cannot be written: its datagram keeps the IPv4 form.
    const bool six = rawIpLink && d.source.ipv6;
    if (d.tcp.flags != 0) {
        // A segment of a TCP stream: written whole, as the recorder cut it.
        headers = (six ? ipv6HeaderSize : ipv4HeaderSize) + tcpHeaderSize;
        stored = original = std::min<std::size_t>(d.size, maxTcpPayloadSize);
        if (six)
            writeIpv6TcpHeader(packet.data(), d, payload, stored);
        else
            writeIpv4TcpHeader(packet.data(), d, payload, stored);
    } else if (six) {
        headers = ipv6HeaderSize + udpHeaderSize;
        writeIpv6UdpHeader(packet.data(), d.source, d.destination, payload, stored, original);
    } else {
        writeIpv4UdpHeader(packet.data(), d.source, d.destination, payload, stored, original);
    }
    if (stored > 0)
        std::memcpy(packet.data() + headers, payload, stored);

    pcap_pkthdr header{};
    // Nanoseconds of a full second or more are carried over: 1500000000 becomes one more second
    // and 500000000.
    header.ts.tv_sec = static_cast<time_t>(d.received.seconds + d.received.nanoseconds / 1000000000u);
    // A nanosecond-precision dumper stores this field as nanoseconds.
    header.ts.tv_usec = static_cast<suseconds_t>(d.received.nanoseconds % 1000000000u);
    // A UDP datagram over IPv4 with 100 of 3000 bytes kept gets caplen 128 and len 3028, which is
    // how a reader sees that it was cut.
    header.caplen = static_cast<bpf_u_int32>(headers + stored);
    header.len = static_cast<bpf_u_int32>(headers + original);
    errno = 0;
    // pcap_dump returns no result, so a failure is found afterwards through the stream's error
    // flag.
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
    given += recordHeaderSize + header.caplen;
    // The record may still sit in the stdio buffer; its end offset waits here until the sink has
    // accepted that many bytes.
    pendingEnds.push_back(given);
    settle();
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
    const bool flushed = pcap_dump_flush(dumper) == 0;
    // Settled before the result is looked at, because a failed flush may still have written some
    // whole records.
    settle();
    if (!flushed)
        return fail("write", sink.err ? sink.err : (errno ? errno : EIO));
    return checkStream("write");
}

bool RawCaptureWriter::close()
{
    if (!dumper)
        return error.empty();
    // Flushing first reports a failed write under its own name; after an earlier error there is
    // nothing more to push out.
    if (error.empty())
        flush();
    // pcap_dump_close ignores the result of fclose: the sink keeps what close(2) said, which
    // reports deferred write errors (e.g. on network file systems).
    pcap_dump_close(dumper);
    dumper = nullptr;
    pcap_close(handle);
    handle = nullptr;
    // Closing may have written the last buffered bytes, so records are settled once more before
    // the final verdict.
    settle();
    if (sink.err != 0 && error.empty())
        fail("close", sink.err);
    return error.empty();
}

}  // namespace zentrel::dump
