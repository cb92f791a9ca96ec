// Reader of dump files: typed records, damage reports, streaming, a stream read again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "DumpReader.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel::dump;
using testsupport::dumpBytes;

namespace {

// Makes bytes visible in the expected strings: a line feed becomes \x0a. The backslash is escaped
// too, as \x5c, so escaped text cannot be mistaken for text that was in the file.
std::string esc(const std::string& s)
{
    std::string out;
    // Taken as unsigned, bytes from 0x80 up compare as large numbers and print as two hex digits,
    // not as a sign-extended negative.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(char(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

// Renders the typed members, so a wrong type conversion shows up.
std::string render(const Record& r)
{
    // Gives "#number@offset port elapsed sender:senderPort address ,types", then one "tag:value"
    // for each value. The comma stays even when there are no types.
    std::string out = "#" + std::to_string(r.number) + "@" + std::to_string(r.offset) + " " + std::to_string(r.port)
        + " " + std::to_string(r.elapsed) + " " + r.sender + ":" + std::to_string(r.senderPort) + " " + esc(r.address)
        + " ," + r.types;
    for (const Value& v : r.values) {
        out += " ";
        out += v.tag;
        out += ":";
        char b[64];
        // The tag decides which member of the value holds the result: integer for i, h and c, real
        // with text for f and d, text for the rest.
        switch (v.tag) {
        case 'i':
        case 'h':
        case 'c':
            out += std::to_string(v.integer);
            break;
        case 'f':
        case 'd':
            // Shows the parsed number and the file's own spelling side by side: 1.23457e+06 gives
            // "1234570=1.23457e+06", so either one going wrong is seen.
            std::snprintf(b, sizeof b, "%.9g", v.real);
            out += b;
            out += "=" + v.text;
            break;
        default:
            out += "\"" + esc(v.text) + "\"";
        }
    }
    return out;
}

// Turns a file into a list of lines, one for each record or error, that a case can compare whole.
// An error does not end the loop, so what the reader does after damage is part of the result.
std::vector<std::string> readAll(const std::string& path, Reader::Options opt)
{
    std::vector<std::string> events;
    Reader reader(opt);
    std::string err;
    if (!reader.open(path, err))
        return {"open failed: " + err};
    Record rec;
    ReadError e;
    // The limit keeps a reader that never reaches End from hanging the test; "no end" in the list
    // then shows it.
    for (int guard = 0; guard < 1000; ++guard) {
        switch (reader.next(rec, e)) {
        case Reader::Status::Record:
            events.push_back(render(rec));
            break;
        case Reader::Status::Error:
            events.push_back("E " + describe(e));
            break;
        case Reader::Status::End:
            return events;
        // Nothing more will be added to the file here, so asking again would go on for nothing.
        case Reader::Status::Pending:
            events.push_back("pending");
            return events;
        }
    }
    events.push_back("no end");
    return events;
}

// In this notation | stands for the NUL that ends a field and ~ for the CR LF that ends a record:
// 51 bytes of fields plus 2 make the 53 that later offsets build on.
const std::string kExample = "25100|1234|192.168.0.5|57120|/joint|ifs|7|0.5|head|~";  // 53 bytes

// The name becomes part of a test name and of a file name, so it must be unique and made of
// letters, digits or underscores.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
};

// The table is a local static, built on the first call, so it is ready whenever the parameter
// generator below asks for its size.
const std::vector<Case>& cases()
{
    // Two rules run through the table. A line feed inside a field is stored as CR LF, and a record
    // ends with CR LF right after a field's NUL. A damaged record takes a number, and reading goes
    // on at a later record start: "garbage here" and its line end are 14 bytes, so the next record
    // is #3 at 53 + 14 = 67. Glued garbage takes the record behind it along: 53 + 2 + 53 = 108. A
    // missing value makes the reader look into the next record, which is still read whole
    // afterwards, at byte 24.
    static const std::vector<Case> c = {
        {"WorkedExample", dumpBytes(kExample),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\""}},
        {"NoArguments", dumpBytes("25100|1234|192.168.0.5|57120|/joint||~"),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,"}},
        {"AnySenderAndNegativeElapsed", dumpBytes("1|-5|<any>|0|/a||~"), {"#1@0 1 -5 <any>:0 /a ,"}},
        {"CharZero", dumpBytes("25100|1|1.2.3.4|9|/k|cc|") + std::string("\0\0", 2) + dumpBytes("A|~"),
            {"#1@0 25100 1 1.2.3.4:9 /k ,cc c:0 c:65"}},
        {"CharLineFeedAndCarriageReturn", dumpBytes("1|1|1.2.3.4|9|/k|cc|\r\n|\r|~"),
            {"#1@0 1 1 1.2.3.4:9 /k ,cc c:10 c:13"}},
        {"LineFeedInsideString", dumpBytes("1|1|1.2.3.4|9|/k|s|one\r\ntwo\r\n|~"),
            {"#1@0 1 1 1.2.3.4:9 /k ,s s:\"one\\x0atwo\\x0a\""}},
        {"RawCarriageReturnsStay", dumpBytes("1|1|1.2.3.4|9|/k|s|a\rb\r\r\nc\r|~"),
            {"#1@0 1 1 1.2.3.4:9 /k ,s s:\"a\\x0db\\x0d\\x0ac\\x0d\""}},
        {"LineFeedInsideAddress", dumpBytes("1|1|1.2.3.4|9|/a\r\nb||~"), {"#1@0 1 1 1.2.3.4:9 /a\\x0ab ,"}},
        {"EveryTag", dumpBytes("1|2|10.0.0.1|3|/all|ihfdcsSbTFNItrm[]|-7|-9000000000|1.23457e+06|1e-05|x|str|~"),
            {"#1@0 1 2 10.0.0.1:3 /all ,ihfdcsSbTFNItrm[] i:-7 h:-9000000000 "
             "f:1234570=1.23457e+06 d:1e-05=1e-05 c:120 s:\"str\""}},
        {"ExtremeValues",
            dumpBytes("65535|-2147483648|255.255.255.255|65535|/x|ihffd|-2147483648|"
                      "-9223372036854775808|-0|inf|-nan|~"),
            {"#1@0 65535 -2147483648 255.255.255.255:65535 /x ,ihffd i:-2147483648 "
             "h:-9223372036854775808 f:-0=-0 f:inf=inf d:-nan=-nan"}},
        {"EmptyString", dumpBytes("1|1|1.2.3.4|9|/k|ss||b|~"), {"#1@0 1 1 1.2.3.4:9 /k ,ss s:\"\" s:\"b\""}},
        {"EmptyFile", "", {}},
        {"TruncatedLastRecord", dumpBytes(kExample + kExample + "25100|1234|192.168.0.5|5712"),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\"",
                "#2@53 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\"",
                "E record 3 at byte 106: record cut short at end of file"}},
        {"TruncatedBeforeLineEnd", dumpBytes(kExample + "1|1|1.2.3.4|9|/k|c|\r|\r"),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\"",
                "E record 2 at byte 53: record cut short at end of file"}},
        {"GarbageLineInTheMiddle", dumpBytes(kExample + "garbage here~" + kExample),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\"",
                "E record 2 at byte 53: invalid port field",
                "#3@67 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\""}},
        {"GarbageGluedToNextRecordLosesIt", dumpBytes(kExample + "XY" + kExample + "1|1|1.2.3.4|9|/z||~"),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\"",
                "E record 2 at byte 53: invalid port field", "#3@108 1 1 1.2.3.4:9 /z ,"}},
        {"GarbageAtEnd", dumpBytes(kExample + "\x01\x02~~zz"),
            {"#1@0 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\"",
                "E record 2 at byte 53: invalid port field"}},
        {"BadSender", dumpBytes("1|1|1.2.3.400|9|/k||~" + kExample),
            {"E record 1 at byte 0: invalid sender address field",
                "#2@22 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\""}},
        {"PortOutOfRange", dumpBytes("65536|1|1.2.3.4|9|/k||~"), {"E record 1 at byte 0: invalid port field"}},
        {"UnknownTypeTag", dumpBytes("1|1|1.2.3.4|9|/k|iq|1|~"), {"E record 1 at byte 0: invalid type tags field"}},
        {"CharValueTooLong", dumpBytes("1|1|1.2.3.4|9|/k|c|ab|~"),
            {"E record 1 at byte 0: c value longer than one byte"}},
        {"HexFloatRejected", dumpBytes("1|1|1.2.3.4|9|/k|f|0x10|~"), {"E record 1 at byte 0: invalid f value"}},
        {"IntOverflow", dumpBytes("1|1|1.2.3.4|9|/k|i|2147483648|~"), {"E record 1 at byte 0: invalid i value"}},
        {"MissingValueRunsIntoNextRecord", dumpBytes("1|1|1.2.3.4|9|/k|ii|1|~" + kExample),
            {"E record 1 at byte 0: invalid i value",
                "#2@24 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\""}},
        {"ExtraFieldBeforeLineEnd", dumpBytes("1|1|1.2.3.4|9|/k|i|1|2|~" + kExample),
            {"E record 1 at byte 0: missing end of record",
                "#2@25 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\""}},
        {"BareLineFeedEnd",
            std::string("1\0"
                        "1\0"
                        "1.2.3.4\0"
                        "9\0"
                        "/k\0\0\n",
                19)
                + dumpBytes(kExample),
            {"E record 1 at byte 0: missing end of record",
                "#2@19 25100 1234 192.168.0.5:57120 /joint ,ifs i:7 f:0.5=0.5 s:\"head\""}},
    };
    return c;
}

