/*
 * Implements the Direct3D 11 binding, draw and command list calls of a context. Setters fill the
 * slots of the bound state, getters read them back, and draws and dispatches go to the draw state
 * object. On a deferred context the setters also hold each object in the recording, which
 * FinishCommandList moves into a list. ExecuteCommandList replays such a list on the immediate
 * context, or records the call when the context is itself deferred. run_part puts a list's
 * prerecorded Vulkan commands behind the immediate context's own.
 */
#include "platform/vulkan/vulkan_device_context.h"

#include "foundation/log.h"
#include "platform/vulkan/vulkan_command_list.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_draw_state.h"

#include <cstddef>
#include <cstring>

// Binding calls keep what they bind in the draw state's slots (no references, as on the CPU device); getters hand
// out a reference to what a slot holds. Draws and dispatches are recorded by the draw state: a deferred context's own,
// on its thread, whose recording holds every object a binding call names.
namespace ironfern {

namespace {

// Writes the out pointer for null as well, so the caller never reads a stale one. A non-null
// object carries a new reference that the caller has to release, as Direct3D getters require.
template <class T> void hand_out(T *object, T **out)
{
    *out = object;
    if (object)
        object->AddRef();
}

// A null array unbinds the whole span, and positions past the last slot are dropped: with 14
// slots, start 12 and count 4 set slots 12 and 13 and ignore the other two entries.
template <class Slot, class Given, std::size_t N>
void set_slots(Slot (&slots)[N], UINT start, UINT count, Given *const *given)
{
    for (UINT i = 0; i < count && start + i < N; ++i)
        slots[start + i] = given ? given[i] : nullptr;
}

// set_slots, whose objects a deferred context's recording holds.
template <class Slot, class Given, std::size_t N>
void set_recorded(VulkanDeviceContext &context, Slot (&slots)[N], UINT start, UINT count, Given *const *given)
{
    set_slots(slots, start, count, given);
    // The start has to be checked before the subtraction below, because N - start would wrap
    // around for a start past the end and let the loop read far beyond what was bound.
    if (!context.recording() || start >= N)
        return;
    // Only objects that landed in a slot are held. With 14 slots, start 12 and count 4, n is 2.
    const UINT n = count < N - start ? count : UINT(N - start);
    for (UINT i = 0; given && i < n; ++i)
        context.hold(given[i]);
}

// Positions past the last slot are answered with null, so the caller's array is filled for the
// full count whatever the range asked for.
template <class Slot, std::size_t N> void get_slots(Slot (&slots)[N], UINT start, UINT count, Slot *out)
{
    if (!out)
        return;
    for (UINT i = 0; i < count; ++i)
        hand_out(start + i < N ? slots[start + i] : nullptr, &out[i]);
}

// The slot keeps the shader under its base interface, and the cast down is valid because a stage's
// slot is set only through that stage's own typed SetShader. Class instances are not kept by the
// setters, so a query for them is answered with null and a count of zero.
template <class Interface>
void get_shader(ID3D11DeviceChild *shader, Interface **out, ID3D11ClassInstance **instances, UINT *instance_count)
{
    if (out)
        hand_out(static_cast<Interface *>(shader), out);
    if (instances)
        *instances = nullptr;
    if (instance_count)
        *instance_count = 0;
}

} // namespace

// The calls are the same for the six stages except for the name prefix, the shader interface and
// the index into m_bound->stages, so one macro writes them all. The setters go through
// set_recorded or hold, so that a deferred recording keeps the objects alive; a new setter added
// here needs the same.
#define IRONFERN_STAGE_CALLS(prefix, Interface, stage_index)                                                           \
    void VulkanDeviceContext::prefix##SetShader(Interface *shader, ID3D11ClassInstance *const *, UINT)                 \
    {                                                                                                                  \
        m_bound->stages[stage_index].shader = shader;                                                                  \
        hold(shader);                                                                                                  \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetShader(Interface **out, ID3D11ClassInstance **instances, UINT *count)         \
    {                                                                                                                  \
        get_shader(m_bound->stages[stage_index].shader, out, instances, count);                                        \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)         \
    {                                                                                                                  \
        set_recorded(*this, m_bound->stages[stage_index].constant_buffers, start, count, buffers);                     \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)                   \
    {                                                                                                                  \
        get_slots(m_bound->stages[stage_index].constant_buffers, start, count, out);                                   \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##SetShaderResources(UINT start, UINT count,                                       \
                                                         ID3D11ShaderResourceView *const *views)                       \
    {                                                                                                                  \
        set_recorded(*this, m_bound->stages[stage_index].resources, start, count, views);                              \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)       \
    {                                                                                                                  \
        get_slots(m_bound->stages[stage_index].resources, start, count, out);                                          \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##SetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)         \
    {                                                                                                                  \
        set_recorded(*this, m_bound->stages[stage_index].samplers, start, count, samplers);                            \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetSamplers(UINT start, UINT count, ID3D11SamplerState **out)                    \
    {                                                                                                                  \
        get_slots(m_bound->stages[stage_index].samplers, start, count, out);                                           \
    }

// The prefix, interface and stage index on a line must belong together: the index picks the slot
// whose shader get_shader casts back to that interface.
IRONFERN_STAGE_CALLS(VS, ID3D11VertexShader, int(ShaderStage::vertex))
IRONFERN_STAGE_CALLS(HS, ID3D11HullShader, int(ShaderStage::hull))
IRONFERN_STAGE_CALLS(DS, ID3D11DomainShader, int(ShaderStage::domain))
IRONFERN_STAGE_CALLS(GS, ID3D11GeometryShader, int(ShaderStage::geometry))
IRONFERN_STAGE_CALLS(PS, ID3D11PixelShader, int(ShaderStage::pixel))
IRONFERN_STAGE_CALLS(CS, ID3D11ComputeShader, int(ShaderStage::compute))

#undef IRONFERN_STAGE_CALLS

void VulkanDeviceContext::IASetInputLayout(ID3D11InputLayout *layout)
{
    m_bound->input_layout = layout;
    // On the immediate context this does nothing, and the slot is then a plain pointer without a
    // reference.
    hold(layout);
}

void VulkanDeviceContext::IAGetInputLayout(ID3D11InputLayout **out)
{
    if (out)
        hand_out(m_bound->input_layout, out);
}

void VulkanDeviceContext::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *strides,
                                             const UINT *offsets)
{
    VulkanBoundState &b = *m_bound;
    set_recorded(*this, b.vertex_buffers, start, count, buffers);
    // Strides and offsets use the same bounds as the buffers, so the three arrays stay in step. A
    // missing stride or offset array writes zeros, so values of an earlier binding do not linger.
    for (UINT i = 0; i < count && start + i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT; ++i) {
        b.strides[start + i] = strides ? strides[i] : 0;
        b.offsets[start + i] = offsets ? offsets[i] : 0;
    }
}

void VulkanDeviceContext::IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers, UINT *out_strides,
                                             UINT *out_offsets)
{
    VulkanBoundState &b = *m_bound;
    get_slots(b.vertex_buffers, start, count, out_buffers);
    for (UINT i = 0; i < count; ++i) {
        // The bounds test comes before the slot is read. Positions outside report zero, matching
        // the null that get_slots gives for the buffer at the same position.
        const bool inside = start + i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT;
        if (out_strides)
            out_strides[i] = inside ? b.strides[start + i] : 0;
        if (out_offsets)
            out_offsets[i] = inside ? b.offsets[start + i] : 0;
    }
}

void VulkanDeviceContext::IASetIndexBuffer(ID3D11Buffer *buffer, DXGI_FORMAT format, UINT offset)
{
    VulkanBoundState &b = *m_bound;
    b.index_buffer = buffer;
    b.index_format = format;
    b.index_offset = offset;
    // Holding comes after the slot is written, but the order does not matter: the caller's own
    // reference keeps the buffer alive during the call.
    hold(buffer);
}

void VulkanDeviceContext::IAGetIndexBuffer(ID3D11Buffer **out_buffer, DXGI_FORMAT *out_format, UINT *out_offset)
{
    const VulkanBoundState &b = *m_bound;
    if (out_buffer)
        hand_out(b.index_buffer, out_buffer);
    if (out_format)
        *out_format = b.index_format;
    if (out_offset)
        *out_offset = b.index_offset;
}

void VulkanDeviceContext::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology)
{
    m_bound->topology = topology;
}

void VulkanDeviceContext::IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *out)
{
    if (out)
        *out = m_bound->topology;
}

