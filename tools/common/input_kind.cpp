#include "input_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "DumpReader.h"
#include "PrefixedInput.h"
#include "RawCaptureReader.h"

namespace zentrel::cli {
namespace {

struct Probe {
    bool capture = false;
    bool stream = false;  // read here: opened once, handed on in input
    bool taken = false;
    int openErrno = 0;  // the stream could not be opened
    dump::PrefixedInput input;
};

std::map<std::string, Probe>& probes()
{
    static std::map<std::string, Probe> all;
    return all;
}

// Reads the first bytes of fd, up to what PrefixedInput keeps.
size_t readHead(int fd, unsigned char* head)
{
    size_t size = 0;
    while (size < dump::PrefixedInput::maxHead) {
        // a signal ends the wait (the reader after this one sees its stop flag)
        const ssize_t n = ::read(fd, head + size, dump::PrefixedInput::maxHead - size);
        if (n <= 0)
            break;
        size += size_t(n);
    }
    return size;
}

Probe& probe(const std::string& path)
{
    auto [it, added] = probes().emplace(path, Probe());
    Probe& p = it->second;
    if (!added)
        return p;
    struct stat st;
    if (path != "-" && (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // read again from the start by whichever reader; errors are that reader's to tell
        p.capture = dump::captureFileKind(path) != dump::CaptureFileKind::None;
        return p;
    }
    const int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        p.openErrno = errno;
        p.stream = path != "-";
        return p;
    }
    unsigned char head[dump::PrefixedInput::maxHead];
    const size_t size = readHead(fd, head);
    p.capture = dump::captureFileKind(head, size) != dump::CaptureFileKind::None;
    if (!p.capture && ::lseek(fd, -off_t(size), SEEK_CUR) >= 0) {
        // a dump that seeks (a regular file on standard input) is read again from the start
        ::close(fd);
        return p;
    }
    p.stream = true;
    p.input = dump::PrefixedInput(fd, head, size);
    return p;
}

}  // namespace

bool isCaptureFile(const std::string& path)
{
    return probe(path).capture;
}

bool readOnce(const std::string& path)
{
    return probe(path).stream;
}

bool openDump(dump::Reader& reader, const std::string& path, std::string& error)
{
    Probe& p = probe(path);
    if (!p.stream)
        return reader.open(path, error);
    if (p.taken || p.openErrno) {
        error = std::strerror(p.taken ? EINVAL : p.openErrno);
        return false;
    }
    p.taken = true;
    return reader.open(std::move(p.input), path, error);
}

std::FILE* openCapture(const std::string& path)
{
    Probe& p = probe(path);
    if (!p.stream)
        return std::fopen(path.c_str(), "rbe");
    if (!p.capture || p.taken || p.openErrno) {
        errno = p.openErrno ? p.openErrno : EINVAL;
        return nullptr;
    }
    p.taken = true;
    return dump::openStream(std::move(p.input));
}

}  // namespace zentrel::cli