// The parameter is an index into cases() and a read chunk size.
class ReaderTable : public ::testing::TestWithParam<std::tuple<size_t, size_t>> { };

// Every case read with several chunk sizes: a record split anywhere,
// including between CR and LF, must read the same.
TEST_P(ReaderTable, EventsMatch)
{
    const Case& c = cases()[std::get<0>(GetParam())];
    testsupport::TempDir dir;
    const std::string path = dir.file("in.oscdump");
    testsupport::writeFile(path, c.bytes);
    Reader::Options opt;
    // A chunk of 1 puts a read boundary between any two bytes, so the reader has to carry its
    // state over at each point of a record.
    opt.readChunk = std::get<1>(GetParam());
    EXPECT_EQ(readAll(path, opt), c.events) << c.name;
}

// Each case runs with each of the four sizes. 65536 is larger than any input in the table, so
// there a file comes in one piece.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTable,
    ::testing::Combine(::testing::Range<size_t>(0, cases().size()), ::testing::Values<size_t>(1, 2, 7, 65536)),
    [](const auto& info) {
        // Gives names such as WorkedExample_chunk7; without this a failure would show just a
        // running number.
        return std::string(cases()[std::get<0>(info.param)].name) + "_chunk" + std::to_string(std::get<1>(info.param));
    });

