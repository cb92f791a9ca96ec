// zentrel-replay to IPv6 targets and to multicast groups, on ports 11500-11549: an IPv6 host
// in either form, captures with IPv6 senders, --multicast with --ttl inside a network namespace
// of its own (ReplayMulticast.* starts this executable again under unshare), and the usage errors.
#include <gtest/gtest.h>

#include "DumpWriter.h"
#include "namespace_run.h"
#include "RawCaptureWriter.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace zentrel;
using testsupport::make;

namespace {

// These tests write a two-message dump or a one-datagram capture, run the replay executable on it
// and read the result from a Sink bound beforehand on the same fixed port. Usage errors are judged
// by exit status and stderr alone. The multicast check is split in two by an environment variable:
// without it the outer test starts a namespace run and the inner one skips, with it the roles are
// reversed. Where IPv6 loopback or a private namespace cannot be had, the tests concerned skip
// instead of failing.
const std::string replayPath = ZENTREL_REPLAY_PATH;
// Only its presence is tested, so even an empty value counts as being inside.
const char* const insideVariable = "ZENTREL_REPLAY_MULTICAST_NAMESPACE";

// A receiving UDP socket on [::1]:port, or on 0.0.0.0:port joined to an IPv4 group; it reports each
// datagram's sender and, for IPv4, its TTL.
class Sink {
public:
    // Failure is not thrown but kept in ok, so callers have to check bound() before they rely on
    // the socket. If socket() fails, fd is -1, bind() fails as well and ok stays false. The group
    // is used for IPv4 only.
    Sink(bool ipv6, std::uint16_t port, const char* group = nullptr)
    {
        // Close-on-exec keeps the replay process that a test starts from inheriting this socket.
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            return;
        }
        // Asks the kernel to deliver the TTL with each datagram. The result is not checked: on
        // failure ttl stays -1 and the test's comparison fails.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        // The zeroed address means any local address, so datagrams addressed to the group are
        // accepted as well.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        if (ok && group) {
            ip_mreqn request{};
            ::inet_pton(AF_INET, group, &request.imr_multiaddr);
            ok = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
        }
    }
    ~Sink() { ::close(fd); }
    bool bound() const { return ok; }

    struct Datagram {
        std::string bytes;
        std::string from;  // the sender's address
        // Stays -1 when no TTL came with the datagram, as on the IPv6 sockets, which do not ask
        // for it.
        int ttl = -1;
    };
    // One datagram, or false after timeoutMs.
    bool receive(Datagram& d, int timeoutMs) const
    {
        // Both a timeout and a poll error make receive() return false.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        // A longer datagram would be cut to this size without notice; the ones used here have 16
        // bytes.
        char buffer[2048];
        sockaddr_storage from{};
        // The buffer is read through cmsghdr pointers below, so it needs that type's alignment.
        alignas(cmsghdr) char control[256];
        iovec io{buffer, sizeof buffer};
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
        d.bytes.assign(buffer, std::size_t(n));
        char text[INET6_ADDRSTRLEN] = "";
        if (from.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
        else
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
        d.from = text;
        // Only a TTL message writes d.ttl. A Datagram used twice could keep the earlier value, so
        // the tests declare a new one for each receive.
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        return true;
    }

private:
    int fd = -1;
    bool ok = false;
};

// The port is stored in both records and is where the replay sends them, so it has to match the
// Sink's. The messages are 1 ms apart in recorded time.
std::string dumpFile(const testsupport::TempDir& dir, std::uint32_t port)
{
    std::string bytes;
    dump::appendRecord(bytes, make(port, 0, "/one", "i", {dump::intValue(1)}));
    dump::appendRecord(bytes, make(port, 1, "/two", "i", {dump::intValue(2)}));
    return dir.write("a.oscdump", bytes);
}

bool canBindIpv6Loopback()
{
    // Port 0 lets the kernel pick a free port, so the answer depends on IPv6 and not on a port
    // being in use.
    Sink probe(true, 0);
    return probe.bound();
}

}  // namespace

TEST(ReplayIpv6, SendsToAnIpv6HostInEitherForm)
{
    if (!canBindIpv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    testsupport::TempDir dir;
    const std::string file = dumpFile(dir, 11500);
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        // Created anew for each host form: the destructor frees the port for the next bind, and no
        // datagram is carried over.
        Sink sink(true, 11500);
        ASSERT_TRUE(sink.bound());
        const auto r = testsupport::run({replayPath, "--asap", "--host", host, file}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* expected : {"/one ,i i:1", "/two ,i i:2"}) {
            Sink::Datagram d;
            ASSERT_TRUE(sink.receive(d, 2000));
            EXPECT_EQ(testsupport::decodeOsc(d.bytes), expected);
            EXPECT_EQ(d.from, "::1");
        }
    }
    // The listing puts the address in brackets although the option had none. Both lines show 0.000
    // ms because --asap drops the recorded 1 ms distance.
    const auto dry = testsupport::run({replayPath, "--dry-run", "--asap", "--host", "::1", file}, dir.path());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "0.000 ms  [::1]:11500  16 bytes  /one ,i\n0.000 ms  [::1]:11500  16 bytes  /two ,i\n");
}

