/*
 * Tests ofxXmlSettings: how it converts attribute texts to int, how pushTag and popTag move its
 * position, and which documents it refuses. The fixtures point the data folder at a temporary
 * directory, write configuration.xml there and load it by its bare name. One table of texts runs
 * twice, first through the conversion function and then through a file and getAttribute. The
 * nesting and fuzzer tests hand their documents to loadFromText and need no data folder. Log lines
 * are compared whole, so extra output on stderr during a capture fails a test too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "ofUtils.h"
#include "ofxXmlSettings.h"
#include "settings_document_cases.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// The complete stderr text of one failed push, newline included.
std::string pushErrorLine(const std::string& tag)
{
    return "[ error ] ofxXmlSettings: pushTag(): tag \"" + tag + "\" not found\n";
}

// Points the data folder at a fresh temporary directory for each test.
class TempDataDir : public testing::Test {
protected:
    // The data path root is shared by the whole process, which is why TearDown takes it off this
    // test's directory.
    void SetUp() override { ofSetDataPathRoot(dir_.string()); }
    void TearDown() override { ofSetDataPathRoot(""); }

    // Replaces any earlier configuration.xml. Binary mode keeps tabs and newlines as given, and
    // the stream closes on return, so a load that follows sees the whole text.
    void write(const std::string& content)
    {
        std::ofstream out(dir_ / "configuration.xml", std::ios::binary);
        out << content;
        ASSERT_TRUE(out.good());
    }

    testsupport::TempDir temp;
    // Initialised from temp, so it must stay declared after it.
    fs::path dir_{temp.path()};
};

// ---- value texts ----

struct ValueCase {
    const char* text;  // nullptr: attribute absent
    // No value: the conversion must fail and leave its output alone.
    std::optional<int> value;
};

// GoogleTest prints parameters through this operator. Tabs and newlines are escaped to keep each
// case readable on one line, and the quotes set an empty text apart from an absent one.
std::ostream& operator<<(std::ostream& os, const ValueCase& c)
{
    if (!c.text)
        return os << "(absent)";
    os << '"';
    for (const char* p = c.text; *p; ++p) {
        if (*p == '\t')
            os << "\\t";
        else if (*p == '\n')
            os << "\\n";
        else
            os << *p;
    }
    return os << '"';
}

// Test name spelt from the text, e.g. "- 5" -> MinusSpace5.
std::string valueCaseName(const testing::TestParamInfo<ValueCase>& info)
{
    // GoogleTest accepts only letters, digits and underscores in these names and wants each one
    // unique and not empty. Hence the words for signs and blanks, as in "3.9" -> 3Dot9, and the
    // two special names. A new case with another punctuation character needs its own branch here.
    const char* text = info.param.text;
    if (!text)
        return "Absent";
    if (!*text)
        return "Empty";
    std::string name;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case ' ':
            name += "Space";
            break;
        case '\t':
            name += "Tab";
            break;
        case '\n':
            name += "Newline";
            break;
        case '+':
            name += "Plus";
            break;
        case '-':
            name += "Minus";
            break;
        case '.':
            name += "Dot";
            break;
        default:
            name += *p;
            break;
        }
    }
    return name;
}

class ValueTexts : public TempDataDir, public testing::WithParamInterface<ValueCase> { };

// No row of the table expects this number, so finding it afterwards proves that the output was not
// written or that the default was returned.
constexpr int kSentinel = -12345;

// A failed conversion must return false and also leave the sentinel in place.
TEST_P(ValueTexts, ConvertsOrFails)
{
    const ValueCase& c = GetParam();
    int out = kSentinel;
    EXPECT_EQ(ofxXmlSettingsToInt(c.text, out), c.value.has_value());
    EXPECT_EQ(out, c.value.value_or(kSentinel));
}

// The same table through a real file. A missing attribute and one whose text does not convert both
// give the caller's default.
TEST_P(ValueTexts, ReadThroughGetAttribute)
{
    const ValueCase& c = GetParam();
    write(c.text ? std::string("<v value=\"") + c.text + "\"/>" : std::string("<v/>"));
    ofxXmlSettings xml;
    ASSERT_TRUE(xml.load("configuration.xml"));
    EXPECT_EQ(xml.getAttribute("v", "value", kSentinel), c.value.value_or(kSentinel));
}

// Leading blanks and one sign are accepted, and reading stops at the first character that is no
// digit, so "0x1F" gives 0 and "3.9" gives 3. Out of range fails instead of wrapping: 4294967338
// is 2^32 + 42 and would come out as 42 if cut to 32 bits. The lowest int is written -2147483647 -
// 1 because 2147483648 alone does not fit an int.
INSTANTIATE_TEST_SUITE_P(Table, ValueTexts,
    testing::Values(ValueCase{" 42", 42}, ValueCase{"\t\n 5", 5}, ValueCase{"+42", 42}, ValueCase{"-7", -7},
        ValueCase{"-0", 0}, ValueCase{"007", 7}, ValueCase{"0000000000000000000042", 42}, ValueCase{"12abc", 12},
        ValueCase{"3.9", 3}, ValueCase{"0x1F", 0}, ValueCase{"42 7", 42}, ValueCase{"", std::nullopt},
        ValueCase{"  ", std::nullopt}, ValueCase{"abc", std::nullopt}, ValueCase{"- 5", std::nullopt},
        ValueCase{"+", std::nullopt}, ValueCase{"-", std::nullopt}, ValueCase{"+-5", std::nullopt},
        ValueCase{"2147483647", 2147483647}, ValueCase{"-2147483648", -2147483647 - 1},
        ValueCase{"2147483648", std::nullopt}, ValueCase{"-2147483649", std::nullopt},
        ValueCase{"4294967338", std::nullopt}, ValueCase{"99999999999999999999", std::nullopt},
        ValueCase{nullptr, std::nullopt}),
    valueCaseName);

// ---- position: pushTag / popTag ----

const std::string kNested = "<zentrel>\n"
                            "  <control value=\"7000\"/>\n"
                            "  <streamer id=\"0\"><skeleton value=\"10\"/></streamer>\n"
                            "  <streamer id=\"1\"><skeleton value=\"11\"/></streamer>\n"
                            "</zentrel>\n";

class Position : public TempDataDir {
protected:
    void SetUp() override
    {
        // Must come first: load resolves the bare file name against the data folder set there.
        TempDataDir::SetUp();
        write(kNested);
        ASSERT_TRUE(xml.load("configuration.xml"));
    }

    ofxXmlSettings xml;
};

// popTag returns the depth after the pop, and at document level it stays 0. The last read gives
// the default because control lies inside zentrel and is not seen from above it.
TEST_F(Position, PopAtDocumentLevelStays)
{
    EXPECT_EQ(xml.popTag(), 0);
    EXPECT_EQ(xml.popTag(), 0);
    ASSERT_TRUE(xml.pushTag("zentrel"));
    EXPECT_EQ(xml.getAttribute("control", "value", -1), 7000);
    EXPECT_EQ(xml.popTag(), 0);
    EXPECT_EQ(xml.getAttribute("control", "value", -1), -1);
}

// The index counts from 0 among siblings of the same name: streamer 1 holds skeleton 11, and
// leaving the index out picks the first, with 10. After each pop a read or a returned depth shows
// where the position is.
TEST_F(Position, NestedPushesAndPopsTrackDepth)
{
    ASSERT_TRUE(xml.pushTag("zentrel"));
    ASSERT_TRUE(xml.pushTag("streamer", 1));
    EXPECT_EQ(xml.getAttribute("skeleton", "value", -1), 11);
    EXPECT_EQ(xml.popTag(), 1);
    EXPECT_EQ(xml.getAttribute("control", "value", -1), 7000);
    ASSERT_TRUE(xml.pushTag("streamer"));
    EXPECT_EQ(xml.getAttribute("skeleton", "value", -1), 10);
    EXPECT_EQ(xml.popTag(), 1);
    EXPECT_EQ(xml.popTag(), 0);
    EXPECT_EQ(xml.popTag(), 0);
}

TEST_F(Position, FailedPushLogsAndKeepsPosition)
{
    struct Miss {
        const char* tag;
        int which;
    };
    // In turn: no such tag, wrong letter case, an index past the two streamers, a negative index,
    // a tag that exists only one level deeper, and an empty name.
    const Miss misses[] = {
        {"missing", 0},
        {"Streamer", 0},
        {"streamer", 2},
        {"streamer", -1},
        {"skeleton", 0},
        {"", 0},
    };
    ASSERT_TRUE(xml.pushTag("zentrel"));
    for (const Miss& m : misses) {
        SCOPED_TRACE(std::string(m.tag) + " #" + std::to_string(m.which));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(xml.pushTag(m.tag, m.which));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), pushErrorLine(m.tag));
        // Control can be read only from inside zentrel, so this shows that the failed push did not
        // move the position.
        EXPECT_EQ(xml.getAttribute("control", "value", -1), 7000);
    }
    // A single pop reaches 0, so none of the failed pushes added a level.
    EXPECT_EQ(xml.popTag(), 0);
}

TEST_F(Position, GetAttributePicksWhichChild)
{
    ASSERT_TRUE(xml.pushTag("zentrel"));
    EXPECT_EQ(xml.getAttribute("streamer", "id", -1, 0), 0);
    EXPECT_EQ(xml.getAttribute("streamer", "id", -1, 1), 1);
    EXPECT_EQ(xml.getAttribute("streamer", "id", -1, 2), -1);
    EXPECT_EQ(xml.getAttribute("streamer", "id", -1, -1), -1);
}

// Loading again from two levels down must forget the old position, or control at the top of the
// new document would not be found.
TEST_F(Position, ReloadReturnsToDocumentLevel)
{
    ASSERT_TRUE(xml.pushTag("zentrel"));
    ASSERT_TRUE(xml.pushTag("streamer"));
    write("<control value=\"5\"/>");
    ASSERT_TRUE(xml.loadFile("configuration.xml"));
    EXPECT_EQ(xml.getAttribute("control", "value", -1), 5);
    EXPECT_EQ(xml.popTag(), 0);
}

TEST_F(Position, FailedLoadDropsPreviousDocument)
{
    ASSERT_TRUE(xml.pushTag("zentrel"));
    // The closing tag of zentrel is missing, so the load fails.
    write("<zentrel><control value=\"1\"/>");
    EXPECT_FALSE(xml.load("configuration.xml"));
    EXPECT_EQ(xml.popTag(), 0);
    testing::internal::CaptureStderr();
    // The old document did have this tag. The no-root message, in place of the "not found" one,
    // shows that nothing of it is left.
    EXPECT_FALSE(xml.pushTag("zentrel"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoRootLine);
}

TEST(ofxXmlSettingsUnloaded, NothingToEnterOrRead)
{
    ofxXmlSettings xml;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(xml.pushTag("zentrel"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoRootLine);
    EXPECT_EQ(xml.getAttribute("zentrel", "value", 3), 3);
    EXPECT_EQ(xml.popTag(), 0);
}

// Nesting is bounded before TinyXML's recursive parser sees the document; what
// only looks deep (comments, CDATA, siblings, quoted markup) still loads.
struct NestingCase {
    const char* name;
    std::string document;
    // Expected result of loadFromText.
    bool loads;
};

std::string repeated(const std::string& piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// levels counts the elements that are open around inner, zentrel included: nested(3) is zentrel,
// a, a. It must be at least 1, since levels - 1 is unsigned. The self-closing control inside does
// not count towards the bound, as the case at_the_bound shows.
std::string nested(std::size_t levels, const std::string& inner = "<control value=\"7\"/>")
{
    return "<zentrel>" + repeated("<a>", levels - 1) + inner + repeated("</a>", levels - 1) + "</zentrel>";
}

class Nesting : public testing::TestWithParam<NestingCase> { };

TEST_P(Nesting, DeepDocumentsAreRefusedBeforeParsing)
{
    ofxXmlSettings xml;
    EXPECT_EQ(xml.loadFromText(GetParam().document), GetParam().loads);
}

// Taken from the class, so the two cases at the bound follow when the limit changes.
const std::size_t kMax = ofxXmlSettings::maxNestingDepth;

// The closed chain of forty thousand is well formed and is refused for its depth alone. The
// siblings close before the next one opens, so their number must not add up. In quoted_markup the
// signs inside either kind of quotes must not be taken for tags.
INSTANTIATE_TEST_SUITE_P(Table, Nesting,
    testing::Values(NestingCase{"at_the_bound", nested(kMax), true},
        NestingCase{"one_past_the_bound", nested(kMax + 1), false},
        NestingCase{"forty_thousand_unclosed", "<zentrel>" + repeated("<a>", 40000), false},
        NestingCase{"forty_thousand_closed", nested(40000), false},
        NestingCase{"deep_inside_a_comment", "<zentrel><!--" + repeated("<a>", 500) + "--></zentrel>", true},
        NestingCase{"deep_inside_cdata", "<zentrel><![CDATA[" + repeated("<a>", 500) + "]]></zentrel>", true},
        NestingCase{"many_siblings", "<zentrel>" + repeated("<a></a><b/>", 5000) + "</zentrel>", true},
        NestingCase{"quoted_markup", "<zentrel><control value=\"1>/<a>\" x='/>'/></zentrel>", true},
        NestingCase{"declaration_first", "<?xml version=\"1.0\"?>" + nested(kMax), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives an empty string when the file can't be opened, which the test using it rejects.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Documents the fuzzer found (fuzz/fuzz_settings); the sanitizer builds check that
// reading them stays inside the buffer.
TEST(FuzzFindings, DocumentsEndingInsideAUtf8SequenceAreReadInBounds)
{
    // 0xc8 announces a two-byte sequence and 0xf0 a four-byte one, but the text ends right there.
    // A parser that steps on by the announced length would pass the end of the buffer.
    const std::string cases[] = {
        readFile(ZENTREL_XML_FINDINGS "/tinyxml_utf8_overread.xml"),
        "<zentrel><control value=\"1\"/>\xc8",
        "<zentrel><control value=\"\xf0",
        "<zentrel>&\xf0",
    };
    for (const std::string& document : cases) {
        ASSERT_FALSE(document.empty());
        ofxXmlSettings xml;
        EXPECT_FALSE(xml.loadFromText(document));
    }
}

}  // namespace