// The writer's output for the records read back gives the same bytes.
TEST(DumpWriter, RewritesCleanCasesByteForByte)
{
    testsupport::TempDir dir;
    for (const Case& c : cases()) {
        // A case is clean if none of its events starts with "E ". Damaged input cannot come back
        // the same, as the lost bytes are in no record.
        bool clean = true;
        // rfind with position 0 can match only at the start, so it works as a "starts with".
        for (const auto& e : c.events)
            clean = clean && e.rfind("E ", 0) != 0;
        if (!clean)
            continue;
        const std::string path = dir.file(std::string(c.name) + ".oscdump");
        testsupport::writeFile(path, c.bytes);
        Reader reader;
        std::string err;
        ASSERT_TRUE(reader.open(path, err));
        Record rec;
        ReadError e;
        std::string out;
        // Any other status ends the loop, so an unexpected error leaves out short and the
        // comparison fails. Numbers must come back as they were spelled: 1.23457e+06, not 1234570.
        while (reader.next(rec, e) == Reader::Status::Record)
            appendRecord(out, rec);
        EXPECT_EQ(out, c.bytes) << c.name;
    }
}

TEST(Reader, LongRecordBeyondLimitIsDamage)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("long.oscdump");
    testsupport::writeFile(path, dumpBytes("1|1|1.2.3.4|9|/k|s|" + std::string(5000, 'a') + "|~" + kExample));
    Reader::Options opt;
    // The record is 5022 bytes long and arrives in chunks of 256, so the limit is passed long
    // before its end has been seen. The reader then has to find that end without keeping the
    // record.
    opt.maxRecordBytes = 1000;
    opt.readChunk = 256;
    std::vector<std::string> events = readAll(path, opt);
    // Must hold before the two events are indexed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "E record 1 at byte 0: record longer than the limit");
    // 19 bytes of fields, 5001 for the string with its NUL and 2 for the line end put the next
    // record at 5022. The space in the compared text keeps a longer number from passing.
    EXPECT_EQ(events[1].substr(0, 8), "#2@5022 ");
}

