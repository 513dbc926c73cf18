// The game-side camera of a unit: the node that places it, its properties (near and far ranges, mode, projection
// type), two eye projection blocks, its name and its script data. The unit makes it from its resource's camera
// template, registers it with the world's RenderWorldProxy (which builds its RenderCamera), releases the script
// references of its data and destroys it. Every change goes to the render side as a camera message in update list 0
// of the world's current state-reflection record; an unregistered camera only stores it.
//
// Camera messages (payload after the type id and handle): 0 the 16 property bytes; 1 eye blocks 0 and 1 (32 bytes
// each); 2 the post-projection transform; 3 u32 eye index, then the eye's local pose.
//
// The queries (projection, inside_frustum, screen_to_world, world_to_screen) answer from the stored fields and the
// node's world matrix in the game-side scene graph (identity without one). Main thread only.
#pragma once

#include "foundation/math_types.h"
#include "foundation/property_blob.h"
#include "foundation/proxy_allocator.h"
#include "render/camera_projection.h"
#include "render/unit_templates.h"
#include "scene/scene_graph.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ironfern {

class StateReflectionStream;

class Camera {
public:
    static constexpr u32 TAG = 0x967d35e4u;

    // A bare camera: zero ranges, mono, perspective, zero eye blocks, no node.
    explicit Camera(Allocator &allocator);
    Camera(Allocator &allocator, const CameraTemplate &camera);
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    // Each stores and posts the properties. Mode and projection type are stored by the script interface, which then
    // calls post_properties.
    void set_near_range(f32 value);
    void set_far_range(f32 value);
    void set_properties(const CameraProperties &value);
    // The range block {near, far, a value levels give as 0, projection type}; mode is not part of it.
    void set_range_settings(f32 near, f32 far, f32 unused, u32 projection);
    // The eye's field of view (radians), its kind made field of view; then both blocks are posted. Eyes other than
    // 0 and 1 are ignored.
    void set_vertical_fov(f32 radians, u32 eye);
    // The eye's extents (left, right, bottom, top) taken as they stand; then both blocks are posted.
    void set_frustum_extents(u32 eye, const f32 (&extents)[4]);
    void post_properties();
    void post_projection();
    // Posted only; the game side keeps neither. An eye index other than 0 or 1 is refused with a warning.
    void set_post_projection_transform(const Matrix4x4 &transform);
    void set_local(const Matrix4x4 &local, u32 eye);

    CameraProperties properties() const { return {near_range, far_range, mode, projection_type}; }
    // The node's world matrix, identity without a scene graph (or for a node it lacks).
    Matrix4x4 world_pose() const;
    // Without the post-projection transform: eye block 0, or in stereo mode the block that covers both eyes.
    Matrix4x4 projection(f32 aspect) const;
    // Whether point lies inside all six planes for a width × height viewport; distance (when given) receives the
    // smallest signed plane distance.
    bool inside_frustum(const Vector3 &point, f32 width, f32 height, f32 *distance = nullptr) const;
    // The world point depth units from the camera along the ray through the screen point (y up); a depth of 0 gives
    // the camera's position.
    Vector3 screen_to_world(const Vector3 &screen, f32 depth, f32 width, f32 height) const;
    // Screen x and y (y up, z 0) and clip depth (when depth is given) of a world point, through eye 0.
    Vector3 world_to_screen(const Vector3 &point, f32 width, f32 height, f32 *depth = nullptr) const;
    // The same from and to plain floats (x, y, z in; x, y, 0 out), for callers that keep the point and the answer in
    // memory of their own, such as script temporaries: nothing is copied between. out may not overlap point.
    // Inline: scripts and flows project points one call at a time.
    void world_to_screen(const f32 *point, f32 width, f32 height, f32 *out, f32 *depth) const;

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    ProxyAllocator allocator;
    const SceneGraph *scene_graph = nullptr;
    u32 node = 0;
    f32 near_range = 0.0f;
    f32 far_range = 0.0f;
    u32 mode = CAMERA_MODE_MONO;
    u32 projection_type = CAMERA_PROJECTION_PERSPECTIVE;
    CameraProjection eyes[2] = {};
    u32 name = 0;
    PropertyBlob data;

private:
    // The view (the pose's inverse) and projection matrices world_to_screen last made, with the inputs they were
    // made from: scripts and flows project many points a frame through a camera that does not move between them, and
    // the inverse and the projection cost several times the two products. The inputs are compared bytewise, so any
    // change to a public field or to the node's world pose remakes them, and the answers are those of a fresh build.
    struct ProjectionCache {
        alignas(16) Matrix4x4 view;
        Matrix4x4 projection;
        Matrix4x4 pose;
        // The bytes from near_range to the end of eyes[0], as the camera held them.
        u8 settings[48];
        f32 width, height;
        bool valid;
    };

    // The data of a new message in update list 0, null while the camera has no record to post to.
    char *post(u32 sub_operation, u32 data_size);
    // The node's world matrix, or identity, where it is kept.
    const Matrix4x4 &pose_in_place() const;
    const ProjectionCache &projection_cache(f32 width, f32 height) const;
    const ProjectionCache &remake_projection_cache(const Matrix4x4 &pose, f32 width, f32 height) const;

    mutable ProjectionCache m_cache = {};
};

inline const Matrix4x4 &Camera::pose_in_place() const
{
    static constexpr Matrix4x4 IDENTITY = Matrix4x4::identity();
    return scene_graph && node < scene_graph->node_count && scene_graph->world ? scene_graph->world[node] : IDENTITY;
}

namespace camera_detail {

// Whether N bytes (a multiple of 16) are equal bit for bit, in vector compares where SSE2 is there.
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

#if defined(__SSE2__)
// (a + b) + c + d in each lane, the order transform_point adds its products in, so that each lane rounds as it does.
inline __m128 sum_in_order(__m128 a, __m128 b, __m128 c, __m128 d)
{
    return _mm_add_ps(_mm_add_ps(_mm_add_ps(a, b), c), d);
}
#endif

} // namespace camera_detail

inline const Camera::ProjectionCache &Camera::projection_cache(f32 width, f32 height) const
{
    // Every input in two vector compares and one of the viewport's size, bit for bit: this runs for every point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(Camera, eyes) + sizeof eyes[0] - offsetof(Camera, near_range) == sizeof m_cache.settings);
#pragma GCC diagnostic pop
    const Matrix4x4 &pose = pose_in_place();
    u64 size, held;
    std::memcpy(&size, &width, 4);
    std::memcpy(reinterpret_cast<u8 *>(&size) + 4, &height, 4);
    std::memcpy(&held, &m_cache.width, 8);
    if (m_cache.valid && size == held && camera_detail::same_bytes<sizeof pose>(&m_cache.pose, &pose) &&
        camera_detail::same_bytes<sizeof m_cache.settings>(m_cache.settings, &near_range))
        return m_cache;
    return remake_projection_cache(pose, width, height);
}

inline void Camera::world_to_screen(const f32 *point, f32 width, f32 height, f32 *out, f32 *depth) const
{
    const ProjectionCache &cache = projection_cache(width, height);
#if defined(__SSE2__)
    // The scalar steps below in vector lanes, bit for bit. The point's w is 1, so its product is the row itself.
    namespace cd = camera_detail;
    const f32 *view = cache.view.m;
    const __m128 v = cd::sum_in_order(_mm_mul_ps(_mm_set1_ps(point[0]), _mm_loadu_ps(view)),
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