void VulkanDeviceContext::CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView *const *views,
                                                    const UINT *)
{
    // Compute views have slots of their own, apart from the stage bindings, so hold_bound() has to
    // visit them separately.
    set_recorded(*this, m_bound->compute_uavs, start, count, views);
}

void VulkanDeviceContext::CSGetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView **out)
{
    get_slots(m_bound->compute_uavs, start, count, out);
}

// Replaces the whole set of targets, unlike the range setters above: slots from count upwards are
// cleared. Binding two targets after four leaves slots 0 and 1 filled and the rest null. A null
// array clears all of them, and the depth view is replaced each time, by null if none is given.
void VulkanDeviceContext::OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                                             ID3D11DepthStencilView *depth_stencil)
{
    VulkanBoundState &b = *m_bound;
    for (UINT i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; ++i)
        b.render_targets[i] = views && i < count ? views[i] : nullptr;
    b.depth_stencil = depth_stencil;
    // The slots are walked instead of the caller's array, so entries beyond the slot count are not
    // held; null slots are ignored by hold().
    if (recording()) {
        for (ID3D11RenderTargetView *view : b.render_targets)
            hold(view);
        hold(depth_stencil);
    }
}

void VulkanDeviceContext::OMGetRenderTargets(UINT count, ID3D11RenderTargetView **out_views,
                                             ID3D11DepthStencilView **out_depth_stencil)
{
    get_slots(m_bound->render_targets, 0, count, out_views);
    if (out_depth_stencil)
        hand_out(m_bound->depth_stencil, out_depth_stencil);
}

