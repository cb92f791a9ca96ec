// The TCP listener's limits against hostile peers: connections a port and the process hold, the
// idle one that makes room, what a connection may hold in memory. Ports 12600-12699.

#include "MemoryBudget.h"
#include "TcpListener.h"
#include "tcp_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using tcptest::lengthFramed;
using tcptest::TcpPeer;
using testsupport::waitFor;

namespace {

// Drives real loopback connections against a listener that runs on a thread of its own, and checks
// when it closes, refuses, evicts or accounts for them. The listener thread reports through
// CountingHandler's counters while the test thread plays the peers and polls with waitFor, since a
// finished connect only shows that the kernel took the connection. Each test has its own port or
// range above basePort. The number of open connections is shared by the whole process, so peers
// left open elsewhere in it would upset the comparisons with openInAll.
constexpr int basePort = 12600;

// Counts what the listener hands on.
struct CountingHandler : ofxOsc::TcpListener::Handler {
    void streamPacket(const unsigned char*, std::size_t, const zentrel::dump::RawEndpoint&,
        const zentrel::dump::RawTime&, const zentrel::dump::RawDatagram*, const unsigned char*) override
    {
        ++packets;
    }
    void streamSegment(const zentrel::dump::RawDatagram&, const unsigned char*) override { }
    void streamBroken() override { ++broken; }
    void streamRefused() override { ++refused; }
    // Atomic because the listener's thread increments them while the test thread reads them.
    std::atomic<int> packets{0}, broken{0}, refused{0};
};

// A listener served by a thread of its own, as a receive thread serves it.
class ServedListener {
public:
    explicit ServedListener(int port, std::chrono::milliseconds idleLimit = ofxOsc::TcpListener::idleToMakeRoom)
    {
        std::string reason;
        bool inUse = false;
        listener.setIdleLimit(idleLimit);
        opened = listener.open(port, 0x7f000001, reason, inUse);
        // No thread starts when open fails, so a test can build a listener that is expected to be
        // refused and just read opened.
        if (opened)
            thread = std::thread([this] {
                // The flag is looked at only between two calls of wait, so the finite timeout is
                // what lets the destructor's join return when no peer does anything.
                while (!stopping)
                    listener.wait(-1, 20);
            });
    }
    ~ServedListener()
    {
        // The order matters: the thread must have left wait before close runs, or both threads
        // would use the listener at once.
        stopping = true;
        if (thread.joinable())
            thread.join();
        listener.close();
    }
    ofxOsc::MemoryBudget budget{std::uint64_t{64} << 20};
    CountingHandler handler;
    // Declared after handler and budget because it is built from them; members are destroyed in
    // reverse, so it also goes before they do.
    ofxOsc::TcpListener listener{handler, budget, false};
    bool opened = false;

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The peers sit behind pointers because TcpPeer can be neither copied nor moved. The connections
// stay open for as long as the caller keeps the vector.
std::vector<std::unique_ptr<TcpPeer>> connect(int port, std::size_t n)
{
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (std::size_t i = 0; i < n; ++i)
        peers.push_back(std::make_unique<TcpPeer>(port));
    return peers;
}

TEST(TcpLimits, TheConnectionPastThePortLimitIsClosedAndCountedTheOthersStayServed)
{
    ServedListener served(basePort);
    ASSERT_TRUE(served.opened);
    auto peers = connect(basePort, ofxOsc::TcpListener::maxPerPort);
    // The port must be full in the listener's own count before the extra peer connects, otherwise
    // the extra one could still find room.
    ASSERT_TRUE(waitFor([&] { return served.listener.connectionCount() == ofxOsc::TcpListener::maxPerPort; }));
    TcpPeer extra(basePort);
    ASSERT_TRUE(extra.ok()) << "the kernel accepts it; the listener closes it";
    EXPECT_TRUE(extra.closedByPeer(5000));
    EXPECT_TRUE(waitFor([&] { return served.handler.refused.load() == 1; }));
    EXPECT_EQ(served.listener.connectionCount(), ofxOsc::TcpListener::maxPerPort);
    ASSERT_TRUE(peers.back()->send(lengthFramed(testsupport::addressOnly("/still"))));
    EXPECT_TRUE(waitFor([&] { return served.handler.packets.load() == 1; }));
    // The refused connection must not linger in the process-wide count, which here equals the
    // count of this one port.
    EXPECT_EQ(ofxOsc::TcpListener::openInAll(), ofxOsc::TcpListener::maxPerPort);
}

TEST(TcpLimits, TheConnectionPastTheProcessLimitIsRefusedOnAPortWithRoom)
{
    // Enough ports to reach the process limit with full ones, plus one that stays empty.
    const std::size_t ports = ofxOsc::TcpListener::maxInAll / ofxOsc::TcpListener::maxPerPort + 1;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of each connection live in this process, hence the factor 2: 1024 connections take
    // 2048 descriptors before the listeners' own and some slack.
    const rlim_t needed = 2 * ofxOsc::TcpListener::maxInAll + 4 * ports + 64;
    if (files.rlim_max < needed)
        GTEST_SKIP() << "needs " << needed << " open files, the hard limit is " << files.rlim_max;
    // Only the soft limit is raised, which needs no privilege up to the hard limit; max keeps a
    // soft limit that is already higher.
    files.rlim_cur = std::max(files.rlim_cur, needed);
    ::setrlimit(RLIMIT_NOFILE, &files);

    // Each listener's thread captures its this pointer, so the objects must not move when the
    // vector grows.
    std::vector<std::unique_ptr<ServedListener>> served;
    for (std::size_t i = 0; i < ports; ++i) {
        served.push_back(std::make_unique<ServedListener>(basePort + 10 + static_cast<int>(i)));
        ASSERT_TRUE(served.back()->opened);
    }
    std::vector<std::unique_ptr<TcpPeer>> peers;
    // Stops one short, leaving the last port without connections, so that a refusal there can only
    // come from the process limit.
    for (std::size_t i = 0; i + 1 < ports; ++i) {
        auto more = connect(basePort + 10 + static_cast<int>(i), ofxOsc::TcpListener::maxPerPort);
        for (auto& peer : more)
            peers.push_back(std::move(peer));
    }
    ASSERT_TRUE(waitFor([&] { return ofxOsc::TcpListener::openInAll() == ofxOsc::TcpListener::maxInAll; }));
    const int last = basePort + 10 + static_cast<int>(ports - 1);
    TcpPeer extra(last);
    EXPECT_TRUE(extra.closedByPeer(5000)) << "1024 connections in all, though its port has none";
    EXPECT_TRUE(waitFor([&] { return served.back()->handler.refused.load() == 1; }));

    peers.front()->close();
    // The listener learns of the close on its own thread; connecting before the count drops to
    // 1023 could get the next peer refused too.
    ASSERT_TRUE(waitFor([&] { return ofxOsc::TcpListener::openInAll() == ofxOsc::TcpListener::maxInAll - 1; }));
    TcpPeer next(last);
    ASSERT_TRUE(next.send(lengthFramed(testsupport::addressOnly("/in"))));
    EXPECT_TRUE(waitFor([&] { return served.back()->handler.packets.load() == 1; })) << "one closed makes room";
}

// With an idle limit of 1000 ms, the 1100 ms sleep makes both early connections old enough to
// evict. The byte then resets one of them, and the rest connect afterwards, so exactly one
// candidate is left. The steps up to the refused peer must take less than a second, or others
// would become candidates as well.
TEST(TcpLimits, AFullPortClosesTheConnectionIdleLongestOnceItHasBeenIdleLongEnough)
{
    ServedListener served(basePort + 1, std::chrono::milliseconds(1000));
    ASSERT_TRUE(served.opened);
    TcpPeer oldest(basePort + 1);
    TcpPeer talking(basePort + 1);
    ASSERT_TRUE(waitFor([&] { return served.listener.connectionCount() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(talking.send(std::string(1, 0)));  // bytes make it the less idle of the two
    auto rest = connect(basePort + 1, ofxOsc::TcpListener::maxPerPort - 2);
    ASSERT_TRUE(waitFor([&] { return served.listener.connectionCount() == ofxOsc::TcpListener::maxPerPort; }));

    TcpPeer newcomer(basePort + 1);
    EXPECT_TRUE(oldest.closedByPeer(5000)) << "the connection idle longest makes room";
    EXPECT_FALSE(newcomer.closedByPeer(50)) << "and the new one is served";
    EXPECT_EQ(served.handler.refused.load(), 0);

    TcpPeer refused(basePort + 1);
    EXPECT_TRUE(refused.closedByPeer(5000)) << "no other connection has been idle long enough";
    EXPECT_FALSE(talking.closedByPeer(50));
    EXPECT_TRUE(waitFor([&] { return served.handler.refused.load() == 1; }));
}

TEST(TcpLimits, AConnectionHoldsWhatItSentNotWhatItAnnounced)
{
    ServedListener served(basePort + 2);
    ASSERT_TRUE(served.opened);
    const std::uint64_t idle = served.budget.used();
    TcpPeer peer(basePort + 2);
    // The explicit length 4 keeps the zero bytes, which would otherwise end the string at once.
    // Read big-endian, 0x00040000 is 4 * 65536 = 262144.
    ASSERT_TRUE(peer.send(std::string("\x00\x04\x00\x00", 4) + std::string(10, 'x')));  // announces 262 144 bytes
    ASSERT_TRUE(waitFor([&] { return served.budget.used() > idle; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(served.budget.used() - idle, 4096u) << "the announced length reserves nothing";

    // With the first 10 this makes 100010 bytes of the 262144 announced, so the packet stays
    // incomplete and its bytes stay held.
    ASSERT_TRUE(peer.send(std::string(100000, 'y')));
    ASSERT_TRUE(waitFor([&] { return served.budget.used() - idle >= 100000; }));
    EXPECT_LE(served.budget.used() - idle, 262144u + 4096u);
    peer.close();
    // Closing in the middle of a packet counts as a broken stream.
    ASSERT_TRUE(waitFor([&] { return served.handler.broken.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return served.budget.used() == idle; })) << "a closed connection gives it all back";
}

TEST(TcpLimits, ASecondListenerOnTheSamePortIsRefused)
{
    ServedListener first(basePort + 3);
    ASSERT_TRUE(first.opened);
    ServedListener second(basePort + 3);
    EXPECT_FALSE(second.opened) << "SO_REUSEADDR on TCP gives no second listener the port";
}

}  // namespace
