#include "ofApp.h"

#include "ByteSize.h"
#include "CaptureSummary.h"
#include "Forwarding.h"
#include "OpenFileLimit.h"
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

// Optional white space, an optional sign, digits, optional white space: what a setting must be,
// within the range of int.
bool isWholeNumber(const char* text)
{
    int ignored = 0;
    if (!ofxXmlSettingsToInt(text, ignored))
        return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    while (*p >= '0' && *p <= '9')
        ++p;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    return *p == '\0';
}

std::string shownPath(const std::string& name)
{
    return ThreadedStream::shownPath(name);
}

// "3 records" when all of them were stored, else "3 records received, 2 stored".
std::string storedText(std::uint64_t received, std::uint64_t stored, bool complete, const char* what)
{
    std::string text = counted(received, what);
    if (!complete)
        text += " received, " + std::to_string(stored) + " stored";
    return text;
}

// Why a file is incomplete: its first failure; the fallback (or a plain statement) for records
// taken yet never handed to the file without a failed write.
std::string reasonText(int err, const std::string& fallback)
{
    if (err != 0)
        return std::strerror(err);
    return fallback.empty() ? "not all written" : fallback;
}
}  // namespace

void ofApp::setup()
{
    const bool configured = loadSettings();
    const std::int64_t count = plannedRecorderCount();
    // Refused before any port is bound or any file is created.
    const PortGrid grid = count > 0 ? PortGrid(dataPort, skeletonNum, streamersNum) : PortGrid();
    if (!portsCanBeSetUp(grid) || !openForwarding(forwards, grid, forwarder)) {
        ofExit(1);
        return;
    }
    if (!filters.empty())
        filter = std::make_shared<const std::vector<std::string>>(filters);
    // A thread or buffers that cannot be had at start-up end the program, after the one line that names them.
    if (!configured) {
        startRecording();
        if (!stream->isThreadRunning()) {
            ofExit(1);
            return;
        }
    }

    if (!createRecorders(count)) {
        ofExit(1);
        return;
    }
    ofSetWindowShape(statusWidth,
        static_cast<int>(std::min<std::int64_t>(
            std::numeric_limits<int>::max(), std::int64_t{recorderCount} * statusLineHeight + statusMargin)));
    if (!setupControlReceiver()) {
        ofExit(1);
        return;
    }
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
    const bool complete = stream->writeError() == 0 && stream->storedRecordCount() == stream->recordCount();
    std::string line = "closed " + shownPath(stream->filename) + ": "
        + storedText(stream->recordCount(), stream->storedRecordCount(), complete, "record") + ", "
        + counted(stream->byteCount(), "byte");
    if (!complete)
        line += "; incomplete: " + reasonText(stream->writeError(), "");
    if (stream->rawCaptureEnabled()) {
        const bool rawComplete = stream->rawWriteError() == 0 && stream->rawError().empty()
            && stream->rawStoredCount() == stream->rawDatagramCount();
        line += "; " + shownPath(stream->rawFilename) + ": "
            + storedText(stream->rawDatagramCount(), stream->rawStoredCount(), rawComplete, "datagram");
        if (!rawComplete)
            line += "; incomplete: " + reasonText(stream->rawWriteError(), stream->rawError());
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
        controlPort = readSetting(settings, "control", -1);
        dataPort = readSetting(settings, "dataport", 25000);
        skeletonNum = readSetting(settings, "skeletonnum", 6);
        streamersNum = readSetting(settings, "streamersnum", 4);
        rawCapture = rawForced || readSetting(settings, "raw", 0) != 0;
        const char* limitText = settings.getAttributeText("bufferlimit", "value", 0);
        if (bufferLimit == 0 && limitText && !parseByteSize(limitText, limit))
            say("bufferlimit '" + ofEscapeControlChars(limitText) + "' is not a size; the limit is "
                + byteSizeText(limit));
        settings.popTag();
        ofStderrLine(std::string("config ") + configurationFile + " loaded");
    } else {
        // A file that exists but cannot be used is not the same as no file: say why first.
        if (!settings.loadProblem().empty())
            say(shownPath(configurationFile) + ": " + settings.loadProblem() + "; using the defaults");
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

int ofApp::readSetting(const ofxXmlSettings& settings, const char* name, int defaultValue) const
{
    const int value = settings.getAttribute(name, "value", defaultValue, 0);
    const char* text = settings.getAttributeText(name, "value", 0);
    if (text && !isWholeNumber(text)) {
        int read = 0;
        const bool partly = ofxXmlSettingsToInt(text, read);
        say(shownPath(configurationFile) + ": " + name + " \"" + ofEscapeControlChars(text)
            + "\" is not a whole number; using "
            + (partly ? std::to_string(value) : "the default " + std::to_string(defaultValue)));
    }
    return value;
}

std::int64_t ofApp::recorderPort(std::int32_t base, std::int64_t streamer, std::int64_t skeleton)
{
    return std::int64_t{base} + 100 * (streamer + 1) + skeleton;
}

std::int64_t ofApp::plannedRecorderCount() const
{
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
    return count;
}

bool ofApp::portsCanBeSetUp(const PortGrid& grid) const
{
    if (controlPort > 0 && grid.contains(controlPort)) {
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": also a data port; choose another");
        return false;
    }
    const bool controlSocket = controlPort > 0 && controlPort <= PortGrid::maxPort;
    const std::string shortfall = openFileShortfall(grid.distinctPorts(), (controlSocket ? 1 : 0) + forwards.size());
    if (!shortfall.empty()) {
        ofStderrLine(shortfall);
        return false;
    }
    return true;
}

bool ofApp::createRecorders(std::int64_t count)
{
    // Recorders start out recording only when no control port decides.
    std::shared_ptr<ThreadedStream> initial = controlPort <= 0 ? stream : nullptr;
    try {
        recorders.reset(new Zentrel[static_cast<std::size_t>(count)]);
    } catch (const std::bad_alloc&) {
        ofStderrLine(
            "zentrel: not enough memory for " + std::to_string(count) + " port recorders; no port is recorded");
        count = 0;
        recorders.reset(new Zentrel[0]);
    }
    recorderCount = static_cast<std::int32_t>(count);

    // A port the grid lists more than once is bound by its first slot; the others show it as such.
    std::vector<bool> bound(PortGrid::maxPort + 1), reported(PortGrid::maxPort + 1);
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < streamersNum; ++i) {
        for (std::int64_t j = 0; j <= skeletonNum && k < recorderCount; ++j, ++k) {
            const std::int64_t port = recorderPort(dataPort, i, j);
            const bool inRange = port >= 1 && port <= PortGrid::maxPort;
            prepareRecorder(recorders[k]);
            if (inRange && bound[port]) {
                if (!reported[port])
                    ofStderrLine("zentrel: data port " + std::to_string(port)
                        + ": listed more than once in the grid; recorded once");
                reported[port] = true;
                recorders[k].setupDuplicate(port);
                continue;
            }
            if (inRange)
                bound[port] = true;
            recorders[k].setup(port, initial);
            if (recorders[k].setupLackedResource())
                return false;
            recorders[k].start();
        }
    }
    return true;
}

