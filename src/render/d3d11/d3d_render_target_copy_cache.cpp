/*
 * Keeps a list of spare render targets matched by description and copies a bound target's contents
 * into the right one. A request goes through the locked lookup, which builds a missing entry with
 * the texture creator, and then records the copy outside the lock on the caller's context. Entries
 * leave only through clear(), which also runs on destruction, so no job may still hold a record by
 * then.
 */
#include "render/d3d11/d3d_render_target_copy_cache.h"

#include "render/d3d11/d3d_texture_creator.h"
#include "render/render_resource.h"

namespace ironfern {

namespace d3d_copy_cache_detail {

// CopyResource needs equal dimensions and compatible formats, so size, layers, mips and sampling
// all take part in the match.
bool same_target(const RenderResource &a, const RenderResource &b)
{
    return a.format == b.format && a.image_type == b.image_type && a.further == b.further && a.width == b.width &&
           a.height == b.height && a.layers == b.layers && a.mip_levels == b.mip_levels &&
           a.sample_count == b.sample_count && a.sample_quality == b.sample_quality;
}

} // namespace d3d_copy_cache_detail

// The device makes its copies through the creator; the cache itself needs nothing else of it.
D3DRenderTargetCopyCache::D3DRenderTargetCopyCache(Allocator &manager, D3DRenderDevice &, D3DTextureCreator &creator)
    : m_allocator("D3DRenderTargetCopyCache", manager, 1), m_creator(&creator),
      m_entries(m_allocator)
{}

D3DRenderTargetCopyCache::~D3DRenderTargetCopyCache()
{
    clear();
    m_entries.set_capacity(0);
}

RenderTargetRecord *D3DRenderTargetCopyCache::find_or_create(const RenderResource &description)
{
    // Held through creation as well: two jobs missing on the same description would otherwise make
    // two entries, or one would be handed a half-built record.
    ScopedCriticalSection lock(m_lock);
    for (const Entry &entry : m_entries)
        if (d3d_copy_cache_detail::same_target(*entry.description, description))
            return entry.record;
    auto *copy = m_allocator.make_new<RenderResource>(description);
    auto *record = m_allocator.make_new<RenderTargetRecord>(m_allocator);
    m_entries.push_back({copy, record});
    m_creator->create_render_target(*record, *copy);
    return record;
}

RenderTargetRecord *D3DRenderTargetCopyCache::render_target_copy(ID3D11DeviceContext *context, i32 &copy_allowance,
                                                                 const RenderResource &description,
                                                                 const RenderTargetRecord &target)
{
    RenderTargetRecord *copy = find_or_create(description);
    // With the allowance used up, the record keeps whatever an earlier copy left in it.
    if (copy_allowance == 0)
        return copy;
    const ResourceObject *to = copy->resource;
    const bool copyable = to && (to->kind() == ResourceObjectKind::texture_2d ||
                                 to->kind() == ResourceObjectKind::volume_texture);
    if (copyable && context && to->resource() && target.resource && target.resource->resource())
        context->CopyResource(to->resource(), target.resource->resource());
    // An allowance of 2 goes to 1, then 0, and the third call returns early; -1 must not be
    // counted down.
    if (copy_allowance != -1)
        --copy_allowance;
    return copy;
}

void D3DRenderTargetCopyCache::clear()
{
    ScopedCriticalSection lock(m_lock);
    for (Entry &entry : m_entries) {
        // Goes first, as the views and resource hang off the record that is deleted next.
        m_creator->release_render_target(*entry.record);
        m_allocator.make_delete(entry.record);
        m_allocator.make_delete(entry.description);
    }
    m_entries.clear();
}

} // namespace ironfern
