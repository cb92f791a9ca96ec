#include "ofxXmlSettings.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "ofLog.h"
#include "ofUtils.h"

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool readWholeFile(const std::string& path, std::string& content)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    content.clear();
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    // A directory opens fine but fails on the first read.
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// Markup must come first, after an optional UTF-8 byte-order mark and white space.
bool startsWithMarkup(const std::string& content)
{
    std::size_t i = 0;
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = 3;
    while (i < content.size() && isSpace(content[i]))
        ++i;
    return i < content.size() && content[i] == '<';
}

// CR LF and lone CR become LF, as TinyXML does when it reads a file itself.
std::string normaliseLineEnds(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            out += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Offset just past the first occurrence of marker at or after pos, or npos.
std::size_t skipPast(const std::string& text, std::size_t pos, const char* marker)
{
    std::size_t found = text.find(marker, pos);
    return found == std::string::npos ? found : found + std::strlen(marker);
}

// True when elements nest deeper than limit. Comments, CDATA, declarations and
// quoted attribute values are skipped; anything the scan cannot follow is left
// for the parser to refuse.
bool nestsDeeperThan(const std::string& text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string::npos) {
        if (text.compare(pos, 4, "<!--") == 0) {
            pos = skipPast(text, pos + 4, "-->");
        } else if (text.compare(pos, 9, "<![CDATA[") == 0) {
            pos = skipPast(text, pos + 9, "]]>");
        } else if (text.compare(pos, 2, "<?") == 0 || text.compare(pos, 2, "<!") == 0) {
            pos = skipPast(text, pos + 2, ">");
        } else if (text.compare(pos, 2, "</") == 0) {
            if (depth > 0)
                --depth;
            pos = skipPast(text, pos + 2, ">");
        } else {
            char quote = 0;
            std::size_t i = pos + 1;
            for (; i < text.size(); ++i) {
                char c = text[i];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (i >= text.size())
                return false;
            if (text[i - 1] != '/' && ++depth > limit)
                return true;
            pos = i + 1;
        }
        if (pos == std::string::npos)
            return false;
    }
    return false;
}

}  // namespace

bool ofxXmlSettingsToInt(const char* text, int& out)
{
    if (!text)
        return false;
    const char* p = text;
    while (isSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!isDigit(*p))
        return false;
    // Accumulate the magnitude in 64 bits, stopping as soon as it leaves the range.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : static_cast<long long>(std::numeric_limits<int>::max());
    long long magnitude = 0;
    for (; isDigit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            return false;
    }
    out = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

bool ofxXmlSettings::load(const std::string& fileName)
{
    document.Clear();
    document.ClearError();
    entered.clear();

    std::string content;
    if (!readWholeFile(ofToDataPath(fileName), content))
        return false;
    return loadFromText(content);
}

bool ofxXmlSettings::loadFromText(const std::string& content)
{
    document.Clear();
    document.ClearError();
    entered.clear();

    if (!startsWithMarkup(content) || nestsDeeperThan(content, maxNestingDepth))
        return false;
    // TinyXML steps over a UTF-8 sequence by the length its lead byte claims, also when the
    // text ends inside it, and then reads on: NUL bytes after the end keep that inside the buffer.
    std::string text = normaliseLineEnds(content);
    text.append(8, '\0');
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    if (document.Error()) {
        document.Clear();
        return false;
    }
    return true;
}

const TiXmlNode* ofxXmlSettings::current() const
{
    if (entered.empty())
        return &document;
    return entered.back();
}

const TiXmlElement* ofxXmlSettings::child(const std::string& tag, int which) const
{
    if (which < 0)
        return nullptr;
    const TiXmlElement* element = current()->FirstChildElement(tag.c_str());
    for (int i = 0; element && i < which; ++i)
        element = element->NextSiblingElement(tag.c_str());
    return element;
}

bool ofxXmlSettings::pushTag(const std::string& tag, int which)
{
    const TiXmlElement* element = child(tag, which);
    if (!element) {
        ofLogError("ofxXmlSettings") << "pushTag(): tag \"" << tag << "\" not found";
        return false;
    }
    entered.push_back(element);
    return true;
}

int ofxXmlSettings::popTag()
{
    if (!entered.empty())
        entered.pop_back();
    return static_cast<int>(entered.size());
}

int ofxXmlSettings::getAttribute(
    const std::string& tag, const std::string& attribute, int defaultValue, int which) const
{
    const TiXmlElement* element = child(tag, which);
    if (!element)
        return defaultValue;
    int value = defaultValue;
    if (!ofxXmlSettingsToInt(element->Attribute(attribute.c_str()), value))
        return defaultValue;
    return value;
}

bool ofxXmlSettings::getAttributeText(
    const std::string& tag, const std::string& attribute, std::string& value, int which) const
{
    const TiXmlElement* element = child(tag, which);
    const char* text = element ? element->Attribute(attribute.c_str()) : nullptr;
    if (!text)
        return false;
    value = text;
    return true;
}
