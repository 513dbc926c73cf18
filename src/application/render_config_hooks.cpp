/*
 * Fills two tables of functions through which the render code loads packages and works on windows.
 * Both carry the application's address as user data, so the application must outlive them. The
 * package hooks cast it back; the window hooks ignore it and use the window they are given or the
 * current window backend.
 */
#include "application/render_config_hooks.h"

#include "application/application.h"
#include "application/window.h"
#include "foundation/id_string.h"
#include "platform/window/window_backend.h"

namespace ironfern {

namespace render_config_hooks_detail {

// Dereferences without a check, so the user data must be the application that the builder
// functions below store.
Application &app_of(void *user_data) { return *static_cast<Application *>(user_data); }

void *load_package(void *user_data, u64 name, const char *name_text)
{
    // The number is an id already, so it is wrapped as it is; name_text only goes along with it.
    return app_of(user_data).load_package(IdString64::from_id(name), name_text, nullptr, nullptr);
}

void unload_package(void *user_data, void *package)
{
    // The cast is unchecked: package must be a pointer that load_package returned.
    app_of(user_data).release_package(static_cast<ResourcePackage *>(package));
}

// The CPU device's outputs are the window system's displays, in its order.
bool output_rect(void *, u32 output, DisplayRect &out_rect)
{
    WindowBackend *backend = window_backend();
    WindowRect bounds;
    // Without a backend, or when it has no bounds for this output, out_rect is left untouched.
    if (!backend || !backend->display_bounds(output, bounds))
        return false;
    out_rect = {bounds.x, bounds.y, bounds.width, bounds.height};
    return true;
}

void set_borderless(void *, Window *window, bool borderless) { window->set_borderless(borderless); }

void resize_centered(void *, Window *window, i32 width, i32 height, const DisplayRect &area, bool borderless)
{
    // The rectangle is a local copy in the window layer's own type, and its address is good only
    // during the call.
    const WindowRect rect{area.x, area.y, area.width, area.height};
    window->resize_centered(width, height, &rect, borderless);
}

void show(void *, Window *window) { window->show(); }

void update(void *, Window *window) { window->update(); }

} // namespace render_config_hooks_detail

namespace hooks = render_config_hooks_detail;

RenderPackageFunctions render_package_functions(Application &application)
{
    return {&application, hooks::load_package, hooks::unload_package};
}

RendererWindowFunctions renderer_window_functions(Application &application)
{
    RendererWindowFunctions f;
    f.user_data = &application;
    f.output_rect = hooks::output_rect;
    f.set_borderless = hooks::set_borderless;
    f.resize_centered = hooks::resize_centered;
    f.show = hooks::show;
    f.update = hooks::update;
    return f;
}

} // namespace ironfern
