// What the application hands the render device's initialize: the adapter and the fullscreen output to use,
// multisampling of swap-chain buffers, the debug layer, vsync, the multi-GPU switch and the lowest feature level the
// game accepts. Filled from the settings' "win32" -> "renderer" object (user settings override "adapter_index",
// "fullscreen_output" and "vsync"). Plain data: any thread, no ownership.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct RenderDeviceSettings {
    i32 adapter_index = 0;
    i32 fullscreen_output = 0;
    i32 sample_count = 1;
    i32 sample_quality = 0;
    bool d3d_debug = false;
    bool vsync = false;
    bool disable_implicit_sli = false;
    i32 minimum_feature_level = 0xA000;
};

} // namespace ironfern
