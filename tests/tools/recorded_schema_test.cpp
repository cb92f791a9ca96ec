// One table of messages recorded by the real recorder to a dump and a raw capture at once:
// zentrel-cat describes each message alike from both files, and the capture's --oscdump lines,
// sent by liblo's oscsendfile into a second recording, come back at full precision.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::AppProcess;
using testsupport::Packet;
using testsupport::TempDir;

namespace {

const std::string kCat = ZENTREL_CAT_PATH;

// A recorder with --raw on data ports base + 100 and base + 101, control base + 50.
class Recorder {
public:
    explicit Recorder(int base) : base(base) { }
    int port(int index) const { return base + 100 + index; }

    // Starts recording; false with the reason in why.
    bool start(std::string& why)
    {
        testsupport::writeFile(app.dataDir() + "/configuration.xml", testsupport::configuration(base + 50, base, 1, 1));
        app.start({"--raw"});
        if (!testsupport::waitFor(
                [&] {
                    return testsupport::udpPortsBound(app.pid(), {base + 50, port(0), port(1)});
                },
                10s)) {
            why = "ports not bound: " + app.stderrText();
            return false;
        }
        Packet p;
        *p << osc::BeginMessage("/START") << osc::EndMessage;
        testsupport::UdpSender().send(base + 50, p.bytes());
        if (!testsupport::waitFor([&] { return app.saidOnStderr("zentrel: recording to "); }, 5s)) {
            why = "not recording: " + app.stderrText();
            return false;
        }
        return true;
    }
    // Ends the recording; the paths of its dump and capture, or "" when not one of each.
    std::pair<std::string, std::string> stop()
    {
        EXPECT_EQ(app.terminate(), 0) << app.stderrText();
        const auto dumps = testsupport::listFiles(app.dataDir(), ".oscdump");
        const auto pcaps = testsupport::listFiles(app.dataDir(), ".pcap");
        if (dumps.size() != 1 || pcaps.size() != 1)
            return {};
        return {app.dataDir() + "/" + dumps[0], app.dataDir() + "/" + pcaps[0]};
    }

