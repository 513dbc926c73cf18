/*
 * Keeps the renderer's copy of a camera and derives its matrices and culling planes. Updates
 * through apply only store inputs; pose, view, projection and planes follow at the next
 * update_frustum. That call also refreshes the eye matrices which store_last_frame saves, and
 * slice_corners reads the pose and projection it leaves behind.
 */
#include "render/render_camera.h"

#include "foundation/log.h"
#include "render/camera.h"
#include "render/render_scene_graph.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {

RenderCamera::RenderCamera() : RenderObject(RENDER_OBJECT_TYPE_CAMERA) {}

// Only the scene graph's handle is taken here, not a pointer; a camera without a graph gets
// 0xffffffff.
RenderCamera::RenderCamera(const Camera &camera)
    : RenderObject(RENDER_OBJECT_TYPE_CAMERA), node(i32(camera.node)),
      scene_graph_handle(camera.scene_graph ? camera.scene_graph->render_handle : 0xffffffffu),
      near_range(camera.near_range), far_range(camera.far_range), mode(camera.mode),
      projection_type(camera.projection_type)
{
    eye_blocks[0] = camera.eyes[0];
    eye_blocks[1] = camera.eyes[1];
}

RenderCamera::RenderCamera(u32 projection_type_, f32 near_range_, f32 far_range_, const CameraProjection &eye_block,
                           const Matrix4x4 &pose_)
    : RenderObject(RENDER_OBJECT_TYPE_CAMERA), near_range(near_range_), far_range(far_range_),
      projection_type(projection_type_), pose(pose_)
{
    // Only the first eye block is filled, which is the one mono mode projects with.
    eye_blocks[0] = eye_block;
}

void RenderCamera::apply(u32 sub_operation, const void *payload)
{
    // Skips the payload's first 8 bytes. The cases below copy with memcpy, so the data may be
    // unaligned.
    const char *data = static_cast<const char *>(payload) + 8;
    switch (sub_operation) {
    case SET_PROPERTIES: {
        CameraProperties p;
        std::memcpy(&p, data, sizeof p);
        near_range = p.near_range;
        far_range = p.far_range;
        mode = p.mode;
        projection_type = p.projection_type;
        break;
    }
    case SET_PROJECTION:
        // Copies the blocks of both eyes, so the payload must hold two even for a mono camera.
        std::memcpy(eye_blocks, data, sizeof eye_blocks);
        break;
    case SET_POST_PROJECTION_TRANSFORM:
        std::memcpy(post_projection.m, data, sizeof post_projection.m);
        break;
    case SET_LOCAL: {
        u32 eye;
        std::memcpy(&eye, data, 4);
        // Scripts choose the index; only the two eyes exist.
        if (eye < 2)
            std::memcpy(eyes[eye].local.m, data + 4, sizeof eyes[eye].local.m);
        break;
    }
    default:
        break;
    }
}

void RenderCamera::update_frustum(f32 width_, f32 height_, f32 aspect_)
{
    // An aspect of -1 or NaN means the viewport's own: 1920 x 1080 gives about 1.78.
    const f32 a = (aspect_ == -1.0f || std::isnan(aspect_)) ? width_ / height_ : aspect_;
    // Returns before any matrix or size is written, so the previous frustum stays consistent. It
    // also catches the infinity or NaN that a zero height gives in the division above.
    if (!std::isfinite(width_) || !std::isfinite(height_) || !std::isfinite(a) || width_ == 0.0f ||
        height_ == 0.0f || a == 0.0f) {
        if (!m_warned)
            log_warning("Camera", format_message("Viewport of %g x %g with aspect %g has no frustum; the camera keeps "
                                                 "its previous one",
                                                 double(width_), double(height_), double(aspect_)));
        m_warned = true;
        return;
    }
    width = width_;
    height = height_;
    aspect = a;
    // Without a node, a graph or an index in range, the pose keeps its present value.
    if (node != -1 && scene_graph && u32(node) < scene_graph->current.size())
        pose = scene_graph->current[u32(node)];

    const CameraProperties props = properties();
    if (mode == CAMERA_MODE_MONO) {
        projection = camera_projection(props, eye_blocks[0], aspect);
    } else if (mode == CAMERA_MODE_STEREO) {
        for (int i = 0; i < 2; ++i) {
            RenderCameraEye &eye = eyes[i];
            eye.world = matrix_product(eye.local, pose);
            eye.view = Matrix4x4::inverse(eye.world);
            // The eye projections take the post-projection transform here, while the combined one
            // takes it after the branches, so each gets it once.
            eye.projection = matrix_product(camera_projection(props, eye_blocks[i], aspect), post_projection);
        }
        projection = camera_projection(props, stereo_block(props, eye_blocks, 2, aspect), aspect);
        const f32 dx = eyes[0].world.m[12] - eyes[1].world.m[12];
        const f32 dy = eyes[0].world.m[13] - eyes[1].world.m[13];
        const f32 dz = eyes[0].world.m[14] - eyes[1].world.m[14];
        // Shifts the combined pose against its second row by half the eye distance times the
        // horizontal scale: eyes 0.064 apart with m[0] at 1 give 0.032. It needs m[0] from before
        // the post-projection transform, and must come before the view and planes, which are built
        // from the shifted pose.
        const f32 k = -std::sqrt(dx * dx + dy * dy + dz * dz) * 0.5f * projection.m[0];
        for (int c = 0; c < 3; ++c)
            pose.m[12 + c] += k * pose.m[4 + c];
    }
    view = Matrix4x4::inverse(pose);
    projection = matrix_product(projection, post_projection);
    frustum_planes(matrix_product(view, projection), planes);
    // Lets code that reads the first eye work in mono too; the second eye keeps its old matrices.
    if (mode == CAMERA_MODE_MONO) {
        eyes[0].world = pose;
        eyes[0].view = view;
        eyes[0].projection = projection;
    }
}

void RenderCamera::store_last_frame()
{
    // Call this before the next update_frustum, or the saved matrices will equal the current ones.
    for (RenderCameraEye &eye : eyes) {
        eye.last_view = eye.view;
        eye.last_projection = eye.projection;
    }
}

void RenderCamera::slice_corners(Vector3 (&out)[8], const RenderCamera &camera, f32 from, f32 to, bool to_world)
{
    // The limits of -1 to 1 take the full width and height of the view. In stereo the pose is the
    // shifted one, so the slice covers the combined frustum rather than one eye's.
    frustum_corners(out, camera.near_range, camera.far_range, camera.pose, camera.projection, -1.0f, 1.0f, -1.0f,
                    1.0f, from, to, to_world);
}

} // namespace ironfern
