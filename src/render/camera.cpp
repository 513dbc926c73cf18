/*
 * Stores a camera's settings, posts changes to the render side, and answers projection queries
 * from the stored settings and the node's pose. The property and eye setters store first and then
 * post the whole block, so without a stream only the message is lost; the post-projection
 * transform and the local pose are not stored and are lost with it. The queries post nothing.
 * world_to_screen works through m_cache, which is remade when the pose, settings or viewport
 * differ from those it was made from.
 */
#include "render/camera.h"

#include "foundation/log.h"
#include "render/message_list.h"
#include "render/render_camera.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {

Camera::Camera(Allocator &backing) : allocator("Camera", backing), data(allocator) {}

Camera::Camera(Allocator &backing, const CameraTemplate &camera)
    : allocator("Camera", backing), node(camera.node), near_range(camera.near_range), far_range(camera.far_range),
      mode(camera.mode), projection_type(camera.projection_type), name(camera.name), data(allocator)
{
    eyes[0] = camera.eyes[0];
    eyes[1] = camera.eyes[1];
}

Camera::~Camera()
{
    tag = 0;
}

char *Camera::post(u32 sub_operation, u32 data_size)
{
    if (handle == -1 || !stream_link || !*stream_link)
        return nullptr;
    MessageList &list = (*stream_link)->update_lists[0];
    if (!list.allocator)
        return nullptr;
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_CAMERA, u32(handle), sub_operation, data_size);
    // The message's own header comes first in the payload; the caller gets the address after it
    // and must fill all data_size bytes.
    return message_payload(message) + MESSAGE_PAYLOAD_HEADER;
}

void Camera::post_properties()
{
    const CameraProperties p = properties();
    if (char *out = post(RenderCamera::SET_PROPERTIES, sizeof p))
        std::memcpy(out, &p, sizeof p);
}

void Camera::post_projection()
{
    // eyes is an array member, so its size covers both blocks even when one eye changed.
    if (char *out = post(RenderCamera::SET_PROJECTION, sizeof eyes))
        std::memcpy(out, eyes, sizeof eyes);
}

void Camera::set_near_range(f32 value)
{
    near_range = value;
    post_properties();
}

void Camera::set_far_range(f32 value)
{
    far_range = value;
    post_properties();
}

void Camera::set_properties(const CameraProperties &value)
{
    near_range = value.near_range;
    far_range = value.far_range;
    mode = value.mode;
    projection_type = value.projection_type;
    post_properties();
}

void Camera::set_range_settings(f32 near, f32 far, f32, u32 projection)
{
    near_range = near;
    far_range = far;
    projection_type = projection;
    post_properties();
}

void Camera::set_vertical_fov(f32 radians, u32 eye)
{
    if (eye > 1)
        return;
    eyes[eye].vertical_fov = radians;
    eyes[eye].kind = PROJECTION_FIELD_OF_VIEW;
    post_projection();
}

void Camera::set_frustum_extents(u32 eye, const f32 (&extents)[4])
{
    if (eye > 1)
        return;
    for (int i = 0; i < 4; ++i)
        eyes[eye].frustum[i] = extents[i];
    eyes[eye].kind = PROJECTION_EXTENTS;
    post_projection();
}

void Camera::set_post_projection_transform(const Matrix4x4 &transform)
{
    if (char *out = post(RenderCamera::SET_POST_PROJECTION_TRANSFORM, sizeof transform.m))
        std::memcpy(out, transform.m, sizeof transform.m);
}

void Camera::set_local(const Matrix4x4 &local, u32 eye)
{
    if (eye > 1) {
        log_warning("Camera", format_message("Eye index %u is out of range (0 or 1)", eye));
        return;
    }
    if (char *out = post(RenderCamera::SET_LOCAL, 4 + sizeof local.m)) {
        std::memcpy(out, &eye, 4);
        std::memcpy(out + 4, local.m, sizeof local.m);
    }
}

Matrix4x4 Camera::world_pose() const
{
    // These conditions must match pose_in_place, or world_to_screen would use another pose than
    // the other queries.
    if (scene_graph && node < scene_graph->node_count && scene_graph->world)
        return scene_graph->world[node];
    return Matrix4x4::identity();
}

Matrix4x4 Camera::projection(f32 aspect) const
{
    // In stereo mode this differs from the projection of world_to_screen, which goes through eye 0
    // in either mode.
    const CameraProperties p = properties();
    if (mode == CAMERA_MODE_STEREO)
        return camera_projection(p, stereo_block(p, eyes, 2, aspect), aspect);
    return camera_projection(p, eyes[0], aspect);
}

bool Camera::inside_frustum(const Vector3 &point, f32 width, f32 height, f32 *distance) const
{
    RenderCamera view(projection_type, near_range, far_range, eyes[0], world_pose());
    view.update_frustum(width, height, -1.0f);
    f32 smallest = 3.4028235e38f;
    // Distances are positive on the inner side, so the smallest one decides. A plane with normal
    // (1, 0, 0) and d 2 gives 3 for a point at x = 5; a point exactly on a plane gives 0 and
    // counts as outside.
    for (const FrustumPlane &plane : view.planes)
        smallest = std::fmin(smallest, plane.nx * point.x + plane.ny * point.y + plane.nz * point.z - plane.d);
    if (distance)
        *distance = smallest;
    return smallest > 0.0f;
}

