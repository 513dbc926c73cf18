// Binary buddy allocator over one region of memory that its owner supplies and frees: blocks are the unit times a
// power of two, aligned to their size relative to the tree's base. All bookkeeping lives inside the region (2 bits
// per tree node at its start, list links inside free blocks), so the allocator takes no memory of its own; the
// region's head is reserved for that table. No lock: the owner serialises every call. A request larger than the tree,
// or one no free block can serve, answers {nullptr, 0}; so does every request of an empty allocator. Under
// AddressSanitizer the allocator marks the region (free blocks poisoned): the owner frees the region only once the
// allocator is gone, emptied by release_region, or has taken over another region, which undo the marks.
//     BuddyAllocator lists(128, region, 8192);
//     // full: build a larger one over a new region, copy the entries over, then lists.take_over(larger)
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

class BuddyAllocator : public Allocator {
public:
    static constexpr u32 MAX_LEVELS = 32;

    // An empty allocator: no region; every request fails.
    BuddyAllocator();
    // unit: a multiple of 16 (free blocks hold two list links); the region must hold at least two units.
    // A unit or region that breaks these rules is a programmer error and leaves the allocator empty.
    BuddyAllocator(u32 unit, void *region, u64 size);
    ~BuddyAllocator() override;

    // Takes other's complete state (its region included); other is left empty. This allocator's own region is let go
    // as by release_region.
    void take_over(BuddyAllocator &other);
    // Lets the region go (its marks undone, so that its owner may free it); the allocator is empty afterwards.
    void release_region();

    // The alignment is ignored: blocks are aligned to their own size relative to the tree's base.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    // Returns the block's size; 0 for nullptr and (after a failed check) for an address that is not a live block.
    u64 deallocate(void *pointer) override;
    u64 allocated_size(void *pointer) override;
    // Bytes of the blocks handed out (the reserved head not included).
    u64 total_allocated() override { return m_bytes_allocated; }

    u32 unit() const { return m_unit; }
    u32 unit_count() const { return m_unit_count; }
    i32 level_count() const { return m_level_count; }
    // The first address a block can be handed out at: the end of the state table.
    const char *lowest_real_address() const { return m_lowest_real; }

private:
    struct FreeLinks {
        char *next;
        char *prev;
    };

    u64 block_size(i32 level) const { return (u64(m_unit) * m_unit_count) >> level; }
    // A free block's links (in poisoned memory under ASan).
    static FreeLinks load_links(const char *block);
    u32 node_index(i32 level, const char *block) const;
    u32 node_state(u32 node) const;
    void set_node_state(u32 node, u32 state);
    char *take_block(i32 level);
    void push_free(i32 level, char *block);
    char *pop_free(i32 level);
    void unlink_free(i32 level, char *block);
    // The deepest level whose node for the address is a block of its own; -1 when none.
    i32 block_level(const char *block) const;
    void reset();

    u32 m_unit = 0;
    u32 m_unit_count = 0;
    char *m_virtual_base = nullptr; // the tree's base; the units before the region are never handed out
    unsigned char *m_states = nullptr;
    char *m_lowest_real = nullptr;
    i32 m_level_count = 0;
    char *m_free[MAX_LEVELS] = {};
    u64 m_bytes_allocated = 0;
};

} // namespace ironfern
