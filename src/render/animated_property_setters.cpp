// The setters curves drive. Light and camera messages, like the rest of their messages, go out through the stream
// once the render world exists; the setters keep the game-side copy meanwhile.
#include "render/camera.h"
#include "render/light.h"

namespace ironfern {
namespace animated_property_setters_detail {

constexpr u32 OMNI_LIGHT = 0;
constexpr u32 SPOT_LIGHT = 1;
constexpr u32 FIELD_OF_VIEW_PROJECTION = 0;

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

void Camera::set_vertical_fov(f32 radians, u32 eye)
{
    if (eye > 1)
        return;
    eyes[eye].vertical_fov = radians;
    eyes[eye].kind = apsd::FIELD_OF_VIEW_PROJECTION;
}

void Camera::set_near_range(f32 value)
{
    near_range = value;
}

void Camera::set_far_range(f32 value)
{
    far_range = value;
}

} // namespace ironfern
