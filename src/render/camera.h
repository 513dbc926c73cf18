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
    // The same through the matrices an earlier call made, for callers whose fastest path must not call out: when
    // nothing they were made from has changed since, the answer goes where place() points (x, y, 0) and the depth to
    // depth, and the answer is true. False, nothing written, when the matrices must be made again (as the call above
    // does) or place() answers null. The point is projected before the matrices are checked, so that its latency
    // overlaps the check.
    template <class Place>
    bool world_to_screen_kept(const f32 *point, f32 width, f32 height, Place &&place, f32 &depth) const;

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
    // What world_to_screen projects through, with the inputs it was made from: scripts and flows project many points
    // a frame through a camera that does not move between them, and the inverse and the projection cost several times
    // the projection of a point. The inputs are compared bytewise, so any change to a public field or to the node's
    // world pose remakes it, and the answers are those of a fresh build.
    //
    // A point is projected in one product, p × view_projection, with the view's forward coordinate of p (the pose's
    // inverse, column y) made alongside: the forward coordinate is pushed 1e-7 away from 0, so that a point in the
    // camera's plane does not divide by zero, and through the projection that push is ± nudge. Doing both steps as one
    // keeps the second product off the path from the point to its answer. The projection's x and y columns are
    // scaled to half the viewport first, so the division leaves only the offset to the screen's centre to add; the
    // answer differs from the two steps only in rounding, and a point whose projected x or y is exactly 0 lands on
    // the centre exactly.
    struct ProjectionCache {
        // inverse(pose) × projection, the projection's x and y columns times half the width and half the height; each
        // element worked out in double from the two and rounded once.
        alignas(16) Matrix4x4 view_projection;
        // Column y of inverse(pose), each element in all four lanes.
        f32 forward[4][4];
        // Column w of view_projection, each element in all four lanes.
        f32 w_column[4][4];
        // 1e-7 × row y of that scaled projection.
        f32 nudge[4];
        // Added to the quotient: half the viewport's width and height (the centre), then -0 (which leaves the depth as
        // it is, even a -0) and 0.
        f32 centre[4];
        // |nudge| × 2^25 per lane: where the product is larger in magnitude the push is less than half an ulp of it
        // and leaves it as it is. -1 in the screen lanes without a push (adding 0 changes only the sign of a 0
        // there, which the screen answer does not show).
        f32 push_limit[4];
        Matrix4x4 pose;
        // The bytes from near_range to the end of eyes[0], as the camera held them.
        u8 settings[48];
        f32 width, height;
        bool valid;
        // Column w of view_projection is column y of inverse(pose) bit for bit (a perspective projection's): the
        // product's w is then the forward coordinate itself, and forward is not needed.
        bool w_is_forward;
    };
    // The data of a new message in update list 0, null while the camera has no record to post to.
    char *post(u32 sub_operation, u32 data_size);
    // The node's world matrix, or identity, where it is kept.
    const Matrix4x4 &pose_in_place() const;
    const ProjectionCache &projection_cache(f32 width, f32 height) const;
    // The cache when it was made from the camera, pose and viewport as they are now; null otherwise.
    const ProjectionCache *kept_projection(const Matrix4x4 &pose, f32 width, f32 height) const;
    // Screen x, y (lanes 0, 1) and the depth (lane 2) of a point; lane 3 holds nothing of use.
    static Vector4 project(const ProjectionCache &cache, const f32 *point);
    const ProjectionCache &remake_projection_cache(const Matrix4x4 &pose, f32 width, f32 height) const;

    mutable ProjectionCache m_cache = {};
};

inline const Matrix4x4 &Camera::pose_in_place() const
{
    static constexpr Matrix4x4 IDENTITY = Matrix4x4::identity();
    return scene_graph && node < scene_graph->node_count && scene_graph->world ? scene_graph->world[node] : IDENTITY;
}

namespace camera_detail {

// Whether N bytes (a multiple of 16) are equal bit for bit, in vector compares where SSE2 is there; b 16-byte aligned.
template <size_t N> bool same_bytes(const void *a, const void *b)
{
    static_assert(N % 16 == 0);
#if defined(__SSE2__)
    const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
    __m128i equal = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x)),
                                    _mm_load_si128(reinterpret_cast<const __m128i *>(y)));
    for (size_t i = 16; i < N; i += 16)
        equal = _mm_and_si128(equal, _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i)),
                                                     _mm_load_si128(reinterpret_cast<const __m128i *>(y + i))));
    return _mm_movemask_epi8(equal) == 0xffff;
#else
    return std::memcmp(a, b, N) == 0;
#endif
}

} // namespace camera_detail

