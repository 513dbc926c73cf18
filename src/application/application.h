// The Application: the one object that owns every engine service for a run. run() starts the services in a fixed
// order from the options and settings, boots the game once the start-up packages are in (at once, or from the
// frame with "--init-deferred"), calls update() (the frame) until it answers false and returns the exit code;
// destruction shuts the services down in reverse, the game object first. Services that are not built yet are the
// stand-ins in their own folders (rendering off, no input devices, no physics, no sound device, no network).
// Main thread only; not copied. Failure: bad or missing settings, data or boot package end the process through the
// fatal error box (exit code 1); a missing non-boot package is a warning and loads empty.
//   Application app(options, make_game);  i32 code = app.run();   // destroy app to shut down
#pragma once

#include "application/frame_report.h"
#include "application/game.h"
#include "application/time_step_policy.h"
#include "application/window_list.h"
#include "flow_nodes/application_nodes.h"
#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/id_string.h"
#include "foundation/proxy_allocator.h"
#include "plugin/application_host.h"
#include "resource/resource_package.h"
#include "world/world_config.h"

namespace ironfern {

class ApplicationOptions;
class DataComponent;
class DebugNameComponent;
class EntityComponentRegistry;
class ExplodedDatabase;
class FileQueue;
class FileSystem;
class HttpClient;
class InputManager;
class JobManager;
class LuaEnvironment;
class ModManager;
class Network;
class PackageOpener;
class PhysicsSdk;
class PropertyBlob;
class RenderInterface;
class ResourceLoader;
class ResourceManager;
class ResourcePackageGroup;
class SonellaSystem;
class ThreadPool;
class ThreadRegistry;
class UserSettings;
class Window;
class WindowBackend;
class World;

// Called as each service is made (created true) and taken down (created false), with the service's name.
using ApplicationTraceFunction = void (*)(void *user, const char *service, bool created);

class Application final : public ApplicationHost, public FlowApplication {
public:
    // Pre-boot frames advance the packages for at most this long.
    static constexpr f64 LOADING_BUDGET_SECONDS = 0.01;

    // Builds the four allocators and sets every field; touches no other subsystem. options must outlive the object.
    Application(const ApplicationOptions &options, GameFactory game_factory);
    // Shutdown: every service that was started, in reverse order, the game object first.
    ~Application();
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    // initialise(), then update() until it answers false; the exit code.
    i32 run();
    // The start-up steps; boots too unless the options defer it. Once.
    void initialise();
    // One frame; false when the run is over.
    bool update();
    // Once: physics properties, the sound system, the game's init.
    void boot();

    // Ends the run after the current frame with code (scripts, the C API, an embedding host).
    void request_exit(i32 code) override;
    // What flow graphs read and ask of the application: the largest window's resolution, the running time and a
    // quit request.
    void window_resolution(u32 &out_width, u32 &out_height) override;
    f64 running_time() const override { return m_total_time; }
    void request_quit(i32 exit_code) override { request_exit(exit_code); }
    // Pumped mode ("--pumped"): lets the next frame be a full one.
    void request_pumped_step() { m_pumped_step_requested = true; }

    // Loads the package name (name_text for messages, may be null): made from the Application's allocator, added
    // to the package group, loaded and flushed at once unless start-up is deferred. A package the data does not
    // have is logged and loads empty. callback, when not null, runs once the package is done.
    ResourcePackage *load_package(IdString64 name, const char *name_text, void *context,
                                  ResourcePackageCallback callback);
    // Unloads, removes from the group, destroys and frees; null does nothing.
    void release_package(ResourcePackage *package);

