// What the running application offers the C API and the script modules that plug-ins and scripts call: its worlds,
// its clock, its resources, its render interface and the facts of its build. The application implements it and binds
// itself with bind_application_c_api. Main thread only.
#pragma once

#include "foundation/const_config_value.h"
#include "foundation/types.h"
#include "world/world_config.h"

namespace ironfern {

class FileSystem;
class LuaEnvironment;
class PackageOpener;
class PropertyBlob;
class RenderInterface;
class ResourceManager;
class ResourcePackageGroup;
class UserSettings;
class Window;
class World;

class ApplicationHost {
public:
    virtual WorldConfig default_world_config() const = 0;
    // The default config with the sound and surface settings applied, then the script's new-world arguments.
    virtual WorldConfig new_world_config(const f64 *arguments, u32 count) const = 0;
    virtual LuaEnvironment *script_environment() = 0;
    // The script module binds its Lua state here, and unbinds it (null) when the state closes.
    virtual void set_script_environment(LuaEnvironment *environment) = 0;
    // A world made with config (null: default_world_config()) in environment.
    virtual World *create_world(LuaEnvironment *environment, const WorldConfig *config) = 0;
    virtual void destroy_world(World *world) = 0;
    virtual u32 world_count() const = 0;
    virtual World *world(u32 i) const = 0;
    // The swap chain the window draws into.
    virtual i32 swap_chain_of_window(const Window *window) const = 0;
    // Null while rendering is off.
    virtual RenderInterface *render_interface() = 0;
    // Ends the run with code after the current frame.
    virtual void request_exit(i32 code) = 0;
    virtual const void *settings_blob() const = 0;
    // The root of the compiled settings (nil without any).
    virtual ConstConfigValue settings_root() const = 0;
    // Null when the settings name no user settings file.
    virtual UserSettings *user_settings() = 0;
    // Applies the user settings to the running application; writes them back to their file (false: not written).
    virtual void apply_user_settings() = 0;
    virtual bool save_user_settings() = 0;
    // The data scripts keep for the whole run.
    virtual PropertyBlob &application_data() = 0;
    virtual ResourceManager *resource_manager() = 0;
    // The group whose packages are updated every frame; the file systems packages find their bundles in (null:
    // none) and what opens a package's bundles.
    virtual ResourcePackageGroup *package_group() = 0;
    virtual FileSystem *bundle_file_system() = 0;
    virtual FileSystem *url_file_system() = 0;
    virtual PackageOpener *package_opener() = 0;
    // The step the game's update was handed this frame.
    virtual f32 game_step() const = 0;
    // Seconds of the last frame, and since launch.
    virtual f32 frame_time() const = 0;
    virtual f64 total_time() const = 0;
    // The source revision the program was built from (may be empty), and the process's system report.
    virtual const char *build_revision() const = 0;
    virtual const char *system_report() const = 0;
    // The editor session the process was started for (0 outside the editor).
    virtual i32 session_id() const = 0;
    // The time-step policy's keywords: why the numbers cannot be taken (null: they can), and applying them. Checking
    // apart from applying lets a script call with several keywords be refused whole.
    virtual const char *time_step_keyword_problem(const char *keyword, const f64 *numbers, u32 count) const = 0;
    virtual void apply_time_step_keyword(const char *keyword, const f64 *numbers, u32 count) = 0;

protected:
    ~ApplicationHost() = default;
};

} // namespace ironfern
