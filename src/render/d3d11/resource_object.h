// The holder of one Direct3D resource (buffer or texture) with the kind the engine gives it. Creators of buffers,
// textures and render targets make one and the resource manager's records hold it; destroying it releases the
// resource when owned. Derived holders add their views and are destroyed through this base. Renderer thread.
#pragma once

#include "foundation/types.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "render/d3d11/owned_interface.h"

namespace ironfern {

enum class ResourceObjectKind : u32 {
    buffer = 0, // also structured-buffer render targets and back buffers
    texture_2d = 4,
    texture_2d_array = 5,
    volume_texture = 8,
    cube = 9,
    cube_array = 10,
};

class ResourceObject {
public:
    explicit ResourceObject(ResourceObjectKind kind) : m_kind(kind) {}
    ResourceObject(ResourceObjectKind kind, ID3D11Resource *resource, bool owned = true)
        : m_kind(kind), m_resource(resource, owned)
    {
    }
    virtual ~ResourceObject() = default;
    ResourceObject(const ResourceObject &) = delete;
    ResourceObject &operator=(const ResourceObject &) = delete;

    ResourceObjectKind kind() const { return m_kind; }
    ID3D11Resource *resource() const { return m_resource.get(); }
    OwnedInterface<ID3D11Resource> &resource_holder() { return m_resource; }

private:
    ResourceObjectKind m_kind;
    OwnedInterface<ID3D11Resource> m_resource;
};

} // namespace ironfern
