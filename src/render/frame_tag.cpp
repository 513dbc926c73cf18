/*
 * Creates and ends the reference-counted tag of one frame, whose heap memory goes with the last
 * reference.
 */
#include "render/frame_tag.h"

#include "foundation/allocator.h"
#include "foundation/tagged_heap.h"

#include <new>

namespace ironfern {

FrameTag *FrameTag::create(TaggedHeap &heap, Allocator &owner)
{
    // Binds the allocator to a new tag, which release later reads back from it.
    TaggedHeapAllocator *allocator = heap.acquire_allocator(heap.new_tag());
    MemoryBlock block = owner.allocate(sizeof(FrameTag), alignof(FrameTag));
    if (!block.pointer)
        allocation_failed(owner, sizeof(FrameTag), alignof(FrameTag));
    return new (block.pointer) FrameTag(heap, owner, allocator);
}

void FrameTag::release()
{
    // Acquire-release: every write into the tag's memory by an earlier holder happens before the free.
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Read before the allocator is given back; the owner is likewise copied out before the
    // destructor ends the members.
    const u64 tag = m_allocator->tag();
    m_heap->free_tag(tag);
    m_heap->release_tag(tag);
    m_heap->release_allocator(m_allocator);
    Allocator *owner = m_owner;
    this->~FrameTag();
    owner->deallocate(this);
}

} // namespace ironfern
