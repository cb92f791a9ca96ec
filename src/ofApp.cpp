#include "ofApp.h"

#include "ofAppRunner.h"
#include "ofGraphics.h"
#include "ofxXmlSettings.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>

namespace {
const char* const configurationFile = "configuration.xml";

constexpr int statusWidth = 350;
constexpr int statusLineHeight = 15;
constexpr int statusMargin = 55;
}

void ofApp::setup()
{
    if (!loadSettings())
        startRecording();

    createRecorders();
    ofSetWindowShape(statusWidth, static_cast<int>(std::min<std::int64_t>(
        std::numeric_limits<int>::max(), std::int64_t{recorderCount} * statusLineHeight + statusMargin)));
    setupControlReceiver();
    reportCaptureSetup();
}

bool ofApp::loadSettings()
{
    ofxXmlSettings settings;
    if (settings.load(configurationFile)) {
        settings.pushTag("zentrel", 0);
        controlPort = settings.getAttribute("control", "value", -1, 0);
        dataPort = settings.getAttribute("dataport", "value", 25000, 0);
        skeletonNum = settings.getAttribute("skeletonnum", "value", 6, 0);
        streamersNum = settings.getAttribute("streamersnum", "value", 4, 0);
        settings.popTag();
        std::cerr << "config " << configurationFile << " loaded" << std::endl;
        return true;
    }
    std::cerr << "no config file at " << configurationFile << ", fallback on default one" << std::endl;
    controlPort = -1;
    dataPort = 25000;
    skeletonNum = 6;
    streamersNum = 4;
    return false;
}

std::int64_t ofApp::recorderPort(std::int32_t base, std::int64_t streamer, std::int64_t skeleton)
{
    return std::int64_t{base} + 100 * (streamer + 1) + skeleton;
}

void ofApp::createRecorders()
{
    // Recorders start out recording only when no control port decides.
    std::shared_ptr<ThreadedStream> initial = controlPort <= 0 ? stream : nullptr;

    std::int64_t count = (std::int64_t{skeletonNum} + 1) * std::int64_t{streamersNum};
    if (count < 0 || count > std::numeric_limits<std::int32_t>::max()) {
        std::cerr << "zentrel: skeletonnum " << skeletonNum << " and streamersnum " << streamersNum
                  << " give " << count << " port recorders; refused, no port is recorded" << std::endl;
        count = 0;
    }
    try {
        recorders.reset(new Zentrel[static_cast<std::size_t>(count)]);
    } catch (const std::bad_alloc&) {
        std::cerr << "zentrel: not enough memory for " << count << " port recorders; no port is recorded"
                  << std::endl;
        count = 0;
        recorders.reset(new Zentrel[0]);
    }
    recorderCount = static_cast<std::int32_t>(count);

    std::int64_t k = 0;
    for (std::int64_t i = 0; i < streamersNum; ++i) {
        for (std::int64_t j = 0; j <= skeletonNum && k < recorderCount; ++j, ++k) {
            recorders[k].setup(recorderPort(dataPort, i, j), initial);
            recorders[k].start();
        }
    }
}

void ofApp::setupControlReceiver()
{
    controlReceiver.reset();
    if (controlPort <= 0)
        return;
    controlReceiver = std::make_unique<ofxOscReceiver>();
    bool isDataPort = false;
    for (std::int32_t k = 0; k < recorderCount && !isDataPort; ++k)
        isDataPort = recorders[k].port == static_cast<std::uint32_t>(controlPort);
    if (isDataPort)
        std::cerr << "zentrel: control port " << controlPort
                  << ": also a data port; datagrams may go to its recorder instead of here" << std::endl;
    if (!controlReceiver->setup(controlPort))
        std::cerr << "zentrel: control port " << controlPort << ": " << controlReceiver->getLastError()
                  << "; running without remote control" << std::endl;
    else if (controlReceiver->portWasShared() && !isDataPort)
        std::cerr << "zentrel: control port " << controlPort
                  << ": also bound by another program; datagrams may go to it instead of here" << std::endl;
}

