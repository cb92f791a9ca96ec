// zentrel-cat's standard output buffer, and the CSV rows held until the widest is known.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "capture_format.h"
#include "cli.h"
#include "DumpRecord.h"
#include "format.h"

namespace zentrel::cat {

// Writes go through cli::writeOut: after a failure nothing more is written, and
// cli::outputFailed() tells the reading to stop.
struct Output {
    std::string buf;
    void flush()
    {
        cli::writeOut(buf.data(), buf.size());
        buf.clear();
    }
    // flush() and fflush(stdout): the lines so far go out before a diagnostic or a wait.
    void push()
    {
        flush();
        cli::flushOut();
    }
    // False once writing has failed.
    bool maybeFlush()
    {
        if (buf.size() >= (1u << 16))
            flush();
        return !cli::outputFailed();
    }
};

// CSV rows wait in a temporary file until the widest row is known, so that
// the input is read once: a pipe or a FIFO cannot be read twice.
class CsvSpool {
public:
    ~CsvSpool()
    {
        if (file)
            std::fclose(file);
    }
    bool open() { return (file = std::tmpfile()) != nullptr; }
    size_t columns() const { return widest; }
    bool started() const { return startedAny; }

    // A file is to be read, dump or raw capture alike (their rows share one header).
    void start() { startedAny = true; }

    void add(const dump::Record& r)
    {
        line.clear();
        const size_t values = formatCsv(line, r, 0);
        line.resize(line.size() - 2);
        addRow(line, values);
    }

    // Each row is kept as its length, its value count and its bytes without the line end.
    void addRow(const std::string& row, size_t values)
    {
        const uint32_t head[2] = {uint32_t(row.size()), uint32_t(values)};
        widest = std::max(widest, values);
        ok = ok && std::fwrite(head, sizeof head, 1, file) == 1 && std::fwrite(row.data(), 1, head[0], file) == head[0];
    }

    // Writes the header and every row padded to the widest; false on an I/O error.
    bool writeTo(Output& out)
    {
        formatCsvHeader(out.buf, widest);
        if (!ok || std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0)
            return false;
        uint32_t head[2];
        while (std::fread(head, sizeof head, 1, file) == 1) {
            line.resize(head[0]);
            if (std::fread(line.data(), 1, head[0], file) != head[0])
                return false;
            out.buf += line;
            out.buf.append(widest - head[1], ',');
            out.buf += "\r\n";
            if (!out.maybeFlush())
                break;
        }
        return !std::ferror(file);
    }

private:
    std::FILE* file = nullptr;
    std::string line;
    size_t widest = 0;
    bool ok = true;
    bool startedAny = false;
};

}  // namespace zentrel::cat
