// The light setters curves drive. Light messages, like the rest of their messages, go out through the stream once
// the light's render side exists; the setters keep the game-side copy meanwhile. Cameras post their own changes.
#include "render/light.h"

namespace ironfern {
namespace animated_property_setters_detail {

constexpr u32 OMNI_LIGHT = 0;
constexpr u32 SPOT_LIGHT = 1;

} // namespace animated_property_setters_detail

namespace apsd = animated_property_setters_detail;

void Light::set_color(const Vector3 &color)
{
    description.color[0] = color.x;
    description.color[1] = color.y;
    description.color[2] = color.z;
}

void Light::set_intensity(f32 value)
{
    description.intensity = value;
}

void Light::set_falloff_start(f32 value)
{
    if (description.type == apsd::OMNI_LIGHT || description.type == apsd::SPOT_LIGHT)
        description.falloff_start = value;
}

void Light::set_falloff_end(f32 value)
{
    if (description.type == apsd::OMNI_LIGHT || description.type == apsd::SPOT_LIGHT)
        description.falloff_end = value;
}

void Light::set_spot_angle_start(f32 value)
{
    if (description.type == apsd::SPOT_LIGHT)
        description.spot_angle_start = value;
}

void Light::set_spot_angle_end(f32 value)
{
    if (description.type == apsd::SPOT_LIGHT)
        description.spot_angle_end = value;
}

} // namespace ironfern
