// What loading the render configuration needs from outside the renderer: the application's package loading (the
// extensions' packages are loaded by name and released by the unload) and the settings' choice of configuration.
// The render interface keeps a copy of the functions from its construction; they run on the main thread.
// Without a loading function no extension package is loaded (extensions already loaded still apply).
#pragma once

#include "foundation/const_config_value.h"

namespace ironfern {

struct RenderPackageFunctions {
    void *user_data = nullptr;
    // A package loaded (and flushed) by name; the handle goes back to unload. Null when none could be made.
    void *(*load)(void *user_data, u64 name, const char *name_text) = nullptr;
    void (*unload)(void *user_data, void *package) = nullptr;
};

// The configuration the settings choose: "win32" -> "render_config" when it is a string, else the root's
// "render_config"; "" when neither is.
const char *chosen_render_config_name(ConstConfigValue settings_root);

} // namespace ironfern
