/*
 * Turns linked lists of render packets into calls on one Direct3D 11 device context and mirrors
 * part of the state it sets, so that repeating a shader resource or GPU mask costs no call.
 * execute() walks the entries in order and passes each packet to execute_packet(), which comes
 * back here for viewports and scissors. Those are kept as fractions per GPU and turned into pixels
 * at the output merger's current target size, so a target change needs
 * reapply_viewports_and_scissors(). The mirror is valid only while context and caches change
 * together, which is why reset() clears both.
 */
#include "render/d3d11/d3d_context_executor.h"

#include "foundation/log.h"
#include "platform/nvapi/multi_gpu_device.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace context_executor_detail {

const char CATEGORY[] = "D3DContextExecutor";

// floor(fraction × size) through a 32-bit integer; values no integer holds (NaN, huge) saturate instead of being
// undefined.
i32 floor_to_int(float fraction, float size)
{
    // The product of two floats is exact in a double, so the floor is not taken of an already
    // rounded value: 0.5 × 1281 = 640.5 gives 640, and -0.25 × 10 = -2.5 gives -3.
    const double value = std::floor(double(fraction) * double(size));
    // Only NaN differs from itself. It must be caught first, because both range tests below are
    // false for it and the cast would then be undefined.
    if (!(value == value))
        return 0;
    if (value >= 2147483647.0)
        return 2147483647;
    if (value <= -2147483648.0)
        return i32(-2147483647 - 1);
    return i32(value);
}

} // namespace context_executor_detail

namespace ced = context_executor_detail;

D3DContextExecutor::D3DContextExecutor(D3DRenderDevice &device, D3DResourceManager &manager, Allocator &allocator)
    : m_allocator(&allocator), m_output_merger(*this), m_manager(&manager), m_device(&device),
      m_pending_layouts(allocator), m_vertex_ring(*this, device, TransientRingKind::vertex),
      m_index_ring(*this, device, TransientRingKind::index)
{
    // m_context is still null here, so ClearState is skipped; this call gives the arrays and
    // caches without an initialiser their first values.
    reset();
}

D3DContextExecutor::~D3DContextExecutor()
{
    if (m_command_list)
        m_command_list->Release();
}

// The GPU mask, copy allowance, instance multiplier, pending layouts and command list survive a
// reset.
void D3DContextExecutor::reset()
{
    // Clearing the caches alone would leave old bindings on the context, and clearing the context
    // alone would make set_shader_resource() skip views that are no longer bound.
    if (m_context)
        m_context->ClearState();
    m_output_merger.reset();
    std::memset(m_vertex_buffers, 0, sizeof m_vertex_buffers);
    std::memset(m_pixel_viewports, 0, sizeof m_pixel_viewports);
    std::memset(m_pixel_scissors, 0, sizeof m_pixel_scissors);
    // One viewport and one scissor covering the whole target, for both GPUs. Their pixel forms
    // stay zero until a set or reapply converts them.
    for (u32 g = 0; g < GPUS; ++g) {
        m_viewports[g][0] = {0, 0, 1, 1, 0, 1};
        m_scissors[g][0] = {0, 0, 1, 1};
    }
    m_viewport_count = 1;
    m_scissor_count = 1;
    std::memset(&m_job_cache, 0, sizeof m_job_cache);
    m_job_cache.topology = -1;
    // This also zeroes lowest and highest, so the range starts as slot 0 alone; binding slot 5
    // makes it 0 to 5.
    std::memset(m_shader_resources, 0, sizeof m_shader_resources);
}

void D3DContextExecutor::finish_command_list()
{
    // FinishCommandList overwrites the pointer, so the old list has to be released first or its
    // reference would leak.
    if (m_command_list) {
        m_command_list->Release();
        m_command_list = nullptr;
    }
    // Passing 0 (FALSE) makes Direct3D leave the deferred context in its default state. The caches
    // are not touched here, so call reset() before recording on it again.
    if (m_context)
        m_context->FinishCommandList(0, &m_command_list);
}

void D3DContextExecutor::add_pending_input_layout(u32 declaration, const D3DShaderStage *stage,
                                                  ID3D11InputLayout *layout)
{
    m_pending_layouts.push_back({declaration, stage, layout});
}

