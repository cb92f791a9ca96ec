// zentrel-cat on raw captures: absolute times, ports, senders and the OSC decoded in full.
#include <gtest/gtest.h>

#include <sstream>

#include "capture_test_util.h"
#include "DumpWriter.h"
#include "test_support.h"

using namespace zentrel;
using testsupport::CapturedDatagram;
using testsupport::oscPacket;

namespace {

const std::string kCat = ZENTREL_CAT_PATH;
// The expected strings spell this second out as a date, as epoch seconds and as an NTP time, so
// they must change along with it.
constexpr int64_t kSecond = 1797751120;   // 2026-12-20T07:18:40Z
constexpr uint32_t kSender = 0xc0a80005;  // 192.168.0.5

// One datagram with its expected output in two formats. text and json leave out the leading
// fields, which the tests add, and json also leaves out the closing brace.
struct Case {
    const char* name;
    CapturedDatagram datagram;
    std::string text;  // the line(s) after "TIME PORT SENDER "
    std::string json;  // the members after "sender_port"
};

// Datagrams made here share one second and one sender; they differ in nanoseconds, port and
// payload.
CapturedDatagram at(uint32_t ns, uint16_t port, std::string payload)
{
    CapturedDatagram d;
    d.seconds = kSecond;
    d.nanoseconds = ns;
    d.port = port;
    d.sender = kSender;
    d.senderPort = 57120;
    d.payload = std::move(payload);
    return d;
}

// The order matters: the Python checks unpack the rows by position, and other tests take
// cases()[0] as /joint on port 25100. The last payload is built with an explicit length of 8
// because it contains NUL bytes; its bad tag 'q' stands at byte 5, after four bytes of address and
// the comma.
std::vector<Case> cases()
{
    // Starts with a zero byte, so the length has to be passed and can't come from a string
    // function.
    const char blob[] = {0, char(0xff), 0x7f};
    return {
        {"message", at(123456789, 25100, oscPacket([](auto& p) {
             p << osc::BeginMessage("/joint") << 7 << 0.5f << "head" << osc::EndMessage;
         })),
            "/joint ifs 7 0.5 \"head\"", R"("address":"/joint","types":"ifs","args":[7,0.5,"head"])"},
        {"double with 17 digits and int64", at(200000000, 25100, oscPacket([](auto& p) {
             // INT64_MIN has the largest magnitude an int64 can hold, and the double needs all 17
             // digits to read back as the same value.
             p << osc::BeginMessage("/d") << 1234.5678901234567 << osc::int64(INT64_MIN) << osc::EndMessage;
         })),
            "/d dh 1234.5678901234567 -9223372036854775808",
            R"("address":"/d","types":"dh","args":[1234.5678901234567,-9223372036854775808])"},
        {"blob, char, midi, colour", at(300000000, 25101, oscPacket([&](auto& p) {
             // The MIDI word 0x90407f00 is the bytes 90 40 7f 00: hexadecimal in the text output,
             // but 144, 64, 127, 0 in JSON. The char is likewise 'A' in text and 65 in JSON.
             p << osc::BeginMessage("/b") << osc::Blob(blob, 3) << 'A' << osc::MidiMessage(0x90407f00)
               << osc::RgbaColor(0xff000080) << osc::EndMessage;
         })),
            "/b bcmr <00ff7f> 'A' midi(90,40,7f,00) rgba(ff,00,00,80)",
            R"("address":"/b","types":"bcmr","args":[{"blob":"00ff7f"},{"char":65},{"midi":[144,64,127,0]},{"rgba":[255,0,0,128]}])"},
        {"nested bundles", at(400000000, 25102, oscPacket([](auto& p) {
             // NTP seconds count from 1900, 2208988800 s before the Unix epoch: 1797751120 +
             // 2208988800 = 4006739920 = 0xeed1ffd0. The lower half is a fraction of 2^32, so
             // 0x80000000 is .5 s. The inner bundle has the special time tag 1, shown as
             // "immediately".
             p << osc::BeginBundle(osc::uint64((uint64_t(kSecond + 2208988800u) << 32) | 0x80000000u))
               << osc::BeginMessage("/a") << 1 << osc::EndMessage << osc::BeginBundleImmediate
               << osc::BeginMessage("/b") << "x" << osc::EndMessage << osc::EndBundle << osc::EndBundle;
         })),
            "#bundle eed1ffd0.80000000(2026-12-20T07:18:40.500000000Z)\n  /a i 1\n  #bundle "
            "00000000.00000001(immediately)\n    /b s \"x\"",
            R"("timetag":{"ntp":"eed1ffd0.80000000","time":"2026-12-20T07:18:40.500000000Z"},"elements":[)"
            R"({"address":"/a","types":"i","args":[1]},{"timetag":{"ntp":"00000000.00000001","time":"immediately"},)"
            R"("elements":[{"address":"/b","types":"s","args":["x"]}]}])"},
        {"malformed", at(500000000, 25100, std::string("/x\0\0,q\0\0", 8)),
            "malformed: unknown type tag at byte 5: 2f780000 2c710000",
            R"("malformed":"unknown type tag","offset":5,"hex":"2f7800002c710000")"},
    };
}

// Writes all the cases into one capture in a fresh temporary directory for each test, and runs
// zentrel-cat there as a separate process.
class CatCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<CapturedDatagram> all;
        for (const Case& c : cases())
            all.push_back(c.datagram);
        // A fatal assertion, since the tests would have nothing valid to read without this
        // capture.
        ASSERT_EQ(testsupport::writeCapture(capture_, all), "");
    }
    // Takes args by value because the program's path is inserted in front of them.
    testsupport::RunResult cat(std::vector<std::string> args)
    {
        args.insert(args.begin(), kCat);
        return testsupport::run(args, dir_.path());
    }

    // Must be declared before capture_, whose initializer calls dir_.file(): members are
    // initialized in declaration order.
    testsupport::TempDir dir_;
    const std::string capture_ = dir_.file("out_1.pcap");
};

