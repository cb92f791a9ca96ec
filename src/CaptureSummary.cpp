/*
 * Turns the receive counters into the text of the summary and the window, and tells on standard
 * error when datagrams start and stop being lost to the memory limit. One table drives the adding,
 * testing and printing of the figures. Only of() names the fields one by one, so a new figure
 * needs a line there besides its row.
 */
#include "CaptureSummary.h"

#include "ByteSize.h"
#include "ofLog.h"

namespace {
struct Figure {
    const char* name;
    // A pointer to member lets one loop reach the same field in any CaptureFigures.
    std::uint64_t CaptureFigures::*value;
    bool inWindow;   // shown after the message count when not zero
    bool filtering;  // in the summary only when the recorder filters
    bool takes;      // in the summary only when the recorder does not record all along
    bool whenAny;    // in the summary only when not zero
};

// The order of the rows is the order of the figures in both texts.
const Figure figureList[] = {
    {"received", &CaptureFigures::received, false, false, false, false},
    {"rejected", &CaptureFigures::rejected, false, false, false, false},
    {"dropped", &CaptureFigures::dropped, true, false, false, false},
    {"lost", &CaptureFigures::lost, true, false, false, false},
    {"filtered", &CaptureFigures::filtered, true, true, false, false},
    {"outside", &CaptureFigures::outside, false, false, true, false},
    {"tcp connections refused", &CaptureFigures::refused, false, false, false, true},
};
}  // namespace

CaptureFigures CaptureFigures::of(const ofxOscReceiveCounters& counters)
{
    CaptureFigures f;
    // Relaxed loads read each counter by itself: while datagrams still arrive, the figures may
    // stem from slightly different moments and need not add up.
    f.received = counters.received.load(std::memory_order_relaxed);
    f.rejected = counters.rejected.load(std::memory_order_relaxed);
    f.dropped = counters.dropped.load(std::memory_order_relaxed);
    f.lost = counters.lost.load(std::memory_order_relaxed);
    f.filtered = counters.filtered.load(std::memory_order_relaxed);
    f.outside = counters.outside.load(std::memory_order_relaxed);
    f.refused = counters.refused.load(std::memory_order_relaxed);
    return f;
}

CaptureFigures& CaptureFigures::operator+=(const CaptureFigures& other)
{
    for (const Figure& figure : figureList)
        this->*figure.value += other.*figure.value;
    return *this;
}

bool CaptureFigures::any() const
{
    for (const Figure& figure : figureList)
        if (this->*figure.value != 0)
            return true;
    return false;
}

std::string summaryFigures(const CaptureFigures& figures, bool filtering, bool takes)
{
    std::string text;
    // A row without the last three flags is shown even at zero.
    for (const Figure& figure : figureList)
        if ((filtering || !figure.filtering) && (takes || !figure.takes)
            && (!figure.whenAny || figures.*figure.value != 0))
            text += (text.empty() ? "" : ", ") + std::string(figure.name) + " " + std::to_string(figures.*figure.value);
    return text;
}

std::string windowFigures(const CaptureFigures& figures)
{
    std::string text;
    for (const Figure& figure : figureList) {
        if (figure.inWindow && figures.*figure.value != 0)
            text += (text.empty() ? " (" : ", ") + std::to_string(figures.*figure.value) + " " + figure.name;
    }
    return text.empty() ? text : text + ")";
}

void LossNotice::poll(Clock::time_point now)
{
    const std::uint64_t lost = budget.lost();
    if (lost != seen) {
        if (!dropping)
            ofStderrLine("zentrel: buffer limit of " + byteSizeText(budget.limit()) + " reached; dropping datagrams");
        // Taken before seen moves on, so that the losses this poll found are counted too: with
        // seen 5 and lost 8 it is 5, and if lost ends at 12 the closing line says 7.
        if (!dropping)
            atStart = seen;
        dropping = true;
        seen = lost;
        // The time of the poll that noticed the loss. Each further loss moves it, so the closing
        // line needs a full second without one.
        lastLoss = now;
    } else if (dropping && now - lastLoss >= std::chrono::seconds(1)) {
        const std::uint64_t n = lost - atStart;
        ofStderrLine("zentrel: buffer limit: " + std::to_string(n) + (n == 1 ? " datagram" : " datagrams")
            + " lost; recording again");
        dropping = false;
    }
}
