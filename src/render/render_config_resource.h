// Loading of the "render_config" and "render_config_extension" resources: compiled config blobs from game data,
// bundles and mods, checked once here on the resource loader thread (records and texts inside the bytes, nesting
// bounded, an object at the root) so that every later reader may trust them. A damaged blob is refused: an error
// naming the resource (category "RenderInterface") and no data, so the resource manager lists it as missing.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

inline constexpr u64 RENDER_CONFIG_RESOURCE_TYPE = 0x27862fe24795319cull;
inline constexpr u64 RENDER_CONFIG_EXTENSION_RESOURCE_TYPE = 0xa59326f837e99332ull;

// Null when the blob is sound and its root an object; else the reason.
const char *check_render_config_blob(const void *blob, u64 size);

// Resource load callbacks of the two types: the blob in one block from allocator, or null (logged).
void *load_render_config_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                  void *render_context);
void *load_render_config_extension_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                            void *render_context);

} // namespace ironfern
