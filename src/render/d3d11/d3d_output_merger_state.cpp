/*
 * Turns requested output targets into records and views, then binds them together, moving the
 * context between graphics and compute. The setters look handles up in the executor's resource
 * manager, keep the result and raise a dirty flag; apply weighs those flags against the last mode
 * to choose its context calls. Colour and depth share one flag, UAVs have another, and stream
 * output has its own flag and its own apply step. m_bound_uavs remembers how far the context's UAV
 * slots were last filled, so that a smaller set or a mode switch can null the old ones. Clearing
 * works from the records and needs no apply first.
 */
#include "render/d3d11/d3d_output_merger_state.h"

#include "foundation/log.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource.h"

namespace ironfern {

namespace output_merger_detail {

const char CATEGORY[] = "D3DContextExecutor";

// The view of (slice, mip) in a record's per-subresource list, or null when the record has none there.
template <class View> View *view_at(const Array<OwnedView<View>> &views, u32 mips, u32 slice, u32 mip)
{
    // Views lie slice by slice: with 4 mips, slice 2 mip 1 is entry 2 * 4 + 1 = 9. The mip needs
    // its own test, because mip 5 of slice 0 would otherwise land on slice 1 mip 1. The product is
    // 64-bit so that a large slice cannot wrap into range.
    const u64 at = u64(slice) * mips + mip;
    return mip < mips && at < views.size() ? views[u32(at)].get() : nullptr;
}

bool has_subresource(const RenderTargetRecord &record, u32 slice, u32 mip)
{
    // A mip count of 0 is taken as one mip, as in colour_view and depth_view, so that the check
    // and the later lookup agree on the index.
    const u32 mips = record.mip_count ? record.mip_count : 1;
    const u64 at = u64(slice) * mips + mip;
    const u32 count = record.depth_stencil ? record.depth_stencil_views.size() : record.render_target_views.size();
    return mip < mips && at < count;
}

} // namespace output_merger_detail

namespace omd = output_merger_detail;

void D3DOutputMergerState::reset()
{
    // Saved first because the assignment overwrites the whole object. No context call is made: the
    // flags come back clear and the mode is graphics, so a graphics apply does nothing until a
    // setter marks a change.
    D3DContextExecutor *executor = m_executor;
    *this = D3DOutputMergerState(executor, 0);
}

// The unnamed int only sets this overload apart from the public one. Stream-output handles start
// at NO_HANDLE because the zero of their initialisers would count as a handle like any other.
D3DOutputMergerState::D3DOutputMergerState(D3DContextExecutor *executor, int) : m_executor(executor)
{
    for (u32 &handle : m_stream_output_handles)
        handle = NO_HANDLE;
}

// Colour slot 0 decides whether the colour or the depth size is answered, but m_colour_size comes
// from the last accepted object of any colour slot.
float D3DOutputMergerState::target_width() const { return m_objects[0] ? m_colour_size[0] : m_depth_size[0]; }
float D3DOutputMergerState::target_height() const { return m_objects[0] ? m_colour_size[1] : m_depth_size[1]; }

void D3DOutputMergerState::set_render_target(u32 index, const RenderResource *object, const TargetSpecification &spec)
{
    if (index >= COLOUR_TARGETS) {
        log_warning(omd::CATEGORY, format_message("Colour target index %u ignored: there are 8", index));
        return;
    }
    // An object that resolves to no record is still stored: its slot then has no view, and clear
    // stops there.
    const RenderTargetRecord *record =
        object && object->index() != RenderResource::NO_INDEX
            ? m_executor->resource_manager().render_target(object->handle)
            : nullptr;
    if (record && !omd::has_subresource(*record, spec.slice, spec.mip)) {
        log_warning(omd::CATEGORY, format_message("Colour target 0x%08x has no slice %u mip %u: ignored",
                                                  object->handle, spec.slice, spec.mip));
        return;
    }
    // Slices are kept per slot, but m_mip is one value for all colour slots. A mip that differs
    // from it is therefore a change even if this slot's own specification is the same, and the
    // last accepted mip picks the views of all slots.
    if (record == m_records[index] && spec.mip == m_mip && spec.slice == m_slices[index] &&
        spec.first_word == m_specs[index].first_word && spec.mip == m_specs[index].mip)
        return;
    if (object) {
        // A width of 1024 at mip 3 gives 128. The mask keeps the shift below 32, since C++ leaves
        // a longer one undefined.
        m_colour_size[0] = float(object->width >> (spec.mip & 31));
        m_colour_size[1] = float(object->height >> (spec.mip & 31));
    }
    m_targets_dirty = true;
    m_objects[index] = object;
    m_slices[index] = spec.slice;
    m_records[index] = record;
    m_mip = spec.mip;
    m_specs[index] = spec;
    // Direct3D 11 does not allow a subresource to be read by a shader while it is bound for
    // output, so the record's shader view has to go before apply binds the target.
    if (record)
        m_executor->unbind_shader_resource(record->view.get());
}

void D3DOutputMergerState::set_depth_stencil(const RenderResource *object, const TargetSpecification &spec)
{
    const RenderTargetRecord *record =
        object && object->index() != RenderResource::NO_INDEX
            ? m_executor->resource_manager().render_target(object->handle)
            : nullptr;
    if (record && !omd::has_subresource(*record, spec.slice, spec.mip)) {
        log_warning(omd::CATEGORY, format_message("Depth-stencil target 0x%08x has no slice %u mip %u: ignored",
                                                  object->handle, spec.slice, spec.mip));
        return;
    }
    // The depth mip is held apart from m_mip, so a colour call never changes which depth view is
    // picked.
    if (record == m_depth_record && spec.slice == m_depth_slice && spec.mip == m_depth_mip)
        return;
    if (object) {
        m_depth_size[0] = float(object->width >> (spec.mip & 31));
        m_depth_size[1] = float(object->height >> (spec.mip & 31));
    }
    m_targets_dirty = true;
    m_depth_object = object;
    m_depth_slice = spec.slice;
    m_depth_record = record;
    m_depth_mip = spec.mip;
    if (record)
        m_executor->unbind_shader_resource(record->view.get());
}

ID3D11RenderTargetView *D3DOutputMergerState::colour_view(u32 index, bool srgb) const
{
    const RenderTargetRecord *record = m_records[index];
    if (!record)
        return nullptr;
    const u32 mips = record->mip_count ? record->mip_count : 1;
    return omd::view_at(srgb ? record->srgb_render_target_views : record->render_target_views, mips, m_slices[index],
                        m_mip);
}

ID3D11DepthStencilView *D3DOutputMergerState::depth_view() const
{
    if (!m_depth_record)
        return nullptr;
    const u32 mips = m_depth_record->mip_count ? m_depth_record->mip_count : 1;
    return omd::view_at(m_depth_record->depth_stencil_views, mips, m_depth_slice, m_depth_mip);
}

void D3DOutputMergerState::clear(u32 flags)
{
    ID3D11DeviceContext *context = m_executor->context();
    if (!context)
        return;
    if (flags & 1) {
        // Ends at the first gap: with slots 0 and 2 set, only slot 0 is cleared. A record is only
        // ever stored along with its object, so m_objects[i] is not null here.
        for (u32 i = 0; i < COLOUR_TARGETS && m_records[i]; ++i)
            if (ID3D11RenderTargetView *view = colour_view(i, false))
                context->ClearRenderTargetView(view, m_objects[i]->clear_color);
    }
    // The shift lines the bits up with D3D11_CLEAR_DEPTH (1) and D3D11_CLEAR_STENCIL (2): flags 4
    // gives 2, stencil alone, and flags 6 gives 3, both.
    const u32 depth_flags = (flags >> 1) & 3;
    if (depth_flags && m_depth_record && m_depth_record->depth_stencil_views.size())
        if (ID3D11DepthStencilView *view = depth_view())
            context->ClearDepthStencilView(view, depth_flags, 1.0f, 0);
}

void D3DOutputMergerState::rebuild_views(const u8 *srgb_write)
{
    m_view_count = 0;
    for (u32 i = 0; i < COLOUR_TARGETS; ++i) {
        m_views[i] = colour_view(i, srgb_write && srgb_write[i]);
        // The count reaches the last slot with a record, and gaps go out as null views: slots 0
        // and 2 give a count of 3 with m_views[1] null.
        if (m_records[i])
            m_view_count = i + 1;
    }
    m_depth_view = depth_view();
}

bool D3DOutputMergerState::apply(bool compute, const u8 *srgb_write)
{
    const u32 mode = compute ? 1 : 0;
    if (!m_targets_dirty && !m_uavs_dirty && m_mode == mode)
        return false;
    ID3D11DeviceContext *context = m_executor->context();
    bool dropped = m_bound_uavs && m_uavs_dirty;
    if (!compute) {
        // UAVs left on the compute stage would clash with the same resources bound for graphics,
        // so all eight compute slots are nulled before the output merger is set.
        if (m_mode == 1 && m_bound_uavs) {
            ID3D11UnorderedAccessView *none[UAV_SLOTS] = {};
            const UINT zero[UAV_SLOTS] = {};
            if (context)
                context->CSSetUnorderedAccessViews(0, m_bound_uavs, none, zero);
            m_bound_uavs = 0;
            dropped = true;
        }
        // Leaving compute forgets the depth view; rebuilding here keeps a graphics job after a compute job drawing
        // with the targets it had.
        const bool rebuild = m_targets_dirty || m_mode == 1;
        if (rebuild)
            rebuild_views(srgb_write);
        if (m_uavs_present) {
            // Direct3D 11 numbers colour targets and pixel-shader UAVs in one slot range, so
            // m_first_uav must not be below m_view_count. The API reads its arrays from the start
            // slot, hence the offsets. UAVs in slots 2 to 4 leave m_bound_uavs at 5: it is an end,
            // not a number of views.
            if (context)
                context->OMSetRenderTargetsAndUnorderedAccessViews(m_view_count, m_views, m_depth_view, m_first_uav,
                                                                   m_uav_count, m_uavs + m_first_uav,
                                                                   m_initial_counts + m_first_uav);
            m_bound_uavs = m_first_uav + m_uav_count;
        } else {
            if (context)
                context->OMSetRenderTargets(m_view_count, m_views, m_depth_view);
            m_bound_uavs = 0;
        }
        if (rebuild) {
            m_executor->reapply_viewports_and_scissors();
            m_targets_dirty = false;
        }
        m_uavs_dirty = false;
        m_mode = 0;
        return dropped;
    }
    // Takes the targets off the output so that compute shaders can use their textures. The records
    // stay, and the next graphics apply rebuilds the views because m_mode is 1, which is why the
    // dirty flag can be cleared here.
    if (m_targets_dirty || (m_mode == 0 && m_bound_uavs)) {
        m_depth_view = nullptr;
        if (context)
            context->OMSetRenderTargets(0, nullptr, nullptr);
        m_targets_dirty = false;
    }
    if (m_uavs_dirty) {
        const u32 end = m_first_uav + m_uav_count;
        // Covers the old slots as well as the new: with 5 bound and a new end of 2, five entries
        // are sent and the nulls in slots 2 to 4 unbind what was there.
        const u32 n = end > m_bound_uavs ? end : m_bound_uavs;
        if (context)
            context->CSSetUnorderedAccessViews(0, n, m_uavs, m_initial_counts);
        m_bound_uavs = n;
        m_uavs_dirty = false;
    }
    m_mode = 1;
    return dropped;
}

void D3DOutputMergerState::set_stream_output(u32 slot, u32 handle, u32 offset)
{
    if (slot >= STREAM_OUTPUT_SLOTS) {
        log_warning(omd::CATEGORY, format_message("Stream-output slot %u ignored: there are 4", slot));
        return;
    }
    if (m_stream_output_handles[slot] == handle && m_stream_output_offsets[slot] == offset)
        return;
    m_stream_output_handles[slot] = handle;
    m_stream_output_offsets[slot] = offset;
    m_stream_output_dirty = true;
}

void D3DOutputMergerState::apply_stream_output(bool rebound)
{
    if (!m_stream_output_dirty && !rebound)
        return;
    ID3D11Buffer *buffers[STREAM_OUTPUT_SLOTS] = {};
    bool any = false;
    for (u32 i = 0; i < STREAM_OUTPUT_SLOTS; ++i) {
        // Handles are resolved at each application, not when set, so the buffer bound is the one
        // the handle names now.
        const BufferRecord *record = m_executor->resource_manager().vertex_buffer(m_stream_output_handles[i]);
        if (record && record->buffer)
            buffers[i] = static_cast<ID3D11Buffer *>(record->buffer->resource());
        any = any || buffers[i];
    }
    // Without `rebound` the dirty flag brought us here, so even an all-null list is sent, to
    // unbind. With it, a list without buffers needs no call.
    if ((any || !rebound) && m_executor->context())
        m_executor->context()->SOSetTargets(STREAM_OUTPUT_SLOTS, buffers, m_stream_output_offsets);
    m_stream_output_dirty = false;
}

void D3DOutputMergerState::set_unordered_access_views(u32 count, const RenderTargetRecord *const *targets,
                                                      const RawBufferRecord *const *buffers)
{
    if (count > UAV_SLOTS) {
        log_warning(omd::CATEGORY, format_message("%u UAV slots ignored: there are 8", count));
        count = UAV_SLOTS;
    }
    const u32 old_end = m_first_uav + m_uav_count;
    bool changed = false;
    // UAV_SLOTS in `lowest` means no view was found. Views in slots 1 and 3 give m_first_uav 1 and
    // m_uav_count 3, with the null of slot 2 inside the range.
    u32 lowest = UAV_SLOTS, highest = 0;
    for (u32 slot = 0; slot < count; ++slot) {
        const RenderTargetRecord *target = targets ? targets[slot] : nullptr;
        const RawBufferRecord *buffer = buffers ? buffers[slot] : nullptr;
        // A target that has a UAV wins over a buffer in the same slot; the shader view unbound
        // below must come from the same record.
        ID3D11UnorderedAccessView *view = target && target->unordered_access_view ? target->unordered_access_view.get()
                                          : buffer ? buffer->unordered_view.get()
                                                   : nullptr;
        if (!view) {
            if (m_uavs[slot]) {
                m_uavs[slot] = nullptr;
                changed = true;
            }
            continue;
        }
        if (view != m_uavs[slot]) {
            m_executor->unbind_shader_resource(target && target->unordered_access_view ? target->view.get()
                                                                                        : buffer->view.get());
            m_uavs[slot] = view;
            changed = true;
        }
        lowest = slot < lowest ? slot : lowest;
        highest = slot;
    }
    const bool present = lowest < UAV_SLOTS;
    m_first_uav = present ? lowest : 0;
    m_uav_count = present ? highest - lowest + 1 : 0;
    const u32 new_end = present ? highest + 1 : 0;
    // Slots beyond this call's list are emptied too: an old end of 6 and a count of 2 null slots 2
    // to 5.
    for (u32 slot = new_end > count ? new_end : count; slot < old_end && slot < UAV_SLOTS; ++slot)
        if (m_uavs[slot]) {
            m_uavs[slot] = nullptr;
            changed = true;
        }
    m_uavs_present = present;
    // Kept if already set, since an earlier change may not have been applied yet.
    m_uavs_dirty = m_uavs_dirty || changed;
}

void D3DOutputMergerState::clear_unordered_access_views()
{
    if (!m_uavs_present)
        return;
    for (u32 slot = m_first_uav; slot < m_first_uav + m_uav_count && slot < UAV_SLOTS; ++slot)
        m_uavs[slot] = nullptr;
    // m_bound_uavs is left alone, so the next apply still knows which slots to empty on the
    // context.
    m_uavs_dirty = true;
    m_uavs_present = false;
    m_first_uav = 0;
    m_uav_count = 0;
}

} // namespace ironfern
