/*
 * Forwards memory requests to a backing allocator and keeps running counts of live blocks and
 * bytes, plus the highest values seen. The mode given at construction decides how a count changes:
 * atomic add and subtract for COUNTS_CONCURRENTLY, otherwise a plain load and store that relies on
 * one writer at a time. When outside counts are attached, allocations and the reading methods add
 * them to the proxy's own figures, and fold_outside moves them in.
 */
#include "foundation/proxy_allocator.h"

#include "foundation/array.h"

namespace ironfern {

namespace {
// Takes the proxy's lock only for proxies built locked.
class MaybeLocked {
public:
    MaybeLocked(CriticalSection &cs, bool locked) : m_cs(locked ? &cs : nullptr)
    {
        if (m_cs)
            m_cs->enter();
    }
    ~MaybeLocked()
    {
        if (m_cs)
            m_cs->leave();
    }

private:
    // Null when the proxy is not locked, which makes both constructor and destructor do nothing.
    CriticalSection *m_cs;
};
} // namespace

ProxyAllocator::ProxyAllocator(const char *name, Allocator &backing, i32 locked)
    : Allocator(name), m_backing(&backing), m_locked(locked)
{
}

MemoryBlock ProxyAllocator::allocate(u64 size, u32 alignment)
{
    // An empty request reaches neither the backing nor the counts, matching deallocate, which
    // ignores null.
    if (size == 0)
        return {};
    if (m_locked == COUNTS_CONCURRENTLY) {
        MemoryBlock block = m_backing->allocate(size, alignment);
        if (!block.pointer)
            return block;
        // fetch_add returns the value before the addition, so the + 1 gives the count including
        // this block. Each thread thus tests the peak against the total its own add produced.
        u64 blocks = m_live_blocks.fetch_add(1, std::memory_order_relaxed) + 1;
        u64 bytes = m_bytes_in_use.fetch_add(block.size, std::memory_order_relaxed) + block.size;
        u64 outside_blocks = 0, outside_bytes = 0;
        if (m_outside)
            m_outside->unfolded(outside_blocks, outside_bytes);
        raise_peaks(blocks + outside_blocks, bytes + outside_bytes);
        return block;
    }
    MaybeLocked guard(m_lock, m_locked == 1);
    MemoryBlock block = m_backing->allocate(size, alignment);
    // A refused request is no block: counting it would leave the proxy reporting memory it never held.
    if (!block.pointer)
        return block;
    u64 blocks = m_live_blocks.load(std::memory_order_relaxed) + 1;
    // Counts the size the backing reports, not the size requested: if 100 bytes are asked for and
    // the block says 112, 112 is added.
    u64 bytes = m_bytes_in_use.load(std::memory_order_relaxed) + block.size;
    m_live_blocks.store(blocks, std::memory_order_relaxed);
    m_bytes_in_use.store(bytes, std::memory_order_relaxed);
    if (!m_outside) {
        if (blocks > m_peak_blocks.load(std::memory_order_relaxed))
            m_peak_blocks.store(blocks, std::memory_order_relaxed);
        if (bytes > m_peak_bytes.load(std::memory_order_relaxed))
            m_peak_bytes.store(bytes, std::memory_order_relaxed);
        return block;
    }
    // With a layer above attached, the peak must cover both parts, so it goes through raise_peaks,
    // which tolerates other threads raising it too.
    u64 outside_blocks = 0, outside_bytes = 0;
    m_outside->unfolded(outside_blocks, outside_bytes);
    raise_peaks(blocks + outside_blocks, bytes + outside_bytes);
    return block;
}

u64 ProxyAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    if (m_locked == COUNTS_CONCURRENTLY) {
        // The size to subtract is known only from the backing's answer, so the free comes first.
        u64 freed = m_backing->deallocate(pointer);
        m_live_blocks.fetch_sub(1, std::memory_order_relaxed);
        m_bytes_in_use.fetch_sub(freed, std::memory_order_relaxed);
        return freed;
    }
    MaybeLocked guard(m_lock, m_locked == 1);
    m_live_blocks.store(m_live_blocks.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    u64 freed = m_backing->deallocate(pointer);
    m_bytes_in_use.store(m_bytes_in_use.load(std::memory_order_relaxed) - freed, std::memory_order_relaxed);
    return freed;
}

u64 ProxyAllocator::live_blocks() const
{
    u64 blocks = m_live_blocks.load(std::memory_order_relaxed);
    if (m_outside) {
        u64 outside_blocks = 0, outside_bytes = 0;
        m_outside->unfolded(outside_blocks, outside_bytes);
        blocks += outside_blocks;
    }
    return blocks;
}

u64 ProxyAllocator::bytes_in_use() const
{
    u64 bytes = m_bytes_in_use.load(std::memory_order_relaxed);
    if (m_outside) {
        u64 outside_blocks = 0, outside_bytes = 0;
        m_outside->unfolded(outside_blocks, outside_bytes);
        bytes += outside_bytes;
    }
    return bytes;
}

// Unsigned wrap-around makes "negative" figures work: folding 2^64 - 3 blocks into 10 leaves 7.
// The peaks are not touched here.
void ProxyAllocator::fold_outside(u64 blocks, u64 bytes)
{
    if (m_locked == COUNTS_CONCURRENTLY) {
        m_live_blocks.fetch_add(blocks, std::memory_order_relaxed);
        m_bytes_in_use.fetch_add(bytes, std::memory_order_relaxed);
        return;
    }
    m_live_blocks.store(m_live_blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
    m_bytes_in_use.store(m_bytes_in_use.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

void ProxyAllocator::raise_peaks(u64 blocks, u64 bytes)
{
    // Figures that include outside counts may dip "below zero" for a moment (a block counted out by one thread's
    // cache, back by another's); signed comparisons keep such a figure from passing for a huge peak.
    u64 peak = m_peak_blocks.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this thread stores its figure or
    // another has stored one at least as high. A count of 2^64 - 1 compares as -1 and never raises
    // the peak.
    while (i64(blocks) > i64(peak) &&
           !m_peak_blocks.compare_exchange_weak(peak, blocks, std::memory_order_relaxed))
    {
    }
    peak = m_peak_bytes.load(std::memory_order_relaxed);
    while (i64(bytes) > i64(peak) && !m_peak_bytes.compare_exchange_weak(peak, bytes, std::memory_order_relaxed))
    {
    }
}

// Answered by the backing alone; no count changes.
u64 ProxyAllocator::allocated_size(void *pointer) { return m_backing->allocated_size(pointer); }

void ProxyAllocator::collect_backing(Array<Allocator *> &out_backing) { out_backing.push_back(m_backing); }

} // namespace ironfern