void VulkanDeviceContext::OMSetRenderTargetsAndUnorderedAccessViews(UINT view_count,
                                                                    ID3D11RenderTargetView *const *views,
                                                                    ID3D11DepthStencilView *depth_stencil, UINT,
                                                                    UINT uav_count, ID3D11UnorderedAccessView *const *,
                                                                    const UINT *)
{
    // The targets and depth view are bound even when UAVs are passed along; the UAVs are only
    // reported in the log.
    OMSetRenderTargets(view_count, views, depth_stencil);
    if (uav_count)
        log_warning("Vulkan", "OMSetRenderTargetsAndUnorderedAccessViews: pixel shader UAVs are not offered; "
                              "the render targets are bound");
}

void VulkanDeviceContext::OMGetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView **out_views,
                                                                    ID3D11DepthStencilView **out_depth_stencil, UINT,
                                                                    UINT uav_count,
                                                                    ID3D11UnorderedAccessView **out_uavs)
{
    OMGetRenderTargets(view_count, out_views, out_depth_stencil);
    // No pixel shader UAV is kept by the setter, so null is the true answer for each position
    // asked for.
    if (out_uavs)
        for (UINT i = 0; i < uav_count; ++i)
            out_uavs[i] = nullptr;
}

void VulkanDeviceContext::OMSetBlendState(ID3D11BlendState *state, const FLOAT blend_factor[4], UINT sample_mask)
{
    VulkanBoundState &b = *m_bound;
    b.blend = state;
    // A null factor stands for 1, 1, 1, 1, as the Direct3D 11 call defines it. The values are
    // copied, so the caller's array may go away after the call.
    for (int i = 0; i < 4; ++i)
        b.blend_factor[i] = blend_factor ? blend_factor[i] : 1.0f;
    b.sample_mask = sample_mask;
    hold(state);
}

void VulkanDeviceContext::OMGetBlendState(ID3D11BlendState **out_state, FLOAT out_blend_factor[4],
                                          UINT *out_sample_mask)
{
    const VulkanBoundState &b = *m_bound;
    if (out_state)
        hand_out(b.blend, out_state);
    if (out_blend_factor)
        for (int i = 0; i < 4; ++i)
            out_blend_factor[i] = b.blend_factor[i];
    if (out_sample_mask)
        *out_sample_mask = b.sample_mask;
}

void VulkanDeviceContext::OMSetDepthStencilState(ID3D11DepthStencilState *state, UINT stencil_ref)
{
    // The reference value is kept beside the state object and not in it, so one state can be bound
    // again with another reference.
    m_bound->depth_stencil_state = state;
    m_bound->stencil_ref = stencil_ref;
    hold(state);
}

void VulkanDeviceContext::OMGetDepthStencilState(ID3D11DepthStencilState **out_state, UINT *out_stencil_ref)
{
    if (out_state)
        hand_out(m_bound->depth_stencil_state, out_state);
    if (out_stencil_ref)
        *out_stencil_ref = m_bound->stencil_ref;
}

void VulkanDeviceContext::RSSetState(ID3D11RasterizerState *state)
{
    m_bound->rasterizer = state;
    hold(state);
}

