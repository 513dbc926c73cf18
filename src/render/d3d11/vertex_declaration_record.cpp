/*
 * Turns a declaration's channels into Direct3D input elements and keeps the input layouts made
 * from them. The build step fills the element list and raises the valid flag, add_layout records
 * stage and layout pairs, and release undoes both. Building only appends, so a record that is
 * filled again must be released first, or the old elements stay in front of the new ones.
 */
#include "render/d3d11/vertex_declaration_record.h"

#include "foundation/log.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/vertex_channel.h"

namespace ironfern {

namespace vertex_declaration_detail {

const char CATEGORY[] = "D3DVertexDeclaration";

// Indexed by component type number, so the order must follow that numbering. Types 7, 13 and 16
// have no format.
const DXGI_FORMAT FORMATS[VERTEX_CHANNEL_TYPE_COUNT] = {
    DXGI_FORMAT_R32_FLOAT,          DXGI_FORMAT_R32G32_FLOAT,       DXGI_FORMAT_R32G32B32_FLOAT,
    DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R8G8B8A8_UNORM,     DXGI_FORMAT_R16_SINT,
    DXGI_FORMAT_R16G16_SINT,        DXGI_FORMAT_UNKNOWN,            DXGI_FORMAT_R16G16B16A16_SINT,
    DXGI_FORMAT_R32_SINT,           DXGI_FORMAT_R32G32_SINT,        DXGI_FORMAT_R32G32B32_SINT,
    DXGI_FORMAT_R32G32B32A32_SINT,  DXGI_FORMAT_UNKNOWN,            DXGI_FORMAT_R16_FLOAT,
    DXGI_FORMAT_R16G16_FLOAT,       DXGI_FORMAT_UNKNOWN,            DXGI_FORMAT_R16G16B16A16_FLOAT,
};

} // namespace vertex_declaration_detail

namespace vdd = vertex_declaration_detail;

DXGI_FORMAT vertex_component_format(u32 type)
{
    return type < VERTEX_CHANNEL_TYPE_COUNT ? vdd::FORMATS[type] : DXGI_FORMAT_UNKNOWN;
}

void VertexDeclarationRecord::build(const VertexDeclaration &description)
{
    u32 count = description.channel_count;
    if (count > MAX_VERTEX_CHANNELS) {
        log_warning(vdd::CATEGORY, format_message("Vertex declaration 0x%08x has %u channels: only the first %u are "
                                                  "used",
                                                  description.handle, count, MAX_VERTEX_CHANNELS));
        count = MAX_VERTEX_CHANNELS;
    }
    constexpr u32 INPUT_SLOTS = 16;
    u32 offsets[INPUT_SLOTS] = {};
    for (u32 i = 0; i < count; ++i) {
        const VertexChannel &channel = description.slots[i];
        // The slot bound also guards offsets, which the slot indexes below.
        if (channel.semantic >= VERTEX_SEMANTIC_COUNT || channel.stream >= INPUT_SLOTS) {
            log_warning(vdd::CATEGORY,
                        format_message("Vertex declaration 0x%08x: channel %u (semantic %u, input slot %u) skipped",
                                       description.handle, i, channel.semantic, channel.stream));
            continue;
        }
        D3D11_INPUT_ELEMENT_DESC element{};
        element.SemanticName = vertex_semantic_name(channel.semantic);
        element.SemanticIndex = channel.semantic_index;
        element.Format = vertex_component_format(channel.type);
        element.InputSlot = channel.stream;
        // Each slot packs its channels with its own running offset: after a 12-byte first channel
        // in slot 0, the second starts at 12, while the first of slot 1 still starts at 0.
        element.AlignedByteOffset = offsets[channel.stream];
        offsets[channel.stream] += vertex_channel_size(channel.type);
        element.InputSlotClass = channel.per_instance ? D3D11_INPUT_PER_INSTANCE_DATA : D3D11_INPUT_PER_VERTEX_DATA;
        element.InstanceDataStepRate = channel.per_instance ? 1 : 0;
        elements.push_back(element);
    }
    valid = 1;
}

void VertexDeclarationRecord::release(D3DResourceManager &manager)
{
    valid = 0;
    elements.clear();
    // A layout listed under two stages is given back twice, so each pair has to stand for one hold
    // on it.
    for (const LayoutPair &pair : pairs)
        manager.release_input_layout(pair.layout);
    pairs.clear();
}

bool VertexDeclarationRecord::add_layout(const D3DShaderStage *stage, ID3D11InputLayout *layout)
{
    for (const LayoutPair &pair : pairs)
        if (pair.stage == stage && pair.layout == layout)
            return false;
    pairs.push_back({stage, layout});
    return true;
}

} // namespace ironfern
