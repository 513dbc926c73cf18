#include "foundation/heap_allocator.h"

#include "foundation/array.h"
#include "foundation/asan_poison.h"
#include "foundation/page_allocator.h"
#include "os/thread.h"
#include "os/thread_exit.h"

#include <atomic>
#include <cstring>
#include <new>

namespace ironfern {

namespace heap_allocator_detail {
// This thread's home arena in the heaps it used last. Homes are counted per arena while their threads live, so a new
// thread settles where fewest others work; a thread working in a few heaps keeps its home in each.
struct ArenaHome {
    const void *heap = nullptr;
    u64 serial = 0;
    u32 arena = 0;
};
constexpr u32 REMEMBERED_HOMES = 4;
constinit thread_local ArenaHome t_homes[REMEMBERED_HOMES] = {};
constinit thread_local u32 t_next_home_slot = 0;
// Set once this thread's homes were given up at its end: later calls in its exit borrow without settling.
constinit thread_local bool t_homes_closed = false;

// Gives the homes up when the thread ends. An exit hook, not a thread_local destructor: arming it takes no memory
// from the process's malloc, whose arena a thread that only uses the engine's allocators would otherwise pay for.
struct HomeReaper {
    static void run() { HeapAllocator::release_homes(); }
};
constinit thread_local ThreadExitHook t_home_reaper{HomeReaper::run};

// Guards every heap's resident counts and the list of heaps with arenas, so that a thread ending never counts into
// a heap already gone. Never destroyed: threads may end after static destructors have run.
CriticalSection &home_registry_lock()
{
    alignas(CriticalSection) static unsigned char storage[sizeof(CriticalSection)];
    static CriticalSection *lock = new (storage) CriticalSection();
    return *lock;
}
HeapAllocator *g_heaps_with_homes = nullptr;
u64 g_next_heap_serial = 0;

// Segments from a page source start and end on its 64 KiB units; a region is 32 MiB of them. Regions are claimed
// for good (a later look-up never meets a slot that changed region under it); a heap whose segments spread over more
// regions than the map holds searches its table instead.
constexpr u32 MAP_UNIT_SHIFT = 16;
constexpr u32 MAP_REGION_SHIFT = 25;
constexpr u32 MAP_REGION_UNITS = 1u << (MAP_REGION_SHIFT - MAP_UNIT_SHIFT);
constexpr u32 MAP_REGIONS = 64;
// A unit that segments share, or that one covers only in part.
constexpr u8 MAP_SHARED_UNIT = 0xff;
} // namespace heap_allocator_detail

struct HeapAllocator::SegmentMap {
    // Region number + 1 per slot (0: free); a region's slot is the first free or matching one from its number on.
    u64 keys[heap_allocator_detail::MAP_REGIONS];
    u8 units[heap_allocator_detail::MAP_REGIONS][heap_allocator_detail::MAP_REGION_UNITS];
};

HeapAllocator::HeapAllocator(const char *name, const HeapAllocatorSettings &settings)
    : Allocator(name), m_backing(settings.backing), m_page_backing(dynamic_cast<PageAllocator *>(settings.backing)),
      m_can_grow(settings.can_grow && settings.backing), m_segments(&m_inline_segment),
      m_segment_arenas(&m_inline_segment_arena), m_segment_capacity(1), m_first_arena(*this, 0, settings.locked)
{
    ScopedAllocatorLock guard(m_first_arena.lock);
    if (m_can_grow) {
        // The table and each entry's arena number in one block.
        u64 table_bytes = u64(GROWING_SEGMENT_CAPACITY) * sizeof(Segment);
        MemoryBlock table = m_backing->allocate(table_bytes + GROWING_SEGMENT_CAPACITY, 4);
        if (table.pointer) {
            m_segments = static_cast<Segment *>(table.pointer);
            m_segment_arenas = static_cast<u8 *>(table.pointer) + table_bytes;
            m_segment_capacity = GROWING_SEGMENT_CAPACITY;
        } else {
            // Without a table there is nowhere to list further segments: the heap keeps its first region only.
            m_can_grow = false;
        }
    }
    m_arenas_allowed = m_can_grow && settings.locked == 1;
    if (m_can_grow) {
        MemoryBlock map = m_backing->allocate(sizeof(SegmentMap), 8);
        if (map.pointer) {
            // The backing may hand out memory it used before.
            std::memset(map.pointer, 0, sizeof(SegmentMap));
            m_segment_map = static_cast<SegmentMap *>(map.pointer);
            m_map_complete.store(true, std::memory_order_relaxed);
        }
    }

    MemoryBlock region = settings.buffer;
    if (!region.pointer && m_backing && settings.first_region_size) {
        region = m_backing->allocate(settings.first_region_size, 4);
        m_first_region_from_backing = region.pointer != nullptr;
    }
    if (region.pointer) {
        m_first_region = {region.pointer, region.size};
        add_segment(region.pointer, region.size, 0);
    }
    // A heap whose first region could not be had still works when it can grow: its first request takes a segment.
    m_first_arena.space.init(region, hooks_for(m_first_arena));
    // The further arenas' records are part of the heap from the start, like the segment table; without them the
    // heap works in its first arena only.
    if (m_arenas_allowed && !make_more_arenas())
        m_arenas_allowed = false;
    if (m_arenas_allowed) {
        namespace detail = heap_allocator_detail;
        ScopedCriticalSection registry(detail::home_registry_lock());
        m_serial = ++detail::g_next_heap_serial;
        m_next_with_homes = detail::g_heaps_with_homes;
        if (m_next_with_homes)
            m_next_with_homes->m_prev_with_homes = this;
        detail::g_heaps_with_homes = this;
    }
}

HeapAllocator::~HeapAllocator()
{
    if (m_serial != 0) {
        namespace detail = heap_allocator_detail;
        ScopedCriticalSection registry(detail::home_registry_lock());
        if (m_prev_with_homes)
            m_prev_with_homes->m_next_with_homes = m_next_with_homes;
        else
            detail::g_heaps_with_homes = m_next_with_homes;
        if (m_next_with_homes)
            m_next_with_homes->m_prev_with_homes = m_prev_with_homes;
        m_serial = 0;
    }
    if (Arena *more = m_more_arenas.load(std::memory_order_acquire)) {
        for (u32 i = 0; i + 1 < ARENAS; ++i) {
            {
                ScopedAllocatorLock guard(more[i].lock);
                more[i].space.destroy();
            }
            more[i].~Arena();
        }
        m_backing->deallocate(more);
        m_more_arenas.store(nullptr, std::memory_order_relaxed);
    }
    ScopedAllocatorLock guard(m_first_arena.lock);
    m_first_arena.space.destroy();
    if (m_first_region_from_backing)
        m_backing->deallocate(m_first_region.base);
    if (m_segments != &m_inline_segment)
        m_backing->deallocate(m_segments);
    if (m_segment_map) {
        m_map_complete.store(false, std::memory_order_relaxed);
        m_backing->deallocate(m_segment_map);
        m_segment_map = nullptr;
    }
    store_segment_count(0);
    m_segments = &m_inline_segment;
    m_segment_arenas = &m_inline_segment_arena;
    m_segment_bytes.store(0, std::memory_order_relaxed);
}

u32 HeapAllocator::lower_bound(u64 address) const
{
    // First entry whose base is not below address.
    u32 low = 0, high = m_segment_count;
    while (low < high) {
        u32 mid = (low + high) / 2;
        if (reinterpret_cast<u64>(m_segments[mid].base) < address)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Writers hold the table lock: an odd count tells readers that the table is changing. Release stores keep each
// entry's change after the odd count; readers load entries with acquire loads and compare the count afterwards.
void HeapAllocator::store_segment(u32 index, const Segment &segment, u8 arena)
{
    std::atomic_ref<void *>(m_segments[index].base).store(segment.base, std::memory_order_release);
    std::atomic_ref<u64>(m_segments[index].size).store(segment.size, std::memory_order_release);
    std::atomic_ref<u8>(m_segment_arenas[index]).store(arena, std::memory_order_release);
}

void HeapAllocator::store_segment_count(u32 count)
{
    std::atomic_ref<u32>(m_segment_count).store(count, std::memory_order_release);
}

bool HeapAllocator::add_segment(void *base, u64 size, u32 arena)
{
    ScopedCriticalSection guard(m_table_lock);
    if (m_segment_count == m_segment_capacity)
        return false;
    u32 at = lower_bound(reinterpret_cast<u64>(base));
    u32 sequence = m_segment_sequence.load(std::memory_order_relaxed);
    m_segment_sequence.store(sequence + 1, std::memory_order_relaxed);
    for (u32 i = m_segment_count; i > at; --i)
        store_segment(i, m_segments[i - 1], m_segment_arenas[i - 1]);
    store_segment(at, {base, size}, u8(arena));
    store_segment_count(m_segment_count + 1);
    map_segment(base, size, u8(arena + 1));
    m_segment_sequence.store(sequence + 2, std::memory_order_release);
    m_segment_bytes.fetch_add(size, std::memory_order_relaxed);
    return true;
}

MemoryBlock HeapAllocator::get_hook(void *user, u64 size)
{
    auto *arena = static_cast<Arena *>(user);
    HeapAllocator *heap = arena->heap;
    if (!heap->m_can_grow)
        return {};
    {
        ScopedCriticalSection guard(heap->m_table_lock);
        if (heap->m_segment_count == heap->m_segment_capacity)
            return {};
    }
    MemoryBlock block =
        heap->m_page_backing ? heap->m_page_backing->allocate_segment(size) : heap->m_backing->allocate(size, 4);
    if (!block.pointer)
        return {};
    // Another arena may have taken the last entry meanwhile.
    if (!heap->add_segment(block.pointer, block.size, arena->index)) {
        heap->m_backing->deallocate(block.pointer);
        return {};
    }
    return block;
}

MallocSpaceHooks HeapAllocator::hooks_for(Arena &arena) const
{
    // A page source keeps a wholly free segment's memory for the heap's next segment.
    return {&get_hook, &release_hook, &arena, m_page_backing ? &retire_hook : nullptr};
}

i32 HeapAllocator::release_hook(void *user, void *pointer, u64 size)
{
    return give_back(user, pointer, size, false);
}

i32 HeapAllocator::retire_hook(void *user, void *pointer, u64 size)
{
    return give_back(user, pointer, size, true);
}

i32 HeapAllocator::give_back(void *user, void *pointer, u64 size, bool retire)
{
    HeapAllocator *heap = static_cast<Arena *>(user)->heap;
    // The space may hand back several adjacent hook blocks as one range: give them back one at a time, stepping
    // by the size each was listed with. An address that starts no segment ends the walk, so a stray range can
    // neither loop nor free memory the heap never obtained.
    char *at = static_cast<char *>(pointer);
    while (size > 0) {
        u64 step;
        {
            ScopedCriticalSection guard(heap->m_table_lock);
            u32 index = heap->lower_bound(reinterpret_cast<u64>(at));
            if (index == heap->m_segment_count || heap->m_segments[index].base != at)
                return -1;
            step = heap->m_segments[index].size;
            heap->map_segment(at, step, 0);
            u32 sequence = heap->m_segment_sequence.load(std::memory_order_relaxed);
            heap->m_segment_sequence.store(sequence + 1, std::memory_order_relaxed);
            for (u32 i = index; i + 1 < heap->m_segment_count; ++i)
                heap->store_segment(i, heap->m_segments[i + 1], heap->m_segment_arenas[i + 1]);
            heap->store_segment_count(heap->m_segment_count - 1);
            heap->m_segment_sequence.store(sequence + 2, std::memory_order_release);
            heap->m_segment_bytes.fetch_sub(step, std::memory_order_relaxed);
        }
        if (retire)
            heap->m_page_backing->deallocate_segment(at);
        else
            heap->m_backing->deallocate(at);
        at += step;
        size = step < size ? size - step : 0;
    }
    return 0;
}

inline u32 HeapAllocator::mapped_arena(u64 address) const
{
    namespace detail = heap_allocator_detail;
    SegmentMap *map = m_segment_map;
    if (!map || !m_map_complete.load(std::memory_order_acquire))
        return MAP_UNKNOWN;
    const u64 key = (address >> detail::MAP_REGION_SHIFT) + 1;
    for (u32 k = 0; k < detail::MAP_REGIONS; ++k) {
        const u32 slot = u32(key + k) % detail::MAP_REGIONS;
        const u64 found = std::atomic_ref<u64>(map->keys[slot]).load(std::memory_order_acquire);
        if (found == 0)
            return 0;
        if (found != key)
            continue;
        const u8 value =
            std::atomic_ref<u8>(map->units[slot][(address >> detail::MAP_UNIT_SHIFT) % detail::MAP_REGION_UNITS])
                .load(std::memory_order_acquire);
        return value == detail::MAP_SHARED_UNIT ? MAP_UNKNOWN : value;
    }
    return 0;
}

// A unit the segment covers whole is its own; one it covers in part is marked shared when the segment comes and left
// so when it goes (the table answers for it either way). A segment the map cannot take turns the map off for good.
void HeapAllocator::map_segment(const void *base, u64 size, u8 value)
{
    namespace detail = heap_allocator_detail;
    SegmentMap *map = m_segment_map;
    if (!map || size == 0 || !m_map_complete.load(std::memory_order_relaxed))
        return;
    const u64 first = reinterpret_cast<u64>(base);
    const u64 end = first + size;
    constexpr u64 UNIT = u64(1) << detail::MAP_UNIT_SHIFT;
    for (u64 unit = first & ~(UNIT - 1); unit < end; unit += UNIT) {
        const bool whole = unit >= first && end - unit >= UNIT;
        if (!whole && value == 0)
            continue;
        const u64 key = (unit >> detail::MAP_REGION_SHIFT) + 1;
        u32 slot = detail::MAP_REGIONS;
        for (u32 k = 0; k < detail::MAP_REGIONS; ++k) {
            const u32 at = u32(key + k) % detail::MAP_REGIONS;
            if (map->keys[at] == key || map->keys[at] == 0) {
                slot = at;
                break;
            }
        }
        if (slot == detail::MAP_REGIONS) {
            m_map_complete.store(false, std::memory_order_release);
            return;
        }
        u8 &entry = map->units[slot][(unit >> detail::MAP_UNIT_SHIFT) % detail::MAP_REGION_UNITS];
        std::atomic_ref<u8>(entry).store(whole ? value : detail::MAP_SHARED_UNIT, std::memory_order_release);
        if (map->keys[slot] == 0)
            std::atomic_ref<u64>(map->keys[slot]).store(key, std::memory_order_release);
    }
}

bool HeapAllocator::make_more_arenas()
{
    MemoryBlock block = m_backing->allocate(sizeof(Arena) * (ARENAS - 1), alignof(Arena) < 4 ? 4 : alignof(Arena));
    if (!block.pointer)
        return false;
    auto *more = static_cast<Arena *>(block.pointer);
    for (u32 i = 0; i + 1 < ARENAS; ++i) {
        new (&more[i]) Arena(*this, i + 1, 1);
        // Further arenas start empty: every block they work in comes through the hooks. Each serves one thread's
        // churn of blocks up to the direct threshold, so it grows in larger steps than the first.
        more[i].space.init({}, hooks_for(more[i]));
        more[i].space.set_segment_step(FURTHER_ARENA_SEGMENT_STEP);
    }
    m_more_arenas.store(more, std::memory_order_release);
    return true;
}

HeapAllocator::Arena &HeapAllocator::enter_arena()
{
    namespace detail = heap_allocator_detail;
    if (!m_arenas_allowed) {
        m_first_arena.lock.enter();
        return m_first_arena;
    }
    // Each thread keeps to a home arena where the fewest other threads live: threads that work at once each have
    // their own, so their blocks are freed under a lock nobody else takes.
    u32 own = ARENAS;
    for (const detail::ArenaHome &home : detail::t_homes)
        if (home.heap == this && home.serial == m_serial)
            own = home.arena;
    if (own >= ARENAS)
        own = take_home();
    Arena &preferred = arena(own);
    if (preferred.lock.try_enter())
        return preferred;
    // Busy (more threads than arenas, or another thread freeing into it): borrow a free arena for this block
    // only, so that the thread comes back home next time.
    for (u32 k = 1; k < ARENAS; ++k) {
        Arena &other = arena((own + k) % ARENAS);
        if (other.lock.try_enter())
            return other;
    }
    preferred.lock.enter();
    return preferred;
}

u32 HeapAllocator::take_home()
{
    namespace detail = heap_allocator_detail;
    const u32 start = m_next_home.fetch_add(1, std::memory_order_relaxed) % ARENAS;
    ScopedCriticalSection registry(detail::home_registry_lock());
    u32 best = start;
    for (u32 k = 1; k < ARENAS; ++k) {
        u32 a = (start + k) % ARENAS;
        if (m_residents[a] < m_residents[best])
            best = a;
    }
    // A thread in its exit, its homes given up already, borrows the arena without settling there.
    if (detail::t_homes_closed)
        return best;
    detail::ArenaHome &slot = detail::t_homes[detail::t_next_home_slot++ % detail::REMEMBERED_HOMES];
    if (slot.heap)
        leave_home(slot.heap, slot.serial, slot.arena);
    m_residents[best] += 1;
    slot = {this, m_serial, best};
    arm_thread_exit_hook(detail::t_home_reaper);
    return best;
}

// Under the home registry's lock.
void HeapAllocator::leave_home(const void *heap, u64 serial, u32 arena)
{
    for (HeapAllocator *h = heap_allocator_detail::g_heaps_with_homes; h; h = h->m_next_with_homes)
        if (h == heap && h->m_serial == serial && arena < ARENAS && h->m_residents[arena] > 0) {
            h->m_residents[arena] -= 1;
            return;
        }
}

void HeapAllocator::release_homes()
{
    namespace detail = heap_allocator_detail;
    ScopedCriticalSection registry(detail::home_registry_lock());
    for (detail::ArenaHome &home : detail::t_homes) {
        if (home.heap)
            leave_home(home.heap, home.serial, home.arena);
        home = {};
    }
    detail::t_homes_closed = true;
}

void HeapAllocator::leave(Arena &arena)
{
    arena.lock.leave();
}

// Inside a read of the sequence count. Without branches on the comparisons: the addresses freed are in no order a
// predictor could learn, and a mispredicted step costs more than the whole search. The range narrows to the one
// candidate, the last entry whose base is at or below the address, if any.
u32 HeapAllocator::segments_at_or_below(u64 address)
{
    u32 count = std::atomic_ref<u32>(m_segment_count).load(std::memory_order_acquire);
    if (count == 0)
        return 0;
    u32 first = 0;
    for (u32 length = count; length > 1;) {
        const u32 half = length / 2;
        const u64 base = reinterpret_cast<u64>(
            std::atomic_ref<void *>(m_segments[first + half].base).load(std::memory_order_acquire));
        first += base <= address ? half : 0;
        length -= half;
    }
    const u64 base =
        reinterpret_cast<u64>(std::atomic_ref<void *>(m_segments[first].base).load(std::memory_order_acquire));
    return base <= address ? first + 1 : 0;
}

inline HeapAllocator::Arena *HeapAllocator::arena_of(const void *pointer)
{
    if (!m_arenas_allowed)
        return &m_first_arena;
    const u32 mapped = mapped_arena(reinterpret_cast<u64>(pointer));
    if (mapped == MAP_UNKNOWN)
        return searched_arena(reinterpret_cast<u64>(pointer));
    return mapped != 0 && mapped <= ARENAS ? &arena(mapped - 1) : nullptr;
}

HeapAllocator::Arena *HeapAllocator::searched_arena(u64 address)
{
    u32 steps = 0;
    for (;;) {
        u32 sequence = m_segment_sequence.load(std::memory_order_acquire);
        if (sequence % 2 == 0) {
            u32 low = segments_at_or_below(address);
            bool inside = false;
            u8 index = 0;
            if (low > 0) {
                u64 base = reinterpret_cast<u64>(
                    std::atomic_ref<void *>(m_segments[low - 1].base).load(std::memory_order_acquire));
                u64 size = std::atomic_ref<u64>(m_segments[low - 1].size).load(std::memory_order_acquire);
                index = std::atomic_ref<u8>(m_segment_arenas[low - 1]).load(std::memory_order_acquire);
                inside = address - base < size;
            }
            if (m_segment_sequence.load(std::memory_order_relaxed) == sequence)
                return inside && index < ARENAS ? &arena(index) : nullptr;
        }
        spin_wait_step(steps);
    }
}

MemoryBlock HeapAllocator::allocate(u64 size, u32 alignment)
{
    Arena &arena = enter_arena();
    void *pointer = arena.space.allocate(size, alignment);
    // Read under the lock: freeing the chunk before this one rewrites flags in this one's header word.
    u64 usable = pointer ? MallocSpace::usable_size(pointer) : 0;
    leave(arena);
    if (!pointer)
        return {};
    return {pointer, usable};
}

u64 HeapAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    Arena *arena = arena_of(pointer);
    return arena ? free_in(*arena, pointer) : 0;
}

u64 HeapAllocator::free_in(Arena &arena, void *pointer)
{
    ScopedAllocatorLock guard(arena.lock);
    u64 size = MallocSpace::usable_size(pointer);
    arena.space.free(pointer);
    return size;
}

bool HeapAllocator::deallocate_owned(void *pointer, u64 &out_freed)
{
    out_freed = 0;
    if (!pointer)
        return false;
    // With arenas the segment table names the arena; without, arena_of answers the one arena for any address.
    Arena *arena = m_arenas_allowed ? arena_of(pointer) : owns(pointer) ? &m_first_arena : nullptr;
    if (!arena)
        return false;
    out_freed = free_in(*arena, pointer);
    return true;
}

u64 HeapAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    Arena *arena = arena_of(pointer);
    if (!arena)
        return 0;
    ScopedAllocatorLock guard(arena->lock);
    const u64 usable = MallocSpace::usable_size(pointer);
    // A caller that asks may use the whole block: the red zone past its request goes.
    asan::unpoison(pointer, usable);
    return usable;
}

u64 HeapAllocator::total_allocated()
{
    return m_segment_bytes.load(std::memory_order_relaxed);
}

void HeapAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    out_backing.push_back(m_backing);
}

