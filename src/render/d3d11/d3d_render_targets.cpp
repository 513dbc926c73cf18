/*
 * Builds and tears down the Direct3D 11 objects behind a render target: the resource itself and
 * the views that bind it for sampling, drawing, depth and unordered access. Creation takes one of
 * three paths, a structured buffer for one pixel format, a texture from a description, or the back
 * buffer of a swap chain, and each starts by releasing what the record held. On the texture path
 * the bind flags are settled first and then decide which views are made. Nothing is returned on
 * failure: a refused request leaves the record not live, while a creation the device turned down
 * leaves it live with an empty resource, so users must check the resource and each view they need.
 */
#include "render/d3d11/d3d_texture_creator.h"

#include "foundation/log.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "render/d3d11/d3d_pixel_formats.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

namespace ironfern {

namespace d3d_render_targets_detail {

const char CATEGORY[] = "D3DTexture";

// Direct3D 11's own limits; past them the view arrays alone would be sized by hostile numbers.
constexpr u32 MAX_DIMENSION = 16384;
// Applies to width and height of a volume; its depth is held to the same number through
// MAX_SLICES, since layers doubles as depth.
constexpr u32 MAX_VOLUME_DIMENSION = 2048;
constexpr u32 MAX_SLICES = 2048;
// A full chain for the largest side: 16384 is 2^14, which halves down to 1 in 15 levels.
constexpr u32 MAX_MIPS = 15;
constexpr u32 MAX_SAMPLES = 32;

// The bits of creation_flags[1]. A value of 0 is not BIND_NONE: it means no request, and the flags
// then follow from the pixel format.
enum BindRequest : u32 {
    BIND_NONE = 1u << 0,
    BIND_RENDER_TARGET = 1u << 1,
    BIND_DEPTH_STENCIL = 1u << 2,
    BIND_SHADER_RESOURCE = 1u << 3,
    BIND_UNORDERED_ACCESS = 1u << 4,
};

// Compared with image_type. A value outside these three gets no texture, so its record ends up
// with an empty resource.
enum ImageKind : u32 { IMAGE_2D = 0, IMAGE_VOLUME = 1, IMAGE_CUBE = 2 };

// Zero sizes, layers or mips are refused, but a sample count of 0 passes and is later treated as
// 1. Whether the mip count suits the size is not tested here: 4 x 4 with 15 mips passes and is
// left for the device to refuse.
bool within_limits(const RenderResource &d)
{
    const u32 largest = d.image_type == IMAGE_VOLUME ? MAX_VOLUME_DIMENSION : MAX_DIMENSION;
    return d.width && d.height && d.width <= largest && d.height <= largest && d.layers && d.layers <= MAX_SLICES &&
           d.mip_levels && d.mip_levels <= MAX_MIPS && d.sample_count <= MAX_SAMPLES;
}

// Goes by the depth view format the pixel format maps to, so a format that maps to neither of
// these is turned away before the device is asked.
bool has_depth_view(PixelFormat format)
{
    switch (d3d_depth_stencil_view_format(format)) {
    case DXGI_FORMAT_D24_UNORM_S8_UINT:
    case DXGI_FORMAT_D16_UNORM: return true;
    default: return false;
    }
}

// BIND_NONE overrides the other bits: 3 gives no flags at all, while 10 (2 + 8) gives render
// target and shader resource.
UINT bind_flags_of(u32 request)
{
    if (request & BIND_NONE)
        return 0;
    UINT flags = 0;
    if (request & BIND_RENDER_TARGET)
        flags |= D3D11_BIND_RENDER_TARGET;
    if (request & BIND_DEPTH_STENCIL)
        flags |= D3D11_BIND_DEPTH_STENCIL;
    if (request & BIND_SHADER_RESOURCE)
        flags |= D3D11_BIND_SHADER_RESOURCE;
    if (request & BIND_UNORDERED_ACCESS)
        flags |= D3D11_BIND_UNORDERED_ACCESS;
    return flags;
}

// Clearing first drops the views still held, so each slot starts empty; resizing alone would keep
// the old ones.
template <class T> void empty_views(Array<OwnedView<T>> &views, u32 count)
{
    views.clear();
    views.resize(count);
}

// Makes the sRGB twin of `linear` in `srgb`, or, when the two formats agree, hands the one view to the sRGB slot.
template <class T, class Desc, class Make>
void make_twin(OwnedInterface<T> &linear, OwnedInterface<T> &srgb, Desc desc, DXGI_FORMAT srgb_format, Make make)
{
    // The sRGB slot becomes the owner and the linear slot only points at the same view, so it is
    // released once. Detaching comes first so that reassigning the linear slot cannot release it.
    // Clearing the sRGB slot therefore ends the linear one's use too.
    if (srgb_format == desc.Format) {
        T *shared = linear.detach();
        srgb.assign(shared, shared != nullptr);
        linear.assign(shared, false);
        return;
    }
    desc.Format = srgb_format;
    make(&desc, srgb.out());
}

} // namespace d3d_render_targets_detail

namespace rt = d3d_render_targets_detail;

// Can be run on an empty record, so creation paths may call it twice in a row. The handle, mip
// count and depth flag keep their old values, so they mean something only while live is 1.
void D3DTextureCreator::release_render_target(RenderTargetRecord &record)
{
    if (record.resource)
        m_allocator.make_delete(record.resource);
    record.resource = nullptr;
    record.render_target_views.clear();
    record.srgb_render_target_views.clear();
    record.depth_stencil_views.clear();
    // The per-mip views hold the texture too: kept until the slot is reused they would keep its memory alive.
    record.subresource_views.clear();
    record.srgb_subresource_views.clear();
    // Of the creation paths here only the structured buffer sets this again; for textures it stays
    // 0.
    record.byte_size = 0;
    record.view.reset();
    record.srgb_view.reset();
    record.unordered_access_view.reset();
    record.live = 0;
}

// Fills the record from the description, and may write to the description too: a relative target
// gets its resolved size stored in it before any limit is tested.
void D3DTextureCreator::create_render_target(RenderTargetRecord &record, RenderResource &d)
{
    // Done before any test, so a refused request leaves an empty record instead of the previous
    // target.
    release_render_target(record);
    if (d.type() == HANDLE_RELATIVE_RENDER_TARGET)
        RenderResource::resolve_relative_size(d, *m_device);
    ID3D11Device *device = m_device->device();
    if (!device)
        return;

    // One element per pixel, laid out in a row: 64 x 32 makes 2048 elements. Layers, mips, samples
    // and creation flags play no part on this path.
    if (d.format == PIXEL_FORMAT_BUFFER_32F) {
        const u32 stride = pixel_format_bytes_per_pixel(d.format);
        const u64 elements = u64(d.width) * d.height;
        // Bounds the element count at 16384 x 16384 = 268435456, which fits the 32-bit counts of
        // the views.
        if (!d.width || !d.height || d.width > rt::MAX_DIMENSION || d.height > rt::MAX_DIMENSION) {
            log_warning(rt::CATEGORY,
                        format_message("Structured-buffer render target of %u x %u refused", d.width, d.height));
            return;
        }
        record.resource = m_allocator.make_new<ResourceObject>(ResourceObjectKind::buffer);
        D3D11_BUFFER_DESC bd{u32(elements * stride),
                             D3D11_USAGE_DEFAULT,
                             D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS,
                             0,
                             D3D11_RESOURCE_MISC_BUFFER_STRUCTURED,
                             stride};
        ID3D11Buffer *buffer = nullptr;
        if (SUCCEEDED(device->CreateBuffer(&bd, nullptr, &buffer)))
            record.resource->resource_holder().assign(buffer);
        if (ID3D11Resource *resource = record.resource->resource()) {
            // Views of a structured buffer must have an unknown format, because the stride given
            // at creation describes the elements.
            D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
            sd.Format = DXGI_FORMAT_UNKNOWN;
            sd.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
            sd.Buffer = {0, u32(elements)};
            device->CreateShaderResourceView(resource, &sd, record.view.out());
            D3D11_UNORDERED_ACCESS_VIEW_DESC ud{};
            ud.Format = DXGI_FORMAT_UNKNOWN;
            ud.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
            ud.Buffer = {0, u32(elements), 0};
            device->CreateUnorderedAccessView(resource, &ud, record.unordered_access_view.out());
        }
        // Set even when the device refused the buffer; the resource and both views are then empty.
        record.live = 1;
        record.depth_stencil = 0;
        record.byte_size = u32(elements * stride);
        record.handle = d.handle;
        return;
    }

    // Must come before the view arrays are sized: it keeps layers times mips to at most 2048 x 15
    // = 30720 slots.
    if (!rt::within_limits(d)) {
        log_warning(rt::CATEGORY,
                    format_message("Render target of %u x %u x %u with %u mips and %u samples is past the device's "
                                   "limits",
                                   d.width, d.height, d.layers, d.mip_levels, d.sample_count));
        return;
    }
    const bool volume = d.image_type == rt::IMAGE_VOLUME, cube = d.image_type == rt::IMAGE_CUBE;
    const bool multisampled = d.sample_count > 1;
    const u32 bind_request = d.creation_flags[1];
    const bool staging = d.creation_flags[0] == 1;
    UINT binds;
    // An explicit request replaces the format's defaults entirely; nothing is added to it.
    if (bind_request != 0) {
        binds = rt::bind_flags_of(bind_request);
        // From the request, not from whatever target held the slot before.
        record.depth_stencil = (binds & D3D11_BIND_DEPTH_STENCIL) ? 1 : 0;
    } else if (d.format == PIXEL_FORMAT_DEPTH_STENCIL || d.format == PIXEL_FORMAT_SHADOW_MAP) {
        // Shader resource is included so that depth can be sampled after it has been written.
        binds = D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE;
        record.depth_stencil = 1;
    } else {
        binds = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        // The API refuses unordered access to multisampled textures.
        if (m_device->feature_level() >= D3D_FEATURE_LEVEL_11_0 && !multisampled)
            binds |= D3D11_BIND_UNORDERED_ACCESS;
        record.depth_stencil = 0;
    }
    // A staging texture can be bound nowhere.
    if (staging)
        binds = 0;
    // Tested after staging has cleared the flags, so a staging target passes in any format. On
    // refusal live stays 0 and no resource object has been made.
    if ((binds & D3D11_BIND_DEPTH_STENCIL) && !rt::has_depth_view(d.format)) {
        log_warning(rt::CATEGORY,
                    format_message("Render target of pixel format %u cannot be a depth-stencil target", d.format));
        return;
    }
    UINT misc = cube ? UINT(D3D11_RESOURCE_MISC_TEXTURECUBE) : 0u;
    // The device accepts automatic mip generation only on textures with both of these binds, so
    // asking for it without them would make creation fail.
    const UINT mip_binds = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    if (d.mip_levels > 1 && (binds & mip_binds) == mip_binds)
        misc |= D3D11_RESOURCE_MISC_GENERATE_MIPS;
    // Bit 1 asks for reading and bit 2 for writing, so 3 asks for both.
    UINT cpu = 0;
    if (d.creation_flags[2] & 1)
        cpu |= D3D11_CPU_ACCESS_READ;
    if (d.creation_flags[2] & 2)
        cpu |= D3D11_CPU_ACCESS_WRITE;
    const D3D11_USAGE usage = staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT;
    // The resource and its views take separate formats so that one texture can be seen as linear,
    // sRGB or depth.
    const DXGI_FORMAT resource_format = d3d_resource_format(d.format);
    const DXGI_FORMAT view_format = d3d_view_format(d.format, false);
    const DXGI_FORMAT srgb_format = d3d_view_format(d.format, true);
    const u32 mips = d.mip_levels, depth = d.layers;

    record.mip_count = mips;
    // Cubes count layers as faces: 6 is a single cube, 12 a cube array.
    ResourceObjectKind kind = volume         ? ResourceObjectKind::volume_texture
                              : cube         ? (depth <= 6 ? ResourceObjectKind::cube : ResourceObjectKind::cube_array)
                              : depth <= 1   ? ResourceObjectKind::texture_2d
                                             : ResourceObjectKind::texture_2d_array;
    // Made before the texture and kept if the device refuses it, so a non-null record.resource
    // does not prove there is a texture; its resource() must be checked as well.
    record.resource = m_allocator.make_new<ResourceObject>(kind);
    if (volume) {
        D3D11_TEXTURE3D_DESC td{d.width, d.height, depth, mips, resource_format, usage, binds, cpu, misc};
        ID3D11Texture3D *texture = nullptr;
        if (SUCCEEDED(device->CreateTexture3D(&td, nullptr, &texture)))
            record.resource->resource_holder().assign(texture);
    } else if (d.image_type == rt::IMAGE_2D || cube) {
        D3D11_TEXTURE2D_DESC td{};
        td.Width = d.width;
        td.Height = d.height;
        td.MipLevels = mips;
        td.ArraySize = depth;
        td.Format = resource_format;
        // Quality counts only with real multisampling: a count of 0 with quality 3 becomes one
        // sample of quality 0.
        td.SampleDesc = {multisampled ? d.sample_count : 1u, multisampled ? d.sample_quality : 0u};
        td.Usage = usage;
        td.BindFlags = binds;
        td.CPUAccessFlags = cpu;
        td.MiscFlags = misc;
        ID3D11Texture2D *texture = nullptr;
        if (SUCCEEDED(device->CreateTexture2D(&td, nullptr, &texture)))
            record.resource->resource_holder().assign(texture);
    }
    record.live = 1;
    record.handle = d.handle;
    ID3D11Resource *resource = record.resource->resource();
    // Without a texture there is nothing to view; the arrays stay empty, so users must not index
    // them unchecked.
    if (!resource)
        return;

    auto make_srv = [&](const D3D11_SHADER_RESOURCE_VIEW_DESC *desc, ID3D11ShaderResourceView **out) {
        device->CreateShaderResourceView(resource, desc, out);
    };
    auto make_rtv = [&](const D3D11_RENDER_TARGET_VIEW_DESC *desc, ID3D11RenderTargetView **out) {
        device->CreateRenderTargetView(resource, desc, out);
    };

    // Skipped for staging textures, whose flags were cleared, as are the view blocks below.
    if (binds & D3D11_BIND_SHADER_RESOURCE) {
        D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
        sd.Format = view_format;
        sd.ViewDimension = volume         ? D3D11_SRV_DIMENSION_TEXTURE3D
                           : cube         ? D3D11_SRV_DIMENSION_TEXTURECUBE
                           : multisampled ? D3D11_SRV_DIMENSION_TEXTURE2DMS
                                          : D3D11_SRV_DIMENSION_TEXTURE2D;
        sd.Texture2D = {0, mips}; // the cube and volume forms start with the same two fields
        make_srv(&sd, record.view.out());
        // The description is passed by value, so changing its format for the twin leaves this one
        // as it was.
        rt::make_twin(record.view, record.srgb_view, sd, srgb_format, make_srv);

        // Multisampled textures have no mip chain. Volumes and cubes get one view per mip covering
        // the whole shape, arrays one per slice and mip.
        if (mips > 1 && !multisampled) {
            const u32 count = volume || cube ? mips : depth * mips;
            rt::empty_views(record.subresource_views, count);
            rt::empty_views(record.srgb_subresource_views, count);
            for (u32 i = 0; i < count; ++i) {
                // Slots run through all mips of a slice before the next slice, as Direct3D numbers
                // subresources. With 4 layers and 3 mips there are 12 slots, and slot 7 is slice
                // 2, mip 1.
                const u32 slice = i / mips, mip = i % mips;
                D3D11_SHADER_RESOURCE_VIEW_DESC one{};
                one.Format = view_format;
                if (volume || cube || depth == 1) {
                    one.ViewDimension = volume ? D3D11_SRV_DIMENSION_TEXTURE3D
                                        : cube ? D3D11_SRV_DIMENSION_TEXTURECUBE
                                               : D3D11_SRV_DIMENSION_TEXTURE2D;
                    one.Texture2D = {mip, 1};
                } else {
                    one.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
                    one.Texture2DArray = {mip, 1, slice, 1};
                }
                make_srv(&one, record.subresource_views[i].out());
                rt::make_twin<ID3D11ShaderResourceView>(record.subresource_views[i], record.srgb_subresource_views[i],
                                                        one, srgb_format, make_srv);
            }
        }
    }

    // Direct3D 11 has no depth view for volumes. Slots are numbered as for the per-mip shader
    // views: slice times mips plus mip.
    if ((binds & D3D11_BIND_DEPTH_STENCIL) && !volume) {
        rt::empty_views(record.depth_stencil_views, depth * mips);
        const DXGI_FORMAT dsv_format = d3d_depth_stencil_view_format(d.format);
        for (u32 i = 0; i < depth * mips; ++i) {
            const u32 slice = i / mips, mip = i % mips;
            D3D11_DEPTH_STENCIL_VIEW_DESC dd{};
            dd.Format = dsv_format;
            // No read-only flags, so the texture cannot be bound for sampling while one of these
            // views is bound.
            dd.Flags = 0;
            if (depth == 1) {
                dd.ViewDimension = multisampled ? D3D11_DSV_DIMENSION_TEXTURE2DMS : D3D11_DSV_DIMENSION_TEXTURE2D;
                dd.Texture2D = {mip};
            } else if (multisampled) {
                // This form has no mip field, since a multisampled texture has a single level.
                dd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY;
                dd.Texture2DMSArray = {slice, 1};
            } else {
                dd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DARRAY;
                dd.Texture2DArray = {mip, slice, 1};
            }
            device->CreateDepthStencilView(resource, &dd, record.depth_stencil_views[i].out());
        }
    }

    if (binds & D3D11_BIND_RENDER_TARGET) {
        rt::empty_views(record.render_target_views, depth * mips);
        // Sized like the linear array so that one index finds both views of a subresource.
        rt::empty_views(record.srgb_render_target_views, depth * mips);
        if (volume) {
            D3D11_RENDER_TARGET_VIEW_DESC vd{};
            vd.Format = view_format;
            vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE3D;
            // Mip 0, from depth slice 0 across all slices, so the single view in slot 0 reaches
            // the whole depth.
            vd.Texture3D = {0, 0, depth};
            make_rtv(&vd, record.render_target_views[0].out());
        } else {
            for (u32 i = 0; i < depth * mips; ++i) {
                const u32 slice = i / mips, mip = i % mips;
                D3D11_RENDER_TARGET_VIEW_DESC vd{};
                vd.Format = view_format;
                if (depth == 1) {
                    vd.ViewDimension =
                        multisampled ? D3D11_RTV_DIMENSION_TEXTURE2DMS : D3D11_RTV_DIMENSION_TEXTURE2D;
                    vd.Texture2D = {mip};
                } else if (multisampled) {
                    vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY;
                    vd.Texture2DMSArray = {slice, 1};
                } else {
                    vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
                    vd.Texture2DArray = {mip, slice, 1};
                }
                make_rtv(&vd, record.render_target_views[i].out());
                rt::make_twin<ID3D11RenderTargetView>(record.render_target_views[i],
                                                      record.srgb_render_target_views[i], vd, srgb_format, make_rtv);
            }
        }
    }

    // One view on mip 0 covers every slice. It takes the linear format, because sRGB formats do
    // not allow unordered access.
    if (binds & D3D11_BIND_UNORDERED_ACCESS) {
        D3D11_UNORDERED_ACCESS_VIEW_DESC ud{};
        ud.Format = view_format;
        if (volume) {
            ud.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE3D;
            ud.Texture3D = {0, 0, depth};
        } else if (depth == 1) {
            ud.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2D;
            ud.Texture2D = {0};
        } else {
            ud.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2DARRAY;
            ud.Texture2DArray = {0, 0, depth};
        }
        device->CreateUnorderedAccessView(resource, &ud, record.unordered_access_view.out());
    }
}

// Reads the description's follows field as the address of the window. A window without a swap
// chain ends with an empty record, since the call below returns on a null chain.
void D3DTextureCreator::create_back_buffer_target(RenderTargetRecord &record, RenderResource &description)
{
    release_render_target(record);
    auto *window = reinterpret_cast<Window *>(description.follows);
    create_swap_chain_target(record, description, m_device->find_dxgi_swap_chain(window));
}

void D3DTextureCreator::create_swap_chain_target(RenderTargetRecord &record, RenderResource &d, IDXGISwapChain *chain)
{
    // Also drops the references to the old back buffer. DXGI refuses to resize a chain while any
    // remain, so targets made here must be released before a resize.
    release_render_target(record);
    ID3D11Device *device = m_device->device();
    if (!chain || !device)
        return;
    record.resource = m_allocator.make_new<ResourceObject>(ResourceObjectKind::buffer);
    DXGI_SWAP_CHAIN_DESC sd{};
    if (FAILED(chain->GetDesc(&sd)))
        return;
    // The chain decides the size, and the caller's description is overwritten to match what is
    // really there.
    d.width = sd.BufferDesc.Width;
    d.height = sd.BufferDesc.Height;
    d.layers = 1;
    d.mip_levels = 1;
    d.format = PIXEL_FORMAT_R8G8B8A8;
    record.mip_count = 1;
    ID3D11Texture2D *buffer = nullptr;
    // GetBuffer adds a reference, which the holder takes over, so the buffer stays referenced
    // until the record is released.
    if (SUCCEEDED(chain->GetBuffer(0, &buffer)))
        record.resource->resource_holder().assign(buffer);
    const bool multisampled = sd.SampleDesc.Count > 1;
    ID3D11Resource *resource = record.resource->resource();
    // The slot exists even when the buffer could not be had, so index 0 is valid but may hold an
    // empty view.
    rt::empty_views(record.render_target_views, 1);
    if (resource) {
        D3D11_RENDER_TARGET_VIEW_DESC vd{};
        vd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        vd.ViewDimension = multisampled ? D3D11_RTV_DIMENSION_TEXTURE2DMS : D3D11_RTV_DIMENSION_TEXTURE2D;
        vd.Texture2D = {0};
        device->CreateRenderTargetView(resource, &vd, record.render_target_views[0].out());
    }
    record.live = 1;
    record.depth_stencil = 0;
    if (resource) {
        D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
        vd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        vd.ViewDimension = multisampled ? D3D11_SRV_DIMENSION_TEXTURE2DMS : D3D11_SRV_DIMENSION_TEXTURE2D;
        vd.Texture2D = {0, 1};
        // Succeeds only if the chain's buffers were created for shader input; otherwise the view
        // stays empty and the target can still be drawn to.
        device->CreateShaderResourceView(resource, &vd, record.view.out());
    }
    record.handle = d.handle;
}

} // namespace ironfern
