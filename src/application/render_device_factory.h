// How the application gives its render interface a device: the Direct3D 11 device (over the CPU stand-in), made on
// the render interface's allocator with the application's job manager, the window functions through which the
// device and the render interface reach the application's windows, and the device layer's display adapter list.
// Main thread, at the render interface's construction; the device is then used on the renderer thread. Making the
// device cannot fail here (initialize reports failures later). At shutdown, the check that the device stand-in has
// nothing left.
#pragma once

#include "render/render_interface.h"

namespace ironfern {

// Sets create_device, upload_texture, window_functions and enumerate_display_adapters of setup.
void use_d3d_render_device(RenderInterfaceSetup &setup);

// Once the render interface is destroyed: a device or DXGI object still live was never released. Logs "Live render
// objects at exit: none" and answers true, or logs an error followed by the live reports of the devices and of DXGI.
bool report_live_render_objects_at_exit();

} // namespace ironfern
