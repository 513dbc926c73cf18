#include "foundation/slot_allocator.h"

#include "foundation/array.h"
#include "foundation/assert.h"
#include "os/thread.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

// Memory layout.
//
//   region (region size, aligned to it): page 0 | page 1 | ... | page n-1
//   page (16 KiB, aligned to it):        slots from the first byte up ... | 80-byte PageHeader
//
// A fresh page hands its slots out from the top down: the first ones share the header's 4 KiB of memory, so a class
// with few live slots keeps one such piece resident rather than two (the page's first and its header's).
// The header of the page holding p is at (p rounded up to the next page boundary) - 80. The last 8 bytes of the
// last page's header hold the region counter: how many of the region's pages belong to a class. Freed slots form a
// singly linked list through their first 8 bytes (written with memcpy: slots of 12 bytes are only 4-aligned).
// While a page is free, the first 16 bytes of its header are its links in the free-pages list instead. The 4 bytes
// after the region counter hold where the region is listed in the side table (bucket x ways + way + 1; 0: unlisted).
struct SlotAllocator::PageHeader {
    union Head {
        struct Owned {
            SizeClass *owner;
            u32 slot_size;
            u32 slots;
        } owned;
        ListLink free_link;
    } head;
    u32 free_slots;
    u32 unused;
    char *bump;     // next never-used slot (they are handed out downwards)
    void *recycled; // first freed slot, nullptr when none
    ListLink all_pages;
    ListLink open_pages;
    u32 region_pages; // meaningful in the last page of a region only
    u32 region_entry; // likewise
};

