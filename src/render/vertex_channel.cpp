/*
 * Answers what a vertex semantic is called and how many bytes a channel type takes, by lookup in
 * constant tables; an out-of-range value gives an empty name or a size of 0.
 */
#include "render/vertex_channel.h"

namespace ironfern {

namespace {

const char *const SEMANTIC_NAMES[VERTEX_SEMANTIC_COUNT] = {"POSITION", "NORMAL",       "TANGENT",     "BINORMAL",
                                                          "TEXCOORD", "COLOR", "BLENDINDICES", "BLENDWEIGHTS"};
// Runs parallel to COMPONENT_COUNT, both indexed by type: type 2 has 4-byte components and 3 of
// them, 12 bytes per vertex.
const u8 COMPONENT_SIZE[VERTEX_CHANNEL_TYPE_COUNT] = {4, 4, 4, 4, 1, 2, 2, 2, 2, 4, 4, 4, 4, 1, 2, 2, 2, 2};
const u8 COMPONENT_COUNT[VERTEX_CHANNEL_TYPE_COUNT] = {1, 2, 3, 4, 4, 1, 2, 3, 4, 1, 2, 3, 4, 4, 1, 2, 3, 4};

} // namespace

const char *vertex_semantic_name(u32 semantic)
{
    return semantic < VERTEX_SEMANTIC_COUNT ? SEMANTIC_NAMES[semantic] : "";
}

u32 vertex_channel_component_size(u32 type) { return type < VERTEX_CHANNEL_TYPE_COUNT ? COMPONENT_SIZE[type] : 0; }

u32 vertex_channel_component_count(u32 type) { return type < VERTEX_CHANNEL_TYPE_COUNT ? COMPONENT_COUNT[type] : 0; }

u32 vertex_channel_size(u32 type) { return vertex_channel_component_size(type) * vertex_channel_component_count(type); }

} // namespace ironfern
