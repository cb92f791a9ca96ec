#pragma once
// What the recorder tells of its ports: the figures of the exit summary and of
// the window, in one list so that a new figure is one more row; every one a count
// of datagrams but filtered, which counts messages. And the notices of a recording
// short of memory.

#include "MemoryBudget.h"
#include "ofxOscReceiver.h"

#include <chrono>
#include <cstdint>
#include <string>

struct CaptureFigures {
    std::uint64_t received = 0;
    std::uint64_t rejected = 0;
    std::uint64_t dropped = 0;
    std::uint64_t lost = 0;
    std::uint64_t filtered = 0;  // messages
    std::uint64_t outside = 0;   // received while no recording was open to take them
    std::uint64_t refused = 0;   // TCP connections, closed at once for a connection limit

    static CaptureFigures of(const ofxOscReceiveCounters& counters);
    CaptureFigures& operator+=(const CaptureFigures& other);
    bool any() const;
};

// "received R, rejected J, dropped D, lost L": every figure, as the summary lines give them;
// filtering adds ", filtered F", and takes (recording between commands, or never) ", outside O"; TCP
// connections refused add ", tcp connections refused N". Then
// received = datagrams recorded + rejected + lost + outside.
std::string summaryFigures(const CaptureFigures& figures, bool filtering = false, bool takes = false);
// " (31 dropped, 7 lost, 12 filtered)" after a port's message count in the window: the figures the window
// shows that are not zero; empty when there are none.
std::string windowFigures(const CaptureFigures& figures);

// One line on standard error when a budget starts refusing datagrams, one when a second has
// passed without another: call poll now and then (every frame) from one thread.
class LossNotice {
public:
    using Clock = std::chrono::steady_clock;
    explicit LossNotice(const ofxOsc::MemoryBudget& budget) : budget(budget) { }
    void poll(Clock::time_point now);

private:
    const ofxOsc::MemoryBudget& budget;
    bool dropping = false;
    std::uint64_t seen = 0;     // the budget's lost count at the last poll
    std::uint64_t atStart = 0;  // ... when the dropping began
    Clock::time_point lastLoss;
};
