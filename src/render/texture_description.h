// What describes a texture to the render device: its handle, format and dimensions (the 32-byte prefix that the
// resource context copies into its packets), one pointer per subresource of initial data, and the category and
// resource name of a texture that a resource backs. The description and its pointer list belong to whoever made
// them; the pixel bytes the pointers name belong to the allocator that read them (for a loaded texture, the
// resource context's, so they last only until that context is released). Plain data, one thread at a time.
// Subresource order: 2D and cube textures layer by layer, each layer's levels from the largest; volume textures
// level by level, each level's depth slices in order.
#pragma once

#include "foundation/array.h"
#include "render/pixel_format.h"

namespace ironfern {

enum TextureImageType : u32 { TEXTURE_2D = 0, TEXTURE_VOLUME = 1, TEXTURE_CUBE = 2 };

// The seven u32 fields that follow the handle.
struct TextureDescriptionCore {
    PixelFormat format = PIXEL_FORMAT_UNKNOWN;
    u32 image_type = TEXTURE_2D;
    u32 updatable = 0;
    u32 width = 0;
    u32 height = 0;
    u32 layers = 0; // 1 for 2D, 6 for a cube, the depth of a volume
    u32 mip_levels = 0;

    // Bytes of level `level` of one layer: the dimensions are shifted without being raised to 1, so a level past
    // the smallest dimension of a format not stored in blocks has size 0.
    u64 mip_size(u32 level) const;
};

struct TextureDescription {
    static constexpr u32 NO_HANDLE = 0xffffff; // type 0 (texture) with no GPU object

    u32 handle = NO_HANDLE;
    TextureDescriptionCore core;
    Array<const void *> data;
    u32 category = 0;       // IdString32 of the category name, 0 for none
    u64 resource_name = 0;  // IdString64 of the backing resource, 0 for none

    // Exchanges the first and third byte of every pixel in every subresource, for formats of four-byte pixels; any
    // other format, and pointers the list lacks, are left alone. The pixel bytes must be writable.
    void swap_red_blue();
};

static_assert(sizeof(TextureDescriptionCore) == 28, "resource-context packets copy the handle and the core, 32 bytes");

} // namespace ironfern
