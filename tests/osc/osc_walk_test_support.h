#pragma once

#include "osc/OscReceivedElements.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Bytes of a literal, embedded NULs included.
template <std::size_t N> std::string raw(const char (&s)[N])
{
    return std::string(s, N - 1);
}

inline std::string be32(std::uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

// A bundle whose elements are framed with their true sizes.
inline std::string bundle(std::initializer_list<std::string> elements)
{
    std::string out = raw("#bundle\0\0\0\0\0\0\0\0\x01");
    for (const std::string& e : elements)
        out += be32(std::uint32_t(e.size())) + e;
    return out;
}

inline std::string hex(const char* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
        if (i % 4 == 3)
            out += ' ';
    }
    return out;
}

// Copies bytes next to an inaccessible page, so any read past the end (or before the
// start) faults at once, whether or not the reader was built with a sanitizer.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t capacity)
    {
        page_ = std::size_t(sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page_ - 1) / page_ * page_;
        void* m = mmap(nullptr, usable_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(m);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + usable_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, usable_ + 2 * page_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::size_t capacity() const { return usable_; }
    // Last byte touches the rear guard page.
    const char* atEnd(const char* src, std::size_t n)
    {
        char* dst = base_ + page_ + usable_ - n;
        std::memcpy(dst, src, n);
        return dst;
    }
    // First byte follows the front guard page.
    const char* atStart(const char* src, std::size_t n)
    {
        char* dst = base_ + page_;
        std::memcpy(dst, src, n);
        return dst;
    }

private:
    char* base_ = nullptr;
    std::size_t page_ = 0;
    std::size_t usable_ = 0;
};

// Builds oscpack's view of a delivered message and reads every argument. The slice is
// copied against a guard page first, so reading past it crashes the test; blob and string
// pointers are also checked to lie inside it. tagsOut gets oscpack's type tags.
inline ::testing::AssertionResult oscpackReadsInside(const char* data, std::size_t size, std::string* tagsOut = nullptr)
{
    static GuardedBuffer guarded(1 << 16);
    if (size > guarded.capacity())
        return ::testing::AssertionFailure() << "slice too large";
    const char* s = guarded.atEnd(data, size);
    const char* end = s + size;
    try {
        const osc::ReceivedPacket packet(s, size);
        const osc::ReceivedMessage m(packet);
        const std::string tags = m.TypeTags() ? m.TypeTags() : "";
        if (tags.size() != m.ArgumentCount())
            return ::testing::AssertionFailure()
                << "ArgumentCount " << m.ArgumentCount() << " but tags '" << tags << "'";
        std::size_t visited = 0;
        for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it, ++visited) {
            switch (it->TypeTag()) {
            case 'i':
                (void)it->AsInt32();
                break;
            case 'f':
                (void)it->AsFloat();
                break;
            case 'c':
                (void)it->AsChar();
                break;
            case 'r':
                (void)it->AsRgbaColor();
                break;
            case 'm':
                (void)it->AsMidiMessage();
                break;
            case 'h':
                (void)it->AsInt64();
                break;
            case 't':
                (void)it->AsTimeTag();
                break;
            case 'd':
                (void)it->AsDouble();
                break;
            case 'T':
            case 'F':
                (void)it->AsBool();
                break;
            case 's':
            case 'S': {
                const char* str = it->TypeTag() == 's' ? it->AsString() : it->AsSymbol();
                if (str < s || str >= end || !std::memchr(str, '\0', std::size_t(end - str)))
                    return ::testing::AssertionFailure() << "string argument leaves the slice";
                break;
            }
            case 'b': {
                const void* blob = nullptr;
                osc::osc_bundle_element_size_t n = 0;
                it->AsBlob(blob, n);
                const char* b = static_cast<const char*>(blob);
                if (n < 0 || b < s || b > end || std::size_t(n) > std::size_t(end - b))
                    return ::testing::AssertionFailure()
                        << "blob of " << n << " bytes at offset " << (b - s) << " leaves a slice of " << size;
                break;
            }
            default:
                break;
            }
        }
        if (visited != tags.size())
            return ::testing::AssertionFailure() << "iterated " << visited << " arguments";
        if (tagsOut)
            *tagsOut = tags;
    } catch (const osc::Exception& e) {
        return ::testing::AssertionFailure() << "oscpack rejects it: " << e.what();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
