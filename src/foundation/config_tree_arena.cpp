#include "foundation/config_tree_arena.h"

#include "foundation/array.h"

#include <new>

namespace ironfern {

namespace {

// Small blocks carry their rounded size in the 8 bytes before them; large ones carry this bit and their offset
// from the start of their backing block.
constexpr u64 LARGE_BIT = u64(1) << 63;
constexpr u64 FIRST_CHUNK = 4096;
// Chunks double up to 1 MiB: a large tree then sits in a few long runs of memory (fewer calls to the backing
// allocator, fewer pages to walk) while a small one still takes a few KiB; the last chunk leaves at most 1 MiB unused.
constexpr u64 MAX_CHUNK = u64(1) << 20;

u64 &header_of(void *pointer)
{
    return *reinterpret_cast<u64 *>(static_cast<char *>(pointer) - 8);
}

} // namespace

ConfigTreeArena::ConfigTreeArena(Allocator &backing, Chunk *first, u64 first_size)
    : Allocator(nullptr), m_backing(&backing), m_chunks(first), m_next_chunk_size(first_size * 2),
      m_held(first_size)
{
    m_cursor = reinterpret_cast<char *>(this + 1);
    m_limit = reinterpret_cast<char *>(first) + first_size;
}

ConfigTreeArena *ConfigTreeArena::create(Allocator &backing)
{
    u64 size = FIRST_CHUNK + sizeof(Chunk) + sizeof(ConfigTreeArena);
    MemoryBlock block = backing.allocate(size, 16);
    if (!block.pointer)
        return nullptr;
    auto *first = new (block.pointer) Chunk{nullptr, size};
    return new (first + 1) ConfigTreeArena(backing, first, size);
}

void ConfigTreeArena::destroy(ConfigTreeArena *arena)
{
    if (!arena)
        return;
    Allocator &backing = *arena->m_backing;
    for (Large *large = arena->m_large; large;) {
        Large *next = large->next;
        backing.deallocate(large);
        large = next;
    }
    Chunk *chunk = arena->m_chunks;
    arena->~ConfigTreeArena();
    // The first chunk, which held the arena, is the last of the list.
    while (chunk) {
        Chunk *next = chunk->next;
        backing.deallocate(chunk);
        chunk = next;
    }
}

bool ConfigTreeArena::add_chunk(u64 at_least)
{
    u64 size = m_next_chunk_size;
    while (size < at_least + sizeof(Chunk))
        size *= 2;
    MemoryBlock block = m_backing->allocate(size, 16);
    if (!block.pointer)
        return false;
    m_chunks = new (block.pointer) Chunk{m_chunks, size};
    m_held += size;
    m_cursor = reinterpret_cast<char *>(m_chunks + 1);
    m_limit = static_cast<char *>(block.pointer) + size;
    if (m_next_chunk_size < MAX_CHUNK)
        m_next_chunk_size *= 2;
    return true;
}

MemoryBlock ConfigTreeArena::allocate(u64 size, u32 alignment)
{
    if (size > SMALL_LIMIT || alignment > 8)
        return allocate_large(size, alignment);
    u64 rounded = size <= GRANULE ? GRANULE : (size + GRANULE - 1) & ~u64(GRANULE - 1);
    void *&free = m_free[rounded / GRANULE];
    if (free) {
        void *block = free;
        free = *static_cast<void **>(block);
        return {block, rounded};
    }
    // The cursor stays 8-aligned (sizes are multiples of 16), so each block is too, its header just before it.
    if (u64(m_limit - m_cursor) < rounded + 8 && !add_chunk(rounded + 8))
        return {};
    char *block = m_cursor + 8;
    m_cursor = block + rounded;
    header_of(block) = rounded;
    return {block, rounded};
}

MemoryBlock ConfigTreeArena::allocate_large(u64 size, u32 alignment)
{
    u64 offset = alignment > sizeof(Large) + 8 ? alignment : sizeof(Large) + 8;
    offset = (offset + 15) & ~u64(15);
    if (size > ~u64(0) - offset)
        return {};
    MemoryBlock block = m_backing->allocate(size + offset, alignment > 16 ? alignment : 16);
    if (!block.pointer)
        return {};
    auto *large = new (block.pointer) Large{nullptr, m_large, size, offset};
    if (m_large)
        m_large->previous = large;
    m_large = large;
    m_held += size + offset;
    char *user = static_cast<char *>(block.pointer) + offset;
    header_of(user) = LARGE_BIT | offset;
    return {user, size};
}

u64 ConfigTreeArena::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    u64 header = header_of(pointer);
    if (header & LARGE_BIT) {
        auto *large = reinterpret_cast<Large *>(static_cast<char *>(pointer) - (header & ~LARGE_BIT));
        if (large->previous)
            large->previous->next = large->next;
        else
            m_large = large->next;
        if (large->next)
            large->next->previous = large->previous;
        u64 bytes = large->size + large->offset;
        m_held -= bytes;
        m_backing->deallocate(large);
        return bytes;
    }
    void *&free = m_free[header / GRANULE];
    *static_cast<void **>(pointer) = free;
    free = pointer;
    return header;
}

u64 ConfigTreeArena::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    u64 header = header_of(pointer);
    if (header & LARGE_BIT)
        return reinterpret_cast<Large *>(static_cast<char *>(pointer) - (header & ~LARGE_BIT))->size;
    return header;
}

void ConfigTreeArena::collect_backing(Array<Allocator *> &out_backing)
{
    out_backing.push_back(m_backing);
}

} // namespace ironfern
