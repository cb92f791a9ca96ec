#include "ofApp.h"

#include "ByteSize.h"
#include "CaptureSummary.h"
#include "ofAppRunner.h"
#include "ofGraphics.h"
#include "ofLog.h"
#include "ofxXmlSettings.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>

namespace {
const char* const configurationFile = "configuration.xml";

constexpr int statusWidth = 350;
constexpr int statusLineHeight = 15;
constexpr int statusMargin = 55;

// One line of what the recorder says while it runs, on standard error.
void say(const std::string& line)
{
    ofStderrLine("zentrel: " + line);
}

std::string counted(std::uint64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// A path in the data folder as the lines show it: relative to the working
// directory, absolute when that would climb out of it.
std::string shownPath(const std::string& name)
{
    std::string relative = ofToDataPath(name, false);
    if (relative == ".." || relative.rfind("../", 0) == 0)
        return ofToDataPath(name, true);
    return relative;
}
}  // namespace

void ofApp::setup()
{
    const bool configured = loadSettings();
    if (!configured)
        startRecording();

    createRecorders();
    ofSetWindowShape(statusWidth,
        static_cast<int>(std::min<std::int64_t>(
            std::numeric_limits<int>::max(), std::int64_t{recorderCount} * statusLineHeight + statusMargin)));
    setupControlReceiver();
    reportCaptureSetup();
    reportMode(configured);
}

void ofApp::reportMode(bool configured) const
{
    int listening = 0;
    for (std::int32_t k = 0; recorders && k < recorderCount; ++k)
        listening += recorders[k].isListening() ? 1 : 0;
    const std::string ports = counted(static_cast<std::uint64_t>(listening), "port");

    std::string mode;
    if (!configured)
        mode = "no configuration: recording at once on " + ports;
    else if (controlReceiver && controlReceiver->isListening())
        mode = "control port " + std::to_string(controlPort) + ": waiting for /START, listening on " + ports;
    else if (controlPort > 0)
        mode
            = "control port " + std::to_string(controlPort) + " unavailable: listening on " + ports + ", not recording";
    else
        mode = "control " + std::to_string(controlPort) + ": listening on " + ports + ", not recording";
    say(mode + "; data folder " + shownPath(""));
}

void ofApp::reportClosed() const
{
    std::string line = "closed " + shownPath(stream->filename) + ": " + counted(stream->recordCount(), "record") + ", "
        + counted(stream->byteCount(), "byte");
    if (stream->writeError() != 0)
        line += std::string(", incomplete: ") + std::strerror(stream->writeError());
    if (stream->rawCaptureEnabled()) {
        line += "; " + shownPath(stream->rawFilename) + ": " + counted(stream->rawDatagramCount(), "datagram");
        if (stream->rawWriteError() != 0)
            line += std::string(", incomplete: ") + std::strerror(stream->rawWriteError());
        else if (!stream->rawError().empty())
            line += ", incomplete: " + stream->rawError();
    }
    say(line);
}

bool ofApp::loadSettings()
{
    ofxXmlSettings settings;
    const bool loaded = settings.load(configurationFile);
    std::uint64_t limit = ofxOsc::MemoryBudget::defaultLimit;
    if (loaded) {
        settings.pushTag("zentrel", 0);
        controlPort = settings.getAttribute("control", "value", -1, 0);
        dataPort = settings.getAttribute("dataport", "value", 25000, 0);
        skeletonNum = settings.getAttribute("skeletonnum", "value", 6, 0);
        streamersNum = settings.getAttribute("streamersnum", "value", 4, 0);
        rawCapture = rawForced || settings.getAttribute("raw", "value", 0, 0) != 0;
        std::string limitText;
        if (bufferLimit == 0 && settings.getAttributeText("bufferlimit", "value", limitText)
            && !parseByteSize(limitText, limit))
            ofStderrLine("zentrel: bufferlimit '" + limitText + "' is not a size; the limit is " + byteSizeText(limit));
        settings.popTag();
        ofStderrLine(std::string("config ") + configurationFile + " loaded");
    } else {
        ofStderrLine(std::string("no config file at ") + configurationFile + ", fallback on default one");
        controlPort = -1;
        dataPort = 25000;
        skeletonNum = 6;
        streamersNum = 4;
        rawCapture = rawForced;
    }
    ofxOsc::MemoryBudget::process().setLimit(bufferLimit != 0 ? bufferLimit : limit);
    return loaded;
}

std::int64_t ofApp::recorderPort(std::int32_t base, std::int64_t streamer, std::int64_t skeleton)
{
    return std::int64_t{base} + 100 * (streamer + 1) + skeleton;
}

void ofApp::createRecorders()
{
    // Recorders start out recording only when no control port decides.
    std::shared_ptr<ThreadedStream> initial = controlPort <= 0 ? stream : nullptr;

    const std::string settingsText
        = "zentrel: skeletonnum " + std::to_string(skeletonNum) + " and streamersnum " + std::to_string(streamersNum);
    std::int64_t count = (std::int64_t{skeletonNum} + 1) * std::int64_t{streamersNum};
    const bool noGrid = std::int64_t{skeletonNum} + 1 <= 0 || streamersNum <= 0;
    if (noGrid && count == 0) {
        ofStderrLine(settingsText + " give no port recorders; no port is recorded");
    } else if (noGrid || count > std::numeric_limits<std::int32_t>::max()) {
        // Two negative factors give a positive product, yet no loop would set one of them up.
        ofStderrLine(settingsText + " give " + std::to_string(count) + " port recorders; refused, no port is recorded");
        count = 0;
    }
    try {
        recorders.reset(new Zentrel[static_cast<std::size_t>(count)]);
    } catch (const std::bad_alloc&) {
        ofStderrLine(
            "zentrel: not enough memory for " + std::to_string(count) + " port recorders; no port is recorded");
        count = 0;
        recorders.reset(new Zentrel[0]);
    }
    recorderCount = static_cast<std::int32_t>(count);

    std::int64_t k = 0;
    for (std::int64_t i = 0; i < streamersNum; ++i) {
        for (std::int64_t j = 0; j <= skeletonNum && k < recorderCount; ++j, ++k) {
            recorders[k].setRawCapture(rawCapture);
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
        ofStderrLine("zentrel: control port " + std::to_string(controlPort)
            + ": also a data port; datagrams may go to its recorder instead of here");
    if (!controlReceiver->setup(controlPort))
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": " + controlReceiver->getLastError()
            + "; running without remote control");
    else if (controlReceiver->portWasShared() && !isDataPort)
        ofStderrLine("zentrel: control port " + std::to_string(controlPort)
            + ": also bound by another program; datagrams may go to it instead of here");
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
    if (smallest < ofxOscReceiver::wantedReceiveBufferSize) {
        const std::string wanted = std::to_string(ofxOscReceiver::wantedReceiveBufferSize);
        ofStderrLine("zentrel: receive buffers are " + std::to_string(smallest) + " bytes, not " + wanted
            + "; raise net.core.rmem_max (sysctl -w net.core.rmem_max=" + wanted
            + ") to lose fewer datagrams under load");
    }
}

void ofApp::printCaptureSummary()
{
    if (captureCounters.empty())
        return;
    CaptureFigures total;
    for (const auto& [port, counts] : captureCounters) {
        const CaptureFigures figures = CaptureFigures::of(*counts);
        if (figures.any())
            ofStderrLine("zentrel: port " + std::to_string(port) + ": " + summaryFigures(figures));
        total += figures;
    }
    ofStderrLine("zentrel: total: " + summaryFigures(total));
    captureCounters.clear();
}

void ofApp::update()
{
    lossNotice.poll(LossNotice::Clock::now());
    if (!controlReceiver)
        return;
    // At most one queue's worth per frame: a flood cannot keep the frame, and so a shutdown, from ending.
    for (std::size_t handled = 0; handled < ofxOscReceiver::maxQueuedMessages && controlReceiver->hasWaitingMessages();
         ++handled) {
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
            text << windowFigures(CaptureFigures::of(*recorder.getCounters())) << "\n";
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
    stream = std::make_shared<ThreadedStream>(rawCapture);
    stream->open();
    attachToRecorders(stream);
    say("recording to " + shownPath(stream->filename));
}

void ofApp::stopRecording()
{
    if (!stream)
        return;
    closeStream();
    attachToRecorders(nullptr);
    reportClosed();
    // A receive thread still inside push holds its own reference; the last one releases the stream.
    stream.reset();
}

void ofApp::exit()
{
    recorders.reset();
    if (stream) {
        closeStream();
        reportClosed();
        stream.reset();
    }
    printCaptureSummary();
}

void ofApp::closeStream()
{
    stream->close();
    // A recording that lost records ends the process with status 1, after the orderly shutdown.
    if (stream->failed())
        ofSetExitStatus(1);
}
