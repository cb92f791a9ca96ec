/*
 * Defines the command line of the replay tool: its help texts, the table of its options, and the
 * rules between options. Each setter in the table judges one value, stores it in the CommandLine
 * and returns an empty string, or the reason it is refused. As options may come in any order,
 * setters do not look at each other's results; combinations are left to check().
 * parseCommandLine() hands table and check() to the shared parser, and helpText() builds the help
 * from the same table.
 */
#include "replay_cli.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cli.h"
#include "shared_options.h"
#include "time_range.h"

namespace zentrel::replay {

namespace {

// The help texts are raw strings, so the indentation and line breaks inside them are part of what
// the user reads; reindenting them changes the output.
const char helpName[] = R"(NAME
    zentrel-replay - send the messages of dump files and raw captures again

)";

const char helpDescription[] = R"(DESCRIPTION
    Sends every recorded message as one OSC datagram over UDP, by default to
    127.0.0.1 on the port it was recorded on, at the recorded timing. The
    files are streamed and merged by elapsed time; records a little out of
    order within a file are sorted too. Elapsed times of different ports are
    used as they are. A FILE named - is standard input (not with --loop).

    The values of the tags i h f d c s are sent as recorded (f and d parsed
    back from their recorded text); T F N I [ ] carry no value and are sent
    as their tags. The values of S b t r m were not recorded, so a message
    holding any of them is skipped and counted, unless --send-lossy is given.

    A FILE may be a raw capture (.pcap, told by its first bytes whatever the
    name; pcapng too). Each UDP datagram in it is sent as it was received,
    byte for byte (bundles and all), to the port it was sent to, at the time
    it was received relative to the first datagram of the captures; nothing
    is skipped as lossy. Datagrams that are not valid OSC are sent as they
    are too, since they were received that way. Several captures are merged
    by their absolute times; captures and dump files on one command line go
    by recorded time, elapsed ms for dumps and time since the first captured
    datagram for captures. For captures, --port takes the port sent to,
    and --address selects a datagram when any message in it (bundles
    searched through) matches.
    Records that hold no whole UDP datagram are skipped and counted: those
    of other protocols silently, damaged ones (cut short, fragments, bad
    IPv4 or UDP headers) also reported as zentrel-cat reports them, with the
    file and record number, and the exit status is then 1. The good
    datagrams before and after a damaged record are sent all the same, as
    the good records of a damaged dump file are.

    While it runs and standard error is a terminal, one line there shows the
    messages sent and the recorded time reached, of the total when the files
    are regular files. At the end a summary line on standard error tells how many messages were
    sent and how many were skipped, and why. Damaged records are reported
    with the file, record number and byte offset and left out.

