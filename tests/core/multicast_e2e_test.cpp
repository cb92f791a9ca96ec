// --multicast end to end on ports 13600-13649, inside a private network namespace where
// loopback carries multicast: Multicast.* starts this executable again under unshare -n (or
// unshare -rn) with multicast switched on for lo, to run the MulticastInNamespace.* cases there.

#include "commandline_e2e_support.h"
#include "namespace_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace testsupport;

namespace {

// Runs the recorder with a set of multicast groups, sends one numbered datagram to each address of
// a table row and checks which numbers were recorded and which groups were reported as not joined.
// This needs a network where loopback carries multicast, so the last test starts the executable
// again in a namespace of its own. The environment variable named here tells the two sides apart:
// without it the parameterized cases skip, with it the launching test skips, which also stops it
// from launching itself again.
const char* const insideVariable = "ZENTREL_MULTICAST_NAMESPACE";
const std::string catPath = ZENTREL_CAT_PATH;

// A UDP socket on 127.0.0.1:13649 sending to any IPv4 address; it may join a group itself.
class GroupSender {
public:
    // The fixed source address and port appear in the expected capture lines, for group datagrams
    // as well as unicast ones.
    GroupSender()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(13649);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    ~GroupSender() { ::close(fd); }
    // No interface is given, so the kernel picks it by its route to the group; in the namespace
    // that is lo. The socket never reads: the membership alone is what the test needs.
    bool join(const char* group) const
    {
        ip_mreqn request{};
        ::inet_pton(AF_INET, group, &request.imr_multiaddr);
        return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
    // True only when the whole datagram was accepted for sending.
    bool send(const char* to, int port, const std::string& datagram) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, to, &address.sin_addr);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::sendto(
                   fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address)
            == static_cast<ssize_t>(datagram.size());
    }

private:
    int fd = -1;
};

// Rows are filled by position, so a field added or moved here shifts the values in the table
// below.
struct GroupRun {
    const char* name;
    // The second argument must be the port list, since the test takes the port for /end from it.
    std::vector<std::string> args;
    std::string config;                           // configuration.xml; empty: none
    std::vector<std::string> lines;               // every "zentrel: multicast ..." line, in order
    std::vector<std::pair<const char*, int>> to;  // one datagram to each address, /m with its index
    std::vector<int> recorded;                    // the indexes recorded, in order
    std::string inCapture;                        // with --raw: what zentrel-cat shows of the capture
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of its raw
// bytes.
void PrintTo(const GroupRun& c, std::ostream* os)
{
    *os << c.name;
}

class MulticastInNamespace : public ::testing::TestWithParam<GroupRun> {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (!std::getenv(insideVariable))
            GTEST_SKIP() << "runs inside the network namespace that Multicast.InPrivateNetworkNamespace makes";
    }
};

TEST_P(MulticastInNamespace, RecordsTheJoinedGroupsAndNamesTheOthers)
{
    const GroupRun& c = GetParam();
    TempDir dir;
    AppProcess app(dir);
    if (!c.config.empty())
        writeFile(app.dataDir() + "/configuration.xml", c.config);
    app.start(c.args);
    // The mode line comes once every port is bound.
    ASSERT_TRUE(waitFor([&] { return app.saidOnStderr("zentrel: recording at once on "); })) << app.stderrText();

    GroupSender sender;
    // The host holds 239.9.9.9 on another socket: with IP_MULTICAST_ALL on, the recorder would get it too.
    ASSERT_TRUE(sender.join("239.9.9.9"));
    // Each datagram carries its index in the row, so a recorded value tells which address it was
    // sent to.
    for (std::size_t i = 0; i < c.to.size(); ++i)
        ASSERT_TRUE(sender.send(c.to[i].first, c.to[i].second, intMessage("/m", static_cast<int>(i))));
    // Sent by unicast, so it arrives even where no group was joined. stoi stops at the comma:
    // "13600,13601" gives 13600.
    sender.send("127.0.0.1", std::stoi(c.args[1]), intMessage("/end", 0));
    ASSERT_TRUE(waitFor([&] { return app.stdoutText().find("/end") != std::string::npos; })) << app.stderrText();
    EXPECT_EQ(app.terminate(), 0);

    std::vector<std::string> lines;
    // rfind with position 0 matches only at the start of the line. A row with an empty list
    // therefore demands that no group was reported at all.
    for (const std::string& line : zentrelLines(app.stderrText()))
        if (line.rfind("multicast ", 0) == 0)
            lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    const auto files = listFiles(app.dataDir(), ".oscdump");
    ASSERT_EQ(files.size(), 1u);
    std::vector<int> recorded;
    for (const std::string& record : dumpRecords(readFile(app.dataDir() + "/" + files[0]))) {
        // The fields are port, elapsed time, sender, sender port, OSC address, tags and then the
        // values, so f[6] is the index and at least 7 are needed.
        const auto f = fields(record);
        ASSERT_GE(f.size(), 7u);
        EXPECT_EQ(f[2], "127.0.0.1") << "a group's datagram is recorded as a unicast one";
        // Leaves out /end, which is recorded too.
        if (f[4] == "/m")
            recorded.push_back(std::stoi(f[6]));
    }
    // Sorting removes the order between ports, so the table has to list its expected indexes in
    // ascending order.
    std::sort(recorded.begin(), recorded.end());  // ports are written side by side
    EXPECT_EQ(recorded, c.recorded);
    // Rows without --raw leave inCapture empty and are done here.
    if (c.inCapture.empty())
        return;
    const auto captures = listFiles(app.dataDir(), ".pcap");
    ASSERT_EQ(captures.size(), 1u);
    const RunResult cat = testsupport::run({catPath, app.dataDir() + "/" + captures[0]}, dir.path());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_NE(cat.out.find(c.inCapture), std::string::npos) << cat.out;
    // Fixed to the first row, whose index 4 is the unicast datagram to 13601. Another row with
    // inCapture set would have to send the same one.
    EXPECT_NE(cat.out.find("Z 13601 127.0.0.1:13649 /m i 4\n"), std::string::npos) << "unicast as before\n" << cat.out;
}

