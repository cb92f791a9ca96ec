#include "ofLog.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace {
std::atomic<ofLogLevel> currentLevel{OF_LOG_NOTICE};
std::atomic<std::uint64_t> droppedLines{0};
// Serialises our own writers, so a poll that saw room is not overtaken by another thread's line.
std::mutex writeMutex;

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
    static const char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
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