    Time: --from and --to take seconds after the first message of the
    input, whatever its kind (the first in the merged order, selected or
    not); the first message selected is sent at once. They used to take
    seconds of the elapsed field of a dump (since the recorder's start);
    --elapsed-from and --elapsed-to keep that selection, in ms of the
    elapsed field, for dump files only. For raw captures --from and --to
    also take an absolute time in ISO 8601 (2026-12-20T07:18:40.5Z; a zone
    such as +01:00; none: UTC).

    A captured bundle keeps its recorded time tags, which a receiver that
    schedules by them takes for late ones. With --retime each is moved as
    the datagram's send time is: a tag T of a datagram received at R and
    sent at S becomes S + (T - R) / speed (with --asap: S + T - R), in
    bundles nested at any depth; "immediately" (1) stays so. S is the
    scheduled send time on the wall clock. Dump records hold no bundles.

    Ports: a message goes to the port it was recorded on plus --port-offset,
    unless --port-map maps that port (the offset is then not added), and
    to the --to-port port whatever the others say.

    With --tcp every message goes over TCP instead, to the same host and
    ports: one connection for each connection recorded (for a dump, for each
    sender, sender port and port), opened when its first message is due and
    ended after the last, so that the messages of each connection arrive in
    their order. A capture's packets of TCP streams are sent in the framing
    they were recorded in (a 4-byte length, or SLIP); a dump's messages and a
    capture's UDP datagrams in the framing of --framing, length by default.
    Without --tcp, packets of TCP streams go as UDP datagrams; those longer
    than a UDP datagram can carry are skipped and counted as too large.

    With --dry-run nothing is sent: no socket is opened and nothing waits.
    Standard output gets one line per datagram that would be sent, in send
    order, after the same selection as a real run (--from --to --port
    --address --speed --asap --host --port-offset --port-map --to-port
    --send-lossy):
        TIME ms  HOST:PORT  SIZE bytes  WHAT
    TIME is the send time after the first datagram (three decimals; 0 with
    --asap), HOST:PORT the destination, SIZE the datagram's size. WHAT is
    the message's address and type tags (",if") for a dump record, and the
    address of the first message for a captured datagram ("#bundle" for a
    bundle without messages, "malformed" when it is not valid OSC). The
    summary line on standard error counts the datagrams listed as sent.

)";

// Statuses 0 and 1 are those run() returns; 2 is for a command line that is refused. In the
// example with two --port-map options and an offset of 1000, messages of 25100 and 25101 go to
// 9000 and 9001, while one of 25102 matches no mapping and goes to 26102.
const char helpEnd[] = R"(EXIT STATUS
    0  every message was read and the selected ones sent or counted as skipped
    1  a file could not be read in full (damaged records, in dumps or
       captures), a send failed, or standard output could not be written
    2  usage error

EXAMPLES
    zentrel-replay data/out_20260105090307.oscdump
    zentrel-replay --host 192.168.0.20 --port-offset 1000 --speed 2 out.oscdump
    zentrel-replay --asap --port 25100 out_1.oscdump out_2.oscdump
    zentrel-replay --loop --address '/joint/*' out.oscdump
    zentrel-replay --from 60 --to 90 --loop --loop-gap 2000 out.oscdump
    zentrel-replay --elapsed-from 60000 --elapsed-to 90000 out.oscdump
    zentrel-replay --from 2026-12-20T07:18:40Z --to 2026-12-20T07:19:00Z out.pcap
    ssh host cat out.oscdump | zentrel-replay -
    zentrel-replay --port-offset 1000 --loop out_20260105090307.pcap
    zentrel-replay --to-port 9000 out.pcap
    zentrel-replay --retime --speed 2 out.pcap
    zentrel-replay --port-map 25100=9000 --port-map 25101=9001 --port-offset 1000 out.pcap
    zentrel-replay --dry-run --from 10 --to 20 --port 25100 out.oscdump
    zentrel-replay --multicast 239.1.2.3 --ttl 4 out.oscdump
    zentrel-replay --host ::1 out.pcap
)";

// The range lets an offset reach from one end of the port numbers to the other, but does not make
// the sum a valid port: 60000 with an offset of 10000 gives 70000. destination() returns such a
// number as it is, so it has to be tested for each message, not here.
std::string setPortOffset(CommandLine& line, const std::string& value)
{
    int64_t n;
    if (!cli::parseInt(value.c_str(), -65535, 65535, n))
        return "invalid port offset '" + cli::escapeControlChars(value) + "'";
    // The range check above makes the narrowing to int lossless.
    line.opt.portOffset = int(n);
    return std::string();
}

std::string setSpeed(CommandLine& line, const std::string& value)
{
    // scheduleNs() and scaleNs() divide by the speed, so 0 is refused; a negative speed would have
    // every positive time clamped to 0 there. The number is parsed straight into opt.speed, so the
    // options are not to be used after a refusal.
    if (!cli::parseDouble(value.c_str(), line.opt.speed) || line.opt.speed <= 0)
        return "invalid speed '" + cli::escapeControlChars(value) + "' (a number > 0)";
    // Kept apart from the value, because --speed 1 equals the default and check() still has to
    // know that it was given.
    line.speedGiven = true;
    return std::string();
}

// The upper limit of 86400000 ms is one day, which also keeps the conversion to int64_t lossless.
std::string setLoopGap(CommandLine& line, const std::string& value)
{
    uint64_t ms;
    if (!cli::parseUint(value.c_str(), 86400000, ms))
        return "invalid loop gap '" + cli::escapeControlChars(value) + "' (ms, up to 86400000)";
    line.opt.loopGapMs = int64_t(ms);
    // A gap of 0 is also the default, so the value alone could not tell check() that the option
    // was used.
    line.loopGapGiven = true;
    return std::string();
}

// Gives flag options the same result type as setters that can fail, so that a table row needs just
// one expression. A flag given twice stays true.
std::string set(bool& flag)
{
    flag = true;
    return std::string();
}

// Files are kept in the order given and are not opened here, so a missing file is no usage error
// at this point. A lone - is stored like a name, and check() looks for it when --loop is set.
std::string addFile(CommandLine& line, const std::string& value)
{
    line.files.push_back(value);
    return std::string();
}

