// Start-up, boot and shutdown of the Application. The order of the steps is the contract with every subsystem:
// each step may use the services of the steps before it, and shutdown takes them down in reverse so nothing is
// used after it is gone (the game object is the exception: it goes first, so its shutdown still has everything).
// The frame lives in application_frame.cpp.
#include "application/application.h"
#include "application/render_config_hooks.h"
#include "application/render_device_factory.h"

#include "application/application_options.h"
#include "application/applied_settings.h"
#include "application/crash_handlers.h"
#include "application/crash_report.h"
#include "application/fatal_error_box.h"
#include "application/id_names_loader.h"
#include "application/local_network_url.h"
#include "application/path_placeholders.h"
#include "application/resource_type_registrations.h"
#include "application/save_system_setup.h"
#include "application/settings_loader.h"
#include "application/settings_value_kind.h"
#include "application/system_report.h"
#include "application/window.h"
#include "application/window_c_api_tables.h"
#include "application/window_input.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "flow/flow_globals.h"
#include "flow_nodes/entity_nodes.h"
#include "flow_nodes/flow_node_library.h"
#include "foundation/config_value.h"
#include "foundation/dynamic_string.h"
#include "foundation/fatal_error.h"
#include "foundation/id_string_names.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "input/input_manager.h"
#include "network/http_client.h"
#include "network/http_file_system.h"
#include "network/network.h"
#include "os/clock.h"
#include "physics/physics_sdk.h"
#include "physics/simulated_physics_sdk.h"
#include "platform/window/sdl_window_backend.h"
#include "plugin/application_c_api.h"
#include "plugin/plugins.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_object_manager.h"
#include "resource/disk_file_system.h"
#include "resource/dlc_scanner.h"
#include "resource/exploded_database.h"
#include "resource/file_queue.h"
#include "resource/float_to_half_table.h"
#include "resource/mod_manager.h"
#include "resource/package_opener.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package_group.h"
#include "resource/save_system.h"
#include "resource/user_settings.h"
#include "scene/unit_manager.h"
#include "script/script_data.h"
#include "sound/sonella_system.h"

#include <cstdio>