void VulkanDeviceContext::RSGetState(ID3D11RasterizerState **out)
{
    if (out)
        hand_out(m_bound->rasterizer, out);
}

namespace {

// Viewports and scissor rectangles keep at most the pipeline's count; the rest of a longer list is dropped.
template <class Rect, std::size_t N> void keep_rects(UINT count, const Rect *given, UINT &kept, Rect (&slots)[N])
{
    // Starting from zero makes each call replace the whole list, so a null pointer or a count of
    // zero leaves none set. Old entries stay in the slots, but the readers here stop at the kept
    // count.
    kept = 0;
    for (UINT i = 0; given && i < count && i < N; ++i)
        slots[kept++] = given[i];
}

// The API's read-back: no out array asks for the count; a longer one is filled with empty rectangles.
template <class Rect, std::size_t N>
void hand_out_rects(UINT *in_out_count, Rect *out, UINT kept, const Rect (&slots)[N])
{
    if (!in_out_count)
        return;
    if (!out) {
        *in_out_count = kept;
        return;
    }
    // With two rectangles kept and room for four, entries 0 and 1 are copied, 2 and 3 are emptied,
    // and the count becomes 2. With room for one, only the first is copied and the count stays 1.
    // The loop must run before the count is overwritten, since the count is its bound.
    for (UINT i = 0; i < *in_out_count; ++i)
        out[i] = i < kept ? slots[i] : Rect{};
    *in_out_count = *in_out_count < kept ? *in_out_count : kept;
}

} // namespace

void VulkanDeviceContext::RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports)
{
    VulkanBoundState &b = *m_bound;
    keep_rects(count, viewports, b.viewport_count, b.viewports);
}

void VulkanDeviceContext::RSGetViewports(UINT *in_out_count, D3D11_VIEWPORT *out)
{
    hand_out_rects(in_out_count, out, m_bound->viewport_count, m_bound->viewports);
}

void VulkanDeviceContext::RSSetScissorRects(UINT count, const D3D11_RECT *rects)
{
    VulkanBoundState &b = *m_bound;
    keep_rects(count, rects, b.scissor_count, b.scissors);
}

void VulkanDeviceContext::RSGetScissorRects(UINT *in_out_count, D3D11_RECT *out)
{
    hand_out_rects(in_out_count, out, m_bound->scissor_count, m_bound->scissors);
}

// An array of nulls is an ordinary unbind and passes silently. The first real buffer logs one
// warning and ends the search, so a call warns at most once.
void VulkanDeviceContext::SOSetTargets(UINT count, ID3D11Buffer *const *buffers, const UINT *)
{
    for (UINT i = 0; buffers && i < count; ++i)
        if (buffers[i]) {
            log_warning("Vulkan", "SOSetTargets ignored: stream output is not offered by the Vulkan device");
            return;
        }
}

void VulkanDeviceContext::SOGetTargets(UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

// Nothing is released because the slots own no references. On a deferred context the recording
// still holds what was bound before, as calls recorded earlier may name it.
void VulkanDeviceContext::ClearState()
{
    *m_bound = VulkanBoundState{};
}

// The immediate context has no recording, so callers need not ask which kind of context they run
// on. Null objects are filtered out by the recording.
void VulkanDeviceContext::hold(IUnknown *object)
{
    if (m_recording)
        m_recording->hold(object);
}

// Takes references anew on whatever is in the slots. FinishCommandList needs this when it keeps
// the bindings: the old references went into the finished list, or were released by reset(), and
// the next recording starts with none. Without it a bound object could be destroyed while a slot
// still points at it. A slot for an object added to VulkanBoundState has to be visited here too.
void VulkanDeviceContext::hold_bound()
{
    const VulkanBoundState &b = *m_bound;
    hold(b.input_layout);
    for (ID3D11Buffer *buffer : b.vertex_buffers)
        hold(buffer);
    hold(b.index_buffer);
    for (const VulkanStageBindings &stage : b.stages) {
        hold(stage.shader);
        for (ID3D11Buffer *buffer : stage.constant_buffers)
            hold(buffer);
        for (ID3D11ShaderResourceView *view : stage.resources)
            hold(view);
        for (ID3D11SamplerState *sampler : stage.samplers)
            hold(sampler);
    }
    for (ID3D11UnorderedAccessView *view : b.compute_uavs)
        hold(view);
    for (ID3D11RenderTargetView *view : b.render_targets)
        hold(view);
    hold(b.depth_stencil);
    hold(b.blend);
    hold(b.depth_stencil_state);
    hold(b.rasterizer);
}

// The draw calls share one entry point, which takes the call's name, whether indices are used, the
// element count, the instance count, the first element, the base vertex and the first instance.
// Calls without instancing pass one instance starting at 0.
void VulkanDeviceContext::Draw(UINT vertex_count, UINT start_vertex)
{
    m_draw->draw("Draw", false, vertex_count, 1, start_vertex, 0, 0);
}

void VulkanDeviceContext::DrawIndexed(UINT index_count, UINT start_index, INT base_vertex)
{
    m_draw->draw("DrawIndexed", true, index_count, 1, start_index, base_vertex, 0);
}

void VulkanDeviceContext::DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance)
{
    m_draw->draw("DrawInstanced", false, vertex_count, instance_count, start_vertex, 0, start_instance);
}

