// How the application gives its render interface a device: the Direct3D 11 device (over the CPU stand-in), made on
// the render interface's allocator with the application's job manager, the window functions through which the
// device and the render interface reach the application's windows, and the device layer's display adapter list.
// Main thread, at the render interface's construction; the device is then used on the renderer thread. Making the
// device cannot fail here (initialize reports failures later).
#pragma once

#include "render/render_interface.h"

namespace ironfern {

// Sets create_device, upload_texture, window_functions and enumerate_display_adapters of setup.
void use_d3d_render_device(RenderInterfaceSetup &setup);

} // namespace ironfern
