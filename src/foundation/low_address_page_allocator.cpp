/*
 * Serves blocks from a buddy tree whose whole state is one free list and one reserve stack per
 * level plus two bitmaps. The constructor's scan fills the reserve stacks; allocate then refills a
 * level on demand by committing or splitting, and deallocate finds a block's level from the split
 * bits alone and merges it upwards. Free and reserved blocks both count as available in the pair
 * bits, so committing a block changes no bit, while handing out, splitting, freeing and merging
 * each toggle them. The private helpers rely on their caller holding m_lock; only the constructor
 * and destructor work without it.
 */
#include "foundation/low_address_page_allocator.h"

#include "os/low_address_memory.h"

#include <bit>
#include <cstring>

namespace ironfern {

namespace {
// Exact for powers of two only: 2^31 gives level 0 and 16 MiB (2^24) gives level 7.
u32 low_address_level_of_size(u64 size) { return 31 - u32(std::countr_zero(size)); }
} // namespace

// The arrays have no initializers, and scan toggles bits and raises counts, so they must be zero
// before it runs. All zero bits describe an unsplit tree with nothing taken.
LowAddressPageAllocator::LowAddressPageAllocator(const char *name, ReserveFilter filter, void *filter_user)
    : Allocator(name)
{
    std::memset(m_regions, 0, sizeof m_regions);
    std::memset(m_reserve_stack, 0, sizeof m_reserve_stack);
    std::memset(m_reserve_count, 0, sizeof m_reserve_count);
    std::memset(m_free_head, 0, sizeof m_free_head);
    std::memset(m_pair_bits, 0, sizeof m_pair_bits);
    std::memset(m_split_bits, 0, sizeof m_split_bits);
    scan(filter, filter_user);
}

// Walks the regions as they were reserved, not the free lists, so blocks still handed out and
// later splits or merges make no difference to what is given back.
LowAddressPageAllocator::~LowAddressPageAllocator()
{
    for (u32 i = 0; i < m_region_count; ++i) {
        decommit_address_range(m_regions[i].address, m_regions[i].size);
        release_address_range(m_regions[i].address, m_regions[i].size);
    }
}

// Breadth first from the whole space: a node that can be reserved whole is kept; one that cannot is split down to
// 16 MiB; the rest is unusable. So the largest free pieces are found first and nothing below 16 MiB is reserved.
// At most levels 0 to 7 are visited: 255 nodes.
void LowAddressPageAllocator::scan(ReserveFilter filter, void *filter_user)
{
    struct WorkItem {
        u64 address;
        u64 size;
    };
    WorkItem work[256];
    u32 head = 0;
    u32 tail = 0;
    work[tail++] = {0, SPACE_SIZE};
    while (head < tail) {
        WorkItem item = work[head++];
        u32 level = low_address_level_of_size(item.size);
        u32 node = node_number(level, item.address);
        // Address 0 is refused here and therefore only ever split, because 0 stands for "no block"
        // in the free lists and in results. The range [0, 16 MiB) thus ends up unusable.
        bool allowed = item.address != 0 && (!filter || filter(item.address, item.size, filter_user));
        if (allowed && m_region_count < MAX_REGIONS && reserve_address_range(item.address, item.size)) {
            // A remembered node toggles nothing, since a reserved block counts as available.
            if (m_reserve_count[level] < i32(RESERVE_STACK_SIZE)) {
                m_regions[m_region_count++] = {item.address, u32(item.size)};
                m_reserve_stack[level][m_reserve_count[level]++] = item.address;
                continue;
            }
            // No room to remember it: give it back and leave the node unusable.
            release_address_range(item.address, item.size);
            toggle_pair(node);
        } else if (item.size > MIN_RESERVATION) {
            // A split node counts as taken in its own pair. If the 1 GiB node at 0 is split and
            // its sibling reserved, their shared bit is 1; if both are split, the second toggle
            // returns it to 0.
            toggle_split(node);
            toggle_pair(node);
            work[tail++] = {item.address, item.size / 2};
            work[tail++] = {item.address + item.size / 2, item.size / 2};
        } else {
            toggle_pair(node);
        }
    }
}

// Rounds up to a power of two. For 100000 bytes, size - 1 needs 17 bits, so the level is 31 - 17 =
// 14, a 128 KiB block. Size 0 takes a 64 KiB block like any other small request.
i32 LowAddressPageAllocator::level_for_size(u64 size)
{
    if (size <= MIN_BLOCK_SIZE)
        return LEVELS - 1;
    if (size > SPACE_SIZE)
        return -1;
    u32 bits = 64 - u32(std::countl_zero(size - 1)); // ceil(log2 size)
    return i32(31 - bits);
}

// The links live in the block's own first bytes, so the block must be committed before it comes
// here. The list is last in, first out.
void LowAddressPageAllocator::push_free(u32 level, u64 address)
{
    auto *link = reinterpret_cast<FreeLink *>(address);
    link->next = m_free_head[level];
    link->prev = nullptr;
    if (link->next)
        link->next->prev = link;
    m_free_head[level] = link;
}

// The block must be in this level's list: a null prev is taken to mean that it is the head.
void LowAddressPageAllocator::unlink_free(u32 level, u64 address)
{
    auto *link = reinterpret_cast<FreeLink *>(address);
    if (link->prev)
        link->prev->next = link->next;
    else
        m_free_head[level] = link->next;
    if (link->next)
        link->next->prev = link->prev;
}

// The list must not be empty; allocate and ensure_free_block make sure of that first.
u64 LowAddressPageAllocator::pop_free(u32 level)
{
    u64 address = reinterpret_cast<u64>(m_free_head[level]);
    unlink_free(level, address);
    return address;
}

// Tells a reserved, uncommitted block from a free one, which the pair bits cannot do.
bool LowAddressPageAllocator::in_reserve_stack(u32 level, u64 address) const
{
    for (i32 i = 0; i < m_reserve_count[level]; ++i)
        if (m_reserve_stack[level][i] == address)
            return true;
    return false;
}

// Makes the level's free list non-empty: from the list itself, else by committing a reserved block of the level,
// else by splitting a block of the level above (upper half first in line).
bool LowAddressPageAllocator::ensure_free_block(u32 level)
{
    if (m_free_head[level])
        return true;
    if (m_reserve_count[level] > 0) {
        u64 address = m_reserve_stack[level][m_reserve_count[level] - 1];
        // The count drops only after the commit succeeds, so a failed commit leaves the block
        // reserved for a later try.
        if (!commit_address_range(address, block_size(level)))
            return false;
        --m_reserve_count[level];
        push_free(level, address);
        return true;
    }
    // For a 64 KiB request served from a fresh 16 MiB block at A, the recursion climbs to level 7
    // and splits eight times on the way back. It hands out A + 0xFF0000 and leaves one free block
    // at each of levels 8 to 15.
    if (level == 0 || !ensure_free_block(level - 1))
        return false;
    u64 parent = pop_free(level - 1);
    u32 parent_node = node_number(level - 1, parent);
    // The parent becomes split and so taken in its own pair. The children's pair bit is already 0,
    // which is right for two free halves.
    toggle_split(parent_node);
    toggle_pair(parent_node);
    push_free(level, parent);
    push_free(level, parent + block_size(level));
    return true;
}

MemoryBlock LowAddressPageAllocator::allocate(u64 size, u32)
{
    i32 level = level_for_size(size);
    if (level < 0)
        return {};
    ScopedCriticalSection guard(m_lock);
    if (!ensure_free_block(u32(level)))
        return {};
    u64 address = pop_free(u32(level));
    // The block leaves the available state, so its pair bit flips; deallocate flips it back.
    toggle_pair(node_number(u32(level), address));
    m_bytes_in_use += block_size(u32(level));
    return {reinterpret_cast<void *>(address), block_size(u32(level))};
}

bool LowAddressPageAllocator::owns_address(u64 address) const
{
    if (address >= SPACE_SIZE)
        return false;
    for (u32 i = 0; i < m_region_count; ++i)
        if (address >= m_regions[i].address && address - m_regions[i].address < m_regions[i].size)
            return true;
    return false;
}

// Follows the address down through split nodes to the first unsplit one. The split bitmap ends at
// level 14, so the walk must stop at level 15 without testing it.
u32 LowAddressPageAllocator::level_of_address(u64 address) const
{
    u32 level = 0;
    while (level < LEVELS - 1 && split_bit(node_number(level, address)))
        ++level;
    return level;
}

u64 LowAddressPageAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    u64 address = reinterpret_cast<u64>(pointer);
    ScopedCriticalSection guard(m_lock);
    if (!owns_address(address))
        return 0;
    u32 level = level_of_address(address);
    // Only the start of a block can be one that was handed out.
    if (address % block_size(level) != 0)
        return 0;
    u64 freed = block_size(level);
    m_bytes_in_use -= freed;

