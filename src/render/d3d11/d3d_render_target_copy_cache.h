// One extra render target per distinct render-target description, into which a bound target is copied before a
// shader samples it while it is also written. Owned by the resource manager (its allocator backs the cache's);
// copies live until clear() or the cache's destruction and are never made smaller. find_or_create and
// render_target_copy run inside render jobs on any worker, under the cache's lock; the copy itself is recorded on the
// caller's context. A copy the device refused is answered all the same, without a resource.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/d3d11/render_target_record.h"

namespace ironfern {

class D3DRenderDevice;
class D3DTextureCreator;
struct RenderResource;

class D3DRenderTargetCopyCache {
public:
    D3DRenderTargetCopyCache(Allocator &manager, D3DRenderDevice &device, D3DTextureCreator &creator);
    ~D3DRenderTargetCopyCache();
    D3DRenderTargetCopyCache(const D3DRenderTargetCopyCache &) = delete;
    D3DRenderTargetCopyCache &operator=(const D3DRenderTargetCopyCache &) = delete;

    // The copy for descriptions equal to this one in everything but the handle (and the fields creation ignores).
    RenderTargetRecord *find_or_create(const RenderResource &description);
    // The copy of `target`, filled from it on `context` while `copy_allowance` (the executor's; -1: unlimited) is
    // not 0; each copy made, or refused for a resource that is neither a 2D texture nor a volume, uses one.
    RenderTargetRecord *render_target_copy(ID3D11DeviceContext *context, i32 &copy_allowance,
                                           const RenderResource &description, const RenderTargetRecord &target);
    // Releases every copy.
    void clear();

    u32 size() const { return m_entries.size(); }

private:
    // The record has a block of its own: a job keeps the address it was given while another job appends.
    struct Entry {
        RenderResource *description; // the cache's own copy
        RenderTargetRecord *record;
    };

    ProxyAllocator m_allocator;
    D3DTextureCreator *m_creator;
    Array<Entry> m_entries;
    CriticalSection m_lock{4000};
};

} // namespace ironfern