INSTANTIATE_TEST_SUITE_P(Multicast, MulticastInNamespace,
    ::testing::Values(
        GroupRun{"groups and unicast, bad groups named",
            {"-p", "13600,13601", "--print", "--raw", "--multicast", "239.1.2.3", "--multicast", "10.0.0.1",
                "--multicast", "nonsense", "--multicast", "239.1.2.4", "--multicast", "ff15::1"},
            "",
            {"multicast group 10.0.0.1: not a multicast address; not joined",
                "multicast group nonsense: not an IP address; not joined",
                "multicast group ff15::1: an IPv6 group needs --ipv6; not joined"},
            {{"239.1.2.3", 13600}, {"239.1.2.4", 13601}, {"239.9.9.9", 13600}, {"239.1.2.5", 13600},
                {"127.0.0.1", 13601}},
            {0, 1, 4}, "Z 239.1.2.3:13600 127.0.0.1:13649 /m i 0\n"},
        GroupRun{"the setting's list", {"-p", "13610", "--print"},
            "<zentrel><multicast value=\"239.1.2.3,224.0.0.300,,239.1.2.6\"/></zentrel>",
            {"multicast group 224.0.0.300: not an IP address; not joined",
                "multicast group \"\": not an IP address; not joined"},
            {{"239.1.2.6", 13610}, {"239.1.2.3", 13610}}, {0, 1}, ""},
        GroupRun{"dual-stack socket joins IPv4 groups",
            {"-p", "13620", "--print", "--ipv6", "--multicast", "239.1.2.3"}, "", {},
            {{"239.1.2.3", 13620}, {"127.0.0.1", 13620}}, {0, 1}, ""},
        GroupRun{"--bind does not keep the groups out",
            {"-p", "13630", "--print", "--bind", "127.0.0.1", "--multicast", "239.1.2.3"}, "", {},
            {{"239.1.2.3", 13630}}, {0}, ""},
        GroupRun{"a join that fails",
            {"-p", "13640", "--print", "--multicast", "239.1.2.3", "--multicast-interface", "10.9.9.9"}, "",
            {"multicast group 239.1.2.3: cannot join on data port 13640: No such device; not joined"},
            {{"239.1.2.3", 13640}, {"127.0.0.1", 13640}}, {1}, ""}));

// Runs the MulticastInNamespace cases in a new network namespace with multicast on loopback.
TEST(Multicast, InPrivateNetworkNamespace)
{
    // The executable started inside has the variable set and must not open a further namespace.
    if (std::getenv(insideVariable))
        GTEST_SKIP() << "already inside";
    const testsupport::NamespaceRun r = testsupport::runInNetworkNamespace(insideVariable,
        "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo || exit 77",
        "Multicast/MulticastInNamespace.*", "[  PASSED  ] 5 tests.");
    // Being refused a namespace says nothing about the recorder, so it skips; any other outcome
    // than passed is a failure.
    if (r.kind == testsupport::NamespaceRun::refused)
        GTEST_SKIP() << "a network namespace with multicast on loopback is not permitted here:" << r.text;
    EXPECT_EQ(r.kind, testsupport::NamespaceRun::passed) << r.text;
}

}  // namespace
