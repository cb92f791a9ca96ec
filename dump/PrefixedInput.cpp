/*
 * Serves bytes already taken from a descriptor ahead of the rest of it, and can present the result
 * as a stdio stream. A PrefixedInput owns its descriptor: moving hands it over, and the destructor
 * closes it.
 */
#include "PrefixedInput.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace zentrel::dump {

PrefixedInput::PrefixedInput(int fd, const void* bytes, std::size_t size)
    : descriptor(fd), headSize(std::min(size, maxHead))
{
    if (headSize > 0)
        std::memcpy(head, bytes, headSize);
}

PrefixedInput::PrefixedInput(PrefixedInput&& other) noexcept
{
    *this = std::move(other);
}

PrefixedInput& PrefixedInput::operator=(PrefixedInput&& other) noexcept
{
    if (this != &other) {
        close();
        // The source is left with -1 and an empty head, so its destructor closes nothing.
        descriptor = std::exchange(other.descriptor, -1);
        std::memcpy(head, other.head, sizeof head);
        headSize = std::exchange(other.headSize, 0);
        headUsed = std::exchange(other.headUsed, 0);
    }
    return *this;
}

PrefixedInput::~PrefixedInput()
{
    close();
}

void PrefixedInput::close()
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    headSize = headUsed = 0;
}

ssize_t PrefixedInput::read(void* buf, std::size_t size)
{
    // A call does not mix both sources: with 16 head bytes left, a request for 4096 returns 16,
    // and the next call reads the descriptor.
    if (headUsed < headSize) {
        const std::size_t n = std::min(size, headSize - headUsed);
        std::memcpy(buf, head + headUsed, n);
        headUsed += n;
        return ssize_t(n);
    }
    return ::read(descriptor, buf, size);
}

namespace {

ssize_t streamRead(void* cookie, char* buf, size_t size)
{
    return static_cast<PrefixedInput*>(cookie)->read(buf, size);
}

int streamClose(void* cookie)
{
    delete static_cast<PrefixedInput*>(cookie);
    return 0;
}

}  // namespace

std::FILE* openStream(PrefixedInput input)
{
    // The stream needs a heap object that outlives this call. Until fopencookie succeeds the
    // unique_ptr owns it and closes the descriptor on failure; afterwards streamClose deletes it.
    auto owned = std::make_unique<PrefixedInput>(std::move(input));
    cookie_io_functions_t io{};
    io.read = streamRead;
    io.close = streamClose;
    std::FILE* f = fopencookie(owned.get(), "rb", io);
    if (f)
        owned.release();
    return f;
}

}  // namespace zentrel::dump
