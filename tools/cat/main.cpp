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
#include "DumpMerge.h"
#include "DumpReader.h"
#include "format.h"
#include "help.h"
#include "input_kind.h"
#include "output.h"
#include "shared_options.h"

using namespace zentrel;

namespace {

const char* const program = "zentrel-cat";

const char* const helpText = cat::catHelp;

enum class Format { Text, Json, Csv, Stats, Oscdump };

struct Options {
    Format format = Format::Text;
    dump::Filter filter;
    bool follow = false;
    std::vector<std::string> files;
};

std::string displayName(const std::string& path)
{
    return path == "-" ? "standard input" : path;
}

struct Source {
    std::string path, name;
    std::unique_ptr<dump::Reader> reader;
    dump::ElapsedUnwrapper unwrap;
    uint64_t leftOut = 0, leftOutShown = 0;  // --oscdump
    bool done = false;
};

class Cat {
public:
    Cat(const Options& o) : options(o), progress(program) { }

    int run()
    {
        sources.reserve(options.files.size());
        if (options.format == Format::Csv && !spool.open())
            return fail("cannot create a temporary file: " + std::string(std::strerror(errno)));
        for (const std::string& path : options.files) {
            sources.push_back(Source{path, displayName(path), nullptr, {}, 0, 0, false});
            firstPass(sources.back());
        }
        if (options.format == Format::Csv) {
            csvPadTo = spool.columns();
            if (!spool.writeTo(out))
                return fail("temporary file: " + std::string(std::strerror(errno)));
            spooling = false;
            out.flush();
            std::fflush(stdout);
        }
        while (options.follow && following()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (Source& s : sources)
                if (!s.done)
                    follow(s);
            out.flush();
            std::fflush(stdout);
        }
        return failed ? 1 : 0;
    }

private:
    int fail(const std::string& message)
    {
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        return 1;
    }

    void reportFor(const Source& s, const std::string& message)
    {
        progress.clear();
        out.flush();
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", program, s.name.c_str(), message.c_str());
    }

    void startSection(const Source& s)
    {
        if (options.format == Format::Stats && options.files.size() > 1)
            out.buf += (sections++ ? "\n" : "") + s.name + ":\n";
    }

    // A raw capture is read to its end at once, also with --follow.
    void firstPassCapture(Source& s)
    {
        s.done = true;
        std::FILE* file = nullptr;
        if (options.format == Format::Oscdump) {
            reportFor(s, "--oscdump reads dump files, not raw captures");
        } else if (options.format == Format::Csv && !spool.take(true)) {
            reportFor(s, "one CSV holds dump files or raw captures, not both");
        } else if (!(file = cli::openCapture(s.path))) {
            reportFor(s, std::strerror(errno));
        }
        if (!file) {
            failed = true;
            return;
        }
        cat::CaptureStats stats;
        cat::CaptureSink sink;
        sink.out = &out.buf;
        sink.maybeFlush = [this] { out.maybeFlush(); };
        sink.csvRow = [this](const std::string& row, size_t values) { spool.addRow(row, values); };
        sink.stats = &stats;
        sink.error = [&](const std::string& message) { reportFor(s, message); };
        const cat::CaptureFormat formats[]
            = {cat::CaptureFormat::Text, cat::CaptureFormat::Json, cat::CaptureFormat::Csv, cat::CaptureFormat::Stats};
        if (!cat::catCapture(file, formats[int(options.format)], options.filter, sink))
            failed = true;
        startSection(s);
        if (options.format == Format::Stats)
            stats.print(out.buf);
        out.flush();
        std::fflush(stdout);
    }