// Shared by the rows of --speed and --asap. The refusal of the two together, with its message, is
// in check(), so the number and that test have to be kept in step.
constexpr int paceGroup = 1;
// Shared by --host and --multicast, which check() refuses together in the same way.
constexpr int targetGroup = 2;

// Passed as a template argument to cli::timeRangeOptions, which lets the shared time range rows
// reach the range inside this tool's CommandLine. It returns a reference, since a copy would lose
// what they set.
cli::TimeRange& rangeOf(CommandLine& line)
{
    return line.opt.range;
}

// The rows come in four parts: the target and pace options, the shared time range options, the
// tool's remaining options, and the shared ending ones. The setters capture nothing and work on
// the CommandLine passed in, so the constant table holds no state of a parse. It is built during
// static initialization, so parseCommandLine() and helpText() must not be called from the
// initializers of other globals, which may run earlier.
const cli::OptionTable<CommandLine> options({program, "FILE...", true, true, true},
    cli::joinRows<CommandLine>(
        {
            {0, "host", "HOST", "send to HOST (IPv4 or IPv6 address, or name; default\n127.0.0.1)", false,
                [](CommandLine& line, const std::string& value) {
                    // Kept as text; no name is looked up while parsing, so a host that cannot be
                    // resolved is not reported as a bad option here.
                    line.host = value;
                    return std::string();
                },
                false, targetGroup},
            {0, "multicast", "GROUP",
                "send to the multicast GROUP (239.1.2.3, ff15::1) in\nplace of a host, through the interface the "
                "routing\ntable picks",
                false,
                [](CommandLine& line, const std::string& value) {
                    // Whether the text names a multicast group is not tested here;
                    // setMulticastTarget() is the function that decides that. check() only asks
                    // whether the option was given.
                    line.multicast = value;
                    return std::string();
                },
                false, targetGroup},
            {0, "ttl", "N", "with --multicast, how many hops its datagrams may\ntravel (0-255; default 1)", false,
                [](CommandLine& line, const std::string& value) {
                    // Parsed as unsigned, so -1, which Options::ttl uses for the system's own
                    // setting, cannot be entered.
                    uint64_t n;
                    if (!cli::parseUint(value.c_str(), 255, n))
                        return "invalid ttl '" + cli::escapeControlChars(value) + "' (0-255)";
                    // 0 is a valid value and differs from the -1 of an option not given.
                    line.opt.ttl = int(n);
                    return std::string();
                }},
            {0, "port-offset", "N", "add N to every recorded port that --port-map does\nnot map (may be negative)",
                false, setPortOffset},
            {0, "port-map", "A=B", "send what was recorded on port A to port B\n(repeatable)", false,
                [](CommandLine& line, const std::string& value) { return addPortMapping(line.opt.remap, value); },
                true},
            {0, "to-port", "P", "send everything to port P, whatever --port-map and\n--port-offset say", false,
                [](CommandLine& line, const std::string& value) { return setToPort(line.opt.remap, value); }},
            {0, "speed", "X", "play X times as fast (X > 0; default 1)", false, setSpeed, false, paceGroup},
            {0, "asap", nullptr, "send as fast as possible, without waiting", false,
                [](CommandLine& line, const std::string&) { return set(line.opt.asap); }, false, paceGroup},
        },
        cli::timeRangeOptions<CommandLine, rangeOf>(),
        {
            {0, "loop", nullptr, "start again after the last message, until interrupted", false,
                [](CommandLine& line, const std::string&) { return set(line.opt.loop); }},
            {0, "loop-gap", "MS", "with --loop, wait MS milliseconds between passes", false, setLoopGap, false, 0,
                true},
            {0, "port", "P", "only messages recorded on port P (repeatable)", false,
                [](CommandLine& line, const std::string& value) { return cli::addPort(line.opt.filter, value); }, true},
            {0, "address", "PATTERN",
                "only messages whose address matches the OSC address\npattern (? * [abc] [a-z] [!a-z] {foo,bar}); "
                "repeatable",
                false,
                [](CommandLine& line, const std::string& value) { return cli::addPattern(line.opt.filter, value); },
                true},
            {0, "retime", nullptr,
                "move the time tags of captured bundles (nested ones\ntoo) as their send times are moved: each keeps "
                "its\n"
                "distance to the time received, divided by --speed,\nfrom the time sent; 'immediately' stays so",
                false, [](CommandLine& line, const std::string&) { return set(line.opt.retime); }},
            {0, "send-lossy", nullptr,
                "send messages with S b t r m anyway, with an empty\nsymbol or blob, time tag 1 (immediately), rgba 0, "
                "midi 0",
                false, [](CommandLine& line, const std::string&) { return set(line.opt.sendLossy); }},
            {0, "tcp", nullptr,
                "send over TCP instead of UDP: one connection per\nrecorded connection (for a dump: per sender, its "
                "port\n"
                "and the port), each packet framed as it was recorded,\nor as --framing says",
                false, [](CommandLine& line, const std::string&) { return set(line.opt.tcp); }},
            {0, "framing", "F",
                "with --tcp, how a dump's messages and a capture's UDP\ndatagrams are framed: length (a 4-byte length "
                "before\neach packet, the default) or slip",
                false,
                [](CommandLine& line, const std::string& value) {
                    // The match is exact, so "SLIP" or an empty value is refused and the framing
                    // stays as it was.
                    if (value == "length")
                        line.opt.framing = oscwire::StreamFramer::Framing::length;
                    else if (value == "slip")
                        line.opt.framing = oscwire::StreamFramer::Framing::slip;
                    else
                        return "invalid framing '" + cli::escapeControlChars(value) + "' (length or slip)";
                    // length is the default as well, so check() needs this flag to notice
                    // --framing length without --tcp.
                    line.framingGiven = true;
                    // Written as std::string() because the lambda's return type is deduced: a
                    // plain "" would disagree with the std::string of the refusal above and not
                    // compile.
                    return std::string();
                }},
            {0, "dry-run", nullptr,
                "list what would be sent, one line per datagram, and\nsend nothing: no socket, no waiting", false,
                [](CommandLine& line, const std::string&) { return set(line.dryRun); }},
            {0, "timing-report", nullptr,
                "at the end, print the send-time error against the\nschedule (median, 99th percentile, maximum)", false,
                [](CommandLine& line, const std::string&) { return set(line.timing); }},
        },
        cli::endingOptions<CommandLine>()),
    addFile);

