#include "foundation/temp_allocator.h"

namespace ironfern {

MemoryBlock TempAllocatorBase::allocate(u64 size, u32 alignment)
{
    u64 a = alignment < 4 ? 4 : alignment;
    while (a & (a - 1)) // not a power of two: the next one up
        a += a & -a;
    // Aligning the address (not the offset) keeps large alignments right; the buffer itself is 16-aligned. The
    // cursor keeps its aligned position even when the request then goes to the pool.
    uintptr_t start = reinterpret_cast<uintptr_t>(m_buffer);
    uintptr_t aligned = (start + m_cursor + (a - 1)) & ~uintptr_t(a - 1);
    m_cursor = aligned - start;
    if (m_cursor <= m_buffer_size && size <= m_buffer_size - m_cursor) {
        void *p = m_buffer + m_cursor;
        m_cursor += size;
        asan::unpoison(p, size);
        return {p, 0};
    }
    return m_scratch.allocate(size, u32(a));
}

} // namespace ironfern