ID3D11InputLayout *D3DContextExecutor::pending_input_layout(u32 declaration, const D3DShaderStage *stage) const
{
    // A linear search in which the first match wins; null means that no layout for this pair is
    // waiting to be merged.
    for (const PendingInputLayout &p : m_pending_layouts)
        if (p.declaration == declaration && p.stage == stage)
            return p.layout;
    return nullptr;
}

void D3DContextExecutor::merge_input_layouts()
{
    for (const PendingInputLayout &p : m_pending_layouts)
        m_manager->record_input_layout(p.declaration, p.stage, p.layout);
    m_pending_layouts.clear();
}

void D3DContextExecutor::rewind_transient_rings()
{
    m_vertex_ring.rewind();
    m_index_ring.rewind();
}

void D3DContextExecutor::unbind_shader_resource(ID3D11ShaderResourceView *view)
{
    if (!view)
        return;
    for (u32 stage = 0; stage < STAGE_COUNT; ++stage) {
        ShaderResourceCache &cache = m_shader_resources[stage];
        // The scan goes on after a match because one view can sit in several slots. Slots outside
        // the touched range cannot hold it.
        for (u32 slot = cache.lowest; slot <= cache.highest && slot < ShaderResourceCache::SLOTS; ++slot) {
            if (cache.views[slot] != view)
                continue;
            // The cache entry is cleared even without a context. If it kept the view, a later
            // set_shader_resource() with that view would be taken for a repeat and skipped.
            cache.views[slot] = nullptr;
            if (!m_context)
                continue;
            ID3D11ShaderResourceView *none = nullptr;
            switch (stage) {
            case STAGE_VS: m_context->VSSetShaderResources(slot, 1, &none); break;
            case STAGE_HS: m_context->HSSetShaderResources(slot, 1, &none); break;
            case STAGE_DS: m_context->DSSetShaderResources(slot, 1, &none); break;
            case STAGE_GS: m_context->GSSetShaderResources(slot, 1, &none); break;
            case STAGE_PS: m_context->PSSetShaderResources(slot, 1, &none); break;
            default: m_context->CSSetShaderResources(slot, 1, &none); break;
            }
        }
    }
}

void D3DContextExecutor::set_shader_resource(u32 stage, u32 slot, ID3D11ShaderResourceView *view)
{
    if (stage >= STAGE_COUNT || slot >= ShaderResourceCache::SLOTS)
        return;
    ShaderResourceCache &cache = m_shader_resources[stage];
    // A null view is an ordinary value here: it unbinds the slot, or returns early if the slot is
    // already empty.
    if (cache.views[slot] == view)
        return;
    cache.views[slot] = view;
    // The range only widens, even when the view is null, so unbind_shader_resource() can rely on
    // it to cover each slot set through here.
    cache.lowest = slot < cache.lowest ? slot : cache.lowest;
    cache.highest = slot > cache.highest ? slot : cache.highest;
    if (!m_context)
        return;
    switch (stage) {
    case STAGE_VS: m_context->VSSetShaderResources(slot, 1, &view); break;
    case STAGE_HS: m_context->HSSetShaderResources(slot, 1, &view); break;
    case STAGE_DS: m_context->DSSetShaderResources(slot, 1, &view); break;
    case STAGE_GS: m_context->GSSetShaderResources(slot, 1, &view); break;
    case STAGE_PS: m_context->PSSetShaderResources(slot, 1, &view); break;
    default: m_context->CSSetShaderResources(slot, 1, &view); break;
    }
}

void D3DContextExecutor::convert_viewports(u32 count, const NormalizedViewport *in, D3D11_VIEWPORT *out) const
{
    const float width = m_output_merger.target_width(), height = m_output_merger.target_height();
    for (u32 i = 0; i < count; ++i) {
        // Position and extent are floored separately: x 0.25 and width 0.5 on a target 1920 wide
        // give TopLeftX 480 and Width 960.
        out[i].TopLeftX = float(ced::floor_to_int(in[i].x, width));
        out[i].TopLeftY = float(ced::floor_to_int(in[i].y, height));
        out[i].Width = float(ced::floor_to_int(in[i].width, width));
        out[i].Height = float(ced::floor_to_int(in[i].height, height));
        out[i].MinDepth = in[i].min_depth;
        out[i].MaxDepth = in[i].max_depth;
    }
}