// What the options cannot tell one by one.
std::string check(const CommandLine& line)
{
    // Rules are tried in order and the first one broken is reported, so a line that breaks several
    // shows one reason at a time. For example, --dry-run --loop - is refused for --dry-run with
    // --loop, before standard input is considered.
    const Options& opt = line.opt;
    // Tests that --speed was given, not its value, so --speed 1 --asap is refused too.
    if (line.speedGiven && opt.asap)
        return "--speed and --asap exclude each other";
    if (const std::string why = opt.range.check(); !why.empty())
        return why;
    // A loop goes on until interrupted and a dry run does not wait, so the listing would have no
    // end.
    if (line.dryRun && opt.loop)
        return "--dry-run and --loop exclude each other";
    // A dry run sends nothing and does not wait, so there is no send time to compare with the
    // schedule.
    if (line.dryRun && line.timing)
        return "--dry-run and --timing-report exclude each other";
    if (line.framingGiven && !opt.tcp)
        return "--framing needs --tcp";
    // --loop-gap 0 without --loop is refused too, as it was given even though it changes nothing.
    if (line.loopGapGiven && !opt.loop)
        return "--loop-gap needs --loop";
    if (line.host && line.multicast)
        return "--host and --multicast exclude each other";
    // Values from 0 up mean that --ttl was given, so --ttl 0 without --multicast is caught as
    // well.
    if (opt.ttl >= 0 && !line.multicast)
        return "--ttl needs --multicast";
    if (line.files.empty())
        return "no dump file given";
    // Each pass reads the input anew, which standard input does not allow. The whole list is
    // searched, so a - among ordinary files is found too.
    if (opt.loop && std::find(line.files.begin(), line.files.end(), "-") != line.files.end())
        return "--loop cannot read standard input again";
    return std::string();
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv)
{
    // check is passed as a function beside the table, so the rules between options reach the
    // shared parser together with the setters.
    return cli::parseToolLine(options, program, argc, argv, check);
}

std::string helpText()
{
    // Uses the table that parsing uses, so the text and argument name in an option's row serve
    // both, and a new row needs no second list.
    return cli::toolHelpText(options, helpName, helpDescription, helpEnd);
}

}  // namespace zentrel::replay
