/*
 * Turns the context's draw, dispatch, deferred map and command-list calls into work. A direct draw
 * first drops input bindings that overlap its outputs in m_state, then hands that state to the
 * draw queue. When m_recording is set, the draw and dispatch calls are instead stored as lambdas
 * that repeat the same call on the context that replays them. Deferred maps write into versions of
 * bytes owned by the recording, which replay copies into the real resource. FinishCommandList
 * packs the recording into a list, and ExecuteCommandList replays it from a cleared state, so a
 * list must itself set every binding it needs.
 */
#include "platform/d3d11/cpu_device_context.h"

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context_scope.h"

#include <cstring>
#include <new>

namespace ironfern {

namespace {

// What a binding touches of a resource: whole buffers, or a block of mips x slices of a texture.
struct Access {
    const ID3D11Resource *resource;
    std::uint32_t first_mip, mip_count, first_slice, slice_count;
    // When set, the mip and slice fields are ignored and the access covers the full resource.
    bool whole;
};

// A range with an element count is treated as a buffer view, and one with zero mips or slices has
// no usable block, so both widen to the whole resource. Two views of separate parts of one buffer
// therefore still conflict.
template <class View> Access view_access(const View *view)
{
    const CpuViewRange &r = view->range();
    const bool whole = r.element_count != 0 || r.mip_count == 0 || r.slice_count == 0;
    return {view->resource(), r.first_mip, r.mip_count, r.first_slice, r.slice_count, whole};
}

Access buffer_access(const CpuBuffer *buffer)
{
    return {buffer, 0, 0, 0, 0, true};
}

// Different resources never conflict, and a whole access conflicts with any other access to the
// same resource.
bool overlaps(const Access &a, const Access &b)
{
    if (a.resource != b.resource)
        return false;
    if (a.whole || b.whole)
        return true;
    // Half-open ranges must intersect in both mips and slices. Writing mip 1 (first 1, count 1)
    // while reading mip 0 (first 0, count 1) gives 1 < 0 + 1, which is false, so a mip chain can
    // be generated within one texture.
    return a.first_mip < b.first_mip + b.mip_count && b.first_mip < a.first_mip + a.mip_count &&
           a.first_slice < b.first_slice + b.slice_count && b.first_slice < a.first_slice + a.slice_count;
}

// Collects what one draw or dispatch writes. add does not check bounds, so the array size has to
// cover the largest set resolve_hazards can gather: render targets, one depth view, UAVs and
// stream-output buffers together.
struct Writers {
    Access
        items[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT + 1 + D3D11_PS_CS_UAV_REGISTER_COUNT + D3D11_SO_BUFFER_SLOT_COUNT];
    std::uint32_t count = 0;
    void add(const Access &a) { items[count++] = a; }
    bool written(const Access &read) const
    {
        for (std::uint32_t i = 0; i < count; ++i)
            if (overlaps(items[i], read))
                return true;
        return false;
    }
};

} // namespace

// Nulls each input binding that overlaps an output and returns how many were dropped; a texture
// bound in two conflicting slots counts as 2. The change is made in m_state itself, so a dropped
// binding stays gone for later draws until it is bound again.
std::uint32_t CpuDeviceContext::resolve_hazards(bool compute)
{
    Writers writers;
    if (compute) {
        for (CpuUnorderedAccessView *uav : m_state.compute_uavs)
            if (uav)
                writers.add(view_access(uav));
    } else {
        for (CpuRenderTargetView *rtv : m_state.render_targets)
            if (rtv)
                writers.add(view_access(rtv));
        // A view with read-only depth may be sampled while bound: shader-resource views read only the depth part.
        if (m_state.depth_stencil && !(m_state.depth_stencil->desc().Flags & D3D11_DSV_READ_ONLY_DEPTH))
            writers.add(view_access(m_state.depth_stencil));
        for (CpuUnorderedAccessView *uav : m_state.output_uavs)
            if (uav)
                writers.add(view_access(uav));
        for (CpuBuffer *so : m_state.stream_output)
            if (so)
                writers.add(buffer_access(so));
    }
    // With no outputs nothing can conflict, so the walk over the stages is skipped.
    if (!writers.count)
        return 0;
    // The API's rule: a resource cannot be read and written by one draw, so the read binding is dropped.
    std::uint32_t hazards = 0;
    // Relies on the ShaderStage order: graphics stages come before compute, and compute runs up to
    // count. A graphics stage added after compute would be checked on dispatches instead of draws.
    const int first = compute ? int(ShaderStage::compute) : 0;
    const int end = compute ? int(ShaderStage::count) : int(ShaderStage::compute);
    for (int s = first; s < end; ++s) {
        CpuStageBindings &stage = m_state.stages[s];
        for (std::uint32_t i = 0; i < stage.resource_end; ++i)
            if (stage.resources[i] && writers.written(view_access(stage.resources[i]))) {
                stage.resources[i] = nullptr;
                ++hazards;
            }
        for (std::uint32_t i = 0; i < stage.constant_buffer_end; ++i)
            if (stage.constant_buffers[i] && writers.written(buffer_access(stage.constant_buffers[i]))) {
                stage.constant_buffers[i] = nullptr;
                ++hazards;
            }
    }
    // Vertex and index buffers feed only graphics draws, so a dispatch leaves them bound. Buffer
    // views and stream output can write them.
    if (!compute) {
        for (CpuBuffer *&vb : m_state.vertex_buffers)
            if (vb && writers.written(buffer_access(vb))) {
                vb = nullptr;
                ++hazards;
            }
        if (m_state.index_buffer && writers.written(buffer_access(m_state.index_buffer))) {
            m_state.index_buffer = nullptr;
            ++hazards;
        }
    }
    return hazards;
}

// Hazards are resolved before append, so the state handed to the queue no longer holds the dropped
// bindings.
void CpuDeviceContext::draw(CpuDrawKind kind, const CpuDrawCounts &counts)
{
    const std::uint32_t hazards = resolve_hazards(kind == CpuDrawKind::dispatch);
    m_hazards += hazards;
    m_draws.append(kind, counts, m_state, hazards, m_mode);
}

void CpuDeviceContext::Draw(UINT vertex_count, UINT start_vertex)
{
    Scope scope(*this, CpuContextCall::Draw);
    if (!scope)
        return;
    // Arguments are captured by value because the lambda runs after this call has returned. Replay
    // calls Draw on a context that is not recording, so hazards are resolved against the state
    // bound at replay, not at recording.
    if (m_recording)
        return m_recording->add([=](CpuDeviceContext &c) { c.Draw(vertex_count, start_vertex); });
    // A plain draw is one instance starting at instance 0: Draw(36, 6) becomes {36, 1, 6, 0, 0,
    // {}}.
    draw(CpuDrawKind::draw, {vertex_count, 1, start_vertex, 0, 0, {}});
}

void CpuDeviceContext::DrawIndexed(UINT index_count, UINT start_index, INT base_vertex)
{
    Scope scope(*this, CpuContextCall::DrawIndexed);
    if (!scope)
        return;
    if (m_recording)
        return m_recording->add([=](CpuDeviceContext &c) { c.DrawIndexed(index_count, start_index, base_vertex); });
    draw(CpuDrawKind::draw_indexed, {index_count, 1, start_index, base_vertex, 0, {}});
}

void CpuDeviceContext::DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance)
{
    Scope scope(*this, CpuContextCall::DrawInstanced);
    if (!scope)
        return;
    if (m_recording)
        return m_recording->add(
            [=](CpuDeviceContext &c) { c.DrawInstanced(vertex_count, instance_count, start_vertex, start_instance); });
    draw(CpuDrawKind::draw_instanced, {vertex_count, instance_count, start_vertex, 0, start_instance, {}});
}

