// The engine's source of whole pages: blocks of committed memory straight from the operating system, sized in
// multiples of the page unit (64 KiB) and starting on a page-unit boundary. It backs the slot, heap, static and
// generic allocators, which rely on that alignment, and the temporary-memory pools.
// Built with locked = 1 (as the global "page_allocator" is), any thread may call it. Failure is silent: a request
// the system refuses (or of 0 bytes) answers {nullptr, 0}. Destroying it leaves blocks still handed out mapped.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"

#include <atomic>

namespace ironfern {

class PageAllocator : public Allocator {
public:
    PageAllocator(const char *name, i32 locked);
    ~PageAllocator() override = default;

    // The size is rounded up to a multiple of the page unit. Alignments up to the page unit are met by every
    // block; a larger power-of-two alignment is honoured too.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // Returns the whole block; 0 for nullptr and for an address that is not the start of one of the blocks.
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // Bytes in use: the sum of the sizes of the blocks handed out and not returned.
    u64 total_allocated() override { return m_bytes_in_use.load(std::memory_order_relaxed); }

    // The larger of the system page size and the 64 KiB placement granularity; sizes are multiples of it.
    u32 page_unit() const { return m_page_unit; }

private:
    u32 m_page_unit;
    std::atomic<u64> m_bytes_in_use{0};
    AllocatorLock m_lock;
};

} // namespace ironfern
