// "add_atlas_texture" (type 17): while the render configuration is parsed, asks the texture atlas registry for a
// two-dimensional, updatable, single-layer texture and enters it under its name in the global resource set; each run
// then publishes the texture's size as the vector4 variable "<name>_size" (width, height, 1 / width, 1 / height).
// The modifier owns only its size entries (from the owning generator's allocator); the texture belongs to the
// registry and the global set. Without a registry or a resource context no texture is made, and the size entry is
// kept. Made and parsed once per parse of the render configuration; one thread at a time. An entry without a
// "texture" object or without its "name" is refused (a warning naming the generator, no modifier); other keys of
// another kind keep defaults.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/modifier.h"
#include "render/texture_description.h"

namespace ironfern {

struct ModifierParseArgs;
struct ResourceGeneratorContext;

struct AtlasTextureSize {
    u32 width;
    u32 height;
    u32 variable; // name id of "<name>_size"
};

class AddAtlasTextureModifier : public Modifier {
public:
    explicit AddAtlasTextureModifier(Allocator &allocator) : Modifier(MODIFIER_ADD_ATLAS_TEXTURE), sizes(allocator) {}

    // False (with the warning) when the entry has no "texture" object or the object no string "name".
    bool parse(ConstConfigValue entry, const ModifierParseArgs &args);
    // With the context's variables: declares each missing size variable as a vector4 and sets it to (width,
    // height, 1 / width, 1 / height); a side of 0 gives 0 for its reciprocal.
    void run(ResourceGeneratorContext &context) const;
    // The description the registry is asked for; filled by parse.
    TextureDescriptionCore core;

    Array<AtlasTextureSize> sizes;
};

} // namespace ironfern
