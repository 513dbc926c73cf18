#include "foundation/tagged_heap.h"

#include "foundation/asan_poison.h"
#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/thread_context.h"

#include <cstring>
#include <new>

namespace ironfern {

// Blocks are the unit x 2^order. A request takes the smallest free block of its order; failing that, the smallest
// larger free block is halved down to the order (each lower half goes on the free list of its new order, the upper
// half is split further, the last upper half is used); failing that, a chunk of exactly the block's size comes from
// the proxy. Free blocks are never merged: per-frame loads repeat, so the split shapes are reused frame after frame.
//
// Chunk memory is only ever 16-aligned by the proxy; an allocator's cursor therefore aligns addresses, not offsets.

namespace tagged_heap_detail {

constexpr u32 CHUNK_ALIGNMENT = 16;
// Larger requests are refused before any size arithmetic can wrap.
constexpr u64 MAX_REQUEST = u64(1) << 48;

} // namespace tagged_heap_detail

TaggedHeapAllocator::TaggedHeapAllocator(Allocator &backing)
    : Allocator("TaggedHeapAllocator"), m_cursors(backing), m_cursors_in_use(backing)
{}

void TaggedHeapAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    out_backing.push_back(&m_owner->proxy());
}

MemoryBlock TaggedHeapAllocator::allocate(u64 size, u32 alignment)
{
    IRONFERN_ASSERT(m_tag != TaggedHeap::FREE, "TaggedHeap", "allocation through a released TaggedHeapAllocator");
    if (m_tag == TaggedHeap::FREE || size > tagged_heap_detail::MAX_REQUEST)
        return {};
    // The common case, a thread with an index bumping through its block, reads no shared state but the tag.
    if (char *p = try_allocate_in_block(size, alignment ? u64(alignment) - 1 : 0))
        return {p, size};
    i32 t = thread_index();
    if (t < 0 || u32(t) >= m_cursors.size())
        t = -1;
    return allocate_in_new_block(t, size, alignment);
}

MemoryBlock TaggedHeapAllocator::allocate_in_new_block(i32 t, u64 size, u32 alignment)
{
    if (t < 0)
        t = m_owner->allocating_thread_index();
    if (t < 0)
        return {};
    if (alignment == 0)
        alignment = 1;
    Cursor &r = m_cursors[u32(t)];
    auto padding_at = [alignment](const char *address) {
        u64 a = reinterpret_cast<u64>(address);
        return ((a + alignment - 1) & ~(u64(alignment) - 1)) - a;
    };
    u64 padding = r.next ? padding_at(r.next) : 0;
    if (!r.next || padding + size > u64(r.end - r.next)) {
        // A fresh block starts 16-aligned: ask for the extra a larger alignment may need.
        u64 slack = alignment > tagged_heap_detail::CHUNK_ALIGNMENT ? alignment : 0;
        TaggedHeapBlock block{};
        if (size + slack <= m_owner->m_unit)
            block = m_owner->take_own_block(m_tag, u32(t));
        if (!block.chunk)
            block = m_owner->allocate_block_for_allocator(m_tag, size + slack, u32(t));
        if (!block.chunk)
            return {};
        if (!r.next && !m_owner->m_thread_blocks[u32(t)])
            std::atomic_ref<u64>(m_cursors_in_use[u32(t) / 64].bits)
                .fetch_or(u64(1) << (u32(t) % 64), std::memory_order_relaxed);
        r.next = block.chunk + block.offset;
        r.end = r.next + block.block_size;
        std::atomic_ref<u64>(r.total).store(r.total + block.block_size, std::memory_order_relaxed);
        padding = padding_at(r.next);
    }
    char *result = r.next + padding;
    r.next = result + size;
    asan::unpoison(result, size);
    return {result, size};
}

u64 TaggedHeapAllocator::total_allocated()
{
    if (m_tag == TaggedHeap::FREE)
        return 0;
    ScopedCriticalSection guard(m_owner->m_lock);
    u64 total = 0;
    m_owner->for_each_cursor_in_use(*this, [this, &total](u32 t) {
        total += std::atomic_ref<u64>(m_cursors[t].total).load(std::memory_order_relaxed);
    });
    return total;
}

