/*
 * Hands out at most one result per next() call from a growing file, advancing the read position
 * only past a header or record that is wholly buffered, so a Pending call can be repeated from the
 * same bytes. Packets that reassembly already has ready go out before more of the file is looked
 * at; then come the file header, if still unread, and one record. open() and rewind() both end in
 * restart(), and an error set by fail() lasts until then.
 */
#include "CaptureFollower.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zentrel::dump {
namespace {

constexpr std::size_t fileHeaderSize = 24;
constexpr std::size_t recordHeaderSize = 16;
constexpr std::size_t readChunk = 1 << 16;
// libpcap's own bound on a record's captured length
constexpr std::uint32_t maxCaptured = 262144;

// LINKTYPE_ values of the file header as DLT_ values.
int linkFromFile(std::uint32_t field)
{
    // The low 26 bits hold the link type; the bits above carry other information and would spoil
    // the comparison.
    const int type = int(field & 0x03ffffff);
    // Raw IP is 101 in files, but DLT_RAW has a platform-dependent value, so this one type needs
    // translating.
    return type == 101 ? DLT_RAW : type;
}

}  // namespace

CaptureFollower::~CaptureFollower()
{
    if (fd >= 0)
        ::close(fd);
}

bool CaptureFollower::open(const std::string& filePath, std::string& why)
{
    if (fd >= 0)
        ::close(fd);
    fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    path = filePath;
    restart();
    return true;
}

void CaptureFollower::rewind()
{
    if (fd < 0)
        return;
    // Asked before restart() resets the fingerprint. The new file is opened before the old one is
    // closed, so if opening fails the old descriptor stays usable.
    if (seen.replaced(path)) {
        const int now = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (now >= 0) {
            ::close(fd);
            fd = now;
        }
    }
    restart();
}

void CaptureFollower::restart()
{
    ::lseek(fd, 0, SEEK_SET);
    seen.start(fd);
    start = end = 0;
    headerRead = failed = false;
    number = 0;
    error.clear();
    // Half-built streams must go, or segments read a second time would be joined to their own
    // earlier copies.
    streams = TcpReassembly{};
}

bool CaptureFollower::have(std::size_t size)
{
    while (end - start < size) {
        // Unread bytes move to the front when room runs short, or at no cost when none are left.
        // This moves data, so pointers into buffer do not survive a have() call.
        if (start > 0 && (buffer.size() - end < readChunk || start == end)) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
        if (buffer.size() < end + readChunk)
            buffer.resize(end + readChunk);
        const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        seen.add(buffer.data() + end, std::size_t(n));
        end += std::size_t(n);
    }
    return true;
}

std::uint32_t CaptureFollower::get32(const unsigned char* p) const
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? __builtin_bswap32(v) : v;
}

CaptureFollower::Status CaptureFollower::fail(std::string why)
{
    failed = true;
    error = std::move(why);
    return Status::Error;
}

bool CaptureFollower::readHeader()
{
    const unsigned char* h = buffer.data() + start;
    std::uint32_t magic;
    std::memcpy(&magic, h, 4);
    // Set before the first get32(), which relies on it for the rest of the header and for the
    // records.
    swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    const std::uint32_t m = swapped ? __builtin_bswap32(magic) : magic;
    if (m != 0xa1b2c3d4 && m != 0xa1b23c4d) {
        fail("not a pcap file");
        return false;
    }
    nanoseconds = m == 0xa1b23c4d;
    const unsigned major = swapped ? unsigned(h[4]) << 8 | h[5] : unsigned(h[5]) << 8 | h[4];
    if (major != 2) {
        fail("pcap version " + std::to_string(major) + " is not read");
        return false;
    }
    snapLength = get32(h + 16);
    link = linkFromFile(get32(h + 20));
    if (!captureLinkSupported(link)) {
        fail(unsupportedLinkError(link));
        return false;
    }
    start += fileHeaderSize;
    headerRead = true;
    return true;
}

CaptureFollower::Status CaptureFollower::next(RawCaptureRecord& record)
{
    if (failed || fd < 0)
        return Status::Error;
    if (streams.ready()) {
        takeReassembled(streams, current, record);
        return Status::Datagram;
    }
    if (!headerRead) {
        if (!have(fileHeaderSize))
            return Status::Pending;
        if (!readHeader())
            return Status::Error;
    }
    if (!have(recordHeaderSize))
        return Status::Pending;
    const unsigned char* h = buffer.data() + start;
    const std::uint32_t captured = get32(h + 8), wire = get32(h + 12);
    // The length is checked before have() is asked for that many bytes, so a damaged one gives an
    // error instead of an endless wait.
    if (captured > std::max(snapLength, maxCaptured))
        return fail("after record " + std::to_string(number) + ": captured length " + std::to_string(captured)
            + " is larger than the snapshot length " + std::to_string(snapLength));
    if (!have(recordHeaderSize + captured))
        return Status::Pending;
    // The second have() may have moved or reallocated the buffer, so h is taken again.
    h = buffer.data() + start;
    record.time.seconds = std::int64_t(get32(h));
    const std::uint32_t fraction = get32(h + 4);
    // Without the nanosecond magic the fraction is in microseconds: 250 becomes 250000 ns.
    record.time.nanoseconds = nanoseconds ? fraction : fraction * 1000u;
    record.number = ++number;
    start += recordHeaderSize + captured;
    if (decodeCapturedFrame(link, h + recordHeaderSize, captured, wire, record))
        return Status::Datagram;
    if (record.problem == PacketProblem::TcpSegment && reassembleCaptured(streams, current, record))
        return Status::Datagram;
    return Status::Problem;
}

}  // namespace zentrel::dump
