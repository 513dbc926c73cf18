#include "platform/vulkan/render_device_choice.h"

#include "foundation/log.h"
#include "platform/vulkan/vulkan_device.h"

#include <cstdlib>
#include <cstring>

namespace ironfern {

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
    log_warning("Vulkan", format_message("IRONFERN_RENDER_DEVICE=%s names no render device (cpu or vulkan)", value));
    return false;
}

HRESULT create_render_device(UINT flags, const D3D_FEATURE_LEVEL *levels, UINT level_count, ID3D11Device **out_device,
                             D3D_FEATURE_LEVEL *out_level, ID3D11DeviceContext **out_context,
                             RenderDeviceKind *out_kind)
{
    RenderDeviceKind kind = RenderDeviceKind::vulkan;
    const bool requested = render_device_requested(&kind);
    if (kind == RenderDeviceKind::vulkan) {
        const char *reason = nullptr;
        const HRESULT result =
            vulkan_create_device(0, flags, levels, level_count, out_device, out_level, out_context, &reason);
        if (result == S_OK || result == S_FALSE || result == E_INVALIDARG) {
            if (out_kind)
                *out_kind = RenderDeviceKind::vulkan;
            return result;
        }
        log_info("Vulkan", format_message("%s; the CPU render device draws instead",
                                          reason ? reason : "no Vulkan device could be made"));
        (void)requested;
    }
    if (out_kind)
        *out_kind = RenderDeviceKind::cpu;
    return D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, levels, level_count, D3D11_SDK_VERSION,
                             out_device, out_level, out_context);
}

} // namespace ironfern