template <class Visit> void TaggedHeap::for_each_cursor_in_use(TaggedHeapAllocator &allocator, Visit visit)
{
    for (ThreadBlocks *own : m_stores)
        visit(own->thread);
    TaggedHeapAllocator::InUseWord *in_use = allocator.m_cursors_in_use.data();
    for (u32 w = 0, n = allocator.m_cursors_in_use.size(); w < n; ++w)
        for (u64 bits = std::atomic_ref<u64>(in_use[w].bits).load(std::memory_order_relaxed); bits; bits &= bits - 1) {
            u32 t = w * 64 + u32(__builtin_ctzll(bits));
            if (!m_thread_blocks[t])
                visit(t);
        }
}

TaggedHeap::TaggedHeap(Allocator &backing, u32 thread_capacity, u32 unit)
    : m_backing(&backing), m_proxy(backing.make_new<ProxyAllocator>("tagged_heap", backing, 1)),
      m_thread_capacity(thread_capacity), m_unit(unit), m_thread_blocks(backing), m_free_units(backing),
      m_free_lists(backing), m_free_tags(backing), m_spare_allocators(backing), m_blocks(backing),
      m_block_tags(backing), m_chunks(backing), m_allocators(backing), m_stores(backing)
{
    m_thread_blocks.resize(thread_capacity);
    for (ThreadBlocks *&own : m_thread_blocks)
        own = nullptr;
    static_assert(sizeof(u64) + sizeof(Array<FreeBlock>) + sizeof(Array<Array<FreeBlock>>) <= 64,
                  "the byte count and the order-0 list's header share one line");
    IRONFERN_ASSERT(unit > 0, "TaggedHeap", "the block unit must not be 0");
}

TaggedHeap::~TaggedHeap()
{
    for (TaggedHeapAllocator *allocator : m_allocators) {
        allocator->~TaggedHeapAllocator();
        m_backing->deallocate(allocator);
    }
    m_allocators.clear();
    m_spare_allocators.clear();
    for (ThreadBlocks *own : m_stores) {
        own->~ThreadBlocks();
        m_backing->deallocate(own);
    }
    m_stores.set_capacity(0);
    m_thread_blocks.set_capacity(0);
    for (char *chunk : m_chunks) {
        asan::unpoison(chunk, m_proxy->allocated_size(chunk));
        m_proxy->deallocate(chunk);
    }
    m_chunks.set_capacity(0);
    m_free_units.set_capacity(0);
    m_free_lists.set_capacity(0);
    m_block_tags.set_capacity(0);
    m_blocks.set_capacity(0);
    m_backing->make_delete(m_proxy);
}

u64 TaggedHeap::new_tag()
{
    ScopedCriticalSection guard(m_lock);
    if (!m_free_tags.empty()) {
        u64 tag = m_free_tags.back();
        m_free_tags.pop_back();
        return tag;
    }
    return m_next_tag++;
}

TaggedHeapAllocator *TaggedHeap::acquire_allocator(u64 tag)
{
    TaggedHeapAllocator *allocator;
    {
        ScopedCriticalSection guard(m_lock);
        if (!m_spare_allocators.empty()) {
            allocator = m_spare_allocators.back();
            m_spare_allocators.pop_back();
            // Off the spare list the object is the caller's alone; the threads that may have used a cursor are known
            // under the lock.
            for_each_cursor_in_use(*allocator, [allocator](u32 t) { allocator->m_cursors[t] = {}; });
            for (TaggedHeapAllocator::InUseWord &word : allocator->m_cursors_in_use)
                word.bits = 0;
        } else {
            MemoryBlock block = m_backing->allocate(sizeof(TaggedHeapAllocator), alignof(TaggedHeapAllocator));
            if (!block.pointer)
                return nullptr;
            allocator = new (block.pointer) TaggedHeapAllocator(*m_backing);
            m_allocators.push_back(allocator);
            // The backing may be shared with other users of the lock: only a new object's arrays are grown under it.
            allocator->m_cursors.resize(m_thread_capacity);
            allocator->m_cursors_in_use.resize((m_thread_capacity + 63) / 64);
            if (m_thread_capacity)
                std::memset(static_cast<void *>(allocator->m_cursors.data()), 0,
                            u64(m_thread_capacity) * sizeof(TaggedHeapAllocator::Cursor));
            for (TaggedHeapAllocator::InUseWord &word : allocator->m_cursors_in_use)
                word.bits = 0;
        }
    }
    allocator->m_owner = this;
    allocator->m_tag = tag;
    return allocator;
}

