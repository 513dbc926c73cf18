/*
 * Works in two stages that meet in the sizes array. parse turns the configuration entry into a
 * texture description, offers it to the atlas registry and records the texture's sides with the id
 * of their shader variable; run later writes those records to the context's variable block. The
 * records are plain numbers taken at parse time, so run needs neither the registry nor the
 * texture.
 */
#include "render/add_atlas_texture_modifier.h"

#include "foundation/id_string.h"
#include "render/modifier_keys.h"
#include "render/render_globals.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_variable_block.h"
#include "render/texture_atlas_registry.h"

#include <cstring>

namespace ironfern {

namespace add_atlas_texture_detail {

// A value stored as another kind, such as a string, gives fallback instead of being converted.
i32 integer_member(ConstConfigValue object, const char *name, i32 fallback)
{
    ConstConfigValue v = object.member(name);
    return v.blob_type() == ConfigBlobType::Integer ? i32(v.value) : fallback;
}

// The name id of name followed by "_size", however long the name.
u32 size_variable_id(Allocator &allocator, const char *name)
{
    // SUFFIX's size counts its terminator, so the second copy also ends the text: "fog" needs 3 +
    // 6 = 9 bytes for "fog_size".
    static constexpr char SUFFIX[] = "_size";
    const u64 length = std::strlen(name);
    char *text = static_cast<char *>(allocator.allocate(length + sizeof SUFFIX, 1).pointer);
    std::memcpy(text, name, length);
    std::memcpy(text + length, SUFFIX, sizeof SUFFIX);
    const u32 id = IdString32(text).id;
    allocator.deallocate(text);
    return id;
}

} // namespace add_atlas_texture_detail

bool AddAtlasTextureModifier::parse(ConstConfigValue entry, const ModifierParseArgs &args)
{
    using namespace add_atlas_texture_detail;
    ConstConfigValue texture = entry.member("texture");
    if (!texture.is_object()) {
        log_modifier_left_out("add_atlas_texture", args.generator_name, "has no \"texture\" object");
        return false;
    }
    ConstConfigValue name = texture.member("name");
    if (name.blob_type() != ConfigBlobType::String || !*name.string_value()) {
        log_modifier_left_out("add_atlas_texture", args.generator_name, "names no texture (\"texture\" -> \"name\")");
        return false;
    }
    i32 width = integer_member(texture, "width", 4);
    i32 height = integer_member(texture, "height", 4);
    size_from_render_setting(texture.member("size_from_render_setting"), width, height);
    ConstConfigValue format = texture.member("format");
    core.format = format.blob_type() == ConfigBlobType::String ? texture_format_from_keyword(format.string_value())
                                                               : PIXEL_FORMAT_UNKNOWN;
    core.image_type = TEXTURE_2D;
    core.updatable = 1;
    core.width = u32(width);
    core.height = u32(height);
    core.layers = 1;
    core.mip_levels = u32(integer_member(texture, "mip_levels", 1));

    const u32 name_id = IdString32(name.string_value()).id;
    // The registry is asked for only once the render globals exist, and a null description from
    // add leaves the global set as it was.
    if (TextureAtlasRegistry *registry =
            render_globals_initialized() ? render_globals_texture_atlas_registry() : nullptr)
        if (TextureDescription *description = registry->add(name_id, core, args.resource_context))
            if (args.global_resources)
                args.global_resources->set(name_id, description);

    sizes.push_back({core.width, core.height, size_variable_id(sizes.allocator(), name.string_value())});
    return true;
}

void AddAtlasTextureModifier::run(ResourceGeneratorContext &context) const
{
    ShaderVariableBlock *block = context.variables;
    if (!block)
        return;
    // Missing variables are declared in one pass and the layout is finalized once after it. The
    // second loop looks each index up afresh, so it does not rely on one taken before the layout
    // changed.
    bool declared = false;
    for (const AtlasTextureSize &s : sizes)
        if (block->find(SHADER_VARIABLE_VECTOR4, s.variable) < 0) {
            block->add_variable({SHADER_VARIABLE_VECTOR4, 1, s.variable});
            declared = true;
        }
    if (declared)
        block->finalize_layout();
    for (const AtlasTextureSize &s : sizes) {
        const i32 index = block->find(SHADER_VARIABLE_VECTOR4, s.variable);
        if (index < 0)
            continue;
        const f32 w = f32(s.width), h = f32(s.height);
        // A texture of 1024 by 512 gives (1024, 512, 1/1024, 1/512); the tests keep a side of 0
        // from being divided by.
        block->set_vector4(index, {w, h, s.width ? 1.0f / w : 0.0f, s.height ? 1.0f / h : 0.0f});
    }
}

} // namespace ironfern
