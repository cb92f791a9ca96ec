/*
 * Receives many datagrams per system call, scattering each over a small head and a large slot. The
 * constructor maps the memory and aims two iovecs per datagram at it; receive() resets the headers
 * and fills them, and datagram(), bytes() and pieces() then read the indexes below its result. For
 * long datagrams the caller follows with release() and later giveBack(), which share one
 * high-water mark, touched. discardQueued() needs no batch: it drains a socket and only counts.
 */
#include "ReceiveBatch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zentrel::net {

ReceiveBatch::ReceiveBatch(unsigned count, bool control)
    : count(count), control(control), headers(count), names(count), controls(count), iovecs(2 * std::size_t{count})
{
    void* mapped
        = ::mmap(nullptr, mappedSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    arena = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
    if (!arena)
        return;
    for (unsigned i = 0; i < count; ++i) {
        iovecs[2 * i] = {head(i), headSize};
        // The slot's first 512 bytes are left unused by the kernel, so that bytes() can copy the
        // head there and make the datagram contiguous.
        iovecs[2 * i + 1] = {slot(i) + headSize, slotSize - headSize};
    }
}

ReceiveBatch::~ReceiveBatch()
{
    if (arena)
        ::munmap(arena, mappedSize());
}

int ReceiveBatch::receive(int fd, unsigned limit, bool wait)
{
    limit = std::min(std::max(limit, 1u), count);
    for (unsigned i = 0; i < limit; ++i) {
        msghdr& h = headers[i].msg_hdr;
        // The kernel overwrites the name and control lengths with what it used; left over from the
        // last batch, they would shrink the room for this one.
        h = msghdr{};
        h.msg_name = &names[i];
        h.msg_namelen = sizeof names[i];
        h.msg_iov = &iovecs[2 * i];
        h.msg_iovlen = 2;
        if (control) {
            h.msg_control = controls[i].bytes;
            h.msg_controllen = sizeof controls[i].bytes;
        }
        headers[i].msg_len = 0;
    }
    return ::recvmmsg(fd, headers.data(), limit, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
}

ReceivedDatagram ReceiveBatch::datagram(unsigned i)
{
    ReceivedDatagram d = readReceived(headers[i].msg_hdr, headers[i].msg_len);
    d.bytes = bytes(i, std::min(d.length, slotSize));
    return d;
}

const char* ReceiveBatch::bytes(unsigned i, std::size_t length)
{
    if (length <= headSize)
        return head(i);
    std::memcpy(slot(i), head(i), headSize);
    return slot(i);
}

unsigned ReceiveBatch::pieces(unsigned i, std::size_t length, iovec* out) const
{
    out[0] = {head(i), std::min(length, headSize)};
    if (length <= headSize)
        return 1;
    out[1] = {slot(i) + headSize, std::min(length, slotSize) - headSize};
    return 2;
}

void ReceiveBatch::release(unsigned i, std::size_t length)
{
    // The mark is a single prefix over all slots: 1000 bytes in slot 2 raise it to 2 * 65536 +
    // 1000 = 132072. Short datagrams did not reach their slot and leave it alone.
    if (length > headSize)
        touched = std::max(touched, slotSize * i + std::min(length, slotSize));
}

void ReceiveBatch::giveBack(unsigned from)
{
    const std::size_t start = slotSize * from;
    if (touched <= start)
        return;
    ::madvise(slot(0) + start, (touched - start + pageSize - 1) / pageSize * pageSize, MADV_DONTNEED);
    // Slots before `from` stay marked, so a later call can still cover them.
    touched = start;
}

std::uint64_t discardQueued(int fd, std::chrono::steady_clock::time_point deadline)
{
    constexpr unsigned count = 64;
    char byte;
    // All headers share this one byte, since the payload is thrown away.
    iovec one{&byte, 1};
    sockaddr_in6 names[count];  // room for IPv6 senders too
    mmsghdr headers[count];
    std::uint64_t taken = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (unsigned i = 0; i < count; ++i) {
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_name = &names[i];
            headers[i].msg_hdr.msg_namelen = sizeof names[i];
            headers[i].msg_hdr.msg_iov = &one;
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, headers, count, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return taken;  // nothing queued
        for (int i = 0; i < n; ++i) {
            // An empty datagram has length 0 as well but carries a sender, so both must be zero to
            // mean the end.
            if (headers[i].msg_len == 0 && headers[i].msg_hdr.msg_namelen == 0)
                return taken;  // the end of reception: no sender
            ++taken;
        }
    }
    return taken;
}

}  // namespace zentrel::net