void D3DContextExecutor::convert_scissors(u32 count, const NormalizedRect *in, RECT *out) const
{
    const float width = m_output_merger.target_width(), height = m_output_merger.target_height();
    for (u32 i = 0; i < count; ++i) {
        // Wrapping sums: a hostile rectangle gives a wrong rectangle, never undefined arithmetic.
        const i32 left = ced::floor_to_int(in[i].x, width), top = ced::floor_to_int(in[i].y, height);
        out[i].left = left;
        out[i].top = top;
        // A RECT holds edges, not extents: left 480 plus a width of 960 gives right 1440.
        out[i].right = i32(u32(left) + u32(ced::floor_to_int(in[i].width, width)));
        out[i].bottom = i32(u32(top) + u32(ced::floor_to_int(in[i].height, height)));
    }
}

void D3DContextExecutor::set_viewports(u32 count, const NormalizedViewport *viewports)
{
    // The limit protects the fixed arrays below. A refused call leaves the stored viewports and
    // their count as they were.
    if (count > MAX_VIEWPORTS || (count && !viewports)) {
        log_warning(ced::CATEGORY, format_message("%u viewports ignored: at most 6", count));
        return;
    }
    m_viewport_count = count;
    std::memcpy(m_viewports[0], viewports, sizeof(NormalizedViewport) * count);
    convert_viewports(count, viewports, m_pixel_viewports);
    ID3D11MultiGPUDevice *multi_gpu = m_device->multi_gpu_device();
    // With no mask, or no multi-GPU device, one call serves both GPUs, so GPU 1's stored fractions
    // are brought into line as well.
    if (m_gpu_mask == 0 || !multi_gpu) {
        std::memcpy(m_viewports[1], viewports, sizeof(NormalizedViewport) * count);
        if (m_context && count)
            m_context->RSSetViewports(count, m_pixel_viewports);
        return;
    }
    // The blocks are packed by selected GPU, not indexed by GPU number: mask 3 with two viewports
    // fills entries 0-1 for GPU 0 and 2-3 for GPU 1, while mask 2 puts GPU 1's at entry 0.
    D3D11_VIEWPORT blocks[GPUS * MAX_VIEWPORTS];
    u32 filled = 0;
    for (u32 g = 0; g < GPUS; ++g)
        if (m_gpu_mask & (1u << g)) {
            std::memcpy(m_viewports[g], viewports, sizeof(NormalizedViewport) * count);
            std::memcpy(blocks + filled, m_pixel_viewports, sizeof(D3D11_VIEWPORT) * count);
            filled += count;
        }
    multi_gpu->SetViewports(m_context, m_gpu_mask, count, blocks);
}

void D3DContextExecutor::set_scissor_rects(u32 count, const NormalizedRect *rects)
{
    if (count > MAX_VIEWPORTS || (count && !rects)) {
        log_warning(ced::CATEGORY, format_message("%u scissor rectangles ignored: at most 6", count));
        return;
    }
    m_scissor_count = count;
    std::memcpy(m_scissors[0], rects, sizeof(NormalizedRect) * count);
    convert_scissors(count, rects, m_pixel_scissors);
    ID3D11MultiGPUDevice *multi_gpu = m_device->multi_gpu_device();
    // The same split as in set_viewports(): a single call for both GPUs, or one packed block for
    // each GPU in the mask.
    if (m_gpu_mask == 0 || !multi_gpu) {
        std::memcpy(m_scissors[1], rects, sizeof(NormalizedRect) * count);
        if (m_context && count)
            m_context->RSSetScissorRects(count, m_pixel_scissors);
        return;
    }
    RECT blocks[GPUS * MAX_VIEWPORTS];
    u32 filled = 0;
    for (u32 g = 0; g < GPUS; ++g)
        if (m_gpu_mask & (1u << g)) {
            std::memcpy(m_scissors[g], rects, sizeof(NormalizedRect) * count);
            std::memcpy(blocks + filled, m_pixel_scissors, sizeof(RECT) * count);
            filled += count;
        }
    multi_gpu->SetScissorRects(m_context, m_gpu_mask, count, blocks);
}

