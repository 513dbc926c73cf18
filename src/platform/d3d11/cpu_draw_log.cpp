/*
 * Records what was bound at each draw or dispatch, as a snapshot that later state changes do not
 * alter. An append counts the call, then in full mode copies the bound state into an arena through
 * a builder and pushes the finished record onto the list. The builder remembers the first failed
 * allocation, so the copying code can run on and the outcome is judged once, at the end. Records
 * point into the arena, so the two are emptied together.
 */
#include "platform/d3d11/cpu_draw_log.h"

#include <cstring>

namespace ironfern {

namespace {

// Builds the record's arrays in the arena; any failed allocation fails the whole record.
class RecordBuilder {
public:
    explicit RecordBuilder(CpuArena &arena) : m_arena(arena) {}
    bool ok() const { return m_ok; }

    // The items are raw, uninitialised memory that the caller must fill. A count of 0 gives null
    // without counting as a failure, so null alone does not mean that memory ran out; ok() tells
    // the two apart. After one failure each later request also gives null.
    template <class T> T *array(std::uint32_t count)
    {
        if (!count || !m_ok)
            return nullptr;
        // Alignment is raised to at least 8, so an array of char starts on an 8-byte boundary too.
        auto *items = static_cast<T *>(m_arena.allocate(sizeof(T) * count, alignof(T) < 8 ? 8 : alignof(T)));
        m_ok = items != nullptr;
        return items;
    }
    const char *text(const char *in)
    {
        if (!in)
            return nullptr;
        // The terminator is copied as well: "POSITION" takes 9 bytes.
        const std::size_t length = std::strlen(in) + 1;
        auto *out = array<char>(std::uint32_t(length));
        if (out)
            std::memcpy(out, in, length);
        return out;
    }
    const std::uint8_t *bytes(const std::uint8_t *in, std::uint64_t size)
    {
        if (!size || !m_ok)
            return nullptr;
        auto *out = static_cast<std::uint8_t *>(m_arena.allocate(size, 16));
        m_ok = out != nullptr;
        if (out)
            std::memcpy(out, in, size);
        return out;
    }

private:
    CpuArena &m_arena;
    bool m_ok = true;
};

// Counts bound slots over the whole array, gaps included: {a, null, b} gives 2. The fill loops in
// append skip null slots in the same way, so an array of this size fits exactly.
template <class T, std::size_t N> std::uint32_t filled(T *const (&slots)[N])
{
    std::uint32_t n = 0;
    for (T *slot : slots)
        n += slot != nullptr;
    return n;
}

} // namespace

void CpuDrawLog::append(CpuDrawKind kind, const CpuDrawCounts &counts, const CpuBoundState &state,
                        std::uint32_t hazards, CpuLogMode mode)
{
    // Counted before any early return, so the totals also cover calls in counters mode and dropped
    // records.
    ++(kind == CpuDrawKind::dispatch ? m_dispatches : m_draws);
    if (mode != CpuLogMode::full)
        return;
    // Tested only before a record starts, so the last one may run past the limit: with a limit of
    // 1000 and 999 used, a whole record is still written.
    if (m_arena.used() >= m_limit) {
        ++m_dropped;
        return;
    }
    const std::uint64_t used_before = m_arena.used();
    RecordBuilder build(m_arena);
    auto *record = build.array<CpuDrawRecord>(1);
    if (!record) {
        ++m_dropped;
        return;
    }
    // Arena memory is not cleared by the builder. Zeroing here makes whatever is left unset below,
    // such as the graphics fields of a dispatch or an unbound index buffer, read as null or 0.
    std::memset(static_cast<void *>(record), 0, sizeof *record);
    CpuDrawRecord &r = *record;
    r.kind = kind;
    r.counts = counts;
    r.hazards = hazards;
    const bool compute = kind == CpuDrawKind::dispatch;
    // Half-open range of stages: a draw walks from 0 up to but excluding compute, a dispatch from
    // compute up to count. This relies on the graphics stages preceding compute in the enum.
    const int first_stage = compute ? int(ShaderStage::compute) : 0;
    const int end_stage = compute ? int(ShaderStage::count) : int(ShaderStage::compute);

    for (int s = first_stage; s < end_stage; ++s)
        r.shader_ids[s] = state.stages[s].shader_id;

    // First of two passes: count the bindings, then allocate exact arrays and fill them. Both
    // passes must skip the same slots or the fill would overrun. With buffers in slots 0 and 3 and
    // an end of 4, the count is 2 and the entries carry slots 0 and 3.
    std::uint32_t constants = 0, resources = 0, samplers = 0;
    for (int s = first_stage; s < end_stage; ++s) {
        const CpuStageBindings &stage = state.stages[s];
        for (std::uint32_t i = 0; i < stage.constant_buffer_end; ++i)
            constants += stage.constant_buffers[i] != nullptr;
        for (std::uint32_t i = 0; i < stage.resource_end; ++i)
            resources += stage.resources[i] != nullptr;
        for (std::uint32_t i = 0; i < stage.sampler_end; ++i)
            samplers += stage.samplers[i] != nullptr;
    }
    auto *cb = build.array<CpuLoggedConstants>(constants);
    auto *srv = build.array<CpuLoggedShaderResource>(resources);
    auto *smp = build.array<CpuLoggedSampler>(samplers);
    std::uint32_t nc = 0, nr = 0, ns = 0;
    // Checking ok() before filling keeps the loop off arrays that failed to allocate. If a
    // contents copy fails further in, the arrays already exist, so the remaining writes of that
    // stage stay in bounds.
    for (int s = first_stage; s < end_stage && build.ok(); ++s) {
        const CpuStageBindings &stage = state.stages[s];
        for (std::uint32_t i = 0; i < stage.constant_buffer_end; ++i) {
            CpuBuffer *buffer = stage.constant_buffers[i];
            if (!buffer)
                continue;
            // The contents are copied, not just the pointer, because the buffer may be rewritten
            // before the log is read.
            CpuResourceData &data = buffer->data();
            data.materialize(0);
            const std::uint64_t size = data.subresource(0).size;
            cb[nc++] = {ShaderStage(s), i, buffer, build.bytes(data.bytes(0), size), std::uint32_t(size)};
        }
        for (std::uint32_t i = 0; i < stage.resource_end; ++i)
            if (CpuShaderResourceView *view = stage.resources[i])
                srv[nr++] = {ShaderStage(s), i, view, view->resource(), view->desc()};
        for (std::uint32_t i = 0; i < stage.sampler_end; ++i)
            if (CpuSamplerState *sampler = stage.samplers[i])
                smp[ns++] = {ShaderStage(s), i, sampler, sampler->desc()};
    }
    r.constant_buffers = {cb, nc};
    r.shader_resources = {srv, nr};
    r.samplers = {smp, ns};

    const auto &uav_slots = compute ? state.compute_uavs : state.output_uavs;
    auto *uav = build.array<CpuLoggedUnorderedAccess>(filled(uav_slots));
    std::uint32_t nu = 0;
    for (std::uint32_t i = 0; i < D3D11_PS_CS_UAV_REGISTER_COUNT && build.ok(); ++i)
        if (CpuUnorderedAccessView *view = uav_slots[i])
            uav[nu++] = {i, view, view->resource(), view->desc()};
    r.unordered_access = {uav, nu};

    if (!compute) {
        r.topology = state.topology;
        if (state.input_layout) {
            const UINT count = state.input_layout->count();
            auto *elements = build.array<D3D11_INPUT_ELEMENT_DESC>(count);
            for (UINT i = 0; i < count && build.ok(); ++i) {
                elements[i] = state.input_layout->elements()[i];
                // The element copied above still points at the layout's own string; replacing it
                // with an arena copy frees the record from the layout's lifetime.
                elements[i].SemanticName = build.text(elements[i].SemanticName);
            }
            r.input_elements = {elements, count};
        }
        auto *vb = build.array<CpuLoggedBuffer>(filled(state.vertex_buffers));
        std::uint32_t nv = 0;
        for (UINT i = 0; i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT && build.ok(); ++i)
            if (state.vertex_buffers[i])
                vb[nv++] = {i, state.vertex_buffers[i], state.strides[i], state.offsets[i]};
        r.vertex_buffers = {vb, nv};
        if (state.index_buffer) {
            r.index_buffer = state.index_buffer;
            r.index_format = state.index_format;
            r.index_offset = state.index_offset;
        }
        auto *rtv = build.array<CpuLoggedRenderTarget>(filled(state.render_targets));
        std::uint32_t nt = 0;
        for (UINT i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT && build.ok(); ++i)
            if (CpuRenderTargetView *view = state.render_targets[i])
                rtv[nt++] = {i, view, view->resource(), view->desc()};
        r.render_targets = {rtv, nt};
        if (state.depth_stencil) {
            r.depth_stencil = state.depth_stencil;
            r.depth_stencil_resource = state.depth_stencil->resource();
            r.depth_stencil_desc = state.depth_stencil->desc();
        }
        auto *so = build.array<CpuLoggedBuffer>(filled(state.stream_output));
        std::uint32_t nso = 0;
        for (UINT i = 0; i < D3D11_SO_BUFFER_SLOT_COUNT && build.ok(); ++i)
            if (state.stream_output[i])
                so[nso++] = {i, state.stream_output[i], 0, state.stream_output_offsets[i]};
        r.stream_output = {so, nso};
        r.viewports = {build.array<D3D11_VIEWPORT>(state.viewport_count), state.viewport_count};
        // A count of 0 leaves the pointer null, so the copy is skipped. The const_cast only undoes
        // the record's read-only view of memory allocated just above.
        if (build.ok() && state.viewport_count)
            std::memcpy(const_cast<D3D11_VIEWPORT *>(r.viewports.items), state.viewports,
                        sizeof(D3D11_VIEWPORT) * state.viewport_count);
        r.scissors = {build.array<D3D11_RECT>(state.scissor_count), state.scissor_count};
        if (build.ok() && state.scissor_count)
            std::memcpy(const_cast<D3D11_RECT *>(r.scissors.items), state.scissors,
                        sizeof(D3D11_RECT) * state.scissor_count);
        // The assignment inside the condition is intended: the flag tells an unbound state, whose
        // description stays zeroed, from a bound one.
        if ((r.has_rasterizer = state.rasterizer != nullptr))
            r.rasterizer = state.rasterizer->desc();
        if ((r.has_depth_stencil_state = state.depth_stencil_state != nullptr))
            r.depth_stencil_state = state.depth_stencil_state->desc();
        r.stencil_ref = state.stencil_ref;
        if ((r.has_blend = state.blend != nullptr))
            r.blend = state.blend->desc();
        std::memcpy(r.blend_factor, state.blend_factor, sizeof r.blend_factor);
        r.sample_mask = state.sample_mask;
    }
    // Measured from before the record itself was allocated, so it covers the record and all its
    // arrays, strings and buffer contents.
    r.bytes = m_arena.used() - used_before;
    // A record whose copies found no memory would mislead a test; the arena keeps its bytes until clear().
    if (!build.ok() || !m_records.push(record))
        ++m_dropped;
}

// Invalidates every record handed out earlier, since its memory can be reused by the next append.
// The limit is kept.
void CpuDrawLog::clear()
{
    m_records.rewind();
    m_arena.rewind();
    m_draws = m_dispatches = m_dropped = 0;
}

} // namespace ironfern
