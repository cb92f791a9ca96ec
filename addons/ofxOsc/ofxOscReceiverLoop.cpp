// ofxOscReceiver's receive thread: its loop over the socket, batch by batch, the receive buffers
// it holds from the memory budget, and the drop count it reads while traffic comes.
#include "ofxOscReceiver.h"

#include "ReceiveBatch.h"
#include "SocketOptions.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

void ofxOscReceiver::receiveLoop()
{
    OnReceiveThreadStart();
    zentrel::net::ReceiveBatch& batch = *receiveBuffers;
    // What the batch may hold at any time: its heads, and the slot of one datagram longer than its head.
    // Slots for more datagrams per call come from the budget while the socket has a queue.
    ofxOsc::BudgetShare held(*budget);
    held.settle(zentrel::net::ReceiveBatch::headSize * receiveBatch + zentrel::net::ReceiveBatch::slotSize);
    unsigned wanted = 1;
    bool pausing = false;          // traffic is dense enough to pause after a receive (below)
    unsigned windowDatagrams = 0;  // taken since the drop count was last read while busy
    // Slots for more datagrams per call are kept, with their pages, while the socket stays busy, so that a
    // steady flow does not map them afresh on every receive; they go back once a receive finds it quiet.
    unsigned burst = 0;  // slots held beyond the first; while there are any, counted among the burst room's holders
    constexpr std::size_t slotSize = zentrel::net::ReceiveBatch::slotSize;
    // Keeps `keep` of the burst's slots; the others go back, their pages and their charge.
    auto shrinkBurst = [&](unsigned keep) {
        batch.giveBack(1 + keep);
        budget->releaseBurst(std::uint64_t{burst - keep} * slotSize);
        if (burst != 0 && keep == 0)
            budget->leaveBurst();
        burst = keep;
    };
    // Sizes the burst for `desired` slots within this thread's equal part of the burst room: with more busy
    // ports than the room has slots for at full batches, the ports that came first held them all while the
    // others took a datagram a call, each call's cost for one datagram. Below half of what it holds, or
    // above its part once others joined, the burst shrinks; otherwise it keeps its slots.
    auto sizeBurst = [&](unsigned desired) {
        if (desired == 0 && burst == 0)
            return;
        if (burst == 0)
            budget->joinBurst();  // counted before its part is read
        const auto share = static_cast<unsigned>(budget->burstShare(slotSize) / slotSize);
        desired = std::min(desired, share);
        if (desired > burst) {
            burst += static_cast<unsigned>(budget->reserveBurst(slotSize * (desired - burst), slotSize) / slotSize);
            if (burst == 0)
                budget->leaveBurst();  // none granted
        } else if (desired < burst / 2 || burst > share) {
            shrinkBurst(desired);
        }
    };
    auto quiet = [&] {
        batch.giveBack();  // every slot's pages in one call; the burst's are gone then
        shrinkBurst(0);
        wanted = 1;
        pausing = false;
        windowDatagrams = 0;
    };
    using clock = std::chrono::steady_clock;
    constexpr auto dropReadInterval = std::chrono::milliseconds(100);
    constexpr auto busyDropReadInterval = std::chrono::milliseconds(10);
    // A pause lasts while pauseWorth datagrams arrive at the last window's rate, within these bounds.
    constexpr auto shortestPause = std::chrono::microseconds(100);
    constexpr auto longestPause = std::chrono::milliseconds(1);
    constexpr unsigned pauseWorth = 8;
    clock::duration pause = shortestPause;
    auto lastDropRead = clock::now();
    bool dropReadDue = false;  // traffic came since the last read of the socket's drop count
    // The first slot's pages go back once the socket has been quiet for a second, not at every time-out
    // before that (a millisecond's while datagrams are held): giving pages back costs every CPU that runs
    // one of the process's threads a TLB flush, which under a flood of large datagrams on a thousand ports,
    // each quiet for a tenth of a second now and then, took half of the recorder's time. The slot is
    // charged all along. The burst's slots go back at any time-out, pages and charge: the charge may be
    // what a small limit needs for records.
    constexpr auto pageHoldInterval = std::chrono::seconds(1);
    auto lastTraffic = lastDropRead;
    auto quietIfIdle = [&] {
        if (clock::now() - lastTraffic >= pageHoldInterval) {
            quiet();
        } else if (burst != 0) {
            shrinkBurst(0);
            wanted = 1;
        }
    };
    auto readDrops = [&] {
        std::uint32_t drops = 0;
        if (zentrel::net::readSocketDrops(socketFd, drops))
            noteKernelDrops(drops);
        lastDropRead = clock::now();
        dropReadDue = false;
    };
    // Blocks in the receive itself, one system call per wake-up (with arrival times on, a poll before it).
    // After traffic, a receive time-out lets the drop count be read once more when the socket goes quiet.
    const bool timed = arrivalTimes || rawCapture;
    bool drained = true;  // the last receive emptied the socket's queue
    // After stop() the shut socket still hands over what the kernel queued before, then the
    // end marker; datagrams that keep coming are cut off one drop-read interval after stop().
    bool ended = false;
    bool draining = false;
    clock::time_point drainEnd;
    while (!ended) {
        if (stopping.load(std::memory_order_acquire)) {
            if (!draining) {
                draining = true;
                drainEnd = clock::now() + dropReadInterval;
            } else if (clock::now() >= drainEnd) {
                break;
            }
        }
        // Slots still held wait for a receive that finds the socket quiet, as the drop count does.
        const bool wakeWhenQuiet = dropReadDue || burst != 0 || batch.holdsPages();
        applyTimeout(wakeWhenQuiet, dropReadInterval.count() * 1000);
        if (tcpDispatch
            && !waitTcp(HoldsDatagrams() ? 1
                    : wakeWhenQuiet      ? static_cast<int>(dropReadInterval.count())
                                         : -1)) {
            if (dropReadDue && clock::now() - lastDropRead >= dropReadInterval)
                readDrops();
            quietIfIdle();
            AfterReceive();
            continue;
        }
        // A receive holds slots for as many datagrams as the last one took (one after a quiet spell), more if
        // they fit; what it holds beyond that goes back once it is more than twice what is wanted.
        sizeBurst(wanted - 1);
        const unsigned limit = 1 + burst;
        const std::int64_t callStart = timed ? wallClock() : 0;
        if (arrivalTimes && drained && !awaitDatagram(receiveTimeout, callStart)) {
            quietIfIdle();
            if (dropReadDue)
                readDrops();
            AfterReceive();
            continue;
        }
        // With arrival times a receive never blocks outside awaitDatagram: a thread that waits must say so
        // (idle), or what it has handed on looks older than it is. A full batch leaves the queue unknown.
        int n = batch.receive(socketFd, limit, !arrivalTimes || drained);
        if (n < 0) {
            drained = errno == EAGAIN || errno == EWOULDBLOCK;
            if (drained)
                quietIfIdle();  // a quiet socket's next receive waits holding the least
            if (drained && dropReadDue)
                readDrops();
            AfterReceive();
            continue;  // EINTR, the time-out, or a transient error
        }
        ended = !handleBatch(batch, static_cast<unsigned>(n));
        // The slots are charged while held, so their pages may stay until the socket is quiet (above).
        drained = static_cast<unsigned>(n) < limit;
        if (ended)
            quiet();
        if (timed)
            handledThrough.store(drained ? callStart : lastHandled, std::memory_order_release);
        if (!ended)
            AfterReceive();
        // The next batch may be as large as this one, or twice a full one: each thread asks the budget's share
        // for bursts for what its queue needs, so many busy ports all get batches.
        wanted = static_cast<unsigned>(n) == limit ? std::min(2 * limit, receiveBatch) : std::max(1u, unsigned(n));
        // No datagram carries the drop count: while traffic comes it is read at most every few milliseconds.
        dropReadDue = true;
        windowDatagrams += static_cast<unsigned>(n);
        lastTraffic = clock::now();
        const auto since = lastTraffic - lastDropRead;
        if (since >= busyDropReadInterval) {
            readDrops();
            // Dense traffic, several datagrams a millisecond: a receive that empties the queue is followed by a
            // short pause, so that the next one takes what arrived meanwhile in one call and one wake-up, instead
            // of one each per datagram or two; on a busy machine the other ports' threads have the CPU meanwhile.
            // The queue holds far more than a pause's worth. Sparser traffic would only wake once more, and
            // takes, which time each receive, do without.
            const auto gather = since * pauseWorth / std::max(1u, windowDatagrams);
            pausing = !arrivalTimes && gather <= longestPause;
            pause = std::clamp<clock::duration>(gather, shortestPause, longestPause);
            windowDatagrams = 0;
        }
        if (pausing && drained && !ended) {
            // Room for as much again after the pause.
            wanted = std::min(receiveBatch, std::max({wanted, 2 * static_cast<unsigned>(n), 2 * pauseWorth}));
            std::this_thread::sleep_for(pause);
        }
    }
    quiet();
    if (!ended)
        countLeftOver();
    closeTcp();
}

void ofxOscReceiver::applyTimeout(bool afterTraffic, long dropReadMicros)
{
    // While the subclass holds datagrams, a millisecond's time-out lets it hand them on without traffic.
    const long wanted = HoldsDatagrams() ? 1000L : afterTraffic ? dropReadMicros : 0L;
    if (wanted == receiveTimeout)
        return;
    timeval interval{0, static_cast<suseconds_t>(wanted)};
    ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
    receiveTimeout = wanted;
}

void ofxOscReceiver::countLeftOver()
{
    // The drain time ran out with datagrams still queued: closing the socket discards them, so they
    // count as dropped. Until none is left, for at most half a second: a full buffer of small datagrams
    // takes milliseconds, unless a sender keeps filling it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    counters->dropped.fetch_add(zentrel::net::discardQueued(socketFd, deadline), std::memory_order_relaxed);
}
