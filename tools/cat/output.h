// zentrel-cat's standard output buffer, and the CSV rows held until the widest is known.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "capture_format.h"
#include "DumpRecord.h"
#include "format.h"

namespace zentrel::cat {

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
        formatCsv(row_, r, 0);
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
            formatCaptureCsvHeader(out.buf, columns_);
        else
            formatCsvHeader(out.buf, columns_);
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

}  // namespace zentrel::cat
