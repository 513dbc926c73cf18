// The graphics adapters of the machine as the render device sees them, for the system report: each adapter's
// description (UTF-8) and the highest Direct3D feature level a device on it reaches, read through a DXGI factory of
// its own. False when no factory can be made. It keeps no state; call it on the main thread, as the factory may ask
// the window system for its displays.
#pragma once

#include <cstdint>

namespace ironfern {

struct GraphicsAdapterInfo {
    char description[256];
    // 1 for feature level 11.1, 2 for 11.0, 3 for 10.1, 4 for 10.0, 5 for 9.3, 6 for 9.2, 7 for 9.1; 0 when no
    // device could be created on the adapter.
    std::int32_t level_index;
};

using GraphicsAdapterVisitor = void (*)(const GraphicsAdapterInfo &adapter, void *user);

// False when the adapters cannot be enumerated.
bool visit_graphics_adapters(GraphicsAdapterVisitor visit, void *user);

} // namespace ironfern
