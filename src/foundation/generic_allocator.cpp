#include "foundation/generic_allocator.h"

#include "foundation/array.h"
#include "foundation/assert.h"
#include "foundation/heap_allocator.h"
#include "foundation/page_allocator.h"
#include "os/critical_section.h"
#include "os/thread_exit.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ironfern {

namespace generic_allocator_detail {
// An unlocked instance reaches its proxies from one thread at a time: they need neither a lock nor atomic counts.
constexpr i32 PROXY_LOCKED = 0;
// A locked instance reaches them without its lock (the heap and page proxies always, the slot proxy when a thread's
// cache folds its counts in): they count with atomic operations instead.
constexpr i32 PROXY_COUNTS_CONCURRENTLY = ProxyAllocator::COUNTS_CONCURRENTLY;

// Default allocators one thread can keep a cache for at once (the global one and one more, as tests build); a
// further one is served by the locked path.
constexpr u32 CACHES_PER_THREAD = 2;
// Bytes of slots a cache takes from the slot allocator when a class runs dry. One thread's frees and allocations of a
// class only move slots between its cache and its live blocks, so the memory a class has touched passes its live
// peak by about one refill: a small refill keeps a thread's small blocks near their live peak in memory, at the
// price of a refill (one lock) somewhat more often. Of never-used slots a refill takes one (see refill).
constexpr u32 REFILL_BYTES = 2048;

// One thread's cache for one allocator. Only its thread touches the bins and writes the counts, without a lock;
// the owner and the list links change under the registry lock and the owner's lock, and another thread reads the
// counts (under the owner's lock) or empties the bins (when the owner is destroyed, once nobody uses it).
struct ThreadSlotCache {
    struct Bin {
        void *head = nullptr; // freed slots linked through their first 8 bytes
        u32 count = 0;
    };
    // Blocks and bytes handed out minus taken back since the last fold, in one word (see counted_blocks): one
    // load and one store per call instead of two of each.
    std::atomic<u64> counts{0};
    // How far the counts may climb before the slot proxy's peaks could be passed (its peaks less its folded figures,
    // as last read by this thread), as a bias that sets a guard bit of counts + bias once either figure passes its
    // room (see peak_bias): while no guard is set, a block is handed out without reading the proxy's shared line.
    u64 peak_bias = 0;
    std::atomic<GenericAllocator *> owner{nullptr};
    ThreadSlotCache *next = nullptr;
    ThreadSlotCache *prev = nullptr;
    // Heap and page blocks this thread handed out minus those it took back, not yet folded into their proxies
    // (wrapping like unsigned counters), and how far each figure may climb before the proxy's peaks need raising.
    struct LargeCounts {
        std::atomic<u64> blocks{0};
        std::atomic<u64> bytes{0};
        i64 room_blocks = 0;
        i64 room_bytes = 0;
    };
    LargeCounts large[2];
    Bin bins[SlotAllocator::MAX_CLASSES]{};
    // Freed page blocks of n page units in page_bins[n - 1], linked like slots; page_cached_bytes in all of them.
    Bin page_bins[4]{};
    u64 page_cached_bytes = 0;
};

// Page blocks a thread keeps: sizes whose churn would otherwise take the page source's chunk locks and shared
// counters on every pair (for larger blocks, writing them costs far more than the page source's work), and few
// enough bytes that what a thread holds idle stays small.
constexpr u32 CACHED_PAGE_UNITS = sizeof(ThreadSlotCache::page_bins) / sizeof(ThreadSlotCache::Bin);
constexpr u64 CACHED_PAGE_BYTES = u64(1) << 20;

// Plain thread-local data, so the fast path reaches it without a guard or a call; the reaper below empties it when
// the thread ends, armed when a cache is first bound.
constinit thread_local ThreadSlotCache t_slot_caches[CACHES_PER_THREAD];

// The part of the page-block sets this thread files the page blocks it hands out in, handed out in turn, so that
// threads working at once keep to parts of their own and a block freed by the thread that took it (the usual case)
// is found in lines that thread wrote last.
constexpr u32 NO_PAGE_BLOCK_PART = ~0u;
constinit thread_local u32 t_page_block_part = NO_PAGE_BLOCK_PART;
constinit std::atomic<u32> g_next_page_block_part{0};
constinit thread_local bool t_slot_caches_closed = false;

// An exit hook, not a thread_local destructor: arming one takes no memory from the process's malloc, whose arena a
// thread that only uses the engine's allocators would otherwise pay for. It runs after the thread's thread_local
// objects were destroyed, so what their destructors free still goes through the cache and is emptied with it.
struct ThreadCacheReaper {
    static void run() { GenericAllocator::release_thread_caches(); }
};
constinit thread_local ThreadExitHook t_cache_reaper{ThreadCacheReaper::run};

// Held while a cache is bound or released, so that a thread ending and an allocator being destroyed never both
// release the same cache, nor does a thread reach an allocator already gone.
CriticalSection &cache_registry_lock()
{
    static CriticalSection lock;
    return lock;
}

// A cache's figures share a word: blocks from bit 40 up, bytes below, each a signed figure (a cache hands out or takes
// back at most its bins' limits between folds, far inside either field), added and subtracted as one number.
constexpr u32 BLOCKS_SHIFT = 40;
inline u64 count_step(u64 bytes) { return (u64(1) << BLOCKS_SHIFT) + bytes; }
inline i64 counted_bytes(u64 counts) { return i64(counts << (64 - BLOCKS_SHIFT)) >> (64 - BLOCKS_SHIFT); }
inline i64 counted_blocks(u64 counts) { return i64(counts - u64(counted_bytes(counts))) >> BLOCKS_SHIFT; }

// A cache's counts stay within what its bins can hold between folds (under 2^14 blocks and 2^24 bytes either way), so
// with each room clamped to a quarter of its field, adding the bias below to the counts word never carries from the
// bytes field into the blocks field, and each field's top bit (a guard) is set exactly when its figure is past its
// room: counted + (2^(n-1) - 1 - room) >= 2^(n-1)  <=>  counted > room.
// Tested shifted down to the bytes guard, so that the mask fits an instruction's immediate and takes no register.
constexpr u64 PEAK_GUARDS_SHIFTED = (u64(1) << (64 - BLOCKS_SHIFT)) | 1;
inline u64 peak_bias(i64 room_blocks, i64 room_bytes)
{
    constexpr i64 BLOCKS_ROOM_MAX = i64(1) << (64 - BLOCKS_SHIFT - 2);
    constexpr i64 BYTES_ROOM_MAX = i64(1) << (BLOCKS_SHIFT - 2);
    room_blocks = std::clamp(room_blocks, -BLOCKS_ROOM_MAX, BLOCKS_ROOM_MAX);
    room_bytes = std::clamp(room_bytes, -BYTES_ROOM_MAX, BYTES_ROOM_MAX);
    const u64 blocks_bias = (u64(1) << (64 - BLOCKS_SHIFT - 1)) - 1 - u64(room_blocks);
    const u64 bytes_bias = (u64(1) << (BLOCKS_SHIFT - 1)) - 1 - u64(room_bytes);
    return (blocks_bias << BLOCKS_SHIFT) + bytes_bias;
}
inline bool past_peak_room(u64 counts, u64 bias)
{
    return (((counts + bias) >> (BLOCKS_SHIFT - 1)) & PEAK_GUARDS_SHIFTED) != 0;
}

// Counters with one writer: a plain read and write, no locked instruction.
inline void add_to(std::atomic<u64> &counter, u64 delta)
{
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

} // namespace generic_allocator_detail

GenericAllocator::GenericAllocator(const char *name, PageAllocator &page_allocator, HeapAllocator &heap_allocator,
                                   SlotAllocator &slot_allocator, i32 locked)
    : Allocator(name), m_lock(locked),
      m_page_proxy("generic_page", page_allocator, generic_allocator_detail::PROXY_COUNTS_CONCURRENTLY),
      m_heap_proxy("generic_heap", heap_allocator, generic_allocator_detail::PROXY_COUNTS_CONCURRENTLY),
      m_slot_proxy("generic_slot", slot_allocator,
                   locked == 1 ? generic_allocator_detail::PROXY_COUNTS_CONCURRENTLY
                               : generic_allocator_detail::PROXY_LOCKED),
      m_cached_slot_counts(*this), m_cached_heap_counts(*this, HEAP_SOURCE), m_cached_page_counts(*this, PAGE_SOURCE),
      m_page_allocator(&page_allocator), m_heap_allocator(&heap_allocator),
      m_slot_allocator(&slot_allocator)
{
    u64 unit = page_allocator.page_unit();
    m_page_unit = unit;
    if (unit != 0 && (unit & (unit - 1)) == 0)
        m_page_unit_mask = unit - 1;
    // The table maps (size + 3) / 4 to a class, which picks the class the slot allocator itself would only when
    // every class size is a multiple of 4; caches are for instances that several threads share.
    m_caching = m_lock.is_locked() && slot_allocator.class_count() <= SlotAllocator::MAX_CLASSES;
    for (u32 c = 0; c < slot_allocator.class_count(); ++c) {
        u32 slot_size = slot_allocator.class_slot_size(c);
        m_class_info[c].slot_size = slot_size;
        m_class_info[c].count_step = generic_allocator_detail::count_step(slot_size);
        if (slot_size % 4 != 0)
            m_caching = false;
        // Up to about 48 KiB of slots per class and thread, between 48 and 256 of them: a thread's surplus goes back
        // to the pages sooner, where other threads' classes reuse it, for a few more batches under the class locks.
        u32 limit = slot_size ? 49152 / slot_size : 256;
        m_class_info[c].cache_limit = limit < 48 ? 48 : limit > 256 ? 256 : limit;
        const u32 refill = slot_size ? generic_allocator_detail::REFILL_BYTES / slot_size : 1;
        m_class_info[c].refill_count = refill < 1 ? 1 : std::min(refill, m_class_info[c].cache_limit / 2);
    }
    // The caches serve alignment 0 and the powers of two up to MAX_CACHED_ALIGNMENT; below 4 they take the 4-aligned
    // classes, which is what lets a column stand for four sizes.
    for (u32 alignment = 0; alignment <= MAX_CACHED_ALIGNMENT; ++alignment) {
        const bool served = m_caching && (alignment & (alignment - 1)) == 0;
        const u32 class_alignment = alignment < 4 ? 4 : alignment;
        for (u32 column = 0; column <= SLOT_LIMIT / 4; ++column) {
            i32 c = served && column > 0 ? slot_allocator.class_for(u64(column) * 4, class_alignment) : -1;
            m_cached_class[alignment][column] = c < 0 ? NO_CLASS : u8(c);
        }
    }
    m_cached_index_tag = m_caching ? slot_allocator.index_tag() : 0;
    m_slot_proxy.set_outside_counts(&m_cached_slot_counts);
    m_heap_proxy.set_outside_counts(&m_cached_heap_counts);
    m_page_proxy.set_outside_counts(&m_cached_page_counts);
    for (auto &storage : m_page_block_storage)
        new (storage) PageBlockPart(heap_allocator);
}

GenericAllocator::~GenericAllocator()
{
    {
        ScopedCriticalSection registry(generic_allocator_detail::cache_registry_lock());
        ScopedAllocatorLock guard(m_lock);
        while (m_caches)
            release_cache(*m_caches);
    }
    for (auto &storage : m_page_block_storage)
        std::launder(reinterpret_cast<PageBlockPart *>(storage))->~PageBlockPart();
}

GenericAllocator::PageBlockPart &GenericAllocator::page_block_part(u32 index)
{
    return *std::launder(reinterpret_cast<PageBlockPart *>(m_page_block_storage[index % PAGE_BLOCK_PARTS]));
}

u32 GenericAllocator::own_page_block_part()
{
    namespace detail = generic_allocator_detail;
    if (detail::t_page_block_part == detail::NO_PAGE_BLOCK_PART)
        detail::t_page_block_part =
            detail::g_next_page_block_part.fetch_add(1, std::memory_order_relaxed) % PAGE_BLOCK_PARTS;
    return detail::t_page_block_part;
}

void GenericAllocator::add_page_block(void *pointer, u64 size)
{
    PageBlockPart &part = page_block_part(own_page_block_part());
    ScopedCriticalSection guard(part.lock);
    part.set.get_or_insert(reinterpret_cast<u64>(pointer)) = size;
    part.count.store(part.set.size(), std::memory_order_relaxed);
}

// The calling thread's own part first (where the blocks it handed out are), then the others; parts that hold
// nothing are passed over unlocked: a block freed here was filed before the caller could hold it.
bool GenericAllocator::take_page_block(void *pointer, u64 &out_size)
{
    if (off_page_unit(pointer))
        return false;
    const u32 own = own_page_block_part();
    for (u32 k = 0; k < PAGE_BLOCK_PARTS; ++k) {
        PageBlockPart &part = page_block_part(own + k);
        if (part.count.load(std::memory_order_relaxed) == 0)
            continue;
        ScopedCriticalSection guard(part.lock);
        const u32 slot = part.set.find(reinterpret_cast<u64>(pointer));
        if (slot == part.set.END)
            continue;
        out_size = part.set.value(slot);
        part.set.remove(reinterpret_cast<u64>(pointer));
        part.count.store(part.set.size(), std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool GenericAllocator::is_page_block(void *pointer)
{
    if (off_page_unit(pointer))
        return false;
    for (u32 k = 0; k < PAGE_BLOCK_PARTS; ++k) {
        PageBlockPart &part = page_block_part(k);
        if (part.count.load(std::memory_order_relaxed) == 0)
            continue;
        ScopedCriticalSection guard(part.lock);
        if (part.set.has(reinterpret_cast<u64>(pointer)))
            return true;
    }
    return false;
}

ProxyAllocator &GenericAllocator::source_for(u64 size)
{
    if (size < SLOT_LIMIT)
        return m_slot_proxy;
    return fills_pages(size) ? m_page_proxy : m_heap_proxy;
}

inline bool GenericAllocator::fills_pages(u64 size) const
{
    // Whole pages pay off when rounding up to the page unit wastes less than a tenth of the request.
    const u64 unit = m_page_unit;
    if (size > ~u64(0) - unit)
        return false;
    // A power-of-two unit rounds with its mask: no division on every heap and page request.
    u64 rounded =
        m_page_unit_mask != 0 ? (size + m_page_unit_mask) & ~m_page_unit_mask : (size + unit - 1) / unit * unit;
    return rounded - size < size / 10;
}

ProxyAllocator &GenericAllocator::owner_of(void *pointer)
{
    if (m_heap_allocator->owns(pointer))
        return m_heap_proxy;
    if (is_page_block(pointer))
        return m_page_proxy;
    return m_slot_proxy;
}

MemoryBlock GenericAllocator::allocate(u64 size, u32 alignment)
{
    namespace detail = generic_allocator_detail;
    // The common case in a few instructions and no saved registers: a slot popped from this thread's cache, without
    // a refill or a new peak. Everything else, and every first call of a thread, goes out of line.
    // Sizes 1 to 1023 (size 0 wraps past the limit); without caching, or for an alignment the caches do not serve,
    // the table's entry is NO_CLASS.
    if (size - 1 < SLOT_LIMIT - 1 && alignment <= MAX_CACHED_ALIGNMENT) {
        u32 class_index = m_cached_class[alignment][(size + 3) / 4];
        if (class_index != NO_CLASS) {
            if (ThreadSlotCache *cache = bound_thread_cache()) {
                ThreadSlotCache::Bin *bin = &cache->bins[class_index];
                void *slot = bin->head;
                const u64 step = m_class_info[class_index].count_step;
                u64 counts = cache->counts.load(std::memory_order_relaxed) + step;
                if (slot && !detail::past_peak_room(counts, cache->peak_bias)) {
                    cache->counts.store(counts, std::memory_order_relaxed);
                    void *next = slot_allocator_detail::read_free_link(slot);
                    bin->head = next;
                    bin->count -= 1;
                    // The next request of this class reads the next slot's link: start bringing it in now.
                    __builtin_prefetch(next, 1);
                    // As the slot allocator hands out a recycled slot: its link word cleared.
                    slot_allocator_detail::clear_free_link(slot);
                    asan::mark_block(slot, u32(step), size);
                    // A step's bytes field is the slot size; read from it, the class entry need not stay in a register.
                    return {slot, u32(step)};
                }
            }
        }
    }
    return allocate_slow(size, alignment);
}

MemoryBlock GenericAllocator::allocate_slow(u64 size, u32 alignment)
{
    // Heap and page requests of a thread with a cache: routed once, straight to their source.
    if (size >= SLOT_LIMIT && m_caching)
        if (ThreadSlotCache *cache = thread_cache())
            return fills_pages(size) ? allocate_large(*cache, PAGE_SOURCE, size, alignment)
                                     : allocate_large(*cache, HEAP_SOURCE, size, alignment);
    if (size - 1 < SLOT_LIMIT - 1 && alignment <= MAX_CACHED_ALIGNMENT) {
        u8 class_index = m_cached_class[alignment][(size + 3) / 4];
        if (class_index != NO_CLASS)
            if (ThreadSlotCache *cache = thread_cache()) {
                MemoryBlock block = allocate_cached(*cache, class_index);
                asan::mark_block(block.pointer, block.size, size);
                return block;
            }
    }
    ProxyAllocator &source = source_for(size);
    if (&source != &m_slot_proxy) {
        MemoryBlock block = source.allocate(size, alignment);
        if (!block.pointer)
            return block;
        if (&source == &m_page_proxy) {
            if (reinterpret_cast<u64>(block.pointer) & m_page_unit_mask)
                m_page_blocks_on_unit.store(false, std::memory_order_relaxed);
            add_page_block(block.pointer, block.size);
        }
        return block;
    }
    ScopedAllocatorLock guard(m_lock);
    MemoryBlock block = m_slot_proxy.allocate(size, alignment);
    if (!block.pointer)
        return block;
    // The slot proxy's folded figures moved: this thread's cache must not climb past its peaks on old figures.
    if (ThreadSlotCache *cache = bound_thread_cache())
        measure_peak_room(*cache);
    return block;
}

u64 GenericAllocator::deallocate(void *pointer)
{
    // The common case inline: a slot of a listed region pushed onto this thread's cache without a drain.
    // Without caches the tag is 0 and nothing is listed. A null pointer lies in no region.
    i32 class_index = SlotAllocator::listed_class_in(m_cached_index_tag, pointer);
    if (__builtin_expect(class_index >= 0, 1))
        if (ThreadSlotCache *cache = bound_thread_cache()) {
            ThreadSlotCache::Bin &bin = cache->bins[class_index];
            const ClassInfo info = m_class_info[class_index];
            // A slot carrying the free mark may be free already: the out-of-line path looks.
            if (bin.count < info.cache_limit && !slot_allocator_detail::marked_free(pointer)) {
                asan::poison_block(pointer, info.slot_size);
                slot_allocator_detail::write_free_link(pointer, bin.head);
                bin.head = pointer;
                bin.count += 1;
                generic_allocator_detail::add_to(cache->counts, 0 - info.count_step);
                return info.slot_size;
            }
        }
    return deallocate_slow(pointer, class_index);
}

u64 GenericAllocator::deallocate_slow(void *pointer, i32 listed_class)
{
    if (!pointer)
        return 0;
    // The owner test in its usual order: a listed slot region, the heap's segments, the page blocks, else a slot.
    // An address the slot allocator's side table lists lies in a region the slot allocator holds; the heap's
    // segments and the page blocks are other blocks held at the same time, which never overlap a slot region (the
    // locked owner test relies on that too: a slot inside a heap segment would go to the heap), so that answer
    // needs no further test. A page block leaves the set before it goes back, since the page source may hand the
    // same address out again at once.
    // listed_class is the side table's answer the inline path read (its tag is the slot allocator's when caching).
    if (m_caching && listed_class >= 0)
        if (ThreadSlotCache *cache = thread_cache())
            return deallocate_cached(*cache, u32(listed_class), pointer);
    // A thread with a cache frees a heap block with one look-up of the heap's segments, not one for the owner test
    // and another for the free.
    bool heap_asked = false;
    if (m_caching)
        if (ThreadSlotCache *cache = bound_thread_cache()) {
            u64 freed = 0;
            if (m_heap_allocator->deallocate_owned(pointer, freed))
                return count_large_free(*cache, HEAP_SOURCE, freed);
            heap_asked = true;
        }
    ProxyAllocator *owner = &m_slot_proxy;
    u64 page_block_size = 0;
    if (!heap_asked && m_heap_allocator->owns(pointer))
        owner = &m_heap_proxy;
    else if (take_page_block(pointer, page_block_size))
        owner = &m_page_proxy;
    if (owner != &m_slot_proxy) {
        if (m_caching)
            if (ThreadSlotCache *cache = thread_cache())
                return deallocate_large(*cache, owner == &m_heap_proxy ? HEAP_SOURCE : PAGE_SOURCE, pointer,
                                        page_block_size);
        return owner->deallocate(pointer);
    }
    if (m_caching) {
        i32 class_index = -1;
        if (ThreadSlotCache *cache = unlisted_slot_cache(pointer, class_index))
            return deallocate_cached(*cache, u32(class_index), pointer);
    }
    ScopedAllocatorLock guard(m_lock);
    return m_slot_proxy.deallocate(pointer);
}

// A slot of a region the side table could not list, once the heap and the page blocks have said no: an address off
// the page unit is in no page block, so the page-block set's answer holds (and, while every page block starts on the
// unit, an address on it is no slot's to judge here).
GenericAllocator::ThreadSlotCache *GenericAllocator::unlisted_slot_cache(void *pointer, i32 &out_class_index)
{
    if (!off_page_unit(pointer))
        return nullptr;
    out_class_index = m_slot_allocator->class_of(pointer);
    if (out_class_index < 0)
        return nullptr;
    return thread_cache();
}

u64 GenericAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    return owner_of(pointer).allocated_size(pointer);
}

u64 GenericAllocator::total_allocated()
{
    // Every source's blocks are counted by its proxy alone (with what the caches have not folded in yet): one shared
    // counter fewer for every call that counts.
    return m_slot_proxy.bytes_in_use() + m_heap_proxy.bytes_in_use() + m_page_proxy.bytes_in_use();
}

void GenericAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    out_backing.push_back(&m_slot_proxy);
    out_backing.push_back(&m_heap_proxy);
    out_backing.push_back(&m_page_proxy);
}

u32 GenericAllocator::thread_cache_count()
{
    ScopedAllocatorLock guard(m_lock);
    u32 count = 0;
    for (ThreadSlotCache *cache = m_caches; cache; cache = cache->next)
        ++count;
    return count;
}

void GenericAllocator::CachedSlotCounts::unfolded(u64 &out_blocks, u64 &out_bytes)
{
    ScopedAllocatorLock guard(m_owner.m_lock);
    u64 blocks = 0, bytes = 0;
    for (ThreadSlotCache *cache = m_owner.m_caches; cache; cache = cache->next) {
        u64 counts = cache->counts.load(std::memory_order_relaxed);
        blocks += u64(generic_allocator_detail::counted_blocks(counts));
        bytes += u64(generic_allocator_detail::counted_bytes(counts));
    }
    out_blocks = blocks;
    out_bytes = bytes;
}

void GenericAllocator::CachedLargeCounts::unfolded(u64 &out_blocks, u64 &out_bytes)
{
    ScopedAllocatorLock guard(m_owner.m_lock);
    u64 blocks = 0, bytes = 0;
    for (ThreadSlotCache *cache = m_owner.m_caches; cache; cache = cache->next) {
        blocks += cache->large[m_source].blocks.load(std::memory_order_relaxed);
        bytes += cache->large[m_source].bytes.load(std::memory_order_relaxed);
    }
    out_blocks = blocks;
    out_bytes = bytes;
}

// ---- Thread caches ----

inline GenericAllocator::ThreadSlotCache *GenericAllocator::bound_thread_cache()
{
    namespace detail = generic_allocator_detail;
    for (ThreadSlotCache &cache : detail::t_slot_caches)
        if (cache.owner.load(std::memory_order_relaxed) == this)
            return &cache;
    return nullptr;
}

inline GenericAllocator::ThreadSlotCache *GenericAllocator::thread_cache()
{
    if (ThreadSlotCache *cache = bound_thread_cache())
        return cache;
    return bind_thread_cache();
}

GenericAllocator::ThreadSlotCache *GenericAllocator::bind_thread_cache()
{
    namespace detail = generic_allocator_detail;
    if (detail::t_slot_caches_closed)
        return nullptr;
    ThreadSlotCache *free_cache = nullptr;
    for (ThreadSlotCache &cache : detail::t_slot_caches)
        if (!free_cache && cache.owner.load(std::memory_order_relaxed) == nullptr)
            free_cache = &cache;
    if (!free_cache)
        return nullptr;
    // Only this thread ever sets the owner of its caches, so the free one stays free until it does.
    ScopedCriticalSection registry(detail::cache_registry_lock());
    ScopedAllocatorLock guard(m_lock);
    ThreadSlotCache &cache = *free_cache;
    cache.counts.store(0, std::memory_order_relaxed);
    measure_peak_room(cache);
    for (ThreadSlotCache::Bin &bin : cache.bins)
        bin = {};
    for (ThreadSlotCache::Bin &bin : cache.page_bins)
        bin = {};
    cache.page_cached_bytes = 0;
    for (ThreadSlotCache::LargeCounts &large : cache.large) {
        large.blocks.store(0, std::memory_order_relaxed);
        large.bytes.store(0, std::memory_order_relaxed);
    }
    cache.prev = nullptr;
    cache.next = m_caches;
    if (m_caches)
        m_caches->prev = &cache;
    m_caches = &cache;
    cache.owner.store(this, std::memory_order_relaxed);
    measure_large_room(cache, HEAP_SOURCE);
    measure_large_room(cache, PAGE_SOURCE);
    arm_thread_exit_hook(detail::t_cache_reaper);
    return &cache;
}

MemoryBlock GenericAllocator::take_cached_page_block(ThreadSlotCache &cache, u64 size, u32 alignment)
{
    // Every cached block starts on a page unit (see keep_page_block), which meets any smaller alignment.
    const u64 unit = m_page_unit_mask + 1;
    if (m_page_unit_mask == 0 || alignment > unit)
        return {};
    const u64 units = (size + m_page_unit_mask) / unit;
    if (units == 0 || units > generic_allocator_detail::CACHED_PAGE_UNITS)
        return {};
    ThreadSlotCache::Bin &bin = cache.page_bins[units - 1];
    void *block = bin.head;
    if (!block)
        return {};
    bin.head = slot_allocator_detail::read_free_link(block);
    bin.count -= 1;
    const u64 bytes = units * unit;
    cache.page_cached_bytes -= bytes;
#if defined(IRONFERN_SANITIZED)
    // As the page source marks the memory it hands out again: a caller counting on its contents fails loudly.
    std::memset(block, 0xa5, bytes);
#else
    std::memset(block, 0, sizeof(void *));
#endif
    return {block, bytes};
}

bool GenericAllocator::keep_page_block(ThreadSlotCache &cache, void *pointer, u64 size)
{
    const u64 unit = m_page_unit_mask + 1;
    if (m_page_unit_mask == 0 || (reinterpret_cast<u64>(pointer) & m_page_unit_mask) != 0 ||
        (size & m_page_unit_mask) != 0 || size == 0 || size > generic_allocator_detail::CACHED_PAGE_UNITS * unit ||
        cache.page_cached_bytes + size > generic_allocator_detail::CACHED_PAGE_BYTES)
        return false;
    ThreadSlotCache::Bin &bin = cache.page_bins[size / unit - 1];
    slot_allocator_detail::write_free_link(pointer, bin.head);
    bin.head = pointer;
    bin.count += 1;
    cache.page_cached_bytes += size;
    return true;
}

// Inlined into each call with its source known.
[[gnu::always_inline]] inline MemoryBlock GenericAllocator::allocate_large(ThreadSlotCache &cache, LargeSource source,
                                                                          u64 size, u32 alignment)
{
    MemoryBlock block{};
    if (source == PAGE_SOURCE)
        block = take_cached_page_block(cache, size, alignment);
    if (!block.pointer)
        block = source == HEAP_SOURCE ? m_heap_allocator->allocate(size, alignment)
                                      : m_page_allocator->allocate(size, alignment);
    if (!block.pointer)
        return block;
    if (source == PAGE_SOURCE) {
        if (reinterpret_cast<u64>(block.pointer) & m_page_unit_mask)
            m_page_blocks_on_unit.store(false, std::memory_order_relaxed);
        add_page_block(block.pointer, block.size);
    }
    ThreadSlotCache::LargeCounts &counts = cache.large[source];
    const u64 blocks = counts.blocks.load(std::memory_order_relaxed) + 1;
    const u64 bytes = counts.bytes.load(std::memory_order_relaxed) + block.size;
    counts.blocks.store(blocks, std::memory_order_relaxed);
    counts.bytes.store(bytes, std::memory_order_relaxed);
    if (i64(blocks) > counts.room_blocks || i64(bytes) > counts.room_bytes)
        raise_large_peaks(cache, source);
    return block;
}

u64 GenericAllocator::deallocate_large(ThreadSlotCache &cache, LargeSource source, void *pointer,
                                       u64 page_block_size)
{
    u64 freed = 0;
    if (source == HEAP_SOURCE)
        freed = m_heap_allocator->deallocate(pointer);
    else if (keep_page_block(cache, pointer, page_block_size))
        freed = page_block_size;
    else
        freed = m_page_allocator->deallocate(pointer);
    return count_large_free(cache, source, freed);
}

u64 GenericAllocator::count_large_free(ThreadSlotCache &cache, LargeSource source, u64 freed)
{
    // A pointer that was no live block (a second free the heap ignores) takes nothing off the counts.
    if (freed == 0)
        return 0;
    ThreadSlotCache::LargeCounts &counts = cache.large[source];
    counts.blocks.store(counts.blocks.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    counts.bytes.store(counts.bytes.load(std::memory_order_relaxed) - freed, std::memory_order_relaxed);
    return freed;
}

// The figures with every thread's counts in: exact when this is the only thread at work, and otherwise a figure the
// blocks really reached at some moment, give or take what other threads counted while this one added up.
void GenericAllocator::raise_large_peaks(ThreadSlotCache &cache, LargeSource source)
{
    ScopedAllocatorLock guard(m_lock);
    ProxyAllocator &proxy = large_proxy(source);
    u64 blocks = 0, bytes = 0;
    (source == HEAP_SOURCE ? m_cached_heap_counts : m_cached_page_counts).unfolded(blocks, bytes);
    proxy.raise_peaks(proxy.folded_blocks() + blocks, proxy.folded_bytes() + bytes);
    measure_large_room(cache, source);
}

void GenericAllocator::measure_large_room(ThreadSlotCache &cache, LargeSource source)
{
    ProxyAllocator &proxy = large_proxy(source);
    u64 blocks = 0, bytes = 0;
    for (ThreadSlotCache *other = m_caches; other; other = other->next) {
        if (other == &cache)
            continue;
        blocks += other->large[source].blocks.load(std::memory_order_relaxed);
        bytes += other->large[source].bytes.load(std::memory_order_relaxed);
    }
    ThreadSlotCache::LargeCounts &counts = cache.large[source];
    counts.room_blocks = i64(proxy.peak_blocks() - proxy.folded_blocks() - blocks);
    counts.room_bytes = i64(proxy.peak_bytes() - proxy.folded_bytes() - bytes);
}

inline MemoryBlock GenericAllocator::allocate_cached(ThreadSlotCache &cache, u32 class_index)
{
    namespace detail = generic_allocator_detail;
    ThreadSlotCache::Bin &bin = cache.bins[class_index];
    if (!bin.head && !refill(cache, class_index))
        return {};
    void *slot = bin.head;
    bin.head = slot_allocator_detail::read_free_link(slot);
    // The next request of this class reads the next slot's link: start bringing it in now.
    __builtin_prefetch(bin.head, 1);
    // As the slot allocator hands out a recycled slot: its link word cleared.
    slot_allocator_detail::clear_free_link(slot);
    bin.count -= 1;
    u64 size = m_class_info[class_index].slot_size;
    detail::add_to(cache.counts, detail::count_step(size));
    // The figures as this thread sees them (its own counts on top of the folded ones): exact when it is the only
    // thread at work.
    u64 counts = cache.counts.load(std::memory_order_relaxed);
    u64 blocks = m_slot_proxy.folded_blocks() + u64(detail::counted_blocks(counts));
    u64 bytes = m_slot_proxy.folded_bytes() + u64(detail::counted_bytes(counts));
    if (i64(blocks) > i64(m_slot_proxy.peak_blocks()) || i64(bytes) > i64(m_slot_proxy.peak_bytes()))
        m_slot_proxy.raise_peaks(blocks, bytes);
    measure_peak_room(cache);
    return {slot, size};
}

void GenericAllocator::measure_peak_room(ThreadSlotCache &cache)
{
    cache.peak_bias =
        generic_allocator_detail::peak_bias(i64(m_slot_proxy.peak_blocks() - m_slot_proxy.folded_blocks()),
                                            i64(m_slot_proxy.peak_bytes() - m_slot_proxy.folded_bytes()));
}

inline u64 GenericAllocator::deallocate_cached(ThreadSlotCache &cache, u32 class_index, void *pointer)
{
    namespace detail = generic_allocator_detail;
    ThreadSlotCache::Bin &bin = cache.bins[class_index];
    if (slot_allocator_detail::marked_free(pointer) && is_free(cache, class_index, pointer)) {
        IRONFERN_ASSERT(false, "GenericAllocator", "deallocate of a block that is free already");
        return 0;
    }
    u64 size = m_class_info[class_index].slot_size;
    asan::poison_block(pointer, size);
    slot_allocator_detail::write_free_link(pointer, bin.head);
    bin.head = pointer;
    bin.count += 1;
    detail::add_to(cache.counts, 0 - detail::count_step(size));
    if (bin.count > m_class_info[class_index].cache_limit)
        drain(cache, class_index);
    return size;
}

// A marked slot is free when it waits in this thread's bin or in its page's list. One in another thread's bin
// cannot be seen without stopping that thread: such a repeated free goes through.
bool GenericAllocator::is_free(ThreadSlotCache &cache, u32 class_index, const void *pointer)
{
    const ThreadSlotCache::Bin &bin = cache.bins[class_index];
    const void *slot = bin.head;
    for (u32 i = 0; slot && i < bin.count; ++i) {
        if (slot == pointer)
            return true;
        slot = slot_allocator_detail::read_free_link(slot);
    }
    return m_slot_allocator->is_free_slot(pointer);
}

bool GenericAllocator::refill(ThreadSlotCache &cache, u32 class_index)
{
    ThreadSlotCache::Bin &bin = cache.bins[class_index];
    void *chain = nullptr;
    // Slots freed before are taken up to a refill's worth, never-used ones only as the request needs: memory the
    // slot allocator has not touched yet stays untouched while it would only wait in this cache.
    u32 taken = m_slot_allocator->allocate_chain(class_index, m_class_info[class_index].refill_count, chain, 1);
    if (taken == 0)
        return false;
    // Live in the slot allocator, free here: poisoned until handed out.
    if constexpr (asan::ENABLED)
        for (void *slot = chain; slot; slot = slot_allocator_detail::read_free_link(slot))
            asan::poison_block(slot, m_class_info[class_index].slot_size);
    bin.head = chain;
    bin.count = taken;
    fold(cache);
    return true;
}

void GenericAllocator::drain(ThreadSlotCache &cache, u32 class_index)
{
    // Half the limit stays, so a thread that frees and allocates in turn does not drain and refill every time.
    ThreadSlotCache::Bin &bin = cache.bins[class_index];
    u32 keep = m_class_info[class_index].cache_limit / 2;
    u32 give = bin.count - keep;
    void *chain = bin.head;
    void *last = chain;
    for (u32 i = 1; i < give; ++i)
        last = slot_allocator_detail::read_free_link(last);
    bin.head = slot_allocator_detail::read_free_link(last);
    bin.count = keep;
    m_slot_allocator->deallocate_chain(chain, give);
    fold(cache);
}

// Without this allocator's lock (eight threads refilling and draining would queue on it): the counts leave the cache
// before they join the proxy, so a reader adding the caches' counts to the proxy's may miss them for a moment but
// never counts them twice, and no peak is raised on a figure the blocks never reached.
void GenericAllocator::fold(ThreadSlotCache &cache)
{
    const u64 counts = cache.counts.load(std::memory_order_relaxed);
    if (counts != 0) {
        cache.counts.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        const u64 bytes = u64(generic_allocator_detail::counted_bytes(counts));
        m_slot_proxy.fold_outside(u64(generic_allocator_detail::counted_blocks(counts)), bytes);
    }
    measure_peak_room(cache);
}

// Under the registry lock and this allocator's lock.
void GenericAllocator::release_cache(ThreadSlotCache &cache)
{
    for (u32 c = 0; c < SlotAllocator::MAX_CLASSES; ++c) {
        ThreadSlotCache::Bin &bin = cache.bins[c];
        if (bin.head)
            m_slot_allocator->deallocate_chain(bin.head, bin.count);
        bin = {};
    }
    for (ThreadSlotCache::Bin &bin : cache.page_bins) {
        while (void *block = bin.head) {
            bin.head = slot_allocator_detail::read_free_link(block);
            m_page_allocator->deallocate(block);
        }
        bin = {};
    }
    cache.page_cached_bytes = 0;
    fold(cache);
    for (u32 source : {HEAP_SOURCE, PAGE_SOURCE}) {
        ThreadSlotCache::LargeCounts &large = cache.large[source];
        large_proxy(LargeSource(source))
            .fold_outside(large.blocks.load(std::memory_order_relaxed), large.bytes.load(std::memory_order_relaxed));
        large.blocks.store(0, std::memory_order_relaxed);
        large.bytes.store(0, std::memory_order_relaxed);
    }
    if (cache.prev)
        cache.prev->next = cache.next;
    else
        m_caches = cache.next;
    if (cache.next)
        cache.next->prev = cache.prev;
    cache.next = cache.prev = nullptr;
    cache.owner.store(nullptr, std::memory_order_relaxed);
}

void GenericAllocator::release_thread_caches()
{
    namespace detail = generic_allocator_detail;
    ScopedCriticalSection registry(detail::cache_registry_lock());
    for (ThreadSlotCache &cache : detail::t_slot_caches) {
        GenericAllocator *owner = cache.owner.load(std::memory_order_relaxed);
        if (!owner)
            continue;
        ScopedAllocatorLock guard(owner->m_lock);
        owner->release_cache(cache);
    }
    // Frees made later in this thread's exit take the locked path.
    detail::t_slot_caches_closed = true;
}

} // namespace ironfern
