// Light messages go out through the stream once the render world exists; the setters keep the game-side copy.
#include "render/light.h"

#include "render/material.h"
#include "render/unit_templates.h"

namespace ironfern {

Light::Light(const LightTemplate &light, Material *material_in)
    : node(light.node), name(light.name), material(material_in)
{
    // The template's eleven floats are the description's first eleven, in the same order.
    const f32 *v = light.values;
    description.color[0] = v[0];
    description.color[1] = v[1];
    description.color[2] = v[2];
    description.intensity = v[3];
    description.falloff_start = v[4];
    description.falloff_end = v[5];
    description.box_min_y = v[6];
    description.spot_angle_start = v[7];
    description.spot_angle_end = v[8];
    description.box_max_z = v[9];
    description.shadow_depth_bias = v[10];
    description.flags = light.flags;
    description.type = light.type;
    description.material = light.material;
}

void Light::set_enabled(bool enabled)
{
    description.flags = enabled ? description.flags & ~DISABLED : description.flags | DISABLED;
}

i32 Light::set_material(Material *material_in)
{
    material = material_in;
    return material ? material->handle : 0;
}

void Light::set_data(const LightDescription &data)
{
    description = data;
}

} // namespace ironfern
