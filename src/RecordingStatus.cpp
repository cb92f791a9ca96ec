/*
 * Keeps a line of running counts on standard error. The first poll takes a baseline; later ones,
 * at least a second apart, turn the growth of the recorded count into a rate and pass the
 * formatted line to ofSetStatusLine. clear drops the baseline, so a pause is not averaged into the
 * next rate.
 */
#include "RecordingStatus.h"

#include "ofLog.h"

#include <unistd.h>

#include <cstdio>

RecordingStatus::RecordingStatus() : onTerminal(::isatty(STDERR_FILENO) == 1) { }

std::string RecordingStatus::sizeText(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1023.96 KiB would round to "1024.0 KiB": the next unit takes it.
    while (value >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        // 2202010 bytes are 2150.4 KiB, then 2.1 MiB. Past TiB there is no further unit, so the
        // number just grows.
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string RecordingStatus::text(std::uint64_t perSecond, const Totals& totals)
{
    return "zentrel: " + std::to_string(perSecond) + " msg/s, " + std::to_string(totals.recorded) + " recorded, "
        + std::to_string(totals.dropped) + " dropped, " + std::to_string(totals.lost) + " lost, "
        + sizeText(totals.fileBytes);
}

void RecordingStatus::poll(Clock::time_point now, const std::function<Totals()>& totals)
{
    if (!onTerminal)
        return;
    if (!started) {
        started = true;
        last = now;
        lastRecorded = totals().recorded;
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    // last stays put here, so short frames add up; below, elapsed is at least 1000 ms and never
    // divides by zero.
    if (elapsed < std::chrono::seconds(1))
        return;
    const Totals figures = totals();
    // A total that went down gives 0 instead of wrapping around.
    const std::uint64_t delta = figures.recorded >= lastRecorded ? figures.recorded - lastRecorded : 0;
    // Scaled by the time really elapsed and rounded to nearest: 1900 messages in 1250 ms give
    // 1520.
    const auto perSecond
        = static_cast<std::uint64_t>(static_cast<double>(delta) * 1000.0 / static_cast<double>(elapsed.count()) + 0.5);
    shown = ofSetStatusLine(STDERR_FILENO, text(perSecond, figures));
    last = now;
    lastRecorded = figures.recorded;
}

void RecordingStatus::clear()
{
    if (shown)
        ofSetStatusLine(STDERR_FILENO, "");
    shown = false;
    started = false;
}
