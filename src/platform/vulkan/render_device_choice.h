// Which render device stands behind the Direct3D 11-shaped API: IRONFERN_RENDER_DEVICE=cpu or vulkan in the
// environment, else the Vulkan device when an instance and a device with a graphics queue can be made, else the CPU
// device, with one log line saying why. The factory is chosen by the same rule, and a device made on an adapter is
// the adapter's kind, so factory, adapters and device always belong together. Call these on the thread that creates
// devices.
// The engine's render device and its display adapter list make their factory and device through these.
#pragma once

#include "platform/d3d11/dxgi_interfaces.h"

namespace ironfern {

enum class RenderDeviceKind : std::uint8_t { cpu, vulkan };

// The kind IRONFERN_RENDER_DEVICE names; false when it is unset or names neither (logged once per call).
bool render_device_requested(RenderDeviceKind *out_kind);

// CreateDXGIFactory1 of the chosen device.
HRESULT create_render_factory(IDXGIFactory1 **out_factory, RenderDeviceKind *out_kind);

// D3D11CreateDevice's contract. A null adapter: the chosen device on its default adapter. An adapter of either
// factory: a device of that kind on it (no fallback: the caller picked it).
HRESULT create_render_device(IDXGIAdapter *adapter, UINT flags, const D3D_FEATURE_LEVEL *feature_levels,
                             UINT feature_level_count, ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_feature_level,
                             ID3D11DeviceContext **out_immediate_context, RenderDeviceKind *out_kind);

} // namespace ironfern