void TaggedHeap::free_tag(u64 tag)
{
    ScopedCriticalSection guard(m_lock);
    u64 *tags = m_block_tags.data();
    // The blocks threads took for tag without the lock join the table first, so all go back in index order.
    for (ThreadBlocks *own : m_stores) {
        own->lock();
        u32 kept = 0;
        for (u32 i = 0; i < own->taken_count; ++i) {
            const ThreadBlocks::Taken &taken = own->taken[i];
            if (taken.tag != tag) {
                own->taken[kept++] = taken;
                continue;
            }
            tags[taken.block] = tag;
            m_bytes_in_use += m_unit;
        }
        own->taken_count = kept;
        own->unlock();
    }
    for (u32 i = 0, n = m_block_tags.size(); i < n; ++i) {
        if (tags[i] != tag)
            continue;
        tags[i] = FREE;
        const BlockRecord &b = m_blocks[i];
        m_bytes_in_use -= u64(m_unit) << b.order;
        asan::poison(b.chunk + b.offset, u64(m_unit) << b.order);
        // A unit block goes back to the store of the thread that had it, while that store has room.
        if (b.order == 0 && b.thread >= 0 && u32(b.thread) < m_thread_blocks.size()) {
            if (ThreadBlocks *own = m_thread_blocks[u32(b.thread)]) {
                own->lock();
                bool kept = own->free_count < ThreadBlocks::CAPACITY;
                if (kept)
                    own->free[own->free_count++] = {b.chunk + b.offset, i};
                own->unlock();
                if (kept)
                    continue;
            }
        }
        free_list(u32(b.order)).push_back({i, b.thread});
    }
}

void TaggedHeap::release_tag(u64 tag)
{
    ScopedCriticalSection guard(m_lock);
    m_free_tags.push_back(tag);
}

void TaggedHeap::release_allocator(TaggedHeapAllocator *allocator)
{
    if (!allocator)
        return;
    ScopedCriticalSection guard(m_lock);
    allocator->m_tag = FREE;
    m_spare_allocators.push_back(allocator);
}

TaggedHeapBlock TaggedHeap::allocate_block(u64 tag, u64 size, i32 thread)
{
    ScopedCriticalSection guard(m_lock);
    TaggedHeapBlock block = allocate_block_locked(tag, size, thread);
    // The caller's whole block; an allocator's blocks stay poisoned but for what its bumps hand out.
    if (block.chunk)
        asan::unpoison(block.chunk + block.offset, block.block_size);
    return block;
}

TaggedHeapBlock TaggedHeap::take_own_block(u64 tag, u32 thread)
{
    ThreadBlocks *own = m_thread_blocks[thread];
    if (!own)
        return {};
    own->lock();
    if (own->free_count == 0 || own->taken_count == ThreadBlocks::CAPACITY) {
        own->unlock();
        return {};
    }
    ThreadBlocks::Free block = own->free[--own->free_count];
    own->taken[own->taken_count++] = {tag, block.block};
    own->unlock();
    return {block.address, 0, m_unit};
}

TaggedHeapBlock TaggedHeap::allocate_block_for_allocator(u64 tag, u64 size, u32 thread)
{
    ScopedCriticalSection guard(m_lock);
    ThreadBlocks *own = m_thread_blocks[thread];
    // Under the lock anyway: the blocks taken without it get their tags now, so the store's room for them is free.
    if (own)
        settle_taken(*own);
    TaggedHeapBlock block = allocate_block_locked(tag, size, i32(thread));
    // Made once the thread has a block (a refused chunk fails the request alone). Without a store, the thread's blocks
    // go back to the shared lists.
    if (block.chunk && !own) {
        MemoryBlock memory = m_backing->allocate(sizeof(ThreadBlocks), alignof(ThreadBlocks));
        if (memory.pointer) {
            m_stores.push_back(new (memory.pointer) ThreadBlocks);
            m_stores.back()->thread = thread;
            m_thread_blocks[thread] = m_stores.back();
        }
    }
    return block;
}

