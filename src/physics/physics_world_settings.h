// How a world's physics steps: the 20 bytes a world's configuration holds from its fifth byte on, which the world
// hands to PhysicsSdk::create_world. Plain value; the layout is fixed because plug-ins pass the record by pointer.
#pragma once

#include "foundation/types.h"

#include <cstddef>

namespace ironfern {

struct PhysicsWorldSettings {
    u8 apex_cloth = 0;
    u8 padding_1[3] = {};
    f32 apex_lod_resource_budget = 1.0f;
    i32 step_frequency = 60;
    i32 max_substeps = 4;
    u8 async_timestep = 0;
    u8 swept_integration = 1;
    u8 padding_18[2] = {};
};
static_assert(sizeof(PhysicsWorldSettings) == 20);
static_assert(offsetof(PhysicsWorldSettings, step_frequency) == 8);
static_assert(offsetof(PhysicsWorldSettings, async_timestep) == 16);

} // namespace ironfern
