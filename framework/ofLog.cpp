#include "ofLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<ofLogLevel> currentLevel{OF_LOG_NOTICE};
std::mutex writeMutex;
}

void ofSetLogLevel(ofLogLevel level) { currentLevel = level; }
ofLogLevel ofGetLogLevel() { return currentLevel; }

const char* ofGetLogLevelName(ofLogLevel level)
{
    switch (level) {
    case OF_LOG_VERBOSE: return "verbose";
    case OF_LOG_NOTICE: return "notice";
    case OF_LOG_WARNING: return "warning";
    case OF_LOG_ERROR: return "error";
    case OF_LOG_FATAL_ERROR: return "fatal";
    case OF_LOG_SILENT: return "silent";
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
    line += '\n';
    std::FILE* out = level >= OF_LOG_ERROR ? stderr : stdout;
    std::lock_guard<std::mutex> guard(writeMutex);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}
