/*
 * Writes a line when a second has passed since the last one, and otherwise counts it and keeps its
 * text. A later say or flush reports what was held back and resets the count, so the owner has to
 * call flush at about the time flushDue gives.
 */
#include "TcpLines.h"

#include "ofLog.h"

namespace ofxOsc {

namespace {
std::string leftOutText(std::uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " more tcp connection line" : " more tcp connection lines");
}
}  // namespace

void TcpLines::say(const std::string& text, Clock::time_point now)
{
    if (!due(now)) {
        ++leftOut;
        ++leftOutTotal;
        lastLeftOut = text;
        return;
    }
    std::string line = head() + text;
    if (leftOut != 0)
        line += "; " + leftOutText(leftOut) + " not shown";
    ofStderrLine(line);
    written = true;
    last = now;
    leftOut = 0;
    lastLeftOut.clear();
}

void TcpLines::flush(Clock::time_point now, bool force)
{
    if (leftOut == 0 || (!force && !due(now)))
        return;
    // One line left out is written as it was; more are counted.
    ofStderrLine(head() + (leftOut == 1 ? lastLeftOut : leftOutText(leftOut) + " not shown"));
    written = true;
    last = now;
    leftOut = 0;
    lastLeftOut.clear();
}

TcpLines::Clock::time_point TcpLines::flushDue() const
{
    // A line is left out only after another was written, so last is set whenever leftOut is not
    // zero.
    return leftOut == 0 ? Clock::time_point::max() : last + std::chrono::seconds(1);
}

}  // namespace ofxOsc
