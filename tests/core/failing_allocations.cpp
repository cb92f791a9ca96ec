/*
 * Replaces the global operator new and delete so that a test can make chosen allocations on its
 * own thread throw. The guard object sets a size threshold and a count in thread-local state,
 * operator new uses the count up, and requests that pass go to malloc, matched by free in the
 * deletes.
 */
#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t failFrom = 0;
thread_local int failuresLeft = 0;
thread_local int failures = 0;
}  // namespace

testsupport::FailingAllocations::FailingAllocations(std::size_t bytes, int count)
{
    failures = 0;
    failuresLeft = count;
    failFrom = bytes;
}

testsupport::FailingAllocations::~FailingAllocations()
{
    // A threshold of 0 switches the check off. Guards do not nest: the end of an inner one disarms
    // the outer too.
    failFrom = 0;
    failuresLeft = 0;
}

int testsupport::FailingAllocations::failed() const
{
    return failures;
}

void* operator new(std::size_t size)
{
    if (failFrom != 0 && size >= failFrom && failuresLeft > 0) {
        --failuresLeft;
        ++failures;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

// The non-throwing forms come from the same heap, so that the deletes above free what they made.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return operator new(size, std::nothrow);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