    // --- Worlds and windows (application_worlds.cpp) ------------------------------------------------------------
    // The settings of a world a plug-in makes without any: flags and surface properties clear, the world physics
    // defaults.
    WorldConfig default_world_config() const override;
    // The settings Application.new_world makes from its arguments: the defaults above, "sound"."disabled" (from
    // the settings, else the user settings) and the "surface_properties" setting, then the arguments in order.
    WorldConfig new_world_config(const f64 *arguments, u32 count) const override;
    // A world made with config (null: default_world_config()) and its render side, registered with the render
    // interface, and appended to the world list; null (logged) before the start-up has made the job manager.
    World *create_world(LuaEnvironment *environment, const WorldConfig *config) override;
    // Takes a listed world out and destroys it with its render side; anything else, and a world in the middle of its
    // update, is logged and left alone.
    void destroy_world(World *world) override;
    u32 world_count() const override { return m_worlds.size(); }
    World *world(u32 i) const override { return m_worlds[i]; }
    // A window with its swap chain, in the window list; null (nothing listed, logged) when the window or its swap
    // chain cannot be made. A width or height of 0 or less comes from the settings or the screen.
    Window *open_window(const char *title, i32 x, i32 y, i32 width, i32 height, bool main_window, bool visible,
                        bool borderless);
    // A window over another program's window: not supported by the window system here, so always null.
    Window *attach_window(const char *title, u64 native_handle, bool flag);
    // Destroys a listed window's swap chain and the window, keeping the others with their swap chains; a window
    // that is not listed is logged and left alone.
    void close_window(Window *window);
    i32 largest_window_swap_chain() const { return m_window_list.largest_swap_chain(); }
    i32 swap_chain_of_window(const Window *window) const override { return m_window_list.swap_chain_of(window); }
    const WindowList &windows() const { return m_window_list; }
    // Stores the master sound resource's name and makes the sound system again (none for the empty name).
    void set_master_sound(IdString64 name);

    // --- User settings ------------------------------------------------------------------------------------------
    // With two or more swap chains the render configuration is loaded again and the renderer flushed; otherwise
    // the aspect ratio is read again from the settings and the user settings.
    void apply_user_settings() override;
    // Writes the user settings to their file; false after a logged warning ("Application").
    bool save_user_settings() override;

    ConstConfigValue settings_root() const override;
    const void *settings_blob() const override { return m_settings_blob; }
    bool rendering_enabled() const;
    const ApplicationOptions &options() const { return *m_options; }

    // "Release (<version>)" and the 40-digit source revision of the build ("" when the build had none).
    static const char *build_configuration();
    static const char *source_revision();
    const char *build_revision() const override;
    const char *system_report() const override;
    i32 session_id() const override;
    const char *time_step_keyword_problem(const char *keyword, const f64 *numbers, u32 count) const override
    {
        return TimeStepPolicy::keyword_value_problem(keyword, numbers, count);
    }
    void apply_time_step_keyword(const char *keyword, const f64 *numbers, u32 count) override
    {
        m_time_step_policy.apply_keyword(keyword, numbers, count);
    }

    void set_trace(ApplicationTraceFunction function, void *user)
    {
        m_trace = function;
        m_trace_user = user;
    }

    Allocator &allocator() { return m_allocator; }
    Allocator &statics_allocator() { return m_statics_allocator; }
    Game *game() { return m_game; }
    ThreadRegistry *thread_registry() { return m_thread_registry; }
    JobManager *job_manager() { return m_job_manager; }
    ThreadPool *thread_pool() { return m_thread_pool; }
    ResourceManager *resource_manager() override { return m_resource_manager; }
    ResourcePackageGroup *package_group() override { return m_package_group; }
    ModManager *mod_manager() { return m_mod_manager; }
    DebugNameComponent *debug_name_components() { return m_debug_name_components; }
    DataComponent *data_components() { return m_data_components; }
    EntityComponentRegistry *entity_component_registry() { return m_entity_component_registry; }
    RenderInterface *render_interface() override { return m_render_interface; }
    InputManager *input() { return m_input; }
    SonellaSystem *sound_system() { return m_sound_system; }
    HttpClient *http_client() { return m_http_client; }
    PhysicsSdk *physics_sdk() { return m_physics_sdk; }
    const WorldPhysicsConfig &world_physics_defaults() const { return m_world_physics_defaults; }
    f32 aspect_ratio() const { return m_aspect_ratio; }
    Window *main_window() { return m_main_window; }
    FileSystem *data_file_system() { return m_data_file_system; }
    FileSystem *bundle_file_system() override { return m_bundle_file_system; }
    UserSettings *user_settings() override { return m_user_settings; }
    // The script data shared by every script of the game (Application.set_data), empty at start.
    PropertyBlob &application_data() override { return *m_application_data; }
    // The game's Lua environment once its script modules are registered (null before and after), for worlds that
    // the C API makes.
    LuaEnvironment *script_environment() override { return m_script_environment; }
    void set_script_environment(LuaEnvironment *environment) override { m_script_environment = environment; }
    FileSystem *url_file_system() override { return m_url_file_system; }
    PackageOpener *package_opener() override { return m_package_opener; }
    ResourcePackage *boot_package() { return m_boot_package; }
    TimeStepPolicy &time_step_policy() { return m_time_step_policy; }

