// zentrel-cat: prints the records of zentrel dump files.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_cat.h"
#include "cli.h"
#include "dump_filter.h"
#include "dump_merge.h"
#include "dump_reader.h"
#include "format.h"
#include "input_kind.h"
#include "shared_options.h"

using namespace zentrel;

namespace {

const char* const kProg = "zentrel-cat";

const char kHelp[] = R"(NAME
    zentrel-cat - print the messages of zentrel dump files

SYNOPSIS
    zentrel-cat [--json | --csv | --stats | --oscdump] [--port P]...
                [--address PATTERN]... [--follow] FILE...

DESCRIPTION
    Reads each dump FILE record by record, in constant memory, and prints
    every recorded OSC message in the order stored. A FILE named - is
    standard input.

    Text (default): one line per message, fields separated by spaces:
        port elapsed-ms sender:port address types values...
    e.g. 25100 1234 192.168.0.5:57120 /joint ifs 7 0.5 "head"
    s values are double-quoted and c values single-quoted, with C escapes
    (\n, \r, \t, \\, \", \0 and three-digit octal for other control bytes
    and bytes that are not printable UTF-8). An address is quoted the same
    way when it holds a space, a quote, a backslash or a non-ASCII byte.
    A message without arguments has no types field.

    JSON (--json): JSON Lines, one object per message:
        {"port":25100,"elapsed":1234,"sender":"192.168.0.5","sender_port":57120,
         "address":"/joint","types":"ifs","values":[7,0.5,"head"]}
    "types" holds every tag, including those with no recorded value
    (S b T F N I t r m [ ]). "values" holds one entry per tag i h f d c s,
    in tag order: i and h as integers; f and d as numbers with a fraction
    or an exponent (7.0, -0.0, 1.23457e+06), or the strings "inf", "-inf",
    "nan", "-nan"; s as a string; c as a one-character string whose code
    is the byte (U+0000..U+00FF). A string or address that is not valid
    UTF-8 is written with one character U+0000..U+00FF per byte (\u00XX
    from 0x80 up) and listed in "latin1" (the word "address" or the value's
    index): its original bytes are the Latin-1 encoding of the string.

    CSV (--csv): RFC 4180 with a header row, lines ending in CR LF:
        port,elapsed,sender,sender_port,address,types,value1,...,valueN
    N is the largest value count in the selection (the rows wait in a
    temporary file until the end); shorter rows end in empty fields, and an
    empty s value is written as "". Fields hold the raw bytes. With
    --follow, N is taken from the records there at the start; a later row
    with more values has more fields.

    oscdump (--oscdump): the text format of liblo's oscdump, which liblo's
    oscsendfile reads back:
        00000001.3f7ced91 /joint ifs 7 0.5 "head"
    The time tag column is the elapsed time (seconds, then the fraction in
    units of 2^-32 s); there is no port column, so pick one with --port.
    f and d are written as recorded, s values in double quotes, c values
    as the bare byte and T F N I without a value, the forms oscsendfile
    reads. Messages that oscsendfile cannot send as recorded are left out
    and counted on standard error: tags S b t r m [ ], white space in the
    address, an s or a c value, and lines over 1022 bytes. oscsendfile 0.31
    misreads a message without arguments that follows one with arguments.

