#include "foundation/temp_memory_pool.h"

#include "os/critical_section.h"

#include <atomic>

namespace ironfern {

namespace {
u64 round_alignment_to_power_of_two(u64 a)
{
    while (a & (a - 1))
        a += a & -a;
    return a;
}
} // namespace

TempMemoryPool::TempMemoryPool(Allocator &backing, u64 block_size, u32 spare_limit, Allocator &array_allocator)
    : m_backing(&backing), m_array_allocator(&array_allocator), m_spare_limit(spare_limit), m_block_size(block_size),
      m_blocks(array_allocator), m_open_keys(array_allocator), m_spares(array_allocator)
{
    m_spares.set_capacity(spare_limit);
}

TempMemoryPool::~TempMemoryPool()
{
    for (TempBlock &spare : m_spares) {
        asan::unpoison(spare.base, spare.size);
        m_backing->deallocate(spare.base);
    }
    // Blocks are normally all released once every scope has closed; a pool torn down with a scope still open
    // (its thread ended inside one) gives them back too rather than leaking them.
    for (TempBlock &block : m_blocks) {
        asan::unpoison(block.base, block.size);
        m_backing->deallocate(block.base);
    }
}

u32 TempMemoryPool::open_scope()
{
    u32 key = m_next_key;
    m_next_key = key + 1 == 0xffffffffu ? 0 : key + 1;
    m_open_keys.push_back(key);
    return key;
}

TempBlock *TempMemoryPool::append_block(u64 size, u32 key)
{
    u64 wanted = size > m_block_size ? size : m_block_size;
    TempBlock block;
    if (!m_spares.empty() && m_spares.back().size >= wanted) {
        block = m_spares.back();
        m_spares.pop_back();
    } else {
        MemoryBlock fresh = m_backing->allocate(wanted, 4);
        if (!fresh.pointer)
            return nullptr;
        block.base = fresh.pointer;
        block.size = fresh.size;
    }
    // Poisoned but for what the scopes take from it; a spare was poisoned when its scopes closed.
    asan::poison(block.base, block.size);
    block.used = 0;
    block.oldest_key = key;
    block.newest_key = key;
    m_blocks.push_back(block);
    return &m_blocks.back();
}

void *TempMemoryPool::allocate_slow(u32 key, u64 size, u32 alignment)
{
    u64 a = round_alignment_to_power_of_two(alignment ? alignment : 1);
    // Offset of the next aligned address in the block; the address is aligned (not just the offset) so that a
    // backing handing out less-aligned blocks than pages still gives aligned results.
    auto aligned_offset = [a](const TempBlock &b) {
        uintptr_t base = reinterpret_cast<uintptr_t>(b.base);
        return u64(((base + b.used + (a - 1)) & ~uintptr_t(a - 1)) - base);
    };
    auto fits = [size](const TempBlock &b, u64 offset) { return offset <= b.size && size <= b.size - offset; };

    // Blocks are asked of the backing 4-aligned: room for the worst padding above that keeps a large request aligned
    // in a block of its own.
    const u64 padding = a > 4 ? a - 4 : 0;
    if (size > ~u64(0) - padding)
        return nullptr;
    const u64 padded = size + padding;
    TempBlock *block = m_blocks.empty() ? append_block(padded, key) : &m_blocks.back();
    if (!block)
        return nullptr;
    u64 offset = aligned_offset(*block);
    if (!fits(*block, offset)) {
        block->used = offset < block->size ? offset : block->size;
        block = append_block(padded, key);
        if (!block)
            return nullptr;
        offset = aligned_offset(*block);
        if (!fits(*block, offset))
            return nullptr;
    }
    block->used = offset + size;
    asan::unpoison(static_cast<char *>(block->base) + offset, size);
    if (key_is_newer(key, block->newest_key))
        block->newest_key = key;
    if (key_is_newer(block->oldest_key, key))
        block->oldest_key = key;
    return static_cast<char *>(block->base) + offset;
}

bool TempMemoryPool::top_block_releasable() const
{
    if (m_blocks.empty())
        return false;
    if (m_open_keys.empty())
        return true;
    const TempBlock &top = m_blocks.back();
    return key_is_newer(m_open_keys[0], top.newest_key) || key_is_newer(top.oldest_key, m_open_keys.back());
}

void TempMemoryPool::release_scope(u32 key)
{
    u32 n = m_open_keys.size();
    if (n && m_open_keys[n - 1] == key) {
        m_open_keys.pop_back();
    } else {
        for (u32 i = 0; i < n; ++i) {
            if (m_open_keys[i] != key)
                continue;
            for (u32 j = i + 1; j < n; ++j)
                m_open_keys[j - 1] = m_open_keys[j];
            m_open_keys.pop_back();
            break;
        }
    }
    while (top_block_releasable()) {
        TempBlock top = m_blocks.back();
        m_blocks.pop_back();
        if (m_spares.size() < m_spare_limit) {
            asan::poison(top.base, top.size);
            m_spares.push_back(top);
        } else {
            asan::unpoison(top.base, top.size);
            m_backing->deallocate(top.base);
        }
    }
}

// ---- The pools of threads -------------------------------------------------------------------------------------
//
// Each thread holds its pool pointer in a thread-local slot whose destructor reclaims the pool when the thread ends.
// The list records every live pool with the slot that owns it, so memory shutdown can destroy pools of threads that
// are still running and clear their slots. Lock order: the list lock, then the pool's allocators.

namespace {

struct ThreadTempPoolSlot {
    std::atomic<TempMemoryPool *> pool{nullptr};
    ~ThreadTempPoolSlot();
};

struct ThreadTempPoolEntry {
    TempMemoryPool *pool;
    ThreadTempPoolSlot *owner;
};

struct ThreadTempPoolList {
    CriticalSection lock;
    Allocator *backing = nullptr;
    u64 block_size = 0;
    Allocator *array_allocator = nullptr;
    ThreadTempPoolEntry *entries = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    Allocator *storage_allocator = nullptr;