void D3DContextExecutor::reapply_viewports_and_scissors()
{
    ID3D11MultiGPUDevice *multi_gpu = m_device->multi_gpu_device();
    if (!multi_gpu) {
        NormalizedViewport viewports[MAX_VIEWPORTS];
        NormalizedRect rects[MAX_VIEWPORTS];
        // The setters copy their argument into m_viewports[0] and m_scissors[0]. Passing those
        // arrays directly would make memcpy copy a range onto itself, which is undefined, hence
        // the local copies.
        std::memcpy(viewports, m_viewports[0], sizeof viewports);
        std::memcpy(rects, m_scissors[0], sizeof rects);
        set_viewports(m_viewport_count, viewports);
        set_scissor_rects(m_scissor_count, rects);
        return;
    }
    for (u32 g = 0; g < GPUS; ++g) {
        // Each GPU has its own fractions, converted back to back: with a count of 2, GPU 1's
        // pixels start at index 2. Counts never exceed 6, so both blocks fit.
        convert_viewports(m_viewport_count, m_viewports[g], m_pixel_viewports + g * m_viewport_count);
        convert_scissors(m_scissor_count, m_scissors[g], m_pixel_scissors + g * m_scissor_count);
    }
    // Mask 3 addresses both GPUs whatever m_gpu_mask currently holds.
    multi_gpu->SetViewports(m_context, 3, m_viewport_count, m_pixel_viewports);
    multi_gpu->SetScissorRects(m_context, 3, m_scissor_count, m_pixel_scissors);
}

void D3DContextExecutor::apply_entry_gpu_mask(u32 flags)
{
    ID3D11MultiGPUDevice *multi_gpu = m_device->multi_gpu_device();
    if (!multi_gpu)
        return;
    // The top byte of the flags is the mask: 0x02000000 selects GPU 1 and 0xFF000000 becomes 0. An
    // entry that names no GPU gets GPU 0 alone, or mask 0 when the stereo mode is 3.
    u8 mask = u8(flags >> 24);
    if (mask == 255)
        mask = 0;
    else if (mask == 0)
        mask = m_device->stereo_mode() == 3 ? 0 : 1;
    // Consecutive entries with the same mask make one SetGPUMask call.
    if (mask == m_gpu_mask)
        return;
    m_gpu_mask = mask;
    multi_gpu->SetGPUMask(m_context, mask);
}

void D3DContextExecutor::execute(u32 count, const RenderContextEntry *entries)
{
    // Without a multi-GPU device an entry's GPU mask changes nothing: the loop then only walks the packets, and the
    // many empty slots a merged dispatch leaves cost a load and a test each.
    const bool masks = m_device->multi_gpu_device() != nullptr;
    for (u32 i = 0; i < count; ++i) {
        if (masks)
            apply_entry_gpu_mask(entries[i].flags);
        // An entry with a null packet runs no iteration; the sort key is passed on for render
        // jobs.
        for (const RenderPacket *packet = entries[i].packet; packet; packet = packet->next)
            execute_packet(*packet, entries[i].sort_key);
    }
}

bool D3DContextExecutor::is_binding_packet(u32 kind)
{
    switch (kind) {
    case PACKET_SET_RENDER_TARGET:
    case PACKET_SET_DEPTH_STENCIL_TARGET:
    case PACKET_SET_VIEWPORTS:
    case PACKET_SET_SCISSOR_RECTS:
    case PACKET_MAX_RESOLVE_COUNT:
    case PACKET_VIEW_COUNT:
    case PACKET_SET_VALUE_PAIR:
    case PACKET_SINGLE_PASS_STEREO_MODE: return true;
    default: return false;
    }
}

void D3DContextExecutor::execute_bindings(const RenderContextEntry &entry)
{
    // The mask goes first, since set_viewports() and set_scissor_rects() choose the GPUs they
    // update from it.
    apply_entry_gpu_mask(entry.flags);
    for (const RenderPacket *packet = entry.packet; packet; packet = packet->next)
        if (is_binding_packet(packet->kind))
            execute_packet(*packet, entry.sort_key);
}

} // namespace ironfern
