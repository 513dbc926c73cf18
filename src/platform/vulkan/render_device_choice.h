// Which render device stands behind the Direct3D 11-shaped API: IRONFERN_RENDER_DEVICE=cpu or vulkan in the
// environment, else the Vulkan device when an instance and a device with a graphics queue can be made, else the CPU
// device, with one log line saying why. Same contract as D3D11CreateDevice (adapter: the default one). Call it on
// the thread that creates devices.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

enum class RenderDeviceKind : std::uint8_t { cpu, vulkan };

// The kind IRONFERN_RENDER_DEVICE names; false when it is unset or names neither.
bool render_device_requested(RenderDeviceKind *out_kind);

HRESULT create_render_device(UINT flags, const D3D_FEATURE_LEVEL *feature_levels, UINT feature_level_count,
                             ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_feature_level,
                             ID3D11DeviceContext **out_immediate_context, RenderDeviceKind *out_kind);

} // namespace ironfern
