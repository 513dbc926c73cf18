// Flow nodes that tell a graph about the running application and one that ends it: the resolution of the largest
// window, the build configuration ("release") and platform ("win32") names, the application's running time, and a
// quit request whose exit code is the node's input truncated toward zero (NaN gives 0, values past the i32 range
// its nearest end). The value nodes are computed when pulled; the quit node acts on any input event. They reach the
// application through the FlowApplication it binds; without one the resolution is 1280 x 720, the time 0 and quit
// requests go nowhere. Main thread only, as every node.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace application_node_types {
inline constexpr u32 WINDOW_RESOLUTION = 0x0fddab7bu;
inline constexpr u32 BUILD_CONFIGURATION = 0x645e24cbu;
inline constexpr u32 PLATFORM_NAME = 0x52d375a4u;
inline constexpr u32 PLATFORM_NAME_ALIAS = 0x4c9111adu;
inline constexpr u32 APPLICATION_TIME = 0xddc0b7beu;
inline constexpr u32 QUIT_APPLICATION = 0x666ffde8u;
} // namespace application_node_types

// What the application offers these nodes; it implements this and binds itself while its flow globals live.
class FlowApplication {
public:
    // The back-buffer size of the window with the largest client area, 1280 x 720 when nothing is known.
    virtual void window_resolution(u32 &out_width, u32 &out_height) = 0;
    // The sum of the frame steps since start-up, in seconds.
    virtual f64 running_time() const = 0;
    // Ends the main loop after the current frame; the run returns the code.
    virtual void request_quit(i32 exit_code) = 0;

protected:
    ~FlowApplication() = default;
};

// Null unbinds.
void bind_flow_application(FlowApplication *application);
// The bound application's window resolution, 1280 x 720 without one: the viewport of the camera nodes.
void flow_window_resolution(u32 &out_width, u32 &out_height);

void register_application_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_application_nodes();

} // namespace ironfern
