#pragma once
// OSC over TCP beside a port's UDP socket: a listener on the same port and its connections,
// each cut into packets by an oscwire::StreamFramer and handed to the owner as its datagrams are.
// Served on the owner's receive thread by wait(), which polls the UDP socket with them, so a
// connection that sends part of a packet and waits holds no other connection or port up.
// Limits: maxPerPort connections on a port and maxInAll in the process; when a port's are all
// taken, the one idle longest, for idleToMakeRoom or more, is closed to make room, else the new
// one is refused. A connection holds what it sent of the packet in progress, charged to the budget.
// With raw capture each connection is also given to the owner as synthesised TCP segments: a
// handshake, the bytes as they came with consecutive sequence numbers, a FIN.
// Errors: open returns false with the reason; a connection's faults are lines on standard error
// (TcpLines) and counts through the handler.
// With ipv6 the listener is on :: with IPV6_V6ONLY off: an IPv4 peer (::ffff:a.b.c.d) is taken
// and shown as an IPv4 endpoint, as without it; an IPv6 peer's endpoints have ipv6 set.

#include "MemoryBudget.h"
#include "RawDatagram.h"
#include "OscStreamFramer.h"
#include "TcpLines.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ofxOsc {

class TcpListener {
public:
    static constexpr std::size_t maxPerPort = 64;
    static constexpr std::size_t maxInAll = 1024;
    static constexpr std::chrono::seconds idleToMakeRoom{60};
    // The largest payload of one synthesised segment: what fits an IPv4 packet with both headers
    // (an IPv6 packet holds as much).
    static constexpr std::size_t maxSegmentPayload = 65535 - 20 - 20;

    // What the listener hands its owner, on the thread that calls wait() or close().
    class Handler {
    public:
        // One packet from peer, completed by the read that came at arrival (CLOCK_REALTIME). With raw
        // capture, segment is the one that ends with the packet's last byte; null otherwise.
        virtual void streamPacket(const unsigned char* data, std::size_t size, const zentrel::dump::RawEndpoint& peer,
            const zentrel::dump::RawTime& arrival, const zentrel::dump::RawDatagram* segment,
            const unsigned char* segmentPayload)
            = 0;
        // Raw capture: a segment that completes no packet (the handshake, a FIN, the head of a long
        // packet, the bytes of a broken one).
        virtual void streamSegment(const zentrel::dump::RawDatagram& segment, const unsigned char* payload) = 0;
        // A packet broken off: the framing broken, or the stream ended inside it. Received and rejected.
        virtual void streamBroken() = 0;
        // A connection closed at once for a connection limit.
        virtual void streamRefused() = 0;

    protected:
        ~Handler() = default;
    };

    TcpListener(Handler& handler, MemoryBudget& budget, bool rawCapture);
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();  // close()

    // Listens on port at local (host byte order; 0: every address), with SO_REUSEADDR; with ipv6 on
    // :: (or ::ffff:local), dual-stack. False with the reason; inUse when another socket listens there.
    bool open(int port, std::uint32_t local, std::string& reason, bool& inUse, bool ipv6 = false);
    // Waits at most timeoutMs (-1: without limit) for udpFd or the TCP side and serves what the TCP
    // side brought. True when udpFd is readable (or has an error). idle, when given, is true while
    // the wait blocks and false before anything is served.
    bool wait(int udpFd, int timeoutMs, std::atomic<bool>* idle = nullptr);
    // Closes every connection, each with its line, and the listener; idempotent.
    void close();

    // How long a connection must have been idle to make room; idleToMakeRoom unless set (tests).
    void setIdleLimit(std::chrono::milliseconds limit) { idleLimit = limit; }
    // Connections open on this port; any thread.
    std::size_t connectionCount() const { return openHere.load(std::memory_order_relaxed); }
    // Connections open in the process, every listener's.
    static std::size_t openInAll();

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    enum class Ending { peer, fault, recorder, idle };

    // Takes one connection from the backlog, or refuses it; false when there was none to take.
    bool acceptOne(Clock::time_point now);
    // Takes one read of c; false once it is closed.
    bool serve(Connection& c, Clock::time_point now);
    void closeConnection(Connection& c, Ending ending, const std::string& reason, Clock::time_point now);
    // Makes room on a full port by closing the connection idle longest; false when none has been idle long enough.
    bool makeRoom(Clock::time_point now);
    // Raw capture: hands on bytes of c as segments; the last one with the packet when packet is given.
    void emitData(Connection& c, const unsigned char* bytes, std::size_t size, const zentrel::dump::RawTime& at,
        const unsigned char* packet = nullptr, std::size_t packetSize = 0);
    void emitControl(Connection& c, bool fromPeer, std::uint8_t flags, const zentrel::dump::RawTime& at);
    // Raw capture: the bytes read since the last segment, as segments, and whole segments once they pile up.
    void flushUnsent(Connection& c, const zentrel::dump::RawTime& at, bool all);
    void charge(Connection& c);

    Handler& handler;
    MemoryBudget& budget;
    bool raw;
    int port = 0;
    int listenFd = -1;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<unsigned char> readBuffer;
    std::vector<pollfd> polled;
    BudgetShare readShare;
    TcpLines lines{0};
    std::chrono::milliseconds idleLimit = idleToMakeRoom;
    Clock::time_point acceptPausedUntil;  // after running out of descriptors
    std::atomic<std::size_t> openHere{0};
};

}  // namespace ofxOsc
