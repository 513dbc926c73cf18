// How the application gives its render interface a device: the Direct3D 11 device (over the CPU stand-in), made on
// the render interface's allocator with the application's job manager, and the window functions through which it
// reaches the application's windows. Main thread, at the render interface's construction; the device is then used
// on the renderer thread. Making the device cannot fail here (initialize reports failures later).
#pragma once

#include "render/render_interface.h"

namespace ironfern {

// Sets create_device and upload_texture of setup.
void use_d3d_render_device(RenderInterfaceSetup &setup);

} // namespace ironfern
