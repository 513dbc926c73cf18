// What the resource manager keeps for one render-target handle (absolute, relative or back buffer) and what the copy
// cache keeps per copy: the resource, every view drawing, sampling and compute may bind (per slice and mip, in the
// linear and the sRGB format), and its flags. The texture creator fills and empties it on the renderer thread; the
// record lives by value in the manager's table (built from the table's allocator, moved by byte copy). Where an
// sRGB view would have the linear view's format the sRGB slot owns the one view and the linear slot only points at it.
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/owned_interface.h"
#include "render/d3d11/resource_object.h"

namespace ironfern {

// An OwnedInterface that an Array can hold: built empty from the array's allocator.
template <class T> struct OwnedView : OwnedInterface<T> {
    explicit OwnedView(Allocator &) {}
};

struct RenderTargetRecord {
    static constexpr u32 NO_HANDLE = 0xffffff;

    explicit RenderTargetRecord(Allocator &allocator)
        : render_target_views(allocator), srgb_render_target_views(allocator), depth_stencil_views(allocator),
          subresource_views(allocator), srgb_subresource_views(allocator)
    {}

    u32 handle = NO_HANDLE;
    ResourceObject *resource = nullptr; // made and destroyed by the texture creator
    // Indexed slice x mip count + mip (a volume has one render-target view at 0).
    Array<OwnedView<ID3D11RenderTargetView>> render_target_views;
    Array<OwnedView<ID3D11RenderTargetView>> srgb_render_target_views;
    Array<OwnedView<ID3D11DepthStencilView>> depth_stencil_views;
    // One mip each: per (slice, mip) for 2D targets, per mip for cubes and volumes.
    Array<OwnedView<ID3D11ShaderResourceView>> subresource_views;
    Array<OwnedView<ID3D11ShaderResourceView>> srgb_subresource_views;
    OwnedInterface<ID3D11ShaderResourceView> view;
    OwnedInterface<ID3D11ShaderResourceView> srgb_view;
    OwnedInterface<ID3D11UnorderedAccessView> unordered_access_view;
    u8 live = 0;
    u8 depth_stencil = 0;
    // Lets stage binding skip its read-while-written check for this target; nothing sets it yet.
    u8 skip_hazard_check = 0;
    u32 mip_count = 1;
    u32 byte_size = 0; // structured-buffer targets
};

} // namespace ironfern
