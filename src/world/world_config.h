// The settings a world is made with: the 32-byte record that plug-ins hand over through the C API (so its layout is
// fixed and checked below), the physics defaults it starts from, and the reading of Application.new_world's
// arguments. Plain values and pure functions; any thread. Unknown new_world arguments are ignored, as are an
// APEX_LOD_RESOURCE_BUDGET without a following number and argument values that are not whole numbers.
//   WorldConfig config = world_config_defaults(physics);  apply_new_world_arguments(config, arguments, n);
#pragma once

#include "foundation/types.h"

#include <cstddef>

namespace ironfern {

// How a world's physics steps, as the "physx" settings give it; the defaults are the engine's when they say nothing.
struct WorldPhysicsConfig {
    bool apex_cloth = false;
    f32 apex_lod_resource_budget = 1.0f;
    i32 step_frequency = 60;
    i32 max_substeps = 4;
    bool async_timestep = false;
    bool swept_integration = true;
};

// Bytes 4 to 23 are the physics settings the physics SDK reads when it makes the world's physics world.
struct WorldConfig {
    u8 disable_physics = 0;   // no physics world and no actor component manager
    u8 disable_sound = 0;     // handed to the world's sound interface
    u8 disable_rendering = 0; // the render side is made disabled
    u8 enable_replay = 0;     // kept; nothing depends on it
    u8 apex_cloth = 0;
    u8 padding_5[3] = {};
    f32 apex_lod_resource_budget = 0.0f;
    i32 step_frequency = 0;
    i32 max_substeps = 0;
    u8 async_timestep = 0;
    u8 swept_integration = 0;
    u8 padding_22[2] = {};
    u64 surface_properties = 0; // IdString64 of the surface properties resource, 0 = none

    const void *physics_settings() const { return &apex_cloth; }
};
static_assert(sizeof(WorldConfig) == 32, "plug-ins pass the record by pointer");
static_assert(offsetof(WorldConfig, disable_physics) == 0);
static_assert(offsetof(WorldConfig, disable_sound) == 1);
static_assert(offsetof(WorldConfig, disable_rendering) == 2);
static_assert(offsetof(WorldConfig, enable_replay) == 3);
static_assert(offsetof(WorldConfig, apex_cloth) == 4);
static_assert(offsetof(WorldConfig, apex_lod_resource_budget) == 8);
static_assert(offsetof(WorldConfig, step_frequency) == 12);
static_assert(offsetof(WorldConfig, max_substeps) == 16);
static_assert(offsetof(WorldConfig, async_timestep) == 20);
static_assert(offsetof(WorldConfig, swept_integration) == 21);
static_assert(offsetof(WorldConfig, surface_properties) == 24);

// The arguments Application.new_world reads, left to right.
enum NewWorldArgument : i32 {
    DISABLE_SOUND = 0,
    DISABLE_PHYSICS = 1,
    DISABLE_RENDERING = 2,
    ENABLE_REPLAY = 3,
    DISABLE_APEX_CLOTH = 4,
    APEX_LOD_RESOURCE_BUDGET = 5, // the next argument is the budget
};

// What the C API uses when it is given no record: bytes 0 to 3 and 24 to 31 zero, the physics bytes from physics.
WorldConfig world_config_defaults(const WorldPhysicsConfig &physics);
// Applies new_world's arguments to config in order.
void apply_new_world_arguments(WorldConfig &config, const f64 *arguments, u32 count);

} // namespace ironfern
