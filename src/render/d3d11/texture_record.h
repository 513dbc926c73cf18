// What the resource manager keeps for one texture handle: the resource holder, the linear and the sRGB
// shader-resource view, whether it is live and its bytes. The texture creator fills and empties it; the record
// lives by value in the manager's texture table (so it is built from the table's allocator and moved by byte copy).
// When both views have one format the sRGB slot owns the one view and the linear slot only points at it.
#pragma once

#include "foundation/allocator.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/owned_interface.h"
#include "render/d3d11/resource_object.h"

namespace ironfern {

struct TextureRecord {
    explicit TextureRecord(Allocator &) {}
    TextureRecord() = default;

    ResourceObject *texture = nullptr; // made and destroyed by the texture creator
    OwnedInterface<ID3D11ShaderResourceView> view;
    OwnedInterface<ID3D11ShaderResourceView> srgb_view;
    u8 live = 0;
    u32 byte_size = 0;
};

} // namespace ironfern
