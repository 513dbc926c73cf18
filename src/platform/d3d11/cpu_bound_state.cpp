/*
 * Resets, scrubs and walks a context's table of bound objects. forget() and visit() cover the same
 * pointer slots in the same order, so a new slot has to be added to both. Per-stage arrays are
 * searched only up to their end marks, so whoever fills a slot must raise the mark, or the object
 * there is neither forgotten nor visited.
 */
#include "platform/d3d11/cpu_bound_state.h"

#include <cstring>

namespace ironfern {

namespace {

// Compares as IUnknown because that is the type the dying object is passed as. The loop does not
// stop at the first match, since one object can fill several slots.
template <class T> void forget_in(T **slots, std::uint32_t count, const IUnknown *object)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (slots[i] && static_cast<const IUnknown *>(slots[i]) == object)
            slots[i] = nullptr;
}

template <class T> void visit_in(T *const *slots, std::uint32_t count, void (*visit)(IUnknown *, void *), void *user)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (slots[i])
            visit(slots[i], user);
}

// Reads the slot count from the array's type, so the loops follow the sizes declared in the
// header; a plain pointer does not compile.
template <class T, std::size_t N> constexpr std::uint32_t count_of(T (&)[N])
{
    return std::uint32_t(N);
}

} // namespace

void CpuBoundState::clear()
{
    // Works only while the struct stays plain data: zero bytes stand for null pointers, zero
    // counts and zero end marks. A member with a constructor or virtual functions would break it.
    std::memset(static_cast<void *>(this), 0, sizeof *this);
    // These defaults are not zero, so they must be set after the memset.
    for (FLOAT &f : blend_factor)
        f = 1.0f;
    sample_mask = D3D11_DEFAULT_SAMPLE_MASK;
}

void CpuBoundState::forget(const IUnknown *object)
{
    // A null object would compare equal to the shader of each unbound stage.
    if (!object)
        return;
    if (input_layout && static_cast<const IUnknown *>(input_layout) == object)
        input_layout = nullptr;
    // Only pointers are nulled; the slot's stride and offset keep their values.
    forget_in(vertex_buffers, count_of(vertex_buffers), object);
    if (index_buffer && static_cast<const IUnknown *>(index_buffer) == object)
        index_buffer = nullptr;
    for (CpuStageBindings &stage : stages) {
        // The id goes with the pointer, since 0 is what marks a stage without a shader.
        if (stage.shader == object) {
            stage.shader = nullptr;
            stage.shader_id = 0;
        }
        // End marks are not lowered. With slots 0 and 3 filled the mark is 4, and it stays 4 after
        // slot 3 is nulled, which is fine because visit_in() skips nulls.
        forget_in(stage.constant_buffers, stage.constant_buffer_end, object);
        forget_in(stage.resources, stage.resource_end, object);
        forget_in(stage.samplers, stage.sampler_end, object);
    }
    forget_in(compute_uavs, count_of(compute_uavs), object);
    forget_in(render_targets, count_of(render_targets), object);
    if (depth_stencil && static_cast<const IUnknown *>(depth_stencil) == object)
        depth_stencil = nullptr;
    forget_in(output_uavs, count_of(output_uavs), object);
    if (blend && static_cast<const IUnknown *>(blend) == object)
        blend = nullptr;
    if (depth_stencil_state && static_cast<const IUnknown *>(depth_stencil_state) == object)
        depth_stencil_state = nullptr;
    if (rasterizer && static_cast<const IUnknown *>(rasterizer) == object)
        rasterizer = nullptr;
    forget_in(stream_output, count_of(stream_output), object);
}

// Inside the body, visit names the callback parameter, not this method, so nothing here recurses.
// The table is const but the objects are passed as mutable, so the callback may change their
// reference counts.
void CpuBoundState::visit(void (*visit)(IUnknown *, void *), void *user) const
{
    if (input_layout)
        visit(input_layout, user);
    visit_in(vertex_buffers, count_of(vertex_buffers), visit, user);
    if (index_buffer)
        visit(index_buffer, user);
    for (const CpuStageBindings &stage : stages) {
        if (stage.shader)
            visit(stage.shader, user);
        visit_in(stage.constant_buffers, stage.constant_buffer_end, visit, user);
        visit_in(stage.resources, stage.resource_end, visit, user);
        visit_in(stage.samplers, stage.sampler_end, visit, user);
    }
    visit_in(compute_uavs, count_of(compute_uavs), visit, user);
    visit_in(render_targets, count_of(render_targets), visit, user);
    if (depth_stencil)
        visit(depth_stencil, user);
    visit_in(output_uavs, count_of(output_uavs), visit, user);
    if (blend)
        visit(blend, user);
    if (depth_stencil_state)
        visit(depth_stencil_state, user);
    if (rasterizer)
        visit(rasterizer, user);
    visit_in(stream_output, count_of(stream_output), visit, user);
}

} // namespace ironfern