// The first element is an index position here, while base_vertex is signed and stays separate.
// Calls without indices pass 0 in its place.
void VulkanDeviceContext::DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                                               UINT start_instance)
{
    m_draw->draw("DrawIndexedInstanced", true, index_count, instance_count, start_index, base_vertex, start_instance);
}

void VulkanDeviceContext::Dispatch(UINT x, UINT y, UINT z)
{
    m_draw->dispatch(x, y, z);
}

D3D11_DEVICE_CONTEXT_TYPE VulkanDeviceContext::GetType()
{
    return m_deferred ? D3D11_DEVICE_CONTEXT_DEFERRED : D3D11_DEVICE_CONTEXT_IMMEDIATE;
}

// Closes the recording in a fixed order: check the call, append the final contents of mapped
// buffers, let the draw state finish, then move everything into a new list. Afterwards the
// recording is empty and the context can record the next list at once. The refusals return before
// anything is changed except the out pointer, so the recording and the bindings survive them.
HRESULT VulkanDeviceContext::FinishCommandList(BOOL restore_deferred_state, ID3D11CommandList **out_list)
{
    // Cleared first, so that a refusal or a failed recording leaves null and not an old pointer.
    if (out_list)
        *out_list = nullptr;
    bool open_map = false;
    for (const DeferredMap &m : m_maps)
        open_map = open_map || m.open;
    // The first rule that applies is the one reported. The immediate context is asked about first,
    // because the code further down uses m_recording without testing it.
    const char *rule = !m_recording ? "only a deferred context finishes a command list"
                       : !out_list  ? "no out pointer"
                       : open_map   ? "a resource is still mapped"
                                    : nullptr;
    if (rule) {
        // A missing out pointer on a deferred context is the one case that gives E_INVALIDARG. The
        // immediate context gives DXGI_ERROR_INVALID_CALL with or without an out pointer, and so
        // does a resource still mapped.
        const HRESULT hr = !m_recording || out_list ? DXGI_ERROR_INVALID_CALL : E_INVALIDARG;
        m_device.refuse("FinishCommandList", hr, rule);
        return hr;
    }
    HRESULT hr = S_OK;
    // The buffers keep what the list's last maps wrote, as after the same calls on the immediate context.
    for (std::uint32_t i = 0; i < m_maps.size(); ++i) {
        // The closure takes plain copies of these fields, because m_maps is emptied below, long
        // before the list is replayed. It copies the pointer and not the bytes, so the memory
        // behind it has to live as long as the recording.
        ID3D11Resource *resource = m_maps[i].resource;
        const void *bytes = m_maps[i].bytes;
        const std::uint64_t size = m_maps[i].size;
        // Runs at replay on the immediate context. WRITE_DISCARD asks for fresh contents, so the
        // copy writes the full size and does not depend on what the buffer held. If the map fails,
        // this buffer is skipped and the rest of the list goes on.
        defer().add([resource, bytes, size](VulkanDeviceContext &c) {
            D3D11_MAPPED_SUBRESOURCE mapped{};
            if (c.Map(resource, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped) != S_OK)
                return;
            std::memcpy(mapped.pData, bytes, size);
            c.Unmap(resource, 0);
        });
    }
    m_maps.clear();
    // Comes before the failure test, so that a failed allocation while the last draws are wrapped
    // up is noticed as well.
    m_draw->finish_list();
    if (m_recording->failed()) {
        hr = E_OUTOFMEMORY; // a list with calls missing would replay something else than was recorded
        // Drops the incomplete calls with their memory and references and clears the failure flag,
        // so the next list starts clean. The out pointer is still null from the start of the call.
        m_recording->reset();
        m_device.refuse("FinishCommandList", hr, "out of memory while recording");
    } else {
        // The list's constructor takes the contents out of m_recording, which stays with this
        // context, now empty. The list frees its blocks later with the allocator passed here.
        Allocator &allocator = m_device.allocator();
        *out_list = allocator.make_new<VulkanCommandList>(m_device, allocator, *m_recording);
    }
    // The next list starts from the slots kept (which it then holds), or from cleared ones.
    if (restore_deferred_state) {
        hold_bound();
    } else {
        *m_bound = VulkanBoundState{};
    }
    return hr;
}

