// The render interface as the engine has it with rendering off: no device, no renderer thread, nothing drawn.
// It keeps what the main loop hands it (the render-configuration name, fences, frames, presents, worlds and their
// render frames) and counts it, so the frame's order can be checked; every fence is complete as soon as it is
// posted. A world's render side is a disabled proxy, made from the caller's allocator and freed by the caller after
// release_world. The Application owns it.
// It builds RenderSettings for a render-configuration load and applies render-variable sets (command 15's work) at
// once, on the calling thread. Main thread only. Nothing fails: a swap chain cannot be made without a device and
// answers -1; bad setting values are skipped with a warning.
// The renderer that replaces this keeps these names.
#pragma once

#include "foundation/const_config_value.h"
#include "foundation/proxy_allocator.h"
#include "render/render_device_settings.h"

namespace ironfern {

class Allocator;
class ConfigValue;
class RenderWorldProxy;
class ResourceStreamingManager;
class ShaderManager;
class Window;
class World;
struct RenderVariableCommand;

class RenderInterface {
public:
    static constexpr u32 RENDER_CONFIG_NAME_CAPACITY = 256;

    explicit RenderInterface(bool rendering_enabled);
    ~RenderInterface() = default;
    RenderInterface(const RenderInterface &) = delete;
    RenderInterface &operator=(const RenderInterface &) = delete;

    // Nothing without a device.
    void create_device(const RenderDeviceSettings &settings);
    bool has_device() const { return false; }
    bool rendering_enabled() const { return m_rendering_enabled; }
    // Locked; what commands carry is allocated here and freed by whoever executes them.
    ProxyAllocator &allocator() { return m_allocator; }

    // Rebuilds RenderSettings for a load of the render configuration: the configuration's "render_settings", then
    // each extension's "append" -> "render_settings", then the settings' "win32" -> "render_settings", then the
    // user settings' "render_settings" (member created nil when absent); last the user settings'
    // "texture_settings" fill the texture mip-drop table. Overrides of other kinds are skipped with a warning
    // naming the setting; names the configuration does not declare are ignored. Main thread, renderer idle.
    void build_render_settings(ConstConfigValue config_root, const ConstConfigValue *extension_roots,
                               u32 extension_count, ConstConfigValue settings_root, ConfigValue &user_settings);
    // Command 15 on the renderer thread: sets the named variable of the selected table from the command's text or
    // stored value, logs an error for an unknown name, and frees the command's payload in every case.
    void apply_render_variable(RenderVariableCommand &command);

    // A name longer than the capacity is cut (and logged under "RenderInterface").
    void set_render_config_name(const char *name);
    const char *render_config_name() const { return m_render_config_name; }
    void load_render_config(u64 name, u32 mode);
    // Releases the render-configuration state; loads nothing again.
    void reload_render_config();

    // -1: no device to make it on.
    i32 create_swap_chain(Window *window, bool fullscreen);
    void destroy_swap_chain(Window *window, i32 index);

    i32 insert_fence();
    void wait_for_fence(i32 index);
    void finish();
    void post_plugin_render_hook();
    void present(i32 swap_chain);
    void post_pending_world_states(u32 flags);

    // A world's render side: always disabled here, whatever rendering asks for.
    RenderWorldProxy *create_world_proxy(Allocator &allocator, bool rendering);
    void register_world(World *world, RenderWorldProxy *proxy);
    void release_world(World *world);
    // Posts the world's state for the frame: nothing to post while its proxy is disabled.
    void render_world(World *world, f32 time_at_last_render, f32 render_delta_time, u32 flags);
    u32 worlds_registered() const { return m_worlds_registered; }
    u32 worlds_released() const { return m_worlds_released; }
    u32 world_renders() const { return m_world_renders; }
    void frame_update(f32 frame_time);

    // The shader manager the render configuration's modifiers bind with: none without a device.
    ShaderManager *shader_manager() const { return nullptr; }
    // Texture streaming's door; none until the renderer set-up installs one (the caller keeps ownership).
    ResourceStreamingManager *resource_streaming_manager() const { return m_resource_streaming_manager; }
    void set_resource_streaming_manager(ResourceStreamingManager *manager) { m_resource_streaming_manager = manager; }

    u32 frame_number() const { return m_frame_number; }
    u32 fences_posted() const { return m_fences_posted; }
    u32 fences_waited() const { return m_fences_waited; }
    u32 plugin_render_hooks() const { return m_plugin_render_hooks; }
    u32 presents() const { return m_presents; }
    bool render_config_loaded() const { return m_render_config_loaded; }
    f32 last_frame_time() const { return m_last_frame_time; }

private:
    ProxyAllocator m_allocator;
    bool m_rendering_enabled;
    bool m_render_config_loaded = false;
    bool m_fence_outstanding = false;
    u32 m_frame_number = 0;
    u32 m_fences_posted = 0;
    u32 m_fences_waited = 0;
    u32 m_plugin_render_hooks = 0;
    u32 m_presents = 0;
    u32 m_worlds_registered = 0;
    u32 m_worlds_released = 0;
    u32 m_world_renders = 0;
    f32 m_last_frame_time = 0.0f;
    char m_render_config_name[RENDER_CONFIG_NAME_CAPACITY] = {};
    ResourceStreamingManager *m_resource_streaming_manager = nullptr;
};

} // namespace ironfern
