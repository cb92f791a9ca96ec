// Allocations that fail on request: the test binary that links failing_allocations.cpp
// has its global operator new replaced by one that can throw std::bad_alloc.
#pragma once

#include <cstddef>

namespace testsupport {

// While it lives, the next count allocations of at least bytes on this thread throw
// std::bad_alloc (bytes 0: none do).
class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t bytes, int count = 1);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    // Allocations that failed so far.
    int failed() const;
};

}  // namespace testsupport
