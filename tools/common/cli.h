// Small helpers shared by the dump tools' command lines.
// Errors in tools/: helpers return bool with the reason in an out-string (or a
// Status); only main() prints, "zentrel-<tool>: <reason>" on standard error and
// exits 1, or for a usage error "zentrel-<tool>: <reason>; see 'zentrel-<tool> --help'"
// (cli::usageLine) and exits 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentrel::cli {

bool parseUint(const char* s, uint64_t max, uint64_t& out);
bool parseInt(const char* s, int64_t min, int64_t max, int64_t& out);
bool parseDouble(const char* s, double& out);

// Prints the usage line "prog: message; see 'prog --help'"; returns exit status 2.
int usageError(const char* prog, const std::string& message);

double monotonicSeconds();

// A file name for a diagnostic line: \n, \t, \\ and \xHH for the other control bytes,
// so that no name splits or garbles the line. Other bytes are kept.
std::string escapeName(std::string_view name);

// Standard output. Writes go through writeOut, or are checked with noteOutput after a
// stdio call; the first failure is kept and later writes are dropped.
bool writeOut(const void* data, std::size_t size);
// ok: the stdio call's result was a success; else errno is kept. Returns ok.
bool noteOutput(bool ok);
// fflush(stdout), checked.
bool flushOut();
bool outputFailed();
// Flushes and closes standard output. When a write, the flush or the close failed, prints
// "prog: write error: REASON" and returns 1; else status.
int finishOutput(const char* prog, int status);

// A self-rewriting progress line on standard error. It appears only once a
// job has run for a second, and only when standard error is a terminal.
class Progress {
public:
    explicit Progress(const char* prog);
    ~Progress();
    void start(std::string label, uint64_t total);
    void setTotal(uint64_t total) { totalBytes = total; }
    void update(uint64_t done)
    {
        if ((++calls & 255) == 0 && due())
            draw(done, std::string());
    }
    bool due();  // cheap; true when the line should be redrawn
    void draw(uint64_t done, const std::string& extra);
    void show(const std::string& text);  // the whole line after "prog: "
    void clear();                        // erase the line before other output; it comes back
    void finish();                       // erase the line and stop

private:
    const char* program;
    bool enabled;
    bool shown = false;
    bool active = false;
    std::string jobLabel;
    uint64_t totalBytes = 0;
    double startedAt = 0;
    double lastDrawAt = 0;
    unsigned calls = 0;
};

}  // namespace zentrel::cli