void CpuDeviceContext::DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                                            UINT start_instance)
{
    Scope scope(*this, CpuContextCall::DrawIndexedInstanced);
    if (!scope)
        return;
    if (m_recording)
        return m_recording->add([=](CpuDeviceContext &c) {
            c.DrawIndexedInstanced(index_count, instance_count, start_index, base_vertex, start_instance);
        });
    draw(CpuDrawKind::draw_indexed_instanced,
         {index_count, instance_count, start_index, base_vertex, start_instance, {}});
}

void CpuDeviceContext::Dispatch(UINT x, UINT y, UINT z)
{
    Scope scope(*this, CpuContextCall::Dispatch);
    if (!scope)
        return;
    if (m_recording)
        return m_recording->add([=](CpuDeviceContext &c) { c.Dispatch(x, y, z); });
    // Only the group counts are filled in; the dispatch kind is what makes draw check compute
    // bindings rather than graphics ones.
    draw(CpuDrawKind::dispatch, {0, 0, 0, 0, 0, {x, y, z}});
}

// Maps a subresource while recording. The caller gets memory from the recording, never the
// resource's own bytes, and the output record is zeroed first so that a failed call leaves a null
// pData.
HRESULT CpuDeviceContext::map_deferred(ID3D11Resource *resource, UINT index, D3D11_MAP type,
                                       D3D11_MAPPED_SUBRESOURCE *out)
{
    if (out)
        *out = {};
    CpuResourceData *data = cpu_resource_data(resource);
    CpuResourceFacts facts{};
    if (!data || !out || !cpu_resource_facts(resource, &facts)) {
        m_device.ignore("Map", !resource ? "null resource"
                               : !out    ? "no mapped-subresource record"
                                         : "foreign resource");
        return E_INVALIDARG;
    }
    // The index is checked before the lookup, and latest stays null if it is out of range; the
    // first rule below then reports it.
    CpuCommandRecording::MapVersion *latest =
        index < data->subresource_count() ? m_recording->latest_version(resource, index) : nullptr;
    const char *rule = nullptr;
    if (index >= data->subresource_count())
        rule = "subresource outside the resource";
    else if (type != D3D11_MAP_WRITE_DISCARD && type != D3D11_MAP_WRITE_NO_OVERWRITE)
        rule = "a deferred context maps only with WRITE_DISCARD or WRITE_NO_OVERWRITE";
    else if (facts.usage != D3D11_USAGE_DYNAMIC)
        rule = "WRITE_DISCARD and WRITE_NO_OVERWRITE need a DYNAMIC resource";
    else if (latest && latest->open)
        rule = "resource already mapped";
    else if (type == D3D11_MAP_WRITE_NO_OVERWRITE && !latest)
        rule = "WRITE_NO_OVERWRITE needs a WRITE_DISCARD of the subresource earlier in the command list";
    if (rule) {
        m_device.refuse("Map", E_INVALIDARG, rule);
        return E_INVALIDARG;
    }
    const CpuSubresource &s = data->subresource(index);
    // Each discard gets a new version and queues its own copy, so draws recorded earlier keep the
    // bytes they were meant to see. WRITE_NO_OVERWRITE skips this block and returns the latest
    // version again; its writes reach the resource through the copy already queued, so they show
    // in draws recorded before them too.
    if (type == D3D11_MAP_WRITE_DISCARD) {
        latest = m_recording->add_version(resource, index, s.size);
        if (!latest) {
            m_device.refuse("Map", E_OUTOFMEMORY, "out of memory for the discarded bytes");
            return E_OUTOFMEMORY;
        }
        latest->row_pitch = std::uint32_t(s.row_pitch);
        latest->depth_pitch = std::uint32_t(s.slice_pitch);
        // Fresh bytes, as on the immediate context: strict mode makes reads of stale data visible.
        std::memset(latest->bytes, m_device.settings().strict ? m_device.settings().discard_pattern : 0, s.size);
        // The queued lambda carries a raw resource pointer, so the resource has to outlive the
        // recording.
        m_recording->hold(resource);
        const CpuCommandRecording::MapVersion *version = latest;
        // The type is settled once at recording. Anything that is not a CpuBuffer gets null here
        // and goes straight to replay_discard.
        CpuBuffer *buffer = cpu_resources_detail::exact<CpuBuffer>(resource);
        m_recording->add([resource, buffer, version](CpuDeviceContext &c) {
            if (!buffer || !c.replay_buffer_discard(*buffer, *version))
                c.replay_discard(resource, *version);
        });
    }
    // An open version makes a second Map of the subresource fail and stops FinishCommandList.
    latest->open = true;
    out->pData = latest->bytes;
    out->RowPitch = latest->row_pitch;
    out->DepthPitch = latest->depth_pitch;
    return S_OK;
}

