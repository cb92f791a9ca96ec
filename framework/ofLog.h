#pragma once
// Console logger: error and fatal lines go to standard error, lower levels to
// standard output; one line each, "[level] module: message", flushed.

#include <sstream>
#include <string>

enum ofLogLevel {
    OF_LOG_VERBOSE,
    OF_LOG_NOTICE,
    OF_LOG_WARNING,
    OF_LOG_ERROR,
    OF_LOG_FATAL_ERROR,
    OF_LOG_SILENT
};

void ofSetLogLevel(ofLogLevel level);
ofLogLevel ofGetLogLevel();
const char* ofGetLogLevelName(ofLogLevel level);

// Writes one line; safe from any thread.
void ofLog(ofLogLevel level, const std::string& module, const std::string& message);

// Stream form: ofLogError("module") << "text" << 42;  the line is written on destruction.
class ofLogLine {
public:
    ofLogLine(ofLogLevel level, std::string module) : level_(level), module_(std::move(module)) {}
    ofLogLine(const ofLogLine&) = delete;
    ofLogLine& operator=(const ofLogLine&) = delete;
    ~ofLogLine() { ofLog(level_, module_, text_.str()); }

    template <typename T>
    ofLogLine& operator<<(const T& value)
    {
        text_ << value;
        return *this;
    }

private:
    ofLogLevel level_;
    std::string module_;
    std::ostringstream text_;
};

inline ofLogLine ofLogNotice(const std::string& module) { return ofLogLine(OF_LOG_NOTICE, module); }
inline ofLogLine ofLogWarning(const std::string& module) { return ofLogLine(OF_LOG_WARNING, module); }
inline ofLogLine ofLogError(const std::string& module) { return ofLogLine(OF_LOG_ERROR, module); }
inline ofLogLine ofLogFatalError(const std::string& module) { return ofLogLine(OF_LOG_FATAL_ERROR, module); }
