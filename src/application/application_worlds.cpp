// The worlds, windows and master sound that the game, the C API and plug-ins make and drop while the game runs.
// The lists keep creation order: the frame walks worlds and presents swap chains in it, and closing one window
// never moves another's swap chain to it.
#include "application/application.h"

#include "application/application_options.h"
#include "application/applied_settings.h"
#include "application/window.h"
#include "application/window_input.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "foundation/log.h"
#include "input/input_manager.h"
#include "plugin/plugins.h"
#include "render/render_interface.h"
#include "render/render_world_proxy.h"
#include "resource/resource_manager.h"
#include "resource/user_settings.h"
#include "script/lua_environment.h"
#include "script/script_value.h"
#include "sound/sonella_system.h"
#include "sound/sound_master_resource.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {
namespace application_worlds_detail {

const char CATEGORY[] = "Application";

} // namespace application_worlds_detail

namespace awd = application_worlds_detail;

WorldConfig Application::default_world_config() const
{
    return world_config_defaults(m_world_physics_defaults);
}

WorldConfig Application::new_world_config(const f64 *arguments, u32 count) const
{
    WorldConfig config = default_world_config();
    // "sound"."disabled" of the settings file when it is a boolean there; else the user settings' (false when
    // absent or not a boolean). Reading never adds entries to the user settings.
    bool sound_disabled = false;
    if (m_user_settings) {
        const ConfigValue *user_sound = m_user_settings->value().find_member("sound");
        const ConfigValue *disabled = user_sound ? user_sound->find_member("disabled") : nullptr;
        sound_disabled = disabled && disabled->bool_value();
    }
    ConstConfigValue sound = settings_root().member("sound");
    if (sound.is_object()) {
        const ConstConfigValue disabled = sound.member("disabled");
        if (disabled.blob_type() == ConfigBlobType::Bool)
            sound_disabled = disabled.bool_value(false);
    }
    if (sound_disabled)
        config.disable_sound = 1;
    ConstConfigValue surface_properties = settings_root().member("surface_properties");
    if (surface_properties.blob_type() == ConfigBlobType::String)
        config.surface_properties = IdString64(surface_properties.string_value()).id;
    apply_new_world_arguments(config, arguments, count);
    return config;
}

World *Application::create_world(LuaEnvironment *environment, const WorldConfig *config)
{
    if (!m_job_manager || !m_render_interface) {
        log_error(awd::CATEGORY, "Cannot create a world before the Application has started");
        return nullptr;
    }
    const WorldConfig settings = config ? *config : default_world_config();
    const RenderWorldPair render_side = m_render_interface->create_render_world(!settings.disable_rendering);
    World *world = m_allocator.make_new<World>(m_resource_manager, *m_job_manager, *render_side.proxy, this,
                                               m_physics_sdk,
                                               m_sound_system, m_input, environment, settings, m_debug_name_components,
                                               m_data_components, m_entity_component_registry);
    m_render_interface->register_world(world, render_side.render_world);
    plugins_world_created(world);
    m_worlds.push_back(world);
    return world;
}

void Application::destroy_world(World *world)
{
    for (u32 i = 0; i < m_worlds.size(); ++i) {
        if (m_worlds[i] != world)
            continue;
        // Something the world's update called out to (a script callback, a flow) asks for it: the update would go
        // on in freed memory.
        if (world->updating()) {
            log_error(awd::CATEGORY, "destroy_world: the world is in the middle of its update; it stays");
            return;
        }
        plugins_world_destroyed(world);
        // A world made before the scripts' environment existed does not know it, yet scripts may have been handed
        // it since: their values must stop reaching it here too.
        if (m_script_environment) {
            forget_object_userdata(m_script_environment->state(), world);
            for (u32 slot = 0; slot < World::COMPONENT_SLOT_COUNT; ++slot)
                if (ComponentManager *manager = world->component_manager(World::ComponentSlot(slot)))
                    forget_object_userdata(m_script_environment->state(), manager);
        }
        // The world's last changes are handed over after it is gone; the render side goes with them. The render
        // interface keys its records by the world's render face, taken while the world still stands.
        RenderedWorld *render_key = world;
        m_allocator.make_delete(world);
        m_render_interface->unregister_world(render_key);
        for (u32 j = i + 1; j < m_worlds.size(); ++j)
            m_worlds[j - 1] = m_worlds[j];
        m_worlds.resize(m_worlds.size() - 1);
        return;
    }
    log_error(awd::CATEGORY, "destroy_world: the world is not one of the Application's");
}

Window *Application::open_window(const char *title, i32 x, i32 y, i32 width, i32 height, bool main_window, bool visible,
                                 bool borderless)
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
        destroy_sound_system(m_allocator, m_sound_system);
        m_sound_system = nullptr;
        trace("sound system", false);
    }
    if (m_master_sound_name.id == IdString64("").id)
        return;
    // A master its load refused has no data: it was reported then, and the game runs without sound.
    if (!m_resource_manager->can_get(SoundMasterResource::RESOURCE_TYPE, m_master_sound_name.id)) {
        log_warning(awd::CATEGORY, format_message("The master sound resource `%s` is not loaded; running without sound",
                                                  format_id64(m_master_sound_name)));
        return;
    }
    SoundMasterResource master(
        m_resource_manager->get(SoundMasterResource::RESOURCE_TYPE, m_master_sound_name.id));
    m_sound_system = ironfern::create_sound_system(m_allocator, *m_job_manager, *m_resource_manager, master);
    log_info("Sonella", format_message("Sound system made with the master `%s`: %u events, %u buses",
                                       format_id64(m_master_sound_name), master.event_count(), master.bus_count()));
    trace("sound system", true);
}

} // namespace ironfern
