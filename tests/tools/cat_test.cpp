// zentrel-cat end to end: exit codes, help, filters, JSON and CSV read back
// by Python, following a file that is being written.
#include <gtest/gtest.h>

#include "DumpWriter.h"

#include "test_support.h"

using namespace zentrel;
using testsupport::dumpBytes;
using testsupport::make;

namespace {

// Runs zentrel-cat, and for help and version the replay tool too, as child processes and checks
// exit status, standard output and standard error. Tests write dump files into the fixture's
// temporary directory, spelled out as text or built with dump::appendRecord, and hand their paths
// to the tool. JSON and CSV output is saved and checked by a Python script; oscdump lines go
// through oscsendfile to a local UDP socket. The follow tests change the file while the child
// runs, wait for the rows to show up, and stop it with SIGTERM before comparing the whole output.
const std::string kCat = ZENTREL_CAT_PATH;
const std::string kReplay = ZENTREL_REPLAY_PATH;
// The '~' is a placeholder: dumpBytes turns it into the two bytes that end a record, so these 51
// characters and the ending make a record of 53 bytes.
const std::string kExample = "25100|1234|192.168.0.5|57120|/joint|ifs|7|0.5|head|~";

// gtest builds a new fixture, and so a new dir_, for each test; names such as live.oscdump and
// check.py are reused between tests on that basis.
class CatTest : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes); }
    // The list is taken by value because the program path goes in front of it as the first
    // argument; callers can pass entries of a const case table.
    testsupport::RunResult cat(std::vector<std::string> args)
    {
        args.insert(args.begin(), kCat);
        return testsupport::run(args, dir_.path());
    }
    testsupport::TempDir dir_;
};

// The error text is only the part of the message that differs between cases; the loop checks the
// fixed text around it separately.
struct UsageCase {
    std::vector<std::string> args;
    const char* error;
};

