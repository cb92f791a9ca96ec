// zentrel-cat --help.
#include "help.h"

namespace zentrel::cat {

// The text starts right after the opening parenthesis, so that NAME is the first line and no blank
// one comes before it; the empty line before the closing parenthesis is part of the text and
// separates it from what is printed next. A const array at namespace scope is local to its source
// file unless declared extern, and extern with an initialiser is still a definition. The header
// declares the array without a size, so code that includes it cannot use sizeof and has to treat
// the text as a string ending in NUL.
extern const char helpName[] = R"(NAME
    zentrel-cat - print the messages of zentrel dump files and raw captures

)";

extern const char helpDescription[] = R"(DESCRIPTION
    Reads each dump FILE record by record, in constant memory, and prints
    every recorded OSC message in the order stored. A FILE named - is
    standard input. A FILE may also be a raw capture (see below).

    Text (default): one line per message, fields separated by spaces:
        port elapsed-ms sender:port address types values...
    e.g. 25100 1234 192.168.0.5:57120 /joint ifs 7 0.5 "head"
    s values are double-quoted and c values single-quoted, with C escapes
    (\n, \r, \t, \\, \", \0 and three-digit octal for other control bytes
    and bytes that are not printable UTF-8). An address is quoted the same
    way when it holds a space, a quote, a backslash or a non-ASCII byte.
    A message without arguments has no types field.

    JSON (--json): JSON Lines, one object per message, in one schema for
    dump files and raw captures:
        {"elapsed":1234,"port":25100,"sender":"192.168.0.5","sender_port":57120,
         "address":"/joint","types":"ifs","args":[7,0.5,"head"]}
    A dump record has "elapsed" (ms), a raw capture "time" (ISO 8601, UTC)
    in its place; the other keys are the same. "types" holds every tag;
    "args" one entry per tag in tag order: i and h as integers; f and d as
    numbers with a fraction or an exponent (7.0, -0.0, 1.23457e+06), or the
    strings "inf", "-inf", "nan" (a NaN other than the default one with
    its bits: nan(0x7fc00001)); s as a string; S {"symbol":..}; c
    {"char":code}; b {"blob":hex}; t {"ntp":..,"time":ISO}; r {"rgba":[4
    numbers]}; m {"midi":[4 numbers]}; T true; F false; N null; I
    {"infinitum":true}; [ ] as a nested array. A dump keeps no value of
    S b t r m: there such an entry is null and its position in "types"
    (from 0) is listed in "lost":[..], a key written only when there are
    such tags. Any string, address or type tag string that is not valid
    UTF-8 is written as {"latin1":"..."}, one character U+0000..U+00FF per
    byte (\u00XX but for printable ASCII): its original bytes are the
    Latin-1 encoding of that string.

    CSV (--csv): RFC 4180 with a header row, lines ending in CR LF, in one
    layout for dump files and raw captures:
        time,elapsed,port,sender,sender_port,timetag,address,types,value1,..,valueN
    A dump row leaves time and timetag empty, a raw capture row elapsed.
    One value per tag but [ ], in tag order: T F N I as true false nil inf;
    a value a dump does not keep (S b t r m) as an empty field. N is the
    largest value count in the selection (the rows wait in a temporary file
    until the end); shorter rows end in empty fields, and an empty s value
    is written as "". Fields hold the raw bytes. With --follow, N is taken
    from the records there at the start; a later row with more values has
    more fields.

    oscdump (--oscdump): the text format of liblo's oscdump, which liblo's
    oscsendfile reads back:
        00000001.3f7ced91 /joint ifs 7 0.5 "head"
    The time tag column is the elapsed time (seconds, then the fraction in
    units of 2^-32 s) for a dump record, and the NTP time it was received
    for a raw capture, on every message of a datagram (bundles flattened);
    there is no port column, so pick one with --port. f and d are written
    as recorded (from a raw capture: the shortest text that reads back to
    the same bits, so at full precision), s values in double quotes, c values
    as the bare byte and T F N I without a value, the forms oscsendfile
    reads. Messages that oscsendfile cannot send as recorded are left out
    and counted on standard error: tags S b t r m [ ], white space in the
    address, an s or a c value, lines over 1022 bytes, and a captured
    datagram that is not valid OSC. A message
    without arguments has no types field and, after a line with them, as
    many spaces before its time tag as oscsendfile 0.31 needs to read it
    with no arguments (it takes the types of such a line from the column
    where the last line with types had them).

    Raw captures (.pcap, told by their first bytes whatever the name; also
    pcapng and captures of tcpdump): one entry per UDP datagram, its OSC
    decoded in full, with the time it was received (UTC, nanoseconds), the
    port it was sent to and its sender:
        2026-12-20T07:18:40.123456789Z 25100 192.168.0.5:57120 /joint ifs 7 0.5 "head"
    An IPv6 sender is [2001:db8::5]:9000 (JSON "sender":"2001:db8::5"); a
    datagram sent to a multicast group shows the group with the port,
    239.1.2.3:25100 (JSON "group":"239.1.2.3" after "port").
    Every tag shows its value: f and d the shortest text that reads back to
    the same bits, S as "symbol", b <hex>, t NTP seconds.fraction in hex and
    (ISO time), r rgba(..) and m midi(..) with their four bytes in hex, T F N
    I as true false nil inf. A bundle is "#bundle TIMETAG" with each element
    on its own line below, indented two spaces per level. A datagram that is
    not valid OSC is "malformed: REASON at byte N: " and its bytes in hex.
    JSON and CSV: as for dump files above, with "time" (CSV: epoch seconds
    with nine decimals) and every value; a bundle is {"time":..,"port":..,
    "sender":..,"sender_port":..,"timetag":{"ntp","time"},"elements":[..]}
    with its messages and bundles nested the same way, a malformed datagram
    {.., "malformed":REASON,"offset":N,"hex":..}. In CSV each message is a
    row, bundles flattened, timetag the innermost bundle's (empty outside
    bundles); a malformed datagram is one row with its text in value1.
    --port takes the port sent to; with --address a datagram is shown whole
    when any message in it matches (in CSV and --stats only the matching
    messages count). --stats gives per port datagrams, messages, malformed
    ones, the first and last time, the rate, the largest gap in ms and the
    time it starts from. Records of other protocols are left out; a record
    that holds no whole UDP datagram (cut short, a fragment) is reported.
    TCP streams (zentrel --tcp --raw, or tcpdump of OSC over TCP) are put
    back together in sequence order and each OSC packet in them, framed by
    a 4-byte length or SLIP, is shown as a datagram, with the time of the
    segment that completed it; a stream without that framing is left out.
    Files are read one after the other, each in its stored order, dump
    files and raw captures in one output alike; --follow follows a pcap file
    as it is written (one that is still empty is waited for), and reads a
    pcapng file or a capture on a pipe to its end.

    Time: --from and --to take seconds after the first message of the
    input, whatever its kind: the first dump record read for dump records
    (by its elapsed field), the first datagram read for raw captures (by
    the time it was received). They used to take seconds of the elapsed
    field of a dump (since the recorder's start); --elapsed-from and
    --elapsed-to keep that selection, in ms of the elapsed field, for dump
    files only. For raw captures --from and --to also take an absolute time
    in ISO 8601 (2026-12-20T07:18:40.5Z; a zone such as +01:00; none: UTC).
    -c N stops after N messages shown (datagrams for a raw capture, a
    bundle counting once), --follow included. In text, a blob, the bytes
    after a message or a malformed datagram longer than --max-blob N bytes
    shows its first N bytes, then … (M bytes); N is 64 when standard
    output is a terminal, else all is shown.

    Damaged records are reported on standard error with the file, record
    number and byte offset; reading resumes at the next record that parses.
    A record cut short at the end of a file is reported the same way.

)";

