// Every read the engine makes of the compiled settings and the user settings at start-up, for the settings targets:
// the results are touched so that each value is really read. One thread.
#pragma once

#include "application/applied_settings.h"
#include "foundation/config_value.h"
#include "foundation/const_config_value.h"

#include <cstring>

namespace ironfern::fuzz {

inline void read_applied_settings(ConstConfigValue root, const ConfigValue &user)
{
    volatile size_t sink = 0;
    read_world_physics_defaults(root);
    read_physics_sdk_config(root);
    RenderDeviceSettings device = read_render_device_settings(root, user);
    sink = sink + size_t(device.adapter_index) + size_t(device.fullscreen_output);
    sink = sink + size_t(read_aspect_ratio(root, user) > 0);
    read_main_window_mode(root, user);
    i32 width = -1, height = -1;
    read_main_window_size(root, user, 1920, 1080, width, height);
    i32 window_width = 0, window_height = 0;
    read_window_size(root, 1280, 720, window_width, window_height);
    sink = sink + size_t(width) + size_t(height) + size_t(window_width) + size_t(window_height);
    read_swap_chain_fullscreen(root, user);
    for (const char *text : {read_render_config_name(root), read_window_name(root), read_master_sound_name(root),
                             read_physics_properties_name(root)})
        sink = sink + (text ? std::strlen(text) : 0);
    read_autoload(root, true);
    read_error_levels(root);
}

} // namespace ironfern::fuzz
