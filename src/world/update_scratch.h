// The scratch record of one scene step: the changed-node sets that the scene-graph jobs fill and the reflection job
// reads (one per unit of the animated, physics and linked lists, by list position), and the linked units in link
// depth order with the ends of the two parallel waves. Everything lives on the allocator given (a TempAllocator of
// the step, main thread); sets are sized on the main thread before any job reads or writes them. A unit whose list
// position is past a set array joined the list after the arrays were sized: it has no set this frame.
#pragma once

#include "foundation/array.h"
#include "scene/bit_array.h"

namespace ironfern {

class Unit;

struct UpdateScratch {
    explicit UpdateScratch(Allocator &allocator)
        : animated_changes(allocator), physics_changes(allocator), linked_changes(allocator),
          physics_linked(allocator), linked_by_depth(allocator)
    {
    }

    Array<BitArray> animated_changes;
    Array<BitArray> physics_changes;
    Array<BitArray> linked_changes;
    Array<Unit *> physics_linked;
    Array<Unit *> linked_by_depth;
    u32 wave1_end = 0;
    u32 wave2_end = 0;
};

} // namespace ironfern
