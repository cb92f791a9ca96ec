#pragma once
// OSC over UDP: one socket bound to every local address, without address reuse so
// that no later socket can share its port, one receive thread, checked dispatch of
// every datagram to oscpack's views. By default each message's address and sender go
// into a bounded queue for the main thread to poll; subclasses override ProcessMessage
// to handle messages on the receive thread instead. With raw capture on, every datagram
// with its kernel receive time and local destination goes to ProcessDatagram first.
// Errors in addons/: a call that can fail returns bool, false on failure, with
// the reason as text where there is one (getLastError() here); nothing throws to
// the caller, and a malformed datagram is counted and dropped, never passed on.

#include "ofxOscMessage.h"

#include "Ipv4Udp.h"
#include "MemoryBudget.h"
#include "OscReader.h"
#include "RawDatagram.h"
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
    // Whether setup asks the kernel for each datagram's receive time also without raw capture (which
    // asks for it anyway). Before setup; off by default: no datagram then carries a control message.
    void setReceiveTimestamps(bool on) { receiveTimestamps = on; }
    bool receiveTimestampsEnabled() const { return receiveTimestamps || rawCapture; }
    // The local IPv4 address (host byte order) setup binds to; 0, the default: every address. Before setup.
    void setLocalAddress(std::uint32_t address) { localAddress = address; }
    // The budget the receive buffers draw from: the process's unless set. Before setup.
    void setBudget(ofxOsc::MemoryBudget& source) { budget = &source; }
    ofxOsc::MemoryBudget& getBudget() const { return *budget; }
    // Every datagram taken from the socket is also sent on through forwarder, as received, before
    // its dispatch, whatever the subclass makes of it. Before setup; none by default.
    void setForwarder(std::shared_ptr<ofxOsc::UdpForwarder> to) { forwarder = std::move(to); }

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

protected:
    // With raw capture on: one received datagram as it came, before its dispatch, also when it is
    // malformed, empty or too long. datagram.size bytes at payload; datagram.offset is 0. Receive thread.
    virtual void ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload);
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint) override;
    // After ProcessDatagram and the dispatch of every datagram, while its bytes are still in the
    // batch; rejected when it was counted as such. Receive thread.
    virtual void EndDatagram(bool rejected);
    // Counts a datagram that was received but found no room where it was to be kept.
    void countLost() { counters->lost.fetch_add(1, std::memory_order_relaxed); }
    // While ProcessPacket runs ProcessMessage: the same message as osc/'s reader found it,
    // every argument located (an empty message otherwise).
    const zentrel::oscwire::MessageView& walkedMessage() const;
    // Counts a message that a filter kept out of the recording.
    void countFiltered() { counters->filtered.fetch_add(1, std::memory_order_relaxed); }

private:
    // Maps the receive buffers and starts the receive thread; false with lastError set when either cannot be had.
    bool startReceiving();
    void receiveLoop();
    // After stop(): counts as dropped what is still queued once the drain time is over.
    void countLeftOver();
    // Forwards the first n datagrams of the batch, then handles each; false at the end marker after stop().
    bool handleBatch(zentrel::net::ReceiveBatch& batch, unsigned n);
    // Counts datagram i of the batch and hands it on; false for the end marker after stop().
    bool handleDatagram(zentrel::net::ReceiveBatch& batch, unsigned i);
    void closeDescriptors();
    void configureSocket();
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
    int receiveBufferSize = 0;
    bool portHeld = false;
    bool rawCapture = false;
    bool receiveTimestamps = false;
    std::uint32_t localAddress = 0;
    ofxOsc::MemoryBudget* budget = &ofxOsc::MemoryBudget::process();
    const zentrel::oscwire::MessageView* walked = nullptr;    // receive thread, during ProcessMessage
    std::vector<zentrel::oscwire::Argument> walkedArguments;  // the reader's, reused
    std::shared_ptr<ofxOsc::UdpForwarder> forwarder;

    std::mutex queueMutex;
    std::deque<ofxOscMessage> queue;
    std::atomic<std::size_t> queued{0};
    std::atomic<std::uint64_t> queueDropped{0};
};
