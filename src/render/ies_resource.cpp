/*
 * Loads light profiles and gives each usable one a one-row texture in the shared atlas.
 * ies_resource_load reads and checks the bytes, ies_resource_bring_in adds the texel row to the
 * atlas, ies_resource_bring_out removes it, and ies_resource_unload frees the memory. The atlas
 * item refers back to the profile's bytes, so they must outlive it; row_fits and in_atlas carry
 * the state between the steps. ies_profile_cone reads a light's cone from the same bytes.
 */
#include "render/ies_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_globals.h"
#include "render/texture_atlas_registry.h"
#include "resource/stream_reader.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace ies_resource_detail {

constexpr const char *CATEGORY = "IesProfile";
constexpr u32 TEXEL_BYTES = 2;
// The widest narrow cone, pi/3 as a float.
constexpr f32 NARROW_LIMIT = 1.0471976f;
constexpr f32 NO_PROFILE_CONE = 3.14159f;

// Copied rather than cast, so the offset needs no alignment. The caller must know that four bytes
// exist there.
u32 word_at(const u8 *bytes, u32 offset)
{
    u32 value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

u32 ies_atlas_key() { return IdString32("ies_atlas").id; }

// Null until the render globals exist, which turns bringing in or out into a step without atlas
// work.
TextureAtlasRegistry *atlases()
{
    return render_globals_initialized() ? render_globals_texture_atlas_registry() : nullptr;
}

// Why the texel row cannot be read from the profile's bytes, or null when it can. 64-bit sums: no header word can
// wrap them.
const char *row_fault(const u8 *profile, u64 size)
{
    if (!profile || size < IES_HEADER_SIZE)
        return "is shorter than its 16-byte header";
    const u64 offset = word_at(profile, 8), count = word_at(profile, 12);
    if (count == 0)
        return "has no texels";
    // With the row at offset 16, a 528-byte profile holds 256 texels (16 + 512 = 528); a count of
    // 257 would need 530 bytes and is refused.
    if (offset + count * TEXEL_BYTES > size)
        return "has a texel row past its end";
    return nullptr;
}

} // namespace ies_resource_detail

void *ies_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    namespace d = ies_resource_detail;
    const u64 size = reader.size();
    u8 *profile = nullptr;
    // The read takes a 32-bit length. A larger stream is not read, and its resource keeps a null
    // profile and size 0.
    if (size <= 0xffffffffull) {
        // An empty stream still asks for one byte, so a null pointer here means that the
        // allocation failed.
        profile = static_cast<u8 *>(allocator.allocate(size ? size : 1, 4).pointer);
        if (!profile)
            return nullptr;
        reader.read_bytes(profile, u32(size));
    }
    IesResource *resource = allocator.make_new<IesResource>();
    if (!resource) {
        allocator.deallocate(profile);
        return nullptr;
    }
    *resource = {name, profile, profile ? size : 0, false, false};
    // A bad row is not a failed load: the resource is still returned, with row_fits false so that
    // bring_in passes over it.
    if (const char *why = d::row_fault(profile, resource->size))
        log_error(d::CATEGORY, format_message("light profile `%s` %s; it gets no atlas slot",
                                              format_id64(IdString64::from_id(name)), why));
    else
        resource->row_fits = true;
    return resource;
}

void ies_resource_bring_in(void *, void *data)
{
    namespace d = ies_resource_detail;
    IesResource *resource = static_cast<IesResource *>(data);
    TextureAtlasRegistry *registry = d::atlases();
    if (!resource || !resource->row_fits || !registry)
        return;
    TextureDescriptionCore item;
    item.format = PIXEL_FORMAT_R16F;
    item.image_type = TEXTURE_2D;
    // The texel count in the header becomes the width; row_fits already proves that this many
    // texels can be read.
    item.width = d::word_at(resource->profile, 12);
    item.height = 1;
    item.layers = 1;
    item.mip_levels = 1;
    const IesProfileRef ref{IES_PROFILE_TAG, 0, resource->profile};
    AtlasUserData user_data;
    std::memcpy(&user_data, &ref, sizeof ref);
    const AtlasAddResult added = registry->add_item(d::ies_atlas_key(), resource->name, item,
                                                    resource->profile + d::word_at(resource->profile, 8), &user_data);
    // With any other result the flag stays false, and bring_out will not remove an item this
    // resource did not add.
    resource->in_atlas = added.code == ATLAS_ITEM_ADDED;
}

void ies_resource_bring_out(void *, void *data)
{
    IesResource *resource = static_cast<IesResource *>(data);
    if (!resource || !resource->in_atlas)
        return;
    // The remove drops a copy still queued for the flush, which would read the bytes freed next.
    if (TextureAtlasRegistry *registry = ies_resource_detail::atlases())
        registry->remove_item(ies_resource_detail::ies_atlas_key(), resource->name);
    // Makes a second call do nothing, as when unload follows an earlier bring_out.
    resource->in_atlas = false;
}

void ies_resource_unload(void *user_data, void *data, Allocator &allocator, void *)
{
    IesResource *resource = static_cast<IesResource *>(data);
    if (!resource)
        return;
    // Has to come before the frees, while the profile and the resource's name still exist.
    ies_resource_bring_out(user_data, resource);
    allocator.deallocate(resource->profile);
    allocator.make_delete(resource);
}

IesCone ies_profile_cone(const IesProfileRef *ref)
{
    namespace d = ies_resource_detail;
    if (!ref || ref->tag != IES_PROFILE_TAG || !ref->profile)
        return {false, d::NO_PROFILE_CONE};
    f32 largest;
    std::memcpy(&largest, ref->profile + 4, 4);
    // A largest angle of 0.5 gives true and a cone of 1.0; 1.2 gives false and 2.4. An angle equal
    // to the limit still counts as narrow.
    return {!(largest > d::NARROW_LIMIT), 2.0f * largest};
}

} // namespace ironfern
