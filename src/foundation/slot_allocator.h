// Small blocks (up to 1024 bytes) in 32 fixed size classes. Each class carves equal slots out of 16 KiB pages;
// pages are cut from 64 KiB regions of the backing (the page allocator), and a region goes back as soon as none of
// its pages holds a live slot. The page of a slot is found from its address alone (each page keeps an 80-byte
// header in its last bytes), so freeing needs neither a size nor a search. Regions must therefore start on a
// multiple of the region size: they are asked for with that alignment and a misplaced one is refused.
// Built with locked = 1 (as the global "slot_allocator" is) any thread may call it. A request no class can serve
// (over 1024 bytes, or an alignment no class size is a multiple of) or a refused region answers {nullptr, 0}.
// Destroying the allocator leaves regions still held with the backing.
#pragma once

#include "foundation/allocator.h"
#include "foundation/allocator_lock.h"

#include <atomic>

namespace ironfern {

class SlotAllocator : public Allocator {
public:
    static constexpr u32 PAGE_SIZE = 0x4000;
    static constexpr u32 DEFAULT_REGION_SIZE = 0x10000;
    static constexpr u32 PAGE_HEADER_SIZE = 80;
    static constexpr u32 MAX_CLASSES = 33;

    SlotAllocator(const char *name, Allocator &backing, i32 locked);
    ~SlotAllocator() override = default;

    // The first class, in table order, whose slot size is at least size and a multiple of alignment; the result is
    // {slot, slot size}.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // Returns the slot size; 0 for nullptr and for an address whose page this allocator does not own.
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;

    // For a layer that keeps freed slots of its own per class (the default allocator's per-thread caches): the
    // class allocate() picks for (size, alignment), -1 when none; the class of a live slot read from its page
    // header without the lock (a live slot's header does not change), -1 when its page is not this allocator's;
    // and batches of one class under one lock, linked through their first 8 bytes and counted exactly as that
    // many single calls would count them. allocate_chain answers how many it took (0: the backing refused).
    i32 class_for(u64 size, u32 alignment) const;
    i32 class_of(const void *slot) const;
    u32 allocate_chain(u32 class_index, u32 count, void *&out_chain);
    void deallocate_chain(void *chain, u32 count);

    // The memory held from the backing: region count x region size.
    u64 total_allocated() override;
    void collect_backing(Array<Allocator *> &out_backing) override;

    u32 region_size() const { return m_region_size; }
    u32 page_size() const { return m_page_size; }
    u32 region_count() const { return m_region_count.load(std::memory_order_relaxed); }
    u32 class_count() const { return m_class_count; }
    // Per class, in table order. Read without the lock: exact only while no other thread allocates.
    u32 class_slot_size(u32 class_index) const { return m_classes[class_index].slot_size; }
    u32 class_live_slots(u32 class_index) const { return m_classes[class_index].live_slots; }
    u32 class_capacity(u32 class_index) const { return m_classes[class_index].capacity; }

private:
    // Links of the circular doubly linked lists; an empty list's head points to itself.
    struct ListLink {
        ListLink *next;
        ListLink *prev;
    };
    struct SizeClass {
        u32 slot_size;
        u32 live_slots;
        u32 capacity;   // slots in all pages of the class
        ListLink all_pages;
        ListLink open_pages; // pages with a free slot; the tail is used next
    };
    struct PageHeader;

    bool add_page(SizeClass &size_class);
    void release_page(SizeClass &size_class, PageHeader &page);
    PageHeader *owned_page(const void *pointer) const;
    void *take_slot(SizeClass &size_class);
    void free_slot(PageHeader &page, void *pointer);
    u32 *region_counter(const void *address) const;

    u32 m_region_size = DEFAULT_REGION_SIZE;
    u32 m_page_size = PAGE_SIZE;
    Allocator *m_backing;
    SizeClass m_classes[MAX_CLASSES];
    u32 m_class_count = 0;
    AllocatorLock m_lock;
    std::atomic<u32> m_region_count{0};
    ListLink m_free_pages; // pages of held regions that belong to no class
};

} // namespace ironfern
