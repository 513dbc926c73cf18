/*
 * Builds a world's settings in two stages: the physics settings are copied into a fresh record,
 * then the caller's argument list is applied over it. Arguments can set the four flags, clear the
 * cloth flag or replace the budget, so a later argument cannot undo a flag.
 */
#include "world/world_config.h"

namespace ironfern {

WorldConfig world_config_defaults(const WorldPhysicsConfig &physics)
{
    WorldConfig config;
    config.apex_cloth = physics.apex_cloth ? 1 : 0;
    config.apex_lod_resource_budget = physics.apex_lod_resource_budget;
    config.step_frequency = physics.step_frequency;
    config.max_substeps = physics.max_substeps;
    config.async_timestep = physics.async_timestep ? 1 : 0;
    config.swept_integration = physics.swept_integration ? 1 : 0;
    return config;
}

void apply_new_world_arguments(WorldConfig &config, const f64 *arguments, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        const f64 value = arguments[i];
        // Only whole numbers in range name an argument; the comparison also rejects NaN.
        if (!(value >= 0.0 && value <= 5.0) || value != f64(i32(value)))
            continue;
        switch (i32(value)) {
        case DISABLE_SOUND: config.disable_sound = 1; break;
        case DISABLE_PHYSICS: config.disable_physics = 1; break;
        case DISABLE_RENDERING: config.disable_rendering = 1; break;
        case ENABLE_REPLAY: config.enable_replay = 1; break;
        case DISABLE_APEX_CLOTH: config.apex_cloth = 0; break;
        case APEX_LOD_RESOURCE_BUDGET:
            // The increment consumes the budget so it isn't read again as an argument: 5, 1 sets
            // the budget to 1 and leaves physics enabled.
            if (i + 1 < count)
                config.apex_lod_resource_budget = f32(arguments[++i]);
            break;
        default: break;
        }
    }
}

} // namespace ironfern
