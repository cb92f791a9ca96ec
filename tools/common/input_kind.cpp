#include "input_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "RawCaptureReader.h"

namespace zentrel::cli {
namespace {

struct StdinHead {
    bool probed = false;
    bool capture = false;
    bool handedOver = false;  // the head went back into standard input
    unsigned char bytes[16];
    size_t size = 0;
};

StdinHead& stdinHead()
{
    static StdinHead head;
    return head;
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

// Copies the head, then the rest of the old standard input, into a pipe that becomes
// standard input. Ends at the end of the input or when the reader closes the pipe.
void feedStandardInput(const StdinHead& head)
{
    int fds[2];
    const int old = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (old < 0 || ::pipe2(fds, O_CLOEXEC) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0) {
        std::fprintf(stderr, "standard input: cannot put back the bytes read: %s\n", std::strerror(errno));
        return;
    }
    ::close(fds[0]);
    std::thread([old, out = fds[1], head] {
        unsigned char buf[1 << 16];
        bool ok = writeAll(out, head.bytes, head.size);
        while (ok) {
            const ssize_t n = ::read(old, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0 && writeAll(out, buf, size_t(n));
        }
        ::close(out);
        ::close(old);
    }).detach();
}

const StdinHead& probeStandardInput()
{
    StdinHead& head = stdinHead();
    if (head.probed)
        return head;
    head.probed = true;
    while (head.size < sizeof head.bytes) {
        const ssize_t n = ::read(STDIN_FILENO, head.bytes + head.size, sizeof head.bytes - head.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        head.size += size_t(n);
    }
    head.capture = dump::captureFileKind(head.bytes, head.size) != dump::CaptureFileKind::None;
    if (!head.capture) {
        // a file can be read again from the start; a pipe gets its bytes back through another
        head.handedOver = true;
        if (head.size > 0 && ::lseek(STDIN_FILENO, -off_t(head.size), SEEK_CUR) < 0)
            feedStandardInput(head);
    }
    return head;
}

}  // namespace

bool isCaptureFile(const std::string& path)
{
    if (path == "-")
        return probeStandardInput().capture;
    return dump::captureFileKind(path) != dump::CaptureFileKind::None;
}

std::FILE* openCapture(const std::string& path)
{
    if (path != "-")
        return std::fopen(path.c_str(), "rbe");
    StdinHead& head = stdinHead();
    probeStandardInput();
    if (head.handedOver) {
        errno = EINVAL;
        return nullptr;
    }
    head.handedOver = true;
    return dump::prefixedStream(head.bytes, head.size, stdin);
}

}  // namespace zentrel::cli
