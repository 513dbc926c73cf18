// Small blocks (up to 1024 bytes) in 32 fixed size classes. Each class carves equal slots out of 16 KiB pages;
// pages are cut from 64 KiB regions of the backing (the page allocator), and a region goes back as soon as none of
// its pages holds a live slot. The page of a slot is found from its address alone (each page keeps an 80-byte
// header in its last bytes), so freeing needs neither a size nor a search. Regions must therefore start on a
// multiple of the region size: they are asked for with that alignment and a misplaced one is refused.
// Built with locked = 1 (as the global "slot_allocator" is) any thread may call it: each class has a lock of its own
// (its pages' slots and lists), and one more guards what the classes share (the pages that belong to none, the
// regions and their counters), taken inside a class's lock only to take or give back a page. A request no class can
// serve (over 1024 bytes, or an alignment no class size is a multiple of) or a refused region answers {nullptr, 0}.
// Destroying the allocator leaves regions still held with the backing.
//
// The classes of the pages of each held region are also kept in a process-wide side table keyed by region address,
// so that a layer above can learn a slot's class without touching the slot's page (a cache and TLB miss when
// frees are spread over many pages). Only 64 KiB regions of 16 KiB pages are listed, and only while the table has
// room for them; a slot of an unlisted region is still found through its page header.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"
#include "foundation/asan_poison.h"
#include "os/critical_section.h"

#include <atomic>
#include <cstring>

namespace ironfern {

namespace slot_allocator_detail {
// Held regions, hashed by address into buckets of one cache line each, so that a look-up reads one line and takes no
// lock. A key is the region's base with its allocator's tag in the low 16 bits (free: 0); it is set after the region
// comes from the backing and cleared before it goes back, so an address matching a key lies in a region that
// allocator holds. Each key's word of classes holds, per page in address order, the page's class + 1 (0: the page
// belongs to no class); only the allocator holding the region writes it, under its own lock.
struct RegionIndex {
    static constexpr u32 BUCKET_BITS = 10;
    static constexpr u32 BUCKETS = 1u << BUCKET_BITS;
    static constexpr u32 WAYS = 4;
    static constexpr u64 TAG_MASK = 0xffff;

    struct Way {
        std::atomic<u64> key;
        std::atomic<u64> classes;
    };
    struct alignas(64) Bucket {
        Way ways[WAYS];
    };

    // The region number's low bits: regions are mapped one after another, so neighbours fill neighbouring buckets
    // (a hash would only scatter them, and costs a multiply on every free).
    static u32 bucket_of(u64 address) { return u32(address >> 16) & (BUCKETS - 1); }
    Way &way(u32 entry) { return buckets[entry / WAYS].ways[entry % WAYS]; }

    Bucket buckets[BUCKETS];
};
extern RegionIndex g_region_index;

// A free slot's first 8 bytes link it to the next free one (in a page's list or in a thread cache's bin), with
// FREE_MARK in the top 16 bits, which no user-space address has (it ends below 2^47). A second free of a slot is
// thus seen from the slot alone; a live slot whose data happens to carry the mark is told apart by searching the
// list it would be in, so only a repeated free, or that rare coincidence, pays for a search. The word lies in a free
// slot, which ASan builds keep poisoned: it is read and written unchecked.
constexpr u64 FREE_MARK = u64(0xf5ee) << 48;
constexpr u64 LINK_ADDRESS_MASK = (u64(1) << 48) - 1;
inline void write_free_link(void *slot, const void *next)
{
    asan::store_unchecked<u64>(slot, reinterpret_cast<u64>(next) | FREE_MARK);
}
inline void *read_free_link(const void *slot)
{
    return reinterpret_cast<void *>(asan::load_unchecked<u64>(slot) & LINK_ADDRESS_MASK);
}
inline bool marked_free(const void *slot)
{
    return (asan::load_unchecked<u64>(slot) & ~LINK_ADDRESS_MASK) == FREE_MARK;
}
// A slot leaving the free state: its link word cleared.
inline void clear_free_link(void *slot)
{
    asan::store_unchecked<u64>(slot, 0);
}
} // namespace slot_allocator_detail

class SlotAllocator : public Allocator {
public:
    static constexpr u32 PAGE_SIZE = 0x4000;
    static constexpr u32 DEFAULT_REGION_SIZE = 0x10000;
    static constexpr u32 PAGE_HEADER_SIZE = 80;
    static constexpr u32 MAX_CLASSES = 33;

