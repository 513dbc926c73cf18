// Memory that lives until the allocator is reset or destroyed: blocks are cut one after another out of large chunks
// taken from the backing, each preceded by an 8-byte word holding its size; a single block is never freed
// (deallocate only reports its size). release_all returns every chunk to the backing at once and leaves the
// allocator empty and usable; the destructor does the same.
// Built with locked = 1 (as every instance in the engine is) any thread may call it. A chunk the backing refuses
// makes the request answer {nullptr, 0}; nothing else changes and the allocator stays usable.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"

#include <atomic>

namespace ironfern {

class StaticAllocator : public Allocator {
public:
    StaticAllocator(const char *name, Allocator &backing, u64 chunk_size, i32 locked);
    ~StaticAllocator() override;

    // The result is {block, size}: the reported size is the size asked for.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // Returns the block's size; frees nothing.
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // Bytes reserved: the sum of the usable sizes of all chunks.
    u64 total_allocated() override { return m_bytes_reserved.load(std::memory_order_relaxed); }
    void collect_backing(Array<Allocator *> &out_backing) override;
    bool frees_in_bulk() override { return true; }

    // Returns every chunk to the backing; the allocator starts over empty.
    void release_all();

    u64 chunk_size() const { return m_chunk_size; }
    // The sum of the sizes asked for by the requests that were served.
    u64 bytes_requested() const { return m_bytes_requested.load(std::memory_order_relaxed); }

private:
    bool start_chunk(u64 bytes);

    Allocator *m_backing;
    u64 m_chunk_size;
    char *m_first_chunk = nullptr; // each chunk starts with the address of the next one
    char *m_last_chunk = nullptr;
    char *m_cursor = nullptr; // first unused byte of the last chunk
    i64 m_remaining = 0;      // bytes after the cursor in the last chunk
    std::atomic<u64> m_bytes_requested{0};
    std::atomic<u64> m_bytes_reserved{0};
    AllocatorLock m_lock;
};

} // namespace ironfern
