// The simulation library's heap for tests that check every block it took comes back: live counts blocks not yet
// freed. The library calls it from its worker thread too.
#pragma once

#include "foundation/types.h"
#include "platform/physx/px_foundation.h"

#include <atomic>
#include <cstdlib>

namespace ironfern::test {

struct CountingPxHeap final : PxAllocatorCallback {
    std::atomic<i64> live = 0;
    void *allocate(std::size_t size, const char *, const char *, int) override
    {
        ++live;
        return std::aligned_alloc(16, (size + 15) / 16 * 16);
    }
    void deallocate(void *block) override
    {
        if (block)
            --live;
        std::free(block);
    }
};

} // namespace ironfern::test
