#include "foundation/heap_allocator.h"

#include "foundation/array.h"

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
        m_segments = &m_inline_segment;
        m_segment_count = 0;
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

bool HeapAllocator::add_segment(void *base, u64 size)
{
    if (m_segment_count == m_segment_capacity)
        return false;
    u32 at = lower_bound(reinterpret_cast<u64>(base));
    std::memmove(m_segments + at + 1, m_segments + at, (m_segment_count - at) * sizeof(Segment));
    m_segments[at] = {base, size};
    ++m_segment_count;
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
        std::memmove(heap->m_segments + index, heap->m_segments + index + 1,
                     (heap->m_segment_count - index - 1) * sizeof(Segment));
        --heap->m_segment_count;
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
    ScopedAllocatorLock guard(m_lock);
    // The last segment starting at or below the address is the only one that can hold it (segments never overlap).
    u32 index = lower_bound(address + 1);
    if (index == 0)
        return false;
    const Segment &segment = m_segments[index - 1];
    return address - reinterpret_cast<u64>(segment.base) < segment.size;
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
