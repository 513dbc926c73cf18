// The simulation library's heap for tests that check every block it took comes back: live counts blocks not yet
// freed.
#pragma once

#include "foundation/types.h"
#include "platform/physx/px_foundation.h"

#include <cstdlib>

namespace ironfern::test {

struct CountingPxHeap final : PxAllocatorCallback {
    i64 live = 0;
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
