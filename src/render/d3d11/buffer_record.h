// What the resource manager keeps for a vertex, index or typed (raw) buffer handle. The geometry creator fills and
// empties them; they live by value in the manager's tables (built from the table's allocator, moved by byte copy).
// A transient vertex or index buffer holds no Direct3D object: it points at CPU data that its owner keeps valid
// until the last draw that uses it, and the executor's transient rings copy that data at each draw.
#pragma once

#include "foundation/allocator.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/owned_interface.h"
#include "render/d3d11/resource_object.h"

namespace ironfern {

struct BufferRecord {
    explicit BufferRecord(Allocator &) {}
    BufferRecord() = default;

    ResourceObject *buffer = nullptr;     // made and destroyed by the geometry creator; null when transient
    const void *transient_data = nullptr; // the owner's CPU data of a transient buffer (not owned)
    u32 format = 0;                       // vertex stride in bytes, or the index DXGI format (R16_UINT / R32_UINT)
    u32 count = 0;                        // vertices or indices
    u8 transient = 0;
    u8 live = 0;
};

struct RawBufferRecord {
    explicit RawBufferRecord(Allocator &) {}
    RawBufferRecord() = default;

    ResourceObject *buffer = nullptr;
    OwnedInterface<ID3D11ShaderResourceView> view;
    OwnedInterface<ID3D11UnorderedAccessView> unordered_view;
    u32 capacity = 0; // bytes
    u8 live = 0;
};

} // namespace ironfern
