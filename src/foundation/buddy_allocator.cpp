#include "foundation/buddy_allocator.h"

#include "foundation/asan_poison.h"
#include "foundation/assert.h"

#include <cstddef>
#include <cstring>

namespace ironfern {

// The binary buddy method (Knowlton 1965, Knuth TAOCP vol. 1, 2.5). For a region of S bytes and a unit u:
// n = S / u units, c = the next power of two, and the tree of c units is placed so that its last unit ends where
// the region's last whole unit ends; the c - n units before the region and the units under the state table are
// marked allocated once, at construction. Level L holds blocks of (u * c) >> L bytes; the node of the block at
// level L containing address a is (1 << L) + (a - base) / block_size(L) - 1, heap order, root 0.
//
// State table: 2 bits per node, node k in byte k / 4 at bit (k % 4) * 2. A node is 0 when its block is part of a
// larger block (free or allocated), 1 when split, 2 when free (and listed), 3 when allocated.
//
// Free lists: one per level, doubly linked through {next, prev} in the first 16 bytes of each free block. A block
// below the lowest real address has no memory to hold links: such blocks are free only while the head is being
// reserved, when every list holds at most one block, so they are listed as a bare head.
//
// Under AddressSanitizer free blocks are poisoned, links and all (the links are read and written unchecked), and a
// live block's tail past the size asked for is a red zone; the state table is never poisoned. The region stays
// marked when the allocator goes: its owner's allocator marks it again when it frees or reuses it.

namespace buddy_allocator_detail {

constexpr u32 STATE_INSIDE = 0;
constexpr u32 STATE_SPLIT = 1;
constexpr u32 STATE_FREE = 2;
constexpr u32 STATE_ALLOCATED = 3;

u32 log2_of_power(u64 value)
{
    u32 log = 0;
    while ((u64(1) << log) < value)
        ++log;
    return log;
}

} // namespace buddy_allocator_detail

BuddyAllocator::BuddyAllocator() : Allocator(nullptr) {}

BuddyAllocator::BuddyAllocator(u32 unit, void *region, u64 size) : Allocator(nullptr)
{
    namespace detail = buddy_allocator_detail;
    u64 units = unit ? size / unit : 0;
    bool usable = unit != 0 && unit % 16 == 0 && region != nullptr && units >= 2 && units <= (u64(1) << 31);
    IRONFERN_ASSERT(usable, "BuddyAllocator", "the unit must be a multiple of 16 and the region hold 2 to 2^31 units");
    if (!usable)
        return;

    u32 n = u32(units);
    u32 log = detail::log2_of_power(n);
    u32 c = u32(1) << log;
    char *start = static_cast<char *>(region);
    m_unit = unit;
    m_unit_count = c;
    m_virtual_base = start - u64(unit) * (c - n);
    m_states = reinterpret_cast<unsigned char *>(start);
    m_lowest_real = start + c / 2;
    m_level_count = i32(log) + 1;
    std::memset(m_states, 0, c / 2);

    push_free(0, m_virtual_base);
    // Reserve the units in front of the region and those under the state table, lowest address first; taking units
    // in turn from the deepest level hands them out in address order.
    u64 reserved = u64(unit) * (c - n) + c / 2;
    u64 reserved_units = (reserved + unit - 1) / unit;
    for (u64 i = 0; i < reserved_units; ++i)
        take_block(m_level_count - 1);
    char *first_free = m_virtual_base + reserved_units * unit;
    asan::poison(first_free, u64(start + u64(unit) * n - first_free));
}

BuddyAllocator::~BuddyAllocator() { release_region(); }

void BuddyAllocator::release_region()
{
    if (m_states)
        asan::unpoison(m_states, u64(m_virtual_base + block_size(0) - reinterpret_cast<char *>(m_states)));
    reset();
}

void BuddyAllocator::reset()
{
    m_unit = 0;
    m_unit_count = 0;
    m_virtual_base = nullptr;
    m_states = nullptr;
    m_lowest_real = nullptr;
    m_level_count = 0;
    for (char *&head : m_free)
        head = nullptr;
    m_bytes_allocated = 0;
}

void BuddyAllocator::take_over(BuddyAllocator &other)
{
    if (&other == this)
        return;
    release_region();
    m_unit = other.m_unit;
    m_unit_count = other.m_unit_count;
    m_virtual_base = other.m_virtual_base;
    m_states = other.m_states;
    m_lowest_real = other.m_lowest_real;
    m_level_count = other.m_level_count;
    std::memcpy(m_free, other.m_free, sizeof m_free);
    m_bytes_allocated = other.m_bytes_allocated;
    other.reset();
}

BuddyAllocator::FreeLinks BuddyAllocator::load_links(const char *block)
{
    return {asan::load_unchecked<char *>(block + offsetof(FreeLinks, next)),
            asan::load_unchecked<char *>(block + offsetof(FreeLinks, prev))};
}

u32 BuddyAllocator::node_index(i32 level, const char *block) const
{
    return (u32(1) << level) + u32(u64(block - m_virtual_base) / block_size(level)) - 1;
}

u32 BuddyAllocator::node_state(u32 node) const
{
    return (m_states[node / 4] >> ((node % 4) * 2)) & 3u;
}

void BuddyAllocator::set_node_state(u32 node, u32 state)
{
    unsigned shift = (node % 4) * 2;
    m_states[node / 4] = static_cast<unsigned char>((m_states[node / 4] & ~(3u << shift)) | (state << shift));
}

void BuddyAllocator::push_free(i32 level, char *block)
{
    set_node_state(node_index(level, block), buddy_allocator_detail::STATE_FREE);
    char *head = m_free[level];
    if (block < m_lowest_real) {
        IRONFERN_ASSERT(head == nullptr, "BuddyAllocator", "a block without room for links joins a non-empty list");
        m_free[level] = block;
        return;
    }
    asan::store_unchecked<char *>(block + offsetof(FreeLinks, next), head);
    asan::store_unchecked<char *>(block + offsetof(FreeLinks, prev), nullptr);
    if (head && head >= m_lowest_real)
        asan::store_unchecked<char *>(head + offsetof(FreeLinks, prev), block);
    m_free[level] = block;
}

char *BuddyAllocator::pop_free(i32 level)
{
    char *head = m_free[level];
    if (!head)
        return nullptr;
    if (head < m_lowest_real) {
        m_free[level] = nullptr;
        return head;
    }
    const FreeLinks links = load_links(head);
    m_free[level] = links.next;
    if (links.next && links.next >= m_lowest_real)
        asan::store_unchecked<char *>(links.next + offsetof(FreeLinks, prev), nullptr);
    return head;
}

void BuddyAllocator::unlink_free(i32 level, char *block)
{
    // Only real blocks are ever unlinked: the buddies of freed blocks, which lie at or above the lowest real address.
    const FreeLinks links = load_links(block);
    if (links.prev)
        asan::store_unchecked<char *>(links.prev + offsetof(FreeLinks, next), links.next);
    else
        m_free[level] = links.next;
    if (links.next)
        asan::store_unchecked<char *>(links.next + offsetof(FreeLinks, prev), links.prev);
}

char *BuddyAllocator::take_block(i32 level)
{
    namespace detail = buddy_allocator_detail;
    // The nearest level at or above with a free block; splitting it down hands out the lower half at each level.
    i32 from = level;
    while (from >= 0 && !m_free[from])
        --from;
    if (from < 0)
        return nullptr;
    char *block = pop_free(from);
    for (i32 l = from; l < level; ++l) {
        set_node_state(node_index(l, block), detail::STATE_SPLIT);
        push_free(l + 1, block + block_size(l + 1));
    }
    set_node_state(node_index(level, block), detail::STATE_ALLOCATED);
    return block;
}

MemoryBlock BuddyAllocator::allocate(u64 size, u32)
{
    if (!m_states || size > block_size(0))
        return {};
    i32 level = m_level_count - 1;
    while (block_size(level) < size)
        --level;
    char *block = take_block(level);
    if (!block)
        return {};
    u64 bytes = block_size(level);
    m_bytes_allocated += bytes;
    asan::mark_block(block, bytes, size);
    return {block, bytes};
}

i32 BuddyAllocator::block_level(const char *block) const
{
    if (!m_states || block < m_lowest_real || block >= m_virtual_base + block_size(0))
        return -1;
    for (i32 level = m_level_count - 1; level >= 0; --level) {
        if (node_state(node_index(level, block)) != buddy_allocator_detail::STATE_INSIDE)
            return level;
    }
    return -1;
}

u64 BuddyAllocator::deallocate(void *pointer)
{
    namespace detail = buddy_allocator_detail;
    if (!pointer)
        return 0;
    char *block = static_cast<char *>(pointer);
    i32 level = block_level(block);
    // A foreign, interior or already freed address would corrupt the lists: refuse it.
    bool live = level >= 0 && u64(block - m_virtual_base) % block_size(level) == 0 &&
                node_state(node_index(level, block)) == detail::STATE_ALLOCATED;
    IRONFERN_ASSERT(live, "BuddyAllocator", "deallocate of an address that is not a live block");
    if (!live)
        return 0;

    u64 freed = block_size(level);
    m_bytes_allocated -= freed;
    asan::poison(block, freed);
    push_free(level, block);
    while (level > 0) {
        u64 size = block_size(level);
        char *buddy = (u64(block - m_virtual_base) / size) % 2 == 0 ? block + size : block - size;
        if (node_state(node_index(level, buddy)) != detail::STATE_FREE)
            break;
        unlink_free(level, block);
        unlink_free(level, buddy);
        set_node_state(node_index(level, block), detail::STATE_INSIDE);
        set_node_state(node_index(level, buddy), detail::STATE_INSIDE);
        block = buddy < block ? buddy : block;
        --level;
        push_free(level, block);
    }
    return freed;
}

u64 BuddyAllocator::allocated_size(void *pointer)
{
    if (!pointer || !m_states)
        return 0;
    i32 level = block_level(static_cast<char *>(pointer));
    const u64 size = level > 0 ? block_size(level) : block_size(0);
    // A caller that asks may use the whole of a live block: the red zone past its request goes.
    if (level >= 0 &&
        node_state(node_index(level, static_cast<char *>(pointer))) == buddy_allocator_detail::STATE_ALLOCATED &&
        u64(static_cast<char *>(pointer) - m_virtual_base) % size == 0)
        asan::unpoison(pointer, size);
    return size;
}

} // namespace ironfern
