/*
 * Accepts TCP connections on one port, cuts their bytes into packets and passes these to the
 * handler. After open, the owner calls wait in a loop: it polls the UDP socket together with the
 * listener and its connections, reads what is ready, then accepts newcomers. With raw capture on,
 * it also makes up TCP segments, from handshake to FIN, whose sequence numbers follow the bytes
 * read. closeConnection only marks a connection as closed, and its caller removes it from the
 * list. Memory is charged to the budget as buffers grow and shrink.
 */
#include "TcpListener.h"

#include "EndpointText.h"
#include "SocketAddress.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace dump = zentrel::dump;
using zentrel::oscwire::StreamFramer;

namespace ofxOsc {

namespace {
// Shared by all listeners: raised in acceptOne, lowered in closeConnection, so both must run
// exactly once per connection.
std::atomic<std::size_t> connectionsInAll{0};

// One buffer of this size serves all connections of a listener, since each read is fully handled
// before the next.
constexpr std::size_t readSize = 64 * 1024;
// Bounds the accepts in one wait, so that a rush of new connections does not hold up reading from
// the open ones.
constexpr unsigned acceptsPerWake = 16;

dump::RawTime wallClock()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

// "a.b.c.d:port" or "[2001:db8::5]:port".
std::string endpointText(const dump::RawEndpoint& endpoint)
{
    std::string text;
    dump::appendEndpoint(text, endpoint);
    return text;
}

// The endpoint of a socket address; an IPv4-mapped IPv6 address as the IPv4 one.
dump::RawEndpoint endpointOf(const sockaddr_storage& address)
{
    dump::RawEndpoint endpoint;
    zentrel::net::readSocketAddress(
        &address, sizeof address, endpoint.address, endpoint.port, endpoint.ipv6, endpoint.address6);
    return endpoint;
}

// Binds fd to port at local (host byte order), dual-stack on :: with ipv6, and listens; 0 or errno.
int bindAndListen(int fd, int port, std::uint32_t local, bool ipv6)
{
    // On a TCP socket this only allows binding over connections in TIME_WAIT; no second listener gets the port.
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set explicitly because the default is a system setting, and before bind because it cannot be
    // changed afterwards.
    if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return errno;
    if (const int err = zentrel::net::bindSocket(fd, ipv6, local, port); err != 0)
        return err;
    return ::listen(fd, SOMAXCONN) == 0 ? 0 : errno;
}

std::string packetsText(std::uint64_t n)
{
    return "(" + std::to_string(n) + (n == 1 ? " packet)" : " packets)");
}
}  // namespace

// What is kept for one accepted connection. After closeConnection the object stays in the list
// with fd -1 and closed set, until the caller erases it.
struct TcpListener::Connection {
    int fd = -1;
    dump::RawEndpoint peer;
    dump::RawEndpoint local;
    StreamFramer framer;
    std::uint64_t packets = 0;
    Clock::time_point lastBytes;
    bool closed = false;
    BudgetShare share;
    // Raw capture: the bytes read and not yet in a segment, and each side's next sequence number.
    std::vector<unsigned char> unsent;
    // Both advance modulo 2^32, as TCP sequence numbers do.
    std::uint32_t peerNext = 0;
    std::uint32_t localNext = 0;