    TempDir dir;
    AppProcess app{dir};

private:
    int base;
};

// Every tag, nested bundles, extreme reals, text that is not UTF-8, a malformed datagram.
std::vector<std::string> table()
{
    std::vector<std::string> t;
    auto add = [&](auto build) {
        Packet p;
        build(*p);
        t.push_back(p.bytes());
    };
    add([](auto& p) {
        p << osc::BeginMessage("/every/tag") << 7 << osc::int64(-1234567890123LL) << 1234.5678f << 0.10000000000000001
          << 'A' << osc::RgbaColor(0x11223344) << osc::MidiMessage(0x90407F00) << osc::TimeTag(0x0123456789ABCDEFULL)
          << "text" << osc::Symbol("sym") << osc::Blob("\x01\x02\x03", 3) << true << false << osc::OscNil
          << osc::Infinitum << osc::BeginArray << 1 << "in" << osc::EndArray << osc::EndMessage;
    });
    add([](auto& p) {
        p << osc::BeginMessage("/reals") << 1234.5678901234567 << 2.2250738585072014e-308 << -1.7976931348623157e308
          << 16777217.0f << 1234.5678f << 16777216.0f << -0.0 << osc::EndMessage;
    });
    add([](auto& p) {
        p << osc::BeginBundle(0xeed1ffd080000000ULL) << osc::BeginMessage("/b/one") << 1 << osc::EndMessage
          << osc::BeginBundleImmediate << osc::BeginMessage("/b/two") << 2.5f << 0.1f << osc::EndMessage
          << osc::EndBundle << osc::BeginMessage("/b/three") << "x" << osc::EndMessage << osc::EndBundle;
    });
    add([](auto& p) { p << osc::BeginMessage("/noargs") << osc::EndMessage; });
    add([](auto& p) {
        p << osc::BeginMessage("/text") << "caf\xe9"
          << "tab\there" << osc::EndMessage;
    });
    add([](auto& p) {
        p << osc::BeginMessage("/neg") << int32_t(INT32_MIN) << -std::numeric_limits<float>::infinity()
          << osc::int64(INT64_MAX) << true << osc::EndMessage;
    });
    t.push_back(std::string("/bad\0\0\0\0,i\0\0\0\0\0", 13));
    return t;
}

// Records the table on the recorder's first port; the dump and capture paths.
std::pair<std::string, std::string> record(Recorder& r, const std::vector<std::string>& datagrams)
{
    std::string why;
    if (!r.start(why)) {
        ADD_FAILURE() << why;
        return {};
    }
    testsupport::UdpSender sender;
    for (const std::string& d : datagrams)
        sender.send(r.port(0), d);
    std::this_thread::sleep_for(300ms);
    return r.stop();
}

// Flattens zentrel-cat --json of a capture and of a dump into one message per line, and checks
// them against each other: argv[1] the capture's, argv[2] the dump's, argv[3] "schema" or
// "values" (the dump file is then a second capture, whose values must be the same bits).
const char kCheck[] = R"(import json, math, sys
def flat(path):
    out = []
    for line in open(path, encoding='utf-8'):
        row = json.loads(line)
        if 'malformed' in row:
            out.append(dict(row))
            continue
        top = {k: row[k] for k in ('time', 'port', 'sender', 'sender_port', 'elapsed') if k in row}
        stack = [row]
        while stack:
            e = stack.pop(0)
            if 'elements' in e:
                stack[0:0] = e['elements']
            else:
                m = dict(top)
                m.update(e)
                out.append(m)
    return out
def same6(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return float('%.6g' % a) == b or (math.isnan(a) and math.isnan(b))
capture, other, mode = flat(sys.argv[1]), flat(sys.argv[2]), sys.argv[3]
if mode == 'schema':
    good = [m for m in capture if 'malformed' not in m]
    assert len(capture) - len(good) == 1, capture
    assert [m['address'] for m in good] == [m['address'] for m in other], (good, other)
    for c, d in zip(good, other):
        assert set(c) - {'time'} == set(d) - {'elapsed', 'lost'}, (c, d)
        assert 'time' in c and 'elapsed' in d and 'time' not in d and 'elapsed' not in c, (c, d)
        assert c['types'] == d['types'] and len(c['args']) == len(d['args']), (c, d)
        lost = set(d.get('lost', []))
        for k, (a, b) in enumerate(zip(c['args'], d['args'])):
            if k in lost:
                assert b is None, (k, d)
            elif c['types'][k] in 'fd':
                assert same6(a, b), (k, a, b, d)
            else:
                assert a == b, (k, a, b, d)
else:
    sent = {m['address']: m for m in capture if 'malformed' not in m}
    back = [m for m in other if 'malformed' not in m]
    assert sorted(m['address'] for m in back) == sorted(mode.split(',')), back
    for m in back:
        assert m['types'] == sent[m['address']]['types'], (m, sent[m['address']])
        assert m['args'] == sent[m['address']]['args'], (m, sent[m['address']])
print('ok')
)";

TEST(RecordedSchema, DumpAndCaptureOfOneRecordingDescribeEachMessageAlike)
{
    Recorder recorder(22000);
    const auto [dump, pcap] = record(recorder, table());
    ASSERT_FALSE(dump.empty()) << recorder.app.stderrText();
    TempDir work;
    const auto fromPcap = testsupport::run({kCat, "--json", pcap}, work.path());
    const auto fromDump = testsupport::run({kCat, "--json", dump}, work.path());
    ASSERT_EQ(fromPcap.status, 0) << fromPcap.err;
    ASSERT_EQ(fromDump.status, 0) << fromDump.err;
    work.write("c.jsonl", fromPcap.out);
    work.write("d.jsonl", fromDump.out);
    work.write("check.py", kCheck);
    const auto checked = testsupport::run(
        {"python3", work.file("check.py"), work.file("c.jsonl"), work.file("d.jsonl"), "schema"}, work.path());
    EXPECT_EQ(checked.out, "ok\n") << checked.err << fromPcap.out << fromDump.out;
}

// The capture's --oscdump lines, sent again by oscsendfile into a second recording: the values
// of every message it can send arrive as the same bits.
TEST(RecordedSchema, OscdumpOfACaptureThroughOscsendfileKeepsFullPrecision)
{
    ASSERT_EQ(testsupport::run({"sh", "-c", "command -v oscsendfile"}, "/").status, 0)
        << "oscsendfile missing: make test installs liblo-tools";
    Recorder first(22200);
    const auto [dump, pcap] = record(first, table());
    ASSERT_FALSE(pcap.empty()) << first.app.stderrText();
    TempDir work;
    const auto lines = testsupport::run({kCat, "--oscdump", pcap}, work.path());
    EXPECT_EQ(lines.status, 0) << lines.err;
    // /every/tag (b t r m S [ ]), /text (a tab) and the malformed datagram cannot be sent
    EXPECT_NE(lines.err.find(": left out 3 messages that oscsendfile cannot read back"), std::string::npos)
        << lines.err;
    const std::string txt = work.write("m.txt", lines.out);

    Recorder second(22300);
    std::string why;
    ASSERT_TRUE(second.start(why)) << why;
    const auto sent
        = testsupport::run({"oscsendfile", "127.0.0.1", std::to_string(second.port(0)), txt}, work.path(), 10000);
    EXPECT_EQ(sent.status, 0) << sent.err;
    std::this_thread::sleep_for(300ms);
    const auto [dump2, pcap2] = second.stop();
    ASSERT_FALSE(pcap2.empty()) << second.app.stderrText();

    const auto original = testsupport::run({kCat, "--json", pcap}, work.path());
    const auto again = testsupport::run({kCat, "--json", pcap2}, work.path());
    work.write("c.jsonl", original.out);
    work.write("r.jsonl", again.out);
    work.write("check.py", kCheck);
    const auto checked = testsupport::run({"python3", work.file("check.py"), work.file("c.jsonl"), work.file("r.jsonl"),
                                              "/reals,/b/one,/b/two,/b/three,/noargs,/neg"},
        work.path());
    EXPECT_EQ(checked.out, "ok\n") << checked.err << lines.out << again.out;
}

}  // namespace
