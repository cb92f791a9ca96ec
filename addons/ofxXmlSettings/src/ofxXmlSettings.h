#pragma once
// Read-only access to an XML settings file in the data folder: a position
// (the current element) moved with pushTag/popTag, and integer attributes
// read from the children of that position.

#include <cstddef>
#include <string>
#include <vector>

#include <tinyxml.h>

// Decimal text to int: leading white space, an optional sign directly followed
// by digits, digits up to the first non-digit (the rest is ignored). False
// when there is no digit or the number does not fit in an int; out is then
// left untouched.
bool ofxXmlSettingsToInt(const char* text, int& out);

class ofxXmlSettings {
public:
    // Documents whose elements nest deeper than this are refused before parsing:
    // TinyXML's parser recurses once per level.
    static constexpr std::size_t maxNestingDepth = 64;

    ofxXmlSettings() = default;
    // The position points into the document, so copies are not allowed.
    ofxXmlSettings(const ofxXmlSettings&) = delete;
    ofxXmlSettings& operator=(const ofxXmlSettings&) = delete;

    // Reads and parses ofToDataPath(fileName). On success the position is the
    // document level; on failure the settings are empty.
    bool load(const std::string& fileName);
    bool loadFile(const std::string& fileName) { return load(fileName); }
    // The same from the file's bytes.
    bool loadFromText(const std::string& content);

    // Enters the which-th child element named tag below the position. On
    // failure logs an error and keeps the position.
    bool pushTag(const std::string& tag, int which = 0);

    // Back to the parent element; stays at document level. Returns the depth.
    int popTag();

    // Integer value of attribute on the which-th child element named tag below
    // the position, or defaultValue when either is missing or not a number.
    int getAttribute(const std::string& tag, const std::string& attribute, int defaultValue, int which = 0) const;
    // The same attribute's text into value; false, value untouched, when the element or attribute is missing.
    bool getAttributeText(
        const std::string& tag, const std::string& attribute, std::string& value, int which = 0) const;

private:
    const TiXmlNode* current() const;
    const TiXmlElement* child(const std::string& tag, int which) const;

    TiXmlDocument document;
    std::vector<const TiXmlElement*> entered;  // entered elements, outermost first
};
