// A stream whose first bytes were read to tell its kind (standard input, a pipe, a FIFO: none of
// them can seek back), read again from its start: those bytes first, then the rest of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace zentrel::dump {

class PrefixedInput {
public:
    static constexpr std::size_t maxHead = 16;

    PrefixedInput() = default;
    // Takes fd; head holds at most maxHead bytes (more are not kept).
    PrefixedInput(int fd, const void* head, std::size_t size);
    PrefixedInput(PrefixedInput&& other) noexcept;
    PrefixedInput& operator=(PrefixedInput&& other) noexcept;
    PrefixedInput(const PrefixedInput&) = delete;
    PrefixedInput& operator=(const PrefixedInput&) = delete;
    ~PrefixedInput();

    // As read(2): the head first, then the descriptor's bytes; -1 with errno (EINTR too).
    ssize_t read(void* buf, std::size_t size);
    // Closes the descriptor and forgets the head.
    void close();

    int fd() const { return descriptor; }
    bool isOpen() const { return descriptor >= 0; }

private:
    int descriptor = -1;
    unsigned char head[maxHead] = {};
    std::size_t headSize = 0, headUsed = 0;
};

// A stdio stream reading from input (for libpcap), which it takes: fclose closes it.
// nullptr with errno set on failure.
std::FILE* openStream(PrefixedInput input);

}  // namespace zentrel::dump
