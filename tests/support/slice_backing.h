// A backing for a heap that fills its whole segment table cheaply: 2 MiB slices of one large reservation.
#pragma once

#include "foundation/allocator.h"
#include "foundation/malloc_space.h"

#include <sys/mman.h>

namespace ironfern::test {

// Hands out 2 MiB slices of one large reservation that is never touched beyond what the heap writes.
class SliceBacking : public Allocator {
public:
    explicit SliceBacking(u64 slices) : Allocator(nullptr), m_size(slices * MallocSpace::GRANULARITY)
    {
        m_base = static_cast<char *>(
            mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (m_base == MAP_FAILED)
            m_base = nullptr;
        else
            madvise(m_base, m_size, MADV_NOHUGEPAGE);
    }
    ~SliceBacking() override
    {
        if (m_base)
            munmap(m_base, m_size);
    }
    bool ready() const { return m_base != nullptr; }
    MemoryBlock allocate(u64 size, u32) override
    {
        u64 rounded = (size + MallocSpace::GRANULARITY - 1) / MallocSpace::GRANULARITY * MallocSpace::GRANULARITY;
        if (!m_base || m_used + rounded > m_size)
            return {};
        MemoryBlock block{m_base + m_used, size};
        m_used += rounded;
        ++m_live;
        return block;
    }
    u64 deallocate(void *pointer) override
    {
        if (!pointer)
            return 0;
        --m_live;
        return 0;
    }
    u64 allocated_size(void *) override { return 0; }
    u64 live() const { return m_live; }

private:
    char *m_base = nullptr;
    u64 m_size;
    u64 m_used = 0;
    u64 m_live = 0;
};

} // namespace ironfern::test
