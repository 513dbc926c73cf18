// The "texture" resource type: a compiled texture (a 152-byte streaming header, then a DDS file) loaded into a
// TextureDescription with its GPU texture, and looked up by name. The description and its pointer list come from
// the resource allocator; the pixel data from the resource context's allocator, so it lives until the context that
// uploads it is released. Load runs on the loader thread, unload and lookups on any thread the manager allows.
// Failure: a DDS file read_dds refuses is logged under "Texture" with the resource's name and the reason; the
// resource then keeps its format-37, zero-sized description, gets no GPU texture and is not handed to streaming.
// User data of the callbacks: the address of the application's RenderInterface pointer (it may still be null).
#pragma once

#include "render/texture_description.h"

namespace ironfern {

class ResourceManager;
class StreamReader;

inline constexpr u64 TEXTURE_RESOURCE_TYPE = 0xcd4238c6a0c69e32ull; // IdString64 of "texture"

// The compiled texture's leading bytes; texture streaming interprets the fields passed on.
struct TextureResourceHeader {
    u8 streamable; // non-zero: texture streaming takes the texture over
    u8 padding[3];
    u32 streaming_fields[3];
    u8 streaming_data[128];
    u32 category; // IdString32 of the category name
    u32 streaming_last;
};
static_assert(sizeof(TextureResourceHeader) == 152);

void *texture_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                            void *render_context);
void texture_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

// The loaded texture of that name, else the texture type's fallback resource, else null.
TextureDescription *get_texture_resource(u64 name, ResourceManager &manager);

// Drops up to `levels` top mip levels of a 2D texture (a negative count: as many as the limits allow) and as many
// pointers from the front of its list; never below 8 x 8 or 2 levels, and only while both dimensions halve to
// multiples of 4. Answers the number dropped.
u32 drop_top_mip_levels(TextureDescription &description, i32 levels);

} // namespace ironfern
