/*
 * Builds a quad from two halves and draws it into the render targets that a run names. create
 * fills the vertex and index arrays, the resource descriptors that point at them and a draw
 * record; render submits that record, and destroy frees it all. A non-null allocator marks a
 * created state. render records commands that bind and clear the targets, submits the quad with
 * the shader of the current render layer, and then fills in the constants of the job it gets back.
 * The source viewport reaches the shader either as a constant or through rewritten texture
 * coordinates.
 */
#include "render/fullscreen_pass_state.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "render/draw_record.h"
#include "render/render_context.h"
#include "render/render_material.h"
#include "render/render_resource.h"
#include "render/resource_generator_context.h"
#include "render/run_resource_binding.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_template.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace fullscreen_pass_state_detail {

constexpr u32 POSITION_FORMAT = 2; // three floats
constexpr u32 TEXCOORD_FORMAT = 1; // two floats

// Which corner of the rectangle each vertex takes: 0 left, 1 middle, 2 right; 0 top, 1 bottom.
constexpr u8 COLUMN[FullscreenPassState::VERTEX_COUNT] = {1, 1, 0, 0, 2, 2, 1, 1};
constexpr u8 ROW[FullscreenPassState::VERTEX_COUNT] = {1, 0, 0, 1, 1, 0, 0, 1};
// Two triangles for the left half (vertices 0 to 3) and two for the right (4 to 7), all wound the
// same way. The middle edge is stored once per half: vertices 0 and 7 are both middle bottom, 1
// and 6 both middle top.
constexpr u16 INDICES[FullscreenPassState::INDEX_COUNT] = {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4};

struct PassNames {
    u32 output_target_base_size, output_target_size, input_mip_level, output_mip_level, uv_scale_bias;
};

const PassNames &pass_names()
{
    // The ids are computed on the first call and kept; C++ makes this initialization thread-safe.
    static const PassNames names{IdString32("output_target_base_size").id, IdString32("output_target_size").id,
                                 IdString32("input_mip_level").id, IdString32("output_mip_level").id,
                                 IdString32("uv_scale_bias").id};
    return names;
}

// Writes the texture coordinates of every vertex from the three columns and two rows.
void write_texture_coordinates(Array<char> &data, const f32 columns[3], const f32 rows[2])
{
    for (u32 k = 0; k < FullscreenPassState::VERTEX_COUNT; ++k) {
        const f32 uv[2] = {columns[COLUMN[k]], rows[ROW[k]]};
        // The coordinates follow the twelve bytes of the position, which stay untouched. Vertex 4
        // takes column 2 and row 1, so columns 0, 0.5, 1 and rows 0, 1 give it (1, 1).
        std::memcpy(data.data() + k * FullscreenPassState::VERTEX_STRIDE + 12, uv, sizeof uv);
    }
}

// The render target a name gives in the run; null for other kinds of resource, which cannot be drawn into.
const RenderResource *run_target(ResourceGeneratorContext &context, u32 name)
{
    if (name == 0)
        return nullptr;
    const void *resource = find_run_resource(context, name);
    if (!resource)
        return nullptr;
    // The lookup returns an untyped pointer, so the type can be checked only after this cast,
    // which relies on the resource being a RenderResource.
    const auto *target = static_cast<const RenderResource *>(resource);
    const u32 type = target->type();
    return type == HANDLE_RENDER_TARGET || type == HANDLE_RELATIVE_RENDER_TARGET || type == HANDLE_BACK_BUFFER
               ? target
               : nullptr;
}

// Takes the pointer by reference so that the caller's member becomes null and a second call does
// nothing.
void free_array(Allocator &allocator, Array<char> *&data)
{
    if (!data)
        return;
    data->clear();
    data->set_capacity(0);
    allocator.make_delete(data);
    data = nullptr;
}

} // namespace fullscreen_pass_state_detail

namespace fps = fullscreen_pass_state_detail;

FullscreenPassState::FullscreenPassState()
{
    std::memset(&vertex_buffer, 0, sizeof vertex_buffer);
    std::memset(&vertex_declaration, 0, sizeof vertex_declaration);
    std::memset(&index_buffer, 0, sizeof index_buffer);
    // These values have to follow the memset calls, which would overwrite them. A state created
    // without a resource context carries them into its draw record.
    vertex_buffer.handle = NO_VERTEX_BUFFER;
    vertex_declaration.handle = NO_VERTEX_DESCRIPTION;
    index_buffer.handle = NO_INDEX_BUFFER;
}

