/*
 * Holds a table of configuration documents, each with the values, the load result and the standard
 * error text expected for it. Two helpers build the entries: one for documents that must be
 * rejected, where all four values stay at their defaults, and one for documents that load, where
 * each value is given. A test takes a case from the table, has it written into an empty folder,
 * runs the settings step there and compares. The expected messages are exact text, so a change of
 * wording in the settings step has to be repeated here.
 */
#pragma once
// Configuration documents and what the settings step must make of them: the
// four values, whether it loaded, and everything it writes to standard error.
// Shared by every test that drives the settings step.

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

inline const std::string kLoadedLine = "config configuration.xml loaded\n";
inline const std::string kFallbackLine = "no config file at configuration.xml, fallback on default one\n";
inline const std::string kNoRootLine = "[ error ] ofxXmlSettings: pushTag(): tag \"zentrel\" not found\n";

// All four values differ from the defaults -1, 25000, 6 and 4, so a setting that was not read
// shows up.
inline const std::string kExample = "<zentrel>\n"
                                    "  <control value=\"7000\"/>\n"
                                    "  <dataport value=\"30000\"/>\n"
                                    "  <skeletonnum value=\"2\"/>\n"
                                    "  <streamersnum value=\"3\"/>\n"
                                    "</zentrel>\n";

// Puts a CR before each LF, even one that already has a CR, so the input should have bare line
// feeds.
inline std::string withCrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Missing: no configuration.xml; Directory: a folder of that name; File: content.
enum class Source { Missing, Directory, File };

// One document and what is expected of it. The four numbers are checked for rejected documents
// too, where they are the defaults.
struct DocCase {
    const char* name;
    Source source;
    std::string content;
    bool loaded;
    int control, data, skeletons, streamers;
    // Leaves out the reason for a rejected file, which is kept apart in the next field.
    std::string stderrText;
    // Why a file that exists was not used, as the line before the fallback line names it; "" for none.
    std::string problem = "";
};

// Prints the name alone, so a failure message does not spill the whole document.
inline std::ostream& operator<<(std::ostream& os, const DocCase& c)
{
    return os << c.name;
}

// Lays the case out as configuration.xml in dir; false if it could not be written.
inline bool placeConfiguration(const DocCase& c, const std::filesystem::path& dir)
{
    const std::filesystem::path target = dir / "configuration.xml";
    if (c.source == Source::Directory) {
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists, so the
        // target folder must not hold one yet.
        return std::filesystem::create_directory(target, ec);
    }
    // Nothing is removed here: the case is only right in a folder that has no configuration.xml.
    if (c.source == Source::Missing)
        return true;
    // Binary mode keeps the bytes as given, which the cases about line ends and byte order marks
    // depend on.
    std::ofstream out(target, std::ios::binary);
    out << c.content;
    return out.good();
}

// The root with levels elements nested inside it.
inline std::string nestedBelowRoot(int levels)
{
    std::string text = "<zentrel>";
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    for (int i = 0; i < levels; ++i)
        text += "</a>";
    return text + "</zentrel>";
}

inline const std::string kNotXml = "not an XML document: it must start with an element";

// A rejected document gives no partial result: even if a valid control element comes before the
// error, control stays at -1.
inline DocCase failing(const char* name, Source source, std::string content, std::string problem)
{
    return {name, source, std::move(content), false, -1, 25000, 6, 4, kFallbackLine, std::move(problem)};
}

// A document without the root element still counts as loaded; it only adds the line about the
// missing tag, ahead of the loaded line.
inline DocCase loading(
    const char* name, std::string content, int control, int data, int skeletons, int streamers, bool rootFound = true)
{
    return {name, Source::File, std::move(content), true, control, data, skeletons, streamers,
        (rootFound ? "" : kNoRootLine) + kLoadedLine};
}

