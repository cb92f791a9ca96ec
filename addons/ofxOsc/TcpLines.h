#pragma once
// The standard-error lines of one port's TCP connections, at most one a second: the lines
// that come sooner are counted, and the next line written says how many were left out (or, when
// a second passes after a single one was, that line is written then).
// Used by one thread (the port's receive thread).

#include <chrono>
#include <cstdint>
#include <string>

namespace ofxOsc {

class TcpLines {
public:
    using Clock = std::chrono::steady_clock;
    explicit TcpLines(int port) : port(port) { }

    // "zentrel: port P: " + text, now or counted.
    void say(const std::string& text, Clock::time_point now);
    // Writes the count of lines left out once a second has passed since the last line
    // (or at once: force); nothing when none was left out.
    void flush(Clock::time_point now, bool force = false);
    // When flush has something to write; Clock::time_point::max() when nothing waits.
    Clock::time_point flushDue() const;
    std::uint64_t linesLeftOut() const { return leftOutTotal; }

private:
    std::string head() const { return "zentrel: port " + std::to_string(port) + ": "; }
    bool due(Clock::time_point now) const { return !written || now - last >= std::chrono::seconds(1); }

    int port;
    bool written = false;
    Clock::time_point last;
    std::uint64_t leftOut = 0;       // since the last line written
    std::uint64_t leftOutTotal = 0;  // since construction
    std::string lastLeftOut;         // the text of the line left out last
};

}  // namespace ofxOsc
