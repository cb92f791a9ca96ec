#pragma once
// The status line of a recording on a terminal, as dumpcap keeps its running
// count: standard error's last line, rewritten once a second, under every other
// line (ofSetStatusLine). Never written when standard error is not a terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class RecordingStatus {
public:
    using Clock = std::chrono::steady_clock;

    struct Totals {
        std::uint64_t recorded = 0;   // messages, over every recording of the run
        std::uint64_t dropped = 0;    // datagrams the kernel dropped
        std::uint64_t lost = 0;       // datagrams the buffer limit left out
        std::uint64_t fileBytes = 0;  // of the current dump file
    };

    // Reads whether standard error is a terminal.
    RecordingStatus();

    // "zentrel: 1520 msg/s, 48000 recorded, 0 dropped, 0 lost, 2.1 MiB".
    static std::string text(std::uint64_t perSecond, const Totals& totals);
    // "812 bytes", "1.0 KiB", "2.1 MiB", "3.5 GiB": one decimal from KiB on.
    static std::string sizeText(std::uint64_t bytes);

    // Whether standard error is a terminal, as it was at construction.
    bool enabled() const { return onTerminal; }
    // Every frame while recording: once a second sets the line from totals(); the first
    // call only takes the start. Main thread.
    void poll(Clock::time_point now, const std::function<Totals()>& totals);
    // Takes the line away; the next poll starts counting afresh.
    void clear();

private:
    bool onTerminal;
    bool started = false;
    bool shown = false;
    Clock::time_point last;
    std::uint64_t lastRecorded = 0;
};
