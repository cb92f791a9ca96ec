// ofApp's takes: the pre-roll and sender settings, the end of a take, the control port's exit line.
#include "ofApp.h"

#include "ofLog.h"
#include "ofUtils.h"

#include <chrono>
#include <thread>

namespace {
// How long a /STOP waits at most for the recorders to push what arrived before it, beyond the delay.
constexpr std::int64_t settleLimit = 50'000'000;
}  // namespace

void ofApp::readTakeSettings(ofxXmlSettings& settings)
{
    const int preroll = readSetting(settings, "preroll", 0);
    // Zero is a valid forced pre-roll, so a negative value is what marks it as not given.
    if (prerollForced >= 0) {
        prerollMillis = prerollForced;
    } else if (preroll < 0 || preroll > TakeLine::maxPrerollMillis) {
        // Out of range goes to the nearer bound: -5 becomes 0, too large a value becomes the
        // maximum.
        prerollMillis = preroll < 0 ? 0 : static_cast<std::int32_t>(TakeLine::maxPrerollMillis);
        ofStderrLine("zentrel: " + shownConfigurationPath() + ": preroll " + std::to_string(preroll) + " is outside 0-"
            + std::to_string(TakeLine::maxPrerollMillis) + " ms; using " + std::to_string(prerollMillis));
    } else {
        prerollMillis = preroll;
    }
    const char* from = settings.getAttributeText("controlfrom", "value", 0);
    if (controlFromForced || !from)
        return;
    std::string reason;
    if (!parseSourceList(from, controlFrom, reason)) {
        controlFrom.clear();
        ofStderrLine("zentrel: " + shownConfigurationPath() + ": controlfrom: " + ofEscapeControlChars(reason)
            + "; commands are taken from any sender");
    }
}

void ofApp::settleTake()
{
    if (!takes || takes->attached() == 0)
        return;
    // The end is fixed before the wait, so datagrams that arrive during it do not prolong the
    // take. stopRecording calls this first, while the recorders still have the stream to push to.
    const std::uint64_t take = takes->endAttached(TakeLine::wallClock());
    const std::int64_t end = takes->endOf(take);
    // One deadline serves all recorders together, so the wait does not grow with the number of
    // ports.
    const std::int64_t deadline = TakeLine::wallClock() + takes->delay() + settleLimit;
    for (std::int32_t k = 0; recorders && k < recorderCount; ++k) {
        // A recorder that has already settled costs no sleep; after the deadline the remaining
        // ones are passed over.
        while (!recorders[k].settledBefore(end) && TakeLine::wallClock() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Detached only now, since the recorders push what they hold for the take while it is
    // attached.
    takes->detach();
}

void ofApp::printControlSummary() const
{
    if (!controlReceiver || !controlReceiver->filtersSenders())
        return;
    ofStderrLine("zentrel: control: ignored " + std::to_string(controlReceiver->ignoredCount())
        + " commands from other senders");
}
