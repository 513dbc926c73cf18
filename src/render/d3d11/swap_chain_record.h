// One element of the device's swap-chain table; its index is the swap-chain index used everywhere. A free slot has
// in_use 0 and no window. The record owns its DXGI chain and its back-buffer description (allocated from the
// device's allocator, whose GPU objects the resource manager holds under its handle). Renderer thread only.
#pragma once

#include "foundation/allocator.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "render/d3d11/owned_interface.h"

namespace ironfern {

class Window;
struct RenderResource;

struct SwapChainRecord {
    explicit SwapChainRecord(Allocator &) {}
    SwapChainRecord() = default;

    Window *window = nullptr;
    OwnedInterface<IDXGISwapChain> swap_chain;
    RenderResource *back_buffer = nullptr;
    u8 in_use = 0;
    u8 occluded = 0; // the last present answered DXGI_STATUS_OCCLUDED
};

} // namespace ironfern
