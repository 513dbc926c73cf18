/*
 * Creates Direct3D 11 textures from a description, with one shader view for linear reads and one
 * for sRGB, and later rewrites whole mips or single regions of them. Creation releases the
 * record's old texture first, checks the description and the number of data pointers, lays the
 * pointers out as subresources and then makes texture and views, so a refused description leaves
 * the record empty. A full update compares the live texture with the description and goes back
 * through creation when they differ. Creation uses the device, while updates and copies go through
 * the context the caller passes.
 */
#include "render/d3d11/d3d_texture_creator.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "platform/nvapi/multi_gpu_device.h"
#include "render/d3d11/d3d_pixel_formats.h"
#include "render/d3d11/d3d_render_device.h"

#include <cstring>

namespace ironfern {

namespace {

// Direct3D 11's own limits; larger descriptions would only size a zero block or a layout the device refuses.
constexpr u32 MAX_DIMENSION = 16384;
// Holds for array slices and for the depth of a volume, since layers carries either.
constexpr u32 MAX_SLICES = 2048;
// A side of 16384 halves 14 times before it reaches 1, which makes 15 levels.
constexpr u32 MAX_MIPS = 15;

// Halves once per level but never falls below 1: a size of 20 gives 2 at level 3 and 1 at level 5.
// The test on level is needed because shifting a 32-bit value by 32 or more is undefined.
u32 level_size(u32 size, u32 level)
{
    u32 v = level < 32 ? size >> level : 0;
    return v ? v : 1;
}

// Zero in any field is refused as well. Within these bounds layers times mip_levels is at most
// 30720, so the 32-bit products used later can't overflow.
bool within_limits(const TextureDescriptionCore &d)
{
    return d.width && d.height && d.width <= MAX_DIMENSION && d.height <= MAX_DIMENSION && d.layers &&
           d.layers <= MAX_SLICES && d.mip_levels && d.mip_levels <= MAX_MIPS;
}

// Cube textures count as texture_2d, because Direct3D stores them as 2D arrays.
ResourceObjectKind kind_of(const TextureDescriptionCore &d)
{
    return d.image_type == TEXTURE_VOLUME ? ResourceObjectKind::volume_texture : ResourceObjectKind::texture_2d;
}

} // namespace

// The number of data pointers creation expects: one per mip of each slice, or for a volume one per
// depth slice of each mip. A volume 8 deep with 4 mips needs 8 + 4 + 2 + 1 = 15.
u64 texture_pointer_count(const TextureDescriptionCore &d)
{
    if (d.image_type != TEXTURE_VOLUME)
        return u64(d.layers) * d.mip_levels;
    u64 n = 0;
    for (u32 k = 0; k < d.mip_levels && k < 64; ++k)
        n += level_size(d.layers, k);
    return n;
}

// Fills one entry per subresource, in the order Direct3D numbers them, and adds up the bytes they
// cover. pointers must hold texture_pointer_count(d) elements; nothing here checks that.
void build_texture_layout(const TextureDescriptionCore &d, const void *const *pointers, TextureDataLayout &out)
{
    out.entries.clear();
    out.total = 0;
    if (d.image_type != TEXTURE_VOLUME) {
        u32 next = 0;
        // All mips of slice 0 come first, then those of slice 1, so an entry's position equals
        // slice × mip_levels + mip.
        for (u32 slice = 0; slice < d.layers; ++slice) {
            for (u32 mip = 0; mip < d.mip_levels; ++mip) {
                D3DLevelPitch p = d3d_level_pitch(d.format, level_size(d.width, mip), level_size(d.height, mip));
                out.entries.push_back({pointers[next++], p.row_pitch, 0});
                out.total += u64(p.rows) * p.row_pitch;
            }
        }
        return;
    }
    u32 first = 0;
    for (u32 mip = 0; mip < d.mip_levels; ++mip) {
        D3DLevelPitch p = d3d_level_pitch(d.format, level_size(d.width, mip), level_size(d.height, mip));
        u32 depth = level_size(d.layers, mip);
        // Direct3D takes one pointer per volume mip and steps through the depth by the slice
        // pitch, so a mip's depth slices must lie back to back in memory. The other pointers are
        // skipped: at depth 8 the mips start at pointers 0, 8, 12 and 14.
        out.entries.push_back({pointers[first], p.row_pitch, p.rows * p.row_pitch});
        out.total += u64(depth) * p.rows * p.row_pitch;
        first += depth;
    }
}

D3DTextureCreator::D3DTextureCreator(Allocator &manager, D3DRenderDevice &device)
    : m_allocator("D3DTextureCreator", manager, 1), m_device(&device)
{}

D3DTextureCreator::~D3DTextureCreator() = default;

// Replaces both views of the record. They stay empty when the record has no resource, as after a
// failed texture creation.
void D3DTextureCreator::make_views(TextureRecord &record, const TextureDescriptionCore &d,
                                   D3D11_SRV_DIMENSION dimension)
{
    record.view.reset();
    record.srgb_view.reset();
    ID3D11Resource *resource = record.texture ? record.texture->resource() : nullptr;
    if (!resource)
        return;
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    vd.Format = d3d_view_format(d.format, false);
    vd.ViewDimension = dimension;
    vd.Texture2D = {0, d.mip_levels}; // the cube and volume forms start with the same two fields
    m_device->device()->CreateShaderResourceView(resource, &vd, record.view.out());
    DXGI_FORMAT srgb = d3d_view_format(d.format, true);
    // The format has no sRGB form of its own, so one view serves both fields. It carries a single
    // reference, which srgb_view owns while view merely borrows it; if both owned it, it would be
    // released twice.
    if (srgb == vd.Format) {
        ID3D11ShaderResourceView *shared = record.view.detach();
        record.srgb_view.assign(shared, shared != nullptr);
        record.view.assign(shared, false);
        return;
    }
    vd.Format = srgb;
    m_device->device()->CreateShaderResourceView(resource, &vd, record.srgb_view.out());
}

void D3DTextureCreator::create_texture(TextureRecord &record, const TextureDescriptionCore &d,
                                       const Array<const void *> *data)
{
    // Comes before the checks, so each early return below leaves an empty record and not the
    // previous texture.
    release_texture(record);
    if (d.image_type != TEXTURE_2D && d.image_type != TEXTURE_CUBE && d.image_type != TEXTURE_VOLUME)
        return;
    if (!within_limits(d)) {
        log_warning("D3DTexture", format_message("Texture of %u x %u x %u with %u mips is past the device's limits",
                                                 d.width, d.height, d.layers, d.mip_levels));
        return;
    }
    // A short list would make build_texture_layout read past its end.
    if (data && data->size() != texture_pointer_count(d)) {
        log_warning("D3DTexture", format_message("Texture creation with %u data pointers, %llu expected", data->size(),
                                                 (unsigned long long)texture_pointer_count(d)));
        return;
    }

    // The layout, the pointer list and the zero block live here until the function returns. That
    // is long enough, since Direct3D copies initial data during the create call.
    TempAllocator2048 scratch;
    TextureDataLayout layout(scratch);
    Array<const void *> zeros(scratch);
    const void *const *pointers = data ? data->data() : nullptr;
    if (!data && d.image_type != TEXTURE_VOLUME) {
        // One zeroed block as large as the top level, the largest subresource in any format.
        D3DLevelPitch top = d3d_level_pitch(d.format, d.width, d.height);
        u64 bytes = u64(top.row_pitch) * top.rows;
        void *block = scratch.allocate(bytes ? bytes : 4, 16).pointer;
        if (!block) {
            log_warning("D3DTexture", format_message("Texture of %u x %u not created: no scratch memory for its "
                                                     "%llu-byte zero block",
                                                     d.width, d.height, (unsigned long long)bytes));
            return;
        }
        std::memset(block, 0, bytes);
        // Each subresource points at the same block, as the smaller mips read just its beginning.
        // A cube of 256 x 256 with 6 faces and 9 mips at four bytes a texel uses 54 pointers to
        // one block of 262144 bytes.
        zeros.resize(d.layers * d.mip_levels);
        for (const void *&p : zeros)
            p = block;
        pointers = zeros.data();
    }
    // For a volume without data pointers is null here, so the layout stays empty and the volume is
    // created without initial data.
    if (pointers)
        build_texture_layout(d, pointers, layout);

    ID3D11Device *device = m_device->device();
    if (d.image_type == TEXTURE_VOLUME) {
        record.texture = m_allocator.make_new<ResourceObject>(ResourceObjectKind::volume_texture);
        D3D11_TEXTURE3D_DESC td{d.width,
                                d.height,
                                d.layers,
                                d.mip_levels,
                                d3d_resource_format(d.format),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_SHADER_RESOURCE,
                                0,
                                0};
        ID3D11Texture3D *texture = nullptr;
        if (SUCCEEDED(device->CreateTexture3D(&td, pointers ? layout.entries.data() : nullptr, &texture)))
            record.texture->resource_holder().assign(texture);
        make_views(record, d, D3D11_SRV_DIMENSION_TEXTURE3D);
    } else {
        bool cube = d.image_type == TEXTURE_CUBE;
        record.texture = m_allocator.make_new<ResourceObject>(kind_of(d));
        D3D11_TEXTURE2D_DESC td{};
        td.Width = d.width;
        td.Height = d.height;
        td.MipLevels = d.mip_levels;
        // A cube passes its faces as layers, and Direct3D requires the count to be a multiple of
        // six.
        td.ArraySize = d.layers;
        td.Format = d3d_resource_format(d.format);
        td.SampleDesc = {1, 0};
        td.Usage = D3D11_USAGE_DEFAULT;
        td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        td.MiscFlags = cube ? UINT(D3D11_RESOURCE_MISC_TEXTURECUBE) : 0u;
        ID3D11Texture2D *texture = nullptr;
        if (SUCCEEDED(device->CreateTexture2D(&td, layout.entries.data(), &texture)))
            record.texture->resource_holder().assign(texture);
        make_views(record, d, cube ? D3D11_SRV_DIMENSION_TEXTURECUBE : D3D11_SRV_DIMENSION_TEXTURE2D);
    }
    record.byte_size = u32(layout.total);
    record.live = 1;
}

// Writes every mip from one pointer each and skips cubes. For a volume a pointer covers all depth
// slices of its mip back to back, unlike creation, which counts one pointer per slice.
void D3DTextureCreator::update_texture(ID3D11DeviceContext *context, TextureRecord &record,
                                       const TextureDescriptionCore &d, const Array<const void *> &data)
{
    if (d.image_type != TEXTURE_2D && d.image_type != TEXTURE_VOLUME)
        return;
    if (data.size() != d.mip_levels) {
        log_warning("D3DTexture",
                    format_message("Texture update with %u data pointers for %u mips", data.size(), d.mip_levels));
        return;
    }
    ID3D11Resource *resource = record.texture ? record.texture->resource() : nullptr;
    // Stays false when the record has no texture yet, so updating an empty record creates it. The
    // kind is tested before each cast because the cast relies on it.
    bool matches = false;
    DXGI_FORMAT format = d3d_resource_format(d.format);
    if (resource && d.image_type == TEXTURE_2D && record.texture->kind() == ResourceObjectKind::texture_2d) {
        D3D11_TEXTURE2D_DESC td{};
        static_cast<ID3D11Texture2D *>(resource)->GetDesc(&td);
        matches = td.Format == format && td.Width == d.width && td.Height == d.height && td.MipLevels == d.mip_levels;
    } else if (resource && d.image_type == TEXTURE_VOLUME &&
               record.texture->kind() == ResourceObjectKind::volume_texture) {
        D3D11_TEXTURE3D_DESC td{};
        static_cast<ID3D11Texture3D *>(resource)->GetDesc(&td);
        matches = td.Format == format && td.Width == d.width && td.Height == d.height && td.Depth == d.layers &&
                  td.MipLevels == d.mip_levels;
    }
    if (!matches) {
        // With a single slice, one pointer per mip is exactly the list creation expects, so the
        // data goes in as initial data and no update has to follow.
        if (d.image_type == TEXTURE_2D && d.layers == 1) {
            create_texture(record, d, &data);
            return;
        }
        // One pointer per mip is not a creation's list here (more slices, or a volume's depth slices): make the
        // texture empty and write the mips below as an in-place update would.
        create_texture(record, d, nullptr);
        resource = record.texture ? record.texture->resource() : nullptr;
        // Creation may have refused the description or failed on the device.
        if (!resource)
            return;
    }
    for (u32 mip = 0; mip < d.mip_levels; ++mip) {
        D3DLevelPitch p = d3d_level_pitch(d.format, level_size(d.width, mip), level_size(d.height, mip));
        u32 depth_pitch = d.image_type == TEXTURE_VOLUME ? p.rows * p.row_pitch : 0;
        // The null box means the whole subresource. The bare mip number as index addresses slice
        // 0.
        context->UpdateSubresource(resource, mip, nullptr, data[mip], p.row_pitch, depth_pitch);
    }
}

// Writes a rectangle of one mip of one slice, for 2D textures that already exist. Neither the
// selector nor the rectangle is checked against the texture, so the caller must keep both inside
// it.
void D3DTextureCreator::update_region(ID3D11DeviceContext *context, TextureRecord &record,
                                      const TextureDescriptionCore &d, const TextureSubresourceSelector &selector,
                                      const TextureRegionOrigin &origin, const TextureRegionExtent &extent,
                                      const void *data)
{
    ID3D11Resource *resource = record.texture ? record.texture->resource() : nullptr;
    if (d.image_type != TEXTURE_2D || !resource)
        return;
    // Right and bottom are exclusive: x 16 with width 32 covers columns 16 to 47. The row pitch
    // comes from the region's width, so data must hold the region's rows tightly packed, not rows
    // of the full texture.
    D3D11_BOX box{origin.x, origin.y, 0, origin.x + extent.width, origin.y + extent.height, 1};
    u32 row_pitch = d3d_level_pitch(d.format, extent.width, 1).row_pitch;
    // With 5 mips, slice 2 and mip 1 the subresource is 5 × 2 + 1 = 11.
    context->UpdateSubresource(resource, d.mip_levels * selector.slice + selector.mip, &box, data, row_pitch, 0);
}

// Copies between the first subresources of two objects, and does nothing if either has no
// resource. A null box copies the whole subresource. A zero destination_mask, or no multi-GPU
// device, selects the ordinary copy.
void D3DTextureCreator::copy_region(ID3D11DeviceContext *context, ResourceObject *destination, ResourceObject *source,
                                    const D3D11_BOX *box, const u32 point[3], u32 source_mask, u32 destination_mask)
{
    ID3D11Resource *to = destination ? destination->resource() : nullptr;
    ID3D11Resource *from = source ? source->resource() : nullptr;
    if (!to || !from)
        return;
    ID3D11MultiGPUDevice *multi_gpu = m_device->multi_gpu_device();
    if (destination_mask == 0 || !multi_gpu) {
        context->CopySubresourceRegion(to, 0, point[0], point[1], point[2], from, 0, box);
        return;
    }
    // Takes the lowest set bit of the mask's top byte as the GPU index: 0x02000000 gives 1,
    // 0x01000000 gives 0. An empty top byte gives 0 without the bit count, whose result is
    // undefined for zero.
    auto gpu_index = [](u32 mask) { return mask >> 24 ? u32(__builtin_ctz(mask >> 24)) : 0u; };
    multi_gpu->CopySubresourceRegion(context, to, 0, gpu_index(source_mask), gpu_index(destination_mask), point[0],
                                     point[1], point[2], from, 0, box);
}

// Returns the record to its empty state and can be called on one that is already empty, as
// create_texture does with a new record. A Direct3D view holds its own reference to its resource,
// so the views may go after the texture object.
void D3DTextureCreator::release_texture(TextureRecord &record)
{
    if (record.texture)
        m_allocator.make_delete(record.texture);
    record.texture = nullptr;
    record.byte_size = 0;
    record.view.reset();
    record.srgb_view.reset();
    record.live = 0;
}

} // namespace ironfern