namespace slot_allocator_detail {

// The classes the engine's small blocks fall into: 4-byte steps to 40, then about four per doubling.
constexpr u32 SLOT_CLASS_SIZES[] = {8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  96,  112,
                                     128, 144, 160, 192, 224, 256, 288, 320, 384, 448, 512, 576, 640, 768, 896, 1024};

template <class Link> void list_init(Link &head) { head.next = head.prev = &head; }
template <class Link> bool list_empty(const Link &head) { return head.next == &head; }
template <class Link> void list_push_back(Link &head, Link &link)
{
    link.prev = head.prev;
    link.next = &head;
    head.prev->next = &link;
    head.prev = &link;
}
template <class Link> void list_remove(Link &link)
{
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.next = link.prev = nullptr;
}

u64 round_up_to_power_of_two(u64 n)
{
    u64 p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// Maps a list link back to the header that embeds it.
template <class Header, class Link> Header *page_from_link(Link *link, std::size_t offset)
{
    return reinterpret_cast<Header *>(reinterpret_cast<char *>(link) - offset);
}

constinit RegionIndex g_region_index{};

// Taken to claim a free key or a tag; the table must work before and after any object with a constructor or a
// destructor, hence a plain flag.
constinit std::atomic<bool> g_region_index_busy{false};
// Tags of the live allocators whose regions are listed, one bit each (tag 0 is never given out).
constinit u64 g_region_index_tags[(RegionIndex::TAG_MASK + 1) / 64] = {};

class RegionIndexGuard {
public:
    RegionIndexGuard()
    {
        u32 steps = 0;
        while (g_region_index_busy.exchange(true, std::memory_order_acquire))
            spin_wait_step(steps);
    }
    ~RegionIndexGuard() { g_region_index_busy.store(false, std::memory_order_release); }
    RegionIndexGuard(const RegionIndexGuard &) = delete;
    RegionIndexGuard &operator=(const RegionIndexGuard &) = delete;
};

} // namespace slot_allocator_detail

SlotAllocator::SlotAllocator(const char *name, Allocator &backing, i32 locked)
    : Allocator(name), m_backing(&backing), m_lock(locked)
{
    namespace detail = slot_allocator_detail;
    static_assert(sizeof(PageHeader) == PAGE_HEADER_SIZE, "the page header layout is fixed at 80 bytes");
    detail::list_init(m_free_pages);
    for (SizeClass &c : m_classes) {
        c.slot_size = c.live_slots = c.capacity = 0;
        detail::list_init(c.all_pages);
        detail::list_init(c.open_pages);
    }
    ScopedAllocatorLock guard(m_lock);
    m_page_size = PAGE_SIZE;
    m_region_size = DEFAULT_REGION_SIZE;
    // Use all of what the backing hands out per region. The size stays a power of two: the region counter is found
    // by rounding an address to the region size, which only works for regions placed on multiples of it.
    MemoryBlock probe = m_backing->allocate(DEFAULT_REGION_SIZE, DEFAULT_REGION_SIZE);
    if (probe.pointer) {
        if (probe.size > m_region_size && probe.size <= 0x80000000ull)
            m_region_size = u32(detail::round_up_to_power_of_two(probe.size));
        m_backing->deallocate(probe.pointer);
    }
    for (u32 size : detail::SLOT_CLASS_SIZES) {
        m_slot_sizes[m_class_count] = size;
        m_classes[m_class_count++].slot_size = size;
    }
    // A region's page classes fit one word of the side table only with 4 pages a region; larger regions (a backing
    // that hands out more) go unlisted.
    static_assert(DEFAULT_REGION_SIZE / PAGE_SIZE == 4, "the side table keeps one byte per page of a region");
    if (m_region_size == DEFAULT_REGION_SIZE && m_page_size == PAGE_SIZE) {
        detail::RegionIndexGuard index_guard;
        for (u64 tag = 1; tag <= detail::RegionIndex::TAG_MASK; ++tag)
            if (!(detail::g_region_index_tags[tag / 64] & (u64(1) << (tag % 64)))) {
                detail::g_region_index_tags[tag / 64] |= u64(1) << (tag % 64);
                m_index_tag = tag;
                break;
            }
    }
}

SlotAllocator::~SlotAllocator()
{
    namespace detail = slot_allocator_detail;
    if (!m_index_tag)
        return;
    ScopedAllocatorLock guard(m_lock);
    detail::RegionIndexGuard index_guard;
    // The regions still held stay with the backing: their keys go, so that the tag can be given out again.
    for (detail::RegionIndex::Bucket &bucket : detail::g_region_index.buckets)
        for (detail::RegionIndex::Way &way : bucket.ways) {
            u64 key = way.key.load(std::memory_order_relaxed);
            if (key != 0 && (key & detail::RegionIndex::TAG_MASK) == m_index_tag)
                way.key.store(0, std::memory_order_relaxed);
        }
    detail::g_region_index_tags[m_index_tag / 64] &= ~(u64(1) << (m_index_tag % 64));
    m_index_tag = 0;
}

u32 *SlotAllocator::region_index_entry(const void *address) const { return region_counter(address) + 1; }

void SlotAllocator::list_region(char *base)
{
    namespace detail = slot_allocator_detail;
    *region_index_entry(base) = 0;
    if (!m_index_tag)
        return;
    u64 address = reinterpret_cast<u64>(base);
    u32 bucket = detail::RegionIndex::bucket_of(address);
    detail::RegionIndexGuard index_guard;
    for (u32 way = 0; way < detail::RegionIndex::WAYS; ++way) {
        detail::RegionIndex::Way &slot = detail::g_region_index.buckets[bucket].ways[way];
        if (slot.key.load(std::memory_order_relaxed) != 0)
            continue;
        slot.classes.store(0, std::memory_order_relaxed);
        slot.key.store(address | m_index_tag, std::memory_order_release);
        *region_index_entry(base) = bucket * detail::RegionIndex::WAYS + way + 1;
        return;
    }
    // A full bucket: the region's slots are found through their page headers.
}

void SlotAllocator::unlist_region(char *base)
{
    namespace detail = slot_allocator_detail;
    u32 entry = *region_index_entry(base);
    if (entry == 0)
        return;
    // Before the region goes back: once the backing may hand it out again, no look-up may take it for ours.
    detail::g_region_index.way(entry - 1).key.store(0, std::memory_order_release);
}

void SlotAllocator::set_listed_class(const void *page_address, u32 class_plus_one)
{
    namespace detail = slot_allocator_detail;
    u32 entry = *region_index_entry(page_address);
    if (entry == 0)
        return;
    std::atomic<u64> &word = detail::g_region_index.way(entry - 1).classes;
    u32 shift = u32((reinterpret_cast<u64>(page_address) >> 11) & 24);
    u64 classes = word.load(std::memory_order_relaxed);
    word.store((classes & ~(u64(0xff) << shift)) | (u64(class_plus_one) << shift), std::memory_order_release);
}

u32 *SlotAllocator::region_counter(const void *address) const
{
    u64 p = reinterpret_cast<u64>(address);
    return reinterpret_cast<u32 *>((p | (m_region_size - 1)) + 1 - 8);
}

i32 SlotAllocator::class_for(u64 size, u32 alignment) const
{
    if (alignment == 0)
        alignment = 1;
    u32 index = 0;
    while (index < m_class_count && (m_slot_sizes[index] < size || m_slot_sizes[index] % alignment != 0))
        ++index;
    return index == m_class_count ? -1 : i32(index);
}

MemoryBlock SlotAllocator::allocate(u64 size, u32 alignment)
{
    i32 index = class_for(size, alignment);
    if (index < 0)
        return {};
    SizeClass &c = m_classes[index];

    ClassGuard guard(*this, &c);
    bool fresh = false;
    void *slot = take_slot(c, fresh);
    if (!slot)
        return {};
    asan::mark_block(slot, c.slot_size, size);
    return {slot, c.slot_size};
}

bool SlotAllocator::next_slot_is_fresh(const SizeClass &c) const
{
    if (slot_allocator_detail::list_empty(c.open_pages))
        return true;
    const PageHeader *page = slot_allocator_detail::page_from_link<const PageHeader>(
        c.open_pages.prev, offsetof(PageHeader, open_pages));
    return page->recycled == nullptr;
}

void *SlotAllocator::take_slot(SizeClass &c, bool &out_fresh)
{
    if (slot_allocator_detail::list_empty(c.open_pages) && !add_page(c))
        return nullptr;
    PageHeader *page =
        slot_allocator_detail::page_from_link<PageHeader>(c.open_pages.prev, offsetof(PageHeader, open_pages));
    void *slot;
    out_fresh = page->recycled == nullptr;
    if (!out_fresh) {
        slot = page->recycled;
        page->recycled = slot_allocator_detail::read_free_link(slot);
        slot_allocator_detail::clear_free_link(slot);
    } else {
        slot = page->bump;
        page->bump -= c.slot_size;
    }
    c.live_slots += 1;
    if (--page->free_slots == 0)
        slot_allocator_detail::list_remove(page->open_pages);
    return slot;
}

u32 SlotAllocator::allocate_chain(u32 class_index, u32 count, void *&out_chain, u32 max_fresh)
{
    out_chain = nullptr;
    if (class_index >= m_class_count)
        return 0;
    SizeClass &c = m_classes[class_index];
    ClassGuard guard(*this, &c);
    u32 taken = 0;
    u32 fresh = 0;
    for (; taken < count; ++taken) {
        if (fresh >= max_fresh && taken > 0 && next_slot_is_fresh(c))
            break;
        bool was_fresh = false;
        void *slot = take_slot(c, was_fresh);
        if (!slot)
            break;
        fresh += was_fresh ? 1 : 0;
        // Live as from allocate, whole: the caller links them through their first bytes.
        asan::mark_block(slot, c.slot_size, c.slot_size);
        slot_allocator_detail::write_free_link(slot, out_chain);
        out_chain = slot;
    }
    return taken;
}

// Under the class's lock.
bool SlotAllocator::add_page(SizeClass &size_class)
{
    namespace detail = slot_allocator_detail;
    ScopedAllocatorLock guard(m_lock);
    PageHeader *page = nullptr;
    if (!detail::list_empty(m_free_pages)) {
        // The tail: the page given back last, its memory touched already.
        ListLink *link = m_free_pages.prev;
        detail::list_remove(*link);
        page = detail::page_from_link<PageHeader>(link, offsetof(PageHeader, head));
    } else {
        const u64 fresh = m_fresh.load(std::memory_order_relaxed);
        char *fresh_region = reinterpret_cast<char *>(fresh & ~u64(m_region_size - 1));
        u32 fresh_pages = u32(fresh & (m_region_size - 1));
        if (fresh_pages == 0) {
            MemoryBlock region = m_backing->allocate(m_region_size, m_region_size);
            if (!region.pointer)
                return false;
            if (region.size < m_region_size || reinterpret_cast<u64>(region.pointer) % m_region_size != 0) {
                // Pages of a misplaced region would find the wrong headers: refuse it rather than corrupt memory.
                m_backing->deallocate(region.pointer);
                return false;
            }
            m_region_count.fetch_add(1, std::memory_order_relaxed);
            char *base = static_cast<char *>(region.pointer);
            // The region is this allocator's now, whatever marks its backing left on it.
            asan::unpoison(base, m_region_size);
            *region_counter(base) = 0;
            list_region(base);
            fresh_region = base;
            fresh_pages = m_region_size / m_page_size;
        }
        // The newest region's highest page not taken yet (the last one holds the region counter, written already).
        fresh_pages -= 1;
        m_fresh.store(reinterpret_cast<u64>(fresh_region) | fresh_pages, std::memory_order_relaxed);
        page = reinterpret_cast<PageHeader *>(fresh_region + u64(fresh_pages + 1) * m_page_size - PAGE_HEADER_SIZE);
    }
    char *page_start = reinterpret_cast<char *>(page) + PAGE_HEADER_SIZE - m_page_size;
    u32 slots = (m_page_size - PAGE_HEADER_SIZE) / size_class.slot_size;
    page->head.owned = {&size_class, size_class.slot_size, slots};
    page->free_slots = slots;
    page->bump = page_start + u64(slots - 1) * size_class.slot_size;
    page->recycled = nullptr;
    // Every slot of the page is free: poisoned until handed out. Slots that share granules of the shadow are marked
    // one by one, which leaves the shared granules usable (see asan_poison.h); a page that served another class
    // may have had them poisoned.
    if constexpr (asan::ENABLED) {
        if (size_class.slot_size % 8 == 0) {
            asan::poison(page_start, m_page_size - PAGE_HEADER_SIZE);
        } else {
            asan::unpoison(page_start, m_page_size - PAGE_HEADER_SIZE);
            for (u32 s = 0; s < slots; ++s)
                asan::poison_block(page_start + u64(s) * size_class.slot_size, size_class.slot_size);
        }
    }
    detail::list_push_back(size_class.all_pages, page->all_pages);
    detail::list_push_back(size_class.open_pages, page->open_pages);
    size_class.capacity += slots;
    *region_counter(page) += 1;
    set_listed_class(page, u32(&size_class - &m_classes[0]) + 1);
    return true;
}

SlotAllocator::SizeClass *SlotAllocator::owner_class(const PageHeader &page) const
{
    // One read: without the class's lock the word can change under us (the page given back by its class), and a
    // value checked here must be the one used.
    const u64 owner = reinterpret_cast<u64>(
        std::atomic_ref(const_cast<SizeClass *&>(page.head.owned.owner)).load(std::memory_order_relaxed));
    const u64 first = reinterpret_cast<u64>(&m_classes[0]);
    if (owner < first || owner >= first + u64(m_class_count) * sizeof(SizeClass) ||
        (owner - first) % sizeof(SizeClass) != 0)
        return nullptr;
    return reinterpret_cast<SizeClass *>(owner);
}

SlotAllocator::PageHeader *SlotAllocator::owned_page(const void *pointer) const
{
    // Page and region sizes are powers of two: a mask, not a division.
    u64 p = reinterpret_cast<u64>(pointer);
    auto *page = reinterpret_cast<PageHeader *>((p | (m_page_size - 1)) + 1 - PAGE_HEADER_SIZE);
    // This turns a stray or repeated free of a released page into a no-op.
    return owner_class(*page) ? page : nullptr;
}

SlotAllocator::PageHeader *SlotAllocator::held_page(const void *pointer) const
{
    // A page of the newest region not taken yet holds whatever the memory held before: nothing to trust.
    const u64 p = reinterpret_cast<u64>(pointer);
    const u64 fresh = m_fresh.load(std::memory_order_relaxed);
    const u64 fresh_region = fresh & ~u64(m_region_size - 1);
    if (fresh_region && p - fresh_region < (fresh & (m_region_size - 1)) * m_page_size)
        return nullptr;
    return owned_page(pointer);
}

SlotAllocator::PageHeader *SlotAllocator::lock_held_page(const void *pointer, ClassGuard &guard)
{
    PageHeader *page = held_page(pointer);
    SizeClass *size_class = page ? owner_class(*page) : nullptr;
    if (!size_class)
        return nullptr;
    guard.lock(size_class);
    page = held_page(pointer);
    return page && owner_class(*page) == size_class ? page : nullptr;
}

i32 SlotAllocator::class_of(const void *slot) const
{
    PageHeader *page = owned_page(slot);
    if (!page)
        return -1;
    return i32(page->head.owned.owner - &m_classes[0]);
}

u64 SlotAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    ClassGuard guard(*this, nullptr);
    PageHeader *page = lock_held_page(pointer, guard);
    if (!page)
        return 0;
    const bool repeated = slot_allocator_detail::marked_free(pointer) && in_freed_list(*page, pointer);
    IRONFERN_ASSERT(!repeated, "SlotAllocator", "deallocate of a slot that is free already");
    if (repeated)
        return 0;
    u32 slot_size = page->head.owned.slot_size;
    free_slot(*page, pointer);
    return slot_size;
}

