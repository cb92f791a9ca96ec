// Output formats of zentrel-cat.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DumpRecord.h"
#include "OscTags.h"
#include "RecordingMerge.h"

namespace zentrel::cat {

// A CSV field, quoted when it holds , " CR or LF (or is empty and quoteEmpty).
void appendCsvField(std::string& out, std::string_view s, bool quoteEmpty);

// A CSV header line: the fixed columns, then value1 .. valueN, CR LF.
void appendCsvHeader(std::string& out, std::string_view columns, size_t valueColumns);

// Columns separated by two spaces, the first leftColumns left-aligned and the others right-aligned.
void appendTable(std::string& out, const std::vector<std::string>& header,
    const std::vector<std::vector<std::string>>& rows, size_t leftColumns);

// Messages per address, in the order of the addresses' bytes.
using AddressCounts = std::map<std::string, uint64_t, std::less<>>;

// What --stats prints: the table of ports (the port left-aligned), a blank line, then the
// table of addresses and their messages.
void appendStatsTables(std::string& out, const std::vector<std::string>& portHeader,
    const std::vector<std::vector<std::string>>& portRows, const AddressCounts& addresses);

// One line: port elapsed sender:port address [types values...]
void formatText(std::string& out, const dump::Record& r);

// The columns of a CSV row before its values, for dump records and raw captures alike: a dump
// row has no time and timetag, a capture row no elapsed.
inline constexpr std::string_view csvColumns = "time,elapsed,port,sender,sender_port,timetag,address,types";

// The visitor's at(k, value) then its member for the k-th type tag (see oscwire::visitTag), for
// each tag in order; value is the recorded one for the tags the dump keeps one of (i h f d c s),
// else an empty one. unknown() for a tag this system does not know.
struct TagValue : oscwire::IgnoreArguments {
    const dump::Value* value = nullptr;
    size_t index = 0;
    void at(size_t k, const dump::Value& v)
    {
        index = k;
        value = &v;
    }
    void unknown() { }
};
template <typename Visitor> void visitTags(const dump::Record& r, Visitor& visitor)
{
    static const dump::Value none;
    size_t next = 0;
    for (size_t k = 0; k < r.types.size(); ++k) {
        const char tag = r.types[k];
        const dump::Value& v = oscwire::tagHasValue(tag) && next < r.values.size() ? r.values[next++] : none;
        dump::ValueSource source(v);
        visitor.at(k, v);
        if (!oscwire::visitTag(tag, source, visitor))
            visitor.unknown();
    }
}

// One JSON object (no newline) in the message schema of zentrel-cat --help: "args" has one
// entry per tag, null for a tag whose value the dump does not keep (its position in "types"
// listed in "lost"); text that is not valid UTF-8 as {"latin1":..}.
void formatJson(std::string& out, const dump::Record& r);

// RFC 4180 rows ending in CR LF: csvColumns, then one value per tag but [ ], padded to
// valueColumns; returns the row's value count.
void formatCsvHeader(std::string& out, size_t valueColumns);
size_t formatCsv(std::string& out, const dump::Record& r, size_t valueColumns);

// Where, in the lines written so far, oscsendfile's reading leaves the type tags it uses
// for a line that has none: the column of the type tags of the last line that had them
// (oscsendfile 0.31 does not clear them), 0 before any. One per output.
struct OscdumpColumn {
    size_t types = 0;
};

// One line in the text format of liblo's oscdump, which oscsendfile reads
// back: "TTTTTTTT.FFFFFFFF address types values...", the time tag written from
// ms. f and d are written as recorded, s in double quotes, c as its byte and
// T F N I without a value (oscsendfile reads neither 'c' nor #T). A message
// without arguments has no types field, and as many spaces before its time tag
// as put the end of the time tag at column.types, where oscsendfile then finds
// an empty type string. Returns false, writing nothing, for a message
// oscsendfile cannot send as recorded: a tag other than i h f d s c T F N I,
// white space or NUL in the address, an s or a c value, or a line longer than
// oscsendfile reads.
bool formatOscdump(std::string& out, const dump::Record& r, int64_t ms, OscdumpColumn& column);

// oscsendfile splits a line at spaces and stops reading a line at a tab or CR: true when s has none.
bool oscdumpToken(std::string_view s);

// "TTTTTTTT.FFFFFFFF address[ types]values\n" for a time tag, values each with a space before it, and
// the spaces before it that column asks for a line without types. False, writing nothing, for an
// address oscsendfile cannot read or a line longer than it reads.
bool appendOscdumpLine(std::string& out, uint64_t timeTag, std::string_view address, std::string_view types,
    std::string_view values, OscdumpColumn& column);

// Per-port and per-address summary of one file.
class Stats {
public:
    void add(const dump::Record& r);
    void print(std::string& out) const;
    uint64_t messages() const { return messageCount; }

private:
    struct Port {
        uint64_t count = 0;
        int32_t firstRaw = 0, lastRaw = 0;
        int64_t first = 0, last = 0;
        int64_t maxGap = 0;
        int32_t gapFromRaw = 0;  // elapsed of the message before the largest gap
    };
    std::map<uint32_t, Port> ports;
    AddressCounts addresses;
    dump::ElapsedUnwrapper unwrap;
    uint64_t messageCount = 0;
};

}  // namespace zentrel::cat
