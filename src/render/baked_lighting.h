// A world's baked lighting, as the engine has it before materials and lighting exist: no unit is ever lit from
// baked data, so dropping a unit finds nothing. Made and destroyed by its world from the world's allocator; main
// thread. The subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class RenderInterface;
class Unit;
class RenderedWorld;

class BakedLighting : public InstanceCounter<BakedLighting> {
public:
    BakedLighting(RenderInterface *, RenderedWorld &) {}
    void remove_unit(Unit *) {}
    // Re-reads a unit's materials after they changed.
    void unit_materials_changed(Unit *) {}
};

} // namespace ironfern
