// --ipv6 --multicast with an IPv6 group end to end on ports 13700-13709, inside a private network
// namespace: loopback carries no IPv6 multicast, so MulticastIpv6.* starts this executable again under
// unshare -n (or unshare -rn) with a pair of virtual Ethernet links, to run MulticastIpv6InNamespace.* there.

#include "commandline_e2e_support.h"
#include "namespace_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace testsupport;

namespace {

const char* const insideVariable = "ZENTREL_MULTICAST6_NAMESPACE";
const std::string catPath = ZENTREL_CAT_PATH;

// An IPv6 UDP socket that sends its multicast out of one link, which also loops it back.
class Ipv6Sender {
public:
    explicit Ipv6Sender(unsigned link) : link(link)
    {
        fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int index = static_cast<int>(link);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    ~Ipv6Sender() { ::close(fd); }
    bool send(const char* to, int port, const std::string& datagram) const
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, to, &address.sin6_addr);
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_scope_id = IN6_IS_ADDR_MULTICAST(&address.sin6_addr) ? link : 0;
        return ::sendto(
                   fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address)
            == static_cast<ssize_t>(datagram.size());
    }

private:
    int fd = -1;
    unsigned link;
};

class MulticastIpv6InNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv(insideVariable))
            GTEST_SKIP() << "runs inside the network namespace that MulticastIpv6.InPrivateNetworkNamespace makes";
    }
};

// The joined IPv6 group is recorded like unicast, another group is not, and the raw capture keeps the group.
TEST_F(MulticastIpv6InNamespace, RecordsTheJoinedGroupAndKeepsItInTheCapture)
{
    const unsigned link = ::if_nametoindex("zm0");
    ASSERT_NE(link, 0u);
    TempDir dir;
    AppProcess app(dir);
    app.start({"-p", "13700", "--print", "--raw", "--ipv6", "--multicast", "ff15::1"});
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording at once on "); })) << app.stderrText();

    Ipv6Sender sender(link);
    ASSERT_TRUE(sender.send("ff15::1", 13700, intMessage("/m", 0)));
    ASSERT_TRUE(sender.send("ff15::2", 13700, intMessage("/m", 1)));
    ASSERT_TRUE(sender.send("ff15::1", 13700, intMessage("/m", 2)));
    ASSERT_TRUE(sender.send("::1", 13700, intMessage("/end", 0)));
    ASSERT_TRUE(waitFor([&] { return app.stdoutText().find("/end") != std::string::npos; })) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);

    for (const std::string& line : zentrelLines(app.stderrText()))
        EXPECT_EQ(line.rfind("multicast ", 0), std::string::npos) << line;
    const auto files = listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    std::vector<int> recorded;
    for (const std::string& record : dumpRecords(readFile(app.dataDir() + "/" + files[0]))) {
        const auto f = fields(record);
        ASSERT_GE(f.size(), 7u);
        if (f[4] == "/m")
            recorded.push_back(std::stoi(f[6]));
    }
    EXPECT_EQ(recorded, (std::vector<int>{0, 2}));
    const auto captures = listFiles(app.dataDir(), ".pcap");
    ASSERT_EQ(captures.size(), 1u);
    const RunResult cat = run({catPath, app.dataDir() + "/" + captures[0]}, dir.path());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_NE(cat.out.find("Z [ff15::1]:13700 "), std::string::npos) << cat.out;
    EXPECT_NE(cat.out.find("Z 13700 [::1]:"), std::string::npos) << "unicast as before\n" << cat.out;
    EXPECT_EQ(cat.out.find("ff15::2"), std::string::npos) << cat.out;
}

// Runs the MulticastIpv6InNamespace cases in a new network namespace with two linked virtual links.
TEST(MulticastIpv6, InPrivateNetworkNamespace)
{
    if (std::getenv(insideVariable))
        GTEST_SKIP() << "already inside";
    const testsupport::NamespaceRun r = testsupport::runInNetworkNamespace(insideVariable,
        // Without duplicate address detection the links' addresses serve at once.
        "ip link set lo up && ip link add zm0 type veth peer name zm1 "
        "&& sysctl -qw net.ipv6.conf.zm0.accept_dad=0 net.ipv6.conf.zm1.accept_dad=0 "
        "&& ip link set zm0 up && ip link set zm1 up || exit 77",
        "MulticastIpv6InNamespace.*", "[  PASSED  ] 1 test.");
    if (r.kind == testsupport::NamespaceRun::refused)
        GTEST_SKIP() << "a network namespace with virtual links is not permitted here:" << r.text;
    EXPECT_EQ(r.kind, testsupport::NamespaceRun::passed) << r.text;
}

}  // namespace
