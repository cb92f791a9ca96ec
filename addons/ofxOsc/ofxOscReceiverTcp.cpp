// ofxOscReceiver's TCP side: the listener beside the UDP socket, and each stream packet handed
// through the path of a datagram.
#include "ofxOscReceiver.h"

#include "ReceiveBatch.h"
#include "TcpListener.h"
#include "UdpForwarder.h"

#include <fcntl.h>

#include <exception>

class ofxOscReceiver::TcpDispatch : public ofxOsc::TcpListener::Handler {
public:
    explicit TcpDispatch(ofxOscReceiver& receiver)
        : receiver(receiver), listener(*this, *receiver.budget, receiver.rawCapture)
    {
    }

    void streamPacket(const unsigned char* data, std::size_t size, const zentrel::dump::RawEndpoint& peer,
        const zentrel::dump::RawTime& arrival, const zentrel::dump::RawDatagram* segment,
        const unsigned char* segmentPayload) override
    {
        ofxOscReceiveCounters& counters = *receiver.counters;
        counters.received.fetch_add(1, std::memory_order_relaxed);
        const char* bytes = reinterpret_cast<const char*>(data);
        if (receiver.forwarder) {
            ofxOsc::UdpForwarder::Datagram datagram;
            datagram.pieces[0] = {const_cast<char*>(bytes), size};
            datagram.pieceCount = 1;
            datagram.length = size;
            receiver.forwarder->forward(&datagram, 1);
        }
        receiver.tcpArrival = &arrival;
        // The take a packet belongs to is decided by the read that completed it.
        receiver.arrival = arrival.seconds * 1'000'000'000 + arrival.nanoseconds;
        receiver.arrivalKnown = true;
        if (receiver.rawCapture && segment) {
            try {
                receiver.ProcessDatagram(*segment, segmentPayload);
            } catch (const std::exception&) {
                // A capture that could not take it leaves the dispatch as it is.
            }
        }
        const std::uint64_t rejectedBefore = counters.rejected.load(std::memory_order_relaxed);
        // An IPv6 peer is the sender as an IPv6 datagram's is: ipv6Sender() during the dispatch.
        if (peer.ipv6)
            receiver.currentIpv6Sender = &peer;
        try {
            receiver.ProcessPacket(
                bytes, static_cast<int>(size), IpEndpointName(peer.ipv6 ? 0 : peer.address, peer.port));
        } catch (const std::exception&) {
            counters.rejected.fetch_add(1, std::memory_order_relaxed);
        }
        receiver.currentIpv6Sender = nullptr;
        try {
            receiver.EndDatagram(counters.rejected.load(std::memory_order_relaxed) != rejectedBefore);
        } catch (const std::exception&) {
            // What the packet left behind is the subclass's to keep or drop.
        }
        receiver.tcpArrival = nullptr;
        receiver.arrivalKnown = false;
    }

    void streamSegment(const zentrel::dump::RawDatagram& segment, const unsigned char* payload) override
    {
        if (!receiver.rawCapture)
            return;
        try {
            receiver.ProcessStreamSegment(segment, payload);
        } catch (const std::exception&) {
            // Left out of the capture; the stream goes on.
        }
    }

    void streamBroken() override
    {
        receiver.counters->received.fetch_add(1, std::memory_order_relaxed);
        receiver.counters->rejected.fetch_add(1, std::memory_order_relaxed);
    }

    void streamRefused() override { receiver.counters->refused.fetch_add(1, std::memory_order_relaxed); }

    ofxOscReceiver& receiver;
    ofxOsc::TcpListener listener;
};

ofxOscReceiver::ofxOscReceiver() = default;

ofxOscReceiver::~ofxOscReceiver()
{
    stop();
}

bool ofxOscReceiver::openTcp(int port)
{
    tcpProblem.clear();
    tcpDispatch = std::make_unique<TcpDispatch>(*this);
    bool inUse = false;
    if (!tcpDispatch->listener.open(port, localAddress, tcpProblem, inUse, ipv6)) {
        if (inUse)
            tcpProblem = "in use by another program";
        tcpDispatch.reset();
        return false;
    }
    // The receive loop reads the UDP socket only when poll says it is readable.
    const int flags = ::fcntl(socketFd, F_GETFL);
    ::fcntl(socketFd, F_SETFL, flags | O_NONBLOCK);
    return true;
}

bool ofxOscReceiver::waitTcp(int timeoutMs)
{
    // As awaitDatagram: while waiting, everything that arrived before the wait began was handed on.
    if (arrivalTimes || rawCapture)
        handledThrough.store(wallClock());
    return tcpDispatch->listener.wait(socketFd, timeoutMs, arrivalTimes ? &idle : nullptr);
}

void ofxOscReceiver::closeTcp()
{
    if (tcpDispatch)
        tcpDispatch->listener.close();
}

void ofxOscReceiver::ProcessStreamSegment(const zentrel::dump::RawDatagram&, const unsigned char*) { }