bool SlotAllocator::is_free_slot(const void *pointer)
{
    if (!pointer)
        return false;
    ClassGuard guard(*this, nullptr);
    const PageHeader *page = lock_held_page(pointer, guard);
    return page && slot_allocator_detail::marked_free(pointer) && in_freed_list(*page, pointer);
}

bool SlotAllocator::in_freed_list(const PageHeader &page, const void *pointer) const
{
    // Bounded by the page's slots, so a list damaged by a stray write cannot keep the search going.
    const void *slot = page.recycled;
    for (u32 i = 0; slot && i < page.head.owned.slots; ++i) {
        if (slot == pointer)
            return true;
        slot = slot_allocator_detail::read_free_link(slot);
    }
    return false;
}

void SlotAllocator::deallocate_chain(void *chain, u32 count)
{
    // A chain is usually of one class: its lock is taken once.
    ClassGuard guard(*this, nullptr);
    for (u32 i = 0; i < count && chain; ++i) {
        void *slot = chain;
        chain = slot_allocator_detail::read_free_link(slot);
        if (PageHeader *page = lock_held_page(slot, guard))
            free_slot(*page, slot);
    }
}

void SlotAllocator::free_slot(PageHeader &page, void *pointer)
{
    SizeClass &c = *page.head.owned.owner;
    asan::poison_block(pointer, c.slot_size);
    slot_allocator_detail::write_free_link(pointer, page.recycled);
    page.recycled = pointer;
    c.live_slots -= 1;
    if (page.free_slots++ == 0)
        slot_allocator_detail::list_push_back(c.open_pages, page.open_pages);
    if (page.free_slots == page.head.owned.slots)
        release_page(c, page);
}

