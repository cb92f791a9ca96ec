/*
 * Reads every input in command-line order, tells captures from dumps and prints the selected
 * records in the chosen format. With follow, run then polls the unfinished sources every 100 ms
 * until none is left, the selection is full, output fails or a file is refused. Both kinds of
 * record fill one output buffer: captures through the callbacks of a CaptureSink, dumps through
 * print. CSV rows are first spooled, because the padding depends on all of them, and go straight
 * out once writeCsv has run. Each source passes through start before a reader exists, and one
 * selection counts across all files.
 */
#include "cat.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "capture_cat.h"
#include "CaptureFollower.h"
#include "cli.h"
#include "RecordingMerge.h"
#include "DumpReader.h"
#include "format.h"
#include "input_kind.h"
#include "OptionTable.h"
#include "output.h"
#include "selection.h"

namespace zentrel::cat {
namespace {

// Goes into diagnostics and section headings, so a path is escaped first.
std::string displayName(const std::string& path)
{
    return path == "-" ? "standard input" : cli::escapeName(path);
}

// False for standard input, a path that cannot be examined and anything but a regular file. The
// size is written only when the result is true, so callers set it beforehand.
bool regularFile(const std::string& path, off_t* size = nullptr)
{
    struct stat st;
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = st.st_size;
    return true;
}

// Its first four bytes tell a capture from a dump.
constexpr off_t kindBytes = 4;

// One input and what must survive between polls. At most one of reader and capture is set; both
// stay null while the source waits, and for a capture read in one go. Once done is set, run no
// longer polls it.
struct Source {
    std::string path, name;
    enum class Kind { Waiting, Dump, Capture } kind = Kind::Waiting;
    std::unique_ptr<dump::Reader> reader;
    std::unique_ptr<dump::CaptureFollower> capture;  // a capture followed
    dump::ElapsedUnwrapper unwrap;
    // Total of messages left out, and how much of it has been reported; a report gives just the
    // difference.
    uint64_t leftOut = 0, leftOutShown = 0;  // --oscdump
    bool done = false;
};

class Cat {
public:
    Cat(const char* prog, const Options& o) : program(prog), options(o), progress(prog), selection(o) { }

    // Returns 2 for a usage error, else 1 if anything failed, else 0. One bad file does not stop
    // the others.
    int run()
    {
        sources.reserve(options.files.size());
        // Opened before any input, so that a failure here leaves standard output empty.
        if (options.format == Format::Csv && !spool.open())
            return fail("cannot create a temporary file: " + std::string(std::strerror(errno)));
        for (const std::string& path : options.files) {
            // The count is shared by all files; once it is reached, the remaining ones are not
            // even opened.
            if (selection.full())
                break;
            Source& s = sources.emplace_back();
            s.path = path;
            s.name = displayName(path);
            off_t size = 0;
            // with --follow, a file too short to tell its kind is waited for
            if (options.follow && regularFile(path, &size) && size < kindBytes)
                continue;
            start(s, cli::isCaptureFile(path) ? Source::Kind::Capture : Source::Kind::Dump);
            if (usageFailed)
                return 2;
            if (cli::outputFailed())
                return 1;
        }
        // A file still waited for must not hold back rows already spooled. With a single empty
        // file under follow nothing has started, so the header is put off until follow sees the
        // file grow.
        if (options.format == Format::Csv) {
            if (spool.started() || !waiting())
                writeCsv();
            else
                csvHeaderPending = true;
        }
        while (options.follow && following() && !cli::outputFailed() && !selection.full() && !usageFailed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (Source& s : sources)
                if (!s.done)
                    follow(s);
            // Pushed after each round, so that new records show at once instead of when the buffer
            // fills.
            out.push();
        }
        // Can still happen this late, since the kind of a file waited for is learned only in the
        // loop.
        if (usageFailed)
            return 2;
        return failed || cli::outputFailed() ? 1 : 0;
    }

private:
    int fail(const std::string& message)
    {
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
        return 1;
    }

    // Pushes the buffered output first, so the message comes after the records read before it.
    // Does not touch the exit status: truncation and left out messages are reported here without
    // counting as failures.
    void reportFor(const Source& s, const std::string& message)
    {
        progress.clear();
        out.push();
        std::fprintf(stderr, "%s: %s: %s\n", program, s.name.c_str(), message.c_str());
    }

    // For errors that end this source only; the exit status becomes 1.
    void failFor(Source& s, const std::string& message)
    {
        reportFor(s, message);
        failed = true;
        s.done = true;
    }

    void writeCsv()
    {
        // The width is fixed here for the rest of the run, as the header cannot be changed once
        // written.
        csvPadTo = spool.columns();
        if (!spool.writeTo(out)) {
            failed = true;
            fail("temporary file: " + std::string(std::strerror(errno)));
        }
        spooling = false;
        csvHeaderPending = false;
        out.push();
    }

