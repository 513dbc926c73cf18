// The device the render interface builds when rendering is switched off: every graphics operation does nothing and
// reports the neutral answer (no swap chain, no resource context); what the base shares (render-context pool,
// alias maps, fences that are always done) works as on any device. Owned by the render interface; renderer thread.
// Nothing fails.
#pragma once

#include "render/render_device.h"

namespace ironfern {

class NullRenderDevice : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings &) override { return true; }
    void shutdown() override {}
    void present(i32) override {}
    bool set_stereo_mode(u32 mode) override
    {
        m_stereo_mode = mode;
        return true;
    }
    i32 create_swap_chain(Window *, bool) override { return -1; }
    void destroy_swap_chain(i32) override {}
    i32 find_swap_chain(Window *) override { return -1; }
    void resize_swap_chain(Window *, u32, u32) override {}
    void change_display_mode(Window *) override {}
    void set_fullscreen(Window *, bool, u32) override {}
    void resize_window(Window *, u32, u32) override {}
    void set_vsync(i32, bool) override {}
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    void execute_resource_contexts(u32, RenderResourceContext **, u32) override {}
    void dispatch(u32, RenderContext **, u32) override {}
    RenderResourceContext *new_resource_context() override { return nullptr; }
    void release_resource_context(RenderResourceContext *) override {}
    void export_settings(RenderVariableTable &, RenderVariableTable &, RenderVariableTable &) override {}
};

} // namespace ironfern