TEST(Reader, OpenFailureNamesTheReason)
{
    Reader reader;
    std::string err;
    EXPECT_FALSE(reader.open("/nonexistent/x.oscdump", err));
    // The text is the system's message for the error, without the path; a caller that wants the
    // path adds it.
    EXPECT_EQ(err, "No such file or directory");
}

// While following, a cut record is waited for and then read whole.
TEST(Reader, FollowWaitsForTheRestOfARecord)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("live.oscdump");
    const std::string rec = dumpBytes(kExample);
    // One whole record of 53 bytes and the first 20 of a second.
    testsupport::writeFile(path, rec + rec.substr(0, 20));
    Reader::Options opt;
    // Without follow, the same cut record would be an error at the end of the file, as in the
    // TruncatedLastRecord case.
    opt.follow = true;
    Reader reader(opt);
    std::string err;
    ASSERT_TRUE(reader.open(path, err));
    Record r;
    ReadError e;
    ASSERT_EQ(reader.next(r, e), Reader::Status::Record);
    EXPECT_EQ(reader.next(r, e), Reader::Status::Pending);
    // Asking again with nothing new in the file must neither lose the 20 bytes held nor turn them
    // into an error.
    EXPECT_EQ(reader.next(r, e), Reader::Status::Pending);
    // Takes 53 - 21 = 32 bytes from byte 20 on, which leaves out just the last one, byte 52.
    testsupport::appendFile(path, rec.substr(20, rec.size() - 21));  // all but the LF
    // A CR at the end of the data does not close a record yet: the reader must wait to see what
    // follows it.
    EXPECT_EQ(reader.next(r, e), Reader::Status::Pending);
    testsupport::appendFile(path, "\n");
    ASSERT_EQ(reader.next(r, e), Reader::Status::Record);
    // The waits took no number: the second record is still number 2.
    EXPECT_EQ(r.number, 2u);
    EXPECT_EQ(r.offset, rec.size());
    EXPECT_EQ(r.values.at(2).text, "head");
    EXPECT_EQ(reader.next(r, e), Reader::Status::Pending);
    // The position has moved past both records, 2 x 53 = 106.
    EXPECT_EQ(reader.position(), 2 * rec.size());
}

// A dump on a pipe whose first bytes were read to tell its kind reads whole: the bytes
// handed back first, in reads of any size, then the rest of the pipe.
TEST(Reader, ReadsAPipeAfterItsFirstBytes)
{
    const std::string rec = dumpBytes(kExample);
    // Two records, 6 bytes of junk with a line end, and another record: 53 + 53 + 6 + 53 = 165
    // bytes. The error is due at 106 and the last record at 112.
    const std::string bytes = rec + rec + dumpBytes("junk~") + rec;
    // From nothing read ahead up to the most that PrefixedInput takes. Together with the chunk
    // sizes, the change from head to pipe falls within a read as well as between two.
    for (size_t headSize : {size_t(0), size_t(1), size_t(4), PrefixedInput::maxHead}) {
        for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 16}) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            // The input is small enough for a pipe's buffer, so this write does not block although
            // nobody reads yet.
            ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
            ::close(fds[1]);
            char head[PrefixedInput::maxHead];
            // Takes the head out of the pipe first, as a check of the file's kind would. With a
            // size of 0 nothing is read and the pipe is still whole.
            ASSERT_EQ(::read(fds[0], head, headSize), ssize_t(headSize));
            Reader::Options o;
            o.readChunk = chunk;
            Reader reader(o);
            std::string err;
            ASSERT_TRUE(reader.open(PrefixedInput(fds[0], head, headSize), "pipe", err)) << err;
            Record r;
            ReadError e;
            std::vector<std::string> seen;
            // Ends after ten entries at the latest, in case the reader does not reach End.
            for (auto st = reader.next(r, e); st != Reader::Status::End && seen.size() < 10; st = reader.next(r, e))
                seen.push_back(st == Reader::Status::Record ? "#" + std::to_string(r.offset) : describe(e));
            const std::string at = std::to_string(rec.size());
            EXPECT_EQ(seen,
                (std::vector<std::string>{"#0", "#" + at,
                    "record 3 at byte " + std::to_string(2 * rec.size()) + ": invalid port field",
                    "#" + std::to_string(2 * rec.size() + dumpBytes("junk~").size())}))
                << "head " << headSize << ", chunk " << chunk;
            // The bytes handed back count in the position like those read from the pipe, so
            // offsets are the same as for a file.
            EXPECT_EQ(reader.position(), bytes.size());
        }
    }
}

}  // namespace

