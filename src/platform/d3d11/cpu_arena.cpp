/*
 * Hands out aligned blocks by moving a pointer through a chain of device chunks. The inline
 * allocate() serves from the current chunk and falls back to allocate_in_next_chunk(), which
 * enters a kept chunk or links in a new one. After rewind() the next allocation starts again at
 * the oldest chunk, while reset() gives the chunks back to the device.
 */
#include "platform/d3d11/cpu_arena.h"

namespace ironfern {

namespace {
constexpr std::size_t k_chunk_bytes = 64 * 1024;
constexpr std::size_t k_header = 16; // a Chunk, rounded up so the chunk's bytes stay 16-aligned
} // namespace

void CpuArena::take(CpuArena &other)
{
    // Must come before m_device changes, so that the old chunks go back to the device they came
    // from.
    reset();
    m_device = other.m_device;
    m_chunks = other.m_chunks;
    m_current = other.m_current;
    m_at = other.m_at;
    m_end = other.m_end;
    m_used = other.m_used;
    other.m_chunks = other.m_current = nullptr;
    other.m_at = other.m_end = nullptr;
    other.m_used = 0;
}

namespace {
std::uint8_t *aligned(std::uint8_t *at, std::size_t alignment)
{
    // Needs a power of two: address 0x1009 with alignment 16 becomes 0x1010.
    return reinterpret_cast<std::uint8_t *>((reinterpret_cast<std::uintptr_t>(at) + alignment - 1) &
                                            ~std::uintptr_t(alignment - 1));
}
} // namespace

bool CpuArena::enter(Chunk *chunk, std::size_t size, std::size_t alignment)
{
    std::uint8_t *start = reinterpret_cast<std::uint8_t *>(chunk) + k_header;
    std::uint8_t *end = reinterpret_cast<std::uint8_t *>(chunk) + chunk->size;
    // Counting the whole alignment covers the worst padding, so the caller can align without
    // checking the end again. On failure the cursor is untouched.
    if (std::size_t(end - start) < size + alignment)
        return false;
    m_current = chunk;
    m_at = start;
    m_end = end;
    return true;
}

void *CpuArena::allocate_in_next_chunk(std::size_t size, std::size_t alignment)
{
    // Keeps an absurd size from wrapping the sums below.
    if (size > (std::size_t(1) << 40))
        return nullptr;
    // A kept chunk after the current one is reused when it is large enough; otherwise a new one goes after it.
    Chunk *next = m_current ? m_current->next : m_chunks;
    if (!next || !enter(next, size, alignment)) {
        // A request of 100000 bytes aligned to 16 gets its own chunk of 100032 bytes; small ones
        // share 64 KiB.
        const std::size_t bytes =
            size + alignment + k_header > k_chunk_bytes ? size + alignment + k_header : k_chunk_bytes;
        auto *chunk = static_cast<Chunk *>(cpu_device_allocate_shared(*m_device, bytes));
        if (!chunk)
            return nullptr;
        chunk->size = bytes;
        // A kept chunk that was too small stays linked behind the new one for later requests.
        chunk->next = next;
        (m_current ? m_current->next : m_chunks) = chunk;
        enter(chunk, size, alignment);
    }
    std::uint8_t *start = aligned(m_at, alignment);
    m_at = start + size;
    m_used += size;
    return start;
}

void CpuArena::rewind()
{
    // With m_at null as well, the inline path is skipped and the search restarts at m_chunks.
    m_current = nullptr;
    m_at = m_end = nullptr;
    m_used = 0;
}

void CpuArena::reset()
{
    while (m_chunks) {
        // The link lives inside the chunk, so it is read before the chunk is freed.
        Chunk *next = m_chunks->next;
        cpu_device_deallocate_shared(*m_device, m_chunks);
        m_chunks = next;
    }
    m_current = nullptr;
    m_at = m_end = nullptr;
    m_used = 0;
}

} // namespace ironfern
