#include "render/texture_atlas_registry.h"

namespace ironfern {

// Atlas textures come with the atlas code; nothing makes the registry before then.
TextureDescription *TextureAtlasRegistry::add(u32, const TextureDescriptionCore &, RenderResourceContext *)
{
    return nullptr;
}

} // namespace ironfern
