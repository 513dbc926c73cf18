/*
 * Copies pixels between render targets and plain memory, one mip of one slice at a time. Reading
 * first checks the target and works out its extent, then goes through a staging texture unless the
 * target's own texture can be mapped, and packs the rows tightly. Writing makes a temporary
 * texture from the pixels and copies it into subresource 0. Memory holds RGBA8 pixels with red and
 * blue exchanged, unless a reader asks to keep the order. Refusals of a target are logged and
 * nothing is copied.
 */
#include "render/d3d11/d3d_render_device.h"

#include "foundation/log.h"
#include "render/d3d11/d3d_pixel_formats.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource.h"

#include <cstring>

namespace ironfern {

namespace d3d_pixel_transfer_detail {

const char CATEGORY[] = "D3DRenderDevice";

// Relies on DXGI numbering the R8G8B8A8 formats consecutively from TYPELESS to SINT; BGRA formats
// lie outside that range and are not swapped.
bool is_rgba8(DXGI_FORMAT format)
{
    return format >= DXGI_FORMAT_R8G8B8A8_TYPELESS && format <= DXGI_FORMAT_R8G8B8A8_SINT;
}

// RGBA <-> BGRA: the first and third byte of every 4-byte pixel change places.
void swap_red_and_blue(u8 *bytes, u64 size)
{
    // Only whole pixels are touched: of 10 bytes, the last 2 stay as they are.
    for (u64 i = 0; i + 4 <= size; i += 4) {
        const u8 first = bytes[i];
        bytes[i] = bytes[i + 2];
        bytes[i + 2] = first;
    }
}

// The description's format names the texture's bytes: the same family (typeless, linear or sRGB view).
bool format_matches(PixelFormat format, DXGI_FORMAT texture_format)
{
    // The format tables answer UNKNOWN for formats without a texture, so without the first test
    // two unknowns would count as a match.
    return texture_format != DXGI_FORMAT_UNKNOWN &&
           (d3d_resource_format(format) == texture_format || d3d_view_format(format, false) == texture_format ||
            d3d_view_format(format, true) == texture_format);
}

u32 level_size(u32 size, u32 mip)
{
    // Levels never shrink below one pixel: 256 at mip 9 shifts to 0 and gives 1. A shift of 32 or
    // more is undefined in C++, hence the test on mip.
    const u32 v = mip < 32 ? size >> mip : 0;
    return v ? v : 1;
}

// The 2D texture of a render target, or null.
ID3D11Texture2D *target_texture(D3DResourceManager &manager, const RenderResource &target)
{
    RenderTargetRecord *record = manager.render_target(target.handle);
    ID3D11Resource *resource = record && record->resource ? record->resource->resource() : nullptr;
    if (!resource)
        return nullptr;
    // The type has to be asked before the cast, because a record's resource may be of another
    // dimension. Callers here use the pointer without releasing it.
    D3D11_RESOURCE_DIMENSION dimension = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    resource->GetType(&dimension);
    return dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D ? static_cast<ID3D11Texture2D *>(resource) : nullptr;
}

} // namespace d3d_pixel_transfer_detail

namespace pt = d3d_pixel_transfer_detail;

// Fills `out` only on success. Multisampled textures are refused because they cannot be copied
// into a single-sample staging texture, and block-compressed ones because the row size below
// counts separate pixels.
bool D3DRenderDevice::read_back_extent(const RenderResource &target, u32 mip, u32 slice, ReadBackExtent &out)
{
    ID3D11Texture2D *texture = m_immediate_context ? pt::target_texture(*m_resource_manager, target) : nullptr;
    const char *refusal = nullptr;
    D3D11_TEXTURE2D_DESC td{};
    if (!texture) {
        refusal = "is not a live 2D render target";
    } else {
        texture->GetDesc(&td);
        if (mip >= td.MipLevels || slice >= td.ArraySize)
            refusal = "has no such mip or slice";
        else if (td.SampleDesc.Count > 1)
            refusal = "is multisampled";
        else if (!pt::format_matches(target.format, td.Format) || pixel_format_bits_per_pixel(target.format) == 0 ||
                 pixel_format_is_block_compressed(target.format))
            refusal = "has a texture of another format than its description";
    }
    if (refusal) {
        log_warning(pt::CATEGORY, format_message("Read-back of mip %u slice %u refused: render target 0x%08x %s", mip,
                                                 slice, target.handle, refusal));
        return false;
    }
    out.texture = texture;
    out.desc = td;
    out.width = pt::level_size(td.Width, mip);
    out.height = pt::level_size(td.Height, mip);
    // Bytes of one row without padding: 32 bits per pixel and a width of 256 at mip 2 give 64
    // pixels, 256 bytes.
    out.row = u64(pixel_format_bits_per_pixel(target.format)) * out.width / 8;
    // Direct3D numbers all mips of a slice before the next slice: with 5 mips, slice 2 mip 1 is
    // 11.
    out.subresource = slice * td.MipLevels + mip;
    return true;
}

bool D3DRenderDevice::read_back_into(const RenderResource &target, void *destination, u64 size, bool keep_order,
                                     u32 mip, u32 slice)
{
    ReadBackExtent e;
    if (!destination || !read_back_extent(target, mip, slice, e))
        return false;
    // A larger destination is accepted and its tail is left untouched. Every failure returns
    // before the first byte is copied, so a refused read-back leaves the destination as it was.
    if (size < e.row * e.height) {
        log_warning(pt::CATEGORY, format_message("Read-back of %llu bytes into %llu refused",
                                                 (unsigned long long)(e.row * e.height), (unsigned long long)size));
        return false;
    }
    ID3D11Resource *source = e.texture;
    u32 subresource = e.subresource;
    // Declared outside the block below because `source` may point to it until the Unmap.
    OwnedInterface<ID3D11Texture2D> staging;
    const bool mappable = e.desc.BindFlags == 0 && e.desc.Usage == D3D11_USAGE_STAGING &&
                          (e.desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ);
    // The GPU's own textures cannot be mapped for reading, so the level is copied into a staging
    // texture holding just that one subresource; from there on the index is 0.
    if (!mappable) {
        D3D11_TEXTURE2D_DESC sd{};
        sd.Width = e.width;
        sd.Height = e.height;
        sd.MipLevels = 1;
        sd.ArraySize = 1;
        sd.Format = e.desc.Format;
        sd.SampleDesc = {1, 0};
        sd.Usage = D3D11_USAGE_STAGING;
        sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        if (FAILED(m_device->CreateTexture2D(&sd, nullptr, staging.out())) || !staging) {
            log_warning(pt::CATEGORY, "Read-back refused: no staging texture could be made");
            return false;
        }
        m_immediate_context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, source, subresource, nullptr);
        source = staging.get();
        subresource = 0;
    }
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // With no flags, Map waits until the GPU has finished the copy, so this call can stall the
    // thread.
    if (FAILED(m_immediate_context->Map(source, subresource, D3D11_MAP_READ, 0, &mapped)) || !mapped.pData) {
        log_warning(pt::CATEGORY, "Read-back refused: the texture could not be mapped");
        return false;
    }
    // Guards the copies below, which would otherwise run past the end of each mapped row.
    if (e.row > mapped.RowPitch) {
        m_immediate_context->Unmap(source, subresource);
        log_warning(pt::CATEGORY, "Read-back refused: the mapped rows are shorter than the pixels");
        return false;
    }
    auto *out = static_cast<u8 *>(destination);
    const auto *in = static_cast<const u8 *>(mapped.pData);
    if (e.row == mapped.RowPitch) {
        std::memcpy(out, in, e.row * e.height);
    } else {
        // Drivers may pad rows: 100 pixels of 4 bytes take 400 bytes, and with a pitch of 512 the
        // other 112 are skipped.
        for (u32 y = 0; y < e.height; ++y)
            std::memcpy(out + y * e.row, in + u64(y) * mapped.RowPitch, e.row);
    }
    // The swap is done in the destination, since the texture is mapped for reading only.
    if (!keep_order && pt::is_rgba8(e.desc.Format))
        pt::swap_red_and_blue(out, e.row * e.height);
    m_immediate_context->Unmap(source, subresource);
    return true;
}

