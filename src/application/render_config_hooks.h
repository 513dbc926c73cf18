// What the application hands its render interface for loading the render configuration and applying the display
// settings: its package loading (extension packages load and flush at once) and the window layer's operations on
// its windows (display outputs are the window system's displays). Main thread.
#pragma once

#include "render/render_config_loader.h"
#include "render/renderer_user_settings.h"

namespace ironfern {

class Application;

RenderPackageFunctions render_package_functions(Application &application);
RendererWindowFunctions renderer_window_functions(Application &application);

} // namespace ironfern
