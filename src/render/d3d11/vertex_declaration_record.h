// What the resource manager keeps for one vertex-declaration handle: the Direct3D input elements built from the
// declaration's channels (semantic names are the shared table's strings, so equal declarations compare equal byte
// for byte) and one input layout per vertex stage that has drawn with it. Lives by value in the manager's table;
// built, released and extended on the renderer thread; render jobs read the pair list without a lock while no
// resource context runs. The declaration's channels are data: a semantic of 8 or more or an input slot of 16 or
// more skips the channel with a warning, more than 16 channels are cut to 16, and a component type outside the table
// gets no format (the layout made from it then fails).
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

class D3DResourceManager;
struct D3DShaderStage;
struct VertexDeclaration;

// Per component type (18): the Direct3D format (UNKNOWN where the device has none).
DXGI_FORMAT vertex_component_format(u32 type);

struct VertexDeclarationRecord {
    struct LayoutPair {
        const D3DShaderStage *stage;
        ID3D11InputLayout *layout;
    };
    explicit VertexDeclarationRecord(Allocator &allocator) : pairs(allocator), elements(allocator) {}

    // Appends the description's input elements and sets the valid flag.
    void build(const VertexDeclaration &description);
    // Valid flag cleared, elements emptied, every pair's layout given back to the manager.
    void release(D3DResourceManager &manager);
    // False, changing nothing, when the pair is already listed.
    bool add_layout(const D3DShaderStage *stage, ID3D11InputLayout *layout);

    Array<LayoutPair> pairs;
    Array<D3D11_INPUT_ELEMENT_DESC> elements;
    u8 valid = 0;
};

} // namespace ironfern