// Lists made by another device, or by another implementation of the interface, are ignored with a
// warning, since the replay works on this device's own objects.
void VulkanDeviceContext::ExecuteCommandList(ID3D11CommandList *list, BOOL restore_context_state)
{
    // The cast gives null both for a null list and for a foreign class, so the message below looks
    // at the original pointer to tell the two apart.
    auto *own = dynamic_cast<VulkanCommandList *>(list);
    if (!own || &own->device() != &m_device) {
        log_warning("Vulkan", list ? "ExecuteCommandList ignored: foreign command list"
                                   : "ExecuteCommandList ignored: null command list");
        return;
    }
    // A list run from a deferred context is recorded as a call, and the reference keeps it alive
    // until the outer list is gone. On replay the closure calls this method on the immediate
    // context, which has no recording, and so reaches the replay below. Nested lists unfold this
    // way at any depth.
    if (m_recording) {
        hold(list);
        defer().add(
            [own, restore_context_state](VulkanDeviceContext &c) { c.ExecuteCommandList(own, restore_context_state); });
        return;
    }
    // The list's draws were recorded with its own bindings; what the immediate context had bound is kept, or cleared
    // as the API asks.
    own->recording().replay(*this);
    // Replaces the bindings with defaults. When the caller asks for the state to be restored there
    // is nothing to copy back.
    if (!restore_context_state)
        *m_bound = VulkanBoundState{};
}

// Queues one recorded run of draws or dispatches on the immediate context. The buffers are checked
// before anything else is touched, so a skipped part leaves the open pass, the image layouts and
// the serials as they were.
void VulkanDeviceContext::run_part(const VulkanListPart &part)
{
    // A buffer renamed by a WRITE_DISCARD map here since the part was recorded has other memory now, and the old
    // may be another buffer's: the part would read the wrong bytes.
    for (std::uint32_t i = 0; i < part.buffer_count; ++i) {
        const VulkanBufferUse &u = part.buffers[i];
        // Both handle and offset are compared, because a rename can stay inside the same VkBuffer:
        // a part recorded at offset 256 is stale when the buffer now sits at offset 512 of the
        // same handle.
        if (u.state->buffer != u.buffer || u.state->buffer_offset != u.offset) {
            log_error("Vulkan", "ExecuteCommandList skipped draws: a dynamic buffer they read was renamed by a "
                                "WRITE_DISCARD map on the immediate context after the list was recorded");
            return;
        }
    }
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return;
    // An open render pass has to end first: layout changes of arbitrary images are not allowed
    // inside one, and the part's commands are a separate command buffer that cannot continue it.
    m_draw->end_pass();
    // One serial marks the images, the buffers and the store, so they all count as in use by the
    // same stretch of recorded work.
    const std::uint64_t serial = m_device.recording_serial();
    for (std::uint32_t i = 0; i < part.image_count; ++i) {
        const VulkanImageUse &u = part.images[i];
        // The part was recorded on the assumption that its images are in the GENERAL layout. The
        // move is recorded here because layouts are tracked on the immediate context, and they may
        // have changed since the recording or the last replay.
        use(commands, *u.state, u.mip, u.first_layer, u.layers, VK_IMAGE_LAYOUT_GENERAL);
        u.state->last_use = serial;
    }
    for (std::uint32_t i = 0; i < part.buffer_count; ++i)
        part.buffers[i].state->last_use = serial;
    // The part's command buffer belongs to this store, so the store is marked like the resources.
    // A list replayed again gets the newer serial.
    part.store->serial = serial;
    // Comes last, so that the layout changes recorded into the open command buffer run ahead of
    // the part's draws.
    m_device.chain(part.commands);
}

} // namespace ironfern