    // Called after the file has been read, so its diagnostics precede the heading, and a file that
    // cannot be opened gets none.
    void startSection(const Source& s)
    {
        if (options.format == Format::Stats && options.files.size() > 1)
            out.buf += (sections++ ? "\n" : "") + s.name + ":\n";
    }

    void start(Source& s, Source::Kind kind)
    {
        s.kind = kind;
        // Whether the selection suits a file depends on its kind, known only now. A refusal is a
        // usage error and ends the whole run, not just this source.
        if (const std::string why = selection.refuses(kind == Source::Kind::Capture); !why.empty()) {
            std::fprintf(stderr, "%s\n", cli::usageLine(program, s.name + ": " + why).c_str());
            usageFailed = true;
            s.done = true;
            return;
        }
        if (kind == Source::Kind::Capture)
            startCapture(s);
        else
            startDump(s);
    }

    // The callbacks hold this and s by reference, so the sink must not outlive either.
    CaptureSink sinkFor(Source& s, CaptureStats* stats)
    {
        CaptureSink sink;
        sink.out = &out.buf;
        // False means stop, for failed output or a full selection; drainCapture asks the selection
        // which it was.
        sink.maybeFlush = [this] { return out.maybeFlush() && !selection.full(); };
        // After spooling, a row gets commas up to csvPadTo: at 3, a row with one value gets two,
        // and one with five values gets none and stays longer than the header.
        sink.csvRow = [this](const std::string& row, size_t values) {
            if (spooling) {
                spool.addRow(row, values);
                return;
            }
            out.buf += row;
            out.buf.append(csvPadTo > values ? csvPadTo - values : 0, ',');
            out.buf += "\r\n";
        };
        sink.stats = stats;
        sink.maxBlob = options.maxBlob;
        sink.column = &oscdumpColumn;
        sink.leftOut = &s.leftOut;
        sink.pick
            = [this](const dump::RawCaptureRecord& r, bool selected) { return selection.datagram(r.time, selected); };
        sink.error = [this, &s](const std::string& message) { reportFor(s, message); };
        return sink;
    }

    // Indexed by the value of Format, so the list must keep that enum's order: Stats is 3 and
    // picks the fourth entry. A new Format needs its entry at the same place, or the index runs
    // past the end.
    static CaptureFormat captureFormat(Format f)
    {
        const CaptureFormat formats[] = {
            CaptureFormat::Text, CaptureFormat::Json, CaptureFormat::Csv, CaptureFormat::Stats, CaptureFormat::Oscdump};
        return formats[int(f)];
    }

    // A capture is read to its end at once, unless it is a pcap file followed.
    void startCapture(Source& s)
    {
        // Comes before the open, so that a capture that cannot be opened still counts as started.
        if (options.format == Format::Csv)
            spool.start();
        if (options.follow && regularFile(s.path) && dump::captureFileKind(s.path) != dump::CaptureFileKind::PcapNg) {
            s.capture = std::make_unique<dump::CaptureFollower>();
            std::string err;
            if (!s.capture->open(s.path, err))
                return failFor(s, err);
            drainCapture(s);
            out.push();
            return;
        }
        // Set before reading, so that no way out of here leaves the source to be polled.
        s.done = true;
        std::FILE* file = cli::openCapture(s.path);
        if (!file)
            return failFor(s, std::strerror(errno));
        CaptureStats stats;
        if (!catCapture(file, captureFormat(options.format), options.filter, sinkFor(s, &stats)))
            failed = true;
        reportLeftOut(s);
        startSection(s);
        if (options.format == Format::Stats)
            stats.print(out.buf);
        out.push();
    }

    // Shows what a followed capture holds now.
    void drainCapture(Source& s)
    {
        // Needs no stats: only followed captures come here, and the command line refuses --stats
        // with --follow.
        const CaptureSink sink = sinkFor(s, nullptr);
        dump::RawCaptureRecord r;
        while (true) {
            const auto status = s.capture->next(r);
            if (status == dump::CaptureFollower::Status::Pending)
                return reportLeftOut(s);
            if (status == dump::CaptureFollower::Status::Error)
                return failFor(s, s.capture->getLastError());
            const bool datagram = status == dump::CaptureFollower::Status::Datagram;
            if (!catCaptureRecord(r, datagram, captureFormat(options.format), options.filter, sink, packet))
                failed = true;
            if (!sink.maybeFlush()) {
                // Stays false when output failed; run's loop sees that by itself.
                s.done = selection.full();
                return reportLeftOut(s);
            }
        }
    }

    void startDump(Source& s)
    {
        if (options.format == Format::Csv)
            spool.start();
        dump::Reader::Options o;
        o.follow = options.follow;
        s.reader = std::make_unique<dump::Reader>(o);
        std::string err;
        if (!cli::openDump(*s.reader, s.path, err))
            return failFor(s, err);
        if (!options.follow)
            progress.start(s.name, s.reader->size());
        Stats stats;
        // Without follow the reader is not expected to report Pending; with it, a source still
        // growing keeps its reader for the next poll.
        s.done = drain(s, &stats);
        progress.finish();
        startSection(s);
        if (options.format == Format::Stats)
            stats.print(out.buf);
        out.push();
        if (s.done)
            s.reader.reset();
    }