inline std::vector<DocCase> settingsDocumentCases()
{
    // The loading cases pin down how a value is found. The first element of a name decides, so in
    // FirstOfTwoLacksValue the data port stays 25000 although a second dataport says 30000. Names
    // are matched by letter case, only direct children of the root count, and the number comes
    // from the attribute, not from the text inside the element. Without a root, a control element
    // at the top level is still read, as 7000, while children of another root are not.
    return {
        failing("MissingFile", Source::Missing, "", ""),
        failing("Unreadable", Source::Directory, "", "Is a directory"),
        failing("Empty", Source::File, "", kNotXml),
        failing("WhiteSpaceOnly", Source::File, "  \n\t \r\n  ", kNotXml),
        failing("PlainText", Source::File, "zentrel control 7000\n" + kExample, kNotXml),
        failing("UnclosedElement", Source::File, "<zentrel>\n  <control value=\"7000\"/>\n",
            "line 3: error reading end tag"),
        failing("MismatchedEndTag", Source::File, "<zentrel><control value=\"7000\"/></zentral>",
            "line 1: error reading end tag"),
        failing("AttributeWithoutValue", Source::File, "<zentrel><control value/></zentrel>",
            "line 1: error reading attributes"),
        failing("UnterminatedQuote", Source::File, "<zentrel><control value=\"7000/></zentrel>",
            "line 1: error parsing element"),
        failing("ErrorOnALaterLine", Source::File,
            "<zentrel>\n  <control value=\"7000\"/>\n  <dataport value=\"1\"\n</zentrel>\n",
            "line 4: error reading attributes"),
        failing("ByteOrderMarkOnly", Source::File, "\xEF\xBB\xBF  \n", kNotXml),
        failing("ByteOrderMarkThenText", Source::File, "\xEF\xBB\xBFzentrel\n" + kExample, kNotXml),
        failing("NestedTooDeep", Source::File, nestedBelowRoot(64), "elements nested deeper than 64"),
        loading("FullExample", kExample, 7000, 30000, 2, 3),
        loading("LeadingWhiteSpace", "\n\t  " + kExample, 7000, 30000, 2, 3),
        loading("ByteOrderMark", "\xEF\xBB\xBF" + kExample, 7000, 30000, 2, 3),
        loading("ByteOrderMarkAndWhiteSpace", "\xEF\xBB\xBF\r\n " + kExample, 7000, 30000, 2, 3),
        loading("CrLf", withCrLf(kExample), 7000, 30000, 2, 3),
        loading("DeclarationAndComments",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- settings -->\n<zentrel>\n"
            "  <!-- <control value=\"1\"/> -->\n  <control value=\"7000\"/><!-- after -->\n"
            "  <dataport value=\"30000\"/>\n</zentrel>\n<!-- end -->\n",
            7000, 30000, 6, 4),
        loading("RootWithoutChildren", "<zentrel/>", -1, 25000, 6, 4),
        loading("OtherRoot", "<settings><control value=\"7000\"/><dataport value=\"30000\"/></settings>", -1, 25000, 6,
            4, false),
        loading("TopLevelControlWithoutRoot", "<control value=\"7000\"/>", 7000, 25000, 6, 4, false),
        loading("FirstOfTwoLacksValue",
            "<zentrel><dataport port=\"1\"/><dataport value=\"30000\"/><skeletonnum value=\"2\"/></zentrel>", -1, 25000,
            2, 4),
        loading("WrongLetterCase",
            "<zentrel><Control value=\"7000\"/><dataport VALUE=\"30000\"/><SKELETONNUM value=\"2\"/>"
            "<streamersnum value=\"3\"/></zentrel>",
            -1, 25000, 6, 3),
        loading("NestedInOtherChild",
            "<zentrel><ports><dataport value=\"30000\"/><control value=\"7000\"/></ports>"
            "<skeletonnum value=\"2\"/></zentrel>",
            -1, 25000, 2, 4),
        loading("NumberAsTextContent",
            "<zentrel><control>7000</control><dataport value=\"30000\">1</dataport></zentrel>", -1, 30000, 6, 4),
        // TinyXML keeps both roots; only the first is entered.
        loading("SecondRootIgnored",
            "<zentrel><control value=\"7000\"/></zentrel>\n"
            "<zentrel><control value=\"1\"/><dataport value=\"30001\"/></zentrel>\n",
            7000, 25000, 6, 4),
    };
}

}  // namespace testsupport
