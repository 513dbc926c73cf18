// A world's particle effects, as the engine has them before particles exist: no effect is ever made, so there are
// no particles to simulate and no requests (lines, raycasts, height grids, field samples) to hand the world.
// Made and destroyed by its world from the world's allocator; main thread. The particle subsystem that replaces
// this keeps these names.
#pragma once

#include "foundation/instance_counter.h"

namespace ironfern {

class JobManager;
class RenderWorldProxy;
class ResourceManager;
class SceneGraph;

class ParticleWorld : public InstanceCounter<ParticleWorld> {
public:
    ParticleWorld(ResourceManager *, JobManager &, RenderWorldProxy &) {}
    // A unit's scene graph goes away: effects following its nodes would stop following them. None exist here.
    void remove_unit(const SceneGraph &) {}
    // The render handle the render world gives it (none while the render side is disabled).
    u32 render_handle = 0xffffffffu;
};

} // namespace ironfern