// What Map, the copy of the recorded bytes and Unmap do to a dynamic buffer that nothing has mapped: recording
// checked the rest. False, having done nothing, when the buffer is mapped or strict mode paints discarded bytes; the
// calls themselves then run and answer.
bool CpuDeviceContext::replay_buffer_discard(CpuBuffer &buffer, const CpuCommandRecording::MapVersion &version)
{
    CpuResourceData &data = buffer.data();
    if (data.mapping().active || m_device.settings().strict)
        return false;
    {
        Scope map(*this, CpuContextCall::Map);
        // A refused scope still returns true, so the caller does not repeat the same call through
        // replay_discard.
        if (!map)
            return true;
        m_calls.record_map_type(D3D11_MAP_WRITE_DISCARD, m_mode);
        CpuSubresource &s = data.subresource(0);
        s.cleared = false;
        std::memcpy(data.bytes(0), version.bytes, s.row_pitch);
    }
    // Opened only for what the scope itself does, and after the Map scope has closed, matching the
    // order of two separate calls.
    Scope unmap(*this, CpuContextCall::Unmap);
    return true;
}

// The general path, through the real Map and Unmap. A failed Map has nothing to unmap, so the copy
// is dropped.
void CpuDeviceContext::replay_discard(ID3D11Resource *resource, const CpuCommandRecording::MapVersion &version)
{
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(Map(resource, version.subresource, D3D11_MAP_WRITE_DISCARD, 0, &mapped)))
        return;
    const CpuSubresource &s = cpu_resource_data(resource)->subresource(version.subresource);
    auto *out = static_cast<std::uint8_t *>(mapped.pData);
    // Copies row by row because the mapped pitches may differ from the recorded ones. With a
    // recorded depth pitch of 1024 and row pitch of 256, slice 1 row 2 is read from 1024 + 512 =
    // 1536. The casts keep the products in 64 bits.
    for (std::uint32_t d = 0; d < s.depth; ++d)
        for (std::uint32_t row = 0; row < s.rows; ++row)
            std::memcpy(out + std::uint64_t(d) * mapped.DepthPitch + std::uint64_t(row) * mapped.RowPitch,
                        version.bytes + std::uint64_t(d) * version.depth_pitch + std::uint64_t(row) * version.row_pitch,
                        s.row_pitch);
    Unmap(resource, version.subresource);
}

