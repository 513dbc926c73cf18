// The Application entries of the C API: one implementation of each application operation, shared by the script
// bindings (the Application script module) and native plug-ins. They act on the application bound with
// bind_application_c_api (the running one, through the ApplicationHost it implements); with none bound they answer
// null, 0 or the empty text and change nothing. Main thread only. Texts returned are constant or live as long as the
// Application.
//   ApplicationArgv *argv = ...;  u32 needed = application_c_api_argv(argv, size);  // again with needed bytes
#pragma once

#include "foundation/types.h"

namespace ironfern {

class ApplicationHost;
class Camera;
class ShadingEnvironment;
class Viewport;
class Window;
class World;
struct WorldConfig;

void bind_application_c_api(ApplicationHost *application);
ApplicationHost *application_c_api_application();

// The head of the caller's buffer that application_c_api_argv fills: count arguments, whose pointers follow the
// head and point at NUL-terminated texts after the pointers, all inside the buffer.
struct ApplicationArgv {
    u32 count;
    char **arguments;
};

// Fills the buffer of size bytes with as many of the process's arguments (program first) as fit, each costing its
// length + 1 + 8 bytes after the head; answers the bytes that all of them need, head included.
u32 application_c_api_argv(ApplicationArgv *out, u32 size);
const char *application_c_api_build();
// The 40 hexadecimal digits of the source revision the program was built from (zeros when it had none).
const char *application_c_api_build_identifier();
const char *application_c_api_platform();
const char *application_c_api_sysinfo();
// Flags and surface properties cleared, the physics fields from the application's world defaults.
void application_c_api_default_world_config(WorldConfig *config);
// The application's defaults when config is null.
World *application_c_api_new_world(const WorldConfig *config);
void application_c_api_release_world(World *world);
u32 application_c_api_num_worlds();
// Null for an index past the list.
World *application_c_api_world(u32 index);
// The world rendered last (by time since launch), the one with more units when two tie, the earlier on a full
// tie; a world never rendered counts time 0 and wins only by having units. Null when none qualifies.
World *application_c_api_main_world();
// Remembers the camera pose and the time of this render in the world, has the render interface build the world's
// frame and draws the view (camera, shading environment and viewport by their render handles) into the window's swap
// chain (0 without a window). The pose is the camera node's world matrix; without a camera the stored pose is left
// as it was and the view is drawn with the default camera.
void application_c_api_render_world(World *world, Camera *camera, ShadingEnvironment *shading_environment,
                                    Viewport *viewport, Window *window);
// Logs "C API signals application exit." and ends the run with code after the current frame.
void application_c_api_quit(i32 code);
const void *application_c_api_settings();
f64 application_c_api_time_since_launch();

// The rule of application_c_api_main_world over plain lists: the index of the chosen world, -1 for none.
i32 choose_main_world(const f64 *last_render_times, const u32 *unit_counts, u32 count);

} // namespace ironfern