// Frees memory only, as there is no resource context here. Releasing the buffers takes an earlier
// destroy call with a context, after which allocator is null and nothing is left to do.
FullscreenPassState::~FullscreenPassState()
{
    if (allocator)
        destroy(*this, *allocator, nullptr);
}

void FullscreenPassState::create(FullscreenPassState &state, Allocator &allocator, RenderResourceContext *context,
                                 const FullscreenRect *dest)
{
    // A state created again first returns its arrays and draw record to the allocator they came
    // from, which may differ from the new one.
    if (state.allocator)
        destroy(state, *state.allocator, nullptr);
    state.allocator = &allocator;
    state.rect = dest ? *dest : FullscreenRect{0.0f, 0.0f, 1.0f, 1.0f};
    // A cached width and height of zero match no viewport with an area, so the first render that
    // needs rewritten coordinates does write them.
    for (f32 &v : state.source_viewport)
        v = 0.0f;

    // Converts the rectangle, measured in fractions from the top left, to clip space, where y
    // points up. With x 0.25, y 0, width 0.5 and height 0.5, left is -0.5, mid 0 and right 0.5;
    // bottom is 2 * (1 - 0 - 0.5) - 1 = 0 and top is 1, so the quad sits in the centre of the
    // upper half.
    const f32 left = dest ? 2.0f * dest->x - 1.0f : -1.0f;
    const f32 right = dest ? left + 2.0f * dest->width : 1.0f;
    const f32 mid = dest ? left + dest->width : 0.0f;
    const f32 bottom = dest ? 2.0f * (1.0f - dest->y - dest->height) - 1.0f : -1.0f;
    const f32 top = dest ? bottom + 2.0f * dest->height : 1.0f;
    const f32 xs[3] = {left, mid, right};
    const f32 ys[2] = {top, bottom};

    state.vertex_data = allocator.make_new<Array<char>>(allocator);
    state.vertex_data->resize(VERTEX_COUNT * VERTEX_STRIDE);
    for (u32 k = 0; k < VERTEX_COUNT; ++k) {
        const f32 position[3] = {xs[fps::COLUMN[k]], ys[fps::ROW[k]], 0.0f};
        std::memcpy(state.vertex_data->data() + k * VERTEX_STRIDE, position, sizeof position);
    }
    const f32 columns[3] = {0.0f, 0.5f, 1.0f};
    const f32 rows[2] = {0.0f, 1.0f};
    fps::write_texture_coordinates(*state.vertex_data, columns, rows);

    state.index_data = allocator.make_new<Array<char>>(allocator);
    state.index_data->resize(sizeof fps::INDICES);
    std::memcpy(state.index_data->data(), fps::INDICES, sizeof fps::INDICES);

    state.vertex_buffer.fields[0] = 1; // updatable: the texture coordinates follow the source viewport
    state.vertex_buffer.count = VERTEX_COUNT;
    state.vertex_buffer.stride = VERTEX_STRIDE;
    state.vertex_buffer.data_mode = 0;
    // The descriptor holds the address of the Array object, not of its bytes, so the array has to
    // stay alive while the descriptor is in use.
    state.vertex_buffer.data = u64(reinterpret_cast<uintptr_t>(state.vertex_data));

    state.vertex_declaration.slots[0] = {VERTEX_SEMANTIC_POSITION, fps::POSITION_FORMAT, 0, 0, 0};
    state.vertex_declaration.slots[1] = {VERTEX_SEMANTIC_TEXCOORD, fps::TEXCOORD_FORMAT, 0, 0, 0};
    state.vertex_declaration.channel_count = 2;

    state.index_buffer.count = INDEX_COUNT;
    state.index_buffer.wide = 0;
    state.index_buffer.data_mode = 0;
    state.index_buffer.data = u64(reinterpret_cast<uintptr_t>(state.index_data));

    // Allocation needs the filled descriptors and has to precede the draw record, which takes the
    // three handles.
    if (context) {
        context->allocate(&state.vertex_buffer);
        context->allocate(&state.vertex_declaration);
        context->allocate(&state.index_buffer);
    }

    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    header.primitive_count = 4;
    header.vertex_count = VERTEX_COUNT;
    header.instance_count = 1;
    const u32 handles[3] = {state.vertex_buffer.handle, state.vertex_declaration.handle, state.index_buffer.handle};
    state.geometry = DrawRecord::create(allocator, header, handles, 3);
}

