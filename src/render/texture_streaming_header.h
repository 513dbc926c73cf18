// The streaming part of a compiled texture's 152-byte header, and the checks a streamable texture must pass before
// texture streaming reserves anything for it. Headers come from bundles and mods, so every number is outside data:
// the mip table is checked to ascend without overlap inside the 32-bit stream data, each streamed mip to hold at
// least the bytes the device will read for it, and the level counts to fit the table. Pure functions, any thread.
#pragma once

#include "render/texture_description.h"

namespace ironfern {

struct TextureResourceHeader;

inline constexpr u32 TEXTURE_STREAMING_MAX_MIPS = 16;

struct TextureMipRange {
    u32 offset; // byte offset of the mip in the texture's stream data
    u32 size;
};

struct TextureStreamingHeader {
    u8 streamable = 0;
    u32 streamable_mips = 0; // s: mips 0 .. s - 1 live in the stream data
    u32 width = 0;           // of mip 0
    u32 height = 0;
    TextureMipRange mips[TEXTURE_STREAMING_MAX_MIPS] = {};
};

TextureStreamingHeader read_texture_streaming_header(const TextureResourceHeader &header);

// Why a texture with this header and this loaded description (its base mips) cannot stream, or nullptr when it
// can. Only 2D textures of one layer stream; s + b must fit the table; the full size must halve s times to the
// base size; the table's entries for all N mips ascend without overlap and end inside 32-bit offsets; every
// streamed mip's entry is at least its size at the full dimensions.
const char *texture_streaming_refusal(const TextureStreamingHeader &header, const TextureDescription &description);

// Bytes of the stream data that mips first .. end - 1 span in the table (0 when first >= end). The header must
// have passed the check.
inline u64 texture_mip_span(const TextureMipRange *mips, u32 first, u32 end)
{
    return first < end ? u64(mips[end - 1].offset) + mips[end - 1].size - mips[first].offset : 0;
}

} // namespace ironfern