    bool booted() const { return m_booted; }
    bool exit_requested() const { return m_exit_requested; }
    i32 exit_code() const { return m_exit_code; }
    f32 frame_time() const override { return m_frame_time; }
    f32 game_step() const override { return m_game_step; }
    f64 total_time() const override { return m_total_time; }
    i32 last_render_fence() const { return m_last_render_fence; }

private:
    void trace(const char *service, bool created)
    {
        if (m_trace)
            m_trace(m_trace_user, service, created);
    }

    // Start-up steps, in order.
    void open_data_source();
    void read_settings();
    void start_crash_reporting();
    void start_threads();
    void start_resources();
    void open_main_window();
    void make_game();
    void load_render_config();
    void load_start_up_packages();
    void start_entities();
    void apply_error_levels();
    void create_sound_system();
    void shutdown();
    bool package_exists(IdString64 name);
    ResourcePackage *make_package(IdString64 name, const char *name_text, u32 package_id, bool required,
                                  void *context, ResourcePackageCallback callback);

    // The frame's paths.
    bool update_loading();
    bool update_pumped();
    bool update_full();
    void pump_windows();
    void check_close_requests(bool include_command_window);

    static void render_config_loaded(void *context);

    ProxyAllocator m_allocator;
    ProxyAllocator m_statics_allocator;
    ProxyAllocator m_sound_resource_allocator;
    ProxyAllocator m_unit_resource_allocator;
    const ApplicationOptions *m_options;
    GameFactory m_game_factory;
    Game *m_game = nullptr;
    void *m_settings_blob = nullptr;
    UserSettings *m_user_settings = nullptr;
    PropertyBlob *m_application_data = nullptr;
    LuaEnvironment *m_script_environment = nullptr;
    ProxyAllocator *m_thread_allocator = nullptr;
    ThreadRegistry *m_thread_registry = nullptr;
    FileQueue *m_file_queue = nullptr;
    ThreadPool *m_thread_pool = nullptr;
    JobManager *m_job_manager = nullptr;
    RenderInterface *m_render_interface = nullptr;
    i32 m_last_render_fence = -1;
    f32 m_aspect_ratio = -1.0f;
    Window *m_main_window = nullptr;
    WindowList m_window_list;
    WindowBackend *m_window_backend = nullptr;
    FileSystem *m_data_file_system = nullptr;
    ExplodedDatabase *m_exploded_database = nullptr;
    FileSystem *m_bundle_file_system = nullptr;
    FileSystem *m_url_file_system = nullptr;
    ResourceLoader *m_resource_loader = nullptr;
    ResourceManager *m_resource_manager = nullptr;
    ResourcePackageGroup *m_package_group = nullptr;
    ModManager *m_mod_manager = nullptr;
    PackageOpener *m_package_opener = nullptr;
    InputManager *m_input = nullptr;
    bool m_exit_requested = false;
    i32 m_exit_code = 0;
    TimeStepPolicy m_time_step_policy;
    u64 m_frame_timer = 0;
    // Kept only when the environment asks for it (frame_report.h).
    bool m_frame_report_on = FrameReport::requested();
    FrameReport m_frame_report;
    f64 m_total_time = 0.0;
    f32 m_frame_time = 0.0f;
    f32 m_game_step = 0.0f;
    PhysicsSdk *m_physics_sdk = nullptr;
    Array<World *> m_worlds;
    IdString64 m_boot_package_name;
    ResourcePackage *m_boot_package = nullptr;
    ResourcePackage *m_render_config_package = nullptr;
    ResourcePackage *m_fallback_package = nullptr;
    IdString64 m_master_sound_name;
    SonellaSystem *m_sound_system = nullptr;
    Network *m_network = nullptr;
    HttpClient *m_http_client = nullptr;
    bool m_pumped_step_requested = false;
    DebugNameComponent *m_debug_name_components = nullptr;
    DataComponent *m_data_components = nullptr;
    EntityComponentRegistry *m_entity_component_registry = nullptr;
    bool m_unit_manager_made = false;
    bool m_entity_manager_made = false;
    bool m_save_system_made = false;
    bool m_flow_globals_made = false;
    bool m_half_table_made = false;
    bool m_render_globals_made = false;
    bool m_crash_report_made = false;
    bool m_dlc_list_made = false;
    bool m_id_names_loaded = false;
    bool m_plugins_loaded = false;
    bool m_plugins_set_up = false;
    bool m_initialised = false;
    bool m_booted = false;
    WorldPhysicsConfig m_world_physics_defaults;
    ApplicationTraceFunction m_trace = nullptr;
    void *m_trace_user = nullptr;
};

} // namespace ironfern