Vector3 Camera::screen_to_world(const Vector3 &screen, f32 depth, f32 width, f32 height) const
{
    const Matrix4x4 pose = world_pose();
    if (depth == 0.0f || std::isnan(depth))
        return {pose.m[12], pose.m[13], pose.m[14]};
    // Maps the viewport to -1..1: with a width of 1280, x = 0 gives -1, 640 gives 0 and 1280 gives
    // 1. The z of 1 merely picks a point on the ray, whose length is replaced below.
    const Vector4 ndc{(2.0f * screen.x - width) / width, (2.0f * screen.y - height) / height, 1.0f, 1.0f};
    Vector4 q = transform_point(ndc, Matrix4x4::inverse(projection(width / height)));
    q = {q.x / q.w, q.y / q.w, q.z / q.w, 1.0f};
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // Depth is measured along the ray, not along the camera's forward axis: a view-space point 5
    // units away and a depth of 10 give a scale of 2. A point almost at the camera has no usable
    // direction, so the scale is 0 and the answer is the camera's position.
    const f32 scale = length < 0.0001f ? 0.0f : depth / length;
    const Vector4 p = transform_point({q.x * scale, q.y * scale, q.z * scale, 1.0f}, pose);
    return {p.x, p.y, p.z};
}

const Camera::ProjectionCache &Camera::remake_projection_cache(const Matrix4x4 &pose, f32 width, f32 height) const
{
    std::memcpy(&m_cache.pose, &pose, sizeof pose);
    // Reads on from near_range through the fields up to the end of eyes[0], so the order of those
    // members in Camera matters. eyes[1] is left out because this projection does not use it.
    std::memcpy(m_cache.settings, &near_range, sizeof m_cache.settings);
    m_cache.width = width;
    m_cache.height = height;
    const Matrix4x4 view = Matrix4x4::inverse(pose);
    // The projection's x and y columns in half viewports, each element rounded once.
    Matrix4x4 projection = camera_projection(properties(), eyes[0], width / height);
    // With a width of 1280, a quotient of 0.5 becomes 320, and adding the centre's 640 gives the
    // screen x of 960.
    for (int row = 0; row < 4; ++row) {
        projection.m[4 * row] *= width * 0.5f;
        projection.m[4 * row + 1] *= height * 0.5f;
    }
    // In double, each element rounded once: a point straight ahead of an axis-aligned camera then lands exactly
    // mid-screen (its x and y terms cancel exactly: the point's term rounds as its position's term in the product
    // does), and column w of a perspective projection's product is column y of the view, unrounded.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            f64 sum = 0.0;
            for (int k = 0; k < 4; ++k)
                sum += f64(view.m[4 * row + k]) * f64(projection.m[4 * k + column]);
            m_cache.view_projection.m[4 * row + column] = f32(sum);
        }
    for (int row = 0; row < 4; ++row) {
        for (f32 &lane : m_cache.forward[row])
            lane = view.m[4 * row + 1];
        for (f32 &lane : m_cache.w_column[row])
            lane = m_cache.view_projection.m[4 * row + 3];
    }
    // Moving the view-space y by 1e-7 moves the product by 1e-7 times the projection's row y. This
    // must follow the scaling above, so that the push is in the same half-viewport units as the
    // product.
    for (int column = 0; column < 4; ++column)
        m_cache.nudge[column] = 1e-7f * projection.m[4 + column];
    m_cache.centre[0] = width * 0.5f;
    m_cache.centre[1] = height * 0.5f;
    m_cache.centre[2] = -0.0f;
    m_cache.centre[3] = 0.0f;
    for (int lane = 0; lane < 4; ++lane) {
        const f32 nudge = m_cache.nudge[lane];
        // A nudge of 1e-7 gives a limit of about 3.36, beyond which adding it changes nothing. A
        // limit of -1 lies below every magnitude, so such a lane never asks for the push; in the
        // depth and w lanes a zero nudge gives 0, and a product of 0 still takes it.
        m_cache.push_limit[lane] = lane < 2 && nudge == 0.0f ? -1.0f : std::fabs(nudge) * 33554432.0f;
    }
    m_cache.w_is_forward = true;
    // Compared as bytes because == would call 0 and -0 equal. Both columns must be filled by now.
    for (int row = 0; row < 4; ++row)
        m_cache.w_is_forward &=
            std::memcmp(&m_cache.view_projection.m[4 * row + 3], &m_cache.forward[row][0], sizeof(f32)) == 0;
    // A new camera's zeroed cache has this false, so it cannot pass for a match before the first
    // build.
    m_cache.valid = true;
    return m_cache;
}

Vector3 Camera::world_to_screen(const Vector3 &point, f32 width, f32 height, f32 *depth) const
{
    const f32 in[3] = {point.x, point.y, point.z};
    f32 out[3];
    // The overload for plain floats does the work, so both forms share the cache and give the same
    // answer.
    world_to_screen(in, width, height, out, depth);
    return {out[0], out[1], out[2]};
}

} // namespace ironfern
