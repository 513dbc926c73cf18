// "find_global_light" (type 12): each run picks the main directional light of the world being drawn and writes its
// presence, direction, colour, shadow flag and shadow depth bias into named shader variables of the run's variable
// block. The modifier holds five variable name ids (0: not written) and no state between runs; each run chooses
// again. Made and parsed once per parse of the render configuration; run on the renderer thread. Nothing is
// reported: a key of another kind stores 0, a run without a block writes nothing, a name the block lacks is not
// written (the block's own rule).
#pragma once

#include "foundation/const_config_value.h"
#include "foundation/math_types.h"
#include "render/modifier.h"
#include "render/render_light.h"

namespace ironfern {

struct ResourceGeneratorContext;

// The light a world's lights (in list order; null entries skipped) offer as the global light: the first enabled,
// unbaked directional light that casts shadows, else the first enabled, unbaked directional light, else null.
const RenderLight *choose_global_light(const RenderLight *const *lights, u32 count);
// The normalised y axis of the light's world matrix; (0, 0, 0) when that axis is shorter than 0.0001.
Vector3 global_light_direction(const RenderLight &light);

class FindGlobalLightModifier : public Modifier {
public:
    FindGlobalLightModifier() : Modifier(MODIFIER_FIND_GLOBAL_LIGHT) {}

    void parse(ConstConfigValue entry);
    // The run: the lights of the context's render world (none without one) into the context's variables.
    void run(ResourceGeneratorContext &context) const;

    // Chooses among lights and writes into block (anything with set_scalar_by_name(u32, f32) and
    // set_vector3_by_name(u32, Vector3)); without a light only found and shadows-enabled are written, as 0.
    template <class Block> void run(const RenderLight *const *lights, u32 count, Block *block) const
    {
        const RenderLight *light = choose_global_light(lights, count);
        if (!block)
            return;
        if (write_found)
            block->set_scalar_by_name(write_found, light ? 1.0f : 0.0f);
        if (!light) {
            if (write_shadows_enabled)
                block->set_scalar_by_name(write_shadows_enabled, 0.0f);
            return;
        }
        const LightDescription &d = light->description;
        if (write_direction)
            block->set_vector3_by_name(write_direction, global_light_direction(*light));
        if (write_color)
            block->set_vector3_by_name(
                write_color, Vector3{d.color[0] * d.intensity, d.color[1] * d.intensity, d.color[2] * d.intensity});
        if (write_shadows_enabled)
            block->set_scalar_by_name(write_shadows_enabled, (d.flags & RenderLight::CASTS_SHADOWS) ? 1.0f : 0.0f);
        if (write_shadow_depth_bias)
            block->set_scalar_by_name(write_shadow_depth_bias, d.shadow_depth_bias);
    }

    u32 write_direction = 0;
    u32 write_color = 0;
    u32 write_found = 0;
    u32 write_shadows_enabled = 0;
    u32 write_shadow_depth_bias = 0;
};

} // namespace ironfern