// Queues a command that rebinds the given state. The copy lives in the recording's memory and is
// made bytewise, so each bound object is passed to hold separately.
void CpuDeviceContext::record_state(const CpuBoundState &state)
{
    auto *copy = static_cast<CpuBoundState *>(m_recording->allocate(sizeof(CpuBoundState)));
    if (!copy)
        return;
    std::memcpy(static_cast<void *>(copy), &state, sizeof state);
    state.visit([](IUnknown *object, void *user) { static_cast<CpuCommandRecording *>(user)->hold(object); },
                m_recording);
    m_recording->add([copy](CpuDeviceContext &c) { c.apply_state(*copy); });
}

HRESULT CpuDeviceContext::FinishCommandList(BOOL restore_deferred_state, ID3D11CommandList **out_list)
{
    Scope scope(*this, CpuContextCall::FinishCommandList);
    // Cleared before any check, so every failing path leaves the caller with a null list.
    if (out_list)
        *out_list = nullptr;
    if (!scope)
        return DXGI_ERROR_INVALID_CALL;
    const char *rule = !m_recording                  ? "only a deferred context finishes a command list"
                       : !out_list                   ? "no out pointer"
                       : m_recording->any_open_map() ? "a resource is still mapped"
                                                     : nullptr;
    if (rule) {
        // Only a missing out pointer on a deferred context gives E_INVALIDARG. These early returns
        // leave both the recording and the bound state as they were.
        const HRESULT hr = !m_recording || out_list ? DXGI_ERROR_INVALID_CALL : E_INVALIDARG;
        m_device.refuse("FinishCommandList", hr, rule);
        return hr;
    }
    const char *reason = "out of memory while recording";
    // admit_object receives the address of reason, so it can replace the default text that is
    // reported on failure.
    HRESULT hr = m_device.admit_object(CpuObjectKind::command_list, m_recording->bytes(), &reason);
    if (SUCCEEDED(hr) && m_recording->failed()) {
        reason = "out of memory while recording";
        hr = E_OUTOFMEMORY; // a list with calls missing would replay something else than was recorded
    } else if (SUCCEEDED(hr)) {
        if (void *block = m_device.allocate_shared(sizeof(CpuCommandList)))
            *out_list = new (block) CpuCommandList(m_device, *m_recording);
        else
            hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        m_recording->reset();
        m_device.refuse("FinishCommandList", hr, reason);
    }
    // Runs after success and failure alike. Since replay starts from a cleared state, keeping the
    // bindings means queuing them as the first command of the next list; otherwise the context is
    // cleared to match that start.
    if (restore_deferred_state)
        record_state(m_state);
    else
        m_state.clear();
    return hr;
}

