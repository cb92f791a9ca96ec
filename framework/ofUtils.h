#pragma once
// Clock, local time, data folder and small system helpers.

#include <cstdint>
#include <string>

// Milliseconds since the framework initialised at program start; monotonic.
std::uint64_t ofGetElapsedTimeMillis();

// All local date and time fields read at one instant.
struct ofLocalTime {
    int year;
    int month;    // 1..12
    int day;      // 1..31
    int hours;    // 0..23
    int minutes;  // 0..59
    int seconds;  // 0..59 (60 on a leap second)
};
ofLocalTime ofGetLocalTime();

void ofSleepMillis(int millis);

// Path of a file in the data folder ("data/" beside the executable). With
// absolute false the path is expressed relative to the working directory.
std::string ofToDataPath(const std::string& path, bool absolute = false);

// A folder as the data folder is held: absolute, normalised, with a trailing slash; "" is the working directory.
std::string ofFolderPath(const std::string& folder);
// Path of a file in folder (as ofFolderPath gives it), expressed as ofToDataPath does.
std::string ofToFolderPath(const std::string& folder, const std::string& path, bool absolute = false);

// Replaces the data folder (tests, tools); an empty root restores the default.
void ofSetDataPathRoot(const std::string& root);

// The data folder itself, absolute, with a trailing slash.
std::string ofGetDataPathRoot();

// Folder that holds the running executable, absolute, with a trailing slash.
std::string ofGetExecutableDir();