    Damaged records are reported on standard error with the file, record
    number and byte offset; reading resumes at the next record that parses.
    A record cut short at the end of a file is reported the same way.

OPTIONS
    --json            print JSON Lines
    --csv             print CSV
    --oscdump         print liblo oscdump lines, for oscsendfile
    --stats           per port: messages, first and last elapsed ms, mean
                      rate, largest gap and the elapsed ms it starts from;
                      per address: messages
    --port P          only messages recorded on port P (repeatable)
    --address PATTERN only messages whose address matches the OSC address
                      pattern (? * [abc] [a-z] [!a-z] {foo,bar}); repeatable,
                      any match selects
    -f, --follow      after the end of the files, wait for more records
                      like tail -f; a cut last record is waited for; a file
                      that gets shorter is read again from its start
                      ("file truncated"); a pipe ends when it is closed
    -h, --help        print this help
    -V, --version     print the version

EXIT STATUS
    0  every record was read
    1  a file could not be read, or damaged records were skipped
    2  usage error

EXAMPLES
    zentrel-cat data/out_20260105090307.oscdump
    zentrel-cat --port 25100 --address '/joint/*' out_*.oscdump
    zentrel-cat --json out.oscdump | jq .values
    zentrel-cat --stats out.oscdump
    zentrel-cat --follow data/out_20260105090307.oscdump
    ssh host cat out.oscdump | zentrel-cat --csv - > out.csv
    zentrel-cat --oscdump --port 25100 out.oscdump > out.txt
    oscsendfile localhost 9000 out.txt
)";

enum class Format { Text, Json, Csv, Stats, Oscdump };

struct Options {
    Format format = Format::Text;
    dump::Filter filter;
    bool follow = false;
    std::vector<std::string> files;
};

struct Output {
    std::string buf;
    void flush()
    {
        if (!buf.empty())
            std::fwrite(buf.data(), 1, buf.size(), stdout);
        buf.clear();
    }
    void maybeFlush()
    {
        if (buf.size() >= (1u << 16))
            flush();
    }
};

std::string displayName(const std::string& path)
{
    return path == "-" ? "standard input" : path;
}

// CSV rows wait in a temporary file until the widest row is known, so that
// the input is read once: a pipe or a FIFO cannot be read twice.
class CsvSpool {
public:
    ~CsvSpool()
    {
        if (file_)
            std::fclose(file_);
    }
    bool open() { return (file_ = std::tmpfile()) != nullptr; }
    size_t columns() const { return columns_; }

    // A CSV holds dump records or raw capture datagrams, whichever comes first; false for the other.
    bool take(bool capture)
    {
        if (!kindSet_) {
            kindSet_ = true;
            capture_ = capture;
        }
        return capture_ == capture;
    }

    void add(const dump::Record& r)
    {
        row_.clear();
        cat::formatCsv(row_, r, 0);
        row_.resize(row_.size() - 2);
        addRow(row_, r.values.size());
    }

    // Each row is kept as its length, its value count and its bytes without the line end.
    void addRow(const std::string& row, size_t values)
    {
        const uint32_t head[2] = {uint32_t(row.size()), uint32_t(values)};
        columns_ = std::max(columns_, values);
        ok_ = ok_ && std::fwrite(head, sizeof head, 1, file_) == 1
            && std::fwrite(row.data(), 1, head[0], file_) == head[0];
    }

    // Writes the header and every row padded to the widest; false on an I/O error.
    bool writeTo(Output& out)
    {
        if (capture_)
            cat::formatCaptureCsvHeader(out.buf, columns_);
        else
            cat::formatCsvHeader(out.buf, columns_);
        if (!ok_ || std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
            return false;
        uint32_t head[2];
        while (std::fread(head, sizeof head, 1, file_) == 1) {
            row_.resize(head[0]);
            if (std::fread(row_.data(), 1, head[0], file_) != head[0])
                return false;
            out.buf += row_;
            out.buf.append(columns_ - head[1], ',');
            out.buf += "\r\n";
            out.maybeFlush();
        }
        return !std::ferror(file_);
    }

private:
    std::FILE* file_ = nullptr;
    std::string row_;
    size_t columns_ = 0;
    bool ok_ = true;
    bool kindSet_ = false, capture_ = false;
};

struct Source {
    std::string path, name;
    std::unique_ptr<dump::Reader> reader;
    dump::ElapsedUnwrapper unwrap;
    uint64_t leftOut = 0, leftOutShown = 0;  // --oscdump
    bool done = false;
};

class Cat {
public:
    Cat(const Options& o) : opt_(o), progress_(kProg) { }

