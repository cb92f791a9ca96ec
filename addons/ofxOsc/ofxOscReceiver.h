#pragma once
// OSC over UDP: one socket bound to every local address, without address reuse so
// that no later socket can share its port, one receive thread, checked dispatch of
// every datagram to oscpack's views. By default each message's address and sender go
// into a bounded queue for the main thread to poll; subclasses override ProcessMessage
// to handle messages on the receive thread instead. With raw capture on, every datagram
// with its kernel receive time and local destination goes to ProcessDatagram first.
// With TCP on, the port also listens on TCP (TcpListener): each packet of a connection takes the
// path of a datagram, from the forwarder and ProcessDatagram through ProcessPacket to EndDatagram.
// Errors in addons/: a call that can fail returns bool, false on failure, with
// the reason as text where there is one (getLastError() here); nothing throws to
// the caller, and a malformed datagram is counted and dropped, never passed on.

#include "ofxOscMessage.h"

#include "Ipv4Udp.h"
#include "MemoryBudget.h"
#include "OscReader.h"
#include "RawDatagram.h"
#include "UdpSocket.h"
#include "ofThreadHandle.h"

#include "ip/IpEndpointName.h"
#include "osc/OscPacketListener.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ofxOsc {
class UdpForwarder;
}  // namespace ofxOsc
namespace zentrel::net {
class ReceiveBatch;
}  // namespace zentrel::net

// What one socket saw, shared so that it outlives the receiver (summaries at exit).
struct ofxOscReceiveCounters {
    std::atomic<std::uint64_t> received{0};  // datagrams the socket delivered
    std::atomic<std::uint64_t> rejected{0};  // of those, malformed, empty or too long
    std::atomic<std::uint64_t> dropped{0};   // datagrams the kernel dropped for want of buffer
    std::atomic<std::uint64_t> lost{0};      // of those received, what a recording had no room for
    std::atomic<std::uint64_t> filtered{0};  // messages, not datagrams: what a recording's filter left out
    std::atomic<std::uint64_t> outside{0};   // of those received, what arrived while no recording was open
    std::atomic<std::uint64_t> refused{0};   // TCP connections closed at once for a connection limit
};

class ofxOscReceiver : public osc::OscPacketListener {
public:
    // The largest UDP payload over IPv4.
    static constexpr std::size_t maxDatagramSize = zentrel::dump::maxUdpPayloadSize;
    // Receive buffer asked for on every socket; the kernel may grant less (net.core.rmem_max).
    static constexpr int wantedReceiveBufferSize = 8 << 20;
    // Datagrams taken from the socket per system call.
    static constexpr unsigned receiveBatch = 64;

    ofxOscReceiver();
    ofxOscReceiver(const ofxOscReceiver&) = delete;
    ofxOscReceiver& operator=(const ofxOscReceiver&) = delete;
    // Stops and joins the receive thread; a subclass must call stop() in its own destructor.
    ~ofxOscReceiver() override;

    // Whether setup asks the kernel for each datagram's receive time and local destination
    // and hands every datagram to ProcessDatagram. Before setup; off by default.
    void setRawCapture(bool on) { rawCapture = on; }
    bool rawCaptureEnabled() const { return rawCapture; }
    // Whether setup asks the kernel for each datagram's receive time (SO_TIMESTAMPNS), for packetArrival()
    // and readThrough(). Before setup; off by default (raw capture reads it anyway).
    void setArrivalTimes(bool on) { arrivalTimes = on; }
    // The local IPv4 address (host byte order) setup binds to; 0, the default: every address. Before setup.
    void setLocalAddress(std::uint32_t address) { localAddress = address; }
    // Listen on :: (dual-stack: IPv4 senders too) instead of IPv4 only, the TCP listener too. Before setup; off
    // by default.
    void setIpv6(bool on) { ipv6 = on; }
    bool ipv6Enabled() const { return ipv6; }
    // Groups setup joins once the port is bound, through the interface with that IPv4 address (host
    // order; 0: the routing table's choice), with IP_MULTICAST_ALL off. Before setup; none by default.
    void setMulticast(std::vector<zentrel::net::MulticastGroup> groups, std::uint32_t interfaceAddress)
    {
        multicastGroups = std::move(groups);
        multicastInterface = interfaceAddress;
    }
    // The groups of the last setup that could not be joined: index into the groups given, and errno.
    const std::vector<std::pair<std::size_t, int>>& getJoinFailures() const { return joinFailures; }
    // The budget the receive buffers draw from: the process's unless set. Before setup.
    void setBudget(ofxOsc::MemoryBudget& source) { budget = &source; }
    ofxOsc::MemoryBudget& getBudget() const { return *budget; }
    // Every datagram taken from the socket is also sent on through forwarder, as received, before
    // its dispatch, whatever the subclass makes of it. Before setup; none by default.
    void setForwarder(std::shared_ptr<ofxOsc::UdpForwarder> to) { forwarder = std::move(to); }

