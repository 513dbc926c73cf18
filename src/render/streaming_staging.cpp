/*
 * Cuts ranges of blocks from one buffer and joins them up again when they come back. allocate
 * takes from the front of the first free range that is large enough; release expects the same
 * first and end that allocate answered. As long as callers keep to that, the free ranges stay
 * disjoint and never touch, so a returned range has at most one neighbour on each side.
 */
#include "render/streaming_staging.h"

namespace ironfern {

StreamingStaging::StreamingStaging(Allocator &allocator, u64 size) : m_allocator(allocator), m_free(allocator)
{
    // Block numbers are u32: 4 TB of staging is far beyond any setting.
    const u64 blocks = size / BLOCK_SIZE < 0xfffffffeull ? size / BLOCK_SIZE : 0xfffffffeull;
    m_size = blocks * BLOCK_SIZE;
    if (!m_size)
        return;
    m_buffer = static_cast<u8 *>(allocator.allocate(m_size, 4).pointer);
    if (!m_buffer)
        allocation_failed(allocator, m_size, 4);
    m_free.push_back({0, u32(blocks)});
}

StreamingStaging::~StreamingStaging()
{
    if (m_buffer)
        m_allocator.deallocate(m_buffer);
}

StreamingStaging::Range StreamingStaging::allocate(u64 size)
{
    for (u32 i = 0; i < m_free.size(); ++i) {
        Blocks &range = m_free[i];
        const u64 offset = (u64(range.first) * BLOCK_SIZE + 3) & ~u64(3);
        if (size == 0 || offset + size > u64(range.end) * BLOCK_SIZE)
            continue;
        const u32 first = range.first;
        // Rounded up to a whole block: 1500 bytes from a free range 3 .. 10 start at byte 3072,
        // and (3072 + 1500 + 1023) / 1024 gives end 5, so blocks 3 and 4 are taken.
        const u32 end = u32((offset + size + BLOCK_SIZE - 1) / BLOCK_SIZE);
        range.first = end;
        if (range.first == range.end) {
            m_free[i] = m_free.back();
            m_free.pop_back();
        }
        return {offset, first, end};
    }
    return {NONE, NONE, NONE};
}

void StreamingStaging::release(u32 first, u32 end)
{
    if (first >= end)
        return;
    u32 merged = NONE;
    for (u32 i = 0; i < m_free.size(); ++i) {
        Blocks &range = m_free[i];
        if (range.end == first) {
            range.end = end;
            merged = i;
            break;
        }
        if (range.first == end) {
            range.first = first;
            merged = i;
            break;
        }
    }
    if (merged == NONE) {
        m_free.push_back({first, end});
        return;
    }
    // The grown range may now touch a second one: with 0 .. 2 and 5 .. 8 free, giving back 2 .. 5
    // first makes 0 .. 5, and this pass makes 0 .. 8.
    for (u32 i = 0; i < m_free.size(); ++i) {
        if (i == merged)
            continue;
        const Blocks other = m_free[i];
        Blocks &joined = m_free[merged];
        if (other.end != joined.first && other.first != joined.end)
            continue;
        joined.first = other.first < joined.first ? other.first : joined.first;
        joined.end = other.end > joined.end ? other.end : joined.end;
        // Swap-remove: when the merged range is the last, it moves into the removed one's place.
        m_free[i] = m_free.back();
        m_free.pop_back();
        return;
    }
}

} // namespace ironfern