    SlotAllocator(const char *name, Allocator &backing, i32 locked);
    // Takes its regions out of the side table (they stay with the backing).
    ~SlotAllocator() override;

    // The first class, in table order, whose slot size is at least size and a multiple of alignment; the result is
    // {slot, slot size}.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // Returns the slot size; 0 for nullptr and for an address whose page this allocator does not own. A slot that
    // is free already is refused (0, and reported through the assert handler): a second free would hand it out twice.
    u64 deallocate(void *pointer) override;
    // True when pointer is a slot of this allocator that is free (in its page's list of freed slots).
    bool is_free_slot(const void *pointer);
    u64 allocated_size(void *pointer) override;

    // For a layer that keeps freed slots of its own per class (the default allocator's per-thread caches): the
    // class allocate() picks for (size, alignment), -1 when none; the class of a live slot read from its page
    // header without the lock (a live slot's header does not change), -1 when its page is not this allocator's;
    // and batches of one class under one lock, linked through their first 8 bytes and counted exactly as that
    // many single calls would count them. allocate_chain answers how many it took (0: the backing refused); it
    // stops early rather than carve more than max_fresh never-used slots (freed ones it takes up to count), so that
    // a layer keeping the chain idle touches no more fresh memory than it needs.
    i32 class_for(u64 size, u32 alignment) const;
    i32 class_of(const void *slot) const;
    u32 allocate_chain(u32 class_index, u32 count, void *&out_chain, u32 max_fresh = ~0u);
    // class_of from the side table, without touching the slot's page: the class of a live slot, or -1 when the
    // address lies in no listed region of this allocator or in a page of no class (an unlisted region's slot: ask
    // class_of). A result >= 0 also proves the address lies in a region this allocator holds.
    i32 listed_class_of(const void *slot) const { return listed_class_in(m_index_tag, slot); }
    // The same for the allocator whose index_tag() is tag, for callers that keep the tag at hand (0: never listed).
    // The tag is fixed from construction to destruction.
    u64 index_tag() const { return m_index_tag; }
    static i32 listed_class_in(u64 tag, const void *slot)
    {
        namespace detail = slot_allocator_detail;
        if (!tag)
            return -1;
        u64 p = reinterpret_cast<u64>(slot);
        u64 key = (p & ~u64(DEFAULT_REGION_SIZE - 1)) | tag;
        const detail::RegionIndex::Bucket &bucket = detail::g_region_index.buckets[detail::RegionIndex::bucket_of(p)];
        for (const detail::RegionIndex::Way &way : bucket.ways)
            if (way.key.load(std::memory_order_relaxed) == key) {
                u64 classes = way.classes.load(std::memory_order_relaxed);
                // Byte (page within the region) of the word: ((p / PAGE_SIZE) % 4) * 8.
                return i32((classes >> ((p >> 11) & 24)) & 0xff) - 1;
            }
        return -1;
    }
    void deallocate_chain(void *chain, u32 count);

    // The memory held from the backing: region count x region size.
    u64 total_allocated() override;
    void collect_backing(Array<Allocator *> &out_backing) override;