TEST(ReplayIpv6, SendsACaptureOfIpv6SendersByteForByte)
{
    if (!canBindIpv6Loopback())
        GTEST_SKIP() << "::1 cannot be bound here (no IPv6 on loopback)";
    testsupport::TempDir dir;
    const std::string path = dir.file("six.pcap");
    // The explicit length keeps the embedded zero bytes: 8 for the address, 4 for the type tag and
    // 4 for the integer 6.
    const std::string payload = std::string("/six\0\0\0\0,i\0\0\0\0\0\x06", 16);
    {
        dump::RawCaptureWriter w;
        w.useRawIpLink(true);
        ASSERT_TRUE(w.create(path));
        dump::RawDatagram d;
        // Only the last address byte is set, which makes the sender ::5 and, below, the
        // destination ::1. The destination port is the one the Sink listens on.
        d.source = {0, 40000, true};
        d.source.address6[15] = 5;
        d.destination = {0, 11501, true};
        d.destination.address6[15] = 1;
        // Equal sizes declare the datagram captured whole.
        d.size = d.originalSize = static_cast<std::uint32_t>(payload.size());
        ASSERT_TRUE(w.write(d, reinterpret_cast<const unsigned char*>(payload.data())));
        ASSERT_TRUE(w.close());
    }
    Sink sink(true, 11501);
    ASSERT_TRUE(sink.bound());
    const auto r = testsupport::run({replayPath, "--asap", "--host", "::1", path}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    Sink::Datagram d;
    ASSERT_TRUE(sink.receive(d, 2000));
    EXPECT_EQ(d.bytes, payload);
}

TEST(ReplayNet, UsageErrorsOfTheTargets)
{
    testsupport::TempDir dir;
    const std::string file = dumpFile(dir, 11502);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--multicast", "10.0.0.1"}, "invalid multicast group '10.0.0.1': not a multicast address"},
        {{"--multicast", "::1"}, "invalid multicast group '::1': not a multicast address"},
        {{"--multicast", "group"}, "invalid multicast group 'group': not an IP address"},
        {{"--ttl", "4"}, "--ttl needs --multicast"},
        {{"--multicast", "239.1.2.3", "--ttl", "256"}, "invalid ttl '256' (0-255)"},
        {{"--multicast", "239.1.2.3", "--host", "::1"}, "--host and --multicast exclude each other"},
    };
    for (const Case& c : cases) {
        // With --dry-run, a wrongly accepted option would still send nothing.
        std::vector<std::string> argv{replayPath, "--dry-run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(file);
        const auto r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
        EXPECT_EQ(r.err, "zentrel-replay: " + c.line + "; see 'zentrel-replay --help'\n");
    }
}

class ReplayMulticastInNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv(insideVariable))
            GTEST_SKIP() << "runs inside the network namespace that ReplayMulticast.InPrivateNetworkNamespace makes";
    }
};

TEST_F(ReplayMulticastInNamespace, SendsToTheGroupWithTheTtl)
{
    testsupport::TempDir dir;
    const std::string file = dumpFile(dir, 11510);
    // The empty string stands for a run without --ttl, which has to arrive with a TTL of 1.
    for (const char* ttl : {"", "4"}) {
        SCOPED_TRACE(ttl);
        Sink sink(false, 11510, "239.1.2.3");
        ASSERT_TRUE(sink.bound());
        std::vector<std::string> argv{replayPath, "--asap", "--multicast", "239.1.2.3"};
        if (*ttl) {
            argv.push_back("--ttl");
            argv.push_back(ttl);
        }
        argv.push_back(file);
        const auto r = testsupport::run(argv, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* expected : {"/one ,i i:1", "/two ,i i:2"}) {
            Sink::Datagram d;
            ASSERT_TRUE(sink.receive(d, 2000));
            EXPECT_EQ(testsupport::decodeOsc(d.bytes), expected);
            EXPECT_EQ(d.ttl, *ttl ? 4 : 1) << "multicast datagrams stay on the link unless told";
        }
    }
}

TEST(ReplayMulticast, InPrivateNetworkNamespace)
{
    // Keeps the restarted executable from starting a further namespace run.
    if (std::getenv(insideVariable))
        GTEST_SKIP() << "already inside";
    // The shell line exits with 77 if either ip command fails. The expected text names exactly one
    // passed test, so a skipped inner test does not match, and adding a test to
    // ReplayMulticastInNamespace means changing the count here.
    const testsupport::NamespaceRun r = testsupport::runInNetworkNamespace(insideVariable,
        "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo || exit 77", "ReplayMulticastInNamespace.*",
        "[  PASSED  ] 1 test.");
    if (r.kind == testsupport::NamespaceRun::refused)
        GTEST_SKIP() << "a network namespace with multicast on loopback is not permitted here:" << r.text;
    EXPECT_EQ(r.kind, testsupport::NamespaceRun::passed) << r.text;
}
