// A world's baked lighting, as the engine has it before materials and lighting exist: no unit is ever lit from
// baked data, so dropping a unit finds nothing. Made and destroyed by its world from the world's allocator; main
// thread. The subsystem that replaces this keeps these names.
#pragma once

#include "foundation/id_string.h"
#include "foundation/instance_counter.h"

namespace ironfern {

class RenderInterface;
class Unit;
class RenderedWorld;

class BakedLighting : public InstanceCounter<BakedLighting> {
public:
    BakedLighting(RenderInterface *, RenderedWorld &) {}
    void add_unit(Unit *) {}
    void remove_unit(Unit *) {}
    void map(IdString64) {}
    void unmap() {}
    // Re-reads a unit's materials after they changed.
    void unit_materials_changed(Unit *) {}
};

} // namespace ironfern