inline const Camera::ProjectionCache *Camera::kept_projection(const Matrix4x4 &pose, f32 width, f32 height) const
{
    // Every input in two vector compares and one of the viewport's size, bit for bit: this runs for every point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(Camera, eyes) + sizeof eyes[0] - offsetof(Camera, near_range) == sizeof m_cache.settings);
    static_assert(offsetof(ProjectionCache, pose) % 16 == 0 && offsetof(ProjectionCache, settings) % 16 == 0);
#pragma GCC diagnostic pop
    u64 size, held;
    std::memcpy(&size, &width, 4);
    std::memcpy(reinterpret_cast<u8 *>(&size) + 4, &height, 4);
    std::memcpy(&held, &m_cache.width, 8);
    if (m_cache.valid && size == held && camera_detail::same_bytes<sizeof pose>(&pose, &m_cache.pose) &&
        camera_detail::same_bytes<sizeof m_cache.settings>(&near_range, m_cache.settings))
        return &m_cache;
    return nullptr;
}

inline const Camera::ProjectionCache &Camera::projection_cache(f32 width, f32 height) const
{
    const Matrix4x4 &pose = pose_in_place();
    if (const ProjectionCache *kept = kept_projection(pose, width, height))
        return *kept;
    return remake_projection_cache(pose, width, height);
}

inline Vector4 Camera::project(const ProjectionCache &cache, const f32 *point)
{
#if defined(__SSE2__)
    // The product and the forward coordinate each sum their four terms in pairs, in the same order: for a perspective
    // projection the clip w is then the forward coordinate bit for bit (w_is_forward), and the push never leaves it
    // 0.
    const __m128 x = _mm_set1_ps(point[0]), y = _mm_set1_ps(point[1]), z = _mm_set1_ps(point[2]);
    const f32 *m = cache.view_projection.m;
    const __m128 c = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, _mm_load_ps(m)), _mm_mul_ps(y, _mm_load_ps(m + 4))),
                                _mm_add_ps(_mm_mul_ps(z, _mm_load_ps(m + 8)), _mm_load_ps(m + 12)));
    // The product's w in every lane, summed as lane w of the product is: the division does not wait for a shuffle.
    const f32 *n = cache.w_column[0];
    __m128 w = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, _mm_load_ps(n)), _mm_mul_ps(y, _mm_load_ps(n + 4))),
                          _mm_add_ps(_mm_mul_ps(z, _mm_load_ps(n + 8)), _mm_load_ps(n + 12)));
    // Most points lie far enough from the camera's plane that the push rounds away in every lane: the division
    // then takes the product as it is, without waiting for the push or its sign (a branch, not data).
    __m128 pushed = c;
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), c);
    if (_mm_movemask_ps(_mm_cmplt_ps(_mm_load_ps(cache.push_limit), magnitude)) != 0xf) {
        const f32 *f = cache.forward[0];
        const f32 forward = cache.w_is_forward ? _mm_cvtss_f32(w)
                                               : (point[0] * f[0] + point[1] * f[4]) + (point[2] * f[8] + f[12]);
        // A NaN forward coordinate takes the push down, as a failed "forward >= 0" does.
        const __m128 nudge = _mm_load_ps(cache.nudge), nudge_w = _mm_set1_ps(cache.nudge[3]);
        pushed = forward >= 0.0f ? _mm_add_ps(c, nudge) : _mm_sub_ps(c, nudge);
        w = forward >= 0.0f ? _mm_add_ps(w, nudge_w) : _mm_sub_ps(w, nudge_w);
    }
    // The quotient's x and y are already in half viewports: adding the centre makes the screen point.
    __m128 answer = _mm_add_ps(_mm_div_ps(pushed, w), _mm_load_ps(cache.centre));
    // Made here, not sunk past the checks that follow a caller's projection: the checks then run in its shadow.
    asm volatile("" : "+x"(answer));
    Vector4 out;
    _mm_storeu_ps(&out.x, answer);
    return out;
#else
    const f32 *m = cache.view_projection.m;
    const f32 *f = cache.forward[0];
    const f32 forward = (point[0] * f[0] + point[1] * f[4]) + (point[2] * f[8] + f[12]);
    const f32 sign = forward >= 0.0f ? 1.0f : -1.0f;
    f32 c[4];
    for (int i = 0; i < 4; ++i)
        c[i] = ((point[0] * m[i] + point[1] * m[4 + i]) + (point[2] * m[8 + i] + m[12 + i])) + sign * cache.nudge[i];
    return {c[0] / c[3] + cache.centre[0], c[1] / c[3] + cache.centre[1], c[2] / c[3], 0.0f};
#endif
}

inline void Camera::world_to_screen(const f32 *point, f32 width, f32 height, f32 *out, f32 *depth) const
{
    const Vector4 screen = project(projection_cache(width, height), point);
    out[0] = screen.x;
    out[1] = screen.y;
    out[2] = 0.0f;
    if (depth)
        *depth = screen.z;
}

template <class Place>
bool Camera::world_to_screen_kept(const f32 *point, f32 width, f32 height, Place &&place, f32 &depth) const
{
    const Vector4 screen = project(m_cache, point);
    f32 *out;
    if (!kept_projection(pose_in_place(), width, height) || !(out = place()))
        return false;
    out[0] = screen.x;
    out[1] = screen.y;
    out[2] = 0.0f;
    depth = screen.z;
    return true;
}

} // namespace ironfern
