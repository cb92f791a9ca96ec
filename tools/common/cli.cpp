/*
 * Holds what command line tools share: strict number parsing, standard output with error tracking,
 * and a progress line on standard error. The parsers take a string only when all of it is a number
 * in range, and leave the result alone otherwise. Output functions share one error number: the
 * first failure is kept, later writes and flushes are skipped, and finishOutput turns it into a
 * message and exit status 1. finishOutput closes stdout, so it must come after all other output.
 * Progress is started for a job, asked with due() whether to draw, and cleared by finish() or its
 * destructor.
 */
#include "cli.h"

#include "OptionTable.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zentrel::cli {

bool parseUint(const char* s, uint64_t max, uint64_t& out)
{
    // strtoull skips leading white space and takes a sign, turning -1 into the largest value, so
    // the first character must be a digit.
    if (!s || *s < '0' || *s > '9')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would be
    // taken for a new one.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    // *end is not NUL when something follows the digits, as in 12x.
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

bool parseInt(const char* s, int64_t min, int64_t max, int64_t& out)
{
    // For an empty string strtoll gives 0 and end points at the NUL, which the check below would
    // accept.
    if (!s || !*s)
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (errno || *end || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool parseDouble(const char* s, double& out)
{
    if (!s || !*s)
        return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    // strtod reads inf and nan as numbers; isfinite turns them down.
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

int usageError(const char* prog, const std::string& message)
{
    std::fprintf(stderr, "%s\n", usageLine(prog, message).c_str());
    return 2;
}

std::string escapeName(std::string_view name)
{
    return escapeControlChars(name);
}

namespace {

int outputErrno = 0;

}  // namespace

bool noteOutput(bool ok)
{
    // Only the first failure is kept, as later ones tend to follow from it. EIO stands in when
    // errno is 0, because 0 here means no failure.
    if (!ok && outputErrno == 0)
        outputErrno = errno != 0 ? errno : EIO;
    return ok;
}

bool writeOut(const void* data, std::size_t size)
{
    if (outputErrno != 0)
        return false;
    // An empty write succeeds without touching stdout.
    return size == 0 || noteOutput(std::fwrite(data, 1, size, stdout) == size);
}

bool flushOut()
{
    return outputErrno == 0 && noteOutput(std::fflush(stdout) == 0);
}

bool outputFailed()
{
    return outputErrno != 0;
}

int finishOutput(const char* prog, int status)
{
    if (outputErrno == 0) {
        // Buffered data may fail only when flushed, and ferror finds a failure from a write that
        // did not go through writeOut.
        noteOutput(std::fflush(stdout) == 0);
        noteOutput(!std::ferror(stdout));
    }
    // The stream is closed even after a failure, and the result is checked because some errors are
    // reported only on close.
    const bool closed = std::fclose(stdout) == 0;
    if (outputErrno == 0)
        noteOutput(closed);
    if (outputErrno == 0)
        return status;
    std::fprintf(stderr, "%s: write error: %s\n", prog, std::strerror(outputErrno));
    return 1;
}

double monotonicSeconds()
{
    // The monotonic clock is not moved by changes to the system time, so intervals stay right.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Progress::Progress(const char* prog) : program(prog), enabled(isatty(STDERR_FILENO) == 1) { }

Progress::~Progress()
{
    finish();
}

void Progress::start(std::string label, uint64_t total)
{
    // Clears the line of a job that is still shown before the new one starts.
    finish();
    jobLabel = std::move(label);
    totalBytes = total;
    startedAt = lastDrawAt = monotonicSeconds();
    calls = 0;
    active = true;
}

bool Progress::due()
{
    if (!enabled || !active)
        return false;
    double now = monotonicSeconds();
    // Nothing is drawn in the first second, then at most four times a second: started at 10.0, the
    // first is due at 11.0 and the next at 11.25. A true result counts as drawn.
    if (now - startedAt < 1.0 || now - lastDrawAt < 0.25)
        return false;
    lastDrawAt = now;
    return true;
}

void Progress::draw(uint64_t done, const std::string& extra)
{
    shown = true;
    // A total of 0 means the size is unknown: no percentage is shown, which also avoids dividing
    // by zero.
    if (totalBytes > 0) {
        // The carriage return and the erase sequence replace the previous text, so a shorter line
        // leaves nothing of a longer one behind.
        std::fprintf(stderr, "\r\033[K%s: %s %3.0f%% (%.1f of %.1f MB)%s%s", program, jobLabel.c_str(),
            100.0 * double(done) / double(totalBytes), double(done) / 1e6, double(totalBytes) / 1e6,
            extra.empty() ? "" : ", ", extra.c_str());
    } else {
        std::fprintf(stderr, "\r\033[K%s: %s %.1f MB%s%s", program, jobLabel.c_str(), double(done) / 1e6,
            extra.empty() ? "" : ", ", extra.c_str());
    }
    std::fflush(stderr);
}

void Progress::show(const std::string& text)
{
    shown = true;
    std::fprintf(stderr, "\r\033[K%s: %s", program, text.c_str());
    std::fflush(stderr);
}

void Progress::clear()
{
    // The erase sequence is sent only if something was drawn, so a log file on standard error gets
    // no stray control characters.
    if (shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    shown = false;
}

void Progress::finish()
{
    clear();
    active = false;
}

}  // namespace zentrel::cli