// The fields before a case's text, with the nanoseconds padded to nine digits: 1 is printed as
// .000000001. The date and sender are fixed, so this suits only datagrams made by at().
std::string prefix(const Case& c)
{
    char t[64];
    std::snprintf(t, sizeof t, "2026-12-20T07:18:40.%09uZ %u 192.168.0.5:57120 ", c.datagram.nanoseconds,
        unsigned(c.datagram.port));
    return t;
}

// Compares the complete output, so a missing, extra or reordered datagram fails as well. The
// nested bundle spans several lines but has one prefix, on its first line.
TEST_F(CatCapture, TextAndJsonOfEachDatagram)
{
    std::string text, json;
    for (const Case& c : cases()) {
        text += prefix(c) + c.text + "\n";
        char head[160];
        std::snprintf(head, sizeof head,
            R"({"time":"2026-12-20T07:18:40.%09uZ","port":%u,"sender":"192.168.0.5","sender_port":57120,)",
            c.datagram.nanoseconds, unsigned(c.datagram.port));
        // head ends in a comma and c.json in its last member, so the brace added here completes
        // the object.
        json += head + c.json + "}\n";
    }
    auto r = cat({capture_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    r = cat({"--json", capture_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json);
}
}  // namespace

namespace {

// Checks with an independent parser that each line is valid JSON by itself and that numbers keep
// their value and type: 0.5 must come back as a float and -2**63 exactly.
TEST_F(CatCapture, JsonReadsBackWithPythonJson)
{
    auto r = cat({"--json", capture_});
    ASSERT_EQ(r.status, 0) << r.err;
    testsupport::writeFile(dir_.file("out.jsonl"), r.out);
    // In the raw string the \0 sequences reach Python as escapes, not as NUL bytes in the script.
    dir_.write("check.py", R"(import json, sys
rows = [json.loads(line) for line in open(sys.argv[1], encoding='utf-8')]
assert len(rows) == 5, rows
m, d, b, bundle, bad = rows
assert m['time'] == '2026-12-20T07:18:40.123456789Z' and m['port'] == 25100, m
assert m['sender'] == '192.168.0.5' and m['sender_port'] == 57120, m
assert m['args'] == [7, 0.5, 'head'] and isinstance(m['args'][1], float), m
assert d['args'][0] == 1234.5678901234567 and d['args'][1] == -2**63, d
assert b['args'][0] == {'blob': '00ff7f'} and b['args'][1] == {'char': 65}, b
inner = bundle['elements'][1]
assert bundle['elements'][0]['address'] == '/a' and inner['timetag']['time'] == 'immediately', bundle
assert inner['elements'][0]['args'] == ['x'], bundle
assert bytes.fromhex(bad['hex']) == b'/x\0\0,q\0\0' and bad['offset'] == 5, bad
print('ok')
)");
    auto py = testsupport::run({"python3", dir_.file("check.py"), dir_.file("out.jsonl")}, dir_.path());
    // A failed assert in the script ends it before the print, so out is empty and the traceback in
    // err is shown.
    EXPECT_EQ(py.out, "ok\n") << py.err;
}

// The five datagrams give six rows, because the bundle's two messages each get their own. The
// malformed one has a row too, with an empty address and its text in value1.
TEST_F(CatCapture, CsvHasARowPerMessageWithEpochSeconds)
{
    auto r = cat({"--csv", capture_});
    ASSERT_EQ(r.status, 0) << r.err;
    testsupport::writeFile(dir_.file("out.csv"), r.out);
    // latin-1 maps each byte to a character, so decoding can't fail. There are four value columns
    // because /b has the most arguments, four; /joint has three and is padded with an empty field.
    dir_.write("check.py", R"(import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='latin-1')))
head = ['time', 'elapsed', 'port', 'sender', 'sender_port', 'timetag', 'address', 'types']
assert rows[0] == head + ['value1', 'value2', 'value3', 'value4'], rows[0]
body = rows[1:]
assert [r[6] for r in body] == ['/joint', '/d', '/b', '/a', '/b', ''], body
assert body[0][:5] == ['1797751120.123456789', '', '25100', '192.168.0.5', '57120'], body[0]
assert body[0][7:] == ['ifs', '7', '0.5', 'head', ''], body[0]
assert body[1][8:10] == ['1234.5678901234567', '-9223372036854775808'], body[1]
assert body[2][8:] == ['00ff7f', 'A', '90407f00', 'ff000080'], body[2]
assert body[3][5] == 'eed1ffd0.80000000' and body[4][5] == '00000000.00000001', body
assert body[0][5] == '' and body[5][8].startswith('malformed: '), body
print('ok')
)");
    auto py = testsupport::run({"python3", dir_.file("check.py"), dir_.file("out.csv")}, dir_.path());
    EXPECT_EQ(py.out, "ok\n") << py.err;
}

// Lines of the text output that start a datagram, by port and first token.
std::vector<std::string> heads(const std::string& out)
{
    std::vector<std::string> h;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Messages inside a bundle are indented, so only the "#bundle" line stands for the
        // datagram.
        if (line.empty() || line[0] == ' ')
            continue;
        std::istringstream words(line);
        std::string time, port, sender, first;
        // Assumes the capture layout. A dump line starts with port and elapsed time instead, so
        // its result holds the elapsed time where the port would be, but it still counts as one
        // line.
        words >> time >> port >> sender >> first;
        h.push_back(port + " " + first);
    }
    return h;
}

// Repeated --port options widen the selection, while --port and --address together must both
// match. Selecting nothing is still exit status 0.
TEST_F(CatCapture, PortAndAddressSelectDatagrams)
{
    struct Filter {
        std::vector<std::string> args;
        std::vector<std::string> heads;
    };
    // Braces in an OSC pattern list alternatives: "/{a,joint}" matches /joint directly and the
    // bundle through its /a.
    const Filter filters[] = {
        {{"--port", "25100"}, {"25100 /joint", "25100 /d", "25100 malformed:"}},
        {{"--port", "25101", "--port", "25102"}, {"25101 /b", "25102 #bundle"}},
        // a bundle is shown whole when one message inside it matches
        {{"--address", "/b"}, {"25101 /b", "25102 #bundle"}},
        {{"--address", "/{a,joint}"}, {"25100 /joint", "25102 #bundle"}},
        {{"--port", "25100", "--address", "/b"}, {}},
    };
    for (const Filter& f : filters) {
        auto args = f.args;
        args.push_back(capture_);
        auto r = cat(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The failure label reads two arguments, so a filter added above needs at least two.
        EXPECT_EQ(heads(r.out), f.heads) << f.args[0] << " " << f.args[1];
    }
}

TEST_F(CatCapture, StatsCountDatagramsAndMessagesPerPortAndAddress)
{
    auto r = cat({"--stats", capture_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("port  datagrams  messages  malformed"), std::string::npos) << r.out;
    // The malformed datagram counts as a datagram but not as a message. The rate is the two
    // intervals between three datagrams over 0.376543211 s, 5.31 per second. The longest gap is
    // 300 ms, from .2 to .5, and the last column is the time at which it began.
    EXPECT_NE(r.out.find("25100          3         2          1  2026-12-20T07:18:40.123456789Z  "
                         "2026-12-20T07:18:40.500000000Z    5.31     300.000  2026-12-20T07:18:40.200000000Z"),
        std::string::npos)
        << r.out;
    // A bundle is one datagram, but both messages inside it are counted.
    EXPECT_NE(r.out.find("25102          1         2          0"), std::string::npos) << r.out;
    // One /b arrived alone on port 25101 and the other inside the bundle on 25102.
    EXPECT_NE(r.out.find("\n/b              2\n"), std::string::npos) << r.out;
    // --address counts the matching messages only
    r = cat({"--stats", "--address", "/a", capture_});
    EXPECT_NE(r.out.find("25102          1         1          0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/b "), std::string::npos) << r.out;
}

// Input that can't be seeked must give the same output as the file opened by name.
TEST_F(CatCapture, StandardInputPipeFileOrFifo)
{
    const std::string whole = cat({capture_}).out;
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // In the FIFO case the writer runs in the background, because opening a FIFO for writing waits
    // until a reader opens it.
    const std::string shells[] = {"cat '" + capture_ + "' | '" + kCat + "' -", "'" + kCat + "' - < '" + capture_ + "'",
        "cat '" + capture_ + "' > '" + fifo + "' & '" + kCat + "' '" + fifo + "'"};
    for (const std::string& shell : shells) {
        auto r = testsupport::run({"sh", "-c", shell}, dir_.path(), 5000);
        EXPECT_EQ(r.status, 0) << shell << r.err;
        EXPECT_EQ(r.out, whole) << shell;
    }
}

TEST_F(CatCapture, DumpsAndCapturesOnOneCommandLine)
{
    const std::string dump
        = dir_.write("out_1.oscdump", testsupport::dumpBytes("25100|1234|127.0.0.1|4000|/dumped|i|7|~"));
    auto r = cat({dump, capture_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "25100 1234 127.0.0.1:4000 /dumped i 7");
    // One line from the dump and five from the capture.
    EXPECT_EQ(heads(r.out).size(), 6u) << r.out;
    // a dump on a pipe still reads whole after its first bytes were looked at
    auto piped = testsupport::run({"sh", "-c", "cat '" + dump + "' | '" + kCat + "' -"}, dir_.path(), 5000);
    EXPECT_EQ(piped.out, "25100 1234 127.0.0.1:4000 /dumped i 7\n") << piped.err;
    // one CSV holds both, in the same columns
    r = cat({"--csv", capture_, dump});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")),
        "time,elapsed,port,sender,sender_port,timetag,address,types,value1,value2,value3,value4")
        << r.out;
    EXPECT_NE(
        r.out.find("\r\n1797751120.123456789,,25100,192.168.0.5,57120,,/joint,ifs,7,0.5,head,\r\n"), std::string::npos)
        << r.out;
    // The expected tail is 46 bytes long, including the line break before it, so the row must be
    // the last one. A dump record has no absolute time, so its time field is empty and elapsed is
    // filled.
    EXPECT_EQ(r.out.substr(r.out.size() - 46), "\r\n,1234,25100,127.0.0.1,4000,,/dumped,i,7,,,\r\n") << r.out;
    // --oscdump: the time received as the time tag, every value as received; b c m r cannot be
    // sent by oscsendfile as received, nor a malformed datagram
    r = cat({"--oscdump", capture_});
    EXPECT_EQ(r.status, 0) << r.err;
    // The fraction is the nanoseconds scaled to 2^32: .123456789 gives 0x1f9add37 and .4 gives
    // 0x66666666. Both messages from the bundle carry the time received, not the bundle's own tag
    // of .80000000.
    EXPECT_EQ(r.out,
        "eed1ffd0.1f9add37 /joint ifs 7 0.5 \"head\"\n"
        "eed1ffd0.33333333 /d dh 1234.5678901234567 -9223372036854775808\n"
        "eed1ffd0.66666666 /a i 1\n"
        "eed1ffd0.66666666 /b s \"x\"\n");
    // The two are the /b with blob, char, MIDI and colour, and the malformed datagram. Leaving
    // them out is reported but doesn't change the exit status.
    EXPECT_NE(r.err.find(": left out 2 messages that oscsendfile cannot read back"), std::string::npos) << r.err;
}

// A message as a dump records it and as a capture holds it: the same JSON but for the time
// key, and the same CSV columns but for the time and elapsed fields.
TEST_F(CatCapture, DumpAndCaptureShareOneSchema)
{
    // The literal is split after \xe9 because 'a' and 'd' are hexadecimal digits and would be read
    // as part of the escape.
    const std::string dump = dir_.write("same.oscdump",
        testsupport::dumpBytes("25100|1234|192.168.0.5|57120|/same|ifsc[i]TFNI|7|0.5|h\xe9"
                               "ad|A|2|~"));
    const std::string capture = dir_.file("same.pcap");
    ASSERT_EQ(testsupport::writeCapture(capture, {at(1, 25100, oscPacket([](auto& p) {
        p << osc::BeginMessage("/same") << 7 << 0.5f
          << "h\xe9"
             "ad"
          << 'A' << osc::BeginArray << 2 << osc::EndArray << true << false << osc::OscNil << osc::Infinitum
          << osc::EndMessage;
    }))}),
        "");
    // The part both JSON lines share. The byte 0xe9 is not valid UTF-8 here, so the string is
    // wrapped in a latin1 object instead of standing as a plain string.
    const std::string members = R"(,"port":25100,"sender":"192.168.0.5","sender_port":57120,"address":"/same",)"
                                R"("types":"ifsc[i]TFNI","args":[7,0.5,{"latin1":"h\u00e9ad"},{"char":65},[2],)"
                                R"(true,false,null,{"infinitum":true}]})"
                                "\n";
    auto r = cat({"--json", dump, capture});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"elapsed":1234)" + members + R"({"time":"2026-12-20T07:18:40.000000001Z")" + members);
    r = cat({"--csv", dump, capture});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string row = ",25100,192.168.0.5,57120,,/same,ifsc[i]TFNI,7,0.5,h\xe9"
                            "ad,A,2,true,false,nil,inf\r\n";
    // Skips the header row. The dump row has an empty time and then 1234; the capture row has its
    // time and then an empty elapsed field. Array brackets appear in the types but take no value
    // column.
    EXPECT_EQ(r.out.substr(r.out.find("\r\n") + 2), ",1234" + row + "1797751120.000000001," + row);
}

// pcap seconds are unsigned: the last second the format holds is in 2106, not 1969.
TEST_F(CatCapture, SecondsAreUnsigned)
{
    CapturedDatagram last = cases()[0].datagram;
    // Taken as a signed 32-bit number this would be -1, the second before 1970.
    last.seconds = 0xffffffffll;
    last.nanoseconds = 999999999;
    const std::string path = dir_.file("late.pcap");
    ASSERT_EQ(testsupport::writeCapture(path, {last}), "");
    auto r = cat({path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), "2106-02-07T06:28:15.999999999Z");
    r = cat({"--csv", path});
    EXPECT_NE(r.out.find("\r\n4294967295.999999999,,25100,"), std::string::npos) << r.out;
}

TEST_F(CatCapture, RecordCutShortIsReportedAndTheRestShown)
{
    CapturedDatagram cut = at(1, 25100, oscPacket([](auto& p) { p << osc::BeginMessage("/cut") << osc::EndMessage; }));
    // The message takes 12 bytes, 8 for the padded address and 4 for the empty type tags, so the
    // record claims 100 bytes and holds 12.
    cut.originalSize = 100;
    const std::string path = dir_.file("cut.pcap");
    ASSERT_EQ(testsupport::writeCapture(path, {cut, cases()[0].datagram}), "");
    auto r = cat({path});
    // The cut record makes the exit status 1, yet reading goes on and the next datagram is shown.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zentrel-cat: " + path + ": record 1: "), std::string::npos) << r.err;
    EXPECT_EQ(heads(r.out), std::vector<std::string>{"25100 /joint"});
    // Just the four-byte magic number without the rest of the 24-byte pcap file header: enough to
    // be recognized as a capture but not to be read.
    r = cat({dir_.write("empty.pcap", std::string("\xd4\xc3\xb2\xa1", 4))});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("empty.pcap: "), std::string::npos) << r.err;
}

}  // namespace