void ofApp::prepareRecorder(Zentrel& recorder) const
{
    recorder.setRawCapture(rawCapture);
    recorder.setFilter(filter);
    recorder.setForwarder(forwarder);
}

bool ofApp::setupControlReceiver()
{
    controlReceiver.reset();
    if (controlPort <= 0)
        return true;
    controlReceiver = std::make_unique<ofxOscReceiver>();
    if (!controlReceiver->setup(controlPort) && controlReceiver->setupLackedResource()) {
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": " + controlReceiver->getLastError());
        return false;
    }
    if (!controlReceiver->isListening())
        ofStderrLine("zentrel: control port " + std::to_string(controlPort) + ": "
            + (controlReceiver->portInUse() ? "in use by another program" : controlReceiver->getLastError())
            + "; running without remote control");
    return true;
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
    const bool filtering = !filters.empty();
    CaptureFigures total;
    for (const auto& [port, counts] : captureCounters) {
        const CaptureFigures figures = CaptureFigures::of(*counts);
        if (figures.any())
            ofStderrLine("zentrel: port " + std::to_string(port) + ": " + summaryFigures(figures, filtering));
        total += figures;
    }
    ofStderrLine("zentrel: total: " + summaryFigures(total, filtering));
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
        text << "recording on " << dataPort << "\nto " << stream->filename
             << (stream->dumpFileCreated() ? "" : " (not created)") << "\n";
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
    // Attached first: the recorders push as soon as open makes it ready, before any line says so.
    attachToRecorders(stream);
    stream->open();
    // Only once every file of the recording exists; a failure has said why it does not.
    if (stream->created())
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
    // The recorders have stopped: nothing more is sent.
    if (forwarder)
        printForwardSummary(*forwarder);
    forwarder.reset();
}

void ofApp::closeStream()
{
    stream->close();
    // A recording that lost records ends the process with status 1, after the orderly shutdown.
    if (stream->failed())
        ofSetExitStatus(1);
}
