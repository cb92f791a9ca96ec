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
        return;
    }
    std::string line = head() + text;
    if (leftOut != 0)
        line += "; " + leftOutText(leftOut) + " not shown";
    ofStderrLine(line);
    written = true;
    last = now;
    leftOut = 0;
}

void TcpLines::flush(Clock::time_point now, bool force)
{
    if (leftOut == 0 || (!force && !due(now)))
        return;
    ofStderrLine(head() + leftOutText(leftOut) + " not shown");
    written = true;
    last = now;
    leftOut = 0;
}

TcpLines::Clock::time_point TcpLines::flushDue() const
{
    return leftOut == 0 ? Clock::time_point::max() : last + std::chrono::seconds(1);
}

}  // namespace ofxOsc
