#pragma once
// The application: settings, the grid of port recorders, the current dump
// stream, the control receiver and the status window.

#include "ThreadedStream.h"
#include "Zentrel.h"
#include "ofBaseApp.h"
#include "ofxOscReceiver.h"

#include <cstdint>
#include <memory>
#include <string>

class ofApp : public ofBaseApp {
public:
    void setup() override;
    void update() override;
    void draw() override;
    void exit() override;

    // Begins a new recording into a new dump file; ends the current one first.
    void startRecording();
    // Ends the current recording; only while a stream exists.
    void stopRecording();

    // Reads the four settings from configuration.xml; false when the built-in values apply.
    bool loadSettings();
    // What the status window shows: header lines, then one line per recorder.
    std::string statusText() const;
    // Port of recorder k = i * (skeletonNum + 1) + j: dataPort + 100 * (i + 1) + j, without overflow.
    static std::int64_t recorderPort(std::int32_t dataPort, std::int64_t streamer, std::int64_t skeleton);

    std::int32_t recorderCount = 0;
    std::int32_t controlPort = 0;
    std::int32_t dataPort = 0;
    std::int32_t skeletonNum = 0;
    std::int32_t streamersNum = 0;
    std::unique_ptr<ofxOscReceiver> controlReceiver;
    std::unique_ptr<Zentrel[]> recorders;
    std::shared_ptr<ThreadedStream> stream;

private:
    void createRecorders();
    void closeStream();
    void attachToRecorders(const std::shared_ptr<ThreadedStream>& target);
    void setupControlReceiver();
    // The start-up line: the mode, the ports listened on, the data folder.
    void reportMode(bool configured) const;
    // The line for the current stream once it is closed: its path, records and bytes.
    void reportClosed() const;
};