    explicit Connection(MemoryBudget& budget) : share(budget) { }
    std::string text() const { return "tcp connection from " + endpointText(peer); }
};

TcpListener::TcpListener(Handler& handler, MemoryBudget& budget, bool rawCapture)
    : handler(handler), budget(budget), raw(rawCapture), readShare(budget)
{
}

TcpListener::~TcpListener()
{
    close();
}

std::size_t TcpListener::openInAll()
{
    return connectionsInAll.load(std::memory_order_relaxed);
}

bool TcpListener::open(int listenPort, std::uint32_t local, std::string& reason, bool& inUse, bool ipv6)
{
    // Comes before port and lines are replaced, so that the closing lines of an earlier run still
    // carry the old port.
    close();
    inUse = false;
    port = listenPort;
    lines = TcpLines(port);
    listenFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        reason = std::string("unable to create socket: ") + std::strerror(errno);
        return false;
    }
    if (const int err = bindAndListen(listenFd, listenPort, local, ipv6); err != 0) {
        // Lets the caller tell a port that is taken from other failures.
        inUse = err == EADDRINUSE;
        reason = std::string("unable to listen: ") + std::strerror(err);
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    // The buffer exists only while the port is open. settle charges it even when the budget is
    // full.
    readBuffer.resize(readSize);
    readShare.settle(readSize);
    return true;
}

void TcpListener::close()
{
    const auto now = Clock::now();
    for (auto& c : connections)
        if (!c->closed)
            closeConnection(*c, Ending::recorder, std::string(), now);
    connections.clear();
    // Forced, and after the connections are closed, because their closing lines may just have been
    // held back.
    lines.flush(now, true);
    if (listenFd >= 0)
        ::close(listenFd);
    listenFd = -1;
    // Swapping with an empty vector frees the memory; clear would keep the capacity.
    std::vector<unsigned char>().swap(readBuffer);
    readShare.settle(0);
}

bool TcpListener::wait(int udpFd, int timeoutMs, std::atomic<bool>* idle)
{
    auto now = Clock::now();
    std::vector<pollfd>& fds = polled;  // kept: no allocation per wait
    fds.clear();
    // The order is fixed: 0 is the UDP socket, 1 the listener, and connection i sits at 2 + i.
    fds.push_back({udpFd, POLLIN, 0});
    const bool accepting = listenFd >= 0 && now >= acceptPausedUntil;
    // poll skips an entry with fd -1, so the slot stays in place while accepting is paused and the
    // indexes still hold.
    fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
    for (const auto& c : connections)
        fds.push_back({c->fd, POLLIN, 0});
    // The lines left out are written within a second even when nothing more happens.
    const auto due = std::min(lines.flushDue(), accepting ? Clock::time_point::max() : acceptPausedUntil);
    if (due != Clock::time_point::max()) {
        // The cast drops fractions of a millisecond. Without the + 1, a line due in 0.4 ms would
        // give a timeout of 0 and the caller would spin until then.
        const auto untilDue = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        const int dueMs = static_cast<int>(std::max<long long>(0, std::min<long long>(untilDue, 1000)));
        // A negative timeout means no limit, so the due time replaces it instead of being compared
        // with it.
        timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
    }
    if (idle)
        idle->store(true);
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (idle)
        idle->store(false);
    // Read again because poll may have slept for long, and idle times and pauses are measured from
    // now.
    now = Clock::now();
    if (ready > 0) {
        // One read per connection and round: a busy peer cannot starve the others.
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (fds[2 + i].revents != 0)
                serve(*connections[i], now);
        // Erasing waits until the loop is over, since removing an entry earlier would shift the
        // connections against fds. It also comes before accepting, which changes the list too.
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                              [](const std::unique_ptr<Connection>& c) { return c->closed; }),
            connections.end());
        if (fds[1].revents != 0)
            for (unsigned n = 0; n < acceptsPerWake && now >= acceptPausedUntil && acceptOne(now); ++n) { }
    }
    lines.flush(now);
    // Errors on the UDP socket count as well, so the caller gets to read it and see them.
    return ready > 0 && fds[0].revents != 0;
}

bool TcpListener::acceptOne(Clock::time_point now)
{
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // The listener is non-blocking, so an empty backlog ends the accept loop in wait with EAGAIN.
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors or memory: the connection waits in the backlog while accepting pauses.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            acceptPausedUntil = now + std::chrono::milliseconds(100);
        return false;
    }
    const std::string peerText = "tcp connection from " + endpointText(endpointOf(from));
    // A full port may still make room by closing its idlest connection; for the limit over all
    // ports the newcomer is refused at once.
    std::string refusal;
    if (connections.size() >= maxPerPort && !makeRoom(now))
        refusal = std::to_string(maxPerPort) + " connections open on this port";
    else if (connectionsInAll.load(std::memory_order_relaxed) >= maxInAll)
        refusal = std::to_string(maxInAll) + " tcp connections open in all";
    if (!refusal.empty()) {
        handler.streamRefused();
        ::close(fd);
        lines.say(peerText + " refused: " + refusal, now);
        // A refusal also returns true: the backlog may hold more, and wait goes on to the next.
        return true;
    }
    auto c = std::make_unique<Connection>(budget);
    c->fd = fd;
    c->peer = endpointOf(from);
    sockaddr_storage self{};
    length = sizeof self;
    // When listening on all addresses, this tells which one the peer reached. If the call fails,
    // only the address is missing, as the port is set below.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) == 0)
        c->local = endpointOf(self);
    c->local.port = static_cast<std::uint16_t>(port);
    c->lastBytes = now;
    connectionsInAll.fetch_add(1, std::memory_order_relaxed);
    openHere.fetch_add(1, std::memory_order_relaxed);
    lines.say(c->text(), now);
    if (raw) {
        // Initial sequence numbers need only differ between the connections of a capture.
        const dump::RawTime at = wallClock();
        c->peerNext = at.nanoseconds ^ (std::uint32_t{c->peer.port} << 16);
        c->localNext = ~c->peerNext;
        // A made-up handshake. With first numbers 100 and 500, the SYN has sequence 100, the
        // SYN-ACK has 500 and acknowledges 101, and the ACK has 101 and acknowledges 501. Data
        // then starts at 101.
        emitControl(*c, true, dump::RawTcp::syn, at);
        emitControl(*c, false, dump::RawTcp::syn | dump::RawTcp::ack, at);
        emitControl(*c, true, dump::RawTcp::ack, at);
    }
    charge(*c);
    connections.push_back(std::move(c));
    return true;
}

