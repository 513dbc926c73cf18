// A named layer over a backing allocator that raises every request to a minimum alignment (16 for data processed
// with SIMD instructions) and counts the bytes in use. Built with locked = 1, every call into the backing, the size
// query included, runs under its own lock, so an unlocked backing may be shared by several threads through it;
// otherwise one thread at a time. Size 0 answers {nullptr, 0} without reaching the backing; a refusal of the
// backing is passed on unchanged and counted as nothing.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"

#include <atomic>

namespace ironfern {

class LockedAllocator : public Allocator {
public:
    LockedAllocator(const char *name, Allocator &backing, u32 minimum_alignment, i32 locked);
    ~LockedAllocator() override = default;

    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // Bytes in use, as the backing reports the usable sizes.
    u64 total_allocated() override { return m_bytes_in_use.load(std::memory_order_relaxed); }
    void collect_backing(Array<Allocator *> &out_backing) override;

    u32 minimum_alignment() const { return m_minimum_alignment; }

private:
    Allocator *m_backing;
    u32 m_minimum_alignment;
    std::atomic<u64> m_bytes_in_use{0};
    AllocatorLock m_lock;
};

} // namespace ironfern
