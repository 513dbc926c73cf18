/*
 * Keeps the render-side state of a shading environment: a block of shader values, a list of named
 * materials and a buffer of raw settings bytes. The constructor fixes the block's layout from the
 * resource's bindings, and messages later fill in values, add materials and replace settings.
 * Material handles are turned into pointers whenever a materials message arrives, and lookups by
 * name rely on the list staying sorted.
 */
#include "render/render_shading_environment.h"

#include "render/render_material.h"
#include "render/render_object_lookup.h"
#include "render/shading_environment.h"
#include "render/shading_environment_resource.h"

#include <cstring>

namespace ironfern {

namespace render_shading_environment_detail {

// Copies the bytes instead of casting, so the offset need not be aligned.
u32 word(const void *payload, u32 offset)
{
    u32 v;
    std::memcpy(&v, static_cast<const char *>(payload) + offset, 4);
    return v;
}

} // namespace render_shading_environment_detail

namespace rsed = render_shading_environment_detail;

RenderShadingEnvironment::RenderShadingEnvironment(const ShadingEnvironment &environment, Allocator &render_allocator)
    : RenderObject(RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT), allocator("RenderShadingEnvironment", render_allocator, 1),
      block(allocator), materials(allocator), settings(allocator)
{
    // Without a resource the block holds only the two frustum light variables added below.
    if (const ShadingEnvironmentResource *resource = environment.resource()) {
        // Points into the resource rather than copying, so the resource must outlive any use of
        // it.
        variables = &resource->variables;
        for (const ShaderValueBinding &b : resource->shader_bindings) {
            const ShadingVariable &v = resource->variables[b.variable];
            if (v.type == SHADING_TEXTURE)
                block.add_resource(b.name);
            else if (shading_variable_block_type(v.type) != SHADER_VARIABLE_NONE)
                block.add_variable(
                    {shading_variable_block_type(v.type), v.element_count, b.name, SHADER_VARIABLE_NO_OFFSET, 0});
        }
    }
    block.add_variable({SHADER_VARIABLE_MATRIX4X4_ARRAY, SHADING_FRUSTUM_LIGHT_COUNT, SHADING_FRUSTUM_LIGHTS,
                        SHADER_VARIABLE_NO_OFFSET, 0});
    block.add_variable({SHADER_VARIABLE_SCALAR, 1, SHADING_N_FRUSTUM_LIGHTS, SHADER_VARIABLE_NO_OFFSET, 0});
    // Comes after the last declaration, since all of them were added without an offset.
    block.finalize_layout();
}

RenderShadingEnvironment::~RenderShadingEnvironment() {}

void RenderShadingEnvironment::apply_message(u32 operation, const void *payload, const RenderObjectLookup &lookup)
{
    const char *p = static_cast<const char *>(payload);
    switch (operation) {
    case SHADING_ENVIRONMENT_MATERIALS: {
        if (rsed::word(p, 8) != 0)
            return;
        // A byte offset from the payload start to pairs of words, 8 bytes each: with pairs at 20,
        // pair 2 is read at bytes 36 and 40.
        const u32 pairs = rsed::word(p, 12);
        const u32 n = rsed::word(p, 16);
        for (u32 i = 0; i < n; ++i)
            materials.push_back({rsed::word(p, pairs + 8 * i), rsed::word(p, pairs + 8 * i + 4), nullptr});
        // Insertion sort over old and new entries together. Equal names keep their order, so the
        // entry added first is the one a lookup finds.
        for (u32 i = 1; i < materials.size(); ++i)
            for (u32 j = i; j > 0 && materials[j - 1].name > materials[j].name; --j) {
                const RenderShadingMaterial t = materials[j];
                materials[j] = materials[j - 1];
                materials[j - 1] = t;
            }
        resolve_materials(lookup);
        break;
    }
    case SHADING_ENVIRONMENT_SHADER_VALUE: {
        const u32 offset = rsed::word(p, 8);
        const u32 size = rsed::word(p, 12);
        const u32 slot = rsed::word(p, 16);
        const u32 type = rsed::word(p, 20);
        const u32 name = rsed::word(p, 24);
        const char *value = p + offset;
        // A zero byte marks a texture. Its value must reach 12 bytes because the word at byte 8 is
        // read, of which the low 24 bits are kept.
        if (p[28] == 0) {
            // Slots count texture bindings; one that names no resource entry is not this block's.
            if (size >= 12 && slot < block.resources().size())
                block.set_resource(i32(slot), rsed::word(value, 8) & 0xffffffu);
            return;
        }
        const u32 block_type = shading_variable_block_type(type);
        // The index counts within its type, so the type's first declaration is added below: first
        // 3 and index 1 give declaration 4.
        const i32 index = block.find(block_type, name);
        if (index < 0)
            return;
        // The declared storage bounds the copy: a value may carry more elements than were declared.
        const ShaderVariableDecl d = block.declarations()[block.type_range(block_type).first + u32(index)];
        const u64 storage = u64(shader_variable_element_size(d.type)) * (d.array_count ? d.array_count : 1);
        std::memcpy(block.value_pointer(block_type, index), value, size < storage ? size : storage);
        break;
    }
    case SHADING_ENVIRONMENT_SETTINGS: {
        const u32 offset = rsed::word(p, 8);
        const u32 length = rsed::word(p, 12);
        // The buffer only grows. After 100 bytes, a 40-byte message leaves its size at 100 and the
        // last 60 bytes as they were.
        if (length > settings.size())
            settings.resize(length);
        if (length)
            std::memcpy(settings.data(), p + offset, length);
        break;
    }
    default: break;
    }
}

// Resolves each entry afresh, so a handle that found nothing earlier gets another try. The type
// check is what makes the cast valid.
void RenderShadingEnvironment::resolve_materials(const RenderObjectLookup &lookup)
{
    for (RenderShadingMaterial &m : materials) {
        RenderObject *object = lookup.object_by_handle(m.handle);
        m.material =
            object && object->type_id == RENDER_OBJECT_TYPE_MATERIAL ? static_cast<RenderMaterial *>(object) : nullptr;
    }
}

// Binary search for the first entry not below name. Null means either an unknown name or a handle
// that did not resolve to a material.
RenderMaterial *RenderShadingEnvironment::find_render_material(u32 name) const
{
    u32 low = 0, high = materials.size();
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (materials[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    return low < materials.size() && materials[low].name == name ? materials[low].material : nullptr;
}

} // namespace ironfern
