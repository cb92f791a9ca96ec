// Receive metadata from a real socket on 127.0.0.1, through batch, writer and reader.
#include "RawCaptureReader.h"
#include "RawCaptureWriter.h"
#include "ReceivedDatagram.h"
#include "SocketOptions.h"
#include "test_support.h"

#include <poll.h>

#include <gtest/gtest.h>

using namespace zentrel::dump;
using zentrel::net::readReceived;
using zentrel::net::ReceivedDatagram;

namespace {

// Reads the wall clock because the receive times are compared with it; a monotonic clock counts
// from another origin. The seconds are widened to 64 bits before the multiplication.
std::int64_t wallNanos()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t nanos(const RawTime& t)
{
    return t.seconds * 1000000000 + t.nanoseconds;
}

// A socket on the any-address, port chosen by the kernel, with the metadata switched on.
class MetadataSocket {
public:
    MetadataSocket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The port was left at 0 for bind, so the number the kernel picked has to be read back.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Kept for the test to assert, since a constructor cannot use googletest's fatal
        // assertions; 0 means the options were switched on.
        enabled = zentrel::net::enableReceiveMetadata(fd);
    }
    ~MetadataSocket() { ::close(fd); }

    // One datagram into batch with its metadata, as the receiver fills it; false after 2 s without one.
    bool receiveInto(RawBatch& batch, ReceivedDatagram& found)
    {
        pollfd p{fd, POLLIN, 0};
        // Anything but 1 ends the attempt, which covers both the timeout and an error from poll.
        if (::poll(&p, 1, 2000) != 1)
            return false;
        // Larger than the biggest UDP payload, so no datagram is cut short by this buffer.
        unsigned char data[65536];
        // Aligned for cmsghdr because the control message macros access the bytes through that
        // type.
        alignas(cmsghdr) unsigned char control[zentrel::net::controlSize];
        sockaddr_in from{};
        iovec io{data, sizeof data};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0)
            return false;
        // Has to happen before returning, as m points to the local address and control buffers.
        found = readReceived(m, std::size_t(n));
        RawDatagram d;
        d.received = {found.seconds, found.nanoseconds};
        d.source = {found.sourceAddress, found.sourcePort};
        // The address comes from the datagram's metadata, the port from the socket itself.
        d.destination = {found.destinationAddress, port};
        batch.append(d, data, std::size_t(n));
        return true;
    }

    int fd = -1;
    std::uint16_t port = 0;
    int enabled = -1;
};

TEST(ReceivedDatagram, KernelTimeAndDestinationReachTheFile)
{
    MetadataSocket receiver;
    ASSERT_EQ(receiver.enabled, 0);
    testsupport::UdpSocket sender;
    ASSERT_TRUE(sender.bound());

    // The first payload contains zero bytes, so its length of 12 is given explicitly; a plain
    // literal would end after "/a".
    const std::vector<std::string> payloads = {std::string("/a\0\0,i\0\0\0\0\0\x01", 12), std::string(5000, 'x')};
    RawBatch batch;
    // Taken before the first send; with the reading after the last receive it encloses every
    // kernel timestamp.
    const std::int64_t before = wallNanos();
    for (const std::string& p : payloads) {
        ASSERT_TRUE(sender.sendTo(receiver.port, p.data(), p.size()));
        ReceivedDatagram found;
        // Each datagram is received before the next is sent, which fixes the order of the records
        // in the file.
        ASSERT_TRUE(receiver.receiveInto(batch, found));
        EXPECT_TRUE(found.hasTime);
        EXPECT_TRUE(found.hasDestination);
        EXPECT_TRUE(found.hasSource);
        EXPECT_EQ(found.length, p.size());
        EXPECT_FALSE(found.truncated);
    }
    const std::int64_t after = wallNanos();

    testsupport::TempDir dir;
    RawCaptureWriter writer;
    ASSERT_TRUE(writer.create(dir.file("live.pcap")));
    ASSERT_TRUE(writer.write(batch));
    ASSERT_TRUE(writer.close());

    RawCaptureReader reader;
    ASSERT_TRUE(reader.open(dir.file("live.pcap")));
    RawCaptureRecord r;
    // Starting from before and moving to each record's time checks the lower bound and the order
    // at once. Equal times are accepted, as two datagrams may carry the same stamp.
    std::int64_t last = before;
    for (const std::string& p : payloads) {
        ASSERT_EQ(reader.next(r), RawCaptureReader::Status::Datagram);
        EXPECT_GE(nanos(r.time), last);
        EXPECT_LE(nanos(r.time), after);
        last = nanos(r.time);
        EXPECT_EQ(r.source.address, 0x7f000001u);
        EXPECT_EQ(r.source.port, sender.port());
        EXPECT_EQ(r.destination.address, 0x7f000001u);
        EXPECT_EQ(r.destination.port, receiver.port);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), r.payloadSize), p);
    }
    EXPECT_EQ(reader.next(r), RawCaptureReader::Status::End);
}

TEST(ReceivedDatagram, MissingControlMessagesAreMarkedMissing)
{
    // All zero: no sender address, no control buffer and no flags, so every field must be reported
    // as absent.
    msghdr m{};
    const ReceivedDatagram d = readReceived(m, 0);
    EXPECT_FALSE(d.hasSource);
    EXPECT_FALSE(d.hasTime);
    EXPECT_FALSE(d.hasDestination);
    EXPECT_FALSE(d.hasDropCount);
    EXPECT_FALSE(d.truncated);
}

}  // namespace