TEST_F(CatTest, UsageErrorsExitWithTwo)
{
    const std::string ok = file("ok.oscdump", dumpBytes(kExample));
    const UsageCase cases[] = {
        {{}, "no dump file given"},
        {{"--bogus", ok}, "unknown option '--bogus'"},
        // An error wins over --help, as with the recorder; control characters are escaped.
        {{"--help", "--port", "1\n2", ok}, "invalid port '1\\n2'"},
        {{"--json=1", ok}, "option '--json' takes no value"},
        {{"--port", "abc", ok}, "invalid port 'abc'"},
        {{"--port", "70000", ok}, "invalid port '70000'"},
        {{ok, "--port"}, "option '--port' needs a value"},
        {{"--address", "/[ab", ok}, "invalid address pattern '/[ab'"},
        {{"--json", "--csv", ok}, "choose one of"},
        {{"--stats", "--follow", ok}, "--stats cannot be combined with --follow"},
    };
    for (const auto& c : cases) {
        auto r = cat(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // One line: "zentrel-cat: MESSAGE; see 'zentrel-cat --help'".
        EXPECT_EQ(r.err.rfind("zentrel-cat: ", 0), 0u) << r.err;
        const std::string end = "; see 'zentrel-cat --help'\n";
        // The size is tested first because the subtraction is unsigned: with a message shorter
        // than the ending it would wrap to a huge position and compare would throw.
        EXPECT_TRUE(r.err.size() > end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
            << r.err;
        // The first line feed has to be the last byte, so an argument that contains one, such as
        // "1\n2", must not split the message.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // Nothing may be printed although nearly all cases name a readable dump: the options are
        // judged before the first record is written, and the --help case shows no help.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CatTest, DamageIsReportedWithFileRecordAndOffset)
{
    const std::string good = file("good.oscdump", dumpBytes(kExample));
    // Record 2 starts after the first example, at byte 53. "junk" with its ending takes 6 bytes
    // and the next example 53, so the record cut off at the end starts at 53 + 6 + 53 = 112.
    const std::string damaged = file("damaged.oscdump", dumpBytes(kExample + "junk~" + kExample + "25100|12"));
    auto r = cat({good, damaged, dir_.file("missing.oscdump"), good});
    EXPECT_EQ(r.status, 1);
    const std::string line = "25100 1234 192.168.0.5:57120 /joint ifs 7 0.5 \"head\"\n";
    // Each mention of the good file gives one row and the damaged file gives two: reading goes on
    // after a bad record, and the run goes on after a file that does not exist.
    EXPECT_EQ(r.out, line + line + line + line);
    // Bad records count too, so the cut one is number 4 although only two rows came from its file.
    // Record numbers start at 1, byte offsets at 0.
    EXPECT_EQ(r.err,
        "zentrel-cat: " + damaged + ": record 2 at byte 53: invalid port field\n" + "zentrel-cat: " + damaged
            + ": record 4 at byte 112: record cut short at end of file\n"
            + "zentrel-cat: " + dir_.file("missing.oscdump") + ": No such file or directory\n");

    // The good file alone ends with 0 and no message, which ties the status 1 above to the other
    // two files.
    auto clean = cat({good});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err, "");
}

TEST_F(CatTest, HelpAndVersionOfBothTools)
{
    for (const std::string& tool : {kCat, kReplay}) {
        auto help = testsupport::run({tool, "--help"}, dir_.path());
        EXPECT_EQ(help.status, 0);
        // The search for a heading starts where the last one was found, which makes their order
        // part of the test. A missing heading leaves the position alone, so the later ones are
        // still looked for.
        size_t at = 0;
        for (const char* section :
            {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "OPTIONS\n", "EXIT STATUS\n", "EXAMPLES\n"}) {
            size_t p = help.out.find(section, at);
            EXPECT_NE(p, std::string::npos) << tool << " lacks " << section;
            if (p != std::string::npos)
                at = p;
        }
        auto version = testsupport::run({tool, "--version"}, dir_.path());
        EXPECT_EQ(version.status, 0);
        // If the path has no '/', rfind gives npos and adding 1 wraps to 0, which keeps the whole
        // name.
        const std::string name = tool.substr(tool.rfind('/') + 1);
        // ZENTREL_VERSION must be a string literal, because it is joined to the literals on both
        // sides of it at compile time.
        EXPECT_EQ(version.out, name + " " ZENTREL_VERSION "\n");
    }
}

TEST_F(CatTest, PortAndAddressFilters)
{
    std::string bytes;
    // The elapsed times 1 to 5 serve as record numbers, so the rows a filter lets through can be
    // written as a string of digits.
    dump::appendRecord(bytes, make(25100, 1, "/skel/0/head", "", {}));
    dump::appendRecord(bytes, make(25101, 2, "/skel/1/head", "", {}));
    dump::appendRecord(bytes, make(25102, 3, "/skel/x/head", "", {}));
    dump::appendRecord(bytes, make(25102, 4, "/skel/2/hand", "", {}));
    dump::appendRecord(bytes, make(25100, 5, "/other", "", {}));
    const std::string f = file("f.oscdump", bytes);
    struct FilterCase {
        std::vector<std::string> args;
        std::string elapsedSeen;
    };
    // Options of the same kind widen the choice, options of different kinds narrow it:
    // "/skel/?/{head,foot}" fits records 1, 2 and 3, and port 25100 leaves only 1 of them. A
    // filter that fits nothing still ends with status 0.
    const FilterCase cases[] = {
        {{"--port", "25102"}, "34"},
        {{"--port", "25100", "--port", "25102"}, "1345"},
        {{"--address", "/skel/[0-9]/*"}, "124"},
        {{"--address", "/skel/?/{head,foot}", "--port", "25100"}, "1"},
        {{"--address", "/other", "--address", "/skel/x/*"}, "35"},
        {{"--port", "1"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(f);
        auto r = cat(args);
        EXPECT_EQ(r.status, 0);
        std::string seen;
        std::istringstream lines(r.out);
        // A row starts with port and elapsed time, so the character after the first space is the
        // record number. This holds only while the times have a single digit.
        for (std::string l; std::getline(lines, l);)
            seen += l.substr(l.find(' ') + 1, 1);
        EXPECT_EQ(seen, c.elapsedSeen) << args[0] << " " << args[1];
    }
}

TEST_F(CatTest, StatsOfSeveralFilesInSections)
{
    std::string one, two;
    dump::appendRecord(one, make(25100, 10, "/a", "", {}));
    dump::appendRecord(one, make(25100, 510, "/a", "", {}));
    dump::appendRecord(one, make(25100, 1010, "/b", "", {}));
    dump::appendRecord(two, make(25201, 7, "/c", "", {}));
    const std::string f1 = file("one.oscdump", one), f2 = file("two.oscdump", two);
    auto r = cat({"--stats", "--address", "/?", f1, f2});
    EXPECT_EQ(r.status, 0) << r.err;
    // The rate counts intervals, not messages: 3 messages between 10 and 1010 ms are 2 intervals
    // in one second, 2.00. Both gaps are 500 ms and the earlier one is named, hence "from 10". A
    // single message has no interval, which gives 0.00, 0 and "-".
    EXPECT_EQ(r.out,
        f1 + ":\n"
            + " port  messages  first ms  last ms  rate/s  max gap ms  gap from ms\n"
              "25100         3        10     1010    2.00         500           10\n\n"
              "address  messages\n/a              2\n/b              1\n\n"
            + f2 + ":\n"
            + " port  messages  first ms  last ms  rate/s  max gap ms  gap from ms\n"
              "25201         1         7        7    0.00           0            -\n\n"
              "address  messages\n/c              1\n");
}

// Every byte 1..255 in strings and addresses, and every c value 0..255,
// must come back from Python's json module as the original bytes.
TEST_F(CatTest, JsonDecodesToTheRecordedBytes)
{
    std::string all;
    // A NUL ends an OSC string, so the bytes start at 1; the c values further down include 0.
    for (int b = 1; b < 256; ++b)
        all.push_back(char(b));
    // The order of the appends fixes the indexes in the script: 0 is /all, 1 to 255 are /byte, 256
    // is /utf8, 257 the odd address, 258 to 513 are /c and 514 is /num, 515 objects in all.
    std::string bytes;
    dump::appendRecord(bytes, make(1, 1, "/all", "s", {dump::stringValue(all)}));
    for (int b = 1; b < 256; ++b)
        dump::appendRecord(bytes, make(2, b, "/byte", "s", {dump::stringValue(std::string(1, char(b)))}));
    // This is valid UTF-8 and has to come out as a plain JSON string. The lone \xe4 in the next
    // address is not, so that address becomes a "latin1" object.
    dump::appendRecord(bytes, make(3, 1, "/utf8", "s", {dump::stringValue("gr\xc3\xbc\xc3\x9f \xe2\x82\xac")}));
    dump::appendRecord(bytes, make(4, 1, "/a\n\"b\xe4", "", {}));
    for (int b = 0; b < 256; ++b)
        dump::appendRecord(bytes, make(5, b, "/c", "ic", {dump::intValue(b), dump::charValue(uint8_t(b))}));
    // Eight tags but five values: T and N carry none, and the value of the blob is not in the
    // dump, so its index 7 is listed under "lost".
    dump::appendRecord(bytes,
        make(6, 1, "/num", "ihfdfTNb",
            {dump::intValue(-5), dump::int64Value(1ll << 40), dump::floatValue(1234567.f), dump::doubleValue(-0.0),
                dump::floatValue(std::numeric_limits<float>::infinity())}));
    const std::string f = file("bytes.oscdump", bytes);
    auto r = cat({"--json", f});
    ASSERT_EQ(r.status, 0) << r.err;
    testsupport::writeFile(dir_.file("out.jsonl"), r.out);

    const char* script = R"PY(
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8', newline='\n')]
def raw(v):
    return v['latin1'].encode('latin-1') if isinstance(v, dict) else v.encode('utf-8')
allb = bytes(range(1, 256))
assert raw(objs[0]['args'][0]) == allb, 'all bytes'
for b in range(1, 256):
    o = objs[b]
    assert raw(o['args'][0]) == bytes([b]), b
assert objs[256]['args'] == ['gr\u00fc\u00df \u20ac'] and 'lost' not in objs[256]
a = objs[257]
assert raw(a['address']) == b'/a\n"b\xe4', a
for b in range(256):
    o = objs[258 + b]
    assert o['types'] == 'ic' and o['args'] == [b, {'char': b}], o
n = objs[258 + 256]
assert n['types'] == 'ihfdfTNb', n
assert n['args'] == [-5, 1 << 40, 1.23457e+06, -0.0, 'inf', True, None, None] and n['lost'] == [7], n
assert str(n['args'][3]) == '-0.0'
assert n['sender'] == '127.0.0.1' and n['sender_port'] == 4000 and n['port'] == 6 and n['elapsed'] == 1
print('OK', len(objs))
)PY";
    testsupport::writeFile(dir_.file("check.py"), script);
    // A failed assert in the script gives a non-zero status and a traceback on standard error,
    // which the checks below print.
    auto py = testsupport::run({"python3", dir_.file("check.py"), dir_.file("out.jsonl")}, dir_.path());
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "OK 515\n") << py.err;
}

TEST_F(CatTest, CsvReadsBackWithPythonCsv)
{
    std::string bytes;
    // This record has the most values, three, and so sets the columns value1 to value3; the rows
    // of the other two are filled up with empty fields.
    dump::appendRecord(bytes,
        make(1, 1, "/a,b", "sis",
            {dump::stringValue("say \"hi\", ok"), dump::intValue(3), dump::stringValue("l1\nl2\r\nl3")}));
    dump::appendRecord(bytes, make(2, 2, "/c", "cT", {dump::charValue('"')}));
    dump::appendRecord(bytes, make(3, 3, "/e", "", {}));
    const std::string f = file("c.oscdump", bytes);
    // The three ports are those of the three records, so the filter drops no row.
    auto r = cat({"--csv", "--port", "1", "--port", "2", "--port", "3", f});
    ASSERT_EQ(r.status, 0) << r.err;
    testsupport::writeFile(dir_.file("out.csv"), r.out);
    // newline='' leaves the line ends to the csv module. Without it Python would turn the \r\n
    // inside the third value into \n and row 1 would no longer match.
    const char* script = R"PY(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))
assert rows[0] == ['time','elapsed','port','sender','sender_port','timetag','address','types','value1','value2','value3'], rows[0]
assert rows[1] == ['','1','1','127.0.0.1','4000','','/a,b','sis','say "hi", ok','3','l1\nl2\r\nl3'], rows[1]
assert rows[2] == ['','2','2','127.0.0.1','4000','','/c','cT','"','true',''], rows[2]
assert rows[3] == ['','3','3','127.0.0.1','4000','','/e','','','',''], rows[3]
assert len(rows) == 4
print('OK')
)PY";
    testsupport::writeFile(dir_.file("check.py"), script);
    auto py = testsupport::run({"python3", dir_.file("check.py"), dir_.file("out.csv")}, dir_.path());
    EXPECT_EQ(py.out, "OK\n") << py.err;
}

TEST_F(CatTest, FollowPrintsRecordsAsTheyArrive)
{
    const std::string rec = dumpBytes(kExample);
    // One whole record and the first 30 bytes of a second, which stop just after the '/' of its
    // address.
    const std::string f = file("live.oscdump", rec + rec.substr(0, 30));
    testsupport::Child follower({kCat, "--follow", f}, dir_.path());
    // Line feeds are counted, so a row that has arrived only in part does not end the wait.
    auto waitForLines = [&](size_t n) {
        return testsupport::waitFor(
            [&] {
                const std::string out = follower.out();
                return size_t(std::count(out.begin(), out.end(), '\n')) >= n;
            },
            std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
    };
    ASSERT_TRUE(waitForLines(1));
    // Completes the cut record. The follower must have held back its first 30 bytes: reporting
    // them as damage, or dropping them, would show in the final comparisons.
    testsupport::appendFile(f, rec.substr(30));
    ASSERT_TRUE(waitForLines(2));
    testsupport::appendFile(f, rec);
    ASSERT_TRUE(waitForLines(3));
    // Following a regular file has no end of its own, so the child is stopped from here.
    follower.signal(SIGTERM);
    follower.wait(2000);
    const std::string line = "25100 1234 192.168.0.5:57120 /joint ifs 7 0.5 \"head\"\n";
    // The waits accept more rows than asked for; comparing the whole output catches a record
    // printed twice.
    EXPECT_EQ(follower.out(), line + line + line);
    EXPECT_EQ(follower.err(), "");
}

// The input read once: through a pipe, from a FIFO, as "-". Each must print
// every row; with the files read twice, --csv printed only its header
// through a pipe and never ended on a FIFO.
TEST_F(CatTest, PipesAndFifosAreReadOnce)
{
    std::string bytes;
    dump::appendRecord(bytes, make(1, 1, "/a", "i", {dump::intValue(5)}));
    dump::appendRecord(bytes, make(1, 2, "/b", "is", {dump::intValue(6), dump::stringValue("x")}));
    const std::string f = file("in.oscdump", bytes);
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The second record has two values, so the first row ends in a comma for its empty value2.
    // Elapsed time comes before port here, the other way round from the text rows.
    const std::string rows = ",1,1,127.0.0.1,4000,,/a,i,5,\r\n,2,1,127.0.0.1,4000,,/b,is,6,x\r\n";
    const std::string csv = "time,elapsed,port,sender,sender_port,timetag,address,types,value1,value2\r\n" + rows;
    const std::string text = "1 1 127.0.0.1:4000 /a i 5\n1 2 127.0.0.1:4000 /b is 6 \"x\"\n";
    // The FIFO's writer runs in the background because opening a FIFO blocks until the other end
    // is open too. With two inputs the header is still written once, followed by the rows of both.
    const struct {
        const char* name;
        std::string shell;
        std::string out;
    } cases[] = {
        {"csv through a pipe", "cat " + f + " | " + kCat + " --csv -", csv},
        {"csv from a FIFO", "cat " + f + " > " + fifo + " & " + kCat + " --csv " + fifo, csv},
        {"text from standard input", kCat + " - < " + f, text},
        {"csv of a file and a pipe", "cat " + f + " | " + kCat + " --csv --port 1 - " + f, csv + rows},
        {"following a pipe ends when it closes", "cat " + f + " | " + kCat + " --follow -", text},
    };
    for (const auto& c : cases) {
        // The shell returns the status of its last command, which is zentrel-cat in each of these
        // lines.
        auto r = testsupport::run({"sh", "-c", c.shell}, dir_.path(), 5000);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
    // The doubled backslashes leave it to the shell's printf to make the CR and LF. The message
    // has to say "standard input" where the argument was "-".
    auto damaged = testsupport::run({"sh", "-c", "printf 'junk\\r\\n' | " + kCat + " -"}, dir_.path(), 5000);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err, "zentrel-cat: standard input: record 1 at byte 0: invalid port field\n");
}

TEST_F(CatTest, FollowGoesOnFromTheStartAfterTruncation)
{
    std::string first, second;
    dump::appendRecord(first, make(1, 1, "/old", "", {}));
    dump::appendRecord(first, make(1, 2, "/old", "", {}));
    dump::appendRecord(second, make(1, 3, "/new", "", {}));
    const std::string f = file("live.oscdump", first);
    testsupport::Child follower({kCat, "--follow", f}, dir_.path());
    auto waitFor = [&](const std::string& text) {
        return testsupport::waitFor([&] { return follower.out().find(text) != std::string::npos; },
            std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
    };
    // The old records must be read before the file is rewritten; otherwise the follower could
    // start with the new content and would have no truncation to report.
    ASSERT_TRUE(waitFor("1 2 "));
    testsupport::writeFile(f, second);  // shorter than what was read
    ASSERT_TRUE(waitFor("1 3 "));
    testsupport::appendFile(f, first);
    // "1 2 " is in the output already from the first content, so the text waited for starts at the
    // /new row and runs on into the third.
    ASSERT_TRUE(waitFor("1 3 127.0.0.1:4000 /new\n1 1 127.0.0.1:4000 /old\n1 2 "));
    follower.signal(SIGTERM);
    follower.wait(2000);
    EXPECT_EQ(follower.out(),
        "1 1 127.0.0.1:4000 /old\n1 2 127.0.0.1:4000 /old\n1 3 127.0.0.1:4000 /new\n"
        "1 1 127.0.0.1:4000 /old\n1 2 127.0.0.1:4000 /old\n");
    EXPECT_EQ(follower.err(), "zentrel-cat: " + f + ": file truncated\n");
}

// --oscdump output handed to liblo's oscsendfile, which sends it to a local
// socket: every message that is written comes back as recorded.
TEST_F(CatTest, OscdumpLinesAreSentBackByOscsendfile)
{
    ASSERT_EQ(testsupport::run({"sh", "-c", "command -v oscsendfile"}, dir_.path()).status, 0)
        << "oscsendfile missing: make test installs liblo-tools";
    // The text is stored beside the parsed number, so the output can repeat the recorded spelling.
    auto real = [](char tag, const char* text) { return dump::Value{tag, 0, std::strtod(text, nullptr), text}; };
    std::string bytes;
    dump::appendRecord(bytes, make(7, 0, "/start", "", {}));
    dump::appendRecord(
        bytes, make(7, 10, "/joint", "ifs", {dump::intValue(7), real('f', "0.5"), dump::stringValue("head")}));
    dump::appendRecord(bytes, make(8, 15, "/other/port", "i", {dump::intValue(1)}));
    dump::appendRecord(bytes, make(7, 20, "/blob", "ib", {dump::intValue(1)}));
    dump::appendRecord(bytes,
        make(7, 30, "/mix", "hdcTFNI", {dump::int64Value(-9000000000), real('d', "1e-05"), dump::charValue('"')}));
    dump::appendRecord(bytes, make(7, 40, "/spaces", "s", {dump::stringValue("two words")}));
    dump::appendRecord(bytes,
        make(7, 50, "/q\"", "sssf",
            {dump::stringValue("a\"b"), dump::stringValue(""), dump::stringValue("gr\xc3\xbc\xc3\x9f"),
                real('f', "1.23457e+06")}));
    const std::string f = file("o.oscdump", bytes);
    auto r = cat({"--oscdump", "--port", "7", f});
    EXPECT_EQ(r.status, 0) << r.err;
    // The two are /blob, whose b value is not in the dump, and /spaces, whose string contains a
    // space. The message on port 8 is dropped by the filter and not counted here; the status stays
    // 0.
    EXPECT_EQ(r.err, "zentrel-cat: " + f + ": left out 2 messages that oscsendfile cannot read back\n");
    const std::string lines = dir_.write("o.txt", r.out);

    // The socket has to exist before the sender starts, since UDP does not keep datagrams for a
    // port nobody has opened.
    testsupport::UdpSocket sink;
    auto sent = testsupport::run({"oscsendfile", "127.0.0.1", std::to_string(sink.port()), lines}, dir_.path(), 5000);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    std::vector<std::string> got;
    std::string d;
    // Four messages are expected, but the loop goes on until nothing more arrives or ten are
    // there, so surplus messages would be noticed.
    while (got.size() < 10 && sink.receive(d, 500))
        for (const std::string& m : testsupport::decodeOscElements(d))
            got.push_back(m);
    // The c value arrives as 34, the code of '"'. The last float is 1234570 because the recorded
    // text 1.23457e+06 is what gets sent.
    EXPECT_EQ(got,
        (std::vector<std::string>{"/start ,", "/joint ,ifs i:7 f:0.5 s:head",
            "/mix ,hdcTFNI h:-9000000000 d:1.0000000000000001e-05 c:34 T F N I",
            "/q\" ,sssf s:a\"b s: s:gr\xc3\xbc\xc3\x9f f:1234570"}));
}

}  // namespace