    // The block is filed before merging, so each round of the loop starts with it in its level's
    // list and can unlink both halves alike.
    push_free(level, address);
    toggle_pair(node_number(level, address));
    // Merge upwards while the buddy is free and committed. Merged memory stays committed.
    while (level > 0) {
        // This block is available now, so a set bit means the buddy is the taken one.
        if (pair_bit(node_number(level, address)))
            break;
        // Buddies differ in one address bit: at level 15, 0x20010000 ^ 0x10000 is 0x20000000.
        u64 buddy = address ^ block_size(level);
        // An uncommitted buddy has no links to unlink and may not become part of a committed
        // block.
        if (in_reserve_stack(level, buddy))
            break;
        unlink_free(level, address);
        unlink_free(level, buddy);
        address = address < buddy ? address : buddy;
        --level;
        u32 parent_node = node_number(level, address);
        // Undoes the two toggles made when the parent was split; the next round tests the parent
        // against its own buddy.
        toggle_split(parent_node);
        toggle_pair(parent_node);
        push_free(level, address);
    }
    return freed;
}

// An address inside a block gets the whole block's size, and the answer does not say whether that
// block is handed out.
u64 LowAddressPageAllocator::allocated_size(void *pointer)
{
    u64 address = reinterpret_cast<u64>(pointer);
    ScopedCriticalSection guard(m_lock);
    if (!pointer || !owns_address(address))
        return 0;
    return block_size(level_of_address(address));
}