bool TcpListener::makeRoom(Clock::time_point now)
{
    Connection* idlest = nullptr;
    for (const auto& c : connections)
        if (!c->closed && (!idlest || c->lastBytes < idlest->lastBytes))
            idlest = c.get();
    // Even the idlest connection is kept if it had bytes within idleLimit; the newcomer is then
    // refused.
    if (!idlest || now - idlest->lastBytes < idleLimit)
        return false;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - idlest->lastBytes).count();
    closeConnection(*idlest, Ending::idle, "idle " + std::to_string(idle) + " s, closed to make room", now);
    // idlest stays valid until this erase, because closing does not remove the object.
    connections.erase(std::find_if(connections.begin(), connections.end(),
        [idlest](const std::unique_ptr<Connection>& c) { return c.get() == idlest; }));
    return true;
}

bool TcpListener::serve(Connection& c, Clock::time_point now)
{
    const ssize_t n = ::read(c.fd, readBuffer.data(), readBuffer.size());
    // Nothing to read after all; the connection stays open and the next poll reports it again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return true;
    if (n <= 0) {
        const std::string reason = n < 0 ? std::strerror(errno) : std::string();
        // The end of the stream is a normal close only between packets. Inside one, the stream
        // counts as broken and that reason replaces the error text.
        const bool cut = c.framer.midPacket();
        if (cut)
            handler.streamBroken();
        closeConnection(c, Ending::peer, cut ? "the stream ended inside a packet" : reason, now);
        return false;
    }
    const dump::RawTime arrival = wallClock();
    // Only arriving bytes move this time, which makeRoom uses to find the idlest connection.
    c.lastBytes = now;
    const unsigned char* data = readBuffer.data();
    // Start of the bytes not yet given to a segment. If a read of 100 bytes completes packets at
    // 40 and 90, the segments are 0 to 40 and 40 to 90, and the last 10 bytes go to unsent.
    std::size_t segmentStart = 0;
    const bool good = c.framer.feed(
        data, static_cast<std::size_t>(n), [&](const unsigned char* p, std::size_t size, std::size_t end) {
            ++c.packets;
            if (!raw) {
                handler.streamPacket(p, size, c.peer, arrival, nullptr, nullptr);
                return;
            }
            emitData(c, data + segmentStart, end - segmentStart, arrival, p, size);
            segmentStart = end;
        });
    if (raw) {
        // What completed no packet waits for the next segment; a broken stream's bytes go out as they came.
        c.unsent.insert(c.unsent.end(), data + segmentStart, data + n);
        flushUnsent(c, arrival, !good);
    }
    if (!good) {
        handler.streamBroken();
        // The raw bytes were flushed above, so they precede the FIN that closing writes.
        closeConnection(c, Ending::fault, c.framer.problem(), now);
        return false;
    }
    // Done after each good read because the framer and unsent may have grown.
    charge(c);
    return true;
}

// Sends unsent and then the given bytes as segments from the peer, and hands the packet, if there
// is one, over with the last of them.
void TcpListener::emitData(Connection& c, const unsigned char* bytes, std::size_t size, const dump::RawTime& at,
    const unsigned char* packet, std::size_t packetSize)
{
    // The bytes read before this chunk come first; a segment ending with the packet carries it.
    const unsigned char* from = bytes;
    if (!c.unsent.empty()) {
        c.unsent.insert(c.unsent.end(), bytes, bytes + size);
        // from now points into unsent, which therefore must not change until the loop is done; it
        // is cleared at the very end.
        from = c.unsent.data();
        size = c.unsent.size();
    }
    dump::RawDatagram segment;
    segment.received = at;
    segment.source = c.peer;
    segment.destination = c.local;
    segment.tcp.flags = dump::RawTcp::psh | dump::RawTcp::ack;
    segment.tcp.acknowledgement = c.localNext;
    std::size_t done = 0;
    while (done < size) {
        // If maxSegmentPayload were 1000, 2500 bytes would go out as 1000, 1000 and 500, with the
        // packet on the last piece.
        const std::size_t piece = std::min(maxSegmentPayload, size - done);
        segment.tcp.sequence = c.peerNext;
        segment.size = segment.originalSize = static_cast<std::uint32_t>(piece);
        c.peerNext += static_cast<std::uint32_t>(piece);
        // done is already past this piece, so the piece starts at from + done - piece.
        done += piece;
        if (done == size && packet)
            handler.streamPacket(packet, packetSize, c.peer, at, &segment, from + done - piece);
        else
            handler.streamSegment(segment, from + done - piece);
    }
    // Without bytes the loop does not run, yet the packet must still reach the handler, here
    // without a segment.
    if (size == 0 && packet)
        handler.streamPacket(packet, packetSize, c.peer, at, nullptr, nullptr);
    c.unsent.clear();
}

