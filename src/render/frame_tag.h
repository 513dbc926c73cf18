// One frame's tag of the render interface's tagged heap: the allocator that state-reflection messages of that frame
// come from, and a count of those who still need its memory. The frame itself holds one reference until the
// renderer's frame update; every state-reflection stream attached to the tag holds one until the stream goes back
// to its pool, because a message written after the world's hand-off is read only with the next frame's stream. The
// last release frees the tag, gives the allocator back and frees this object. retain and release may come from any
// thread; nobody allocates under the tag once its last reference is gone.
#pragma once

#include "foundation/types.h"

#include <atomic>

namespace ironfern {

class Allocator;
class TaggedHeap;
class TaggedHeapAllocator;

class FrameTag {
public:
    // A new tag of heap and an allocator bound to it; the caller holds the first reference. The object comes from
    // owner, which must allow frees from any thread.
    static FrameTag *create(TaggedHeap &heap, Allocator &owner);

    void retain() { m_references.fetch_add(1, std::memory_order_relaxed); }
    void release();

    TaggedHeapAllocator *allocator() const { return m_allocator; }
    u32 references() const { return m_references.load(std::memory_order_relaxed); }

private:
    FrameTag(TaggedHeap &heap, Allocator &owner, TaggedHeapAllocator *allocator)
        : m_heap(&heap), m_owner(&owner), m_allocator(allocator)
    {}
    ~FrameTag() = default;

    TaggedHeap *m_heap;
    Allocator *m_owner;
    TaggedHeapAllocator *m_allocator;
    std::atomic<u32> m_references{1};
};

} // namespace ironfern