u64 LowAddressPageAllocator::total_allocated()
{
    ScopedCriticalSection guard(m_lock);
    return m_bytes_in_use;
}

u32 LowAddressPageAllocator::region_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_region_count;
}

LowAddressPageAllocator::Region LowAddressPageAllocator::region(u32 index)
{
    ScopedCriticalSection guard(m_lock);
    // An index past the end gives an empty region, so a caller may loop until size is 0.
    return index < m_region_count ? m_regions[index] : Region{0, 0};
}

u32 LowAddressPageAllocator::reserved_block_count(u32 level)
{
    ScopedCriticalSection guard(m_lock);
    return u32(m_reserve_count[level]);
}

u32 LowAddressPageAllocator::free_block_count(u32 level)
{
    ScopedCriticalSection guard(m_lock);
    u32 n = 0;
    for (FreeLink *link = m_free_head[level]; link; link = link->next)
        ++n;
    return n;
}

u64 LowAddressPageAllocator::free_list_head(u32 level)
{
    ScopedCriticalSection guard(m_lock);
    return reinterpret_cast<u64>(m_free_head[level]);
}

// Rebuilds availability from the lists and stacks, then derives what each pair bit must be and
// compares.
bool LowAddressPageAllocator::check_consistency()
{
    ScopedCriticalSection guard(m_lock);
    // Nodes run to 2^16 - 1: one bit each for "available" (free or reserved).
    u64 available[(1u << 16) / 64] = {};
    auto mark = [&](u32 level, u64 address) {
        u32 node = node_number(level, address);
        if ((available[node >> 6] >> (node & 63)) & 1)
            return false; // listed twice
        available[node >> 6] |= 1ull << (node & 63);
        return true;
    };
    for (u32 level = 0; level < LEVELS; ++level) {
        FreeLink *prev = nullptr;
        for (FreeLink *link = m_free_head[level]; link; link = link->next) {
            u64 address = reinterpret_cast<u64>(link);
            if (link->prev != prev || address % block_size(level) != 0 || !mark(level, address))
                return false;
            prev = link;
        }
        for (i32 i = 0; i < m_reserve_count[level]; ++i)
            if (!mark(level, m_reserve_stack[level][i]))
                return false;
    }
    auto is_available = [&](u32 node) { return (available[node >> 6] >> (node & 63)) & 1; };
    for (u32 left = 2; left < (1u << 16); left += 2) {
        u32 parent = left / 2;
        // Under a split parent the bit is 1 when just one child is available. Under an unsplit
        // parent the children are not in play, so it must be 0.
        bool expected = split_bit(parent) ? is_available(left) != is_available(left + 1) : false;
        if (pair_bit(left) != expected)
            return false;
        // An available node is never split.
        if (left < (1u << 15) && ((is_available(left) && split_bit(left)) || (is_available(left + 1) && split_bit(left + 1))))
            return false;
    }
    return true;
}

} // namespace ironfern
