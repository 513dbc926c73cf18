// A world's players of simple (resource-driven) animations, as the engine has them before animation exists: no
// scene graph is ever driven, so is_playing answers false. Made and destroyed by its world from the world's
// allocator; main thread. Nothing fails. The animation subsystem that replaces this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class AnimationPlayer;
class JobManager;
class SceneGraph;

class SimpleAnimationPlayer : public InstanceCounter<SimpleAnimationPlayer> {
public:
    SimpleAnimationPlayer(JobManager &, AnimationPlayer &) {}
    void update(f32) {}
    void post_update() {}
    void remove(SceneGraph &) {}
    bool is_playing(const SceneGraph &) const { return false; }
};

} // namespace ironfern