void FullscreenPassState::destroy(FullscreenPassState &state, Allocator &allocator, RenderResourceContext *context)
{
    if (!state.allocator)
        return;
    if (context) {
        context->release(&state.vertex_buffer);
        context->release(&state.vertex_declaration);
        context->release(&state.index_buffer);
    }
    if (state.geometry)
        allocator.deallocate(state.geometry);
    state.geometry = nullptr;
    fps::free_array(allocator, state.vertex_data);
    fps::free_array(allocator, state.index_data);
    state.vertex_buffer.data = 0;
    state.index_buffer.data = 0;
    state.allocator = nullptr;
}

// Reads the CPU copy of the vertices; a vertex out of range or a state without data gives (0, 0).
void FullscreenPassState::texture_coordinate(u32 vertex, f32 &u, f32 &v) const
{
    u = v = 0.0f;
    if (!vertex_data || vertex >= VERTEX_COUNT)
        return;
    std::memcpy(&u, vertex_data->data() + vertex * VERTEX_STRIDE + 12, 4);
    std::memcpy(&v, vertex_data->data() + vertex * VERTEX_STRIDE + 16, 4);
}

void FullscreenPassState::render(FullscreenPassState &state, const FullscreenPassDescription &pass,
                                 RenderContext &render_context, u64 key, ResourceGeneratorContext &context)
{
    // 1. The first output decides sizes and mips; without one, the depth-stencil target does.
    const RenderResource *first_output = pass.output_count > 0 ? fps::run_target(context, pass.outputs[0]) : nullptr;
    const RenderResource *depth_stencil = fps::run_target(context, pass.depth_stencil_target);
    // The depth-stencil target also steps in when the first output's name gives no render target.
    // With neither, the pass ends before any command is recorded.
    const RenderResource *reference = first_output ? first_output : depth_stencil;
    if (!reference)
        return;
    // 2. A description that never filled its mip count still has its top level.
    const u32 mip_count = reference->mip_levels ? reference->mip_levels : 1;
    const u32 mip = pass.output_mip_level;
    if (mip >= mip_count)
        return;

    // 3.
    const i32 layer = render_context.render_layer_index();
    const ShaderInstance *instance = pass.material ? &pass.material->instance : pass.shader;
    // Without a valid layer or a shader template there is no draw, but the commands below still
    // bind and clear the targets.
    const ShaderInstanceLayer *entry = instance && layer >= 0 ? instance->layer(u32(layer)) : nullptr;
    if (entry && !entry->shader_template)
        entry = nullptr;

    // 5.
    const NormalizedViewport &viewport = context.viewport;
    const NormalizedRect viewport_rect{viewport.x, viewport.y, viewport.width, viewport.height};
    render_context.begin_commands(key, GPU_ALL);
    render_context.set_view_count(1);
    // Runs over all slots, not just the pass's outputs, so that the unused ones are set to null
    // and keep no target from earlier commands.
    for (u32 slot = 0; slot < MAX_OUTPUTS; ++slot) {
        const RenderResource *target = slot == 0                  ? first_output
                                       : slot < pass.output_count ? fps::run_target(context, pass.outputs[slot])
                                                                  : nullptr;
        render_context.set_render_target(slot, target, 0, mip);
    }
    render_context.set_depth_stencil_target(depth_stencil, 0, mip);
    if (pass.clear_flags != 0)
        render_context.clear(pass.clear_flags);
    if (pass.respect_dest_viewport) {
        render_context.set_viewports(1, &viewport);
        render_context.set_scissor_rects(1, &viewport_rect);
    } else {
        const NormalizedViewport whole{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        const NormalizedRect whole_rect{0.0f, 0.0f, 1.0f, 1.0f};
        render_context.set_viewports(1, &whole);
        render_context.set_scissor_rects(1, &whole_rect);
    }
    render_context.end_commands();

    // 6.
    DrawRecord *job =
        entry && state.geometry ? render_context.render(*state.geometry, entry, key, 0, 0.0f, GPU_ALL) : nullptr;
    if (job) {
        // 7.
        job->instance_count = pass.instance_count;
        const fps::PassNames &names = fps::pass_names();
        // A shader with this variable receives the source viewport as a constant, so its vertices
        // are left alone; for other shaders the texture coordinates are rewritten further down.
        const bool has_uv_scale_bias =
            entry->block &&
            find_variable_locations(*entry->block, names.uv_scale_bias).positions[0] != VariableLocations::NONE;
        if (job->constants_offset && entry->block) {
            // The copy keeps the layer's layout but points data at the job's own constants, so the
            // writes below do not touch the values held by the shader instance.
            ShaderDataBlock constants = *entry->block;
            constants.data = reinterpret_cast<char *>(job) + job->constants_offset;
            const ShaderTemplate &shader = *entry->shader_template;
            if (shader.mapping) {
                TempAllocator scratch;
                ShaderLocalResources overrides(scratch);
                // The material's overrides are copied into scratch memory that has to last through
                // apply_variables, because the job context holds only a pointer to them.
                if (pass.material) {
                    overrides.names.assign(pass.material->override_names);
                    overrides.handles.assign(pass.material->override_handles);
                }
                ShaderJobContext job_context;
                job_context.resolver = context.device;
                job_context.block = &constants;
                job_context.local_resources = overrides.names.empty() ? nullptr : &overrides;
                job_context.global_resources = context.resources;
                job_context.context_block = context.variables;
                apply_variables(*shader.mapping, job_context);
            }
            if (pass.input_count > 0)
                bind_inputs(context, constants, pass.inputs, pass.input_count, mip);
            if (pass.uav_count > 0)
                bind_uavs(context, constants, pass.uavs, pass.uav_count, mip);

            // 8.
            const f32 base_size[2] = {f32(reference->width), f32(reference->height)};
            // A 1280 by 720 target at mip 2 gives 320 by 180. The test is there because shifting a
            // 32-bit value by 32 or more is undefined.
            const f32 size[2] = {f32(mip < 32 ? reference->width >> mip : 0),
                                 f32(mip < 32 ? reference->height >> mip : 0)};
            const f32 input_mip = f32(u32(mip - 1u));
            const f32 output_mip = f32(mip);
            const f32 uv_scale_bias[4] = {
                pass.respect_src_viewport ? viewport.x : 0.0f, pass.respect_src_viewport ? viewport.y : 0.0f,
                pass.respect_src_viewport ? viewport.width : 1.0f, pass.respect_src_viewport ? viewport.height : 1.0f};
            write_job_variable(constants, names.output_target_base_size, base_size, sizeof base_size);
            write_job_variable(constants, names.output_target_size, size, sizeof size);
            write_job_variable(constants, names.input_mip_level, &input_mip, 4);
            write_job_variable(constants, names.output_mip_level, &output_mip, 4);
            write_job_variable(constants, names.uv_scale_bias, uv_scale_bias, sizeof uv_scale_bias);
        }
        const f32 *cached = state.source_viewport;
        if (!has_uv_scale_bias && pass.respect_src_viewport && state.vertex_data &&
            (viewport.x != cached[0] || viewport.y != cached[1] || viewport.width != cached[2] ||
             viewport.height != cached[3])) {
            // The depth range is stored too but not compared above, since it has no part in the
            // texture coordinates.
            const f32 now[6] = {viewport.x,      viewport.y,         viewport.width,
                                viewport.height, viewport.min_depth, viewport.max_depth};
            std::memcpy(state.source_viewport, now, sizeof now);
            const f32 w = f32(reference->width), h = f32(reference->height);
            // Corner and extent are floored to whole pixels separately. For a target 5 pixels wide
            // and a viewport with x 0.5 and width 0.5, x0 is 2, x1 is 2 + 2 = 4 and xm is 3, which
            // gives the columns 0.4, 0.6 and 0.8.
            const f32 x0 = std::floor(w * viewport.x), x1 = x0 + std::floor(w * viewport.width);
            const f32 y0 = std::floor(h * viewport.y), y1 = y0 + std::floor(h * viewport.height);
            const f32 xm = (x0 + x1) / 2.0f;
            // A target without a size keeps the coordinates of the whole target rather than dividing by zero.
            const f32 columns[3] = {w > 0 ? x0 / w : 0.0f, w > 0 ? xm / w : 0.5f, w > 0 ? x1 / w : 1.0f};
            const f32 rows[2] = {h > 0 ? y0 / h : 0.0f, h > 0 ? y1 / h : 1.0f};
            fps::write_texture_coordinates(*state.vertex_data, columns, rows);
            // The write above changes only the CPU array; this call passes it on, which is why
            // create marks the buffer updatable.
            render_context.update_resource(&state.vertex_buffer, GPU_ALL);
        }
    }

    // 9.
    if (!pass.respect_dest_viewport) {
        // Puts the run's viewport and scissor rectangle back after the whole-target ones set
        // above. Such a pass therefore uses two consecutive keys, key and key + 1.
        render_context.begin_commands(key + 1, GPU_ALL);
        render_context.set_viewports(1, &viewport);
        render_context.set_scissor_rects(1, &viewport_rect);
        render_context.end_commands();
    }
}

} // namespace ironfern