    // The storage normally went back at memory shutdown; this covers a process that ended without it.
    ~ThreadTempPoolList() { free_storage(); }

    void free_storage()
    {
        if (entries)
            storage_allocator->deallocate(entries);
        entries = nullptr;
        count = capacity = 0;
        storage_allocator = nullptr;
    }

    bool append(const ThreadTempPoolEntry &entry)
    {
        if (count == capacity) {
            u32 grown = 2 * capacity + 10;
            MemoryBlock block = array_allocator->allocate(u64(grown) * sizeof(ThreadTempPoolEntry), 8);
            if (!block.pointer)
                return false;
            auto *fresh = static_cast<ThreadTempPoolEntry *>(block.pointer);
            for (u32 i = 0; i < count; ++i)
                fresh[i] = entries[i];
            if (entries)
                storage_allocator->deallocate(entries);
            entries = fresh;
            capacity = grown;
            storage_allocator = array_allocator;
        }
        entries[count++] = entry;
        return true;
    }

    void remove(TempMemoryPool *pool)
    {
        for (u32 i = 0; i < count; ++i) {
            if (entries[i].pool != pool)
                continue;
            entries[i] = entries[--count];
            return;
        }
    }
};

// Made on first use so that it exists whatever order static objects of other files come up in, and touched during
// static initialisation so that the lock exists before the program's entry.
ThreadTempPoolList &thread_temp_pool_list()
{
    static ThreadTempPoolList list;
    return list;
}
[[maybe_unused]] ThreadTempPoolList &g_thread_temp_pool_list_at_start = thread_temp_pool_list();

thread_local ThreadTempPoolSlot t_thread_temp_pool_slot;

void destroy_listed_pool(TempMemoryPool *pool)
{
    Allocator &allocator = pool->array_allocator();
    allocator.make_delete(pool);
}

ThreadTempPoolSlot::~ThreadTempPoolSlot()
{
    ThreadTempPoolList &list = thread_temp_pool_list();
    ScopedCriticalSection guard(list.lock);
    // Cleared by memory shutdown when the pool is already gone.
    TempMemoryPool *own = pool.exchange(nullptr, std::memory_order_relaxed);
    if (!own)
        return;
    list.remove(own);
    destroy_listed_pool(own);
}

} // namespace

TempMemoryPool *get_thread_temp_memory_pool()
{
    ThreadTempPoolSlot &slot = t_thread_temp_pool_slot;
    if (TempMemoryPool *pool = slot.pool.load(std::memory_order_relaxed))
        return pool;

    ThreadTempPoolList &list = thread_temp_pool_list();
    ScopedCriticalSection guard(list.lock);
    if (!list.backing || !list.array_allocator)
        return nullptr;
    u64 block_size = list.block_size > 4096 ? list.block_size : 4096;
    MemoryBlock block = list.array_allocator->allocate(sizeof(TempMemoryPool), alignof(TempMemoryPool));
    if (!block.pointer)
        return nullptr;
    auto *pool = new (block.pointer) TempMemoryPool(*list.backing, block_size, 1, *list.array_allocator);
    if (!list.append({pool, &slot})) {
        destroy_listed_pool(pool);
        return nullptr;
    }
    slot.pool.store(pool, std::memory_order_relaxed);
    return pool;
}

void set_thread_temp_memory_sources(Allocator *backing, u64 block_size, Allocator *array_allocator)
{
    ThreadTempPoolList &list = thread_temp_pool_list();
    ScopedCriticalSection guard(list.lock);
    list.backing = backing;
    list.block_size = block_size;
    list.array_allocator = array_allocator;
}

void destroy_thread_temp_memory_pools()
{
    ThreadTempPoolList &list = thread_temp_pool_list();
    ScopedCriticalSection guard(list.lock);
    t_thread_temp_pool_slot.pool.store(nullptr, std::memory_order_relaxed);
    for (u32 i = 0; i < list.count; ++i) {
        list.entries[i].owner->pool.store(nullptr, std::memory_order_relaxed);
        destroy_listed_pool(list.entries[i].pool);
    }
    list.free_storage();
    list.backing = nullptr;
    list.block_size = 0;
    list.array_allocator = nullptr;
}

u32 thread_temp_memory_pool_count()
{
    ThreadTempPoolList &list = thread_temp_pool_list();
    ScopedCriticalSection guard(list.lock);
    return list.count;
}

} // namespace ironfern
