// The texture atlas registry: textures that render code packs smaller images into, each kept under a name id with
// its description and its slot grid. The render globals hold the one registry (render_globals_texture_atlas_registry)
// once the atlas code makes it at start-up; until then the slot is null and no atlas texture exists. Renderer set-up
// and render-config parsing use it while the renderer idles. A texture that cannot be made is answered with null.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderResourceContext;
struct TextureDescription;
struct TextureDescriptionCore;

class TextureAtlasRegistry {
public:
    // Makes the texture, records its creation in context and keeps it under name_id; the description stays the
    // registry's. Null when no texture is made.
    TextureDescription *add(u32 name_id, const TextureDescriptionCore &core, RenderResourceContext *context);
};

} // namespace ironfern
