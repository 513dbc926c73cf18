/*
 * Turns the name ids a generator run works with into things it can record with: resources and
 * their sizes, a shader layer's binding, bound render targets, and the shader constants of a
 * recorded job. A resource that the set lacks gives null and goes through report_run_miss, which
 * asks the run's reports whether this pair of kind and name is new before it logs.
 * bind_run_outputs is built on find_run_resource. apply_run_variables comes last in a run, because
 * it writes into a job that was already recorded with a binding.
 */
#include "render/resource_generator_context.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/draw_record.h"
#include "render/render_camera.h"
#include "render/render_device.h"
#include "render/render_material.h"
#include "render/render_material_lookup.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_template.h"
#include "render/texture_description.h"
#include "render/variable_mapping.h"

#include <cstddef>
#include <cstring>

#include <algorithm>

namespace ironfern {

// The kind fills the upper 32 bits, so one name id can be reported once under each kind: kind 1
// with id 5 has the key 0x100000005. The array must stay sorted for the binary search.
bool RunReports::first(u32 kind, u32 name_id)
{
    const u64 key = u64(kind) << 32 | name_id;
    u64 *at = std::lower_bound(m_reported.begin(), m_reported.end(), key);
    if (at != m_reported.end() && *at == key)
        return false;
    // Kept as an index because push_back may move the storage that the iterator points into.
    const u32 index = u32(at - m_reported.begin());
    m_reported.push_back(key);
    // Moves the new key from the end to its place: adding 20 to {10, 30} gives {10, 30, 20}, then
    // {10, 20, 30}.
    std::rotate(m_reported.begin() + index, m_reported.end() - 1, m_reported.end());
    return true;
}

void report_run_miss(ResourceGeneratorContext &context, u32 kind, u32 name_id, const char *text)
{
    if (!context.reports || context.reports->first(kind, name_id))
        log_error("ResourceGenerator", text);
}

void *find_run_resource(ResourceGeneratorContext &context, u32 name_id, i32 row)
{
    void *resource = context.resources ? context.resources->find(name_id) : nullptr;
    if (!resource) {
        report_run_miss(context, REPORT_RESOURCE, name_id,
                        format_message("A resource generator names resource %s, which the run's resource set lacks; "
                                       "what needs it is skipped",
                                       format_id32(IdString32::from_id(name_id))));
        return nullptr;
    }
    // A description starts with its handle word, whose top eight bits are the type. The pointer is
    // untyped here, so the word is copied out before anything is cast.
    u32 handle;
    std::memcpy(&handle, resource, 4);
    const u32 type = handle >> 24;
    // Without a device these two kinds come back unresolved, just as the set holds them.
    if ((type == HANDLE_RELATIVE_RENDER_TARGET || type == HANDLE_BACK_BUFFER) && context.device)
        return context.device->resolve_render_target(static_cast<RenderResource *>(resource), row);
    return resource;
}

// run_resource_extent copies three consecutive words from this offset, whichever of the two types
// it is given. The assert checks width alone, so height and layers must stay directly behind it in
// both.
static_assert(offsetof(RenderResource, width) == 16 && offsetof(TextureDescriptionCore, width) == 12,
              "a texture description's core follows its handle word, so both keep width at byte 16");

RunResourceExtent run_resource_extent(const void *resource)
{
    u32 handle;
    std::memcpy(&handle, resource, 4);
    switch (handle >> 24) {
    case HANDLE_TEXTURE:
    case HANDLE_RENDER_TARGET:
    case HANDLE_RELATIVE_RENDER_TARGET:
    case HANDLE_BACK_BUFFER: {
        // Targets and texture descriptions keep width, height and layers at the same offsets.
        u32 size[3];
        std::memcpy(size, static_cast<const char *>(resource) + offsetof(RenderResource, width), sizeof size);
        return {size[0], size[1], size[2], true};
    }
    case HANDLE_RAW_BUFFER: {
        const auto *b = static_cast<const RawBufferDescription *>(resource);
        const u32 element = buffer_element_size(b->element_format);
        if (element == 0)
            return {0, 0, 0, false};
        // The division drops a remainder: 1000 bytes of 16-byte elements count as 62.
        return {b->size / element, b->size / element, b->size / element, true};
    }
    default: return {0, 0, 0, false};
    }
}

const ShaderInstanceLayer *run_layer_binding(ResourceGeneratorContext &context, const RenderContext &render_context,
                                             u32 material, const ShaderInstance &shader)
{
    const i32 layer = render_context.render_layer_index();
    if (layer < 0)
        return nullptr;
    const ShaderInstance *instance = &shader;
    // A material that is found takes the shader's place for good: if it has no template at this
    // layer the result is null, and the shader's own binding is not tried.
    if (material != 0)
        if (const ShaderInstance *found = find_render_material(context.materials, material))
            instance = found;
    const ShaderInstanceLayer *binding = instance->layer(u32(layer));
    return binding && binding->shader_template ? binding : nullptr;
}

void bind_run_outputs(ResourceGeneratorContext &context, RenderContext &render_context, const u32 *names, u32 count)
{
    // All eight slots are written, so a target bound earlier does not linger in a slot that these
    // names leave out. Names past the eighth are ignored.
    for (u32 slot = 0; slot < 8; ++slot) {
        const void *target = slot < count && names[slot] != 0 ? find_run_resource(context, names[slot]) : nullptr;
        render_context.set_render_target(slot, static_cast<const RenderResource *>(target), 0, 0);
    }
}

void apply_run_variables(const ResourceGeneratorContext &context, DrawRecord &job, const ShaderInstanceLayer &binding,
                         const RenderMaterial *material, const Matrix4x4 &world)
{
    if (!job.constants_offset || !binding.block || !binding.shader_template || !binding.shader_template->mapping)
        return;
    // Copies the block's description and points its data at the job's own constants, which lie
    // constants_offset bytes from the start of the record. The variables are therefore written to
    // the job and not to the binding's shared image.
    ShaderDataBlock constants = *binding.block;
    constants.data = reinterpret_cast<char *>(&job) + job.constants_offset;
    ShaderJobContext job_context;
    job_context.resolver = context.device;
    job_context.block = &constants;
    job_context.global_resources = context.resources;
    job_context.context_block = context.variables;
    job_context.world = world;
    if (context.camera) {
        job_context.view = context.camera->view;
        job_context.proj = context.camera->projection;
    }
    if (!material || material->override_names.empty()) {
        apply_variables(*binding.shader_template->mapping, job_context);
        return;
    }
    // Both locals must live until apply_variables returns, since job_context holds a pointer to
    // overrides.
    TempAllocator scratch;
    ShaderLocalResources overrides(scratch);
    overrides.names.assign(material->override_names);
    overrides.handles.assign(material->override_handles);
    job_context.local_resources = &overrides;
    apply_variables(*binding.shader_template->mapping, job_context);
}

} // namespace ironfern
