// ofApp's settings: configuration.xml, the command line over it, and the ports they give.
#include "ofApp.h"

#include "ByteSize.h"
#include "OpenFileLimit.h"
#include "ofLog.h"
#include "ofxXmlSettings.h"

#include <limits>

namespace {
// Turns the start-up settings into member values and the values into port numbers. Loading fills
// the ports, grid size and capture mode from the file, or from fixed defaults if it cannot be
// used, and hands the buffer limit to the process-wide budget. The command line's ports go over
// that and so must be applied after loading. From then on a non-empty port list replaces the grid
// both for the number of recorders and for the port of each slot, and the finished grid is checked
// before it is set up.
const char* const configurationFile = "configuration.xml";

void say(const std::string& line)
{
    ofStderrLine("zentrel: " + line);
}

std::string shownPath(const std::string& name)
{
    return ThreadedStream::shownPath(name);
}

// Optional white space, an optional sign, digits, optional white space: what a setting must be,
// within the range of int.
bool isWholeNumber(const char* text)
{
    int ignored = 0;
    if (!ofxXmlSettingsToInt(text, ignored))
        return false;
    // The conversion above settles the range; this scan settles the shape. It has to end on the
    // terminator, so "12abc" stops at the 'a' and "1.5" at the point, and both are refused.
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
        // The command line can only switch raw capture on: a 0 in the file does not undo it. When
        // it is forced the file's value is not read at all, so a malformed one goes unreported.
        rawCapture = rawForced || readSetting(settings, "raw", 0) != 0;
        const char* limitText = settings.getAttributeText("bufferlimit", "value", 0);
        // A limit already given in bufferLimit wins, so the file's text is then neither parsed nor
        // complained about.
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
        // These repeat the fallbacks passed to readSetting above; change both together, or a
        // missing file and a missing attribute will give different grids.
        controlPort = -1;
        dataPort = 25000;
        skeletonNum = 6;
        streamersNum = 4;
        rawCapture = rawForced;
    }
    // Zero in bufferLimit means that none was given. The budget is set on both paths, with or
    // without a file.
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
    // With base 25000 the first slot is 25000 + 100 * 1 + 0 = 25100 and streamer 3, skeleton 6 is
    // 25406. The sum is 64 bits wide, so a base near the top of int cannot overflow.
    return std::int64_t{base} + 100 * (streamer + 1) + skeleton;
}

void ofApp::applyCommandLinePorts()
{
    // A forced control port holds even beside a port list; a list alone turns off the port the
    // file named.
    if (controlForced > 0)
        controlPort = controlForced;
    else if (!portList.empty())
        controlPort = -1;
}

std::int64_t ofApp::slotPort(std::int64_t k) const
{
    if (!portList.empty())
        return portList[static_cast<std::size_t>(k)];
    // Skeleton 0 has a port too, hence the + 1. With skeletonNum 6, slot 8 is streamer 1, skeleton
    // 1: port 25201 on base 25000. plannedRecorderCount gives no slots when this divisor would be
    // zero.
    const std::int64_t perStreamer = std::int64_t{skeletonNum} + 1;
    return recorderPort(dataPort, k / perStreamer, k % perStreamer);
}

std::int64_t ofApp::plannedRecorderCount() const
{
    if (!portList.empty())
        return static_cast<std::int64_t>(portList.size());
    const std::string settingsText
        = "zentrel: skeletonnum " + std::to_string(skeletonNum) + " and streamersnum " + std::to_string(streamersNum);
    // The default grid gives (6 + 1) * 4 = 28. Two int-sized factors cannot overflow 64 bits, so
    // the range check below sees the true product.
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
    // The control socket needs a descriptor of its own, counted only when its port is one that can
    // be bound.
    const bool controlSocket = controlPort > 0 && controlPort <= PortGrid::maxPort;
    const std::string shortfall = openFileShortfall(grid.distinctPorts(), controlSocket ? 1 : 0);
    if (!shortfall.empty()) {
        ofStderrLine(shortfall);
        return false;
    }
    return true;
}
