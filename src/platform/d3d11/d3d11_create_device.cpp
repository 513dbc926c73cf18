/*
 * Picks a feature level, then builds a CpuDevice in memory from the configured allocator and hands
 * out the device, its immediate context or both. Arguments and levels are checked before anything
 * is allocated, so a refusal there has nothing to undo. Once the device exists, each reference
 * taken here is either passed to the caller or released.
 */
#include "foundation/allocator.h"
#include "foundation/memory.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/dxgi_adapter.h"

#include <new>

namespace ironfern {

namespace {

const D3D_FEATURE_LEVEL k_default_levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                              D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};

// 11_1 is accepted by name though the default list leaves it out, so a caller may ask for it and
// fall through to a lower level.
bool known_level(D3D_FEATURE_LEVEL level)
{
    for (D3D_FEATURE_LEVEL known : k_default_levels)
        if (known == level)
            return true;
    return level == D3D_FEATURE_LEVEL_11_1;
}

} // namespace

HRESULT D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type, void *, UINT flags, const D3D_FEATURE_LEVEL *levels,
                          UINT level_count, UINT sdk_version, ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_level,
                          ID3D11DeviceContext **out_context)
{
    // Nulled before the first check, so every failure return leaves both null.
    if (out_device)
        *out_device = nullptr;
    if (out_context)
        *out_context = nullptr;
    if (sdk_version != D3D11_SDK_VERSION || (levels && level_count == 0))
        return E_INVALIDARG;
    // A named adapter must be one of ours, and then the driver type is the adapter's (UNKNOWN), as the API asks.
    if (adapter && (!cpu_dxgi_adapter_of(adapter) || driver_type != D3D_DRIVER_TYPE_UNKNOWN))
        return E_INVALIDARG;
    if (!levels) {
        levels = k_default_levels;
        level_count = sizeof k_default_levels / sizeof k_default_levels[0];
    }
    const CpuDeviceSettings &settings = cpu_device_settings();
    D3D_FEATURE_LEVEL chosen{};
    bool found = false;
    // The caller's order decides, not the highest level: with a cap of 11_0, {11_1, 10_0, 11_0}
    // gives 10_0. The loop runs on after a match so that an unknown value later in the list still
    // fails the call.
    for (UINT i = 0; i < level_count; ++i) {
        if (!known_level(levels[i]))
            return E_INVALIDARG;
        if (!found && levels[i] <= settings.level_cap) {
            chosen = levels[i];
            found = true;
        }
    }
    if (!found)
        return DXGI_ERROR_UNSUPPORTED;
    // Written before the allocation, so the level stays set even when the call then returns
    // E_OUTOFMEMORY.
    if (out_level)
        *out_level = chosen;
    if (!out_device && !out_context)
        return S_FALSE; // only the level was asked for
    Allocator *allocator = settings.allocator ? settings.allocator : default_allocator();
    if (!allocator)
        return E_FAIL;
    MemoryBlock block = allocator->allocate(sizeof(CpuDevice), 16);
    if (!block.pointer)
        return E_OUTOFMEMORY;
    auto *device =
        new (block.pointer) CpuDevice(*allocator, settings, chosen, (flags & D3D11_CREATE_DEVICE_DEBUG) != 0);
    // The context (and the debug interface) are made with the device; without them it is out of memory.
    ID3D11DeviceContext *context = nullptr;
    ID3D11Debug *debug = nullptr;
    device->GetImmediateContext(&context);
    const bool debug_missing = (flags & D3D11_CREATE_DEVICE_DEBUG) && device->QueryInterface(&debug) != S_OK;
    // The query only proves that the interface exists; its reference is not kept.
    if (debug)
        debug->Release();
    if (!context || debug_missing) {
        if (context)
            context->Release();
        device->Release();
        return E_OUTOFMEMORY;
    }
    if (out_context)
        *out_context = context;
    else
        context->Release();
    if (out_device)
        *out_device = device;
    else
        device->Release(); // the context holds the device
    return S_OK;
}

} // namespace ironfern
