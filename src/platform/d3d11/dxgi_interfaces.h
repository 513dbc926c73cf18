// The DXGI-shaped interfaces the render device calls: the factory, its adapters and their outputs, and swap chains.
// Reference counted like the Direct3D 11 interfaces (d3d11_interfaces.h); every Enum call hands out a new object,
// so an enumeration that is never released shows in report_live_dxgi_objects (dxgi_settings.h). There are no
// interface ids: CreateDXGIFactory1 and GetBuffer name the interface by their out pointer's type. Out pointers are
// nulled on failure. A factory and what it made are used from one thread at a time.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"
#include "platform/d3d11/dxgi_types.h"

namespace ironfern {

class IDXGIOutput : public IUnknown {
public:
    virtual HRESULT GetDesc(DXGI_OUTPUT_DESC *out_desc) = 0;
    // With out_modes null, answers the number of modes of `format` in *in_out_count; otherwise fills at most
    // *in_out_count modes, stores how many it filled and answers DXGI_ERROR_MORE_DATA when more exist.
    virtual HRESULT GetDisplayModeList(DXGI_FORMAT format, UINT flags, UINT *in_out_count,
                                       DXGI_MODE_DESC *out_modes) = 0;
};

class IDXGIAdapter : public IUnknown {
public:
    // DXGI_ERROR_NOT_FOUND past the last output.
    virtual HRESULT EnumOutputs(UINT output, IDXGIOutput **out_output) = 0;
    virtual HRESULT GetDesc(DXGI_ADAPTER_DESC *out_desc) = 0;
};

class IDXGISwapChain : public IUnknown {
public:
    // S_OK, DXGI_STATUS_OCCLUDED when nothing of the window can be seen, DXGI_ERROR_DEVICE_REMOVED.
    virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
    // Only buffer 0 can be reached. Adds a reference to the texture it hands out.
    virtual HRESULT GetBuffer(UINT buffer, ID3D11Texture2D **out_surface) = 0;
    virtual HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput *target) = 0;
    // Either pointer may be null; adds a reference to the output it hands out (null while windowed).
    virtual HRESULT GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target) = 0;
    virtual HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc) = 0;
    // Zero count, width, height or an UNKNOWN format keep what the chain has (sizes: the window's client size).
    // DXGI_ERROR_INVALID_CALL while anything but the chain holds a back buffer (a view of it counts).
    virtual HRESULT ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
    virtual HRESULT ResizeTarget(const DXGI_MODE_DESC *new_target) = 0;
};

class IDXGIFactory : public IUnknown {
public:
    // DXGI_ERROR_NOT_FOUND past the last adapter.
    virtual HRESULT EnumAdapters(UINT adapter, IDXGIAdapter **out_adapter) = 0;
    virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
    // `device` must be a device of this render device; `desc` is not changed.
    virtual HRESULT CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **out_chain) = 0;
};

class IDXGIFactory1 : public IDXGIFactory {};

// The adapters are the ones installed at the time of the call (dxgi_settings.h); a factory keeps that list.
HRESULT CreateDXGIFactory1(IDXGIFactory1 **out_factory);

} // namespace ironfern
