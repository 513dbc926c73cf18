#include "os/virtual_memory.h"

#include "os/critical_section.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace ironfern {

// Linux keeps no per-allocation sizes that a program can ask for (there is no query that tells where a mapping
// made by one mmap call ends), so the sizes live in an open-addressing hash table keyed by block start:
// linear probing, key 0 marks an empty entry, deletion by backward shift (no tombstones, so lookups stay short
// however many blocks come and go). The table is itself mapped memory, grown by doubling at half load; it must
// never come from an engine allocator, whose own pages it describes.
namespace virtual_memory_detail {

struct SideEntry {
    std::uint64_t address;
    std::uint64_t size;
};

struct SideTable {
    SideEntry *entries = nullptr;
    std::uint64_t capacity = 0; // a power of two, or 0 before the first block
    std::uint64_t count = 0;
};

SideTable g_side_table;

// Built on first use and never destroyed: blocks may be released by exit-time destructors that run after every
// static object of this file would have been torn down.
CriticalSection &side_table_lock()
{
    alignas(CriticalSection) static unsigned char storage[sizeof(CriticalSection)];
    static CriticalSection *lock = new (storage) CriticalSection();
    return *lock;
}

std::uint64_t home_slot(std::uint64_t address, std::uint64_t capacity)
{
    // Block starts are multiples of 64 KiB; drop those zero bits, then spread the rest (Fibonacci hashing).
    std::uint64_t h = (address >> 16) * 0x9e3779b97f4a7c15ull;
    return (h >> 32) & (capacity - 1);
}

SideEntry *find_entry(const SideTable &table, std::uint64_t address)
{
    if (table.capacity == 0 || address == 0)
        return nullptr;
    std::uint64_t mask = table.capacity - 1;
    for (std::uint64_t i = home_slot(address, table.capacity);; i = (i + 1) & mask) {
        SideEntry &e = table.entries[i];
        if (e.address == address)
            return &e;
        if (e.address == 0)
            return nullptr;
    }
}

void place_entry(SideTable &table, SideEntry entry)
{
    std::uint64_t mask = table.capacity - 1;
    std::uint64_t i = home_slot(entry.address, table.capacity);
    while (table.entries[i].address != 0)
        i = (i + 1) & mask;
    table.entries[i] = entry;
    ++table.count;
}

bool grow_side_table(SideTable &table)
{
    // One system page of entries to start with, so the growth path runs early and often in tests.
    std::uint64_t fresh_capacity = table.capacity ? table.capacity * 2 : system_page_size() / sizeof(SideEntry);
    void *memory = mmap(nullptr, fresh_capacity * sizeof(SideEntry), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    SideTable fresh;
    fresh.entries = static_cast<SideEntry *>(memory); // mmap memory is zero-filled: every entry empty
    fresh.capacity = fresh_capacity;
    for (std::uint64_t i = 0; i < table.capacity; ++i)
        if (table.entries[i].address != 0)
            place_entry(fresh, table.entries[i]);
    if (table.entries)
        munmap(table.entries, table.capacity * sizeof(SideEntry));
    table = fresh;
    return true;
}

bool insert_entry(SideTable &table, std::uint64_t address, std::uint64_t size)
{
    if ((table.count + 1) * 2 > table.capacity && !grow_side_table(table))
        return false;
    place_entry(table, {address, size});
    return true;
}

void erase_entry(SideTable &table, SideEntry *entry)
{
    // Backward-shift deletion: walk the cluster after the hole and move back every entry whose home slot does not
    // lie cyclically in (hole, current], so no later lookup stops early at the hole.
    std::uint64_t mask = table.capacity - 1;
    std::uint64_t hole = std::uint64_t(entry - table.entries);
    for (std::uint64_t i = (hole + 1) & mask; table.entries[i].address != 0; i = (i + 1) & mask) {
        std::uint64_t home = home_slot(table.entries[i].address, table.capacity);
        bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (!stays) {
            table.entries[hole] = table.entries[i];
            hole = i;
        }
    }
    table.entries[hole] = {0, 0};
    --table.count;
}

} // namespace virtual_memory_detail

std::uint32_t system_page_size()
{
    static const std::uint32_t size = [] {
        long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? std::uint32_t(s) : 4096u;
    }();
    return size;
}

void *map_pages(std::uint64_t size, std::uint64_t alignment)
{
    namespace vm = virtual_memory_detail;
    if (size == 0)
        return nullptr;
    if (alignment < VIRTUAL_MEMORY_GRANULARITY)
        alignment = VIRTUAL_MEMORY_GRANULARITY;
    if (alignment & (alignment - 1))
        return nullptr;
    std::uint64_t page = system_page_size();
    // Sizes near 2^64 would wrap in the rounding or the over-map; the address space is far smaller anyway.
    const std::uint64_t limit = std::uint64_t(1) << 47;
    if (size > limit || alignment > limit)
        return nullptr;
    size = (size + page - 1) & ~(page - 1);

    // mmap only promises page alignment. Map enough to contain an aligned block wherever the kernel puts it, then
    // give back the head before the aligned start and the tail after the block.
    std::uint64_t span = size + alignment - page;
    void *raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    std::uint64_t raw_start = reinterpret_cast<std::uint64_t>(raw);
    std::uint64_t start = (raw_start + alignment - 1) & ~(alignment - 1);
    std::uint64_t head = start - raw_start;
    std::uint64_t tail = span - head - size;
    if (head)
        munmap(raw, head);
    if (tail)
        munmap(reinterpret_cast<void *>(start + size), tail);

    bool recorded;
    {
        ScopedCriticalSection guard(vm::side_table_lock());
        recorded = vm::insert_entry(vm::g_side_table, start, size);
    }
    if (!recorded) {
        // A block whose size cannot be remembered could never be released: refuse it.
        munmap(reinterpret_cast<void *>(start), size);
        return nullptr;
    }
    return reinterpret_cast<void *>(start);
}

std::uint64_t mapped_size(const void *address)
{
    namespace vm = virtual_memory_detail;
    ScopedCriticalSection guard(vm::side_table_lock());
    vm::SideEntry *e = vm::find_entry(vm::g_side_table, reinterpret_cast<std::uint64_t>(address));
    return e ? e->size : 0;
}

std::uint64_t unmap_pages(void *address)
{
    namespace vm = virtual_memory_detail;
    std::uint64_t size;
    {
        ScopedCriticalSection guard(vm::side_table_lock());
        vm::SideEntry *e = vm::find_entry(vm::g_side_table, reinterpret_cast<std::uint64_t>(address));
        if (!e)
            return 0;
        size = e->size;
        vm::erase_entry(vm::g_side_table, e);
    }
    // Outside the lock: once the entry is gone no other thread can reach this block through the table, and the
    // unmap itself is the slow part.
    munmap(address, size);
    return size;
}

bool release_page_memory(void *address, std::uint64_t size)
{
    if (size == 0)
        return true;
    return madvise(address, size, MADV_DONTNEED) == 0;
}

} // namespace ironfern