    // Whether setup also listens on TCP at the same port, for OSC over TCP (length-prefixed or SLIP).
    // Before setup; off by default.
    void setTcp(bool on) { tcp = on; }
    bool tcpEnabled() const { return tcp; }
    // Why the last setup with TCP on could not listen on TCP ("in use by another program", ...): the
    // port is then heard on UDP only. Empty when it listens, or TCP is off.
    const std::string& getTcpProblem() const { return tcpProblem; }

    // Binds the port and starts receiving. On failure returns false, no thread runs, getLastError() says why.
    bool setup(int port);
    // Whether the last setup failed for want of a resource (the receive buffers' mapping,
    // the receive thread) rather than because of the port.
    bool setupLackedResource() const { return lackedResource; }
    // Wakes the receive loop, joins it and closes the socket; idempotent. Main thread.
    void stop();
    // The first half of stop(): the loop drains what is queued and ends, without waiting for it.
    // So many receivers drain at once, and stop() then only joins. Main thread.
    void requestStop();

    bool isListening() const { return listening; }
    int getPort() const { return boundPort; }
    const std::string& getLastError() const { return lastError; }
    // Datagrams (or their tails) dropped as malformed, empty or too long since setup.
    std::uint64_t getRejectedCount() const { return counters->rejected.load(std::memory_order_relaxed); }
    std::uint64_t getReceivedCount() const { return counters->received.load(std::memory_order_relaxed); }
    // Datagrams the kernel dropped on this socket; exact once stop() has run.
    std::uint64_t getDroppedCount() const { return counters->dropped.load(std::memory_order_relaxed); }
    // Datagrams received that the recording had no room for (see countLost).
    std::uint64_t getLostCount() const { return counters->lost.load(std::memory_order_relaxed); }
    std::shared_ptr<const ofxOscReceiveCounters> getCounters() const { return counters; }
    // Receive buffer size the kernel granted, as read back; 0 before a successful setup.
    int getReceiveBufferSize() const { return receiveBufferSize; }
    // Whether the last setup failed because another socket already holds the port.
    bool portInUse() const { return portHeld; }

    // Messages the queue holds at most; when it is full the oldest is dropped, so the
    // latest command always gets in and a flood costs bounded memory.
    static constexpr std::size_t maxQueuedMessages = 128;

    // Queue access for the main thread.
    bool hasWaitingMessages() const { return queued.load(std::memory_order_acquire) > 0; }
    // Moves the oldest queued message into message: its address and sender, no arguments.
    // False when the queue is empty.
    bool getNextMessage(ofxOscMessage& message);
    // Messages dropped from a full queue since construction.
    std::uint64_t getQueueDroppedCount() const { return queueDropped.load(std::memory_order_relaxed); }

    // Checks one datagram and hands each well-formed message, in order, to ProcessMessage.
    // Runs on the receive thread; callable directly by tests.
    void ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint) override;
    // Hands each packet to ProcessPacket as the datagrams of one receive, then ends it (EndBatch), as the
    // receive loop does; the counts of the receive itself are left alone. Callable directly by tests.
    void ProcessPackets(const std::vector<std::string>& packets, const IpEndpointName& remoteEndpoint);
    // ProcessPacket for a packet that arrived at arrival (wall clock, nanoseconds): what a reader of
    // another transport hands over, with the receive time of the read that completed the packet.
    void ProcessPacketAt(const char* data, int size, const IpEndpointName& remoteEndpoint, std::int64_t arrival);

    // With arrival times on: a time (wall clock, ns) such that every datagram that arrived before it has
    // been handled; now when the receive thread waits on an empty socket or does not run. Any thread.
    std::int64_t handledThroughNow() const;
    // Whether datagrams wait unread in the socket's queue (any thread).
    bool hasQueuedDatagrams() const;