    u32 region_size() const { return m_region_size; }
    u32 page_size() const { return m_page_size; }
    u32 region_count() const { return m_region_count.load(std::memory_order_relaxed); }
    u32 class_count() const { return m_class_count; }
    // Per class, in table order. Read without the lock: exact only while no other thread allocates.
    u32 class_slot_size(u32 class_index) const { return m_slot_sizes[class_index]; }
    u32 class_live_slots(u32 class_index) const { return m_classes[class_index].live_slots; }
    u32 class_capacity(u32 class_index) const { return m_classes[class_index].capacity; }

private:
    // Links of the circular doubly linked lists; an empty list's head points to itself.
    struct ListLink {
        ListLink *next;
        ListLink *prev;
    };
    // A line of its own each (two, with the lock), so that threads working on different classes never meet.
    struct alignas(64) SizeClass {
        u32 slot_size;
        u32 live_slots;
        u32 capacity;   // slots in all pages of the class
        ListLink all_pages;
        ListLink open_pages; // pages with a free slot; the tail is used next
        CriticalSection lock;
    };
    struct PageHeader;
    // Holds a class's lock for a scope (none for an allocator built unlocked); can move to another class.
    class ClassGuard {
    public:
        ClassGuard(const SlotAllocator &owner, SizeClass *size_class) : m_locked(owner.m_lock.is_locked())
        {
            lock(size_class);
        }
        ~ClassGuard() { lock(nullptr); }
        ClassGuard(const ClassGuard &) = delete;
        ClassGuard &operator=(const ClassGuard &) = delete;
        void lock(SizeClass *size_class)
        {
            if (size_class == m_class)
                return;
            if (m_class && m_locked)
                m_class->lock.leave();
            m_class = size_class;
            if (m_class && m_locked)
                m_class->lock.enter();
        }

    private:
        SizeClass *m_class = nullptr;
        bool m_locked;
    };
    // The class a page header names, read once: nullptr unless it is one of this allocator's classes (a page of no
    // class holds a list link there, which never is).
    SizeClass *owner_class(const PageHeader &page) const;
    // The page of pointer and its class, locked: a page read without a lock (held_page) and checked again under its
    // class's lock (a page changes class only under the lock of the class it leaves or joins). nullptr when none.
    PageHeader *lock_held_page(const void *pointer, ClassGuard &guard);

    bool add_page(SizeClass &size_class);
    void release_page(SizeClass &size_class, PageHeader &page);
    PageHeader *owned_page(const void *pointer) const;
    // owned_page for any address: also refuses the pages of the newest region not taken yet. Without the lock of the
    // page's class the answer may be out of date by the time it is used: see lock_held_page.
    PageHeader *held_page(const void *pointer) const;
    // out_fresh: the slot was never used before (carved from the page's untouched part).
    void *take_slot(SizeClass &size_class, bool &out_fresh);
    bool next_slot_is_fresh(const SizeClass &size_class) const;
    void free_slot(PageHeader &page, void *pointer);
    bool in_freed_list(const PageHeader &page, const void *pointer) const;
    u32 *region_counter(const void *address) const;
    u32 *region_index_entry(const void *address) const;
    void list_region(char *base);
    void unlist_region(char *base);
    void set_listed_class(const void *page_address, u32 class_plus_one);

    // Read on every free without the lock, so kept off the lines that the locked work writes.
    u32 m_region_size = DEFAULT_REGION_SIZE;
    u32 m_page_size = PAGE_SIZE;
    Allocator *m_backing;
    // This allocator's tag in the side table's keys; 0: its regions are not listed.
    u64 m_index_tag = 0;
    u32 m_class_count = 0;
    u32 m_slot_sizes[MAX_CLASSES] = {};
    // The newest region and how many of its pages, from its first up, were never taken, in one word (the region's
    // base, aligned to the region size, or'ed with the count, which is below it): they are taken from the top down,
    // each only when needed, so that a page nobody uses is never written (its header neither). Written under
    // m_lock, read under a class's lock too.
    std::atomic<u64> m_fresh{0};
    SizeClass m_classes[MAX_CLASSES];
    // What the classes share: the pages below, the regions, their counters and side-table entries.
    alignas(64) AllocatorLock m_lock;
    std::atomic<u32> m_region_count{0};
    ListLink m_free_pages; // pages of held regions that belong to no class and were taken before
};

} // namespace ironfern
