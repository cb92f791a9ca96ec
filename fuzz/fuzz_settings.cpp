// The configuration reader on arbitrary file content, read as the application
// reads it.

#include "ofLog.h"
#include "ofxXmlSettings.h"

#include <cstdint>
#include <string>

// Parses the input as settings text with logging silenced. If it loads, enters the zentrel tag,
// reads four attributes with integer defaults and discards their values, then leaves the tag;
// input that does not load skips the reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ofSetLogLevel(OF_LOG_SILENT);
    ofxXmlSettings settings;
    if (settings.loadFromText(std::string(reinterpret_cast<const char*>(data), size))) {
        settings.pushTag("zentrel", 0);
        settings.getAttribute("control", "value", -1, 0);
        settings.getAttribute("dataport", "value", 25000, 0);
        settings.getAttribute("skeletonnum", "value", 6, 0);
        settings.getAttribute("streamersnum", "value", 4, 0);
        settings.popTag();
    }
    return 0;
}