// The codes match main and cli::finishOutput: 2 is returned when the command line cannot be
// parsed, and a failed write gives 1 whatever status the reading ended with. REASON is the
// strerror text of the first failure. In that message the quote stands before the parenthesis, so
// it does not end the raw string; the other way round it would. The address patterns are in single
// quotes so that the shell passes the * on instead of expanding it. The oscdump examples pick one
// port because that format has no port column, and the last example sends the file they write.
extern const char helpEnd[] = R"(EXIT STATUS
    0  every record was read
    1  a file could not be read, damaged records were skipped, or standard
       output could not be written ("write error: REASON")
    2  usage error

EXAMPLES
    zentrel-cat data/out_20260105090307.oscdump
    zentrel-cat --port 25100 --address '/joint/*' out_*.oscdump
    zentrel-cat --json out.oscdump | jq .args
    zentrel-cat --stats out.oscdump
    zentrel-cat --json --address '/joint/*' out.pcap
    zentrel-cat --from 2026-12-20T07:18:40Z --to 2026-12-20T07:19:00Z out.pcap
    zentrel-cat -c 10 --from 60 out.oscdump
    zentrel-cat --follow data/out_20260105090307.oscdump
    ssh host cat out.oscdump | zentrel-cat --csv - > out.csv
    zentrel-cat --oscdump --port 25100 out.oscdump > out.txt
    zentrel-cat --oscdump --port 25100 out.pcap > out.txt
    oscsendfile localhost 9000 out.txt
)";

}  // namespace zentrel::cat
