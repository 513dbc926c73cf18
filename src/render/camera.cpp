#include "render/camera.h"

#include "foundation/log.h"
#include "render/message_list.h"
#include "render/render_camera.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    if (scene_graph && node < scene_graph->node_count && scene_graph->world)
        return scene_graph->world[node];
    return Matrix4x4::identity();
}

Matrix4x4 Camera::projection(f32 aspect) const
{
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
    const Vector4 ndc{(2.0f * screen.x - width) / width, (2.0f * screen.y - height) / height, 1.0f, 1.0f};
    Vector4 q = transform_point(ndc, Matrix4x4::inverse(projection(width / height)));
    q = {q.x / q.w, q.y / q.w, q.z / q.w, 1.0f};
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    const f32 scale = length < 0.0001f ? 0.0f : depth / length;
    const Vector4 p = transform_point({q.x * scale, q.y * scale, q.z * scale, 1.0f}, pose);
    return {p.x, p.y, p.z};
}

namespace camera_detail {

u32 bits_of(f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Whether two blocks of N bytes (a multiple of 16) are equal bit for bit, in vector compares where SSE2 is there:
// this runs for every projected point.
template <size_t N> bool same_bytes(const void *a, const void *b)
{
    static_assert(N % 16 == 0);
#if defined(__SSE2__)
    const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
    __m128i equal = _mm_set1_epi32(-1);
    for (size_t i = 0; i < N; i += 16)
        equal = _mm_and_si128(equal, _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i)),
                                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i))));
    return _mm_movemask_epi8(equal) == 0xffff;
#else
    return std::memcmp(a, b, N) == 0;
#endif
}

} // namespace camera_detail

inline const Camera::ProjectionCache &Camera::projection_cache(f32 width, f32 height) const
{
    namespace cd = camera_detail;
    static constexpr Matrix4x4 IDENTITY = Matrix4x4::identity();
    const Matrix4x4 &pose =
        scene_graph && node < scene_graph->node_count && scene_graph->world ? scene_graph->world[node] : IDENTITY;
    const CameraProperties &held = m_cache.properties;
    if (m_cache.valid && cd::same_bytes<sizeof pose>(&m_cache.pose, &pose) &&
        cd::same_bytes<sizeof eyes[0]>(&m_cache.eye, &eyes[0]) &&
        cd::bits_of(held.near_range) == cd::bits_of(near_range) &&
        cd::bits_of(held.far_range) == cd::bits_of(far_range) && held.mode == mode &&
        held.projection_type == projection_type && cd::bits_of(m_cache.width) == cd::bits_of(width) &&
        cd::bits_of(m_cache.height) == cd::bits_of(height))
        return m_cache;
    const CameraProperties p = properties();
    std::memcpy(&m_cache.pose, &pose, sizeof pose);
    m_cache.properties = p;
    std::memcpy(&m_cache.eye, &eyes[0], sizeof eyes[0]);
    m_cache.width = width;
    m_cache.height = height;
    m_cache.view = Matrix4x4::inverse(pose);
    m_cache.projection = camera_projection(p, eyes[0], width / height);
    m_cache.valid = true;
    return m_cache;
}

#if defined(__SSE2__)
namespace camera_detail {

// (a + b) + c + d in each lane, the order transform_point adds its products in, so that each lane rounds as it does.
inline __m128 sum_in_order(__m128 a, __m128 b, __m128 c, __m128 d)
{
    return _mm_add_ps(_mm_add_ps(_mm_add_ps(a, b), c), d);
}

} // namespace camera_detail
#endif

Vector3 Camera::world_to_screen(const Vector3 &point, f32 width, f32 height, f32 *depth) const
{
    const f32 in[3] = {point.x, point.y, point.z};
    f32 out[3];
    world_to_screen(in, width, height, out, depth);
    return {out[0], out[1], out[2]};
}

void Camera::world_to_screen(const f32 *point, f32 width, f32 height, f32 *out, f32 *depth) const
{
    const ProjectionCache &cache = projection_cache(width, height);
#if defined(__SSE2__)
    // The scalar steps below in vector lanes, bit for bit. The point's w is 1, so its product is the row itself.
    namespace cd = camera_detail;
    const f32 *view = cache.view.m;
    const __m128 v =
        cd::sum_in_order(_mm_mul_ps(_mm_set1_ps(point[0]), _mm_loadu_ps(view)),
                         _mm_mul_ps(_mm_set1_ps(point[1]), _mm_loadu_ps(view + 4)),
                         _mm_mul_ps(_mm_set1_ps(point[2]), _mm_loadu_ps(view + 8)), _mm_loadu_ps(view + 12));
    // The nudge keeps a point in the camera's plane from dividing by zero. Both candidates are made while the sign is
    // tested; the other lanes add -0, which leaves every value as it is.
    const __m128 ahead = _mm_cmpge_ps(_mm_shuffle_ps(v, v, 0x55), _mm_setzero_ps());
    const __m128 up = _mm_add_ps(v, _mm_setr_ps(-0.0f, 1e-7f, -0.0f, -0.0f));
    const __m128 down = _mm_add_ps(v, _mm_setr_ps(-0.0f, -1e-7f, -0.0f, -0.0f));
    const __m128 n = _mm_or_ps(_mm_and_ps(ahead, up), _mm_andnot_ps(ahead, down));
    const f32 *projection = cache.projection.m;
    const __m128 c = cd::sum_in_order(_mm_mul_ps(_mm_shuffle_ps(n, n, 0x00), _mm_loadu_ps(projection)),
                                      _mm_mul_ps(_mm_shuffle_ps(n, n, 0x55), _mm_loadu_ps(projection + 4)),
                                      _mm_mul_ps(_mm_shuffle_ps(n, n, 0xaa), _mm_loadu_ps(projection + 8)),
                                      _mm_mul_ps(_mm_shuffle_ps(n, n, 0xff), _mm_loadu_ps(projection + 12)));
    const __m128 q = _mm_div_ps(c, _mm_shuffle_ps(c, c, 0xff));
    if (depth)
        *depth = _mm_cvtss_f32(_mm_shuffle_ps(q, q, 0xaa));
    const __m128 screen = _mm_mul_ps(
        _mm_mul_ps(_mm_add_ps(q, _mm_set1_ps(1.0f)), _mm_setr_ps(width, height, 0.0f, 0.0f)), _mm_set1_ps(0.5f));
    _mm_storel_pi(reinterpret_cast<__m64 *>(out), screen);
    out[2] = 0.0f;
#else
    Vector4 v = transform_point({point[0], point[1], point[2], 1.0f}, cache.view);
    // A point in the camera's plane would divide by zero.
    v.y += v.y >= 0.0f ? 1e-7f : -1e-7f;
    const Vector4 c = transform_point(v, cache.projection);
    if (depth)
        *depth = c.z / c.w;
    out[0] = (c.x / c.w + 1.0f) * width * 0.5f;
    out[1] = (c.y / c.w + 1.0f) * height * 0.5f;
    out[2] = 0.0f;
#endif
}

} // namespace ironfern
