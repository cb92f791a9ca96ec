#pragma once
// Console logger: error and fatal lines go to standard error, lower levels to
// standard output; one line each, "[level] module: message".
// Every diagnostic line of the program goes out through ofWriteLine, which
// never waits: a full pipe, a closed reader or a slow terminal loses the line,
// never a recording.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

enum ofLogLevel { OF_LOG_VERBOSE, OF_LOG_NOTICE, OF_LOG_WARNING, OF_LOG_ERROR, OF_LOG_FATAL_ERROR, OF_LOG_SILENT };

void ofSetLogLevel(ofLogLevel level);
ofLogLevel ofGetLogLevel();
const char* ofGetLogLevelName(ofLogLevel level);

// Writes text and a line end to fd (STDOUT_FILENO, STDERR_FILENO) in one write() when fd
// can take it without blocking; otherwise drops the line. Lines are cut to PIPE_BUF bytes.
// Any thread; true when the whole line was written.
bool ofWriteLine(int fd, std::string_view text);
bool ofStdoutLine(std::string_view text);
bool ofStderrLine(std::string_view text);
// For a writer with lines of its own (a live listing): writes from text, which starts a line when
// lineStart, without waiting, what one write() of at most PIPE_BUF bytes takes whole: the longest run
// of whole lines, or the first PIPE_BUF bytes of a longer first line. Serialised with ofWriteLine and
// the status line kept as it does. Returns the bytes of text written, 0 when fd cannot take them now,
// -1 on an error (errno says which). Any thread.
long ofWriteLines(int fd, std::string_view text, bool lineStart = true);
// A status line kept under the other lines of a terminal, as dumpcap's running count:
// shown only when fd is a terminal (false otherwise), rewritten in place by each call.
// Every line ofWriteLine then writes to that terminal, through any descriptor, first
// erases it and draws it again below. Empty text takes it away. Any thread.
bool ofSetStatusLine(int fd, std::string_view text);
// Lines ofWriteLine has dropped since start.
std::uint64_t ofGetDroppedLineCount();

// Text from outside (a path, an argument) made safe for one diagnostic line: \n, \t and the
// backslash as \n, \t and \\, other bytes below 0x20 and 0x7f as \xHH; bytes from 0x80 on
// (UTF-8) and everything else unchanged. Lines never escape as a whole: apply it to the parts.
std::string ofEscapeControlChars(std::string_view text);

// Writes one line through ofWriteLine; safe from any thread.
void ofLog(ofLogLevel level, const std::string& module, const std::string& message);

// Stream form: ofLogError("module") << "text" << 42;  the line is written on destruction.
class ofLogLine {
public:
    ofLogLine(ofLogLevel lineLevel, std::string lineModule) : level(lineLevel), module(std::move(lineModule)) { }
    ofLogLine(const ofLogLine&) = delete;
    ofLogLine& operator=(const ofLogLine&) = delete;
    ~ofLogLine() { ofLog(level, module, message.str()); }

    template <typename T> ofLogLine& operator<<(const T& value)
    {
        message << value;
        return *this;
    }

private:
    ofLogLevel level;
    std::string module;
    std::ostringstream message;
};

inline ofLogLine ofLogNotice(const std::string& module)
{
    return ofLogLine(OF_LOG_NOTICE, module);
}
inline ofLogLine ofLogWarning(const std::string& module)
{
    return ofLogLine(OF_LOG_WARNING, module);
}
inline ofLogLine ofLogError(const std::string& module)
{
    return ofLogLine(OF_LOG_ERROR, module);
}
inline ofLogLine ofLogFatalError(const std::string& module)
{
    return ofLogLine(OF_LOG_FATAL_ERROR, module);
}
