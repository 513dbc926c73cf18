// The render side of a camera: its properties and eye projection blocks as its messages left them, and per view the
// pose, view and projection matrices and the six world-space frustum planes that update_frustum rebuilds for the
// viewport's size, read by culling, the render kernels, the shared constant buffers and the shadow modifiers. A unit
// camera's is made by RenderWorldProxy::create_camera and placed by a node of its unit's render-side scene graph,
// which the render world resolves at creation; temporary ones (shadow views, frustum tests, the present pass) are
// built from explicit parameters with a pose of their own.
//
// Renderer thread (or a job that owns a temporary camera): messages and update_frustum change it before the render
// jobs of a view start; during them it is only read.
#pragma once

#include "foundation/math_types.h"
#include "render/camera_projection.h"
#include "render/render_object.h"

namespace ironfern {

class Camera;
class RenderSceneGraph;

// One eye's matrices, in the row-vector convention.
struct RenderCameraEye {
    Matrix4x4 world = Matrix4x4::identity(); // the eye's pose
    Matrix4x4 view = Matrix4x4::identity();
    Matrix4x4 projection = Matrix4x4::identity();
    Matrix4x4 last_view = Matrix4x4::identity(); // of the previous frame
    Matrix4x4 last_projection = Matrix4x4::identity();
    Matrix4x4 local = Matrix4x4::identity(); // relative to the camera
};

class RenderCamera final : public RenderObject {
public:
    static constexpr u32 MODE_STEREO = CAMERA_MODE_STEREO;
    // Sub-operations of camera messages.
    static constexpr u32 SET_PROPERTIES = 0;
    static constexpr u32 SET_PROJECTION = 1;
    static constexpr u32 SET_POST_PROJECTION_TRANSFORM = 2;
    static constexpr u32 SET_LOCAL = 3;

    // Mono, perspective, zero ranges, posed at the origin by itself.
    RenderCamera();
    // A unit camera: node, scene-graph handle, properties and both eye blocks from the game-side camera.
    explicit RenderCamera(const Camera &camera);
    // A temporary camera: mono, posed by pose, eye block 1 zero.
    RenderCamera(u32 projection_type_, f32 near_range_, f32 far_range_, const CameraProjection &eye_block,
                 const Matrix4x4 &pose_);

    // 0: properties; 1: both eye blocks; 2: the post-projection transform; 3: one eye's local pose (eyes other than
    // 0 and 1 are ignored). payload starts at the message's type id.
    void apply(u32 sub_operation, const void *payload) override;

    // Pose (from the node, when there is one), view, projection and planes for a viewport of width × height; an
    // aspect of -1 (or NaN) is width / height. A zero or non-finite size or aspect would give meaningless planes:
    // the previous ones are kept and the first such call warns.
    void update_frustum(f32 width_, f32 height_, f32 aspect_);
    // The eye views and projections become last frame's.
    void store_last_frame();

    bool is_stereo() const { return mode == MODE_STEREO; }
    // 2 for a stereo camera when the caller asks for stereo, else 1.
    u32 view_count(bool stereo_requested) const { return is_stereo() && stereo_requested ? 2 : 1; }
    // True when the camera is in stereo mode (the device's stereo mode is not consulted here).
    static bool is_stereo(const RenderCamera *camera, u32) { return camera && camera->is_stereo(); }
    // 2 in stereo, else 1.
    static u32 view_count(const RenderCamera *camera, u32) { return camera ? camera->view_count(true) : 1; }

    // The corners of the depth slice from near + from to near + to of the camera's whole clip rectangle, as
    // frustum_corners.
    static void slice_corners(Vector3 (&out)[8], const RenderCamera &camera, f32 from, f32 to, bool to_world);

    CameraProperties properties() const { return {near_range, far_range, mode, projection_type}; }

    i32 node = -1;
    u32 scene_graph_handle = 0xffffffffu;
    // Resolved by the render world when the camera is created.
    const RenderSceneGraph *scene_graph = nullptr;
    f32 near_range = 0.0f;
    f32 far_range = 0.0f;
    u32 mode = CAMERA_MODE_MONO;
    u32 projection_type = CAMERA_PROJECTION_PERSPECTIVE;
    CameraProjection eye_blocks[2] = {};
    Matrix4x4 pose = Matrix4x4::identity();
    Matrix4x4 view = Matrix4x4::identity();
    Matrix4x4 projection = Matrix4x4::identity();
    // Near, far, left, right, bottom, top, normals pointing inwards.
    FrustumPlane planes[6] = {};
    RenderCameraEye eyes[2]; // left, then right; a mono camera uses the first
    f32 aspect = 1.0f;
    f32 width = 0.0f;
    f32 height = 0.0f;
    Matrix4x4 post_projection = Matrix4x4::identity();
    f32 viewport[6] = {0, 0, 1, 1, 0, 1};

private:
    bool m_warned = false;
};

} // namespace ironfern