    bool waiting() const
    {
        for (const Source& s : sources)
            if (s.kind == Source::Kind::Waiting)
                return true;
        return false;
    }

    // A waiting source is not done either, so an empty file alone keeps the loop going.
    bool following() const
    {
        for (const Source& s : sources)
            if (!s.done)
                return true;
        return false;
    }

    void follow(Source& s)
    {
        if (s.kind == Source::Kind::Waiting) {
            off_t size = 0;
            // Still too short to tell its kind. A path that has vanished is not waited for: it
            // goes on to start, where opening it decides.
            if (regularFile(s.path, &size) && size < kindBytes)
                return;
            const bool capture = dump::captureFileKind(s.path) != dump::CaptureFileKind::None;
            // Has to precede start: it ends spooling, so the rows of this source follow the header
            // directly.
            if (csvHeaderPending)
                writeCsv();
            start(s, capture ? Source::Kind::Capture : Source::Kind::Dump);
            return;
        }
        // before reading on: bytes past the end of a file rewritten would be taken for more
        const bool changed = s.capture ? s.capture->changed() : s.reader->truncated();
        if (changed) {
            reportFor(s, "file truncated");
            if (s.capture) {
                s.capture->rewind();
            } else {
                s.reader->rewind();
                // The elapsed times begin anew with the file, so wraps counted in the old content
                // must not carry over.
                s.unwrap = dump::ElapsedUnwrapper();
            }
        }
        if (s.capture)
            drainCapture(s);
        else
            s.done = drain(s, nullptr);
    }

    // Reads what the file holds now; true when it has ended.
    bool drain(Source& s, Stats* stats)
    {
        dump::Record rec;
        dump::ReadError err;
        while (true) {
            auto st = s.reader->next(rec, err);
            if (st == dump::Reader::Status::End || st == dump::Reader::Status::Pending) {
                reportLeftOut(s);
                return st == dump::Reader::Status::End;
            }
            // Costs the exit status but not the rest of the file: reading goes on with the next
            // record.
            if (st == dump::Reader::Status::Error) {
                failed = true;
                reportFor(s, dump::describe(err));
                continue;
            }
            progress.update(s.reader->position());
            // Done for every record, selected or not, so that the unwrapper sees each port's times
            // without gaps.
            const int64_t ms = s.unwrap(rec.port, rec.elapsed);
            if (selection.record(ms, options.filter.accepts(rec)))
                print(s, rec, ms, stats);
            // Leaving on a full selection skips the report made at the end of the file, so it is
            // made here.
            if (selection.full())
                reportLeftOut(s);
            if (!out.maybeFlush() || selection.full())
                return true;
        }
    }

    void print(Source& s, const dump::Record& rec, int64_t ms, Stats* stats)
    {
        switch (options.format) {
        case Format::Text:
            formatText(out.buf, rec);
            out.buf += '\n';
            break;
        case Format::Json:
            formatJson(out.buf, rec);
            out.buf += '\n';
            break;
        case Format::Csv:
            if (spooling)
                spool.add(rec);
            else
                formatCsv(out.buf, rec, csvPadTo);
            break;
        case Format::Oscdump:
            // A time before the unwrapper's zero is moved up by 2^32 ms: -5 becomes 4294967291.
            if (!formatOscdump(out.buf, rec, ms < 0 ? ms + (int64_t(1) << 32) : ms, oscdumpColumn))
                ++s.leftOut;
            break;
        case Format::Stats:
            if (stats)
                stats->add(rec);
            break;
        }
    }

    // Called at every pause in reading, yet silent unless the total grew: with 5 left out and 3
    // shown it reports 2.
    void reportLeftOut(Source& s)
    {
        if (s.leftOut == s.leftOutShown)
            return;
        const uint64_t n = s.leftOut - s.leftOutShown;
        reportFor(s,
            "left out " + std::to_string(n) + " message" + (n == 1 ? "" : "s") + " that oscsendfile cannot read back");
        s.leftOutShown = s.leftOut;
    }

    const char* program;
    const Options& options;
    cli::Progress progress;
    Output out;
    std::vector<Source> sources;
    CsvSpool spool;
    bool spooling = true, csvHeaderPending = false;
    size_t csvPadTo = 0;
    int sections = 0;
    OscdumpColumn oscdumpColumn;
    oscdecode::Packet packet;
    Selection selection;
    bool failed = false, usageFailed = false;
};

}  // namespace

int printFiles(const char* program, const Options& options)
{
    return Cat(program, options).run();
}

}  // namespace zentrel::cat
