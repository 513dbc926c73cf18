// A growable first-in first-out ring of u32 values (the unit manager's freed slot indices). The storage array's
// size is the ring's capacity; a full ring doubles it (at least 16) and unwraps the part that had wrapped, so order
// is kept across growth. Owns its storage on the allocator it is given; one thread at a time; an allocation the
// allocator refuses ends the process through allocation_failed, as every Array does.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class IndexRing {
public:
    explicit IndexRing(Allocator &allocator) : m_storage(allocator) {}

    // Room for n values without reallocating; the usable capacity (the storage's size) is unchanged.
    void reserve_storage(u32 n) { m_storage.grow(n); }

    void push(u32 value);
    // The oldest value; the ring must not be empty.
    u32 pop();

    u32 count() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // The usable capacity: values held before the next push grows the storage.
    u32 capacity() const { return m_storage.size(); }

private:
    Array<u32> m_storage;
    i32 m_head = 0;
    u32 m_count = 0;
};

} // namespace ironfern