    void firstPass(Source& s)
    {
        if (cli::isCaptureFile(s.path)) {
            firstPassCapture(s);
            return;
        }
        if (options.format == Format::Csv && !spool.take(false)) {
            failed = true;
            s.done = true;
            reportFor(s, "one CSV holds dump files or raw captures, not both");
            return;
        }
        dump::Reader::Options o;
        o.follow = options.follow;
        s.reader = std::make_unique<dump::Reader>(o);
        std::string err;
        if (!s.reader->open(cli::dumpPath(s.path), err)) {
            failed = true;
            std::fprintf(stderr, "%s: %s: %s\n", program, s.name.c_str(), err.c_str());
            s.done = true;
            return;
        }
        if (!options.follow)
            progress.start(s.name, s.reader->size());
        cat::Stats stats;
        s.done = drain(s, &stats);
        progress.finish();
        startSection(s);
        if (options.format == Format::Stats)
            stats.print(out.buf);
        out.flush();
        std::fflush(stdout);
        if (s.done)
            s.reader.reset();
    }

    bool following() const
    {
        for (const Source& s : sources)
            if (!s.done)
                return true;
        return false;
    }

    void follow(Source& s)
    {
        s.done = drain(s, nullptr);
        if (!s.done && s.reader->truncated()) {
            out.flush();
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s: file truncated\n", program, s.name.c_str());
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
                failed = true;
                progress.clear();
                out.flush();
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %s: %s\n", program, s.name.c_str(), dump::describe(err).c_str());
                continue;
            }
            progress.update(s.reader->position());
            if (options.filter.accepts(rec))
                print(s, rec, stats);
            out.maybeFlush();
        }
    }

    void print(Source& s, const dump::Record& rec, cat::Stats* stats)
    {
        switch (options.format) {
        case Format::Text:
            cat::formatText(out.buf, rec);
            out.buf += '\n';
            break;
        case Format::Json:
            cat::formatJson(out.buf, rec);
            out.buf += '\n';
            break;
        case Format::Csv:
            if (spooling)
                spool.add(rec);
            else
                cat::formatCsv(out.buf, rec, csvPadTo);
            break;
        case Format::Oscdump: {
            int64_t ms = s.unwrap(rec.port, rec.elapsed);
            if (!cat::formatOscdump(out.buf, rec, ms < 0 ? ms + (int64_t(1) << 32) : ms))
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
        progress.clear();
        out.flush();
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: left out %llu message%s that oscsendfile cannot read back\n", program,
            s.name.c_str(), static_cast<unsigned long long>(s.leftOut - s.leftOutShown),
            s.leftOut - s.leftOutShown == 1 ? "" : "s");
        s.leftOutShown = s.leftOut;
    }

    const Options& options;
    cli::Progress progress;
    cat::Output out;
    std::vector<Source> sources;
    cat::CsvSpool spool;
    bool spooling = true;
    size_t csvPadTo = 0;
    int sections = 0;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv)
{
    enum { jsonOption = 1000, csvOption, statsOption, oscdumpOption };
    static const option longOptions[] = {
        {"json", no_argument, nullptr, jsonOption},
        {"csv", no_argument, nullptr, csvOption},
        {"stats", no_argument, nullptr, statsOption},
        {"oscdump", no_argument, nullptr, oscdumpOption},
        {"port", required_argument, nullptr, cli::portOption},
        {"address", required_argument, nullptr, cli::addressOption},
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
        case jsonOption:
            opt.format = Format::Json;
            ++formats;
            break;
        case csvOption:
            opt.format = Format::Csv;
            ++formats;
            break;
        case statsOption:
            opt.format = Format::Stats;
            ++formats;
            break;
        case oscdumpOption:
            opt.format = Format::Oscdump;
            ++formats;
            break;
        case 'f':
            opt.follow = true;
            break;
        default:
            if (auto status = cli::sharedOption(program, helpText, c, argv, opt.filter))
                return *status;
            break;
        }
    }
    if (formats > 1)
        return cli::usageError(program, "choose one of --json, --csv, --stats, --oscdump");
    if (opt.follow && opt.format == Format::Stats)
        return cli::usageError(program, "--stats cannot be combined with --follow");
    for (int i = optind; i < argc; ++i)
        opt.files.push_back(argv[i]);
    if (opt.files.empty())
        return cli::usageError(program, "no dump file given");

    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    return Cat(opt).run();
}
