// zentrel-cat output formats, at the function level.
#include <gtest/gtest.h>

#include "DumpWriter.h"
#include "format.h"
#include "test_support.h"
#include "text_escape.h"

using namespace zentrel;
using dump::Record;
using dump::Value;

namespace {

// Calls the functions behind the text, CSV, JSON and oscdump output and the statistics table
// directly, and compares what they append to a string. The records share port, elapsed time and
// sender, so expected rows begin alike and differ in address, tags and values. Text, CSV and JSON
// rows are formatted one by one, while formatOscdump carries a column from row to row and Stats
// gathers records before it prints.
Record make(std::string address, std::string types, std::vector<Value> values)
{
    return testsupport::make(
        25100, 1234, std::move(address), std::move(types), std::move(values), "192.168.0.5", 57120);
}

// Pairs the parsed number with the exact text a dump would hold, so cases can use spellings such
// as "-0" or "1e-05" that formatting the number again might change.
Value real(char tag, const char* text)
{
    return Value{tag, 0, std::strtod(text, nullptr), text};
}

struct TextCase {
    const char* name;
    Record record;
    std::string line;
};

TEST(FormatText, Table)
{
    // Control characters without a short escape become three octal digits: \x7f is \177, and the
    // char 200 is \310. Being valid UTF-8 is not enough to stay as it is: \xc2\x85 encodes a
    // control character and is written \302\205.
    const TextCase cases[] = {
        {"worked example",
            make("/joint", "ifs", {dump::intValue(7), dump::floatValue(0.5f), dump::stringValue("head")}),
            "25100 1234 192.168.0.5:57120 /joint ifs 7 0.5 \"head\""},
        {"no arguments", make("/joint", "", {}), "25100 1234 192.168.0.5:57120 /joint"},
        {"tags without values", make("/t", "TF[]", {}), "25100 1234 192.168.0.5:57120 /t TF[]"},
        {"string escapes", make("/s", "s", {dump::stringValue("a\nb\tc\rd\"e\\f\x01g\x7fh")}),
            "25100 1234 192.168.0.5:57120 /s s \"a\\nb\\tc\\rd\\\"e\\\\f\\001g\\177h\""},
        {"utf-8 kept, other high bytes octal",
            make("/s", "ss", {dump::stringValue("gr\xc3\xbc\xc3\x9f"), dump::stringValue("\xe4\xc2\x85")}),
            "25100 1234 192.168.0.5:57120 /s ss \"gr\xc3\xbc\xc3\x9f\" \"\\344\\302\\205\""},
        {"char values",
            make("/c", "ccccc",
                {dump::charValue(0), dump::charValue('\''), dump::charValue('a'), dump::charValue('\n'),
                    dump::charValue(200)}),
            "25100 1234 192.168.0.5:57120 /c ccccc '\\0' '\\'' 'a' '\\n' '\\310'"},
        {"address quoted when it needs it", make("/a b\n\"c\"", "", {}),
            "25100 1234 192.168.0.5:57120 \"/a b\\n\\\"c\\\"\""},
        {"recorded number text kept",
            make("/n", "hfdd", {dump::int64Value(-9000000000), real('f', "-0"), real('d', "-nan"), real('d', "1e-05")}),
            "25100 1234 192.168.0.5:57120 /n hfdd -9000000000 -0 -nan 1e-05"},
    };
    for (const auto& c : cases) {
        std::string out;
        // formatText adds no line feed; the expected lines have none.
        cat::formatText(out, c.record);
        EXPECT_EQ(out, c.line) << c.name;
    }
}

TEST(FormatCsv, QuotesAndPads)
{
    std::string out;
    cat::formatCsvHeader(out, 3);
    // The last argument is the number of value columns. An empty string is written as "" in
    // quotes, while a column without a value stays bare, so the two can be told apart.
    cat::formatCsv(out,
        make("/a,b", "sss", {dump::stringValue("say \"hi\""), dump::stringValue("l1\nl2"), dump::stringValue("")}), 3);
    cat::formatCsv(out, make("/x", "ic", {dump::intValue(-1), dump::charValue(',')}), 3);
    // With no tags and no values, the address is followed by four commas: one for the empty types
    // field and three for the value columns.
    cat::formatCsv(out, make("/y", "", {}), 3);
    EXPECT_EQ(out,
        "time,elapsed,port,sender,sender_port,timetag,address,types,value1,value2,value3\r\n"
        ",1234,25100,192.168.0.5,57120,,\"/a,b\",sss,\"say \"\"hi\"\"\",\"l1\nl2\",\"\"\r\n"
        ",1234,25100,192.168.0.5,57120,,/x,ic,-1,\",\",\r\n"
        ",1234,25100,192.168.0.5,57120,,/y,,,,\r\n");
}

// One field per tag but [ ]: T F N I by their tag, a value the dump drops as an empty field.
TEST(FormatCsv, OneValuePerTag)
{
    std::string out;
    // A width of 0 asks for no padding, so the row shows only the fields of the message itself.
    // The result counts them: T, b, F, N, I, s and m make 7, the brackets none. Only s takes a
    // value from the record; b and m end up empty.
    const size_t values = cat::formatCsv(out, make("/t", "T[bF]NIsm", {dump::stringValue("")}), 0);
    EXPECT_EQ(values, 7u);
    EXPECT_EQ(out, ",1234,25100,192.168.0.5,57120,,/t,T[bF]NIsm,true,,false,nil,inf,\"\",\r\n");
}

TEST(FormatJson, TypedValuesAndLatin1)
{
    std::string out;
    // Seven tags and six values: the b at index 5 has none, so it becomes null and is listed in
    // "lost", and the last string still goes to the last tag. JSON has no infinity, hence "inf" as
    // a string.
    cat::formatJson(out,
        make("/j\xe4", "ifdcsbs",
            {dump::intValue(7), real('f', "inf"), real('d', "1.5e+300"), dump::charValue(0xe9),
                dump::stringValue("ok\x01\""), dump::stringValue("\xff")}));
    EXPECT_EQ(out,
        "{\"elapsed\":1234,\"port\":25100,\"sender\":\"192.168.0.5\",\"sender_port\":57120,"
        "\"address\":{\"latin1\":\"/j\\u00e4\"},\"types\":\"ifdcsbs\","
        "\"args\":[7,\"inf\",1.5e+300,{\"char\":233},\"ok\\u0001\\\"\",null,{\"latin1\":\"\\u00ff\"}],"
        "\"lost\":[5]}");
}

// "args" has one entry per tag, as a raw capture's decoder writes the same message; "lost"
// the positions of the tags whose value the dump does not keep.
TEST(FormatJson, ArgsOnePerTag)
{
    // Positions in "lost" are indexes into the types string, brackets included: in "i[b]" the b is
    // at 2. One tail needs the raw string delimiter x, because its text contains the )" that would
    // end a plain one.
    struct Case {
        const char* types;
        std::vector<Value> values;
        const char* tail;  // from "args" to the end
    } cases[] = {
        {"TFNI", {}, R"("args":[true,false,null,{"infinitum":true}]})"},
        {"Sbtrm", {}, R"("args":[null,null,null,null,null],"lost":[0,1,2,3,4]})"},
        {"i[s[T]]f", {dump::intValue(1), dump::stringValue("a"), real('f', "2")}, R"("args":[1,["a",[true]],2.0]})"},
        {"[i", {dump::intValue(1)}, R"("args":[[1]]})"},  // an array left open ends with the message
        {"]i", {dump::intValue(1)}, R"("args":[1]})"},    // a stray ] closes nothing
        {"i[b]", {dump::intValue(-5)}, R"("args":[-5,[null]],"lost":[2]})"},
        {"ffd", {real('f', "-inf"), real('f', "nan"), real('d', "-nan")},
            R"x("args":["-inf","nan","nan(0xfff8000000000000)"]})x"},
        {"c", {dump::charValue(0)}, R"("args":[{"char":0}]})"},
    };
    for (const Case& c : cases) {
        std::string out;
        cat::formatJson(out, make("/a", c.types, c.values));
        const size_t at = out.find("\"args\"");
        // Has to stop the test, since substr throws when it is given npos as its start.
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at), c.tail) << c.types;
    }
}