// The end of a file read alone: from the first whole record among its last bytes.
TEST(Reader, SeekTailStartsAtTheFirstRecordThere)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("tail.oscdump");
    // 26 bytes; the two records after it have 20 each, so they start at 26 and 46 and the file
    // ends at 66.
    const std::string one = dumpBytes("1|1|1.2.3.4|9|/a|s|x~y|~");  // a line end inside a field
    const std::string two = dumpBytes("1|2|1.2.3.4|9|/b||~");
    const std::string three = dumpBytes("1|3|1.2.3.4|9|/c||~");
    testsupport::writeFile(path, one + two + three);
    const uint64_t all = one.size() + two.size() + three.size();
    struct Case {
        uint64_t bytes;
        std::string records;  // elapsed@offset of each record read
    };
    // The tail starts at 66 minus the bytes asked for, or at 0 if that is more than the file. 40
    // bytes start exactly at the second record; 39 start one byte inside it, so only the third is
    // left. 44 start at byte 22, right behind the CR LF inside the first record's string: what
    // follows that line end is the rest of a field and must not pass for a record.
    const Case cases[] = {
        {all + 10, "1@0 2@" + std::to_string(one.size()) + " 3@" + std::to_string(one.size() + two.size())},
        {all, "1@0 2@" + std::to_string(one.size()) + " 3@" + std::to_string(one.size() + two.size())},
        {two.size() + three.size(),
            "2@" + std::to_string(one.size()) + " 3@" + std::to_string(one.size() + two.size())},
        {two.size() + three.size() - 1, "3@" + std::to_string(one.size() + two.size())},
        {two.size() + three.size() + 4,
            "2@" + std::to_string(one.size()) + " 3@" + std::to_string(one.size() + two.size())},
        {0, ""},
    };
    for (const Case& c : cases) {
        Reader reader;
        std::string err;
        ASSERT_TRUE(reader.open(path, err)) << err;
        // The seek comes before the first next, so the reader has taken in nothing yet.
        ASSERT_TRUE(reader.seekTail(c.bytes)) << c.bytes;
        std::string got;
        Record rec;
        ReadError e;
        for (Reader::Status s; (s = reader.next(rec, e)) != Reader::Status::End;) {
            // Errors are passed over here; the table fixes which records come out and at which
            // offsets.
            if (s == Reader::Status::Record)
                got += (got.empty() ? "" : " ") + std::to_string(rec.elapsed) + "@" + std::to_string(rec.offset);
        }
        EXPECT_EQ(got, c.records) << "last " << c.bytes << " bytes";
    }

    // A file whose first bytes were read ahead to tell its kind: those are not read again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char head[PrefixedInput::maxHead];
    // This moves the descriptor's offset past the head, as for a caller that looked at the magic
    // first. The file has to be at least that long.
    ASSERT_EQ(::read(fd, head, sizeof head), ssize_t(sizeof head));
    Reader prefixed;
    std::string err;
    ASSERT_TRUE(prefixed.open(PrefixedInput(fd, head, sizeof head), path, err));
    // Asks for the last 20 bytes. If the head were still handed out after the seek, the beginning
    // of the file would come before the third record.
    ASSERT_TRUE(prefixed.seekTail(three.size()));
    Record rec;
    ReadError e;
    ASSERT_EQ(prefixed.next(rec, e), Reader::Status::Record);
    EXPECT_EQ(rec.elapsed, 3);
    // Offsets still count from the start of the file, 26 + 20 = 46, not from where the tail
    // begins.
    EXPECT_EQ(rec.offset, one.size() + two.size());
    EXPECT_EQ(prefixed.next(rec, e), Reader::Status::End);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    Reader pipeReader;
    ASSERT_TRUE(pipeReader.open(PrefixedInput(fds[0], nullptr, 0), "pipe", err));
    // A pipe cannot be sought, so the answer is false, and the caller has to read it from the
    // beginning.
    EXPECT_FALSE(pipeReader.seekTail(10));
}
