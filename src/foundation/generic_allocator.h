// The default allocator ("generic_allocator"): every system's ProxyAllocator draws from it. It routes each request by
// size to one of three sources, each reached through a proxy of its own ("generic_slot", "generic_heap",
// "generic_page") so that what the default allocator holds in each source can be read by name: under 1024 bytes to the
// slot allocator, sizes that fill whole pages well (under 10% waste) to the page allocator, the rest to the heap. A
// block's source is found from its address alone: the heap's segments, then a set of the page blocks handed out, else
// the slot allocator. A free asks the slot allocator's side table of regions first; the three sources' blocks never
// overlap, so the order changes no answer. The sources must outlive it. Built locked (as the global is), any thread may
// call it. Heap and page blocks take no lock of this allocator: each thread with a cache (below) counts the ones it
// hands out and takes back on its own, added in on every read of their proxies and folded in when the thread ends,
// exact once the threads are quiet; their peaks are exact while one thread works, and with several they take in the
// other threads' counts as last read (when this thread's own climb could pass the peak). Threads without a cache count
// through the proxies' atomic operations. The set of page blocks is split into parts under a lock each, by the thread that filed the block. Slot
// blocks outside the caches take this allocator's lock; lock order: the thread-cache registry, this allocator, then a
// part of the page-block set, then the proxy, then the source. Failure is {nullptr, 0} from the source, passed on
// without retrying elsewhere.
//
// Small blocks take no lock in the usual case: a locked instance keeps, per thread that uses it, a cache of freed slots
// per slot class. A cache is refilled from and drained to the slot allocator in batches, and emptied when its thread
// ends or this allocator is destroyed. A block may be freed on any thread: it joins that thread's cache. The cached
// slots stay live in the slot allocator, but not in any figure of this allocator or its proxies: the counts a cache
// makes on its own are added in on every read (exact once the threads are quiet), and folded into the proxy's at each
// batch. The slot proxy's peaks are exact while one thread works; with several they are the highest figure any one
// thread saw, off by at most what the other threads' caches counted or folded since this thread last looked at the
// proxy (at its own batches and new peaks): the fast path reads no line another thread writes.
// The same cache keeps a few page blocks its thread freed (up to 4 page units each, 1 MiB in all per thread), handed
// out again for requests of the same units: like cached slots they stay live in the page source and in no figure here.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"
#include "foundation/slot_allocator.h"
#include "os/critical_section.h"

#include <atomic>

namespace ironfern {

class HeapAllocator;
class PageAllocator;

namespace generic_allocator_detail {
struct ThreadSlotCache;
struct ThreadCacheReaper;
} // namespace generic_allocator_detail

class GenericAllocator : public Allocator {
public:
    // Requests below this size go to the slot source.
    static constexpr u64 SLOT_LIMIT = 1024;

    // The set of page blocks takes its storage from heap_allocator.
    GenericAllocator(const char *name, PageAllocator &page_allocator, HeapAllocator &heap_allocator,
                     SlotAllocator &slot_allocator, i32 locked);
    // Empties every thread's cache into the slot allocator and destroys the three proxies; blocks still live stay
    // with their sources, unreported. No thread may be using it any more.
    ~GenericAllocator() override;

    MemoryBlock allocate(u64 size, u32 alignment) override;
    // A small block that is free already (in this thread's cache or its page's free list) is refused: 0, reported
    // through the assert handler. One waiting in another thread's cache is not seen.
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // The usable bytes of the blocks handed out and not yet returned.
    u64 total_allocated() override;
    // Appends "generic_slot", "generic_heap" and "generic_page", in that order.
    void collect_backing(Array<Allocator *> &out_backing) override;

    ProxyAllocator &page_proxy() { return m_page_proxy; }
    ProxyAllocator &heap_proxy() { return m_heap_proxy; }
    ProxyAllocator &slot_proxy() { return m_slot_proxy; }
    // The proxy a request of size bytes is sent to (the routing rule, without allocating).
    ProxyAllocator &source_for(u64 size);

    // Threads whose cache holds slots for this allocator (tests).
    u32 thread_cache_count();

private:
    using ThreadSlotCache = generic_allocator_detail::ThreadSlotCache;
    friend struct generic_allocator_detail::ThreadCacheReaper;

    // What the threads' caches counted and not yet folded into the slot proxy.
    class CachedSlotCounts final : public ProxyAllocator::OutsideCounts {
    public:
        explicit CachedSlotCounts(GenericAllocator &owner) : m_owner(owner) {}
        void unfolded(u64 &out_blocks, u64 &out_bytes) override;

    private:
        GenericAllocator &m_owner;
    };
    // What the threads counted of the heap's or the page source's blocks (by LargeSource) and not yet folded in.
    class CachedLargeCounts final : public ProxyAllocator::OutsideCounts {
    public:
        CachedLargeCounts(GenericAllocator &owner, u32 source) : m_owner(owner), m_source(source) {}
        void unfolded(u64 &out_blocks, u64 &out_bytes) override;

    private:
        GenericAllocator &m_owner;
        u32 m_source;
    };
    enum LargeSource : u32 { HEAP_SOURCE = 0, PAGE_SOURCE = 1 };

    static constexpr u8 NO_CLASS = 0xff;

