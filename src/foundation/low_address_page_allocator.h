// Memory below the 2 GiB line, for the script heap: at construction it reserves every free stretch of
// [16 MiB, 2 GiB) it can get, in size-aligned power-of-two pieces of at least 16 MiB, and hands out power-of-two
// blocks from 64 KiB to 2 GiB inside them with a binary buddy system. Reserved blocks are committed whole on first
// use and stay committed until destruction, which gives every reserved range back to the system.
// Always locked: any thread may call it. A request no level can serve answers {nullptr, 0}; deallocate ignores
// addresses it does not own (0). The space [0, 2^31) is a complete binary tree of 16 levels: level L holds blocks
// of 2^31 >> L bytes (level 15: 64 KiB), node number (1 << L) + address / block size, children of n are 2n, 2n + 1.
#pragma once

#include "foundation/allocator.h"
#include "os/critical_section.h"

namespace ironfern {

class LowAddressPageAllocator : public Allocator {
public:
    static constexpr u64 SPACE_SIZE = 0x80000000ull;
    static constexpr u32 LEVELS = 16;
    static constexpr u64 MIN_BLOCK_SIZE = SPACE_SIZE >> (LEVELS - 1); // 64 KiB
    static constexpr u64 MIN_RESERVATION = 0x1000000;                 // 16 MiB
    static constexpr u32 MAX_REGIONS = 128;
    static constexpr u32 RESERVE_STACK_SIZE = 8;

    // Lets tests confine the scan: a range the filter refuses is treated as one the system refused.
    using ReserveFilter = bool (*)(u64 address, u64 size, void *user);

    explicit LowAddressPageAllocator(const char *name, ReserveFilter filter = nullptr, void *filter_user = nullptr);
    ~LowAddressPageAllocator() override;

    // A block of the smallest level that holds size (64 KiB at least), aligned to its own size; the alignment
    // argument is therefore met up to the block size. The result is {block, block size}.
    MemoryBlock allocate(u64 size, u32 alignment) override;
    u64 deallocate(void *pointer) override;
    // The size of the block that holds the address; 0 outside the reserved ranges.
    u64 allocated_size(void *pointer) override;
    u64 total_allocated() override;

    static u64 block_size(u32 level) { return SPACE_SIZE >> level; }
    // The level for a request of size bytes; -1 when no block is large enough.
    static i32 level_for_size(u64 size);
    static u32 node_number(u32 level, u64 address) { return (1u << level) + u32(address / block_size(level)); }

    // Diagnostics for tests and reports; each takes the lock.
    struct Region {
        u64 address;
        u32 size;
    };
    u32 region_count();
    Region region(u32 index);
    u32 reserved_block_count(u32 level);
    u32 free_block_count(u32 level);
    // The address at the head of the level's free list (the next block that level hands out), 0 when empty.
    u64 free_list_head(u32 level);
    // Checks the pair bitmap against the free lists and reserve stacks; false when they disagree.
    bool check_consistency();

private:
    struct FreeLink {
        FreeLink *next;
        FreeLink *prev;
    };

    void scan(ReserveFilter filter, void *filter_user);
    bool ensure_free_block(u32 level);
    void push_free(u32 level, u64 address);
    void unlink_free(u32 level, u64 address);
    u64 pop_free(u32 level);
    bool in_reserve_stack(u32 level, u64 address) const;
    bool owns_address(u64 address) const;
    u32 level_of_address(u64 address) const;
    void toggle_pair(u32 node) { m_pair_bits[node >> 7] ^= 1ull << ((node >> 1) & 63); }
    bool pair_bit(u32 node) const { return (m_pair_bits[node >> 7] >> ((node >> 1) & 63)) & 1; }
    void toggle_split(u32 node) { m_split_bits[node >> 6] ^= 1ull << (node & 63); }
    bool split_bit(u32 node) const { return (m_split_bits[node >> 6] >> (node & 63)) & 1; }

    u64 m_bytes_in_use = 0;
    CriticalSection m_lock;
    u32 m_region_count = 0;
    Region m_regions[MAX_REGIONS];
    u64 m_reserve_stack[LEVELS][RESERVE_STACK_SIZE];
    i32 m_reserve_count[LEVELS];
    FreeLink *m_free_head[LEVELS];
    // Bit n/2 for node n (one bit per sibling pair): 1 while exactly one of the two is taken (handed out, split or
    // unusable). Nodes run to 2^16 - 1, so 2^15 bits.
    u64 m_pair_bits[(1u << 15) / 64];
    // Bit n for nodes of levels 0 to 14: 1 while the node is split into its children.
    u64 m_split_bits[(1u << 15) / 64];
};

} // namespace ironfern
