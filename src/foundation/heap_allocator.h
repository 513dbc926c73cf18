// The general-purpose heap: a MallocSpace over a first region, growing (when allowed) by segments from a backing
// allocator (2 MiB steps in the first space, 4 MiB in the further ones); requests of 256 KiB and more that fit nowhere
// get blocks of their own, given back once freed. Every block the heap works in is a segment, so owns() answers from
// addresses alone; over a page source, a segment that goes wholly free goes back kept for the heap's next segment.
// Built locked, any thread may call it (unlocked: one thread at a time); a locked heap that can grow works in up to
// ARENAS spaces with a lock each, each thread at home in one of them (the one fewest living threads call
// home, ties handed out in turn, so the first thread to use the heap works in the first; a thread's home is given up
// when it ends) and borrowing a free one for a block while its own is busy, a block going back to its own space (the
// segment table says which). Lock order: a space, the segment table, the backing. Failure is
// {nullptr, 0}, silently: a heap that cannot grow, a backing out of memory, or a full segment table (0x8000 entries).
//
//   HeapAllocator heap("heap_allocator", {.backing = &page_allocator, .first_region_size = 0x200000});
//   HeapAllocator bootstrap(nullptr, {.can_grow = false, .buffer = {storage, sizeof storage}});
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"
#include "foundation/malloc_space.h"
#include "os/critical_section.h"

#include <atomic>

namespace ironfern {

class PageAllocator;

namespace heap_allocator_detail {
struct HomeReaper;
} // namespace heap_allocator_detail

struct HeapAllocatorSettings {
    // Where the first region (when no buffer is given), the segment table and further segments come from.
    Allocator *backing = nullptr;
    u64 first_region_size = 0x200000;
    // Without growth (or without a backing) the first region is all the heap ever has.
    bool can_grow = true;
    // 1: every operation runs under the heap's critical section.
    i32 locked = 1;
    // Memory the caller owns, used as the first region in place of one from the backing (the bootstrap heap's
    // static buffer). It must outlive the heap and is never given to the backing.
    MemoryBlock buffer{};
};

class HeapAllocator : public Allocator {
public:
    struct Segment {
        void *base;
        u64 size;
    };

    // Entries of the segment table of a heap that can grow (the first region is one of them).
    static constexpr u32 GROWING_SEGMENT_CAPACITY = 0x8000;
    // Malloc spaces of a locked heap that can grow.
    static constexpr u32 ARENAS = 8;
    // The further arenas ask their backing for segments in multiples of this (the first keeps the space's step).
    static constexpr u64 FURTHER_ARENA_SEGMENT_STEP = 2 * MallocSpace::GRANULARITY;

    HeapAllocator(const char *name, const HeapAllocatorSettings &settings);
    // Gives back every segment and then the first region and the segment table to the backing; live blocks are not
    // reported.
    ~HeapAllocator() override;

    // Alignments up to 16 cost nothing; a size of 0 still gives a real block of at least 24 bytes.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    // deallocate for a pointer that may be no block of this heap: true when it lies in one of its segments (then
    // freed, its usable size in out_freed; 0 for a block already free), false and nothing done otherwise. One
    // segment look-up answers both the owner test and the free.
    bool deallocate_owned(void *pointer, u64 &out_freed);
    u64 allocated_size(void *pointer) override;
    // The bytes the heap works in: the sum of its segments' sizes, not what is handed out.
    u64 total_allocated() override;
    void collect_backing(Array<Allocator *> &out_backing) override;

    // Whether the address lies inside any segment of this heap. Takes no lock: the map of the heap's 64 KiB units
    // answers for units its segments cover whole, and otherwise the segment table is searched (read under a sequence
    // count and read again if it changed meanwhile).
    bool owns(const void *pointer);

    u32 segment_count();
    const Segment &first_region() const { return m_first_region; }
    // Walks the heap's own structures; true when they are consistent (used by tests).
    bool check();

private:
    friend struct heap_allocator_detail::HomeReaper;

    // One malloc space and its lock; the hooks' user pointer. On lines of its own: neighbouring arenas are worked in
    // by different threads.
    struct alignas(64) Arena {
        Arena(HeapAllocator &owner, u32 number, i32 locked) : heap(&owner), index(number), lock(locked) {}
        HeapAllocator *heap;
        u32 index;
        AllocatorLock lock;
        MallocSpace space;
    };

