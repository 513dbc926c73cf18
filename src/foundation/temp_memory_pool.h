// Per-thread scratch memory: a stack of blocks taken from a backing allocator (the page allocator in the engine),
// handed out by scope key and released from the top when the scopes that used them close. Scratch allocators open
// and close the scopes; nothing is freed one allocation at a time.
// A pool is used only by the thread that owns it, so allocate and release_scope take no lock. Each thread gets its
// own pool on first use through get_thread_temp_memory_pool(); the pool is reclaimed when the thread ends, and
// memory shutdown reclaims every pool still alive. A backing that refuses a block makes allocate answer nullptr.
#pragma once

#include "foundation/array.h"
#include "foundation/asan_poison.h"

namespace ironfern {

// One block of a pool. Keys are scope keys (0 to 0xfffffffe); oldest/newest span the scopes that allocated in it.
struct TempBlock {
    void *base = nullptr;
    u64 size = 0;
    u64 used = 0;
    u32 oldest_key = 0xffffffffu;
    u32 newest_key = 0xffffffffu;
};

class TempMemoryPool {
public:
    // Blocks come from backing, each at least block_size bytes; up to spare_limit released blocks are kept for
    // reuse. The pool's own arrays grow in array_allocator.
    TempMemoryPool(Allocator &backing, u64 block_size, u32 spare_limit, Allocator &array_allocator);
    // Returns the spares and any block still held to the backing.
    ~TempMemoryPool();
    TempMemoryPool(const TempMemoryPool &) = delete;
    TempMemoryPool &operator=(const TempMemoryPool &) = delete;

    // Opens a new scope and answers its key. Keys run 0 to 0xfffffffe and wrap; 0xffffffff never names a scope.
    u32 open_scope();
    // size bytes aligned to alignment (a power of two) for the open scope key; nullptr when the backing refuses.
    // Inline for the common case, the newest scope carving from the top block it already uses; the rest (a new
    // block, an older scope, an odd alignment) goes through allocate_slow, which gives the same answer either way.
    void *allocate(u32 key, u64 size, u32 alignment)
    {
        if (!m_blocks.empty() && alignment && !(alignment & (alignment - 1))) {
            TempBlock &top = m_blocks.back();
            if (top.newest_key == key) {
                uintptr_t base = reinterpret_cast<uintptr_t>(top.base);
                u64 offset = u64(((base + top.used + (alignment - 1)) & ~uintptr_t(alignment - 1)) - base);
                if (offset <= top.size && size <= top.size - offset) {
                    top.used = offset + size;
                    asan::unpoison(static_cast<char *>(top.base) + offset, size);
                    return static_cast<char *>(top.base) + offset;
                }
            }
        }
        return allocate_slow(key, size, alignment);
    }
    // Closes the scope and gives back every top block that no open scope still uses.
    void release_scope(u32 key);

    // True when scope key x was opened after key y (compared in a window of 2^30 keys, so wrap-around is fine).
    static bool key_is_newer(u32 x, u32 y) { return u32(x - y - 1) < 0x40000000u; }

    Allocator &backing() const { return *m_backing; }
    Allocator &array_allocator() const { return *m_array_allocator; }
    u64 block_size() const { return m_block_size; }
    u32 next_key() const { return m_next_key; }
    // Lets tests start the key sequence anywhere, e.g. right before the wrap.
    void set_next_key(u32 key) { m_next_key = key == 0xffffffffu ? 0 : key; }
    const Array<TempBlock> &blocks() const { return m_blocks; }
    const Array<TempBlock> &spares() const { return m_spares; }
    const Array<u32> &open_keys() const { return m_open_keys; }

private:
    void *allocate_slow(u32 key, u64 size, u32 alignment);
    TempBlock *append_block(u64 size, u32 key);
    bool top_block_releasable() const;

    Allocator *m_backing;
    Allocator *m_array_allocator;
    u32 m_next_key = 0;
    u32 m_spare_limit;
    u64 m_block_size;
    Array<TempBlock> m_blocks;
    Array<u32> m_open_keys;
    Array<TempBlock> m_spares;
};

// The calling thread's pool, created on first use from the sources below; nullptr when no sources are set (before
// memory start-up) or they cannot supply the pool object. The pool goes away when the thread ends.
TempMemoryPool *get_thread_temp_memory_pool();

// Where thread pools come from: blocks from backing (at least block_size bytes each, never less than 4096), the
// pool objects, their arrays and the list of pools from array_allocator (the default allocator). Memory start-up
// sets the page allocator and the default allocator; tests may set their own. Pools that already exist keep the
// sources they were built with. Passing nullptr for either stops new pools from being created.
void set_thread_temp_memory_sources(Allocator *backing, u64 block_size, Allocator *array_allocator);

// Memory shutdown: clears the calling thread's pool pointer, destroys every thread pool whichever thread owns it
// (threads still running get a fresh pool if they ask again after new sources are set), frees the list's storage
// and clears the sources.
void destroy_thread_temp_memory_pools();

// Diagnostics: the number of thread pools alive.
u32 thread_temp_memory_pool_count();

} // namespace ironfern