protected:
    // With raw capture on: one received datagram as it came, before its dispatch, also when it is
    // malformed, empty or too long. datagram.size bytes at payload; datagram.offset is 0. Receive thread.
    virtual void ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload);
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint) override;
    // A subclass that reads each message only through walkedMessage() takes it here and returns true:
    // ProcessMessage then gets no oscpack view of it, which would read the message a second time. The
    // reader hands on only messages that oscpack reads within their bounds. Receive thread.
    virtual bool ProcessWalkedMessage(const IpEndpointName& /*remoteEndpoint*/) { return false; }
    // After ProcessDatagram and the dispatch of every datagram, while its bytes are still in the
    // batch; rejected when it was counted as such. Receive thread.
    virtual void EndDatagram(bool rejected);
    // With raw capture and TCP on: a synthesised TCP segment that carries no packet's end (a handshake,
    // a FIN, the head of a long packet, the bytes of a broken one), in the order of the stream. Receive thread.
    virtual void ProcessStreamSegment(const zentrel::dump::RawDatagram& segment, const unsigned char* payload);
    // While a packet from a TCP connection is dispatched: when the read that completed it returned
    // (CLOCK_REALTIME); null for a UDP datagram.
    const zentrel::dump::RawTime* streamArrival() const { return tcpArrival; }
    // Counts a datagram that was received but found no room where it was to be kept.
    void countLost() { counters->lost.fetch_add(1, std::memory_order_relaxed); }
    // Counts a datagram received while no recording was open to take it.
    void countOutside() { counters->outside.fetch_add(1, std::memory_order_relaxed); }
    // The arrival of the packet being processed: the kernel's receive time with arrival times or raw
    // capture on, the one given to ProcessPacketAt, else the wall clock now (ns).
    std::int64_t packetArrival() const;
    // Receive thread: true while something waits to be handled without a datagram: the receive then
    // waits at most a millisecond, and AfterReceive runs after every receive, also one that timed out.
    virtual bool HoldsDatagrams() const { return false; }
    virtual void AfterReceive() { }
    // First thing on the receive thread, before its first receive.
    virtual void OnReceiveThreadStart() { }
    // After the last datagram of one receive, before AfterReceive, while the bytes of every datagram
    // it took are still in the batch. Receive thread.
    virtual void EndBatch() { }
    // Whether the datagram this thread is handling came with others from one receive: EndBatch follows
    // the last. A packet handed in by another thread meanwhile (ProcessPacket) is not part of it.
    bool inReceiveBatch() const { return batchThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // The tag the next message ProcessMessage queues carries (ofxOscMessage::getTag).
    void setQueueTag(std::uint64_t tag) { queueTag = tag; }
    // While ProcessPacket runs ProcessMessage: the same message as osc/'s reader found it,
    // every argument located (an empty message otherwise).
    const zentrel::oscwire::MessageView& walkedMessage() const;
    // Counts a message that a filter kept out of the recording.
    void countFiltered() { counters->filtered.fetch_add(1, std::memory_order_relaxed); }
    // While the receive loop dispatches a datagram (or a TCP packet) from an IPv6 sender: that sender (the
    // IpEndpointName then holds address 0). Null for IPv4 senders and direct calls.
    const zentrel::dump::RawEndpoint* ipv6Sender() const { return currentIpv6Sender; }
    void addFiltered(std::uint64_t messages) { counters->filtered.fetch_add(messages, std::memory_order_relaxed); }

private:
    class TcpDispatch;
    // TCP beside the bound UDP socket (ofxOscReceiverTcp.cpp): false with tcpProblem when it cannot listen.
    bool openTcp(int port);
    // Waits for the UDP socket while serving the TCP side; true when the UDP socket is readable.
    bool waitTcp(int timeoutMs);
    void closeTcp();
    // Maps the receive buffers and starts the receive thread; false with lastError set when either cannot be had.
    bool startReceiving();
    void receiveLoop();
    // After stop(): counts as dropped what is still queued once the drain time is over.
    void countLeftOver();
    // Forwards the first n datagrams of the batch, then handles each; false at the end marker after stop().
    bool handleBatch(zentrel::net::ReceiveBatch& batch, unsigned n);
    // Around the datagrams of one receive: inReceiveBatch() is true between them, EndBatch comes last.
    void beginReceive() { batchThread.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void endReceive();
    // Counts datagram i of the batch and hands it on; false for the end marker after stop().
    bool handleDatagram(zentrel::net::ReceiveBatch& batch, unsigned i);
    void closeDescriptors();
    void configureSocket();
    // Receive thread: sets the receive time-out: a millisecond while the subclass holds datagrams,
    // dropReadMicros after traffic (afterTraffic), none otherwise.
    void applyTimeout(bool afterTraffic, long dropReadMicros);
    // Waits for a datagram on an empty socket, at most timeoutMicros (0: for ever), without taking it;
    // false on the time-out. handledThroughNow() is callStart until then.
    bool awaitDatagram(long timeoutMicros, std::int64_t callStart);
    // The wall clock in nanoseconds, as the kernel stamps datagrams.
    static std::int64_t wallClock();
    // Adds the kernel's cumulative 32-bit drop count of this socket to the counters.
    void noteKernelDrops(std::uint32_t total);

    int socketFd = -1;
    int boundPort = 0;
    bool listening = false;
    std::string lastError;
    bool lackedResource = false;
    std::unique_ptr<zentrel::net::ReceiveBatch> receiveBuffers;  // the receive thread's while it runs
    ofThreadHandle receiveThread;
    std::atomic<bool> stopping{false};
    std::shared_ptr<ofxOscReceiveCounters> counters = std::make_shared<ofxOscReceiveCounters>();
    std::uint32_t lastKernelDrops = 0;  // receive thread, then stop()
    long receiveTimeout = 0;            // receive thread: SO_RCVTIMEO in microseconds, 0: none
    int receiveBufferSize = 0;
    bool portHeld = false;
    bool rawCapture = false;
    bool arrivalTimes = false;
    bool arrivalKnown = false;  // receive thread: arrival holds the current packet's
    std::int64_t arrival = 0;
    std::int64_t lastHandled = 0;  // receive thread: the arrival of the last datagram handled
    std::atomic<std::int64_t> handledThrough{0};
    std::atomic<std::thread::id> batchThread{};  // the thread handling the datagrams of one receive, if any
    std::atomic<bool> idle{false};               // waiting on the socket without having taken anything
    std::atomic<bool> running{false};            // the receive thread runs: set up and not stopped
    std::uint64_t queueTag = 0;
    std::uint32_t localAddress = 0;
    bool ipv6 = false;
    std::vector<zentrel::net::MulticastGroup> multicastGroups;
    std::uint32_t multicastInterface = 0;
    std::vector<std::pair<std::size_t, int>> joinFailures;
    zentrel::dump::RawEndpoint ipv6Source;                          // receive thread
    const zentrel::dump::RawEndpoint* currentIpv6Sender = nullptr;  // receive thread, during dispatch
    ofxOsc::MemoryBudget* budget = &ofxOsc::MemoryBudget::process();
    const zentrel::oscwire::MessageView* walked = nullptr;    // receive thread, during ProcessMessage
    std::vector<zentrel::oscwire::Argument> walkedArguments;  // the reader's, reused
    std::shared_ptr<ofxOsc::UdpForwarder> forwarder;
    bool tcp = false;
    std::string tcpProblem;
    std::unique_ptr<TcpDispatch> tcpDispatch;            // with the listener; the receive thread's while it runs
    const zentrel::dump::RawTime* tcpArrival = nullptr;  // receive thread, during a stream packet's dispatch

    std::mutex queueMutex;
    std::deque<ofxOscMessage> queue;
    std::atomic<std::size_t> queued{0};
    std::atomic<std::uint64_t> queueDropped{0};
};