void CpuDeviceContext::ExecuteCommandList(ID3D11CommandList *list, BOOL restore_context_state)
{
    Scope scope(*this, CpuContextCall::ExecuteCommandList);
    if (!scope)
        return;
    // The cast gives null for a null list and for another implementation's list; a list from a
    // different device is turned away as well.
    auto *own = dynamic_cast<CpuCommandList *>(list);
    if (!own || &own->device() != &m_device) {
        m_device.ignore("ExecuteCommandList", list ? "foreign command list" : "null command list");
        return;
    }
    if (m_recording) {
        // The nested list is captured as a raw pointer, so the recording holds it until replay.
        m_recording->hold(list);
        m_recording->add(
            [own, restore_context_state](CpuDeviceContext &c) { c.ExecuteCommandList(own, restore_context_state); });
        return;
    }
    // A list starts from the cleared state it was recorded from, whatever the immediate context had bound.
    CpuBoundState *saved = nullptr;
    if (restore_context_state) {
        saved = static_cast<CpuBoundState *>(m_device.allocate_shared(sizeof(CpuBoundState)));
        // Without room to save the state the list is not run at all, since the bindings could not
        // be put back afterwards.
        if (!saved) {
            m_device.ignore("ExecuteCommandList", "out of memory to keep the context's state");
            return;
        }
        std::memcpy(static_cast<void *>(saved), &m_state, sizeof m_state);
    }
    m_state.clear();
    // m_recording is null here, so the replayed calls take effect directly on this context.
    own->recording().replay(*this);
    if (saved) {
        std::memcpy(static_cast<void *>(&m_state), saved, sizeof m_state);
        m_device.deallocate_shared(saved);
    } else {
        // Without a restore, none of the list's bindings carry over to the caller.
        m_state.clear();
    }
}

} // namespace ironfern
