#include "ofLog.h"

#include "OptionTable.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace {
std::atomic<ofLogLevel> currentLevel{OF_LOG_NOTICE};
std::atomic<std::uint64_t> droppedLines{0};
// Serialises our own writers, so a poll that saw room is not overtaken by another thread's line.
std::mutex writeMutex;

// Guarded by writeMutex: the status line, the terminal it is on, and whether it is drawn.
std::string statusText;
int statusFd = -1;
dev_t statusDevice = 0;

// The start of a line that must erase the status line first: back to the column 0, clear it.
constexpr std::string_view eraseLine = "\r\033[K";

bool sameTerminal(int fd)
{
    if (statusFd < 0)
        return false;
    if (fd == statusFd)
        return true;
    struct stat st { };
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == statusDevice;
}

bool canWriteNow(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL));
}
}  // namespace

bool ofWriteLine(int fd, std::string_view text)
{
    // Up to PIPE_BUF bytes a write into a pipe with room is atomic and does not block.
    std::string line(text.substr(0, PIPE_BUF - 1));
    line += '\n';
    std::lock_guard<std::mutex> guard(writeMutex);
    if (sameTerminal(fd))
        line = std::string(eraseLine) + line + statusText;
    if (!canWriteNow(fd)) {
        droppedLines.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size())) {
        droppedLines.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

long ofWriteLines(int fd, std::string_view text, bool lineStart)
{
    std::size_t size = std::min(text.size(), std::size_t(PIPE_BUF));
    const std::size_t lastEnd = text.substr(0, size).rfind('\n');
    if (lastEnd != std::string_view::npos)
        size = lastEnd + 1;
    const std::string_view part = text.substr(0, size);
    std::lock_guard<std::mutex> guard(writeMutex);
    std::string framed;
    std::size_t prefix = 0;
    if (sameTerminal(fd)) {
        // The status line goes before a line starts and comes back after one ends.
        if (lineStart)
            framed = eraseLine;
        prefix = framed.size();
        framed += part;
        if (!part.empty() && part.back() == '\n')
            framed += statusText;
    }
    const std::string_view out = framed.empty() ? part : std::string_view(framed);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A reader gone shows as an error: the write then tells which.
    if (out.empty() || ready != 1 || !(p.revents & (POLLOUT | POLLERR | POLLNVAL)))
        return 0;
    ssize_t written;
    do {
        written = ::write(fd, out.data(), out.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    const auto taken = static_cast<std::size_t>(written) > prefix ? static_cast<std::size_t>(written) - prefix : 0;
    return static_cast<long>(std::min(taken, part.size()));
}

bool ofSetStatusLine(int fd, std::string_view text)
{
    std::lock_guard<std::mutex> guard(writeMutex);
    struct stat st { };
    if (!::isatty(fd) || ::fstat(fd, &st) != 0) {
        statusFd = -1;
        statusText.clear();
        return false;
    }
    statusFd = text.empty() ? -1 : fd;
    statusDevice = st.st_rdev;
    statusText.assign(text.substr(0, PIPE_BUF / 2));
    const std::string drawn = std::string(eraseLine) + statusText;
    // A terminal that cannot take it now gets the next one.
    if (canWriteNow(fd)) {
        ssize_t written;
        do {
            written = ::write(fd, drawn.data(), drawn.size());
        } while (written < 0 && errno == EINTR);
    }
    return true;
}

bool ofStdoutLine(std::string_view text)
{
    return ofWriteLine(STDOUT_FILENO, text);
}
bool ofStderrLine(std::string_view text)
{
    return ofWriteLine(STDERR_FILENO, text);
}

std::string ofEscapeControlChars(std::string_view text)
{
    return zentrel::cli::escapeControlChars(text);
}

std::uint64_t ofGetDroppedLineCount()
{
    return droppedLines.load(std::memory_order_relaxed);
}

void ofSetLogLevel(ofLogLevel level)
{
    currentLevel = level;
}
ofLogLevel ofGetLogLevel()
{
    return currentLevel;
}

const char* ofGetLogLevelName(ofLogLevel level)
{
    switch (level) {
    case OF_LOG_VERBOSE:
        return "verbose";
    case OF_LOG_NOTICE:
        return "notice";
    case OF_LOG_WARNING:
        return "warning";
    case OF_LOG_ERROR:
        return "error";
    case OF_LOG_FATAL_ERROR:
        return "fatal";
    case OF_LOG_SILENT:
        return "silent";
    }
    return "unknown";
}

void ofLog(ofLogLevel level, const std::string& module, const std::string& message)
{
    if (level < currentLevel || level == OF_LOG_SILENT)
        return;
    std::string line = "[ ";
    line += ofGetLogLevelName(level);
    line += " ] ";
    if (!module.empty()) {
        line += module;
        line += ": ";
    }
    line += message;
    ofWriteLine(level >= OF_LOG_ERROR ? STDERR_FILENO : STDOUT_FILENO, line);
}
