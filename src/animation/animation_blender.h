// A world's animation blenders, as the engine has them before animation exists: no blender is ever made
// (create_blender answers null), so updates blend nothing. Made and destroyed by its world from the world's
// allocator; main thread. The animation subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class AnimationPlayer;
class JobManager;

class AnimationBlender : public InstanceCounter<AnimationBlender> {
public:
    AnimationBlender(JobManager &, AnimationPlayer &) {}
    void update(f32) {}
};

} // namespace ironfern
