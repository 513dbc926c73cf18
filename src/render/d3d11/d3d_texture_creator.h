// Makes, updates, copies and releases the Direct3D objects of texture handles: typeless 2D, cube and volume
// textures with a linear and an sRGB shader-resource view, filled from per-subresource data pointers (or zeros);
// and of render-target handles, with every view per slice and mip (d3d_render_targets.cpp). Owned by the resource
// manager and allocating from it; creation and release on the renderer thread, updates and
// copies on the thread of the context they are given. A Direct3D refusal leaves a holder without a resource (no
// message); a data pointer list of the wrong length, or a size past Direct3D 11's limits, is refused with a
// warning in "D3DTexture" and nothing is made or written.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/d3d11/render_target_record.h"
#include "render/d3d11/texture_record.h"
#include "render/texture_description.h"

namespace ironfern {

class D3DRenderDevice;
class IDXGISwapChain;
struct RenderResource;

// The 32 bytes a resource packet carries for a texture: its handle word and its description.
struct TextureHeader {
    u32 handle;
    TextureDescriptionCore core;
};
static_assert(sizeof(TextureHeader) == 32);

struct TextureSubresourceSelector {
    u32 slice, unused, mip;
};
struct TextureRegionOrigin {
    u32 x, y, unused;
};
struct TextureRegionExtent {
    u32 width, height, unused;
};

// Initial data of one texture: one entry per subresource and the bytes they hold together.
struct TextureDataLayout {
    explicit TextureDataLayout(Allocator &allocator) : entries(allocator) {}
    Array<D3D11_SUBRESOURCE_DATA> entries;
    u64 total = 0;
};

// The number of data pointers a creation takes: slices x mips, or for a volume the depth slices of every mip.
u64 texture_pointer_count(const TextureDescriptionCore &d);
// Fills `out` from `pointers` (texture_pointer_count of them) in subresource order.
void build_texture_layout(const TextureDescriptionCore &d, const void *const *pointers, TextureDataLayout &out);

class D3DTextureCreator {
public:
    D3DTextureCreator(Allocator &manager, D3DRenderDevice &device);
    ~D3DTextureCreator();
    D3DTextureCreator(const D3DTextureCreator &) = delete;
    D3DTextureCreator &operator=(const D3DTextureCreator &) = delete;

    // Whatever the record held before is destroyed; data null makes a 2D or cube texture of zeros and a volume
    // texture without contents.
    void create_texture(TextureRecord &record, const TextureDescriptionCore &d, const Array<const void *> *data);
    // One pointer per mip into slice 0; a texture whose format, size or mip count differs is made anew.
    void update_texture(ID3D11DeviceContext *context, TextureRecord &record, const TextureDescriptionCore &d,
                        const Array<const void *> &data);
    void update_region(ID3D11DeviceContext *context, TextureRecord &record, const TextureDescriptionCore &d,
                       const TextureSubresourceSelector &selector, const TextureRegionOrigin &origin,
                       const TextureRegionExtent &extent, const void *data);
    // GPU masks keep their bits in 24..31; a destination mask of 0 copies on the context's own GPU.
    void copy_region(ID3D11DeviceContext *context, ResourceObject *destination, ResourceObject *source,
                     const D3D11_BOX *box, const u32 point[3], u32 source_mask, u32 destination_mask);
    void release_texture(TextureRecord &record);

    // Render targets (types 1 and 2; a relative one is resolved in place first). Whatever the record held is
    // released; a description past the device's limits, or asking for depth-stencil views of a format that has
    // none, is refused with a warning and leaves the record empty. Every new view is made here, once.
    void create_render_target(RenderTargetRecord &record, RenderResource &description);
    // The back buffer (type 3) of the swap chain of the description's window; the description is updated to the
    // chain's buffer size. Without such a swap chain the record stays empty.
    void create_back_buffer_target(RenderTargetRecord &record, RenderResource &description);
    // What create_back_buffer_target does once it has the chain.
    void create_swap_chain_target(RenderTargetRecord &record, RenderResource &description, IDXGISwapChain *chain);
    // Lets go of the resource and every view.
    void release_render_target(RenderTargetRecord &record);

    Allocator &allocator() { return m_allocator; }

private:
    void make_views(TextureRecord &record, const TextureDescriptionCore &d, D3D11_SRV_DIMENSION dimension);

    ProxyAllocator m_allocator;
    D3DRenderDevice *m_device;
};

} // namespace ironfern