void TcpListener::flushUnsent(Connection& c, const dump::RawTime& at, bool all)
{
    // Less than a full segment keeps waiting for more bytes, unless all is set and there is
    // something to write.
    if (c.unsent.size() < maxSegmentPayload && !(all && !c.unsent.empty()))
        return;
    std::vector<unsigned char> bytes;
    // If maxSegmentPayload were 1000, 2300 waiting bytes would give 2000 to send and 300 to keep;
    // with all set, the whole 2300 go.
    const std::size_t whole = all ? c.unsent.size() : c.unsent.size() / maxSegmentPayload * maxSegmentPayload;
    bytes.assign(c.unsent.begin() + static_cast<std::ptrdiff_t>(whole), c.unsent.end());
    c.unsent.resize(whole);
    std::vector<unsigned char> out;
    // The bytes are moved out first because emitData puts c.unsent in front of what it is given,
    // and would otherwise send them twice.
    out.swap(c.unsent);
    emitData(c, out.data(), out.size(), at);
    // emitData has left unsent empty, so the kept tail goes back in.
    c.unsent.swap(bytes);
}

void TcpListener::emitControl(Connection& c, bool fromPeer, std::uint8_t flags, const dump::RawTime& at)
{
    dump::RawDatagram segment;
    segment.received = at;
    segment.source = fromPeer ? c.peer : c.local;
    segment.destination = fromPeer ? c.local : c.peer;
    segment.tcp.flags = flags;
    const bool syn = (flags & dump::RawTcp::syn) != 0;
    // A reference to the sender's own counter, so that the increment below is kept in the
    // connection.
    std::uint32_t& next = fromPeer ? c.peerNext : c.localNext;
    segment.tcp.sequence = next;
    segment.tcp.acknowledgement = (flags & dump::RawTcp::ack) ? (fromPeer ? c.localNext : c.peerNext) : 0;
    // SYN and FIN each take up one sequence number although they carry no bytes; a plain ACK takes
    // none.
    if (syn || (flags & dump::RawTcp::fin))
        ++next;
    handler.streamSegment(segment, nullptr);
}

// Must run once per connection, as it lowers both counters and closes the descriptor. The reason
// may be empty; the line then ends after the packet count.
void TcpListener::closeConnection(Connection& c, Ending ending, const std::string& reason, Clock::time_point now)
{
    if (raw) {
        const dump::RawTime at = wallClock();
        // The waiting bytes go out before the FIN, whose sequence number has to follow the last
        // byte.
        flushUnsent(c, at, true);
        // The FIN comes from the peer only if the peer ended the stream; for every other ending it
        // comes from the local side.
        emitControl(c, ending == Ending::peer, dump::RawTcp::fin | dump::RawTcp::ack, at);
    }
    ::close(c.fd);
    c.fd = -1;
    c.closed = true;
    connectionsInAll.fetch_sub(1, std::memory_order_relaxed);
    openHere.fetch_sub(1, std::memory_order_relaxed);
    lines.say(c.text() + " closed " + packetsText(c.packets) + (reason.empty() ? "" : ": " + reason), now);
    std::vector<unsigned char>().swap(c.unsent);
    // Given back at once, since the object itself may stay in the list for a while.
    c.share.settle(0);
}

void TcpListener::charge(Connection& c)
{
    c.framer.shrink();
    // Clearing in emitData keeps the capacity, so an empty buffer is freed here before it is
    // counted.
    if (c.unsent.empty())
        std::vector<unsigned char>().swap(c.unsent);
    // Counts capacity, not size, as that is what the memory really takes. settle goes past the
    // limit if it must, so an open connection is not dropped here.
    c.share.settle(sizeof(Connection) + c.framer.storageBytes() + c.unsent.capacity());
}

}  // namespace ofxOsc
