// The worlds, windows and master sound that the game, the C API and plug-ins make and drop while the game runs.
// The lists keep creation order: the frame walks worlds and presents swap chains in it, and closing one window
// never moves another's swap chain to it.
#include "application/application.h"

#include "application/applied_settings.h"
#include "application/application_options.h"
#include "application/window.h"
#include "application/window_input.h"
#include "foundation/log.h"
#include "input/input_manager.h"
#include "render/render_interface.h"
#include "resource/resource_manager.h"
#include "sound/sonella_system.h"

namespace ironfern {
namespace application_worlds_detail {

const char CATEGORY[] = "Application";
const u64 SONELLA_MASTER_TYPE = 0x00a3e6c59a2b9c6cull;

} // namespace application_worlds_detail

namespace awd = application_worlds_detail;

WorldConfig Application::default_world_config() const
{
    WorldConfig config;
    config.physics = m_world_physics_defaults;
    return config;
}

World *Application::create_world(LuaEnvironment *, const WorldConfig *config)
{
    WorldConfig settings = config ? *config : default_world_config();
    (void)settings;
    // Integration point: the World (its render side from the render interface, construction from the Application
    // allocator, registration with the render side, the plug-ins told) is appended to m_worlds here.
    log_error(awd::CATEGORY, "Cannot create a world: the World subsystem is not built into this engine");
    return nullptr;
}

void Application::destroy_world(World *world)
{
    for (u32 i = 0; i < m_worlds.size(); ++i) {
        if (m_worlds[i] != world)
            continue;
        // Integration point: plug-ins told, the World destroyed and freed, its render side released.
        for (u32 j = i + 1; j < m_worlds.size(); ++j)
            m_worlds[j - 1] = m_worlds[j];
        m_worlds.resize(m_worlds.size() - 1);
        return;
    }
    log_error(awd::CATEGORY, "destroy_world: the world is not one of the Application's");
}

Window *Application::open_window(const char *title, i32 x, i32 y, i32 width, i32 height, bool main_window,
                                 bool visible, bool borderless)
{
    if (!window_backend()) {
        log_error(awd::CATEGORY, "Cannot open a window: there is no window system");
        return nullptr;
    }
    const WindowOptions &window_options = m_options->window;
    Window *window =
        m_allocator.make_new<Window>(main_window, visible, window_options.viewport_provider, window_options.raw_input);
    WindowRect screen{0, 0, 1280, 720};
    window_backend()->display_bounds(0, screen);
    read_window_size(settings_root(), screen.width, screen.height, width, height);
    u32 style = borderless ? WINDOW_STYLE_MINIMIZE_MAXIMIZE_BOX : WINDOW_STYLE_OVERLAPPED_WINDOW;
    if (!window->create(title ? title : "Untitled", x, y, width, height, false, style)) {
        m_allocator.make_delete(window);
        return nullptr;
    }
    if (m_input)
        register_window_input(*m_input, *window);
    i32 swap_chain = m_render_interface ? m_render_interface->create_swap_chain(window, false) : -1;
    if (swap_chain == -1) {
        log_error(awd::CATEGORY, format_message("Cannot open window `%s`: its swap chain could not be made",
                                                title ? title : "Untitled"));
        if (m_input)
            unregister_window_input(*m_input, *window);
        m_allocator.make_delete(window);
        return nullptr;
    }
    m_window_list.add(window, swap_chain);
    return window;
}

Window *Application::attach_window(const char *title, u64 handle, bool)
{
    // No native window of another program can be taken over here (Window::create_child always fails), so every
    // handle counts as "not a live native window".
    log_error(awd::CATEGORY, format_message("Cannot attach window `%s` to native window %llu: not supported",
                                            title ? title : "", (unsigned long long)handle));
    return nullptr;
}

void Application::close_window(Window *window)
{
    i32 swap_chain = -1;
    if (!m_window_list.remove(window, swap_chain)) {
        log_error(awd::CATEGORY, "close_window: the window is not one of the Application's");
        return;
    }
    if (swap_chain >= 0 && m_render_interface)
        m_render_interface->destroy_swap_chain(window, swap_chain);
    if (m_input)
        unregister_window_input(*m_input, *window);
    if (window == m_main_window)
        m_main_window = nullptr;
    m_allocator.make_delete(window);
}

void Application::set_master_sound(IdString64 name)
{
    m_master_sound_name = name;
    create_sound_system();
}

void Application::create_sound_system()
{
    if (m_sound_system) {
        destroy_sound_system(m_sound_system);
        m_sound_system = nullptr;
        trace("sound system", false);
    }
    if (m_master_sound_name.id == IdString64("").id || !m_sound_context)
        return;
    if (!m_resource_manager->can_get(awd::SONELLA_MASTER_TYPE, m_master_sound_name.id)) {
        log_warning(awd::CATEGORY, format_message("The master sound resource `%s` is not loaded; running without sound",
                                                  format_id64(m_master_sound_name)));
        return;
    }
    m_sound_system = ironfern::create_sound_system(*m_sound_context, *m_job_manager, *m_resource_manager,
                                                   m_resource_manager->get(awd::SONELLA_MASTER_TYPE,
                                                                           m_master_sound_name.id));
    trace("sound system", true);
}

} // namespace ironfern
