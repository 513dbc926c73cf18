#include "render/render_interface.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#include "render/render_world_proxy.h"

#include <cstring>

namespace ironfern {

RenderInterface::RenderInterface(bool rendering_enabled)
    : m_allocator("RenderInterface", *default_allocator(), 1), m_rendering_enabled(rendering_enabled)
{
}

void RenderInterface::create_device(const RenderDeviceSettings &) {}

void RenderInterface::set_render_config_name(const char *name)
{
    size_t length = name ? std::strlen(name) : 0;
    if (length >= RENDER_CONFIG_NAME_CAPACITY) {
        log_warning("RenderInterface", format_message("Render configuration name `%s` is too long", name));
        length = RENDER_CONFIG_NAME_CAPACITY - 1;
    }
    if (length)
        std::memcpy(m_render_config_name, name, length);
    m_render_config_name[length] = 0;
}

void RenderInterface::load_render_config(u64, u32) { m_render_config_loaded = true; }

void RenderInterface::reload_render_config() { m_render_config_loaded = false; }

i32 RenderInterface::create_swap_chain(Window *, bool) { return -1; }

void RenderInterface::destroy_swap_chain(Window *, i32) {}

i32 RenderInterface::insert_fence()
{
    // Without a renderer a fence is done when posted; one slot is all that is ever in use.
    ++m_fences_posted;
    m_fence_outstanding = true;
    return 0;
}

void RenderInterface::wait_for_fence(i32 index)
{
    if (index < 0 || !m_fence_outstanding)
        return;
    m_fence_outstanding = false;
    ++m_fences_waited;
}

void RenderInterface::finish() { wait_for_fence(insert_fence()); }

void RenderInterface::post_plugin_render_hook() { ++m_plugin_render_hooks; }

void RenderInterface::present(i32 swap_chain)
{
    if (swap_chain >= 0)
        ++m_presents;
}

void RenderInterface::post_pending_world_states(u32) {}

RenderWorldProxy *RenderInterface::create_world_proxy(Allocator &allocator, bool)
{
    return allocator.make_new<RenderWorldProxy>();
}

void RenderInterface::register_world(World *, RenderWorldProxy *) { ++m_worlds_registered; }

void RenderInterface::release_world(World *) { ++m_worlds_released; }

void RenderInterface::render_world(World *, f32, f32, u32) { ++m_world_renders; }

void RenderInterface::frame_update(f32 frame_time)
{
    m_last_frame_time = frame_time;
    ++m_frame_number;
}

} // namespace ironfern