TEST(FormatJson, NonJsonNumberTextIsRewritten)
{
    std::string out;
    // JSON numbers may start neither with '+' nor with '.', so these texts cannot be copied as
    // they stand and come out as 1.0 and 0.5.
    cat::formatJson(out, make("/n", "ff", {real('f', "+1"), real('f', ".5")}));
    EXPECT_NE(out.find("\"args\":[1.0,0.5]"), std::string::npos) << out;
}

TEST(Utf8, Validation)
{
    EXPECT_TRUE(oscdecode::isValidUtf8("plain \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: a continuation byte alone, a sequence cut short, '/' in two and in three bytes
    // where one is enough, a surrogate, a code point above U+10FFFF and a five-byte form.
    const char* bad[]
        = {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"};
    for (const char* b : bad)
        EXPECT_FALSE(oscdecode::isValidUtf8(b)) << b;
}

// Lines as liblo's oscdump writes them, in the forms oscsendfile reads back;
// "" where the message cannot be sent as recorded and is left out.
TEST(FormatOscdump, Table)
{
    // The time tag is whole seconds and a 32-bit binary fraction, both in hex: 1234 ms is 1 and
    // 0.234 * 2^32 = 1005022347, rounded down, which is 3be76c8b. A line may have 1022 bytes
    // before its line feed: 24 up to and including the opening quote, 997 of x and the closing
    // quote.
    const struct {
        const char* name;
        Record record;
        int64_t ms;
        std::string line;
    } cases[] = {
        {"worked example",
            make("/joint", "ifs", {dump::intValue(7), dump::floatValue(0.5f), dump::stringValue("head")}), 1234,
            "00000001.3be76c8b /joint ifs 7 0.5 \"head\"\n"},
        {"no arguments: no types field", make("/j", "", {}), 0, "00000000.00000000 /j\n"},
        {"time tag of a whole second and of 999 ms", make("/t", "", {}), 86400999, "00015180.ffbe76c8 /t\n"},
        {"negative elapsed reads as zero", make("/t", "", {}), -5, "00000000.00000000 /t\n"},
        {"h d c and tags without values",
            make("/x", "hdcTFNI", {dump::int64Value(-9), real('d', "1e-05"), dump::charValue('A')}), 0,
            "00000000.00000000 /x hdcTFNI -9 1e-05 A\n"},
        {"quotes and non-ASCII bytes kept raw", make("/q\"", "s", {dump::stringValue("a\"b\xe9")}), 0,
            "00000000.00000000 /q\" s \"a\"b\xe9\"\n"},
        {"empty string", make("/e", "s", {dump::stringValue("")}), 0, "00000000.00000000 /e s \"\"\n"},
        {"value not recorded (S)", make("/s", "S", {}), 0, ""},
        {"blob", make("/b", "ib", {dump::intValue(1)}), 0, ""},
        {"array", make("/a", "[i]", {dump::intValue(1)}), 0, ""},
        {"space in a string", make("/s", "s", {dump::stringValue("two words")}), 0, ""},
        {"tab in a string", make("/s", "s", {dump::stringValue("a\tb")}), 0, ""},
        {"line feed in a string", make("/s", "s", {dump::stringValue("a\nb")}), 0, ""},
        {"space in the address", make("/a b", "", {}), 0, ""},
        {"c value that is a space", make("/c", "c", {dump::charValue(' ')}), 0, ""},
        {"c value NUL", make("/c", "c", {dump::charValue(0)}), 0, ""},
        {"line of 1022 bytes", make("/l", "s", {dump::stringValue(std::string(997, 'x'))}), 0,
            "00000000.00000000 /l s \"" + std::string(997, 'x') + "\"\n"},
        {"line of 1023 bytes", make("/l", "s", {dump::stringValue(std::string(998, 'x'))}), 0, ""},
    };
    for (const auto& c : cases) {
        // The text already there shows that the function appends, and that a message left out adds
        // nothing, not even part of a line.
        std::string out = "kept|";
        // A new column for each case, so no line is indented because of the case before it.
        cat::OscdumpColumn column;
        const bool written = cat::formatOscdump(out, c.record, c.ms, column);
        EXPECT_EQ(written, !c.line.empty()) << c.name;
        EXPECT_EQ(out, "kept|" + c.line) << c.name;
    }
}

// A line without arguments ends its time tag where the last line with arguments had its
// type tags, where oscsendfile looks for them again; lines left out change nothing.
TEST(FormatOscdump, LineWithoutArgumentsAfterOnesWithArguments)
{
    cat::OscdumpColumn column;
    std::string out;
    EXPECT_TRUE(cat::formatOscdump(out, make("/first", "", {}), 0, column));
    EXPECT_TRUE(cat::formatOscdump(out, make("/a", "i", {dump::intValue(1)}), 0, column));
    // The time tag takes 17 bytes, then come a space, "/a" and another space, so the type tags
    // start at offset 21. The next line without arguments gets 21 - 17 = 4 spaces in front, which
    // makes its time tag end there.
    EXPECT_EQ(column.types, 21u);
    EXPECT_TRUE(cat::formatOscdump(out, make("/longer/address", "", {}), 0, column));
    // Left out because of the blob. The column stays at 21, as the four spaces before /b show.
    EXPECT_FALSE(cat::formatOscdump(out, make("/blob/with/a/long/address", "b", {}), 0, column));
    EXPECT_TRUE(cat::formatOscdump(out, make("/b", "", {}), 0, column));
    // The address has 15 characters, so the tags now start at 18 + 15 + 1 = 34 and the /c line is
    // indented by 17.
    EXPECT_TRUE(cat::formatOscdump(out, make("/address/of/ten", "T", {}), 0, column));
    EXPECT_TRUE(cat::formatOscdump(out, make("/c", "", {}), 0, column));
    EXPECT_EQ(out,
        "00000000.00000000 /first\n"
        "00000000.00000000 /a i 1\n"
        "    00000000.00000000 /longer/address\n"
        "    00000000.00000000 /b\n"
        "00000000.00000000 /address/of/ten T\n"
        "                 00000000.00000000 /c\n");
    // the padding counts towards the line limit
    column.types = 1000;
    out.clear();
    // The time tag is pushed to end at 1000; a space and the 22 bytes of this address make 1023,
    // one too many. The next address is one byte shorter and just fits.
    EXPECT_FALSE(cat::formatOscdump(out, make("/" + std::string(21, 'x'), "", {}), 0, column));
    EXPECT_TRUE(cat::formatOscdump(out, make("/" + std::string(20, 'x'), "", {}), 0, column));
    EXPECT_EQ(out.size(), 1023u) << "1022 bytes and the line feed";
}

TEST(Stats, AlignedTableWithGapsAndRates)
{
    cat::Stats stats;
    // Replaces the port and elapsed time that make() fixes, the two values the table depends on
    // besides the address.
    auto at = [](uint32_t port, int32_t ms, const char* addr) {
        Record r = make(addr, "", {});
        r.port = port;
        r.elapsed = ms;
        return r;
    };
    // 25102 wraps past 2^31 ms: its largest gap spans the wrap
    for (Record r : {at(25100, 0, "/a"), at(25100, 100, "/a"), at(25101, 50, "/long/address"), at(25100, 1000, "/b"),
             at(25100, 1100, "/a"), at(25102, INT32_MAX - 10, "/w"), at(25102, INT32_MAX, "/w"),
             at(25102, INT32_MIN + 90, "/w")})
        stats.add(r);
    std::string out;
    stats.print(out);
    // Gaps are taken per port, so the record of 25101 does not split those of 25100: 3 intervals
    // in 1100 ms give 2.73, and the largest runs from 100 to 1000. For 25102 the step from
    // 2147483647 to -2147483558 counts as 91 ms, and 2 intervals in 10 + 91 ms give 19.80.
    EXPECT_EQ(out,
        " port  messages    first ms      last ms  rate/s  max gap ms  gap from ms\n"
        "25100         4           0         1100    2.73         900          100\n"
        "25101         1          50           50    0.00           0            -\n"
        "25102         3  2147483637  -2147483558   19.80          91   2147483647\n"
        "\n"
        "address        messages\n"
        "/a                    3\n"
        "/b                    1\n"
        "/long/address         1\n"
        "/w                    3\n");
}

}  // namespace
