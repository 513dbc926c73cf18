#include "foundation/static_allocator.h"

#include "foundation/array.h"

#include <cstring>

namespace ironfern {

// Layout: chunk = [u64 link to the next chunk][ ... [u64 size][block] ... [u64 size][block] ... unused tail].
// Size and link words are written with memcpy: with alignments under 8 a size word need not be 8-aligned.

namespace static_allocator_detail {

constexpr u64 WORD = 8;

// The first address at or after from that is a multiple of alignment.
u64 align_address(u64 from, u64 alignment) { return (from + alignment - 1) / alignment * alignment; }

} // namespace static_allocator_detail

StaticAllocator::StaticAllocator(const char *name, Allocator &backing, u64 chunk_size, i32 locked)
    : Allocator(name), m_backing(&backing), m_chunk_size(chunk_size), m_lock(locked)
{
}

StaticAllocator::~StaticAllocator() { release_all(); }

bool StaticAllocator::start_chunk(u64 bytes)
{
    using static_allocator_detail::WORD;
    u64 wanted = bytes + WORD > m_chunk_size ? bytes + WORD : m_chunk_size;
    // The link word is a pointer: ask for at least its alignment.
    MemoryBlock chunk = m_backing->allocate(wanted, 8);
    if (!chunk.pointer)
        return false;
    m_bytes_reserved.fetch_add(chunk.size, std::memory_order_relaxed);
    char *start = static_cast<char *>(chunk.pointer);
    std::memset(start, 0, WORD);
    if (m_last_chunk)
        std::memcpy(m_last_chunk, &start, WORD);
    else
        m_first_chunk = start;
    m_last_chunk = start;
    // The tail left in the previous chunk is abandoned.
    m_cursor = start + WORD;
    // Only the bytes asked for are ours to use: a backing may give more (its size class), but under the address
    // sanitizer it keeps the rest poisoned, and a block carved from it was read as freed memory.
    m_remaining = i64(chunk.size < wanted ? chunk.size : wanted) - i64(WORD);
    return true;
}

MemoryBlock StaticAllocator::allocate(u64 size, u32 alignment)
{
    namespace detail = static_allocator_detail;
    using detail::WORD;
    if (alignment == 0)
        alignment = 1;
    // Room for the block in a fresh chunk whatever its start: the link word, the size word and the padding to the
    // alignment (under max(alignment, 8) + 8 in all). Sizing by 2 x alignment alone is too little for alignments
    // 1 and 2, and then every new chunk would miss by a few bytes, for ever.
    u64 slack = 2 * u64(alignment < WORD ? WORD : alignment);
    if (size > (u64(1) << 62) - slack)
        return {};

    ScopedAllocatorLock guard(m_lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_cursor) {
            u64 cursor = reinterpret_cast<u64>(m_cursor);
            u64 start = detail::align_address(cursor + WORD, alignment);
            i64 left = m_remaining - i64(start - cursor);
            if (left >= i64(size)) {
                char *block = reinterpret_cast<char *>(start);
                std::memcpy(block - WORD, &size, WORD);
                m_cursor = block + size;
                m_remaining = left - i64(size);
                m_bytes_requested.fetch_add(size, std::memory_order_relaxed);
                return {block, size};
            }
        }
        if (attempt == 0 && !start_chunk(size + slack))
            return {};
    }
    // A backing whose block is smaller than it was asked for: nothing sensible can be carved from it.
    return {};
}

u64 StaticAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    // The size word never changes once written: no lock needed to read it.
    u64 size;
    std::memcpy(&size, static_cast<char *>(pointer) - static_allocator_detail::WORD, sizeof size);
    return size;
}

u64 StaticAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    u64 size;
    std::memcpy(&size, static_cast<char *>(pointer) - static_allocator_detail::WORD, sizeof size);
    return size;
}

void StaticAllocator::release_all()
{
    ScopedAllocatorLock guard(m_lock);
    char *chunk = m_first_chunk;
    while (chunk) {
        char *next;
        std::memcpy(&next, chunk, sizeof next);
        m_backing->deallocate(chunk);
        chunk = next;
    }
    m_first_chunk = m_last_chunk = m_cursor = nullptr;
    m_remaining = 0;
    m_bytes_requested.store(0, std::memory_order_relaxed);
    m_bytes_reserved.store(0, std::memory_order_relaxed);
}

void StaticAllocator::collect_backing(Array<Allocator *> &out_backing) { out_backing.push_back(m_backing); }

} // namespace ironfern
