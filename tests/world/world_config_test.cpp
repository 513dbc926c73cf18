/*
 * Checks two things about a world's settings: where the physics values sit in the raw bytes of
 * WorldConfig, and how a list of numeric arguments changes the defaults. Both tests build their
 * config from settings_physics through world_config_defaults. The first then reads 32 bytes at
 * fixed offsets, while the second applies one argument list to a fresh config per table row and
 * compares the named fields.
 */
#include "world/world_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

WorldPhysicsConfig settings_physics()
{
    // The two timing switches at the end differ, so swapping async_timestep and swept_integration
    // shows up in bytes 20 and 21.
    WorldPhysicsConfig physics;
    physics.apex_cloth = true;
    physics.apex_lod_resource_budget = 2.0f;
    physics.step_frequency = 30;
    physics.max_substeps = 8;
    physics.async_timestep = true;
    physics.swept_integration = false;
    return physics;
}

TEST(WorldConfig, CApiDefaultsCopyOnlyThePhysicsBytes)
{
    const WorldConfig config = world_config_defaults(settings_physics());
    u8 bytes[32];
    std::memcpy(bytes, &config, 32);
    // Bytes 5 to 7 lie between the cloth byte and the float at 8, and 22 and 23 follow the last
    // switch; they must be zero too, not left unset.
    for (u32 i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 22u, 23u})
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    for (u32 i = 24; i < 32; ++i)
        EXPECT_EQ(bytes[i], 0) << "surface properties byte " << i;
    EXPECT_EQ(bytes[4], 1) << "apex cloth";
    f32 budget;
    i32 frequency, substeps;
    std::memcpy(&budget, bytes + 8, 4);
    std::memcpy(&frequency, bytes + 12, 4);
    std::memcpy(&substeps, bytes + 16, 4);
    EXPECT_EQ(budget, 2.0f);
    EXPECT_EQ(frequency, 30);
    EXPECT_EQ(substeps, 8);
    EXPECT_EQ(bytes[20], 1) << "async timestep";
    EXPECT_EQ(bytes[21], 0) << "swept integration";
    // The accessor returns a pointer into the config itself, at byte 4, so it is valid only while
    // that config lives.
    EXPECT_EQ(config.physics_settings(), reinterpret_cast<const u8 *>(&config) + 4);
}

TEST(WorldConfig, NewWorldArgumentsAreReadLeftToRight)
{
    struct Case {
        std::vector<f64> arguments;
        u8 physics, sound, rendering, replay, cloth;
        f32 budget;
        const char *why;
    };
    const Case cases[] = {
        {{}, 0, 0, 0, 0, 1, 2.0f, "no arguments: the defaults"},
        {{DISABLE_PHYSICS}, 1, 0, 0, 0, 1, 2.0f, "physics off"},
        {{DISABLE_SOUND}, 0, 1, 0, 0, 1, 2.0f, "sound off"},
        {{DISABLE_RENDERING, ENABLE_REPLAY}, 0, 0, 1, 1, 1, 2.0f, "two flags"},
        {{DISABLE_APEX_CLOTH}, 0, 0, 0, 0, 0, 2.0f, "cloth cleared"},
        {{APEX_LOD_RESOURCE_BUDGET, 0.25}, 0, 0, 0, 0, 1, 0.25f, "the budget takes the next argument"},
        {{APEX_LOD_RESOURCE_BUDGET, 1.0, DISABLE_SOUND},
         0,
         1,
         0,
         0,
         1,
         1.0f,
         "the budget's value is not read as a flag"},
        {{APEX_LOD_RESOURCE_BUDGET}, 0, 0, 0, 0, 1, 2.0f, "a budget without its value changes nothing"},
        {{42, -1, 1.5, 0.0 / 0.0}, 0, 0, 0, 0, 1, 2.0f, "unknown values are ignored"},
        {{42, DISABLE_PHYSICS}, 1, 0, 0, 0, 1, 2.0f, "an unknown value does not stop the reading"},
    };
    for (const Case &c : cases) {
        // A fresh config for each row, or a flag set by one row would still be set in the next.
        WorldConfig config = world_config_defaults(settings_physics());
        apply_new_world_arguments(config, c.arguments.data(), u32(c.arguments.size()));
        EXPECT_EQ(config.disable_physics, c.physics) << c.why;
        EXPECT_EQ(config.disable_sound, c.sound) << c.why;
        EXPECT_EQ(config.disable_rendering, c.rendering) << c.why;
        EXPECT_EQ(config.enable_replay, c.replay) << c.why;
        EXPECT_EQ(config.apex_cloth, c.cloth) << c.why;
        EXPECT_EQ(config.apex_lod_resource_budget, c.budget) << c.why;
        // No row touches the step frequency, so 30 must survive from the defaults.
        EXPECT_EQ(config.step_frequency, 30) << c.why;
    }
}

} // namespace
} // namespace ironfern
