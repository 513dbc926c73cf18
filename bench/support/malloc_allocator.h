// glibc malloc behind the Allocator interface: benchmarks of one container or stream, and the measuring helpers the
// tests share with them, need no global allocators. Any thread.
#pragma once

#include "foundation/allocator.h"

#include <cstdlib>
#include <malloc.h>

namespace bench_support {

class MallocAllocator : public ironfern::Allocator {
public:
    MallocAllocator() : Allocator(nullptr) {}
    ironfern::MemoryBlock allocate(ironfern::u64 size, ironfern::u32 alignment) override
    {
        void *p = nullptr;
        if (alignment <= 16)
            p = std::malloc(size);
        else if (posix_memalign(&p, alignment, size) != 0)
            p = nullptr;
        return {p, p ? size : 0};
    }
    ironfern::u64 deallocate(void *pointer) override
    {
        ironfern::u64 size = pointer ? malloc_usable_size(pointer) : 0;
        std::free(pointer);
        return size;
    }
    ironfern::u64 allocated_size(void *pointer) override { return pointer ? malloc_usable_size(pointer) : 0; }
};

} // namespace bench_support