void SlotAllocator::release_page(SizeClass &size_class, PageHeader &page)
{
    namespace detail = slot_allocator_detail;
    size_class.capacity -= page.head.owned.slots;
    detail::list_remove(page.all_pages);
    detail::list_remove(page.open_pages);
    ScopedAllocatorLock guard(m_lock);
    detail::list_push_back(m_free_pages, page.head.free_link);
    set_listed_class(&page, 0);
    u32 *counter = region_counter(&page);
    if (--*counter != 0)
        return;
    m_region_count.fetch_sub(1, std::memory_order_relaxed);
    u64 p = reinterpret_cast<u64>(&page);
    char *base = reinterpret_cast<char *>(p - p % m_region_size);
    // Pages of the newest region not taken yet were never in the list (nor written).
    u32 first_taken = 0;
    const u64 fresh = m_fresh.load(std::memory_order_relaxed);
    if ((fresh & ~u64(m_region_size - 1)) == reinterpret_cast<u64>(base)) {
        first_taken = u32(fresh & (m_region_size - 1));
        m_fresh.store(0, std::memory_order_relaxed);
    }
    for (u32 offset = first_taken * m_page_size; offset < m_region_size; offset += m_page_size) {
        auto *header = reinterpret_cast<PageHeader *>(base + offset + m_page_size - PAGE_HEADER_SIZE);
        detail::list_remove(header->head.free_link);
    }
    unlist_region(base);
    asan::unpoison(base, m_region_size);
    m_backing->deallocate(base);
}

u64 SlotAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    ClassGuard guard(*this, nullptr);
    PageHeader *page = lock_held_page(pointer, guard);
    if (!page)
        return 0;
    // A caller that asks may use the whole slot: the red zone past its request goes.
    if (asan::ENABLED && !(slot_allocator_detail::marked_free(pointer) && in_freed_list(*page, pointer)))
        asan::mark_block(pointer, page->head.owned.slot_size, page->head.owned.slot_size);
    return page->head.owned.slot_size;
}

u64 SlotAllocator::total_allocated() { return u64(region_count()) * m_region_size; }

void SlotAllocator::collect_backing(Array<Allocator *> &out_backing) { out_backing.push_back(m_backing); }

} // namespace ironfern
