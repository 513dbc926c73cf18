// The render side of a camera as the generator runs read it before the render world is built: its mode (1: stereo),
// its view and projection matrices and its viewport, and per eye the matrices the shared constant buffers are filled
// from once per view. The render world's camera that replaces this keeps these names. Renderer thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

// One eye's matrices, in the row-vector convention.
struct RenderCameraEye {
    Matrix4x4 world = Matrix4x4::identity(); // the camera's pose
    Matrix4x4 view = Matrix4x4::identity();
    Matrix4x4 projection = Matrix4x4::identity();
    Matrix4x4 last_view = Matrix4x4::identity(); // of the previous frame
    Matrix4x4 last_projection = Matrix4x4::identity();
};

struct RenderCamera {
    static constexpr u32 MODE_STEREO = 1;

    RenderCamera() = default;
    // The projection's parameters are kept; its matrices stay identity until render cameras are built.
    RenderCamera(u32 projection_type_, f32 near_range_, f32 far_range_, const f32 (&projection_block_)[4],
                 const Matrix4x4 &pose_)
        : view(pose_), projection_type(projection_type_), near_range(near_range_), far_range(far_range_)
    {
        for (int i = 0; i < 4; ++i)
            projection_block[i] = projection_block_[i];
    }

    // True when the camera is in stereo mode (the device's stereo mode is not consulted here).
    static bool is_stereo(const RenderCamera *camera, u32) { return camera && camera->mode == MODE_STEREO; }
    // 2 in stereo, else 1.
    static u32 view_count(const RenderCamera *camera, u32 device_stereo_mode)
    {
        return is_stereo(camera, device_stereo_mode) ? 2 : 1;
    }

    u32 mode = 0;
    Matrix4x4 view = Matrix4x4::identity();
    Matrix4x4 projection = Matrix4x4::identity();
    f32 viewport[6] = {0, 0, 1, 1, 0, 1};
    u32 projection_type = 0;
    f32 near_range = 0.0f;
    f32 far_range = 0.0f;
    f32 projection_block[4] = {};
    RenderCameraEye eyes[2]; // left, then right; a mono camera uses the first
};

} // namespace ironfern