    // Which arena's segment holds each 64 KiB unit of the address space, for the regions of it the heap has segments
    // in: an owner test or a free's arena look-up reads one byte instead of searching the segment table.
    struct SegmentMap;
    // What mapped_arena answers when the map cannot tell (a unit that segments share or only partly cover, or a map
    // that ran out of regions): the segment table knows.
    static constexpr u32 MAP_UNKNOWN = ~0u;

    MallocSpaceHooks hooks_for(Arena &arena) const;
    static MemoryBlock get_hook(void *user, u64 size);
    static i32 release_hook(void *user, void *pointer, u64 size);
    // For a wholly free segment: given back so that the backing, a page source, keeps its memory for the next one.
    static i32 retire_hook(void *user, void *pointer, u64 size);
    static i32 give_back(void *user, void *pointer, u64 size, bool retire);
    u32 lower_bound(u64 address) const;
    // Entries whose base is at or below address (the table sorted): the one that can hold it is the last of them.
    u32 segments_at_or_below(u64 address);
    bool add_segment(void *base, u64 size, u32 arena);
    // The arena number + 1 of the segment holding address (0: no segment), or MAP_UNKNOWN. Takes no lock.
    u32 mapped_arena(u64 address) const;
    // Under the table lock: the units of a segment come to hold value (arena + 1 when it is listed, 0 when it goes).
    void map_segment(const void *base, u64 size, u8 value);
    void store_segment(u32 index, const Segment &segment, u8 arena);
    void store_segment_count(u32 count);
    Arena &arena(u32 index)
    {
        return index == 0 ? m_first_arena : m_more_arenas.load(std::memory_order_acquire)[index - 1];
    }
    // The arena holding a live block (found through the segment table); null for an address outside every segment.
    Arena *arena_of(const void *pointer);
    // The same from the segment table, for what the map cannot tell.
    [[gnu::noinline]] Arena *searched_arena(u64 address);
    // Frees a live block of the arena under its lock; answers the bytes it held.
    static u64 free_in(Arena &arena, void *pointer);
    // Entered for the calling thread: its own arena when free, else another free one, else its own once free.
    Arena &enter_arena();
    // Makes an arena the calling thread's home (the one fewest living threads call home) and answers its number.
    [[gnu::noinline]] u32 take_home();
    // On a thread's end, or when it forgets a home: that arena has one resident fewer, if its heap still lives.
    static void leave_home(const void *heap, u64 serial, u32 arena);
    static void release_homes();
    bool make_more_arenas();
    void leave(Arena &arena);

    Allocator *m_backing;
    // The backing when it is a page source (null otherwise).
    PageAllocator *m_page_backing;
    Segment m_first_region{};
    bool m_first_region_from_backing = false;
    bool m_can_grow;
    bool m_arenas_allowed = false;
    // Guards the segment table's changes and the creation of further arenas.
    CriticalSection m_table_lock;
    // Sorted by base address, so that owns() and the release hook find an entry by binary search. Entries, their
    // arenas and the count are written atomically inside an odd sequence count (a seqlock: writers hold the table
    // lock, owns() reads without it).
    std::atomic<u32> m_segment_sequence{0};
    Segment *m_segments;
    u8 *m_segment_arenas;
    u32 m_segment_capacity;
    u32 m_segment_count = 0;
    std::atomic<u64> m_segment_bytes{0};
    // From the backing with the segment table (null without one); trusted only while every segment is in it.
    SegmentMap *m_segment_map = nullptr;
    std::atomic<bool> m_map_complete{false};
    Segment m_inline_segment{};
    u8 m_inline_segment_arena = 0;
    Arena m_first_arena;
    // ARENAS - 1 further arenas, from the backing at construction; null for a heap that works in one arena.
    std::atomic<Arena *> m_more_arenas{nullptr};
    // Where the search for the next thread's home starts (modulo ARENAS), so that ties go round.
    std::atomic<u32> m_next_home{0};
    // Which heap a thread's remembered home belongs to: unique per heap built, so a home remembered in a heap since
    // destroyed never counts in a new heap at the same address.
    u64 m_serial = 0;
    // Under the home registry's lock: living threads at home in each arena, and the list of heaps with arenas.
    u32 m_residents[ARENAS] = {};
    HeapAllocator *m_next_with_homes = nullptr;
    HeapAllocator *m_prev_with_homes = nullptr;
};

} // namespace ironfern