    int run()
    {
        sources_.reserve(opt_.files.size());
        if (opt_.format == Format::Csv && !spool_.open())
            return fail("cannot create a temporary file: " + std::string(std::strerror(errno)));
        for (const std::string& path : opt_.files) {
            sources_.push_back(Source{path, displayName(path), nullptr, {}, 0, 0, false});
            firstPass(sources_.back());
        }
        if (opt_.format == Format::Csv) {
            csvPadTo_ = spool_.columns();
            if (!spool_.writeTo(out_))
                return fail("temporary file: " + std::string(std::strerror(errno)));
            spooling_ = false;
            out_.flush();
            std::fflush(stdout);
        }
        while (opt_.follow && following()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (Source& s : sources_)
                if (!s.done)
                    follow(s);
            out_.flush();
            std::fflush(stdout);
        }
        return failed_ ? 1 : 0;
    }

private:
    int fail(const std::string& message)
    {
        std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
        return 1;
    }

    void reportFor(const Source& s, const std::string& message)
    {
        progress_.clear();
        out_.flush();
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", kProg, s.name.c_str(), message.c_str());
    }

    void startSection(const Source& s)
    {
        if (opt_.format == Format::Stats && opt_.files.size() > 1)
            out_.buf += (sections_++ ? "\n" : "") + s.name + ":\n";
    }

    // A raw capture is read to its end at once, also with --follow.
    void firstPassCapture(Source& s)
    {
        s.done = true;
        std::FILE* file = nullptr;
        if (opt_.format == Format::Oscdump) {
            reportFor(s, "--oscdump reads dump files, not raw captures");
        } else if (opt_.format == Format::Csv && !spool_.take(true)) {
            reportFor(s, "one CSV holds dump files or raw captures, not both");
        } else if (!(file = cli::openCapture(s.path))) {
            reportFor(s, std::strerror(errno));
        }
        if (!file) {
            failed_ = true;
            return;
        }
        cat::CaptureStats stats;
        cat::CaptureSink sink;
        sink.out = &out_.buf;
        sink.maybeFlush = [this] { out_.maybeFlush(); };
        sink.csvRow = [this](const std::string& row, size_t values) { spool_.addRow(row, values); };
        sink.stats = &stats;
        sink.error = [&](const std::string& message) { reportFor(s, message); };
        const cat::CaptureFormat formats[] = {cat::CaptureFormat::Text, cat::CaptureFormat::Json,
            cat::CaptureFormat::Csv, cat::CaptureFormat::Stats};
        if (!cat::catCapture(file, formats[int(opt_.format)], opt_.filter, sink))
            failed_ = true;
        startSection(s);
        if (opt_.format == Format::Stats)
            stats.print(out_.buf);
        out_.flush();
        std::fflush(stdout);
    }

    void firstPass(Source& s)
    {
        if (cli::isCaptureFile(s.path)) {
            firstPassCapture(s);
            return;
        }
        if (opt_.format == Format::Csv && !spool_.take(false)) {
            failed_ = true;
            s.done = true;
            reportFor(s, "one CSV holds dump files or raw captures, not both");
            return;
        }
        dump::Reader::Options o;
        o.follow = opt_.follow;
        s.reader = std::make_unique<dump::Reader>(o);
        std::string err;
        if (!s.reader->open(s.path, err)) {
            failed_ = true;
            std::fprintf(stderr, "%s: %s: %s\n", kProg, s.name.c_str(), err.c_str());
            s.done = true;
            return;
        }
        if (!opt_.follow)
            progress_.start(s.name, s.reader->size());
        cat::Stats stats;
        s.done = drain(s, &stats);
        progress_.finish();
        startSection(s);
        if (opt_.format == Format::Stats)
            stats.print(out_.buf);
        out_.flush();
        std::fflush(stdout);
        if (s.done)
            s.reader.reset();
    }

    bool following() const
    {
        for (const Source& s : sources_)
            if (!s.done)
                return true;
        return false;
    }

    void follow(Source& s)
    {
        s.done = drain(s, nullptr);
        if (!s.done && s.reader->truncated()) {
            out_.flush();
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s: file truncated\n", kProg, s.name.c_str());
            s.reader->rewind();
            s.unwrap = dump::ElapsedUnwrapper();
            s.done = drain(s, nullptr);
        }
    }

