#pragma once
// The receive buffers of one recvmmsg batch.
// Errors: valid() is false when the buffers could not be mapped; receive returns recvmmsg's result.

#include "ReceivedDatagram.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentrel::net {

// The receive buffers of one batch, in one anonymous mapping whose pages are only
// backed by memory once a datagram reaches them. Each datagram lands in a packed
// 512-byte head, and only what goes past it in that datagram's 64 KiB slot; so a
// batch of small datagrams costs at most 32 KiB, and the pages large ones touched
// are given back as the receiver says (giveBack).
class ReceiveBatch {
public:
    static constexpr std::size_t headSize = 512;
    static constexpr std::size_t slotSize = 65536;  // above the largest datagram, so MSG_TRUNC means too long

    // control: room for each datagram's control messages (ReceivedDatagram.h), else none is taken.
    explicit ReceiveBatch(unsigned count, bool control = true);
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    bool valid() const { return arena != nullptr; }
    // Room for an IPv4 or an IPv6 sender.
    const sockaddr_in6& sender(unsigned i) const { return names[i]; }

    // Resets the headers the kernel writes into; waits for one datagram, then takes what else is
    // queued, up to limit datagrams (at least one, at most the batch's count).
    // Waits for the first datagram unless wait is false (then -1 with EAGAIN when none is queued).
    int receive(int fd, unsigned limit, bool wait = true);
    int receive(int fd) { return receive(fd, count); }
    unsigned capacity() const { return count; }
    const mmsghdr& header(unsigned i) const { return headers[i]; }

    // Datagram i of the last receive with what the kernel said about it, its bytes in one piece.
    ReceivedDatagram datagram(unsigned i);

    // The bytes of datagram i in one piece: its head, or its slot once the head is copied in front of the rest.
    const char* bytes(unsigned i, std::size_t length);

    // Where the kernel put the length bytes of datagram i: its head, then the rest in its slot.
    // Fills out[0] and, when the datagram is longer than its head, out[1]; returns how many.
    unsigned pieces(unsigned i, std::size_t length, iovec* out) const;

    // Marks the pages that a datagram longer than its head touched in its slot, for giveBack().
    void release(unsigned i, std::size_t length);
    // Gives back the pages marked in slot `from` and after, in one system call.
    void giveBack(unsigned from = 0);
    // Whether pages marked by release() are still to be given back.
    bool holdsPages() const { return touched != 0; }
    static constexpr std::size_t pageSize = 4096;

private:
    struct Control {
        alignas(cmsghdr) char bytes[controlSize];
    };
    std::size_t mappedSize() const { return (headSize + slotSize) * count; }
    char* head(unsigned i) const { return arena + headSize * i; }
    char* slot(unsigned i) const { return arena + headSize * count + slotSize * i; }

    unsigned count;
    bool control;
    std::size_t touched = 0;  // bytes from the first slot's start that marked datagrams reached
    char* arena = nullptr;
    std::vector<mmsghdr> headers;
    std::vector<sockaddr_in6> names;
    std::vector<Control> controls;
    std::vector<iovec> iovecs;
};

// Takes the datagrams queued on fd without their bytes, a batch per call, until none is left, the end
// of reception (after shutdown) or deadline; how many it took.
std::uint64_t discardQueued(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace zentrel::net
