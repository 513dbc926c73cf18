#include "foundation/heap_allocator.h"

#include "foundation/array.h"
#include "platform/os/thread.h"

#include <atomic>
#include <cstring>

namespace ironfern {

HeapAllocator::HeapAllocator(const char *name, const HeapAllocatorSettings &settings)
    : Allocator(name), m_backing(settings.backing), m_can_grow(settings.can_grow && settings.backing),
      m_lock(settings.locked), m_segments(&m_inline_segment), m_segment_capacity(1)
{
    ScopedAllocatorLock guard(m_lock);
    if (m_can_grow) {
        MemoryBlock table = m_backing->allocate(u64(GROWING_SEGMENT_CAPACITY) * sizeof(Segment), 4);
        if (table.pointer) {
            m_segments = static_cast<Segment *>(table.pointer);
            m_segment_capacity = GROWING_SEGMENT_CAPACITY;
        } else {
            // Without a table there is nowhere to list further segments: the heap keeps its first region only.
            m_can_grow = false;
        }
    }

    MemoryBlock region = settings.buffer;
    if (!region.pointer && m_backing && settings.first_region_size) {
        region = m_backing->allocate(settings.first_region_size, 4);
        m_first_region_from_backing = region.pointer != nullptr;
    }
    if (region.pointer) {
        m_first_region = {region.pointer, region.size};
        add_segment(region.pointer, region.size);
    }
    // A heap whose first region could not be had still works when it can grow: its first request takes a segment.
    m_space.init(region, {&get_hook, &release_hook, this});
}

HeapAllocator::~HeapAllocator()
{
    {
        ScopedAllocatorLock guard(m_lock);
        m_space.destroy();
        if (m_first_region_from_backing)
            m_backing->deallocate(m_first_region.base);
        if (m_segments != &m_inline_segment)
            m_backing->deallocate(m_segments);
        store_segment_count(0);
        m_segments = &m_inline_segment;
        m_segment_bytes = 0;
    }
}

u32 HeapAllocator::lower_bound(u64 address) const
{
    // First entry whose base is not below address.
    u32 low = 0, high = m_segment_count;
    while (low < high) {
        u32 mid = (low + high) / 2;
        if (reinterpret_cast<u64>(m_segments[mid].base) < address)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Writers hold the heap's lock: an odd count tells owns() that the table is changing. Release stores keep each
// entry's change after the odd count; owns() reads entries with acquire loads and compares the count afterwards.
void HeapAllocator::store_segment(u32 index, const Segment &segment)
{
    std::atomic_ref<void *>(m_segments[index].base).store(segment.base, std::memory_order_release);
    std::atomic_ref<u64>(m_segments[index].size).store(segment.size, std::memory_order_release);
}

void HeapAllocator::store_segment_count(u32 count)
{
    std::atomic_ref<u32>(m_segment_count).store(count, std::memory_order_release);
}

bool HeapAllocator::add_segment(void *base, u64 size)
{
    if (m_segment_count == m_segment_capacity)
        return false;
    u32 at = lower_bound(reinterpret_cast<u64>(base));
    u32 sequence = m_segment_sequence.load(std::memory_order_relaxed);
    m_segment_sequence.store(sequence + 1, std::memory_order_relaxed);
    for (u32 i = m_segment_count; i > at; --i)
        store_segment(i, m_segments[i - 1]);
    store_segment(at, {base, size});
    store_segment_count(m_segment_count + 1);
    m_segment_sequence.store(sequence + 2, std::memory_order_release);
    m_segment_bytes += size;
    return true;
}

MemoryBlock HeapAllocator::get_hook(void *user, u64 size)
{
    auto *heap = static_cast<HeapAllocator *>(user);
    if (!heap->m_can_grow || heap->m_segment_count == heap->m_segment_capacity)
        return {};
    MemoryBlock block = heap->m_backing->allocate(size, 4);
    if (!block.pointer)
        return {};
    heap->add_segment(block.pointer, block.size);
    return block;
}

i32 HeapAllocator::release_hook(void *user, void *pointer, u64 size)
{
    auto *heap = static_cast<HeapAllocator *>(user);
    // The space may hand back several adjacent hook blocks as one range: give them back one at a time, stepping
    // by the size each was listed with. An address that starts no segment ends the walk, so a stray range can
    // neither loop nor free memory the heap never obtained.
    char *at = static_cast<char *>(pointer);
    while (size > 0) {
        u32 index = heap->lower_bound(reinterpret_cast<u64>(at));
        if (index == heap->m_segment_count || heap->m_segments[index].base != at)
            return -1;
        u64 step = heap->m_segments[index].size;
        u32 sequence = heap->m_segment_sequence.load(std::memory_order_relaxed);
        heap->m_segment_sequence.store(sequence + 1, std::memory_order_relaxed);
        for (u32 i = index; i + 1 < heap->m_segment_count; ++i)
            heap->store_segment(i, heap->m_segments[i + 1]);
        heap->store_segment_count(heap->m_segment_count - 1);
        heap->m_segment_sequence.store(sequence + 2, std::memory_order_release);
        heap->m_segment_bytes -= step;
        heap->m_backing->deallocate(at);
        at += step;
        size = step < size ? size - step : 0;
    }
    return 0;
}

MemoryBlock HeapAllocator::allocate(u64 size, u32 alignment)
{
    ScopedAllocatorLock guard(m_lock);
    void *pointer = m_space.allocate(size, alignment);
    if (!pointer)
        return {};
    return {pointer, MallocSpace::usable_size(pointer)};
}

u64 HeapAllocator::deallocate(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    u64 size = MallocSpace::usable_size(pointer);
    m_space.free(pointer);
    return size;
}

u64 HeapAllocator::allocated_size(void *pointer)
{
    if (!pointer)
        return 0;
    ScopedAllocatorLock guard(m_lock);
    return MallocSpace::usable_size(pointer);
}

u64 HeapAllocator::total_allocated()
{
    ScopedAllocatorLock guard(m_lock);
    return m_segment_bytes;
}

void HeapAllocator::collect_backing(Array<Allocator *> &out_backing)
{
    out_backing.push_back(m_backing);
}

bool HeapAllocator::owns(const void *pointer)
{
    u64 address = reinterpret_cast<u64>(pointer);
    u32 steps = 0;
    for (;;) {
        u32 sequence = m_segment_sequence.load(std::memory_order_acquire);
        if (sequence % 2 == 0) {
            // The last segment starting at or below the address is the only one that can hold it (segments never
            // overlap). A torn read during a change stays inside the table (the count never exceeds its capacity)
            // and is thrown away below.
            u32 count = std::atomic_ref<u32>(m_segment_count).load(std::memory_order_acquire);
            u32 low = 0, high = count;
            while (low < high) {
                u32 mid = (low + high) / 2;
                void *base = std::atomic_ref<void *>(m_segments[mid].base).load(std::memory_order_acquire);
                if (reinterpret_cast<u64>(base) <= address)
                    low = mid + 1;
                else
                    high = mid;
            }
            bool inside = false;
            if (low > 0) {
                u64 base = reinterpret_cast<u64>(
                    std::atomic_ref<void *>(m_segments[low - 1].base).load(std::memory_order_acquire));
                u64 size = std::atomic_ref<u64>(m_segments[low - 1].size).load(std::memory_order_acquire);
                inside = address - base < size;
            }
            if (m_segment_sequence.load(std::memory_order_relaxed) == sequence)
                return inside;
        }
        spin_wait_step(steps);
    }
}

u32 HeapAllocator::segment_count()
{
    ScopedAllocatorLock guard(m_lock);
    return m_segment_count;
}

bool HeapAllocator::check()
{
    ScopedAllocatorLock guard(m_lock);
    for (u32 i = 1; i < m_segment_count; ++i)
        if (reinterpret_cast<u64>(m_segments[i - 1].base) + m_segments[i - 1].size >
            reinterpret_cast<u64>(m_segments[i].base))
            return false;
    // Every hook block the space holds is a segment, and so is the first region when there is one.
    if (m_space.held_blocks() + (m_first_region.base ? 1u : 0u) != m_segment_count)
        return false;
    return m_space.check();
}

} // namespace ironfern
