// The vertex layout of a mesh geometry: up to 16 channels, each a semantic, an element type, a semantic index, a
// stream and a per-instance flag, and the shared tables of component size and count that every user of vertex
// channels (mesh queries, the device) indexes by the type value. Plain data owned by its geometry; read-only after
// load, any thread. Values outside the tables are refused by the geometry reader, never looked up.
#pragma once

#include "foundation/types.h"

namespace ironfern {

enum VertexSemantic : u32 {
    VERTEX_SEMANTIC_POSITION = 0,
    VERTEX_SEMANTIC_NORMAL = 1,
    VERTEX_SEMANTIC_TANGENT = 2,
    VERTEX_SEMANTIC_BINORMAL = 3,
    VERTEX_SEMANTIC_TEXCOORD = 4,
    VERTEX_SEMANTIC_COLOR = 5,
    VERTEX_SEMANTIC_BLENDINDICES = 6,
    VERTEX_SEMANTIC_BLENDWEIGHTS = 7,
};
inline constexpr u32 VERTEX_SEMANTIC_COUNT = 8;
inline constexpr u32 VERTEX_CHANNEL_TYPE_COUNT = 18;
inline constexpr u32 MAX_VERTEX_CHANNELS = 16;

// The device's semantic name of a semantic below VERTEX_SEMANTIC_COUNT ("POSITION" ...).
const char *vertex_semantic_name(u32 semantic);
// Bytes of one component and components per vertex of a type below VERTEX_CHANNEL_TYPE_COUNT.
u32 vertex_channel_component_size(u32 type);
u32 vertex_channel_component_count(u32 type);
// component size x component count.
u32 vertex_channel_size(u32 type);

struct VertexChannel {
    u32 semantic;
    u32 type;
    u32 semantic_index;
    u32 stream;
    u8 per_instance;
};

struct VertexDeclaration {
    u32 handle;
    VertexChannel slots[MAX_VERTEX_CHANNELS];
    u32 channel_count;
};

} // namespace ironfern