    // Reads what the file holds now; true when it has ended.
    bool drain(Source& s, cat::Stats* stats)
    {
        dump::Record rec;
        dump::ReadError err;
        while (true) {
            auto st = s.reader->next(rec, err);
            if (st == dump::Reader::Status::End || st == dump::Reader::Status::Pending) {
                reportLeftOut(s);
                return st == dump::Reader::Status::End;
            }
            if (st == dump::Reader::Status::Error) {
                failed_ = true;
                progress_.clear();
                out_.flush();
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %s: %s\n", kProg, s.name.c_str(), dump::describe(err).c_str());
                continue;
            }
            progress_.update(s.reader->position());
            if (opt_.filter.accepts(rec))
                print(s, rec, stats);
            out_.maybeFlush();
        }
    }

    void print(Source& s, const dump::Record& rec, cat::Stats* stats)
    {
        switch (opt_.format) {
        case Format::Text:
            cat::formatText(out_.buf, rec);
            out_.buf += '\n';
            break;
        case Format::Json:
            cat::formatJson(out_.buf, rec);
            out_.buf += '\n';
            break;
        case Format::Csv:
            if (spooling_)
                spool_.add(rec);
            else
                cat::formatCsv(out_.buf, rec, csvPadTo_);
            break;
        case Format::Oscdump: {
            int64_t ms = s.unwrap(rec.port, rec.elapsed);
            if (!cat::formatOscdump(out_.buf, rec, ms < 0 ? ms + (int64_t(1) << 32) : ms))
                ++s.leftOut;
            break;
        }
        case Format::Stats:
            if (stats)
                stats->add(rec);
            break;
        }
    }

    void reportLeftOut(Source& s)
    {
        if (s.leftOut == s.leftOutShown)
            return;
        progress_.clear();
        out_.flush();
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: left out %llu message%s that oscsendfile cannot read back\n", kProg,
            s.name.c_str(), static_cast<unsigned long long>(s.leftOut - s.leftOutShown),
            s.leftOut - s.leftOutShown == 1 ? "" : "s");
        s.leftOutShown = s.leftOut;
    }

    const Options& opt_;
    cli::Progress progress_;
    Output out_;
    std::vector<Source> sources_;
    CsvSpool spool_;
    bool spooling_ = true;
    size_t csvPadTo_ = 0;
    int sections_ = 0;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    enum { kJson = 1000, kCsv, kStats, kOscdump };
    static const option longOptions[] = {
        {"json", no_argument, nullptr, kJson},
        {"csv", no_argument, nullptr, kCsv},
        {"stats", no_argument, nullptr, kStats},
        {"oscdump", no_argument, nullptr, kOscdump},
        {"port", required_argument, nullptr, cli::kPortOption},
        {"address", required_argument, nullptr, cli::kAddressOption},
        {"follow", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options opt;
    int formats = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":fhV", longOptions, nullptr)) != -1) {
        switch (c) {
        case kJson:
            opt.format = Format::Json;
            ++formats;
            break;
        case kCsv:
            opt.format = Format::Csv;
            ++formats;
            break;
        case kStats:
            opt.format = Format::Stats;
            ++formats;
            break;
        case kOscdump:
            opt.format = Format::Oscdump;
            ++formats;
            break;
        case 'f':
            opt.follow = true;
            break;
        default:
            if (auto status = cli::sharedOption(kProg, kHelp, c, argv, opt.filter))
                return *status;
            break;
        }
    }
    if (formats > 1)
        return cli::usageError(kProg, "choose one of --json, --csv, --stats, --oscdump");
    if (opt.follow && opt.format == Format::Stats)
        return cli::usageError(kProg, "--stats cannot be combined with --follow");
    for (int i = optind; i < argc; ++i)
        opt.files.push_back(argv[i]);
    if (opt.files.empty())
        return cli::usageError(kProg, "no dump file given");

    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    return Cat(opt).run();
}
