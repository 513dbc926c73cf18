#include "foundation/asan_poison.h"

// Only an AddressSanitizer build can see the marks.
#if defined(IRONFERN_ASAN)

#include "foundation/buddy_allocator.h"
#include "foundation/generic_allocator.h"
#include "foundation/heap_allocator.h"
#include "foundation/page_allocator.h"
#include "foundation/scratch_allocator.h"
#include "foundation/slot_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/temp_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "foundation/thread_context.h"
#include "support/test_allocator.h"

#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace {

// Every case asks for REQUEST bytes. The size is chosen so that the byte after the request lies in poisoned memory
// in each allocator: ASan's shadow has 8-byte granules, and 20 leaves 4 bytes of the granule after it, which
// partial poisoning covers. The heap's chunk is 32 bytes (usable 24), the slot class with 8-byte alignment is 24,
// the buddy block (unit 16) is 32; the bump allocators leave the rest of their block poisoned.
constexpr u64 REQUEST = 20;

void write_bytes(void *block, u64 count)
{
    auto *bytes = static_cast<volatile unsigned char *>(block);
    for (u64 i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(i);
}

unsigned char read_byte(const void *block, u64 at)
{
    return static_cast<const volatile unsigned char *>(block)[at];
}

// Each function builds its allocator, takes a block of REQUEST bytes and writes `written` bytes into it; with
// after_free, it gives the block back first and reads its last requested byte instead.
void use_heap(u64 written, bool after_free)
{
    PageAllocator pages("poison_pages", 1);
    HeapAllocator heap("poison_heap", {.backing = &pages});
    MemoryBlock block = heap.allocate(REQUEST, 16);
    if (after_free) {
        // The freed chunk joins the free rest of the segment; past its first 16 bytes (its list links) all of it
        // is poisoned.
        heap.deallocate(block.pointer);
        read_byte(block.pointer, REQUEST - 1);
        return;
    }
    write_bytes(block.pointer, written);
    heap.deallocate(block.pointer);
}

void use_slots(u64 written, bool after_free)
{
    PageAllocator pages("poison_pages", 1);
    SlotAllocator slots("poison_slots", pages, 1);
    // A second live slot keeps the page, which would otherwise go back to the page allocator with the first.
    MemoryBlock keeper = slots.allocate(REQUEST, 8);
    MemoryBlock block = slots.allocate(REQUEST, 8);
    if (after_free) {
        slots.deallocate(block.pointer);
        read_byte(block.pointer, REQUEST - 1);
    } else {
        write_bytes(block.pointer, written);
        slots.deallocate(block.pointer);
    }
    slots.deallocate(keeper.pointer);
}

void use_generic(u64 written, bool after_free)
{
    PageAllocator pages("poison_pages", 1);
    SlotAllocator slots("poison_slots", pages, 1);
    HeapAllocator heap("poison_heap", {.backing = &pages});
    GenericAllocator generic("poison_generic", pages, heap, slots, 1);
    MemoryBlock block = generic.allocate(REQUEST, 8);
    if (after_free) {
        generic.deallocate(block.pointer);
        read_byte(block.pointer, REQUEST - 1);
        return;
    }
    write_bytes(block.pointer, written);
    generic.deallocate(block.pointer);
}

void use_buddy(u64 written, bool after_free)
{
    std::vector<char> region(4096);
    BuddyAllocator buddy(16, region.data(), region.size());
    MemoryBlock block = buddy.allocate(REQUEST, 4);
    if (after_free) {
        buddy.deallocate(block.pointer);
        read_byte(block.pointer, REQUEST - 1);
        return;
    }
    write_bytes(block.pointer, written);
    buddy.deallocate(block.pointer);
}

void use_tagged_heap(u64 written, bool after_free)
{
    if (thread_index() < 0)
        assign_thread_index();
    test::TestAllocator backing("poison_tagged_backing");
    TaggedHeap heap(backing, 4096, 0x10000);
    const u64 tag = heap.new_tag();
    TaggedHeapAllocator *allocator = heap.acquire_allocator(tag);
    MemoryBlock block = allocator->allocate(REQUEST, 16);
    if (!after_free)
        write_bytes(block.pointer, written);
    heap.free_tag(tag);
    if (after_free)
        read_byte(block.pointer, REQUEST - 1);
    heap.release_tag(tag);
    heap.release_allocator(allocator);
}

void use_temp_memory_pool(u64 written, bool after_free)
{
    test::TestAllocator backing("poison_temp_backing");
    TempMemoryPool pool(backing, 4096, 1, backing);
    const u32 key = pool.open_scope();
    void *block = pool.allocate(key, REQUEST, 4);
    if (!after_free)
        write_bytes(block, written);
    // The block goes to the pool's spares, still held.
    pool.release_scope(key);
    if (after_free)
        read_byte(block, REQUEST - 1);
}

void use_scratch(u64 written, bool after_free)
{
    test::TestAllocator backing("poison_temp_backing");
    TempMemoryPool pool(backing, 4096, 1, backing);
    ScratchAllocator scratch(&pool);
    MemoryBlock block = scratch.allocate(REQUEST, 4);
    if (!after_free)
        write_bytes(block.pointer, written);
    scratch.close_scope();
    if (after_free)
        read_byte(block.pointer, REQUEST - 1);
}

void use_temp_allocator(u64 written, bool after_free)
{
    test::TestAllocator backing("poison_temp_backing");
    TempMemoryPool pool(backing, 4096, 1, backing);
    TempAllocator temp(&pool);
    MemoryBlock block = temp.allocate(REQUEST, 4);
    // Its inline buffer lives as long as the allocator: there is no freed block to touch.
    if (!after_free)
        write_bytes(block.pointer, written);
}

struct PoisonCase {
    const char *name;
    void (*use)(u64 written, bool after_free);
    bool frees;
};

constexpr PoisonCase POISON_CASES[] = {
    {"HeapAllocator", use_heap, true},
    {"SlotAllocator", use_slots, true},
    {"GenericAllocator", use_generic, true},
    {"BuddyAllocator", use_buddy, true},
    {"TaggedHeapAllocator", use_tagged_heap, true},
    {"TempMemoryPool", use_temp_memory_pool, true},
    {"ScratchAllocator", use_scratch, true},
    {"TempAllocator", use_temp_allocator, false},
};

TEST(AllocatorPoisonDeathTest, AnOverrunByOneByteIsReported)
{
    for (const PoisonCase &c : POISON_CASES) {
        SCOPED_TRACE(c.name);
        // Every byte asked for is usable...
        c.use(REQUEST, false);
        // ...and the next one is not.
        EXPECT_DEATH(c.use(REQUEST + 1, false), "AddressSanitizer");
    }
}

TEST(AllocatorPoisonDeathTest, ATouchOfAFreedBlockIsReported)
{
    for (const PoisonCase &c : POISON_CASES) {
        if (!c.frees)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.use(0, true), "AddressSanitizer");
    }
}

} // namespace
} // namespace ironfern

#endif
