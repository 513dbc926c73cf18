/*
 * Picks between the Vulkan and the CPU implementation when a factory or a device is made. Both
 * entry points start from Vulkan, let the environment variable override that, and go on to the CPU
 * calls when Vulkan cannot serve. The Vulkan call fills in a reason that the fallback's log line
 * prints.
 */
#include "platform/vulkan/render_device_choice.h"

#include "foundation/log.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_dxgi_adapter.h"

#include <cstdlib>
#include <cstring>

namespace ironfern {

namespace {

constexpr const char *k_choice_category = "Vulkan";

void log_cpu_fallback(const char *reason)
{
    log_info(k_choice_category,
             format_message("%s; the CPU render device stands in", reason ? reason : "no Vulkan device could be made"));
}

} // namespace

// Leaves *out_kind untouched when it answers false. The callers below rely on that: they preset
// Vulkan and ignore the result, so an unset, empty or unknown value keeps the preset.
bool render_device_requested(RenderDeviceKind *out_kind)
{
    const char *value = std::getenv("IRONFERN_RENDER_DEVICE");
    if (!value || !*value)
        return false;
    if (std::strcmp(value, "cpu") == 0) {
        *out_kind = RenderDeviceKind::cpu;
        return true;
    }
    if (std::strcmp(value, "vulkan") == 0) {
        *out_kind = RenderDeviceKind::vulkan;
        return true;
    }
    log_warning(k_choice_category,
                format_message("IRONFERN_RENDER_DEVICE=%s names no render device (cpu or vulkan)", value));
    return false;
}

HRESULT create_render_factory(IDXGIFactory1 **out_factory, RenderDeviceKind *out_kind)
{
    RenderDeviceKind kind = RenderDeviceKind::vulkan;
    render_device_requested(&kind);
    if (kind == RenderDeviceKind::vulkan) {
        const char *reason = nullptr;
        const HRESULT result = vulkan_create_dxgi_factory(out_factory, &reason);
        // Only DXGI_ERROR_UNSUPPORTED leads to the CPU factory. Another failure goes back to the
        // caller as it is, with the kind reported as Vulkan.
        if (result != DXGI_ERROR_UNSUPPORTED) {
            if (out_kind)
                *out_kind = RenderDeviceKind::vulkan;
            return result;
        }
        log_cpu_fallback(reason);
    }
    if (out_kind)
        *out_kind = RenderDeviceKind::cpu;
    return CreateDXGIFactory1(out_factory);
}

HRESULT create_render_device(IDXGIAdapter *adapter, UINT flags, const D3D_FEATURE_LEVEL *levels, UINT level_count,
                             ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_level, ID3D11DeviceContext **out_context,
                             RenderDeviceKind *out_kind)
{
    // An adapter that came from Vulkan decides the kind before the environment is read, and a
    // failure on it is returned without a fallback, hence the null reason pointer.
    if (VulkanDxgiAdapter *vulkan = vulkan_dxgi_adapter_of(adapter)) {
        if (out_kind)
            *out_kind = RenderDeviceKind::vulkan;
        return vulkan_create_device(vulkan->vulkan_index(), flags, levels, level_count, out_device, out_level,
                                    out_context, nullptr);
    }
    RenderDeviceKind kind = RenderDeviceKind::vulkan;
    render_device_requested(&kind);
    // A non-null adapter that reaches this point is not a Vulkan one, so it skips to the CPU
    // device whatever the environment says. S_FALSE counts as success here: D3D11CreateDevice
    // answers it when the arguments are good but no device pointer was asked for.
    if (!adapter && kind == RenderDeviceKind::vulkan) {
        const char *reason = nullptr;
        const HRESULT result =
            vulkan_create_device(0, flags, levels, level_count, out_device, out_level, out_context, &reason);
        // A bad argument is the caller's, whichever device answers.
        if (result == S_OK || result == S_FALSE || result == E_INVALIDARG) {
            if (out_kind)
                *out_kind = RenderDeviceKind::vulkan;
            return result;
        }
        log_cpu_fallback(reason);
    }
    if (out_kind)
        *out_kind = RenderDeviceKind::cpu;
    // Direct3D 11 refuses an explicit adapter combined with a driver type other than UNKNOWN, so
    // the type depends on whether an adapter was given.
    return D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, flags,
                             levels, level_count, D3D11_SDK_VERSION, out_device, out_level, out_context);
}

} // namespace ironfern
