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

namespace ironfern {

class SceneGraph;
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
        Matrix4x4 pose;
        CameraProperties properties;
        CameraProjection eye;
        f32 width, height;
        bool valid;
        Matrix4x4 view;
        Matrix4x4 projection;
    };

    // The data of a new message in update list 0, null while the camera has no record to post to.
    char *post(u32 sub_operation, u32 data_size);
    const ProjectionCache &projection_cache(f32 width, f32 height) const;

    mutable ProjectionCache m_cache = {};
};

} // namespace ironfern
