#pragma once
// OSC over UDP: one socket bound to every local address (address reuse on),
// one receive thread, checked dispatch of every datagram to oscpack's views.
// By default each message's address and sender go into a bounded queue for the
// main thread to poll; subclasses override ProcessMessage to handle messages on
// the receive thread instead.

#include "ofxOscMessage.h"

#include "ip/IpEndpointName.h"
#include "osc/OscPacketListener.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class ofxOscReceiver : public osc::OscPacketListener {
public:
    static constexpr std::size_t maxDatagramSize = 4098;
    static constexpr int minReceiveBufferSize = 65535;

    ofxOscReceiver() = default;
    ofxOscReceiver(const ofxOscReceiver&) = delete;
    ofxOscReceiver& operator=(const ofxOscReceiver&) = delete;
    // Stops and joins the receive thread; a subclass must call stop() in its own destructor.
    ~ofxOscReceiver() override;

    // Binds the port and starts receiving. On failure returns false, no thread runs, getLastError() says why.
    bool setup(int port);
    // Wakes the receive loop, joins it and closes the socket; idempotent. Main thread.
    void stop();

    bool isListening() const { return listening; }
    int getPort() const { return boundPort; }
    const std::string& getLastError() const { return lastError; }
    // Datagrams (or their tails) dropped as malformed since setup.
    std::uint64_t getRejectedCount() const { return rejected.load(std::memory_order_relaxed); }

    // Messages the queue holds at most; when it is full the oldest is dropped, so the
    // latest command always gets in and a flood costs bounded memory.
    static constexpr std::size_t maxQueuedMessages = 128;

    // Queue access for the main thread.
    bool hasWaitingMessages() const { return queued.load(std::memory_order_acquire) > 0; }
    // Moves the oldest queued message into message: its address and sender, no arguments.
    // False when the queue is empty.
    bool getNextMessage(ofxOscMessage& message);
    // Messages dropped from a full queue since construction.
    std::uint64_t getDroppedCount() const { return dropped.load(std::memory_order_relaxed); }

    // Checks one datagram and hands each well-formed message, in order, to ProcessMessage.
    // Runs on the receive thread; callable directly by tests.
    void ProcessPacket(const char* data, int size, const IpEndpointName& remoteEndpoint) override;

protected:
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint) override;

private:
    void receiveLoop();
    void closeDescriptors();

    int socketFd = -1;
    int wakeFd = -1;
    int boundPort = 0;
    bool listening = false;
    std::string lastError;
    std::thread receiveThread;
    std::atomic<std::uint64_t> rejected{0};

    std::mutex queueMutex;
    std::deque<ofxOscMessage> queue;
    std::atomic<std::size_t> queued{0};
    std::atomic<std::uint64_t> dropped{0};
};
