/*
 * Runs the recorder from start-up to shutdown: the settings file is merged with the command line,
 * the ports become recorders, and the run ends with summaries on standard error. setup() fixes the
 * configuration before it binds anything. After that, update() acts once per frame on /START and
 * /STOP from the control queue, and draw() shows the same counters that the periodic status reads.
 * The main thread works on stream while the receive threads fill it, so exit() ends the recorders
 * before it closes the stream and prints the totals.
 */
#include "ofApp.h"

#include "ByteSize.h"
#include "CaptureSummary.h"
#include "Forwarding.h"
#include "StreamLines.h"
#include "ofAppRunner.h"
#include "ofGraphics.h"
#include "ofLog.h"
#include "ofUtils.h"
#include "ofxXmlSettings.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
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

// Optional white space, an optional sign, digits, optional white space: what a setting must be,
// within the range of int.
bool isWholeNumber(const char* text)
{
    // The conversion comes first because the scan below checks only the shape: it would pass a
    // lone "+" or a number too large for int. The scan in turn catches what follows a number: in
    // "12ab" it stops at 'a', not at the terminator, and the result is false.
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

}  // namespace

std::string ofApp::shownConfigurationPath()
{
    // ofxXmlSettings reads it from the process's data folder.
    return ThreadedStream::shownPath(ofGetDataPathRoot(), configurationFile);
}

