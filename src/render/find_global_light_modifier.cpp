/*
 * Chooses the world's main directional light, derives its direction, and reads from the
 * configuration which variables receive the results. The context form of run only unpacks world
 * and variables for the template in the header.
 */
#include "render/find_global_light_modifier.h"

#include "render/modifier_keys.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "render/shader_variable_block.h"

#include <cmath>

namespace ironfern {

const RenderLight *choose_global_light(const RenderLight *const *lights, u32 count)
{
    // Kept as the fallback while the search goes on for a shadow caster.
    const RenderLight *first = nullptr;
    for (u32 i = 0; i < count; ++i) {
        const RenderLight *light = lights[i];
        if (!light || light->description.type != RenderLight::TYPE_DIRECTIONAL ||
            (light->description.flags & (RenderLight::DISABLED | RenderLight::BAKED)))
            continue;
        // Ends the search, so a later shadow caster beats an earlier light without shadows.
        if (light->description.flags & RenderLight::CASTS_SHADOWS)
            return light;
        if (!first)
            first = light;
    }
    return first;
}

Vector3 global_light_direction(const RenderLight &light)
{
    const f32 *m = light.world_matrix().m;
    const f32 x = m[4], y = m[5], z = m[6];
    const f32 length = std::sqrt(x * x + y * y + z * z);
    // Negated so that a NaN length also gives the zero vector instead of a division.
    if (!(length >= 0.0001f))
        return {0, 0, 0};
    return {x / length, y / length, z / length};
}

void FindGlobalLightModifier::run(ResourceGeneratorContext &context) const
{
    const RenderWorld *world = context.render_world;
    // A missing world becomes a count of 0, so the null array is not read.
    run(world ? world->lights.data() : nullptr, world ? world->lights.size() : 0u, context.variables);
}

void FindGlobalLightModifier::parse(ConstConfigValue entry)
{
    write_found = name_id_of(entry.member("write_found"));
    write_color = name_id_of(entry.member("write_color"));
    write_direction = name_id_of(entry.member("write_direction"));
    write_shadows_enabled = name_id_of(entry.member("write_shadows_enabled"));
    write_shadow_depth_bias = name_id_of(entry.member("write_shadow_depth_bias"));
}

} // namespace ironfern
