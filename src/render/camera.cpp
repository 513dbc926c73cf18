#include "render/camera.h"

namespace ironfern {

Camera::Camera(Allocator &backing, const CameraTemplate &camera)
    : allocator("Camera", backing), node(camera.node), near_range(camera.near_range), far_range(camera.far_range),
      mode(camera.mode), projection_type(camera.projection_type), name(camera.name), data(allocator)
{
    eyes[0] = camera.eyes[0];
    eyes[1] = camera.eyes[1];
}

void Camera::set_range_settings(f32 near, f32 far, f32, u32 projection)
{
    near_range = near;
    far_range = far;
    projection_type = projection;
}

Camera::~Camera()
{
    tag = 0;
}

} // namespace ironfern