namespace ironfern {
namespace application_detail {

const char CATEGORY[] = "Application";
const u64 PACKAGE_TYPE = 0xad9c6d9ed1e5e77aull;
const u64 PHYSICS_PROPERTIES_TYPE = 0xbf21403a3ab0bbb1ull;

// Keeps the upper half: 0x1122334455667788 becomes 0x11223344. Package ids are made from names
// this way.
u32 id_string32(u64 id64) { return u32(id64 >> 32); }

// A fatal error of start-up: into the crash report first (when there is one), then the box, which ends the run.
[[noreturn]] void fatal_start_up_error(const char *message)
{
    write_crash_report(message);
    // The message goes in as an argument, not as the format, so a percent sign in a path or
    // package name is printed as it stands.
    fatal_error_box("%s", message);
}

bool is_string(ConstConfigValue value) { return value.blob_type() == ConfigBlobType::String; }

// Damaged game data, a Lua state that cannot be made, a Lua panic: the same end as any fatal error of the engine.
void fatal_error_handler(const char *message) { fatal_start_up_error(message); }

} // namespace application_detail

namespace d = application_detail;

// Only the allocators, the application data and the C API bindings exist after construction;
// everything else waits for initialise. The options are kept by address and read throughout the
// run, so they must outlive the Application.
Application::Application(const ApplicationOptions &options, GameFactory game_factory)
    : m_allocator("Application", *default_allocator()),
      m_statics_allocator("Application statics", *application_static_allocator()),
      m_sound_resource_allocator("sound resources", *default_allocator()),
      m_unit_resource_allocator("unit resources", *default_allocator()), m_options(&options),
      m_game_factory(game_factory), m_window_list(m_allocator), m_worlds(*default_allocator())
{
    m_application_data = m_allocator.make_new<PropertyBlob>(m_allocator);
    bind_application_c_api(this);
    bind_application_window_c_api(this);
}

Application::~Application()
{
    // Each step of shutdown tests its own pointer or flag, so this also fits a run in which some
    // services were not made. It has to come first: the game and the worlds go down in it while
    // the application data still exists.
    shutdown();
    m_worlds.set_capacity(0);
    // The Lua state is gone by now: releasing finds no live state and only clears the records.
    release_script_data_lua_refs(*m_application_data);
    m_allocator.make_delete(m_application_data);
    m_application_data = nullptr;
    // The binding is cleared only while it still points here, so that destroying this Application
    // does not cut off another one that has bound itself since.
    if (application_c_api_application() == this)
        bind_application_c_api(nullptr);
    unbind_application_window_c_api(this);
}

i32 Application::session_id() const
{
    return m_options->editor.session_id;
}

const char *Application::system_report() const
{
    return system_report_text();
}

// Starts everything, then runs frames until update returns false. Nothing is taken down here: that
// is left to the destructor, so the services are still up when the exit code is returned.
i32 Application::run()
{
    initialise();
    while (update()) {
    }
    return m_exit_code;
}

// Gives an empty value before read_settings has run and again once shutdown has freed the blob. A
// value taken from it reads the blob's memory and must not be used after that.
ConstConfigValue Application::settings_root() const
{
    return m_settings_blob ? ConstConfigValue::root(m_settings_blob) : ConstConfigValue{};
}

bool Application::rendering_enabled() const { return m_options->core.rendering; }

void Application::apply_user_settings()
{
    if (!m_render_interface || !m_user_settings)
        return;
    // With two or more swap chains the render configuration is loaded again by name and the
    // renderer is waited on, and the aspect ratio is left alone. With one or none, the settings
    // are applied in place to the first swap chain and the aspect ratio is read afresh.
    if (m_window_list.swap_chain_count() >= 2) {
        const char *name = read_render_config_name(settings_root());
        if (name[0])
            m_render_interface->load_render_config(IdString64(name).id, 3);
        m_render_interface->finish();
        return;
    }
    const i32 swap_chain = m_window_list.swap_chain_count() ? m_window_list.swap_chain(0) : 0;
    // A swap chain that could not be made is listed as -1, which as an unsigned index would be
    // 4294967295; it falls back to 0.
    m_render_interface->apply_renderer_settings(u32(swap_chain < 0 ? 0 : swap_chain), m_user_settings->value());
    m_aspect_ratio = read_aspect_ratio(settings_root(), m_user_settings->value());
    m_render_interface->set_aspect_ratio(m_aspect_ratio);
}

bool Application::save_user_settings()
{
    // Without user settings, before start-up or after shutdown, this returns false and nothing is
    // written.
    return m_user_settings && m_user_settings->save(settings_root());
}

// Only records the wish, so it can be called in the middle of a frame without pulling services
// from under the caller. If it is called more than once, the last code is the one run returns.
void Application::request_exit(i32 code)
{
    m_exit_requested = true;
    m_exit_code = code;
}

void Application::window_resolution(u32 &out_width, u32 &out_height)
{
    // These sizes are what the caller gets when there is no render interface to ask. A largest
    // swap chain of 0 or below, including the -1 of a failed one, is asked for as 0.
    out_width = 1280;
    out_height = 720;
    const i32 swap_chain = largest_window_swap_chain();
    if (m_render_interface)
        m_render_interface->window_resolution(swap_chain > 0 ? u32(swap_chain) : 0, out_width, out_height);
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------------------------------

void Application::initialise()
{
    if (m_initialised)
        return;
    // Raised before the work, so a nested or second call returns at once. Shutdown also reads it
    // to know that the fatal error handler may have been set.
    m_initialised = true;
    const CoreOptions &core = m_options->core;

    // Loaded before every other service and unloaded after them all, so plugin code stays in
    // memory while anything can still call it. Their setup comes later, in start_resources, once
    // there is a resource manager to give them.
    load_plugins(*this, core.plugin_dirs, core.plugin_dir_count);
    m_plugins_loaded = true;
    trace("plugins", true);

    // Linux has no COM to initialise.

    // The statics allocator never frees: it holds only objects that live for the whole run. Each service made on it
    // draws what it allocates per use from its own proxy over the default allocator, or from the Application's.
    // Thread records come and go with threads: on the "thread" proxy.
    m_thread_allocator = m_statics_allocator.make_new<ProxyAllocator>("thread", *default_allocator(), 1);
    m_thread_registry = m_statics_allocator.make_new<ThreadRegistry>(*m_thread_allocator, "main");
    // Made global before the file queue, whose creation already takes the registry.
    set_thread_registry(m_thread_registry);
    trace("thread registry", true);
    // The process's queue: file reads everywhere go through its worker. Request buffers, semaphores and streams
    // come from its "FileQueue" proxy over the default allocator.
    m_file_queue = create_file_queue(m_statics_allocator, *m_thread_registry);
    trace("file queue", true);

    // The settings are read through the file system opened here, and the crash report's path comes
    // from the settings, so these steps cannot change places.
    open_data_source();
    read_settings();
    // Development data names its ids; only data on this machine's disk is read for them (not a file server's).
    if (!m_options->core.bundle_url && !m_options->core.data_url) {
        load_id_string_names(m_bundle_file_system ? *m_bundle_file_system : *m_data_file_system, m_statics_allocator);
        m_id_names_loaded = true;
    }

    // A build member that is missing or not an integer gives the crash dump id 0.
    ConstConfigValue build = settings_root().member("build");
    set_crash_dump_build_id(build.blob_type() == ConfigBlobType::Integer ? u32(build.int_value(0)) : 0);
    m_world_physics_defaults = read_world_physics_defaults(settings_root());

    start_crash_reporting();

    create_dlc_list(*m_thread_registry, m_bundle_file_system ? *m_bundle_file_system : *m_data_file_system);
    // The list is global and leaves no pointer here to test, so a flag tells shutdown that it has
    // to be destroyed. The other members ending in _made do the same for their services.
    m_dlc_list_made = true;
    trace("dlc scanner", true);

    m_frame_timer = performance_counter();
    m_frame_time = 0.0f;
    m_game_step = 0.0f;

    // Threads come first because later services take the pool and the job manager. The window is
    // opened before the render interface exists and gets its swap chain afterwards, in
    // render_config_loaded.
    start_threads();
    start_resources();
    open_main_window();
    m_half_table_made = init_float_to_half_table();
    if (m_half_table_made)
        trace("half float table", true);
    make_game();

    // Render interface, input, physics, network and HTTP client are handed no allocator, so nothing they allocate
    // while running can land on the statics (what they hold comes from proxies of their own).
    render_globals_init();
    RenderObjectManager::register_kinds();
    m_render_globals_made = true;
    trace("render globals", true);
    // The setup hands over pointers to services and to the user settings rather than making new
    // ones. Shutdown therefore deletes the render interface before the resource manager, the job
    // manager, the thread pool and the settings.
    RenderInterfaceSetup render_setup;
    render_setup.rendering = rendering_enabled();
    render_setup.thread_registry = m_thread_registry;
    render_setup.thread_pool = m_thread_pool;
    render_setup.job_manager = m_job_manager;
    render_setup.resource_manager = m_resource_manager;
    render_setup.settings_root = settings_root();
    render_setup.update_window = [](Window *window) { window->update(); };
    use_d3d_render_device(render_setup);
    render_setup.user_settings = &m_user_settings->value();
    render_setup.packages = render_package_functions(*this);
    render_setup.display_functions = renderer_window_functions(*this);
    m_render_interface = m_statics_allocator.make_new<RenderInterface>(render_setup);
    m_render_interface->measure_world_views(m_frame_report_on);
    m_render_interface->measure_caller_waits(m_frame_report_on);
    m_render_interface->create_device(read_render_device_settings(settings_root(), m_user_settings->value()));
    m_aspect_ratio = read_aspect_ratio(settings_root(), m_user_settings->value());
    m_render_interface->set_aspect_ratio(m_aspect_ratio);
    trace("render interface", true);
    apply_error_levels();

    m_input = m_statics_allocator.make_new<InputManager>(settings_root().member("win32").member("input"));
    // The main window is missing when rendering is off, when there is no window system or when
    // creating it failed. Input is still made then, but no window is registered with it.
    if (m_main_window) {
        register_window_input(*m_input, *m_main_window);
        m_input->set_touch_screen_size(f32(m_main_window->width()), f32(m_main_window->height()));
    }
    trace("input", true);

    // Needs both the render interface and the main window: once the package is loaded, its
    // callback creates the window's swap chain through the interface.
    load_render_config();

    {
        auto *sdk = m_statics_allocator.make_new<SimulatedPhysicsSdk>(*m_job_manager,
                                                                      read_physics_sdk_config(settings_root()));
        // Clothing is asked for by the settings alone; this platform has none, and the SDK says so once.
        if (m_world_physics_defaults.apex_cloth)
            sdk->start_apex(m_resource_manager, nullptr);
        m_physics_sdk = sdk;
    }
    trace("physics sdk", true);

    // The fallback and boot packages load once the renderer and the physics SDK are up, and
    // shutdown releases them before it deletes either.
    load_start_up_packages();

    m_network = m_statics_allocator.make_new<Network>();
    trace("network", true);
    m_http_client = m_statics_allocator.make_new<HttpClient>();
    trace("http client", true);

    m_save_system_made = setup_save_system(*m_thread_registry, settings_root());
    if (m_save_system_made)
        trace("save system", true);

    // Comes before the flow globals, which are bound to the entity component registry made here.
    start_entities();

    set_flow_node_library(register_flow_node_library, unregister_flow_node_library);
    flow_globals_init();
    bind_flow_application(this);
    bind_flow_entity_registry(m_entity_component_registry);
    m_flow_globals_made = true;
    trace("flow globals", true);

    // With init_mode 1 start-up ends here without booting: there is no sound system and no game
    // init, and make_package has left its packages unloaded.
    if (m_options->core.init_mode != 1)
        boot();
}

// Picks one source, in this order: bundle URL, data URL, bundle folder, data folder. Either the
// bundle or the data file system is set, never both, and the rest of the class tests
// m_bundle_file_system to tell which. The exploded database exists only beside the data file
// system.
void Application::open_data_source()
{
    const CoreOptions &core = m_options->core;
    // Data from a URL carries scripts the engine runs: only a development server on this machine or the LAN.
    for (const char *url : {core.bundle_url, core.data_url}) {
        // Both URLs are checked, even though a data URL is ignored when a bundle URL is given. One
        // that was not given is null and is skipped.
        if (url && !is_local_network_url(url))
            d::fatal_start_up_error(format_message(
                "Refusing to read game data from `%s`: only loopback and local-network addresses are allowed.", url));
    }
    // File systems keep their own proxy over the default allocator; the streams they open live on the caller's.
    if (core.bundle_url) {
        m_bundle_file_system = create_http_file_system(m_statics_allocator, core.bundle_url);
        trace("bundle file system", true);
    } else if (core.data_url) {
        m_data_file_system = create_http_file_system(m_statics_allocator, core.data_url);
        trace("data file system", true);
        m_exploded_database = create_exploded_database(*m_data_file_system, m_allocator);
        trace("exploded database", true);
    } else if (core.bundle_dir) {
        m_bundle_file_system = m_statics_allocator.make_new<DiskFileSystem>(core.bundle_dir);
        trace("bundle file system", true);
    } else {
        // Last in the order of choice, so without a data folder either there is nothing left to
        // read and the run ends. Later steps can rely on one of the two file systems being there.
        if (!core.data_dir)
            d::fatal_start_up_error("No game data found: give its folder with --data-dir or --bundle-dir.");
        m_data_file_system = m_statics_allocator.make_new<DiskFileSystem>(core.data_dir);
        trace("data file system", true);
        m_exploded_database = create_exploded_database(*m_data_file_system, m_allocator);
        trace("exploded database", true);
    }
    m_url_file_system = create_http_file_system(m_allocator, "");
    trace("url file system", true);
}

void Application::read_settings()
{
    FileSystem &file_system = m_bundle_file_system ? *m_bundle_file_system : *m_data_file_system;
    const char *path = m_options->core.ini ? m_options->core.ini : "settings.ini";
    LoadedSettings loaded = load_settings(file_system, path, m_options->editor.editor_ini, m_statics_allocator);
    // The blob is owned from here on and lives on the statics allocator; shutdown hands it back to
    // that same allocator.
    m_settings_blob = loaded.blob.blob;
    m_boot_package_name = loaded.boot_package;
    trace("settings", true);

    m_user_settings = default_allocator()->make_new<UserSettings>(*default_allocator());
    // Loading takes the settings root, so the blob above must already be in place.
    m_user_settings->load(settings_root());
    trace("user settings", true);
}

void Application::start_crash_reporting()
{
    // Set before the crash report is made, and even when there will be none, so that a fatal error
    // while the report is being created still reaches the error box.
    set_fatal_error_handler(&d::fatal_error_handler);
    DynamicString path(m_allocator, settings_root().member("win32").member("crash_report").string_value());
    expand_path_placeholders(path);
    // No crash_report path in the settings means no report. The flag stays false and shutdown has
    // none to destroy.
    if (path.length() == 0)
        return;
    create_crash_report(path.c_str(), system_report_text());
    m_crash_report_made = true;
    trace("crash report", true);
}

void Application::start_threads()
{
    // The pool's queue and the job manager's records are taken and returned on every run: each keeps its own proxy,
    // and that proxy draws from the default allocator.
    m_thread_pool = m_statics_allocator.make_new<ThreadPool>(*default_allocator(), ThreadPool::default_worker_count(),
                                                             *m_thread_registry, 0);
    // The pool has just started the thread indices anew; the main thread takes the next one.
    assign_thread_index();
    trace("thread pool", true);
    // The job manager runs on the pool, so it is made after it and deleted before it.
    m_job_manager = m_statics_allocator.make_new<JobManager>(*default_allocator(), *m_thread_pool);
    trace("job manager", true);
}

// Builds a chain in which each part uses the one before: the exploded database, which is null for
// bundled data, then the loader, then the manager. The resource types are registered before any
// package is made. Shutdown deletes the chain from its far end.
void Application::start_resources()
{
    // The loader, the manager and the mod manager keep their own proxies over the default allocator; the package
    // opener allocates nothing per use; the package group's list is on the Application allocator.
    m_resource_loader = m_statics_allocator.make_new<ResourceLoader>(*m_thread_registry, m_exploded_database);
    trace("resource loader", true);
    m_resource_manager = m_statics_allocator.make_new<ResourceManager>(*m_resource_loader);
    trace("resource manager", true);
    m_package_group = m_statics_allocator.make_new<ResourcePackageGroup>(m_allocator);
    trace("package group", true);
    // The render interface does not exist yet, so the address of the member is given instead of
    // its value; whoever reads it must do so after initialise has made the interface.
    register_resource_types(*m_resource_manager, {this, &m_render_interface, &m_unit_resource_allocator,
                                                  &m_sound_resource_allocator});
    // Mods sit beside data on disk: a game read from a URL has none.
    const CoreOptions &core = m_options->core;
    if (!core.bundle_url && !core.data_url) {
        // One of the two folders is always set here: without a URL or a folder, open_data_source
        // has already ended the run.
        const char *directory = core.bundle_dir ? core.bundle_dir : core.data_dir;
        m_mod_manager =
            create_mod_manager(m_statics_allocator, *m_thread_registry, directory, core.bundle_dir ? 1 : 0);
        trace("mod manager", true);
    }
    m_package_opener = create_default_package_opener(m_statics_allocator);
    trace("package opener", true);
    plugins_setup(*m_resource_manager);
    m_plugins_set_up = true;
    trace("plugins setup", true);
}

// Leaves m_main_window null, with at most a warning, when no window is wanted, no window system is
// found or creation fails. The engine goes on without one, so code that uses the main window has
// to test it.
void Application::open_main_window()
{
    const WindowOptions &window_options = m_options->window;
    if (!rendering_enabled() || !window_options.default_window)
        return;
    // A backend that is already installed is used as it is. m_window_backend is set only for one
    // made here, which keeps shutdown from deleting somebody else's.
    if (!window_backend()) {
        // Its window records grow and shrink as windows open and close.
        m_window_backend = create_sdl_window_backend(m_allocator, nullptr);
        if (!m_window_backend) {
            log_warning(d::CATEGORY, "No window system: running without a main window");
            return;
        }
        set_window_backend(m_window_backend);
    }
    // A thumbnail server and a viewport provider both get a hidden window.
    bool visible = !m_options->thumbnail_server && !window_options.viewport_provider;
    Window *window = m_allocator.make_new<Window>(true, visible, window_options.viewport_provider,
                                                  window_options.raw_input);
    const char *title = read_window_name(settings_root());
    const ConfigValue &user = m_user_settings->value();
    MainWindowMode mode = read_main_window_mode(settings_root(), user);
    WindowRect screen{0, 0, 1280, 720};
    window_backend()->display_bounds(0, screen);
    bool created = false;
    // A parent window overrides the configured mode. Borderless takes the size of display 0 and
    // sits at its origin as a popup. Both other modes use the rectangle from the options, with
    // Maximized passed on as a flag.
    if (window_options.parent_window) {
        created = window->create_child(title, NativeWindow(window_options.parent_window));
    } else if (mode == MainWindowMode::Borderless) {
        created = window->create(title, 0, 0, screen.width, screen.height, false, WINDOW_STYLE_POPUP_WINDOW);
    } else {
        // The size starts from the options' rectangle and is then passed with the settings, the
        // user's settings and the display's size to read_main_window_size.
        i32 width = window_options.rect_width;
        i32 height = window_options.rect_height;
        read_main_window_size(settings_root(), user, screen.width, screen.height, width, height);
        // Fullscreen is the swap chain's business: the window itself is a normal one.
        created = window->create(title, window_options.rect_x, window_options.rect_y, width, height,
                                 mode == MainWindowMode::Maximized, 0);
    }
    // The window is not in the list yet, so deleting it here leaves no stale pointer behind.
    if (!created) {
        log_warning(d::CATEGORY, "The main window could not be made: running without one");
        m_allocator.make_delete(window);
        return;
    }
    m_main_window = window;
    // The render interface is made later, so the window is listed without a swap chain;
    // render_config_loaded fills that in.
    m_window_list.add_without_swap_chain(window);
    trace("main window", true);
}

void Application::make_game()
{
    m_game = m_game_factory(m_allocator, *this);
    trace("game", true);
    ConstConfigValue enabled = settings_root().member("steam").member("enabled");
    // Only a boolean false turns the service off. A missing member or one of another type leaves
    // it on, and the game's setup runs.
    bool service_off = enabled.blob_type() == ConfigBlobType::Bool && !enabled.bool_value(true);
    if (m_game && !service_off)
        m_game->setup();
}

// Runs when the render configuration's package has loaded. The context is the Application that
// load_render_config passed in. The configuration is loaded before the swap chain is created, and
// without a main window there is no swap chain to create.
void Application::render_config_loaded(void *context)
{
    Application &app = *static_cast<Application *>(context);
    app.m_render_interface->load_render_config(IdString64(app.m_render_interface->render_config_name()).id, 0);
    if (!app.m_main_window)
        return;
    bool fullscreen = read_swap_chain_fullscreen(app.settings_root(), app.m_user_settings->value());
    // Listed even when it failed (-1), so the main window keeps its own place in the swap-chain list.
    app.m_window_list.set_swap_chain(app.m_main_window,
                                     app.m_render_interface->create_swap_chain(app.m_main_window, fullscreen));
}

void Application::load_render_config()
{
    const char *text = read_render_config_name(settings_root());
    // Running without a configuration is normal when rendering is off, so the warning is kept for
    // when it is on. The package pointer stays null and shutdown skips it.
    if (!text[0]) {
        if (rendering_enabled())
            log_warning(d::CATEGORY, "The settings name no render configuration (\"render_config\")");
        return;
    }
    // The name must be stored before the package is made: the callback reads it back from the
    // render interface, and since make_package loads and flushes before it returns, the callback
    // can run inside the next call. For the same reason it must not count on
    // m_render_config_package being set.
    m_render_interface->set_render_config_name(text);
    m_render_config_package = load_package(IdString64(text), text, this, render_config_loaded);
    trace("render config package", true);
}

bool Application::package_exists(IdString64 name)
{
    // The name is resolved first, so the test is made on the bundle that will stand in for it.
    u64 resolved = m_resource_manager->resolve_name(d::PACKAGE_TYPE, name.id);
    // Sixteen hex digits and the terminator. The digits are padded with zeros, so the id 0xab is
    // looked up as 00000000000000ab. The lookup needs a bundle file system, which make_package
    // tests for before it calls.
    char bundle_name[17];
    std::snprintf(bundle_name, sizeof bundle_name, "%016llx", (unsigned long long)resolved);
    return m_bundle_file_system->exists(bundle_name);
}

// For packages made by name: the id comes from the name itself, where the start-up packages share
// one, and a missing package does not end the run.
ResourcePackage *Application::load_package(IdString64 name, const char *name_text, void *context,
                                           ResourcePackageCallback callback)
{
    return make_package(name, name_text, d::id_string32(name.id), false, context, callback);
}

// Opens a package from bundles or from the data folder, lists it in the package group and, unless
// init_mode is 1, loads it completely before returning. The caller keeps the pointer and gives it
// back through release_package.
ResourcePackage *Application::make_package(IdString64 name, const char *name_text, u32 package_id, bool required,
                                           void *context, ResourcePackageCallback callback)
{
    const char *shown_name = name_text ? name_text : format_id64(name);
    // Only the boot package is indispensable; any other missing package is reported and loads empty.
    if (required && m_bundle_file_system && !package_exists(name))
        d::fatal_start_up_error(format_message("The boot package `%s` is not in the game data.", shown_name));
    ResourcePackage *package = m_allocator.make_new<ResourcePackage>(m_allocator, *m_resource_manager, package_id);
    if (m_bundle_file_system) {
        package->open_bundles(*m_bundle_file_system, name.id, m_package_opener);
    } else if (!package->open_package_resource(name.id)) {
        if (required)
            d::fatal_start_up_error(format_message("The boot package `%s` is not in the game data.", shown_name));
        log_warning(d::CATEGORY, format_message("Package `%s` is not in the game data; it loads empty", shown_name));
    }
    // Added before the load below, so that a load finishing inside flush still finds the callback.
    if (callback)
        package->add_callback(context, callback);
    m_package_group->add(package);
    if (m_options->core.init_mode != 1) {
        package->load();
        package->flush();
    }
    return package;
}

void Application::release_package(ResourcePackage *package)
{
    // Null is accepted and ignored.
    if (!package)
        return;
    package->unload();
    // Taken out of the group before it is deleted, or the group would hold a pointer to freed
    // memory.
    m_package_group->remove(package);
    m_allocator.make_delete(package);
}

void Application::load_start_up_packages()
{
    ConstConfigValue root = settings_root();
    // With autoload on, neither start-up package is made and a missing boot_package setting is not
    // an error. Both pointers stay null.
    if (read_autoload(root, m_bundle_file_system != nullptr))
        return;
    // The load-time message of both start-up packages names them "boot".
    const u32 boot_id = d::id_string32(IdString64("boot").id);

    const char *fallback = read_error_levels(root).fallback_package;
    // The fallback is optional: no name means no package, and it is made with required set to
    // false. It is loaded before the boot package and released after it.
    if (fallback[0]) {
        m_fallback_package = make_package(IdString64(fallback), fallback, boot_id, false, nullptr, nullptr);
        trace("fallback package", true);
    }

    // Without a boot package there is no game to run: say which setting is missing rather than load package 0.
    ConstConfigValue boot = root.member("boot_package");
    char wrong_type[160];
    // A value of the wrong type gets a message of its own, so that it is not reported below as
    // missing.
    if (settings_wrong_type_message(boot, ConfigBlobType::String, "\"boot_package\" in the settings", wrong_type,
                                    sizeof wrong_type))
        d::fatal_start_up_error(wrong_type);
    // The type is tested before the text is read. An empty name counts as missing.
    if (!d::is_string(boot) || !boot.string_value()[0])
        d::fatal_start_up_error("The settings name no boot package: \"boot_package\" is missing.");
    // The id was worked out when the settings were loaded; the text is passed along for messages.
    m_boot_package = make_package(m_boot_package_name, boot.string_value(), boot_id, true, nullptr, nullptr);
    trace("boot package", true);
}

void Application::apply_error_levels()
{
    ErrorLevelSettings levels = read_error_levels(settings_root());
    apply_render_error_levels(levels);
    // Writes into the resource manager, so it must already exist when this is called.
    apply_resource_fallbacks(levels, *m_resource_manager);
}

// Units and entities come first, then the registry and the components. Shutdown goes the other
// way: components, registry, entity manager, unit manager.
void Application::start_entities()
{
    create_unit_manager();
    m_unit_manager_made = true;
    trace("unit manager", true);
    create_entity_manager();
    m_entity_manager_made = true;
    trace("entity manager", true);
    m_entity_component_registry = create_entity_component_registry(m_allocator);
    trace("entity component registry", true);
    m_debug_name_components = create_debug_name_component(m_allocator);
    // This component can be null, in which case no trace is written and shutdown has nothing to
    // destroy.
    if (m_debug_name_components)
        trace("debug name component", true);
    m_data_components = create_data_component(m_allocator);
    trace("data component", true);
}

// ---------------------------------------------------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------------------------------------------------

void Application::boot()
{
    // The flag is raised at the very end, so it guards against a second boot after a finished one
    // and tells shutdown that the global physics properties were set.
    if (m_booted)
        return;
    ConstConfigValue root = settings_root();

    const char *properties_name = read_physics_properties_name(root);
    u64 properties_id = IdString64(properties_name).id;
    // A resource missing from the data, or refused by its loader, leaves the global properties unset.
    set_global_physics_properties(m_resource_manager->can_get(d::PHYSICS_PROPERTIES_TYPE, properties_id)
                                      ? m_resource_manager->get(d::PHYSICS_PROPERTIES_TYPE, properties_id)
                                      : nullptr);
    trace("physics properties", true);

    // Stored before the sound system is created; create_sound_system takes no arguments, so what
    // it needs has to be in the members by then.
    m_master_sound_name = IdString64(read_master_sound_name(root));
    create_sound_system();

    if (m_game) {
        // The game gets an empty object, not a null value, as its arguments. It is a local and is
        // gone once init returns.
        ConfigValue arguments(m_allocator);
        arguments.set_object(0);
        m_game->init(m_options->ports.wait_for_debugger, arguments);
    }
    trace("game init", true);

    // Read again because the packages and the game's init can take long; a frame timed from the
    // reading in initialise would count all of that.
    m_frame_timer = performance_counter();
    m_booted = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------------------------------------------

void Application::shutdown()
{
    if (m_frame_report_on)
        m_frame_report.log();
    if (m_game) {
        m_allocator.make_delete(m_game);
        // Pointers are set to null as their objects go, here and below, so a second shutdown, such
        // as the destructor's, passes over them.
        m_game = nullptr;
        trace("game", false);
    }
    // The game's shutdown destroys its worlds; any left are destroyed here, newest first, while the entities they
    // own still can be.
    while (m_worlds.size())
        destroy_world(m_worlds.back());
    // The bindings are cleared while the registry they point to still exists; it is destroyed a
    // few steps further down.
    if (m_flow_globals_made) {
        bind_flow_application(nullptr);
        bind_flow_entity_registry(nullptr);
        flow_globals_shutdown();
        m_flow_globals_made = false;
        trace("flow globals", false);
    }
    // Both components go before the registry, and all three before the entity and unit managers.
    if (m_debug_name_components) {
        destroy_debug_name_component(m_allocator, m_debug_name_components);
        m_debug_name_components = nullptr;
        trace("debug name component", false);
    }
    if (m_data_components) {
        destroy_data_component(m_allocator, m_data_components);
        m_data_components = nullptr;
        trace("data component", false);
    }
    if (m_entity_component_registry) {
        destroy_entity_component_registry(m_allocator, m_entity_component_registry);
        m_entity_component_registry = nullptr;
        trace("entity component registry", false);
    }
    if (m_entity_manager_made) {
        destroy_entity_manager();
        m_entity_manager_made = false;
        trace("entity manager", false);
    }
    if (m_unit_manager_made) {
        destroy_unit_manager();
        m_unit_manager_made = false;
        trace("unit manager", false);
    }
    if (m_save_system_made) {
        destroy_save_system();
        m_save_system_made = false;
        trace("save system", false);
    }
    if (m_http_client) {
        m_statics_allocator.make_delete(m_http_client);
        m_http_client = nullptr;
        trace("http client", false);
    }
    if (m_network) {
        m_statics_allocator.make_delete(m_network);
        m_network = nullptr;
        trace("network", false);
    }
    // The sound system is made in boot, so it is missing when the run never booted. It goes while
    // the packages are still loaded and the resource manager is still there.
    if (m_sound_system) {
        destroy_sound_system(m_allocator, m_sound_system);
        m_sound_system = nullptr;
        trace("sound system", false);
    }
    if (m_input) {
        // Goes over the whole list, not just the main window. The input manager lets go of each
        // window while both still exist; the windows are deleted later.
        for (u32 i = 0; i < m_window_list.window_count(); ++i)
            unregister_window_input(*m_input, *m_window_list.window(i));
        m_statics_allocator.make_delete(m_input);
        m_input = nullptr;
        trace("input", false);
    }
    // Only asks the window to close. Its memory has to last until the render interface, which may
    // have a swap chain on it, is gone.
    if (m_main_window)
        m_main_window->request_close();
    // The configuration is unloaded before the package it came from is released.
    if (m_render_interface)
        m_render_interface->unload_render_config();
    if (m_render_config_package) {
        release_package(m_render_config_package);
        m_render_config_package = nullptr;
        trace("render config package", false);
    }
    // Boot goes before fallback, the reverse of their loading. Both go while the physics SDK and
    // the render interface are still up.
    if (m_boot_package) {
        release_package(m_boot_package);
        m_boot_package = nullptr;
        trace("boot package", false);
    }
    if (m_fallback_package) {
        release_package(m_fallback_package);
        m_fallback_package = nullptr;
        trace("fallback package", false);
    }
    if (m_booted) {
        set_global_physics_properties(nullptr);
        trace("physics properties", false);
    }
    if (m_physics_sdk) {
        m_statics_allocator.make_delete(m_physics_sdk);
        m_physics_sdk = nullptr;
        trace("physics sdk", false);
    }
    if (m_render_interface) {
        // The renderer finishes its outstanding work before it is deleted. The report of live
        // objects follows the deletion, so what the interface frees itself is not listed.
        m_render_interface->finish();
        m_statics_allocator.make_delete(m_render_interface);
        m_render_interface = nullptr;
        trace("render interface", false);
        if (rendering_enabled())
            report_live_render_objects_at_exit();
    }
    if (m_render_globals_made) {
        render_globals_shutdown();
        m_render_globals_made = false;
        trace("render globals", false);
    }
    if (m_half_table_made) {
        free_float_to_half_table();
        m_half_table_made = false;
        trace("half float table", false);
    }
    // Deletes every window in the list, the main one included, so below m_main_window is only set
    // to null; deleting it there would free it twice. The list is cleared because its pointers are
    // dead by then.
    for (u32 i = 0; i < m_window_list.window_count(); ++i)
        m_allocator.make_delete(m_window_list.window(i));
    m_window_list.clear();
    if (m_main_window) {
        m_main_window = nullptr;
        trace("main window", false);
    }
    // Only a backend made by open_main_window is deleted here. It goes after the windows that were
    // created through it, and it is uninstalled first so that window_backend() does not return a
    // freed object.
    if (m_window_backend) {
        set_window_backend(nullptr);
        m_allocator.make_delete(m_window_backend);
        m_window_backend = nullptr;
    }
    if (m_plugins_set_up) {
        // Undoes plugins_setup while the resource manager it was given still exists. The plugins
        // themselves stay loaded until the end.
        plugins_shutdown();
        m_plugins_set_up = false;
        trace("plugins setup", false);
    }
    if (m_mod_manager) {
        destroy_mod_manager(m_statics_allocator, m_mod_manager);
        m_mod_manager = nullptr;
        trace("mod manager", false);
    }
    if (m_package_opener) {
        m_statics_allocator.make_delete(m_package_opener);
        m_package_opener = nullptr;
        trace("package opener", false);
    }
    // From here the resource chain goes down from its users to what they use: group, manager,
    // loader, exploded database.
    if (m_package_group) {
        m_statics_allocator.make_delete(m_package_group);
        m_package_group = nullptr;
        trace("package group", false);
    }
    if (m_resource_manager) {
        m_statics_allocator.make_delete(m_resource_manager);
        m_resource_manager = nullptr;
        trace("resource manager", false);
    }
    if (m_resource_loader) {
        m_statics_allocator.make_delete(m_resource_loader);
        m_resource_loader = nullptr;
        trace("resource loader", false);
    }
    // Lives on the Application's allocator, not on the statics like its neighbours, and must be
    // returned there. It goes before the data file system it was created over.
    if (m_exploded_database) {
        m_allocator.make_delete(m_exploded_database);
        m_exploded_database = nullptr;
        trace("exploded database", false);
    }
    // Deleted before the pool that runs its jobs.
    if (m_job_manager) {
        m_statics_allocator.make_delete(m_job_manager);
        m_job_manager = nullptr;
        trace("job manager", false);
    }
    if (m_thread_pool) {
        m_statics_allocator.make_delete(m_thread_pool);
        m_thread_pool = nullptr;
        trace("thread pool", false);
    }
    if (m_dlc_list_made) {
        destroy_dlc_list();
        m_dlc_list_made = false;
        trace("dlc scanner", false);
    }
    // The handler writes to the crash report, so it is withdrawn before the report is destroyed.
    if (m_initialised)
        set_fatal_error_handler(nullptr);
    if (m_crash_report_made) {
        destroy_crash_report();
        m_crash_report_made = false;
        trace("crash report", false);
    }
    if (m_user_settings) {
        // Came from the default allocator, unlike the services around it, and goes back there.
        default_allocator()->make_delete(m_user_settings);
        m_user_settings = nullptr;
        trace("user settings", false);
    }
    if (m_settings_blob) {
        // The blob is plain memory, so it is deallocated and not deleted as an object. Whatever
        // reads the settings has to be gone by now; settings_root returns an empty value from here
        // on.
        m_statics_allocator.deallocate(m_settings_blob);
        m_settings_blob = nullptr;
        trace("settings", false);
    }
    if (m_bundle_file_system) {
        m_statics_allocator.make_delete(m_bundle_file_system);
        m_bundle_file_system = nullptr;
        trace("bundle file system", false);
    }
    // This one came from the Application's allocator, while the bundle and data file systems came
    // from the statics.
    if (m_url_file_system) {
        m_allocator.make_delete(m_url_file_system);
        m_url_file_system = nullptr;
        trace("url file system", false);
    }
    if (m_data_file_system) {
        m_statics_allocator.make_delete(m_data_file_system);
        m_data_file_system = nullptr;
        trace("data file system", false);
    }
    // Outlasts the file systems and the loader, because file reads go through its worker, but goes
    // before the thread registry it was created with.
    if (m_file_queue) {
        destroy_file_queue(m_statics_allocator);
        m_file_queue = nullptr;
        trace("file queue", false);
    }
    if (m_thread_registry) {
        // The global pointer is cleared first, then the registry goes, and its proxy allocator
        // last, since the registry's thread records are allocated from it.
        set_thread_registry(nullptr);
        m_statics_allocator.make_delete(m_thread_registry);
        m_thread_registry = nullptr;
        m_statics_allocator.make_delete(m_thread_allocator);
        m_thread_allocator = nullptr;
        trace("thread registry", false);
    }
    // Last: until every thread is gone, any of them may print a stored name.
    if (m_id_names_loaded) {
        clear_id_string_names();
        m_id_names_loaded = false;
    }
    if (m_plugins_loaded) {
        unload_plugins();
        m_plugins_loaded = false;
        trace("plugins", false);
    }
}

} // namespace ironfern
