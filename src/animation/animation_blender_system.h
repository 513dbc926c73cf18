// A world's system of unit blenders, as the engine has it before animation exists: no blender is ever made
// (create_instance answers null), so updates blend nothing. Made and destroyed by its world from the world's
// allocator; main thread. The animation subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class AnimationPlayer;
class JobManager;
class SceneGraph;
class Unit;

// One unit's blender; none is ever made here.
struct BlenderInstance;

class AnimationBlenderSystem : public InstanceCounter<AnimationBlenderSystem> {
public:
    AnimationBlenderSystem(JobManager &, AnimationPlayer &) {}
    // The first step gathers clip events into the state machines' buffer; the second blends.
    void update_first() {}
    void update(f32) {}
    // bones: the "bones" resource the unit names. Null: no blender.
    BlenderInstance *create_instance(SceneGraph &, const void * /*bones*/, Unit *) { return nullptr; }
    void destroy_instance(BlenderInstance *) {}
};

} // namespace ironfern