void ofApp::reportCaptureSetup()
{
    captureCounters.clear();
    int smallest = ofxOscReceiver::wantedReceiveBufferSize;
    for (std::int32_t k = 0; k < recorderCount; ++k) {
        captureCounters.emplace_back(recorders[k].port, recorders[k].getCounters());
        if (recorders[k].isListening())
            smallest = std::min(smallest, recorders[k].getReceiveBufferSize());
    }
    if (controlReceiver && controlReceiver->isListening())
        smallest = std::min(smallest, controlReceiver->getReceiveBufferSize());
    if (smallest < ofxOscReceiver::wantedReceiveBufferSize)
        std::cerr << "zentrel: receive buffers are " << smallest << " bytes, not "
                  << ofxOscReceiver::wantedReceiveBufferSize << "; raise net.core.rmem_max (sysctl -w net.core.rmem_max="
                  << ofxOscReceiver::wantedReceiveBufferSize << ") to lose fewer datagrams under load" << std::endl;
}

void ofApp::printCaptureSummary()
{
    if (captureCounters.empty())
        return;
    std::uint64_t received = 0, rejected = 0, dropped = 0;
    for (const auto& [port, counts] : captureCounters) {
        std::uint64_t r = counts->received.load(std::memory_order_relaxed);
        std::uint64_t j = counts->rejected.load(std::memory_order_relaxed);
        std::uint64_t d = counts->dropped.load(std::memory_order_relaxed);
        if (r || j || d)
            std::cerr << "zentrel: port " << port << ": received " << r << ", rejected " << j << ", dropped " << d
                      << "\n";
        received += r;
        rejected += j;
        dropped += d;
    }
    std::cerr << "zentrel: total: received " << received << ", rejected " << rejected << ", dropped " << dropped
              << std::endl;
    captureCounters.clear();
}

void ofApp::update()
{
    if (!controlReceiver)
        return;
    while (controlReceiver->hasWaitingMessages()) {
        ofxOscMessage message;
        controlReceiver->getNextMessage(message);
        const std::string& address = message.getAddress();
        if (address == "/START") {
            if (stream)
                return;
            startRecording();
        } else if (address == "/STOP") {
            if (!stream)
                return;
            stopRecording();
        }
    }
}

std::string ofApp::statusText() const
{
    std::ostringstream text;
    text << "control on " << controlPort << "\n";
    if (stream)
        text << "recording on " << dataPort << "\nto " << stream->filename << "\n";
    else
        text << "not recordin\n";
    if (recorders) {
        for (std::int32_t k = 0; k < recorderCount; ++k) {
            const Zentrel& recorder = recorders[k];
            text << recorder.port << ": ";
            if (!recorder.setupProblem().empty())
                text << recorder.setupProblem();
            else
                text << recorder.messageCount.load(std::memory_order_relaxed);
            if (std::uint64_t dropped = recorder.getDroppedCount())
                text << " (" << dropped << " dropped)";
            text << "\n";
        }
    }
    return text.str();
}

void ofApp::draw()
{
    ofBackground(0, 0, 0, 255);
    const std::string text = statusText();
    ofSetColor(255, 255, 255);
    ofDrawBitmapString(text, 10, 25, 0);
}

void ofApp::attachToRecorders(const std::shared_ptr<ThreadedStream>& target)
{
    if (!recorders)
        return;
    for (std::int32_t k = 0; k < recorderCount; ++k)
        recorders[k].setStream(target);
}

void ofApp::startRecording()
{
    if (stream)
        stopRecording();
    stream = std::make_shared<ThreadedStream>();
    stream->open();
    attachToRecorders(stream);
}

void ofApp::stopRecording()
{
    if (!stream)
        return;
    stream->close();
    attachToRecorders(nullptr);
    // A receive thread still inside push holds its own reference; the last one releases the stream.
    stream.reset();
}

void ofApp::exit()
{
    recorders.reset();
    if (stream) {
        stream->close();
        stream.reset();
    }
    printCaptureSummary();
}
