#pragma once
// Port recorder: listens on one UDP port and turns every OSC message that
// arrives while it is started and has a stream into one dump record; with raw
// capture on, every datagram it receives then also goes to the stream's raw batch.

#include "ofxOscReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ThreadedStream;

class Zentrel : public ofxOscReceiver {
public:
    // Writes the separator and a line end to standard output.
    Zentrel();
    // Ends the receive thread before any member goes.
    ~Zentrel() override;

    // Stores port and stream, binds the port and starts receiving. A port that is
    // out of range or cannot be bound is reported on standard error and not listened on;
    // so is a port that another socket already holds, which is bound all the same.
    // Datagrams received, rejected and dropped by the kernel are counted by the base.
    void setup(std::int64_t requestedPort, std::shared_ptr<ThreadedStream> initialStream);
    // Enables recording; the first call takes the start time. Main thread.
    void start();

    // The stream reference is swapped whole; any thread.
    void setStream(std::shared_ptr<ThreadedStream> newStream);
    std::shared_ptr<ThreadedStream> getStream() const;

    // Why setup left the port unheard ("unable to bind", "port out of range"); empty otherwise.
    const std::string& setupProblem() const { return problem; }

    // Appends the dump record of one message, as osc/'s reader found it: the fixed fields,
    // the written values, a line feed.
    static void appendRecord(std::string& out, std::uint32_t port, std::int32_t elapsed, const IpEndpointName& sender,
        const zentrel::oscwire::MessageView& message);
    // Milliseconds from start to now on the low 32 bits of the clock, as signed 32-bit.
    static std::int32_t elapsedSince(std::uint32_t nowLow, std::int32_t startMillis);

    std::uint32_t port = 0;
    std::atomic<std::int32_t> messageCount{0};
    std::int32_t startMillis = 0;
    const std::string separator{'\0'};
    std::atomic<bool> started{false};

protected:
    void ProcessDatagram(const zentrel::dump::RawDatagram& datagram, const unsigned char* payload) override;
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint) override;

private:
    std::shared_ptr<ThreadedStream> stream;  // accessed only through std::atomic_load/atomic_store
    std::string problem;
    std::string record;  // receive thread's scratch buffer
};
