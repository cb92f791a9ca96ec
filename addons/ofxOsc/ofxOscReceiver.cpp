#include "ofxOscReceiver.h"

#include "EndpointText.h"
#include "OscReader.h"
#include "ReceiveBatch.h"
#include "SocketOptions.h"
#include "UdpForwarder.h"
#include "UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <vector>

namespace {
std::string withReason(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

// The constructor and destructor are in ofxOscReceiverTcp.cpp, where the TCP side is a complete type.

bool ofxOscReceiver::setup(int port)
{
    stop();
    lastError.clear();
    lackedResource = false;
    boundPort = port;
    if (port < 1 || port > 65535) {
        lastError = "outside 1-65535";
        return false;
    }

    counters = std::make_shared<ofxOscReceiveCounters>();
    lastKernelDrops = 0;
    receiveTimeout = 0;
    receiveBufferSize = 0;
    portHeld = false;

    socketFd = zentrel::net::createUdpSocket(ipv6);
    if (socketFd < 0) {
        lastError = withReason("unable to create udp socket", errno);
        return false;
    }
    configureSocket();

    // Without address reuse the bind fails while any other socket holds the port on this
    // address (or on all), and once it is bound no later socket can bind it there. Bound to
    // every address, that is any local address.
    if (const int err = zentrel::net::bindUdpSocket(socketFd, ipv6, localAddress, port); err != 0) {
        portHeld = err == EADDRINUSE;
        lastError = withReason("unable to bind udp socket", err);
        closeDescriptors();
        return false;
    }

    zentrel::net::joinMulticastGroups(socketFd, ipv6, multicastGroups, multicastInterface, joinFailures);
    if (tcp)
        openTcp(port);
    stopping.store(false, std::memory_order_relaxed);
    if (!startReceiving()) {
        lackedResource = true;
        closeTcp();
        closeDescriptors();
        return false;
    }
    listening = true;
    running.store(true);
    return true;
}

bool ofxOscReceiver::startReceiving()
{
    errno = 0;
    try {
        receiveBuffers = std::make_unique<zentrel::net::ReceiveBatch>(receiveBatch, rawCapture || arrivalTimes);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (!receiveBuffers || !receiveBuffers->valid()) {
        lastError = withReason("unable to map receive buffers", errno != 0 ? errno : ENOMEM);
        receiveBuffers.reset();
        return false;
    }
    std::string reason;
    if (!receiveThread.start([this] { receiveLoop(); }, reason)) {
        lastError = "unable to start receive thread: " + reason;
        receiveBuffers.reset();
        return false;
    }
    return true;
}

void ofxOscReceiver::configureSocket()
{
    // Control messages cost the kernel a copy per datagram: only what raw capture or the setting asks for.
    // Without them a datagram is still captured, with time 0 and destination 0.0.0.0.
    if (rawCapture)
        zentrel::net::enableReceiveMetadata(socketFd, ipv6);
    else if (arrivalTimes)
        zentrel::net::enableReceiveTime(socketFd);
    receiveBufferSize = zentrel::net::sizeReceiveBuffer(socketFd, wantedReceiveBufferSize);
}

void ofxOscReceiver::noteKernelDrops(std::uint32_t total)
{
    // Unsigned difference: the kernel's 32-bit counter may wrap.
    std::uint32_t added = total - lastKernelDrops;
    if (added != 0 && added < 0x80000000u) {
        counters->dropped.fetch_add(added, std::memory_order_relaxed);
        lastKernelDrops = total;
    }
}

void ofxOscReceiver::requestStop()
{
    if (!receiveThread.joinable())
        return;
    // Shutting the receive side down wakes a blocked receive and makes every later one
    // return at once, so the wake-up cannot be lost before the loop reaches it.
    stopping.store(true, std::memory_order_release);
    ::shutdown(socketFd, SHUT_RD);
}

void ofxOscReceiver::stop()
{
    if (receiveThread.joinable()) {
        requestStop();
        receiveThread.join();
    }
    running.store(false);
    receiveBuffers.reset();
    closeTcp();
    // Drops after the last received datagram are reported by no datagram.
    std::uint32_t drops = 0;
    if (socketFd >= 0 && zentrel::net::readSocketDrops(socketFd, drops))
        noteKernelDrops(drops);
    closeDescriptors();
    listening = false;
}

void ofxOscReceiver::closeDescriptors()
{
    if (socketFd >= 0)
        ::close(socketFd);
    socketFd = -1;
}

bool ofxOscReceiver::handleBatch(zentrel::net::ReceiveBatch& batch, unsigned n)
{
    if (forwarder)
        forwarder->forward(batch, n);
    bool more = true;
    beginReceive();
    for (unsigned i = 0; i < n && more; ++i)
        more = handleDatagram(batch, i);
    endReceive();
    return more;
}

void ofxOscReceiver::endReceive()
{
    batchThread.store(std::thread::id(), std::memory_order_relaxed);
    try {
        EndBatch();
    } catch (const std::exception&) {
        // What the batch left behind is the subclass's to keep or drop.
    }
}

void ofxOscReceiver::ProcessPackets(const std::vector<std::string>& packets, const IpEndpointName& remoteEndpoint)
{
    beginReceive();
    for (const std::string& packet : packets) {
        try {
            ProcessPacket(packet.data(), static_cast<int>(packet.size()), remoteEndpoint);
        } catch (const std::exception&) {
            counters->rejected.fetch_add(1, std::memory_order_relaxed);
        }
    }
    endReceive();
}

bool ofxOscReceiver::handleDatagram(zentrel::net::ReceiveBatch& batch, unsigned i)
{
    const zentrel::net::ReceivedDatagram info = batch.datagram(i);
    if (info.length == 0 && !info.hasSource)
        return false;  // the end of reception after stop(), not a datagram: it has no sender
    counters->received.fetch_add(1, std::memory_order_relaxed);
    const std::size_t stored = std::min(info.length, zentrel::net::ReceiveBatch::slotSize);
    const char* bytes = info.bytes;
    if (arrivalTimes || rawCapture) {
        arrival = info.hasTime ? info.seconds * 1'000'000'000 + info.nanoseconds : wallClock();
        arrivalKnown = true;
        lastHandled = arrival;
    }
    if (rawCapture) {
        zentrel::dump::RawDatagram datagram;
        if (info.hasTime)
            datagram.received = {info.seconds, info.nanoseconds};
        if (info.hasDestination) {
            datagram.destination.address = info.destinationAddress;
            datagram.destination.ipv6 = info.destinationIpv6;
            std::memcpy(datagram.destination.address6, info.destinationAddress6, 16);
        }
        datagram.source = {info.sourceAddress, info.sourcePort, info.sourceIpv6};
        std::memcpy(datagram.source.address6, info.sourceAddress6, 16);
        datagram.destination.port = static_cast<std::uint16_t>(boundPort);
        datagram.size = static_cast<std::uint32_t>(stored);
        // A cut datagram's length is unknown beyond the slot; it is at least one more byte.
        datagram.originalSize = static_cast<std::uint32_t>(info.truncated ? stored + 1 : stored);
        try {
            ProcessDatagram(datagram, reinterpret_cast<const unsigned char*>(bytes));
        } catch (const std::exception&) {
            // A capture that could not take it leaves the dispatch as it is.
        }
    }
    // Only the receive thread counts rejections: what the dispatch added is this datagram's.
    const std::uint64_t rejectedBefore = counters->rejected.load(std::memory_order_relaxed);
    if (info.length == 0 || info.truncated || info.length > maxDatagramSize) {
        counters->rejected.fetch_add(1, std::memory_order_relaxed);
    } else {
        IpEndpointName sender(info.sourceAddress, info.sourcePort);
        if (info.sourceIpv6) {
            ipv6Source = {0, info.sourcePort, true};
            std::memcpy(ipv6Source.address6, info.sourceAddress6, 16);
            currentIpv6Sender = &ipv6Source;
        }
        try {
            ProcessPacket(bytes, static_cast<int>(info.length), sender);
        } catch (const std::exception&) {
            counters->rejected.fetch_add(1, std::memory_order_relaxed);
        }
        currentIpv6Sender = nullptr;
    }
    try {
        EndDatagram(counters->rejected.load(std::memory_order_relaxed) != rejectedBefore);
    } catch (const std::exception&) {
        // What the datagram left behind is the subclass's to keep or drop.
    }
    batch.release(i, stored);
    arrivalKnown = false;
    return true;
}

void ofxOscReceiver::ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint)
{
    if (size <= 0) {
        counters->rejected.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // One pass of osc/'s reader checks the datagram and locates every argument; each message
    // then gets oscpack's view, unless the subclass takes it as the reader found it
    // (ProcessWalkedMessage), and the reader's findings stay at hand for walkedMessage().
    struct Dispatch : zentrel::oscwire::PacketHandler {
        Dispatch(ofxOscReceiver& receiver, const IpEndpointName& sender) : receiver(receiver), sender(sender) { }
        void message(const zentrel::oscwire::MessageView& m) override
        {
            if (faulty)
                return;
            try {
                receiver.walked = &m;
                if (!receiver.ProcessWalkedMessage(sender)) {
                    osc::ReceivedPacket packet(
                        reinterpret_cast<const char*>(m.datagram + m.message.offset), m.message.size);
                    receiver.ProcessMessage(osc::ReceivedMessage(packet), sender);
                }
            } catch (const osc::Exception&) {
                // oscpack refused what the reader let through: drop the rest of the datagram.
                faulty = true;
            }
            receiver.walked = nullptr;
        }
        ofxOscReceiver& receiver;
        const IpEndpointName& sender;
        bool faulty = false;
    } dispatch(*this, remoteEndpoint);
    zentrel::oscwire::ReadError error;
    bool whole = false;
    try {
        whole = zentrel::oscwire::readPacket(
            data, static_cast<std::size_t>(size), zentrel::oscwire::recorderRules, dispatch, walkedArguments, error);
    } catch (...) {
        walked = nullptr;
        throw;
    }
    if (!whole || dispatch.faulty)
        counters->rejected.fetch_add(1, std::memory_order_relaxed);
}

const zentrel::oscwire::MessageView& ofxOscReceiver::walkedMessage() const
{
    static const zentrel::oscwire::MessageView none;
    return walked ? *walked : none;
}

void ofxOscReceiver::ProcessDatagram(const zentrel::dump::RawDatagram&, const unsigned char*) { }

void ofxOscReceiver::EndDatagram(bool) { }

void ofxOscReceiver::ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint)
{
    // Commands are told apart by their address; arguments are not kept.
    ofxOscMessage entry;
    entry.setAddress(message.AddressPattern());
    entry.setTag(queueTag);
    queueTag = 0;
    if (currentIpv6Sender) {
        std::string host;
        zentrel::dump::appendHost(host, *currentIpv6Sender);
        entry.setRemoteEndpoint(host, remoteEndpoint.port);
    } else {
        char host[IpEndpointName::ADDRESS_STRING_LENGTH];
        remoteEndpoint.AddressAsString(host);
        entry.setRemoteEndpoint(host, remoteEndpoint.port);
    }

    std::lock_guard<std::mutex> guard(queueMutex);
    if (queue.size() >= maxQueuedMessages) {
        queue.pop_front();
        queueDropped.fetch_add(1, std::memory_order_relaxed);
    }
    queue.push_back(std::move(entry));
    queued.store(queue.size(), std::memory_order_release);
}

bool ofxOscReceiver::getNextMessage(ofxOscMessage& message)
{
    std::lock_guard<std::mutex> guard(queueMutex);
    if (queue.empty())
        return false;
    message = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_release);
    return true;
}
