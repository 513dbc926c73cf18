/*
 * Connects the render interface to the Direct3D device and to the application's windows.
 * use_d3d_render_device only stores functions in the setup; the device is made when create_device
 * is called, and make_device then gives it its own set of window functions. The window helpers all
 * accept a null window. The exit check stands apart from this: it reads the live object counts of
 * the device layer.
 */
#include "application/render_device_factory.h"

#include "application/window.h"
#include "foundation/allocator.h"
#include "foundation/log.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/dxgi_settings.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/display_adapter_list.h"

namespace ironfern {

namespace {

// The handle travels as a plain number, with 0 for no window.
u64 native_window(Window *window) { return window ? u64(window->hwnd()) : 0; }

// The device asks from the renderer thread, so the answer comes from the window system's bridge, which any thread
// may ask, rather than from the window's own fields, which the main thread changes as events arrive.
bool client_size(Window *window, u32 &out_width, u32 &out_height)
{
    WindowBackend *backend = window_backend();
    WindowPresentBridge *bridge = backend ? backend->present_bridge() : nullptr;
    u32 width = 0, height = 0;
    // The order matters: window and bridge are tested before the bridge is asked. A width or
    // height of 0 counts as no answer, and the outputs are written only on success, so a caller's
    // earlier values survive a false.
    if (!window || !bridge || !bridge->client_size(window->hwnd(), width, height) || width == 0 || height == 0)
        return false;
    out_width = width;
    out_height = height;
    return true;
}

// Renderer thread: the window is moved by the main thread at its next update.
void resize_centered(Window *window, i32 width, i32 height)
{
    if (window)
        window->post_resize_centered(width, height);
}

RenderDevice *make_device(Allocator &allocator, JobManager *job_manager, void *)
{
    // Held by its concrete type because the window functions are set on it before it is returned
    // as a plain RenderDevice. The allocator passed in made it, so the same allocator must free
    // it.
    D3DRenderDevice *device = allocator.make_new<D3DRenderDevice>(job_manager);
    SwapChainWindowFunctions functions;
    functions.native_window = native_window;
    functions.client_size = client_size;
    functions.resize_centered = resize_centered;
    device->set_window_functions(functions);
    return device;
}

void take_focus(Window *window)
{
    if (window)
        window->set_focus();
}

void add_handlers(Window *window, RenderWindowResizeHandler resize, RenderWindowKeyHandler display_mode_key,
                  void *user_data)
{
    if (!window)
        return;
    // Both lists get the same user_data beside their handler. Removal passes handler and user_data
    // again, so callers must give remove_handlers the values they gave here.
    window->resize_callbacks().add(resize, user_data);
    window->alt_enter_callbacks().add(display_mode_key, user_data);
}

void remove_handlers(Window *window, RenderWindowResizeHandler resize, RenderWindowKeyHandler display_mode_key,
                     void *user_data)
{
    if (!window)
        return;
    window->resize_callbacks().remove(resize, user_data);
    window->alt_enter_callbacks().remove(display_mode_key, user_data);
}

void upload_texture(RenderDevice &device, const RenderResource &target, void *data)
{
    // The unchecked downcast holds because this function is installed together with make_device,
    // which creates a D3DRenderDevice. Whoever changes create_device to another device type must
    // replace upload_texture too.
    static_cast<D3DRenderDevice &>(device).write_render_target(target, data);
}

} // namespace

void use_d3d_render_device(RenderInterfaceSetup &setup)
{
    // Only stored here: nothing is created until the render interface calls it.
    setup.create_device = make_device;
    setup.upload_texture = upload_texture;
    setup.window_functions.take_focus = take_focus;
    setup.window_functions.add_handlers = add_handlers;
    setup.window_functions.remove_handlers = remove_handlers;
    setup.enumerate_display_adapters = enumerate_display_adapters;
}

bool report_live_render_objects_at_exit()
{
    u64 dxgi_objects = 0;
    // Sums over all kinds by number, so the enum's values must run from 0 without gaps and count
    // must stay last. A kind added before count is then included without a change here.
    for (int kind = 0; kind < int(DxgiObjectKind::count); ++kind)
        dxgi_objects += live_dxgi_objects(DxgiObjectKind(kind));
    const u64 devices = live_cpu_devices();
    // Devices and DXGI objects are counted separately, and one left over of either sort is enough
    // to fail the check.
    if (devices == 0 && dxgi_objects == 0) {
        log_info("Application", "Live render objects at exit: none");
        return true;
    }
    // The casts make the arguments match %llu whatever type u64 is on the platform.
    log_error("Application", format_message("Live render objects at exit: %llu devices, %llu DXGI objects",
                                            (unsigned long long)devices, (unsigned long long)dxgi_objects));
    // The totals are logged first, so the detailed reports follow the error line they belong to.
    report_live_cpu_devices();
    report_live_dxgi_objects();
    return false;
}

} // namespace ironfern
