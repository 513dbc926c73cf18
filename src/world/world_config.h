// The settings a world is made with: whether it gets a physics world, a sound world and a render side, and the
// physics block its physics world steps by. The Application fills it from its world physics defaults (the "physx"
// settings) when the game gives none. A plain value; any thread may copy it.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// How a world's physics steps; the defaults are the engine's when the settings say nothing.
struct WorldPhysicsConfig {
    bool apex_cloth = false;
    f32 apex_lod_resource_budget = 1.0f;
    i32 step_frequency = 60;
    i32 max_substeps = 4;
    bool async_timestep = false;
    bool swept_integration = true;
};

struct WorldConfig {
    bool no_physics_world = false;
    bool sound_world = false;
    bool no_rendering = false;
    WorldPhysicsConfig physics;
};

} // namespace ironfern