// Each failing step calls ofExit(1) and returns at once, so members set further down keep their
// initial values. That is why other methods test recorders, stream and controlReceiver before
// using them.
void ofApp::setup()
{
    const bool configured = loadSettings();
    applyCommandLinePorts();
    prepareNetwork();
    if (print && !(printer = LivePrinter::startOnStandardOutput())) {
        ofExit(1);
        return;
    }
    // A count of zero or less gives an empty grid. Otherwise a port list from the command line
    // replaces the grid computed from dataPort, skeletonNum and streamersNum.
    const std::int64_t count = plannedRecorderCount();
    const PortGrid grid = count <= 0 ? PortGrid()
        : portList.empty()           ? PortGrid(dataPort, skeletonNum, streamersNum)
                                     : PortGrid(portList);
    // Refused before any port is bound or any file is created.
    if (!portsCanBeSetUp(grid) || !openForwarding(forwards, grid, forwarder)) {
        ofExit(1);
        return;
    }
    if (!filters.empty()) {
        // Checked on the command line: each compiles.
        std::vector<zentrel::oscwire::AddressPattern> compiled(filters.size());
        for (std::size_t i = 0; i < filters.size(); ++i)
            zentrel::oscwire::AddressPattern::compile(filters[i], compiled[i]);
        // Compiled once and then constant, so receive threads can read it without a lock. A
        // recorder takes its filter before its own setup, so this has to stand before
        // createRecorders().
        filter = std::make_shared<const std::vector<zentrel::oscwire::AddressPattern>>(std::move(compiled));
    }
    // Kept for the whole run, since printCaptureSummary() needs it at the end to choose the
    // figures it shows.
    recordingAtOnce = recordsAtOnce(configured);
    // Milliseconds to nanoseconds, the unit of arrival times. The factor is widened first: 3000 ms
    // gives 3,000,000,000, which no longer fits a 32-bit int.
    if (controlPort > 0)
        takes = std::make_shared<TakeLine>(std::int64_t{prerollMillis} * 1'000'000);
    // A thread or buffers that cannot be had at start-up end the program, after the one line that names them.
    if (recordingAtOnce) {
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
    if (stream)
        beginRotation();
    // One text line per recorder plus a margin: 24 recorders give 24 * 15 + 55 = 415 pixels. The
    // sum is made in 64 bits and capped, so a huge count cannot overflow the int height.
    ofSetWindowShape(statusWidth,
        static_cast<int>(std::min<std::int64_t>(
            std::numeric_limits<int>::max(), std::int64_t{recorderCount} * statusLineHeight + statusMargin)));
    if (!setupControlReceiver()) {
        ofExit(1);
        return;
    }
    reportJoinFailures();
    reportCaptureSetup();
    reportMode(configured);
}

void ofApp::reportMode(bool configured) const
{
    // Counts only ports that are really bound; a duplicate or a port in use has a recorder but
    // does not listen.
    int listening = 0;
    for (std::int32_t k = 0; recorders && k < recorderCount; ++k)
        listening += recorders[k].isListening() ? 1 : 0;
    std::string ports = counted(static_cast<std::uint64_t>(listening), "port");
    if (bindAddress != 0)
        ports += " at " + bindAddressText();
    if (!portList.empty())
        ports += " (--ports)";

    // The order of the tests matters: recording at once wins over any control port, and a control
    // port that is set but could not be bound is told apart from none being set.
    std::string mode;
    if (recordsAtOnce(configured))
        mode = (portList.empty() ? "no configuration: recording at once on " : "recording at once on ") + ports;
    else if (controlReceiver && controlReceiver->isListening())
        mode = "control port " + std::to_string(controlPort) + ": waiting for /START, listening on " + ports;
    else if (controlPort > 0)
        mode
            = "control port " + std::to_string(controlPort) + " unavailable: listening on " + ports + ", not recording";
    else
        mode = "control " + std::to_string(controlPort) + ": listening on " + ports + ", not recording";
    say(mode + "; data folder " + ThreadedStream::shownPath(dataFolder, ""));
}

void ofApp::reportClosed(const ThreadedStream& closed) const
{
    say(closedLine(closed));
}

bool ofApp::loadSettings()
{
    ofxXmlSettings settings;
    const bool loaded = settings.load(configurationFile);
    // Holds the default until a bufferlimit attribute replaces it; without a file or attribute the
    // default is what reaches the budget below.
    std::uint64_t limit = ofxOsc::MemoryBudget::defaultLimit;
    if (loaded) {
        settings.pushTag("zentrel", 0);
        // The defaults given here for control, dataport, skeletonnum and streamersnum are repeated
        // in the branch without a file; a change to one belongs in both.
        controlPort = readSetting(settings, "control", -1);
        dataPort = readSetting(settings, "dataport", 25000);
        skeletonNum = readSetting(settings, "skeletonnum", 6);
        streamersNum = readSetting(settings, "streamersnum", 4);
        // The command line can only switch raw capture on, not off. When it does, the setting is
        // not read at all, so a malformed value goes unreported; tcp below works the same way.
        rawCapture = rawForced || readSetting(settings, "raw", 0) != 0;
        readNetworkSettings(settings);
        readTakeSettings(settings);
        tcp = tcpForced || readSetting(settings, "tcp", 0) != 0;
        const char* limitText = settings.getAttributeText("bufferlimit", "value", 0);
        if (bufferLimit == 0 && limitText && !parseByteSize(limitText, limit))
            say("bufferlimit '" + ofEscapeControlChars(limitText) + "' is not a size; the limit is "
                + byteSizeText(limit));
        settings.popTag();
        ofStderrLine(std::string("config ") + configurationFile + " loaded");
    } else {
        // A file that exists but cannot be used is not the same as no file: say why first.
        if (!settings.loadProblem().empty())
            say(shownConfigurationPath() + ": " + settings.loadProblem() + "; using the defaults");
        ofStderrLine(std::string("no config file at ") + configurationFile + ", fallback on default one");
        controlPort = -1;
        dataPort = 25000;
        skeletonNum = 6;
        streamersNum = 4;
        rawCapture = rawForced;
        // Zero or a negative value from the command line means no preroll.
        prerollMillis = prerollForced > 0 ? prerollForced : 0;
        tcp = tcpForced;
    }
    // A limit from the command line, nonzero when given, beats the one from the file. Set on both
    // paths, before setup() creates any recorder or stream that draws on the budget.
    ofxOsc::MemoryBudget::process().setLimit(bufferLimit != 0 ? bufferLimit : limit);
    return loaded;
}

// An absent attribute silently gives the default. Text that is not a whole number is reported with
// the value in use: "4x" still converts in part, so the number read is named, while "abc" does not
// and the default is named.
int ofApp::readSetting(const ofxXmlSettings& settings, const char* name, int defaultValue) const
{
    const int value = settings.getAttribute(name, "value", defaultValue, 0);
    const char* text = settings.getAttributeText(name, "value", 0);
    if (text && !isWholeNumber(text)) {
        int read = 0;
        const bool partly = ofxXmlSettingsToInt(text, read);
        say(shownConfigurationPath() + ": " + name + " \"" + ofEscapeControlChars(text)
            + "\" is not a whole number; using "
            + (partly ? std::to_string(value) : "the default " + std::to_string(defaultValue)));
    }
    return value;
}

void ofApp::reportCaptureSetup()
{
    // The counters are gathered here because exit() prints them after the recorders are destroyed.
    // Ports that do not listen are included.
    captureCounters.clear();
    // Starts at the wanted size, so only a smaller buffer lowers it, and with nothing listening no
    // advice is printed.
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
    // Empty when setup() stopped before reportCaptureSetup() or when the summary was already
    // printed, as the list is cleared at the end.
    if (captureCounters.empty())
        return;
    const bool filtering = !filters.empty();
    CaptureFigures total;
    for (const auto& [port, counts] : captureCounters) {
        const CaptureFigures figures = CaptureFigures::of(*counts);
        // A port with nothing to report gets no line, but the total is printed regardless.
        if (figures.any())
            ofStderrLine(
                "zentrel: port " + std::to_string(port) + ": " + summaryFigures(figures, filtering, !recordingAtOnce));
        total += figures;
    }
    ofStderrLine("zentrel: total: " + summaryFigures(total, filtering, !recordingAtOnce));
    captureCounters.clear();
}

void ofApp::update()
{
    lossNotice.poll(LossNotice::Clock::now());
    if (rotation) {
        // The window shows the file being written; a file the rotation closed may have failed.
        stream = rotation->current();
        if (rotation->failed())
            ofSetExitStatus(1);
    }
    // statusTotals() dereferences stream, so the poll must stay behind this test.
    if (stream && status.enabled())
        status.poll(RecordingStatus::Clock::now(), [this] { return statusTotals(); });
    if (!controlReceiver)
        return;
    // At most one queue's worth per frame: a flood cannot keep the frame, and so a shutdown, from ending.
    for (std::size_t handled = 0; handled < ofxOscReceiver::maxQueuedMessages && controlReceiver->hasWaitingMessages();
         ++handled) {
        ofxOscMessage message;
        controlReceiver->getNextMessage(message);
        const std::string& address = message.getAddress();
        if (address == "/START") {
            // A /START during a recording changes nothing and ends this frame's handling; commands
            // queued behind it wait for the next update(). A /STOP without a recording does the
            // same.
            if (stream)
                return;
            startTag = message.getTag();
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
        text << "recording on " << (portList.empty() ? dataPort : portList.front()) << "\nto " << stream->filename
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

RecordingStatus::Totals ofApp::statusTotals() const
{
    RecordingStatus::Totals totals;
    for (std::int32_t k = 0; recorders && k < recorderCount; ++k) {
        const CaptureFigures figures = CaptureFigures::of(*recorders[k].getCounters());
        totals.recorded += static_cast<std::uint64_t>(recorders[k].messageCount.load(std::memory_order_relaxed));
        totals.dropped += figures.dropped;
        totals.lost += figures.lost;
    }
    std::error_code ec;
    // The overload with an error code does not throw: a dump file that does not exist yet counts
    // as 0 bytes.
    const auto size = std::filesystem::file_size(ofToFolderPath(stream->folder(), stream->filename), ec);
    totals.fileBytes = ec ? 0 : static_cast<std::uint64_t>(size);
    return totals;
}

void ofApp::draw()
{
    if (!ofGraphicsEnabled())
        return;  // headless: the text would be drawn nowhere
    ofBackground(0, 0, 0, 255);
    const std::string text = statusText();
    ofSetColor(255, 255, 255);
    ofDrawBitmapString(text, 10, 25, 0);
}

void ofApp::exit()
{
    // The rotation points the recorders at its streams: it ends before they go.
    endRotation();
    status.clear();
    // Every port drains its queue at the same time; then each is joined and closed.
    for (std::int32_t k = 0; recorders && k < recorderCount; ++k)
        recorders[k].requestStop();
    // Destroying the recorders ends their receive threads. It has to precede finishing the
    // printer, to which they hold a plain pointer, and closing the stream, so that late datagrams
    // still get in.
    recorders.reset();
    if (printer)
        printer->finish();
    if (stream) {
        closeStream();
        // Reads its figures from the closed stream, hence after closeStream() and before the
        // reference is dropped.
        reportClosed(*stream);
        stream.reset();
    }
    recorderStream.reset();
    rotation.reset();
    printCaptureSummary();
    printControlSummary();
    // The recorders have stopped: nothing more is sent.
    if (forwarder)
        printForwardSummary(*forwarder);
    forwarder.reset();
}
