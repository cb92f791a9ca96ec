#pragma once
// The control port's receiver: queues /START and /STOP for the frame as ofxOscReceiver does, and
// publishes each one on the take line as soon as it reads it, with its kernel arrival time, so that
// the recorders know where a take begins and ends before the frame handles it. Commands from a
// sender outside the allowed list are dropped and counted.

#include "SourceList.h"
#include "TakeLine.h"
#include "ofThreadHandle.h"
#include "ofxOscReceiver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class ControlReceiver : public ofxOscReceiver {
public:
    // allowed: who may send commands; empty: anyone. Arrival times on.
    ControlReceiver(std::shared_ptr<TakeLine> line, std::vector<SourcePrefix> allowed);
    ~ControlReceiver() override;

    // Messages dropped because of their sender.
    std::uint64_t ignoredCount() const { return ignored.load(std::memory_order_relaxed); }
    bool filtersSenders() const { return !allowedSenders.empty(); }

protected:
    // Each queued /START and /STOP carries the take it opens or closes as its tag (0: none).
    void ProcessMessage(const osc::ReceivedMessage& message, const IpEndpointName& remoteEndpoint) override;
    // Commands are read at once even while every data port is busy.
    void OnReceiveThreadStart() override { raiseCurrentThreadPriority(); }

private:
    std::shared_ptr<TakeLine> takes;
    const std::vector<SourcePrefix> allowedSenders;
    std::atomic<std::uint64_t> ignored{0};
};
