/*
 * Carries out one render job: a packed DrawRecord with its handles and constants becomes state
 * changes and a draw or dispatch on the executor's context. execute_render_job checks the payload,
 * finds the shader pass, settles constants and state blocks, binds outputs and then shader stages,
 * and finally sets up geometry and draws. What was last bound is remembered in the executor's job
 * cache and vertex-buffer slots, and calls that would repeat it are left out. Code that changes
 * the same bindings on the context elsewhere must therefore keep that memory in step.
 * evaluate_dynamic_states and find_input_layout supply the parts that depend on material variables
 * and on the vertex shader.
 */
#include "render/d3d11/d3d_render_job.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/draw_record.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_program_desc.h"

#include <cstring>

namespace ironfern {

namespace render_job_detail {

const char CATEGORY[] = "D3DContextExecutor";

// Unordered factors (NaN) count as equal, so a NaN factor does not rebind the state on every job.
bool factor_differs(f32 a, f32 b) { return a < b || a > b; }

// A null shader unbinds the stage. The casts are unchecked, so the caller must pair each shader
// with its own stage; any stage not listed is taken as compute.
void set_shader(ID3D11DeviceContext *c, u32 stage, ID3D11DeviceChild *shader)
{
    switch (stage) {
    case STAGE_VS: c->VSSetShader(static_cast<ID3D11VertexShader *>(shader), nullptr, 0); return;
    case STAGE_HS: c->HSSetShader(static_cast<ID3D11HullShader *>(shader), nullptr, 0); return;
    case STAGE_DS: c->DSSetShader(static_cast<ID3D11DomainShader *>(shader), nullptr, 0); return;
    case STAGE_GS: c->GSSetShader(static_cast<ID3D11GeometryShader *>(shader), nullptr, 0); return;
    case STAGE_PS: c->PSSetShader(static_cast<ID3D11PixelShader *>(shader), nullptr, 0); return;
    default: c->CSSetShader(static_cast<ID3D11ComputeShader *>(shader), nullptr, 0); return;
    }
}

// The pass a job's key names, or null after one warning per shader handle.
const D3DShaderPass *job_pass(D3DResourceManager &manager, u32 shader_handle, u64 sort_key)
{
    const D3DShader *shader = manager.shader(shader_handle);
    const D3DShaderPass *pass = shader ? shader->pass_for_key(sort_key) : nullptr;
    // The warning test is reached only when the pass is missing, so successful jobs do not use up
    // a handle's single warning.
    if (!pass && manager.first_shader_warning(shader_handle)) {
        if (shader)
            log_warning(CATEGORY, format_message("Render jobs of shader 0x%08x skipped: sort key 0x%016llx names pass "
                                                 "%u of %u",
                                                 shader_handle, static_cast<unsigned long long>(sort_key),
                                                 u32((shader->key_mode == 1 ? sort_key >> 52 : sort_key) & 7),
                                                 shader->passes.size()));
        else
            log_warning(CATEGORY, format_message("Render jobs of shader 0x%08x skipped: the shader does not exist",
                                                 shader_handle));
    }
    return pass;
}

// A vertex or index buffer as the job binds it: transient data goes through the ring first.
struct BoundBuffer {
    ID3D11Buffer *buffer;
    // Counted in elements, not bytes: the caller multiplies by the vertex stride or the index
    // size.
    u32 element_offset;
};

BoundBuffer bind_buffer(const BufferRecord &record, TransientRing &ring)
{
    if (record.transient) {
        // The append comes before ring.buffer() is read, so buffer and offset both describe the
        // ring as the append left it.
        const u32 at = ring.append(record);
        return {ring.buffer(), at};
    }
    // A record without a device buffer gives null, which the caller binds as an empty slot.
    return {record.buffer ? static_cast<ID3D11Buffer *>(record.buffer->resource()) : nullptr, 0};
}

} // namespace render_job_detail

namespace rjd = render_job_detail;

// Re-evaluates the state blocks that follow shader variables, working on the caller's copies in
// local. False means that no value could be read, local is untouched and the pass's own blocks
// apply.
bool evaluate_dynamic_states(D3DContextExecutor &executor, const D3DShaderPass &pass,
                             const ShaderTemplate &shader_template, const ConstantData &constants, DynamicStates &local)
{
    if (!pass.program)
        return false;
    TempAllocator temp;
    Array<StateSetting> values(temp);
    for (const StateSetting &s : pass.program->render_states) {
        u32 value;
        // Each variable that can be read becomes a constant setting with the same id. One that
        // cannot be read is left out of the list.
        if (s.kind == STATE_VARIABLE_BOUND && read_template_variable(shader_template, constants, s.extra, value))
            values.push_back({s.id, STATE_CONSTANT, value, 0});
    }
    if (values.empty())
        return false;
    D3DResourceManager &manager = executor.resource_manager();
    // Every bound block is given the whole list, whichever block a setting was meant for; blocks
    // without variables keep their built state.
    if (local.rasterizer.variable_bound)
        local.rasterizer.apply(values, manager);
    if (local.depth_stencil.variable_bound)
        local.depth_stencil.apply(values, manager);
    if (local.blend.variable_bound)
        local.blend.apply(values, manager);
    return true;
}

// Looks in three places, cheapest first: layouts this executor has added, the pairs stored with
// the declaration, then the manager. The stage is part of the key because Direct3D 11 checks an
// input layout against the vertex shader's input signature.
ID3D11InputLayout *find_input_layout(D3DContextExecutor &executor, u32 declaration, const D3DShaderStage *stage)
{
    if (ID3D11InputLayout *pending = executor.pending_input_layout(declaration, stage))
        return pending;
    D3DResourceManager &manager = executor.resource_manager();
    const VertexDeclarationRecord *record = manager.declaration(declaration);
    if (!record || !stage)
        return nullptr;
    for (const VertexDeclarationRecord::LayoutPair &pair : record->pairs)
        if (pair.stage == stage)
            return pair.layout;
    TempAllocator temp;
    Array<D3D11_INPUT_ELEMENT_DESC> elements(temp);
    elements.assign(record->elements);
    ID3D11InputLayout *layout = manager.get_input_layout({stage, elements.size(), elements.data()});
    // A new layout is noted with the executor, because the declaration's record is only read here.
    // A failed one is not noted, so the next job asks again.
    if (layout)
        executor.add_pending_input_layout(declaration, stage, layout);
    return layout;
}

// Runs one job from payload to draw. A job that fails a check is skipped by itself, and the order
// matters: constants decide the state blocks, and outputs are bound before shader resources.
void execute_render_job(D3DContextExecutor &executor, const void *payload, u32 size, u64 sort_key)
{
    if (size < DrawRecord::HEADER_SIZE) {
        log_warning(rjd::CATEGORY, format_message("Render job of %u bytes skipped: shorter than its header", size));
        return;
    }
    DrawRecord job;
    // Copied into a local because the payload may not be aligned for direct access.
    std::memcpy(static_cast<void *>(&job), payload, sizeof job);
    const u8 *bytes = static_cast<const u8 *>(payload);
    // The handle range is computed in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32
    // bits and pass. A constants offset equal to size is accepted and yields an empty block.
    if (u64(job.handle_offset) + u64(job.handle_count) * 4 > size || job.constants_offset > size ||
        !job.shader_template) {
        log_warning(rjd::CATEGORY, "Render job skipped: its handles, constants or template lie outside it");
        return;
    }
    D3DResourceManager &manager = executor.resource_manager();
    const D3DShaderPass *pass = rjd::job_pass(manager, job.shader_handle, sort_key);
    if (!pass)
        return;
    RenderJobCache &cache = executor.job_cache();
    // Compared before the cache is overwritten; it later decides whether state blocks and samplers
    // are looked at again.
    const bool pass_change = pass != cache.shader_pass;
    cache.shader_pass = pass;

    const ShaderTemplate &shader_template = *job.shader_template;
    const u32 data_size = shader_template.desc ? shader_template.desc->layout.data_size : 0;
    // The template's defaults serve jobs that bring no constants of their own.
    ConstantData constants{static_cast<const u8 *>(shader_template.default_values), data_size};
    if (job.constants_offset) {
        const u32 available = size - job.constants_offset;
        // A block shorter than the template's layout is cut to what the payload holds. With 256
        // bytes, an offset of 192 and a layout of 100, the size becomes 64.
        constants = {bytes + job.constants_offset, available < data_size ? available : data_size};
    }

    // Blocks whose settings follow variables are re-applied to copies, so the pass keeps its built states.
    const RasterizerStateBlock *rasterizer = &pass->rasterizer;
    const DepthStencilStateBlock *depth_stencil = &pass->depth_stencil;
    const BlendStateBlock *blend = &pass->blend;
    bool reapplied = false;
    // Made only for passes that need it: copying the blocks costs more than the rest of a plain job.
    alignas(DynamicStates) unsigned char storage[sizeof(DynamicStates)];
    if (rasterizer->variable_bound || depth_stencil->variable_bound || blend->variable_bound) {
        // Built in storage that lives until the function returns, because the block pointers
        // chosen below are used well after this scope ends. No destructor is run on it, so
        // DynamicStates must not come to depend on one.
        auto *local = new (storage) DynamicStates{pass->rasterizer, pass->depth_stencil, pass->blend};
        reapplied = evaluate_dynamic_states(executor, *pass, shader_template, constants, *local);
        if (reapplied) {
            rasterizer = &local->rasterizer;
            depth_stencil = &local->depth_stencil;
            blend = &local->blend;
        }
    }

    ID3D11DeviceContext *c = executor.context();
    if (!c)
        return;
    // Depth-stencil and blend settings come from the pass or its variables, so an unchanged pass
    // without re-evaluated blocks has nothing new to set.
    if (pass_change || reapplied) {
        const u32 reference = depth_stencil->stencil_reference.value;
        // The reference value is part of the same call, so a change of it alone is enough to set
        // the state again.
        if (depth_stencil->state != cache.depth_stencil || reference != cache.stencil_reference) {
            c->OMSetDepthStencilState(depth_stencil->state, reference);
            cache.depth_stencil = depth_stencil->state;
            cache.stencil_reference = reference;
        }
        const u32 mask = blend->sample_mask.value;
        bool differs = blend->state != cache.blend || mask != cache.sample_mask;
        for (u32 i = 0; i < 4; ++i)
            differs = differs || rjd::factor_differs(blend->blend_factor[i], cache.blend_factor[i]);
        if (differs) {
            c->OMSetBlendState(blend->state, blend->blend_factor, mask);
            cache.blend = blend->state;
            std::memcpy(cache.blend_factor, blend->blend_factor, sizeof cache.blend_factor);
            cache.sample_mask = mask;
        }
    }
    // Each block has two rasterizer states, picked by the job's winding: nonzero takes the first,
    // zero the second. Winding can change from job to job within a pass, so this check stands
    // outside the block above.
    ID3D11RasterizerState *rasterizer_state = rasterizer->states[job.winding ? 0 : 1];
    if (rasterizer_state != cache.rasterizer) {
        c->RSSetState(rasterizer_state);
        cache.rasterizer = rasterizer_state;
    }

    const D3DShaderStage *const *stages = pass->stages;
    const u8 *srgb_write = nullptr;
    // Unordered access views are collected before the output merger is applied, since Direct3D 11
    // binds those of the pixel stage together with the render targets. The pixel stage is
    // preferred, and compute is asked only in its absence. The sRGB flags come from the blend
    // block in effect, which may be the re-evaluated copy.
    if (stages[STAGE_PS]) {
        stages[STAGE_PS]->binder->collect_unordered_access_views(executor, shader_template, constants);
        srgb_write = blend->srgb_write;
    } else if (stages[STAGE_CS]) {
        stages[STAGE_CS]->binder->collect_unordered_access_views(executor, shader_template, constants);
    }
    D3DOutputMergerState &om = executor.output_merger();
    const bool dropped = om.apply(stages[STAGE_CS] != nullptr, srgb_write);
    om.apply_stream_output(dropped);
    // Binding an output makes Direct3D 11 unbind the same resource as a shader input. Marking
    // these stages dirty before the loop below lets their binders set the inputs again.
    if (dropped)
        for (u32 s = STAGE_VS; s <= STAGE_PS; ++s)
            executor.shader_resources(s).dirty = true;

    for (u32 s = 0; s < STAGE_COUNT; ++s) {
        const D3DShaderStage *stage = stages[s];
        if (!stage) {
            // A stage this pass lacks is unbound, otherwise a geometry or hull shader from an
            // earlier job would still take part in the draw.
            if (cache.shaders[s]) {
                rjd::set_shader(c, s, nullptr);
                cache.shaders[s] = nullptr;
            }
            continue;
        }
        if (cache.shaders[s] != stage->shader) {
            rjd::set_shader(c, s, stage->shader);
            cache.shaders[s] = stage->shader;
        }
        // Samplers are bound only when the pass changes, while resources and constants are bound
        // for every job.
        if (pass_change)
            stage->binder->bind_samplers(executor);
        stage->binder->bind(executor, shader_template, constants);
        // Issued inside the loop, right after the compute shader and its bindings are in place.
        if (s == STAGE_CS)
            c->Dispatch(job.thread_groups[0], job.thread_groups[1], job.thread_groups[2]);
    }
    // A job that only dispatches ends here; one with primitives as well goes on to draw.
    if (job.primitive_count == 0)
        return;

    // Geometry.
    constexpr u32 SLOTS = D3DContextExecutor::VERTEX_BUFFER_SLOTS;
    bool vertex_buffers_dirty = false, indexed = false;
    u32 filled = 0, ignored = 0;
    const u8 *handles = bytes + job.handle_offset;
    for (u32 i = 0; i < job.handle_count; ++i) {
        u32 handle;
        std::memcpy(&handle, handles + 4 * i, 4);
        // The top byte of a handle is its kind: 0x02000007 has kind 2. Kinds without a case are
        // passed over.
        switch (handle >> 24) {
        case HANDLE_VERTEX_BUFFER: {
            // Slots are filled in the order the vertex buffers are named. Those past the last slot
            // are counted for one warning after the loop, not one each.
            if (filled == SLOTS) {
                ++ignored;
                break;
            }
            // An unknown handle still takes its slot, as an empty one, so the buffers after it
            // keep the slot numbers the input layout expects.
            VertexBufferSlot wanted{nullptr, 0, 0};
            if (const BufferRecord *record = manager.vertex_buffer(handle)) {
                const rjd::BoundBuffer b = rjd::bind_buffer(*record, executor.vertex_ring());
                // For a vertex buffer the record's format field is the stride. Element 10 at
                // stride 32 starts at byte 320.
                wanted = {b.buffer, record->format, b.element_offset * record->format};
            }
            VertexBufferSlot &slot = executor.vertex_buffer_slot(filled++);
            if (slot.buffer != wanted.buffer || slot.stride != wanted.stride || slot.offset != wanted.offset) {
                slot = wanted;
                vertex_buffers_dirty = true;
            }
            break;
        }
        case HANDLE_INDEX_BUFFER: {
            const BufferRecord *record = manager.index_buffer(handle);
            if (!record)
                break;
            const rjd::BoundBuffer b = rjd::bind_buffer(*record, executor.index_ring());
            // 16-bit indices take 2 bytes and others 4, so element 30 of a 16-bit buffer starts at
            // byte 60.
            const u32 offset = b.element_offset * (record->format == DXGI_FORMAT_R16_UINT ? 2 : 4);
            if (b.buffer != cache.index_buffer || record->format != cache.index_format || offset != cache.index_offset) {
                c->IASetIndexBuffer(b.buffer, DXGI_FORMAT(record->format), offset);
                cache.index_buffer = b.buffer;
                cache.index_format = record->format;
                cache.index_offset = offset;
            }
            indexed = true;
            break;
        }
        case HANDLE_VERTEX_DESCRIPTION: {
            ID3D11InputLayout *layout = find_input_layout(executor, handle, stages[STAGE_VS]);
            if (!layout)
                return;
            if (layout != cache.input_layout) {
                c->IASetInputLayout(layout);
                cache.input_layout = layout;
            }
            break;
        }
        default: break;
        }
    }
    if (ignored)
        log_warning(rjd::CATEGORY, format_message("Render job of shader 0x%08x names %u vertex buffers: the %u past "
                                                  "the first %u are ignored",
                                                  job.shader_handle, filled + ignored, ignored, SLOTS));
    // Slots this job did not fill are emptied, so buffers of an earlier job do not stay bound.
    for (u32 i = filled; i < SLOTS; ++i) {
        VertexBufferSlot &slot = executor.vertex_buffer_slot(i);
        if (slot.buffer || slot.stride || slot.offset) {
            slot = {nullptr, 0, 0};
            vertex_buffers_dirty = true;
        }
    }
    // One changed slot is enough to send all of them in a single call, which spares tracking a
    // range.
    if (vertex_buffers_dirty) {
        ID3D11Buffer *buffers[SLOTS];
        UINT strides[SLOTS], offsets[SLOTS];
        for (u32 i = 0; i < SLOTS; ++i) {
            const VertexBufferSlot &slot = executor.vertex_buffer_slot(i);
            buffers[i] = slot.buffer;
            strides[i] = slot.stride;
            offsets[i] = slot.offset;
        }
        c->IASetVertexBuffers(0, SLOTS, buffers, strides, offsets);
    }

    // Tessellation needs both hull and domain stages. Adding 2 to the one-point patch list gives
    // the list with three control points, one per triangle corner.
    const bool patches = stages[STAGE_HS] && stages[STAGE_DS];
    const bool lines = job.primitive_type == PRIMITIVE_LINE_LIST;
    const D3D11_PRIMITIVE_TOPOLOGY topology =
        patches ? D3D11_PRIMITIVE_TOPOLOGY(D3D11_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST + 2)
        : lines ? D3D11_PRIMITIVE_TOPOLOGY_LINELIST
                : D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
    if (i32(topology) != cache.topology) {
        c->IASetPrimitiveTopology(topology);
        cache.topology = i32(topology);
    }

    // The three factors multiply: an executor factor of 2, a pass factor of 1 and 10 instances
    // give 20. Exactly 1 uses the plain draw calls.
    const u32 instances = executor.instance_multiplier() * pass->instance_multiplier * job.instance_count;
    if (indexed) {
        // Converts primitives to indices: 100 triangles need 300, 100 lines need 200.
        const u32 count = job.primitive_count * (lines ? 2 : 3);
        if (instances == 1)
            c->DrawIndexed(count, job.first_index, INT(job.base_vertex));
        else
            c->DrawIndexedInstanced(count, instances, job.first_index, INT(job.base_vertex), 0);
    } else if (instances == 1) {
        // Without an index buffer the job's own vertex count is used, and base_vertex is the first
        // vertex read.
        c->Draw(job.vertex_count, job.base_vertex);
    } else {
        c->DrawInstanced(job.vertex_count, instances, job.base_vertex, 0);
    }
}

} // namespace ironfern
