#include "foundation/hash_map.h"

namespace ironfern {

u32 hash_map_cellar_size(u32 buckets)
{
    // Single precision and truncation, as the bucket/cellar figures (19 + 8, 39 + 15, 16 + 6) depend on it.
    return u32(i32(f32(buckets) * 0.37f + 1.0f));
}

namespace hash_map_detail {

SlotBlock allocate_slots(Allocator &allocator, u64 slots, u64 entry_size, u32 entry_alignment)
{
    u64 alignment = entry_alignment < 8 ? 8 : entry_alignment;
    u64 links = (slots * sizeof(i32) + alignment - 1) / alignment * alignment;
    u64 bytes = links + slots * entry_size;
    // Entries of 8-byte keys must be 8-aligned, so the block is asked for with the entries' alignment.
    u32 block_alignment = entry_alignment < 4 ? 4 : entry_alignment;
    if (slots > MAX_SLOTS)
        allocation_failed(allocator, bytes, block_alignment);
    MemoryBlock block = allocator.allocate(bytes, block_alignment);
    if (!block.pointer)
        allocation_failed(allocator, bytes, block_alignment);
    SlotBlock result;
    result.next = static_cast<i32 *>(block.pointer);
    result.entries = static_cast<char *>(block.pointer) + links;
    for (u64 i = 0; i < slots; ++i)
        result.next[i] = EMPTY;
    return result;
}

void free_slots(Allocator &allocator, const SlotBlock &block)
{
    allocator.deallocate(block.next);
}

u32 grown_bucket_count(u64 buckets)
{
    u64 n = 2 * buckets + 1;
    if (n < 19)
        n = 19;
    return n > MAX_SLOTS ? u32(MAX_SLOTS) : u32(n);
}

} // namespace hash_map_detail

} // namespace ironfern