void D3DRenderDevice::read_back(RenderResource *target, void *destination, u32 size, u32 keep_order, u32 mip,
                                u32 slice, u32)
{
    // Only the low 16 bits of mip and slice count. There is no result to return, so a failure
    // shows in the log alone.
    if (target)
        read_back_into(*target, destination, size, keep_order != 0, u16(mip), u16(slice));
}

// On success the caller owns the block and must give it back to the same allocator; on any failure
// *out stays null.
void D3DRenderDevice::allocate_and_read_back(RenderResource *target, Allocator &allocator, void **out,
                                             u32 keep_order, u32 mip, u32 slice, u32)
{
    if (!out)
        return;
    *out = nullptr;
    // The extent is needed here for the size of the block; read_back_into works it out again for
    // itself.
    ReadBackExtent e;
    if (!target || !read_back_extent(*target, u16(mip), u16(slice), e))
        return;
    const u64 size = e.row * e.height;
    void *block = allocator.allocate(size ? size : 4, 4).pointer;
    if (!block)
        return;
    if (!read_back_into(*target, block, size, keep_order != 0, u16(mip), u16(slice))) {
        allocator.deallocate(block);
        return;
    }
    *out = block;
}

// Expects tightly packed rows for mip 0. RGBA8 pixels are swapped in place, so the caller's buffer
// comes back altered.
void D3DRenderDevice::write_render_target(const RenderResource &target, void *pixels)
{
    ID3D11Texture2D *texture = m_immediate_context ? pt::target_texture(*m_resource_manager, target) : nullptr;
    D3D11_TEXTURE2D_DESC td{};
    const char *refusal = nullptr;
    if (!pixels) {
        refusal = "has no pixels";
    } else if (!texture) {
        refusal = "is not a live 2D render target";
    } else {
        texture->GetDesc(&td);
        // The pitch comes from the description and the row count from the texture, so a difference
        // in size would make the upload read the wrong amount of memory.
        if (td.SampleDesc.Count > 1)
            refusal = "is multisampled";
        else if (td.Width != target.width || td.Height != target.height)
            refusal = "has a texture of another size than its description";
        else if (!pt::format_matches(target.format, td.Format) || pixel_format_bits_per_pixel(target.format) == 0 ||
                 pixel_format_is_block_compressed(target.format))
            refusal = "has a texture of another format than its description";
    }
    if (refusal) {
        log_warning(pt::CATEGORY,
                    format_message("Render target write refused: render target 0x%08x %s", target.handle, refusal));
        return;
    }
    const u32 pitch = pixel_format_bits_per_pixel(target.format) / 8 * (target.width ? target.width : 1);
    if (pt::is_rgba8(td.Format))
        pt::swap_red_and_blue(static_cast<u8 *>(pixels), u64(pitch) * target.height);
    // The pixels are one mip of one slice: they go to subresource 0 and nowhere else.
    D3D11_TEXTURE2D_DESC one{};
    one.Width = td.Width;
    one.Height = td.Height;
    one.MipLevels = 1;
    one.ArraySize = 1;
    one.Format = td.Format;
    one.SampleDesc = {1, 0};
    one.Usage = D3D11_USAGE_DEFAULT;
    // CreateTexture2D copies the initial data during the call, so `pixels` need not outlive this
    // method.
    const D3D11_SUBRESOURCE_DATA data{pixels, pitch, 0};
    OwnedInterface<ID3D11Texture2D> source;
    if (FAILED(m_device->CreateTexture2D(&one, &data, source.out())) || !source) {
        log_warning(pt::CATEGORY, "Render target write refused: no texture for the pixels could be made");
        return;
    }
    m_immediate_context->CopySubresourceRegion(texture, 0, 0, 0, 0, source.get(), 0, nullptr);
}

} // namespace ironfern
