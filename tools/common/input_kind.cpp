#include "input_kind.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "cli.h"
#include "RawCaptureReader.h"

namespace zentrel::cli {
namespace {

struct Probe {
    bool capture = false;
    bool taken = false;  // a stream is opened once
    int fd = -1;         // a stream's descriptor, kept for the capture reader
    unsigned char head[16];
    size_t size = 0;
    std::string dumpPath;
};

std::map<std::string, Probe>& probes()
{
    static std::map<std::string, Probe> all;
    return all;
}

bool writeAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A pipe that yields the head, then the rest of in, copied by a thread that ends at the end
// of in or when the reader closes the pipe. Returns the pipe's path, or "" on failure.
std::string feedThroughPipe(const Probe& p, int in)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    // Signals are for the reading thread, whose read they end: the copier is started
    // with all of them blocked, so that none lands on it.
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    std::thread([in, out = fds[1], head = std::string(reinterpret_cast<const char*>(p.head), p.size)] {
        unsigned char buf[1 << 16];
        bool ok = writeAll(out, reinterpret_cast<const unsigned char*>(head.data()), head.size());
        while (ok) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0 && writeAll(out, buf, size_t(n));
        }
        ::close(out);
        if (in != STDIN_FILENO)
            ::close(in);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return "/dev/fd/" + std::to_string(fds[0]);
}

void readHead(Probe& p)
{
    while (p.size < sizeof p.head) {
        // a signal ends the wait (the reader after this one sees its stop flag)
        const ssize_t n = ::read(p.fd, p.head + p.size, sizeof p.head - p.size);
        if (n <= 0)
            break;
        p.size += size_t(n);
    }
}

const Probe& probe(const std::string& path)
{
    auto [it, added] = probes().emplace(path, Probe());
    Probe& p = it->second;
    if (!added)
        return p;
    p.dumpPath = path;
    struct stat st;
    if (path != "-" && (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // read again from the start by whichever reader; errors are that reader's to tell
        p.capture = dump::captureFileKind(path) != dump::CaptureFileKind::None;
        return p;
    }
    p.fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (p.fd < 0)
        return p;
    readHead(p);
    p.capture = dump::captureFileKind(p.head, p.size) != dump::CaptureFileKind::None;
    if (p.capture)
        return p;
    if (::lseek(p.fd, -off_t(p.size), SEEK_CUR) >= 0) {
        // a file that seeks (a regular one on standard input) is read again from the start
        if (p.fd != STDIN_FILENO)
            ::close(p.fd);
        p.fd = -1;
        return p;
    }
    const std::string fed = feedThroughPipe(p, p.fd);
    if (fed.empty())
        std::fprintf(stderr, "%s: cannot pass on the bytes read: %s\n", escapeName(path).c_str(), std::strerror(errno));
    else
        p.dumpPath = fed;
    p.taken = true;
    return p;
}

}  // namespace

bool isCaptureFile(const std::string& path)
{
    return probe(path).capture;
}

std::string dumpPath(const std::string& path)
{
    return probe(path).dumpPath;
}

std::FILE* openCapture(const std::string& path)
{
    Probe& p = const_cast<Probe&>(probe(path));
    if (p.fd < 0)
        return std::fopen(path.c_str(), "rbe");
    if (!p.capture || p.taken) {
        errno = EINVAL;
        return nullptr;
    }
    p.taken = true;
    std::FILE* rest = p.fd == STDIN_FILENO ? stdin : ::fdopen(p.fd, "rb");
    return rest ? dump::prefixedStream(p.head, p.size, rest) : nullptr;
}

}  // namespace zentrel::cli
