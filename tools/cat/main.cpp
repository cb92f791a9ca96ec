// zentrel-cat: prints the records of zentrel dump files.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "dump_filter.h"
#include "dump_reader.h"
#include "format.h"
#include "shared_options.h"

using namespace zentrel;

namespace {

const char* const kProg = "zentrel-cat";

const char kHelp[] = R"(NAME
    zentrel-cat - print the messages of zentrel dump files

SYNOPSIS
    zentrel-cat [--json | --csv | --stats] [--port P]... [--address PATTERN]...
                [--follow] FILE...

DESCRIPTION
    Reads each dump FILE record by record, in constant memory, and prints
    every recorded OSC message in the order stored.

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
    N is the largest value count in the selection (the files are read
    twice for this); shorter rows end in empty fields, and an empty s
    value is written as "". Fields hold the raw bytes.

    Damaged records are reported on standard error with the file, record
    number and byte offset; reading resumes at the next record that parses.
    A record cut short at the end of a file is reported the same way.

OPTIONS
    --json            print JSON Lines
    --csv             print CSV
    --stats           per port: messages, first and last elapsed ms, mean
                      rate, largest gap; per address: messages
    --port P          only messages recorded on port P (repeatable)
    --address PATTERN only messages whose address matches the OSC address
                      pattern (? * [abc] [a-z] [!a-z] {foo,bar}); repeatable,
                      any match selects
    -f, --follow      after the end of the files, wait for more records
                      like tail -f; a cut last record is waited for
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
)";

enum class Format { Text, Json, Csv, Stats };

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

class Cat {
public:
    Cat(const Options& o) : opt_(o), progress_(kProg) { }

    int run()
    {
        if (opt_.format == Format::Csv) {
            formatCsvHeaderForFiles();
        }
        std::vector<std::unique_ptr<dump::Reader>> readers;
        for (const std::string& path : opt_.files) {
            readers.push_back(std::make_unique<dump::Reader>(readerOptions()));
            dump::Reader& reader = *readers.back();
            std::string err;
            if (!reader.open(path, err)) {
                failed_ = true;
                std::fprintf(stderr, "%s: %s: %s\n", kProg, path.c_str(), err.c_str());
                readers.back().reset();
                continue;
            }
            if (!opt_.follow)
                progress_.start(path, reader.size());
            cat::Stats stats;
            drain(reader, path, &stats);
            progress_.finish();
            if (opt_.format == Format::Stats) {
                if (opt_.files.size() > 1)
                    out_.buf += (sections_++ ? "\n" : "") + path + ":\n";
                stats.print(out_.buf);
            }
            out_.flush();
            std::fflush(stdout);
            if (!opt_.follow)
                reader.close();
        }
        bool anyOpen = false;
        for (const auto& r : readers)
            anyOpen = anyOpen || r;
        while (opt_.follow && anyOpen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (size_t i = 0; i < readers.size(); ++i)
                if (readers[i])
                    drain(*readers[i], opt_.files[i], nullptr);
            out_.flush();
            std::fflush(stdout);
        }
        return failed_ ? 1 : 0;
    }

private:
    dump::Reader::Options readerOptions() const
    {
        dump::Reader::Options o;
        o.follow = opt_.follow;
        return o;
    }

    // Reads what the file holds now.
    void drain(dump::Reader& reader, const std::string& path, cat::Stats* stats)
    {
        dump::Record rec;
        dump::ReadError err;
        while (true) {
            auto st = reader.next(rec, err);
            if (st == dump::Reader::Status::End || st == dump::Reader::Status::Pending)
                return;
            if (st == dump::Reader::Status::Error) {
                failed_ = true;
                progress_.clear();
                out_.flush();
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %s: %s\n", kProg, path.c_str(), dump::describe(err).c_str());
                continue;
            }
            progress_.update(reader.position());
            if (!opt_.filter.accepts(rec))
                continue;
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
                cat::formatCsv(out_.buf, rec, csvColumns_);
                break;
            case Format::Stats:
                if (stats)
                    stats->add(rec);
                break;
            }
            out_.maybeFlush();
        }
    }

    // The CSV header needs the widest row first; errors wait for the real pass.
    void formatCsvHeaderForFiles()
    {
        dump::Record rec;
        dump::ReadError err;
        for (const std::string& path : opt_.files) {
            dump::Reader reader;
            std::string e;
            if (!reader.open(path, e))
                continue;
            progress_.start(path + " (columns)", reader.size());
            dump::Reader::Status st;
            while ((st = reader.next(rec, err)) != dump::Reader::Status::End) {
                if (st != dump::Reader::Status::Record)
                    continue;
                progress_.update(reader.position());
                if (opt_.filter.accepts(rec))
                    csvColumns_ = std::max(csvColumns_, rec.values.size());
            }
            progress_.finish();
        }
        cat::formatCsvHeader(out_.buf, csvColumns_);
    }

    const Options& opt_;
    cli::Progress progress_;
    Output out_;
    size_t csvColumns_ = 0;
    int sections_ = 0;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    enum { kJson = 1000, kCsv, kStats };
    static const option longOptions[] = {
        {"json", no_argument, nullptr, kJson},
        {"csv", no_argument, nullptr, kCsv},
        {"stats", no_argument, nullptr, kStats},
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
        return cli::usageError(kProg, "choose one of --json, --csv, --stats");
    if (opt.follow && opt.format == Format::Stats)
        return cli::usageError(kProg, "--stats cannot be combined with --follow");
    for (int i = optind; i < argc; ++i)
        opt.files.push_back(argv[i]);
    if (opt.files.empty())
        return cli::usageError(kProg, "no dump file given");

    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    return Cat(opt).run();
}