TaggedHeapBlock TaggedHeap::allocate_block_locked(u64 tag, u64 size, i32 thread)
{
    namespace detail = tagged_heap_detail;
    if (m_unit == 0 || size > detail::MAX_REQUEST)
        return {};
    u64 units = size == 0 ? 1 : (size - 1) / m_unit + 1;
    u32 order = 0;
    while ((u64(1) << order) < units)
        ++order;

    if (order == 0) {
        // The thread's own freed blocks first; then the shared list; another thread's before a split or a chunk.
        auto pop = [this, tag, thread](ThreadBlocks &from) -> TaggedHeapBlock {
            from.lock();
            u32 block = from.free_count ? from.free[--from.free_count].block : ~0u;
            from.unlock();
            return block == ~0u ? TaggedHeapBlock{} : hand_out(block, tag, thread);
        };
        if (thread >= 0 && u32(thread) < m_thread_blocks.size())
            if (ThreadBlocks *own = m_thread_blocks[u32(thread)])
                if (TaggedHeapBlock block = pop(*own); block.chunk)
                    return block;
        if (m_free_units.empty())
            for (ThreadBlocks *other : m_stores)
                if (TaggedHeapBlock block = pop(*other); block.chunk)
                    return block;
    }

    u32 from = order;
    while (from < m_free_lists.size() && free_list(from).empty())
        ++from;
    u32 used;
    if (from < m_free_lists.size()) {
        Array<FreeBlock> &free = free_list(from);
        if (thread >= 0 && from == order) {
            // The most recently freed blocks are looked at, a bounded few: the lock is held.
            constexpr u32 LOOK_AT = 32;
            u32 last = free.size() - 1;
            for (u32 i = last, n = 0; n < LOOK_AT && n <= last; --i, ++n)
                if (free[i].thread == thread) {
                    FreeBlock mine = free[i];
                    free[i] = free[last];
                    free[last] = mine;
                    break;
                }
        }
        used = free.back().block;
        free.pop_back();
        for (u32 o = from; o > order; --o) {
            BlockRecord &lower = m_blocks[used];
            lower.order = i32(o - 1);
            BlockRecord upper{lower.offset + (u64(m_unit) << (o - 1)), lower.chunk, i32(o - 1)};
            free_list(o - 1).push_back({used, lower.thread});
            m_blocks.push_back(upper);
            m_block_tags.push_back(FREE);
            used = m_blocks.size() - 1;
        }
    } else {
        u64 bytes = u64(m_unit) << order;
        MemoryBlock chunk = m_proxy->allocate(bytes, detail::CHUNK_ALIGNMENT);
        if (!chunk.pointer)
            return {};
        m_chunks.push_back(static_cast<char *>(chunk.pointer));
        // Free until handed out; a block's tail past what its allocator bumped out stays poisoned.
        asan::poison(chunk.pointer, bytes);
        m_blocks.push_back({0, static_cast<char *>(chunk.pointer), i32(order)});
        m_block_tags.push_back(FREE);
        used = m_blocks.size() - 1;
        if (m_free_lists.size() < order + 1)
            m_free_lists.resize(order + 1);
    }
    return hand_out(used, tag, thread);
}

TaggedHeapBlock TaggedHeap::hand_out(u32 block, u64 tag, i32 thread)
{
    BlockRecord &b = m_blocks[block];
    m_block_tags[block] = tag;
    // Records lie side by side: a thread that takes its own block back leaves the line shared with the others.
    if (b.thread != thread)
        b.thread = thread;
    u64 block_size = u64(m_unit) << b.order;
    m_bytes_in_use += block_size;
    return {b.chunk, b.offset, block_size};
}

void TaggedHeap::settle_taken(ThreadBlocks &own)
{
    own.lock();
    for (u32 i = 0; i < own.taken_count; ++i)
        m_block_tags[own.taken[i].block] = own.taken[i].tag;
    m_bytes_in_use += u64(own.taken_count) * m_unit;
    own.taken_count = 0;
    own.unlock();
}

i32 TaggedHeap::allocating_thread_index()
{
    i32 t = thread_index();
    // Threads the engine does not index (the file queue, command threads) get an index on first use.
    if (t < 0) {
        assign_thread_index();
        t = thread_index();
    }
    if (t >= 0 && u32(t) < m_thread_capacity)
        return t;
    if (!m_reported_thread_limit.exchange(true))
        log_error("TaggedHeap", format_message("Thread index %d is past the capacity of %u threads; its requests fail",
                                               t, m_thread_capacity));
    return -1;
}

u64 TaggedHeap::bytes_in_use()
{
    ScopedCriticalSection guard(m_lock);
    u64 bytes = m_bytes_in_use;
    for (ThreadBlocks *own : m_stores) {
        own->lock();
        bytes += u64(own->taken_count) * m_unit;
        own->unlock();
    }
    return bytes;
}

u32 TaggedHeap::block_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_blocks.size();
}

u32 TaggedHeap::chunk_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_chunks.size();
}

u32 TaggedHeap::free_block_count(u32 order)
{
    ScopedCriticalSection guard(m_lock);
    if (order >= m_free_lists.size())
        return 0;
    u32 count = free_list(order).size();
    if (order == 0)
        for (ThreadBlocks *own : m_stores) {
            own->lock();
            count += own->free_count;
            own->unlock();
        }
    return count;
}

} // namespace ironfern