    ProxyAllocator &owner_of(void *pointer);
    // For a request of SLOT_LIMIT bytes or more: true when it goes to the page source, false for the heap.
    bool fills_pages(u64 size) const;
    [[gnu::noinline]] MemoryBlock allocate_slow(u64 size, u32 alignment);
    // listed_class: the slot allocator's side-table answer for pointer (-1: not listed), as the inline path read it.
    [[gnu::noinline]] u64 deallocate_slow(void *pointer, i32 listed_class);
    // This thread's cache for this allocator: bound_thread_cache finds it, thread_cache also binds one.
    ThreadSlotCache *bound_thread_cache();
    ThreadSlotCache *thread_cache();
    [[gnu::noinline]] ThreadSlotCache *bind_thread_cache();
    [[gnu::noinline]] ThreadSlotCache *unlisted_slot_cache(void *pointer, i32 &out_class_index);
    MemoryBlock allocate_cached(ThreadSlotCache &cache, u32 class_index);
    u64 deallocate_cached(ThreadSlotCache &cache, u32 class_index, void *pointer);
    [[gnu::noinline]] bool is_free(ThreadSlotCache &cache, u32 class_index, const void *pointer);
    [[gnu::noinline]] bool refill(ThreadSlotCache &cache, u32 class_index);
    [[gnu::noinline]] void drain(ThreadSlotCache &cache, u32 class_index);
    void fold(ThreadSlotCache &cache);
    // A heap or page block handed out or taken back on a thread with a cache: counted there, no shared line written.
    MemoryBlock allocate_large(ThreadSlotCache &cache, LargeSource source, u64 size, u32 alignment);
    u64 deallocate_large(ThreadSlotCache &cache, LargeSource source, void *pointer, u64 page_block_size);
    // Takes a block of source that was freed (freed bytes; 0: it was no live block) off the cache's counts.
    u64 count_large_free(ThreadSlotCache &cache, LargeSource source, u64 freed);
    // A page block this thread freed earlier, of exactly the units a request of size bytes takes ({} when none).
    MemoryBlock take_cached_page_block(ThreadSlotCache &cache, u64 size, u32 alignment);
    // Keeps a freed page block of size bytes for this thread's next request of its units; false when it may not.
    bool keep_page_block(ThreadSlotCache &cache, void *pointer, u64 size);
    [[gnu::noinline]] void raise_large_peaks(ThreadSlotCache &cache, LargeSource source);
    // Under the lock: how far the cache's counts of source may climb before its proxy's peaks could be passed.
    void measure_large_room(ThreadSlotCache &cache, LargeSource source);
    ProxyAllocator &large_proxy(LargeSource source) { return source == HEAP_SOURCE ? m_heap_proxy : m_page_proxy; }
    // Under the lock, or on the cache's thread: how far its counts may climb before a peak needs raising.
    void measure_peak_room(ThreadSlotCache &cache);
    void release_cache(ThreadSlotCache &cache);
    static void release_thread_caches();

    // The page blocks handed out, split into parts by the thread that filed them, so that threads working at once
    // rarely meet; a block is looked for in the caller's part first, then in the others.
    static constexpr u32 PAGE_BLOCK_PARTS = 16;
    struct alignas(64) PageBlockPart {
        explicit PageBlockPart(Allocator &storage) : set(storage) {}
        CriticalSection lock;
        // Blocks in the set, written under the lock and read without it.
        std::atomic<u32> count{0};
        // A block's address and the size the page source gave it.
        HashMap<u64, u64, U64KeyHash> set;
    };
    PageBlockPart &page_block_part(u32 index);
    u32 own_page_block_part();
    void add_page_block(void *pointer, u64 size);
    // True when pointer was a page block (its size in out_size); it is one no more.
    bool take_page_block(void *pointer, u64 &out_size);
    bool is_page_block(void *pointer);
    // True when pointer lies off the page unit while every page block starts on it: no page block, no lookup.
    bool off_page_unit(const void *pointer) const
    {
        return (reinterpret_cast<u64>(pointer) & m_page_unit_mask) != 0 &&
               m_page_blocks_on_unit.load(std::memory_order_relaxed);
    }

    // Written by the locked work of every thread.
    AllocatorLock m_lock;
    ProxyAllocator m_page_proxy;
    ProxyAllocator m_heap_proxy;
    ProxyAllocator m_slot_proxy;
    CachedSlotCounts m_cached_slot_counts;
    CachedLargeCounts m_cached_heap_counts;
    CachedLargeCounts m_cached_page_counts;
    // The caches bound to this allocator, a list under the lock.
    ThreadSlotCache *m_caches = nullptr;

    // Read by every call without the lock and set once (the flag below, once only, to false): on lines of their own,
    // so the locked work above never takes them from the other threads' caches.
    struct ClassInfo {
        u64 count_step; // what one slot of the class adds to a cache's counts: one block and slot_size bytes
        u32 slot_size;
        u32 cache_limit; // slots a thread's cache may hold of the class
        u32 refill_count; // slots a refill takes (drains keep half the limit)
    };
    alignas(64) PageAllocator *m_page_allocator;
    HeapAllocator *m_heap_allocator;
    SlotAllocator *m_slot_allocator;
    bool m_caching = false;
    // The slot allocator's side-table tag when caching (0 otherwise): the fast free path's one test.
    u64 m_cached_index_tag = 0;
    u64 m_page_unit = 0;
    // Page blocks start on a page unit: an address off the unit is not one (0: the shortcut is off).
    u64 m_page_unit_mask = 0;
    std::atomic<bool> m_page_blocks_on_unit{true};
    // The slot class a thread's cache serves a request from, by alignment (0 to 16) and (size + 3) / 4: the class the
    // slot allocator itself would pick; NO_CLASS for alignments the caches do not serve, and throughout when there
    // are no caches.
    static constexpr u32 MAX_CACHED_ALIGNMENT = 16;
    u8 m_cached_class[MAX_CACHED_ALIGNMENT + 1][SLOT_LIMIT / 4 + 1];
    ClassInfo m_class_info[SlotAllocator::MAX_CLASSES] = {};
    alignas(PageBlockPart) unsigned char m_page_block_storage[PAGE_BLOCK_PARTS][sizeof(PageBlockPart)];
};

} // namespace ironfern
