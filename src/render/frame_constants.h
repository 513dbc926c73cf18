// What one rendered view gives the shared constant buffers: the device (its stereo mode and, in the VR SLI mode, a
// context per GPU), the camera, the back buffer's size, the frame's time and number, and the view's rectangle as
// fractions of the back buffer. Built by whoever renders the view, on the renderer thread, and read during the call
// it is passed to.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderDevice;
class RenderCamera;

struct FrameConstants {
    RenderDevice *device = nullptr;
    const RenderCamera *camera = nullptr;
    f32 back_buffer_width = 0.0f;
    f32 back_buffer_height = 0.0f;
    f32 time = 0.0f;
    f32 delta_time = 0.0f;
    u32 frame_number = 0;
    f32 viewport[4] = {0.0f, 0.0f, 1.0f, 1.0f}; // x, y, width, height
};

} // namespace ironfern