bool HeapAllocator::owns(const void *pointer)
{
    u64 address = reinterpret_cast<u64>(pointer);
    const u32 mapped = mapped_arena(address);
    if (mapped != MAP_UNKNOWN)
        return mapped != 0;
    u32 steps = 0;
    for (;;) {
        u32 sequence = m_segment_sequence.load(std::memory_order_acquire);
        if (sequence % 2 == 0) {
            // The last segment starting at or below the address is the only one that can hold it (segments never
            // overlap). A torn read during a change stays inside the table (the count never exceeds its capacity)
            // and is thrown away below.
            u32 low = segments_at_or_below(address);
            bool inside = false;
            if (low > 0) {
                u64 base = reinterpret_cast<u64>(
                    std::atomic_ref<void *>(m_segments[low - 1].base).load(std::memory_order_acquire));
                u64 size = std::atomic_ref<u64>(m_segments[low - 1].size).load(std::memory_order_acquire);
                inside = address - base < size;
            }
            if (m_segment_sequence.load(std::memory_order_relaxed) == sequence)
                return inside;
        }
        spin_wait_step(steps);
    }
}

u32 HeapAllocator::segment_count()
{
    ScopedCriticalSection guard(m_table_lock);
    return m_segment_count;
}

bool HeapAllocator::check()
{
    Arena *more = m_more_arenas.load(std::memory_order_acquire);
    u32 arena_count = more ? ARENAS : 1;
    for (u32 a = 0; a < arena_count; ++a)
        arena(a).lock.enter();
    bool sound = true;
    {
        ScopedCriticalSection guard(m_table_lock);
        for (u32 i = 1; i < m_segment_count; ++i)
            if (reinterpret_cast<u64>(m_segments[i - 1].base) + m_segments[i - 1].size >
                reinterpret_cast<u64>(m_segments[i].base))
                sound = false;
        // Every hook block a space holds is a segment, and so is the first region when there is one.
        u32 held = m_first_region.base ? 1u : 0u;
        for (u32 a = 0; a < arena_count; ++a)
            held += arena(a).space.held_blocks();
        if (held != m_segment_count)
            sound = false;
    }
    for (u32 a = 0; a < arena_count; ++a)
        sound = sound && arena(a).space.check();
    for (u32 a = arena_count; a > 0; --a)
        arena(a - 1).lock.leave();
    return sound;
}

} // namespace ironfern
