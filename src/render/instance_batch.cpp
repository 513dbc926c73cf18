/*
 * Draws many small quads with one instanced draw. create turns a channel template into a vertex
 * layout and stride, and keeps a draw record that ties the instance buffer to the shared corner
 * geometry. Each frame, begin_fill reserves the upload, set_count fixes the number to draw, and
 * draw records the job. The draw record links these steps: while it is null, nothing is uploaded
 * or drawn. begin_fill and draw find the material's entry in the same way, so upload and job
 * follow the same passes.
 */
#include "render/instance_batch.h"

#include "foundation/array.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/draw_record.h"
#include "render/quad_corners.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_material.h"
#include "render/render_resource_context.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_template.h"

#include <cstring>

namespace ironfern {

namespace instance_batch_detail {

constexpr u32 CORNER_POSITION_TYPE = 1; // two floats
// Matches the handle order in create: the instance buffer comes first as stream 0, the corner
// vertex buffer next as stream 1.
constexpr u32 CORNER_STREAM = 1;
// Triangles of one quad: a mono instance draws one, a stereo instance one per eye.
constexpr u32 QUAD_TRIANGLES = 2;

// The material's entry for the context's layer when it has a template, else null.
const ShaderInstanceLayer *drawn_entry(const RenderContext &context, const RenderMaterial *material)
{
    // A negative index has to be caught before the cast to u32, which would turn -1 into
    // 4294967295.
    const i32 layer = context.render_layer_index();
    if (!material || layer < 0)
        return nullptr;
    const ShaderInstanceLayer *entry = material->instance.layer(u32(layer));
    return entry && entry->shader_template ? entry : nullptr;
}

void set_instance_multiplier(RenderContext &context, const Array<u64> &keys, u32 multiplier)
{
    for (u64 key : keys) {
        context.begin_commands(key, GPU_ALL);
        context.set_view_count(multiplier);
        context.end_commands();
    }
}

} // namespace instance_batch_detail

namespace ibd = instance_batch_detail;

InstanceBatch::InstanceBatch(Allocator &allocator_in) : allocator(&allocator_in)
{
    std::memset(&instance_buffer, 0, sizeof instance_buffer);
    std::memset(&declaration, 0, sizeof declaration);
    // The type goes above the low 24 bits, which are all ones. This has to follow the memset,
    // which would wipe it.
    instance_buffer.handle = HANDLE_VERTEX_BUFFER << 24 | 0xffffffu;
    declaration.handle = HANDLE_VERTEX_DESCRIPTION << 24 | 0xffffffu;
}

bool InstanceBatch::create(RenderResourceContext &context, InstanceBatch &batch, const RenderMaterial *material,
                           const VertexDeclaration &template_declaration, const QuadCorners &corners)
{
    batch.material = material;
    // The old record goes before the template is checked, so after a refusal begin_fill and draw
    // do nothing instead of using the previous layout.
    if (batch.draw_record) {
        batch.allocator->deallocate(batch.draw_record);
        batch.draw_record = nullptr;
    }
    const u32 n = template_declaration.channel_count;
    // The corner takes slot 0 and template channel i goes to slot i + 1, so n channels need n + 1
    // slots.
    if (n >= MAX_VERTEX_CHANNELS) {
        log_warning("InstanceBatch",
                    format_message("A particle declaration of %u channels leaves no room for the quad corners' "
                                   "channel (at most %u); the particles are not drawn",
                                   n, MAX_VERTEX_CHANNELS - 1));
        return false;
    }
    for (u32 i = 0; i < n; ++i) {
        if (template_declaration.slots[i].type >= VERTEX_CHANNEL_TYPE_COUNT) {
            log_warning("InstanceBatch", format_message("Channel %u of a particle declaration has the unknown type "
                                                        "%u; the particles are not drawn",
                                                        i, template_declaration.slots[i].type));
            return false;
        }
    }

    VertexBufferDesc &ib = batch.instance_buffer;
    ib.update_mode = 2;
    ib.vertex_count = 0;
    // The loop below adds to the stride, so it must start from zero again when create runs twice
    // on one batch.
    ib.stride = 0;
    ib.data_source = 2;
    ib.data = nullptr;
    VertexDeclaration &d = batch.declaration;
    d.slots[0] = {VERTEX_SEMANTIC_POSITION, ibd::CORNER_POSITION_TYPE, 1, ibd::CORNER_STREAM, 0};
    for (u32 i = 0; i < n; ++i) {
        VertexChannel channel = template_declaration.slots[i];
        // The template's own stream and rate are overwritten, on a copy. Channels of 12, 4 and 16
        // bytes give a stride of 32, which begin_fill multiplies by n.
        channel.stream = 0;
        channel.per_instance = 1;
        d.slots[i + 1] = channel;
        ib.stride += vertex_channel_size(channel.type);
    }
    d.channel_count = n + 1;
    context.allocate(&batch.instance_buffer);
    context.allocate(&batch.declaration);

    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    header.primitive_count = 2 * ibd::QUAD_TRIANGLES;
    header.first_index = 0;
    header.base_vertex = 0;
    header.vertex_count = QuadCorners::INDEX_COUNT;
    // A starting value: set_count writes the real number here, while begin_fill updates only the
    // batch and its buffer description.
    header.instance_count = 1;
    const u32 handles[4] = {batch.declaration.handle, batch.instance_buffer.handle, corners.vertex_buffer.handle,
                            corners.index_buffer.handle};
    batch.draw_record = DrawRecord::create(*batch.allocator, header, handles, 4);
    return true;
}

void InstanceBatch::destroy(RenderResourceContext &context, InstanceBatch &batch)
{
    if (batch.draw_record) {
        batch.allocator->deallocate(batch.draw_record);
        batch.draw_record = nullptr;
    }
    context.release(&batch.instance_buffer);
    context.release(&batch.declaration);
}

void *InstanceBatch::begin_fill(RenderContext &context, InstanceBatch &batch, u32 n, u64 sort_key)
{
    batch.instance_count = n;
    batch.instance_buffer.vertex_count = n;
    if (!batch.draw_record)
        return nullptr;
    // Multiplied in 64 bits: 134217728 instances of 32 bytes make 4294967296, which would wrap to
    // 0 in 32 bits and pass for an empty fill.
    const u64 bytes = u64(n) * batch.instance_buffer.stride;
    // The update's size is a 32-bit field (0xffffffff meaning the whole buffer).
    if (bytes == 0 || bytes >= 0xffffffffull)
        return nullptr;
    return context.reserve_buffer_update(&batch.instance_buffer, sort_key, 0, u32(bytes),
                                         ibd::drawn_entry(context, batch.material), 0, GPU_ALL);
}

void InstanceBatch::set_count(RenderContext &, InstanceBatch &batch, void *, u32 n)
{
    // draw tests the batch's count for zero, but the record's count is what it hands to
    // context.render, so both change together.
    batch.instance_count = n;
    if (batch.draw_record)
        batch.draw_record->instance_count = n;
}

void InstanceBatch::draw(RenderContext &context, InstanceBatch &batch, const RenderCamera &camera,
                         RenderDevice *device, const RenderResourceSet *resources, f32 sort_depth, u64 sort_key,
                         const ShaderVariableBlock *variables)
{
    // 1.
    const ShaderInstanceLayer *entry = ibd::drawn_entry(context, batch.material);
    if (batch.instance_count == 0 || !batch.draw_record || !entry)
        return;
    // 2. Without hardware stereo each instance draws both eyes' quads.
    const bool stereo = camera.is_stereo();
    const u32 eyes = stereo && device && device->stereo_mode() == 1 ? 2 : 1;

    // 4.
    TempAllocator scratch;
    Array<u64> keys(scratch);
    if (stereo) {
        // Takes the same entry, sort key and depth as the render call below, so the multiplier
        // commands land on the keys of the job's passes. The multiplier is 1 there because the job
        // already holds a quad per eye.
        context.pass_sort_keys(keys, entry, sort_key, 0, sort_depth);
        ibd::set_instance_multiplier(context, keys, 1);
    }
    // 5.
    if (DrawRecord *job = context.render(*batch.draw_record, entry, sort_key, 0, sort_depth, GPU_ALL)) {
        job->primitive_count = ibd::QUAD_TRIANGLES * eyes;
        const ShaderTemplate &shader = *entry->shader_template;
        if (job->constants_offset && entry->block && shader.mapping) {
            // 3. The job's own copy of the entry's data takes the variables.
            ShaderDataBlock block = *entry->block;
            // The copied block still points at the entry's shared constants. Pointing it at the
            // job's bytes, constants_offset past the job's start, keeps this draw's values out of
            // the material.
            block.data = reinterpret_cast<char *>(job) + job->constants_offset;
            ShaderLocalResources overrides(scratch);
            overrides.names.assign(batch.material->override_names);
            overrides.handles.assign(batch.material->override_handles);
            ShaderJobContext job_context;
            job_context.resolver = device;
            job_context.block = &block;
            // A material without overrides passes null, not an empty set. block and overrides are
            // locals passed by address, so they must live until apply_variables returns.
            job_context.local_resources = overrides.names.empty() ? nullptr : &overrides;
            job_context.global_resources = resources;
            job_context.context_block = variables;
            job_context.view = camera.view;
            job_context.proj = camera.projection;
            apply_variables(*shader.mapping, job_context);
        }
    }
    // 6.
    if (stereo)
        ibd::set_instance_multiplier(context, keys, eyes);
}

} // namespace ironfern
