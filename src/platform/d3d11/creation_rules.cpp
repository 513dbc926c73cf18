/*
 * Decides whether a buffer, texture, view or query may be created, and gives the reason when it
 * may not. Resource checks look at the description alone and resolve the mip count. View checks
 * first reduce the resource to a common shape, start from a range covering all of it, derive a
 * description if none was given, then settle the format and narrow the range by view dimension.
 * The first rule broken ends a check, and later rules rely on earlier ones having passed. The only
 * shared state is a small table of callbacks that describe resources of other classes.
 */
#include "platform/d3d11/creation_rules.h"

#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/dxgi_format_table.h"

#include <atomic>

namespace ironfern {

namespace {

// Acceptance carries a null reason, so the result has to be looked at before the text is used.
constexpr CreationVerdict ok{S_OK, nullptr};
// Refusals here share one result code, E_INVALIDARG; only the text tells them apart.
constexpr CreationVerdict refuse(const char *reason)
{
    return {E_INVALIDARG, reason};
}

// Bind bits outside this set, such as the video decoder and encoder ones, are refused by
// check_usage for buffers and textures alike.
constexpr UINT all_binds = D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER | D3D11_BIND_CONSTANT_BUFFER |
                           D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_STREAM_OUTPUT | D3D11_BIND_RENDER_TARGET |
                           D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_UNORDERED_ACCESS;
// Stream output is left out because only buffers can have it; check_usage adds it by hand where it
// matters.
constexpr UINT output_binds = D3D11_BIND_RENDER_TARGET | D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_UNORDERED_ACCESS;

// Rules shared by every resource: usage against CPU access and bind flags.
CreationVerdict check_usage(D3D11_USAGE usage, UINT binds, UINT cpu_access, bool has_data)
{
    if (binds & ~all_binds)
        return refuse("unknown bind flags");
    if (cpu_access & ~UINT(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE))
        return refuse("unknown CPU access flags");
    // There is no default case: a usage number outside the four enumerators drops out of the
    // switch and is refused below it.
    switch (usage) {
    case D3D11_USAGE_DEFAULT:
        if (cpu_access)
            return refuse("DEFAULT usage takes no CPU access");
        return ok;
    case D3D11_USAGE_IMMUTABLE:
        if (!has_data)
            return refuse("IMMUTABLE usage needs initial data");
        if (cpu_access)
            return refuse("IMMUTABLE usage takes no CPU access");
        // Contents fixed at creation cannot be written by the GPU, so each bind through which it
        // would write is barred, stream output included.
        if (binds & (output_binds | D3D11_BIND_STREAM_OUTPUT))
            return refuse("IMMUTABLE usage cannot be an output");
        return ok;
    case D3D11_USAGE_DYNAMIC:
        // This is an equality, not a bit test: write together with read is refused just as no
        // access is.
        if (cpu_access != D3D11_CPU_ACCESS_WRITE)
            return refuse("DYNAMIC usage needs exactly CPU write access");
        if (binds & (output_binds | D3D11_BIND_STREAM_OUTPUT))
            return refuse("DYNAMIC usage cannot be an output");
        return ok;
    case D3D11_USAGE_STAGING:
        // A staging resource only serves copies and maps, so it cannot be bound at all, but it may
        // be read, written or both.
        if (binds)
            return refuse("STAGING usage takes no bind flags");
        if (!cpu_access)
            return refuse("STAGING usage needs CPU access");
        return ok;
    }
    return refuse("unknown usage");
}

// True for typed depth formats and for the typeless families that depth formats belong to. The
// typeless ones let one texture be written as depth through one view and read as colour data
// through another.
bool depth_family(DXGI_FORMAT format)
{
    const DxgiFormatInfo &info = dxgi_format_info(format);
    if (info.depth_stencil)
        return true;
    return info.typeless && (info.family == DXGI_FORMAT_R24G8_TYPELESS || info.family == DXGI_FORMAT_R16_TYPELESS ||
                             info.family == DXGI_FORMAT_R32_TYPELESS);
}

// Rules of a texture's format against its bind flags.
CreationVerdict check_texture_format(DXGI_FORMAT format, UINT binds, bool volume)
{
    const DxgiFormatInfo &info = dxgi_format_info(format);
    if (!info.known)
        return refuse("format unknown to the device");
    // check_usage accepts these bits because it also serves buffers, so textures have to turn them
    // away here.
    if (binds &
        (D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_INDEX_BUFFER | D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_STREAM_OUTPUT))
        return refuse("buffer bind flags on a texture");
    if ((binds & D3D11_BIND_DEPTH_STENCIL) && (binds & D3D11_BIND_RENDER_TARGET))
        return refuse("depth-stencil and render-target binds together");
    if ((binds & D3D11_BIND_DEPTH_STENCIL) && volume)
        return refuse("a volume texture cannot be a depth-stencil");
    // R32_TYPELESS passes because a later view can give it a depth type; a plain colour format has
    // no such reading.
    if ((binds & D3D11_BIND_DEPTH_STENCIL) && !depth_family(format))
        return refuse("format unfit for a depth-stencil bind");
    // A texture meant for both depth and shader reads must therefore be created typeless, for
    // example R24G8_TYPELESS, with each view naming its own typed format.
    if (info.depth_stencil &&
        (binds & (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS)))
        return refuse("a typed depth format can only be bound as depth-stencil");
    if (info.block_compressed && (binds & output_binds))
        return refuse("a block-compressed format cannot be an output");
    // This format only exists to read the depth part of a R24G8 texture, so it cannot be written
    // through.
    if (format == DXGI_FORMAT_R24_UNORM_X8_TYPELESS && (binds & output_binds))
        return refuse("format unfit for an output bind");
    if (info.srgb && (binds & D3D11_BIND_UNORDERED_ACCESS))
        return refuse("an sRGB format cannot be bound for unordered access");
    return ok;
}

// Takes the resolved mip count, not the one in the description. A 256x256 texture with 4 samples
// and MipLevels 0 arrives here with 9 mips and is refused; MipLevels has to be 1.
CreationVerdict check_samples(DXGI_SAMPLE_DESC sample, std::uint32_t mips, D3D11_USAGE usage, UINT binds, bool has_data)
{
    const UINT n = sample.Count;
    if (n != 1 && n != 2 && n != 4 && n != 8)
        return refuse("sample count not 1, 2, 4 or 8");
    // The device offers one quality level per sample count.
    if (sample.Quality != 0)
        return refuse("sample quality above the supported levels");
    // Textures with one sample skip these rules. The view checks lean on them: a multisampled
    // texture has exactly one mip and no unordered-access bind.
    if (n > 1) {
        if (mips != 1)
            return refuse("a multisampled texture has one mip");
        if (usage != D3D11_USAGE_DEFAULT)
            return refuse("a multisampled texture has DEFAULT usage");
        if (binds & D3D11_BIND_UNORDERED_ACCESS)
            return refuse("a multisampled texture cannot be bound for unordered access");
        if (has_data)
            return refuse("a multisampled texture takes no initial data");
    }
    return ok;
}

// No data at all is fine. Otherwise the array must hold count entries, since each is read until
// one lacks memory; pitches are not looked at.
CreationVerdict check_initial_data(const D3D11_SUBRESOURCE_DATA *data, std::uint32_t count)
{
    if (!data)
        return ok;
    for (std::uint32_t i = 0; i < count; ++i)
        if (!data[i].pSysMem)
            return refuse("initial data without memory");
    return ok;
}

// Feature level values grow with the level, so the first threshold reached decides: 10_1 gives
// 8192, 9_3 gives 4096, 9_1 gives 2048.
std::uint32_t max_2d(D3D_FEATURE_LEVEL level)
{
    return level >= D3D_FEATURE_LEVEL_11_0   ? 16384
           : level >= D3D_FEATURE_LEVEL_10_0 ? 8192
           : level >= D3D_FEATURE_LEVEL_9_3  ? 4096
                                             : 2048;
}

using Shape = ResourceShape;

// Callbacks that can describe resources made by other classes, four at most. A null slot is free;
// slots are claimed atomically and not emptied again here, so a reader needs no lock.
std::atomic<ResourceShapeSource> g_other_shapes[4];

// Brings a resource of whatever class to one common shape, so the view rules need not know the
// classes. For a buffer, width is its size in bytes and the format is UNKNOWN. On false, out may
// be unset and must not be read.
bool shape_of(ID3D11Resource *resource, Shape *out)
{
    if (auto *b = dynamic_cast<CpuBuffer *>(resource)) {
        const D3D11_BUFFER_DESC &d = b->desc();
        *out = {D3D11_RESOURCE_DIMENSION_BUFFER,
                DXGI_FORMAT_UNKNOWN,
                d.ByteWidth,
                1,
                1,
                1,
                1,
                1,
                false,
                d.BindFlags,
                d.MiscFlags,
                d.StructureByteStride,
                false};
        return true;
    }
    if (auto *t = dynamic_cast<CpuTexture1D *>(resource)) {
        // The mip count comes from the laid-out data, because a description may say 0 for a full
        // chain. The resource must have been initialized before a view of it is checked.
        const D3D11_TEXTURE1D_DESC &d = t->desc();
        *out = {D3D11_RESOURCE_DIMENSION_TEXTURE1D,
                d.Format,
                d.Width,
                1,
                1,
                t->data().mip_levels(),
                d.ArraySize,
                1,
                false,
                d.BindFlags,
                d.MiscFlags,
                0,
                false};
        return true;
    }
    if (auto *t = dynamic_cast<CpuTexture2D *>(resource)) {
        // slices counts single faces, so a cube has 6 and an array of two cubes has 12. The back
        // buffer mark travels along for the format exception in view_format.
        const D3D11_TEXTURE2D_DESC &d = t->desc();
        *out = {D3D11_RESOURCE_DIMENSION_TEXTURE2D,
                d.Format,
                d.Width,
                d.Height,
                1,
                t->data().mip_levels(),
                d.ArraySize,
                d.SampleDesc.Count,
                (d.MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) != 0,
                d.BindFlags,
                d.MiscFlags,
                0,
                t->back_buffer()};
        return true;
    }
    if (auto *t = dynamic_cast<CpuTexture3D *>(resource)) {
        // Depth layers are not array slices: a volume reports one slice and its layers in the
        // depth field.
        const D3D11_TEXTURE3D_DESC &d = t->desc();
        *out = {D3D11_RESOURCE_DIMENSION_TEXTURE3D,
                d.Format,
                d.Width,
                d.Height,
                d.Depth,
                t->data().mip_levels(),
                1,
                1,
                false,
                d.BindFlags,
                d.MiscFlags,
                0,
                false};
        return true;
    }
    // Reached only for classes not known above. Sources are asked in slot order and the first that
    // recognises the resource wins; the acquire load pairs with the exchange that published the
    // callback.
    for (const auto &source : g_other_shapes) {
        const ResourceShapeSource answer = source.load(std::memory_order_acquire);
        if (answer && answer(resource, out))
            return true;
    }
    return false;
}

// Has to come first in each view check: it rules out null and fills the shape, which callers may
// read only after S_OK.
CreationVerdict view_resource(ID3D11Resource *resource, UINT bind, Shape *shape)
{
    if (!resource)
        return refuse("null resource");
    if (!shape_of(resource, shape))
        return refuse("resource of another device");
    if (!(shape->binds & bind))
        return refuse("resource lacks the bind flag of this view kind");
    return ok;
}

// The format a view may take: given, or the resource's own when the resource is typed.
CreationVerdict view_format(const Shape &shape, DXGI_FORMAT given, bool have_desc, DXGI_FORMAT *out)
{
    // UNKNOWN is allowed for buffers at this point, since structured and raw views have no format;
    // buffer_range decides later whether an element size can be found without one.
    if (shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        *out = given;
        if (given != DXGI_FORMAT_UNKNOWN && !dxgi_format_info(given).known)
            return refuse("format unknown to the device");
        return ok;
    }
    // Without a description the resource's own format is used, so a R24G8_TYPELESS texture needs a
    // description: the next test refuses the typeless format it would inherit.
    const DXGI_FORMAT f = have_desc ? given : shape.format;
    if (dxgi_format_info(f).typeless)
        return refuse("a view of a typeless resource needs a typed format");
    // Back buffers are made typed, yet a game renders linear colour into them through the sRGB partner format.
    const bool back_buffer_partner = shape.back_buffer && f != DXGI_FORMAT_UNKNOWN && f == srgb_partner(shape.format);
    // The exception holds for back buffers only, and UNKNOWN cannot slip through as a partner.
    // Other textures must stay within their format family.
    if (!formats_compatible(shape.format, f) && !back_buffer_partner)
        return refuse("view format outside the resource's format family");
    *out = f;
    return ok;
}

// Mip range [most_detailed, most_detailed + levels), levels ~0 meaning every remaining mip.
CreationVerdict mip_range(const Shape &shape, UINT most_detailed, UINT levels, CpuViewRange *range)
{
    // Must precede the subtractions below, which would wrap around if the first mip lay past the
    // end.
    if (most_detailed >= shape.mips)
        return refuse("mip range outside the resource");
    // With 10 mips and a first mip of 3, ~0 becomes 7.
    const std::uint32_t count = levels == ~0u ? shape.mips - most_detailed : levels;
    // Compared with what remains instead of adding first and count, so a huge count cannot
    // overflow its way past the test.
    if (count == 0 || count > shape.mips - most_detailed)
        return refuse("mip range outside the resource");
    range->first_mip = most_detailed;
    range->mip_count = count;
    return ok;
}

// Views that are written through cover a single mip, which is a range of length one; mip_count is
// then 1 in the result.
CreationVerdict mip_slice(const Shape &shape, UINT mip, CpuViewRange *range)
{
    return mip_range(shape, mip, 1, range);
}

CreationVerdict slice_range(const Shape &shape, UINT first, UINT count, CpuViewRange *range)
{
    // The ~0 count is resolved only if first is in range, or the subtraction would wrap. With 6
    // slices, first 2 gives 4; first 6 keeps ~0 and is refused below.
    const std::uint32_t n = count == ~0u && first < shape.slices ? shape.slices - first : count;
    if (n == 0 || first >= shape.slices || n > shape.slices - first)
        return refuse("array range outside the resource");
    range->first_slice = first;
    range->slice_count = n;
    return ok;
}

CreationVerdict buffer_range(const Shape &shape, DXGI_FORMAT format, UINT first, UINT count, bool raw,
                             CpuViewRange *range)
{
    // The size of one element comes from the first source that applies: 4 bytes for a raw view,
    // the format's size for a typed one, the buffer's stride for a structured one. Zero means that
    // none of them gave a size.
    std::uint32_t element = raw                             ? 4
                            : format != DXGI_FORMAT_UNKNOWN ? dxgi_format_info(format).element_bytes
                                                            : shape.stride;
    if (element == 0)
        return refuse("a buffer view needs a format or a structured buffer");
    if (raw && !(shape.misc & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS))
        return refuse("raw view of a buffer without raw views allowed");
    // Division drops a partial element at the end: 100 bytes hold 6 elements of 16.
    const std::uint64_t elements = shape.width / element;
    // The sum is done in 64 bits so a large first element cannot wrap. In a 256-byte buffer with
    // 16-byte elements, first 12 with count 4 fits exactly, and count 5 is refused.
    if (count == 0 || std::uint64_t(first) + count > elements)
        return refuse("element range outside the buffer");
    range->first_element = first;
    range->element_count = count;
    return ok;
}

// The starting range for a view: the full resource, with an empty element range. Each view check
// then overwrites the parts its dimension selects, so a part left alone keeps the full extent; for
// a volume the depth is that of mip 0.
CpuViewRange whole(const Shape &shape)
{
    return {shape.format, 0, shape.mips, 0, shape.slices, 0, shape.depth, 0, 0};
}

// Leaves the surrounding function with the first refusal. The expression is evaluated once, which
// matters because many of them write into the range; the loop form makes the macro a single
// statement.
#define CHECK(expression)                                                                                              \
    do {                                                                                                               \
        const CreationVerdict verdict_ = (expression);                                                                 \
        if (verdict_.result != S_OK)                                                                                   \
            return verdict_;                                                                                           \
    } while (0)

} // namespace

// Registering the same callback again changes nothing, and several threads may register at once: a
// slot is claimed only if it is still null at the moment of the exchange.
void add_resource_shape_source(ResourceShapeSource source)
{
    for (auto &slot : g_other_shapes) {
        ResourceShapeSource expected = nullptr;
        if (slot.load(std::memory_order_acquire) == source ||
            slot.compare_exchange_strong(expected, source, std::memory_order_acq_rel))
            return;
        // A failed exchange leaves the slot's current value in expected. If another thread has
        // just put the same callback there, the work is done; if it is a different one, the next
        // slot is tried.
        if (expected == source)
            return;
    }
}

// Halves the largest extent, rounding down, until it reaches 1, and counts the steps: 256x64 gives
// 9, width 5 gives 3 (5, 2, 1). Flat textures pass 1 for the extents they lack.
std::uint32_t full_mip_count(std::uint32_t width, std::uint32_t height, std::uint32_t depth)
{
    std::uint32_t largest = width > height ? width : height;
    largest = largest > depth ? largest : depth;
    std::uint32_t n = 1;
    while (largest > 1) {
        largest >>= 1;
        ++n;
    }
    return n;
}

// The checks below do not call this, so the caller has to ask it separately with the computed
// layout size.
CreationVerdict check_resource_size(std::uint64_t bytes)
{
    // Widened before the shift, because 2048 << 20 is 2^31 and does not fit a signed 32-bit int. A
    // size of exactly 2048 MiB passes.
    if (bytes > (std::uint64_t(D3D11_REQ_RESOURCE_SIZE_IN_MEGABYTES_EXPRESSION_C_TERM) << 20))
        return refuse("size above the API's resource-size limit of 2048 MiB");
    return ok;
}

// Takes the general usage rules first, then those of constant buffers and structured buffers. A
// null data pointer means no initial data, which check_usage accepts for each usage but IMMUTABLE.
CreationVerdict check_buffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *data)
{
    if (!desc)
        return refuse("null description");
    if (desc->ByteWidth == 0)
        return refuse("ByteWidth 0");
    CHECK(check_usage(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, data != nullptr));
    // A buffer is one subresource, so exactly one data entry is read.
    CHECK(check_initial_data(data, 1));
    // The shared usage check lets this bit through for the sake of textures.
    if (desc->BindFlags & D3D11_BIND_DEPTH_STENCIL)
        return refuse("a buffer cannot be a depth-stencil");
    if (desc->MiscFlags & (D3D11_RESOURCE_MISC_GENERATE_MIPS | D3D11_RESOURCE_MISC_TEXTURECUBE))
        return refuse("texture misc flags on a buffer");
    if (desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) {
        // An equality test again: constant together with, say, vertex is refused, while constant
        // alone passes.
        if (desc->BindFlags != D3D11_BIND_CONSTANT_BUFFER)
            return refuse("a constant buffer takes no other bind flag");
        // Shaders address constants in registers of 16 bytes, so 32 passes and 20 does not.
        if (desc->ByteWidth % 16 != 0)
            return refuse("constant buffer size not a multiple of 16");
        // The limit is 4096 registers of 16 bytes each.
        if (desc->ByteWidth > D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT * 16)
            return refuse("constant buffer larger than 65536 bytes");
    }
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED) {
        // The zero test comes first to keep the remainder from dividing by zero. It also protects
        // the view checks, which divide the buffer size by the stride when no description is
        // given.
        if (desc->StructureByteStride == 0 || desc->ByteWidth % desc->StructureByteStride != 0)
            return refuse("structured buffer size not a multiple of its stride");
        if (desc->MiscFlags & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS)
            return refuse("a structured buffer cannot allow raw views");
    }
    return ok;
}

// The resolved mip count is written only on acceptance; after a refusal the caller's value is
// unchanged.
CreationVerdict check_texture1d(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *data,
                                D3D_FEATURE_LEVEL level, std::uint32_t *out_mips)
{
    if (!desc)
        return refuse("null description");
    if (desc->Width == 0 || desc->ArraySize == 0)
        return refuse("zero extent");
    // The one-dimensional limits are the two-dimensional ones at every level.
    if (desc->Width > max_2d(level))
        return refuse("extent above the feature level's limit");
    if (desc->ArraySize > (level >= D3D_FEATURE_LEVEL_10_0 ? D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION : 256u))
        return refuse("array size above the feature level's limit");
    // Also the upper bound for an explicit count. A width of 1024 has 11 mips: MipLevels 0 turns
    // into 11 and 12 is refused.
    const std::uint32_t full = full_mip_count(desc->Width, 1, 1);
    const std::uint32_t mips = desc->MipLevels == 0 ? full : desc->MipLevels;
    if (mips > full)
        return refuse("more mips than the chain has");
    CHECK(check_usage(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, data != nullptr));
    CHECK(check_texture_format(desc->Format, desc->BindFlags, false));
    // Compressed formats store blocks of 4x4 pixels, which a single row cannot fill.
    if (dxgi_format_info(desc->Format).block_compressed)
        return refuse("a block-compressed format needs two dimensions");
    if (desc->Usage == D3D11_USAGE_DYNAMIC && (mips != 1 || desc->ArraySize != 1))
        return refuse("a DYNAMIC texture has one mip and one slice");
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE)
        return refuse("a one-dimensional texture cannot be a cube");
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) {
        const UINT need = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        // Both bits are required, not either: generating mips reads one level as a shader resource
        // and renders into the next.
        if ((desc->BindFlags & need) != need)
            return refuse("GENERATE_MIPS needs render-target and shader-resource binds");
    }
    if (desc->MiscFlags & (D3D11_RESOURCE_MISC_BUFFER_STRUCTURED | D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS))
        return refuse("buffer misc flags on a texture");
    // One entry for each mip of each slice: 11 mips and 2 slices read 22 entries. It uses the
    // resolved count, so with MipLevels 0 the caller must supply the full chain.
    CHECK(check_initial_data(data, mips * desc->ArraySize));
    *out_mips = mips;
    return ok;
}

// Works like the one-dimensional check, with sample and cube rules added. The mip count is
// resolved early because the sample, DYNAMIC and initial data rules depend on it.
CreationVerdict check_texture2d(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *data,
                                D3D_FEATURE_LEVEL level, std::uint32_t *out_mips)
{
    if (!desc)
        return refuse("null description");
    if (desc->Width == 0 || desc->Height == 0 || desc->ArraySize == 0)
        return refuse("zero extent");
    if (desc->Width > max_2d(level) || desc->Height > max_2d(level))
        return refuse("extent above the feature level's limit");
    if (desc->ArraySize > (level >= D3D_FEATURE_LEVEL_10_0 ? D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION : 256u))
        return refuse("array size above the feature level's limit");
    // The longer side decides, so 1024x16 still has 11 mips, the shorter side staying at 1 once it
    // gets there.
    const std::uint32_t full = full_mip_count(desc->Width, desc->Height, 1);
    const std::uint32_t mips = desc->MipLevels == 0 ? full : desc->MipLevels;
    if (mips > full)
        return refuse("more mips than the chain has");
    CHECK(check_usage(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, data != nullptr));
    CHECK(check_texture_format(desc->Format, desc->BindFlags, false));
    // Runs after the usage and format rules and before the cube rules, which may then count on a
    // sample count of 1, 2, 4 or 8.
    CHECK(check_samples(desc->SampleDesc, mips, desc->Usage, desc->BindFlags, data != nullptr));
    // Tested on the resolved count: MipLevels 0 is refused here unless the texture is 1x1.
    if (desc->Usage == D3D11_USAGE_DYNAMIC && (mips != 1 || desc->ArraySize != 1))
        return refuse("a DYNAMIC texture has one mip and one slice");
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) {
        // Zero slices were refused earlier, so 6 is the least that passes; 6 is one cube, 12 is an
        // array of two, which then needs the higher feature level.
        if (desc->ArraySize % 6 != 0)
            return refuse("a cube needs its slices in sixes");
        if (desc->ArraySize > 6 && level < D3D_FEATURE_LEVEL_10_1)
            return refuse("cube arrays need feature level 10_1");
        if (desc->Width != desc->Height)
            return refuse("a cube has square faces");
        if (desc->SampleDesc.Count > 1)
            return refuse("a cube cannot be multisampled");
    }
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) {
        const UINT need = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        if ((desc->BindFlags & need) != need)
            return refuse("GENERATE_MIPS needs render-target and shader-resource binds");
    }
    if (desc->MiscFlags & (D3D11_RESOURCE_MISC_BUFFER_STRUCTURED | D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS))
        return refuse("buffer misc flags on a texture");
    CHECK(check_initial_data(data, mips * desc->ArraySize));
    *out_mips = mips;
    return ok;
}

// A volume has neither array slices nor samples in its description, so those rules are absent;
// depth takes part in the extent limit and in the mip chain.
CreationVerdict check_texture3d(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *data,
                                D3D_FEATURE_LEVEL level, std::uint32_t *out_mips)
{
    if (!desc)
        return refuse("null description");
    if (desc->Width == 0 || desc->Height == 0 || desc->Depth == 0)
        return refuse("zero extent");
    const std::uint32_t limit = level >= D3D_FEATURE_LEVEL_10_0 ? D3D11_REQ_TEXTURE3D_U_V_OR_W_DIMENSION : 256u;
    if (desc->Width > limit || desc->Height > limit || desc->Depth > limit)
        return refuse("extent above the feature level's limit");
    // Depth counts as an extent here: 16x16x64 has 7 mips, although its faces alone would give 5.
    const std::uint32_t full = full_mip_count(desc->Width, desc->Height, desc->Depth);
    const std::uint32_t mips = desc->MipLevels == 0 ? full : desc->MipLevels;
    if (mips > full)
        return refuse("more mips than the chain has");
    CHECK(check_usage(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, data != nullptr));
    // The last argument marks a volume, which rules out the depth-stencil bind.
    // check_depth_stencil_view builds on this by having no volume case.
    CHECK(check_texture_format(desc->Format, desc->BindFlags, true));
    if (desc->Usage == D3D11_USAGE_DYNAMIC && mips != 1)
        return refuse("a DYNAMIC texture has one mip");
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE)
        return refuse("a volume texture cannot be a cube");
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) {
        const UINT need = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        if ((desc->BindFlags & need) != need)
            return refuse("GENERATE_MIPS needs render-target and shader-resource binds");
    }
    // One entry per mip, as each volume mip holds its depth slices in a single subresource.
    CHECK(check_initial_data(data, mips));
    *out_mips = mips;
    return ok;
}

// On success out holds the complete description, given or derived, and range the subresources it
// covers. After a refusal out is untouched, but range may already be partly filled and must not be
// used.
CreationVerdict check_shader_resource_view(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                           D3D11_SHADER_RESOURCE_VIEW_DESC *out, CpuViewRange *range)
{
    Shape shape;
    CHECK(view_resource(resource, D3D11_BIND_SHADER_RESOURCE, &shape));
    *range = whole(shape);
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    if (desc) {
        d = *desc;
    } else {
        // Derived descriptions go through the same tests below as given ones, so a default view
        // gets no shortcut.
        d.Format = shape.format;
        switch (shape.dimension) {
        case D3D11_RESOURCE_DIMENSION_BUFFER:
            // Only a structured buffer tells its element size by itself; a typed or raw view needs
            // a format or flag that only a description can give.
            if (!(shape.misc & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED))
                return refuse("a view of an unstructured buffer needs a description");
            d.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
            // A buffer of 256 bytes with stride 16 gives elements 0 to 15. The stride is not zero,
            // check_buffer having refused that for structured buffers.
            d.Buffer = {0, shape.width / shape.stride};
            break;
        case D3D11_RESOURCE_DIMENSION_TEXTURE3D:
            d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE3D;
            d.Texture3D = {0, shape.mips};
            break;
        case D3D11_RESOURCE_DIMENSION_TEXTURE1D:
            d.ViewDimension = shape.slices > 1 ? D3D11_SRV_DIMENSION_TEXTURE1DARRAY : D3D11_SRV_DIMENSION_TEXTURE1D;
            // The description is a union whose plain and array members begin with the same mip
            // fields, so filling the array member also serves the plain dimension.
            d.Texture1DArray = {0, shape.mips, 0, shape.slices};
            break;
        default:
            // Cubes are also two-dimensional textures with several slices, so they must be
            // recognised before the array case.
            if (shape.cube) {
                d.ViewDimension =
                    shape.slices > 6 ? D3D11_SRV_DIMENSION_TEXTURECUBEARRAY : D3D11_SRV_DIMENSION_TEXTURECUBE;
                // Counted in cubes, not faces: 12 slices become 2. The plain cube dimension reads
                // only the mip fields this shares with it.
                d.TextureCubeArray = {0, shape.mips, 0, shape.slices / 6};
            } else if (shape.samples > 1) {
                d.ViewDimension =
                    shape.slices > 1 ? D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY : D3D11_SRV_DIMENSION_TEXTURE2DMS;
                d.Texture2DMSArray = {0, shape.slices};
            } else {
                d.ViewDimension = shape.slices > 1 ? D3D11_SRV_DIMENSION_TEXTURE2DARRAY : D3D11_SRV_DIMENSION_TEXTURE2D;
                d.Texture2DArray = {0, shape.mips, 0, shape.slices};
            }
        }
    }
    CHECK(view_format(shape, d.Format, desc != nullptr, &range->format));
    // The depth part of such a texture is read through a colour format of the same family, for
    // example R24_UNORM_X8_TYPELESS for R24G8.
    if (dxgi_format_info(range->format).depth_stencil)
        return refuse("a depth format cannot be read through a shader-resource view");
    const bool tex1d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE1D;
    const bool tex2d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    switch (d.ViewDimension) {
    case D3D11_SRV_DIMENSION_TEXTURE1D:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_range(shape, d.Texture1D.MostDetailedMip, d.Texture1D.MipLevels, range));
        // A plain view of an array texture is allowed and sees slice 0 only, which replaces the
        // full slice range set at the start.
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURE1DARRAY:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_range(shape, d.Texture1DArray.MostDetailedMip, d.Texture1DArray.MipLevels, range));
        CHECK(slice_range(shape, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize, range));
        break;
    case D3D11_SRV_DIMENSION_BUFFER:
    case D3D11_SRV_DIMENSION_BUFFEREX:
        if (shape.dimension != D3D11_RESOURCE_DIMENSION_BUFFER)
            return refuse("view dimension does not match the resource");
        // Both buffer dimensions begin with the same two fields in the union, so Buffer can be
        // read for either. Flags exists only in the extended form and is read only for it; bit 1
        // asks for a raw view.
        CHECK(buffer_range(shape, range->format, d.Buffer.FirstElement, d.Buffer.NumElements,
                           d.ViewDimension == D3D11_SRV_DIMENSION_BUFFEREX && (d.BufferEx.Flags & 1), range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2D:
        if (!tex2d || shape.samples > 1)
            return refuse("view dimension does not match the resource");
        CHECK(mip_range(shape, d.Texture2D.MostDetailedMip, d.Texture2D.MipLevels, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2DARRAY:
        if (!tex2d || shape.samples > 1)
            return refuse("view dimension does not match the resource");
        CHECK(mip_range(shape, d.Texture2DArray.MostDetailedMip, d.Texture2DArray.MipLevels, range));
        CHECK(slice_range(shape, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2DMS:
        if (!tex2d || shape.samples < 2)
            return refuse("view dimension does not match the resource");
        // No mip fields exist for multisampled views; the range keeps the one mip that
        // check_samples guarantees.
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY:
        if (!tex2d || shape.samples < 2)
            return refuse("view dimension does not match the resource");
        CHECK(slice_range(shape, d.Texture2DMSArray.FirstArraySlice, d.Texture2DMSArray.ArraySize, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURE3D:
        if (shape.dimension != D3D11_RESOURCE_DIMENSION_TEXTURE3D)
            return refuse("view dimension does not match the resource");
        // Only the mips are narrowed; slice count 1 and the depth of mip 0 stay from the starting
        // range.
        CHECK(mip_range(shape, d.Texture3D.MostDetailedMip, d.Texture3D.MipLevels, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURECUBE:
        if (!tex2d || !shape.cube)
            return refuse("a cube view needs a cube resource");
        CHECK(mip_range(shape, d.TextureCube.MostDetailedMip, d.TextureCube.MipLevels, range));
        CHECK(slice_range(shape, 0, 6, range));
        break;
    case D3D11_SRV_DIMENSION_TEXTURECUBEARRAY:
        if (!tex2d || !shape.cube)
            return refuse("a cube view needs a cube resource");
        CHECK(mip_range(shape, d.TextureCubeArray.MostDetailedMip, d.TextureCubeArray.MipLevels, range));
        // Tested in 64 bits before the 32-bit product below: 715827883 cubes times 6 would wrap to
        // 2 and look like a valid count.
        if (std::uint64_t(d.TextureCubeArray.NumCubes) * 6 > ~0u)
            return refuse("array range outside the resource");
        CHECK(slice_range(shape, d.TextureCubeArray.First2DArrayFace, d.TextureCubeArray.NumCubes * 6, range));
        break;
    default: return refuse("unknown view dimension");
    }
    *out = d;
    return ok;
}

// Follows the order of the shader-resource check, but a target covers one mip, and for a volume
// also a run of depth layers within that mip.
CreationVerdict check_render_target_view(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                         D3D11_RENDER_TARGET_VIEW_DESC *out, CpuViewRange *range)
{
    Shape shape;
    CHECK(view_resource(resource, D3D11_BIND_RENDER_TARGET, &shape));
    *range = whole(shape);
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    if (desc) {
        d = *desc;
    } else {
        d.Format = shape.format;
        switch (shape.dimension) {
        case D3D11_RESOURCE_DIMENSION_BUFFER: return refuse("a buffer render-target view needs a description");
        case D3D11_RESOURCE_DIMENSION_TEXTURE3D:
            d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE3D;
            // The ~0 stands for each layer from the first on and is turned into a real number only
            // in the range; out keeps it as it is.
            d.Texture3D = {0, 0, ~0u};
            break;
        case D3D11_RESOURCE_DIMENSION_TEXTURE1D:
            d.ViewDimension = shape.slices > 1 ? D3D11_RTV_DIMENSION_TEXTURE1DARRAY : D3D11_RTV_DIMENSION_TEXTURE1D;
            d.Texture1DArray = {0, 0, shape.slices};
            break;
        default:
            // Multisampling is tested before the slice count, because a multisampled array needs
            // its own dimension and has no mip field.
            if (shape.samples > 1) {
                d.ViewDimension =
                    shape.slices > 1 ? D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY : D3D11_RTV_DIMENSION_TEXTURE2DMS;
                d.Texture2DMSArray = {0, shape.slices};
            } else if (shape.slices > 1) {
                d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
                d.Texture2DArray = {0, 0, shape.slices};
            } else {
                d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
                d.Texture2D = {0};
            }
        }
    }
    // The later format tests use range->format, the settled one, and so hold for derived
    // descriptions too.
    CHECK(view_format(shape, d.Format, desc != nullptr, &range->format));
    if (dxgi_format_info(range->format).depth_stencil || dxgi_format_info(range->format).block_compressed ||
        range->format == DXGI_FORMAT_R24_UNORM_X8_TYPELESS)
        return refuse("format unfit for a render-target view");
    const bool tex1d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE1D;
    const bool tex2d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    switch (d.ViewDimension) {
    case D3D11_RTV_DIMENSION_TEXTURE1D:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture1D.MipSlice, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_RTV_DIMENSION_TEXTURE1DARRAY:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture1DArray.MipSlice, range));
        CHECK(slice_range(shape, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize, range));
        break;
    case D3D11_RTV_DIMENSION_BUFFER:
        if (shape.dimension != D3D11_RESOURCE_DIMENSION_BUFFER)
            return refuse("view dimension does not match the resource");
        // Without this, buffer_range would fall back to the stride and accept a target on a
        // structured buffer with no format.
        if (range->format == DXGI_FORMAT_UNKNOWN)
            return refuse("a buffer render-target view needs a format");
        CHECK(buffer_range(shape, range->format, d.Buffer.FirstElement, d.Buffer.NumElements, false, range));
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2D:
        if (!tex2d || shape.samples > 1)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture2D.MipSlice, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2DARRAY:
        if (!tex2d || shape.samples > 1)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture2DArray.MipSlice, range));
        CHECK(slice_range(shape, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize, range));
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2DMS:
        if (!tex2d || shape.samples < 2)
            return refuse("view dimension does not match the resource");
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY:
        if (!tex2d || shape.samples < 2)
            return refuse("view dimension does not match the resource");
        CHECK(slice_range(shape, d.Texture2DMSArray.FirstArraySlice, d.Texture2DMSArray.ArraySize, range));
        break;
    case D3D11_RTV_DIMENSION_TEXTURE3D: {
        if (shape.dimension != D3D11_RESOURCE_DIMENSION_TEXTURE3D)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture3D.MipSlice, range));
        // The layers of this mip, at least 1: 16 deep at mip 2 gives 4. mip_slice must pass first,
        // since it keeps the shift amount below the mip count.
        const std::uint32_t depth = (shape.depth >> d.Texture3D.MipSlice) ? (shape.depth >> d.Texture3D.MipSlice) : 1;
        const std::uint32_t first = d.Texture3D.FirstWSlice;
        // With 4 layers and first 1, ~0 becomes 3. If first is out of range, ~0 stays and the next
        // test refuses it without a wrapped subtraction.
        const std::uint32_t count = d.Texture3D.WSize == ~0u && first < depth ? depth - first : d.Texture3D.WSize;
        if (count == 0 || first >= depth || count > depth - first)
            return refuse("depth range outside the resource");
        range->first_depth = first;
        range->depth_count = count;
        break;
    }
    default: return refuse("unknown view dimension");
    }
    *out = d;
    return ok;
}

// Only one- and two-dimensional textures get this far among the device's own resources, as the
// buffer and volume checks refuse the depth-stencil bind.
CreationVerdict check_depth_stencil_view(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                         D3D11_DEPTH_STENCIL_VIEW_DESC *out, CpuViewRange *range)
{
    Shape shape;
    CHECK(view_resource(resource, D3D11_BIND_DEPTH_STENCIL, &shape));
    *range = whole(shape);
    D3D11_DEPTH_STENCIL_VIEW_DESC d{};
    if (desc) {
        d = *desc;
    } else {
        d.Format = shape.format;
        // Whatever is not one-dimensional is treated as two-dimensional from here on, which relies
        // on that bind rule.
        if (shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE1D) {
            d.ViewDimension = shape.slices > 1 ? D3D11_DSV_DIMENSION_TEXTURE1DARRAY : D3D11_DSV_DIMENSION_TEXTURE1D;
            d.Texture1DArray = {0, 0, shape.slices};
        } else if (shape.samples > 1) {
            d.ViewDimension = shape.slices > 1 ? D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY : D3D11_DSV_DIMENSION_TEXTURE2DMS;
            d.Texture2DMSArray = {0, shape.slices};
        } else if (shape.slices > 1) {
            d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DARRAY;
            d.Texture2DArray = {0, 0, shape.slices};
        } else {
            d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
            d.Texture2D = {0};
        }
    }
    CHECK(view_format(shape, d.Format, desc != nullptr, &range->format));
    // The opposite of the shader-resource rule: a typeless R24G8 texture is accepted once the
    // description names the typed depth format.
    if (!dxgi_format_info(range->format).depth_stencil)
        return refuse("a depth-stencil view needs a depth format");
    // The two low bits are the read-only flags for depth and stencil; both may be set together.
    if (d.Flags & ~3u)
        return refuse("unknown depth-stencil view flags");
    const bool tex1d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE1D;
    switch (d.ViewDimension) {
    case D3D11_DSV_DIMENSION_TEXTURE1D:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture1D.MipSlice, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_DSV_DIMENSION_TEXTURE1DARRAY:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture1DArray.MipSlice, range));
        CHECK(slice_range(shape, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize, range));
        break;
    case D3D11_DSV_DIMENSION_TEXTURE2D:
        if (tex1d || shape.samples > 1)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture2D.MipSlice, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_DSV_DIMENSION_TEXTURE2DARRAY:
        if (tex1d || shape.samples > 1)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture2DArray.MipSlice, range));
        CHECK(slice_range(shape, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize, range));
        break;
    case D3D11_DSV_DIMENSION_TEXTURE2DMS:
        if (tex1d || shape.samples < 2)
            return refuse("view dimension does not match the resource");
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY:
        if (tex1d || shape.samples < 2)
            return refuse("view dimension does not match the resource");
        CHECK(slice_range(shape, d.Texture2DMSArray.FirstArraySlice, d.Texture2DMSArray.ArraySize, range));
        break;
    default: return refuse("unknown view dimension");
    }
    *out = d;
    return ok;
}

// Same course as the render-target check. Buffers may be raw, structured or typed here, and no
// dimension exists for cubes or multisampled textures; a cube is seen as an array of its faces.
CreationVerdict check_unordered_access_view(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                            D3D11_UNORDERED_ACCESS_VIEW_DESC *out, CpuViewRange *range)
{
    Shape shape;
    CHECK(view_resource(resource, D3D11_BIND_UNORDERED_ACCESS, &shape));
    *range = whole(shape);
    D3D11_UNORDERED_ACCESS_VIEW_DESC d{};
    if (desc) {
        d = *desc;
    } else {
        d.Format = shape.format;
        switch (shape.dimension) {
        case D3D11_RESOURCE_DIMENSION_BUFFER:
            if (!(shape.misc & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED))
                return refuse("a view of an unstructured buffer needs a description");
            d.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
            // The last field holds the flags; 0 makes it an ordinary structured view, not a raw
            // one.
            d.Buffer = {0, shape.width / shape.stride, 0};
            break;
        case D3D11_RESOURCE_DIMENSION_TEXTURE3D:
            d.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE3D;
            d.Texture3D = {0, 0, ~0u};
            break;
        case D3D11_RESOURCE_DIMENSION_TEXTURE1D:
            d.ViewDimension = shape.slices > 1 ? D3D11_UAV_DIMENSION_TEXTURE1DARRAY : D3D11_UAV_DIMENSION_TEXTURE1D;
            d.Texture1DArray = {0, 0, shape.slices};
            break;
        // Samples need no case here: check_samples refuses unordered access on multisampled
        // textures, so slices alone choose the dimension.
        default:
            if (shape.slices > 1) {
                d.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2DARRAY;
                d.Texture2DArray = {0, 0, shape.slices};
            } else {
                d.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2D;
                d.Texture2D = {0};
            }
        }
    }
    CHECK(view_format(shape, d.Format, desc != nullptr, &range->format));
    const DxgiFormatInfo &info = dxgi_format_info(range->format);
    // Compressed, depth and sRGB formats are barred again here because a typeless texture may pass
    // its creation check and get its type only in the view.
    if (info.depth_stencil || info.block_compressed || info.srgb)
        return refuse("format unfit for an unordered-access view");
    const bool tex1d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE1D;
    const bool tex2d = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    switch (d.ViewDimension) {
    case D3D11_UAV_DIMENSION_TEXTURE1D:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture1D.MipSlice, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_UAV_DIMENSION_TEXTURE1DARRAY:
        if (!tex1d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture1DArray.MipSlice, range));
        CHECK(slice_range(shape, d.Texture1DArray.FirstArraySlice, d.Texture1DArray.ArraySize, range));
        break;
    case D3D11_UAV_DIMENSION_BUFFER:
        if (shape.dimension != D3D11_RESOURCE_DIMENSION_BUFFER)
            return refuse("view dimension does not match the resource");
        // A raw view counts in units of 4 bytes whatever format is named, and the buffer must have
        // been created to allow it.
        CHECK(buffer_range(shape, range->format, d.Buffer.FirstElement, d.Buffer.NumElements,
                           (d.Buffer.Flags & D3D11_BUFFER_UAV_FLAG_RAW) != 0, range));
        break;
    case D3D11_UAV_DIMENSION_TEXTURE2D:
        if (!tex2d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture2D.MipSlice, range));
        CHECK(slice_range(shape, 0, 1, range));
        break;
    case D3D11_UAV_DIMENSION_TEXTURE2DARRAY:
        if (!tex2d)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture2DArray.MipSlice, range));
        CHECK(slice_range(shape, d.Texture2DArray.FirstArraySlice, d.Texture2DArray.ArraySize, range));
        break;
    case D3D11_UAV_DIMENSION_TEXTURE3D: {
        if (shape.dimension != D3D11_RESOURCE_DIMENSION_TEXTURE3D)
            return refuse("view dimension does not match the resource");
        CHECK(mip_slice(shape, d.Texture3D.MipSlice, range));
        // Depth shrinks with the mip, so the layer range is measured against the chosen mip: with
        // 16 layers, mip 3 has 2, and first 2 is refused.
        const std::uint32_t depth = (shape.depth >> d.Texture3D.MipSlice) ? (shape.depth >> d.Texture3D.MipSlice) : 1;
        const std::uint32_t first = d.Texture3D.FirstWSlice;
        const std::uint32_t count = d.Texture3D.WSize == ~0u && first < depth ? depth - first : d.Texture3D.WSize;
        if (count == 0 || first >= depth || count > depth - first)
            return refuse("depth range outside the resource");
        range->first_depth = first;
        range->depth_count = count;
        break;
    }
    default: return refuse("unknown view dimension");
    }
    *out = d;
    return ok;
}

CreationVerdict check_query(const D3D11_QUERY_DESC *desc)
{
    if (!desc)
        return refuse("null description");
    // The list must stay in step with query_data_size, which treats whatever it does not name as
    // an event.
    if (desc->Query != D3D11_QUERY_EVENT && desc->Query != D3D11_QUERY_TIMESTAMP &&
        desc->Query != D3D11_QUERY_TIMESTAMP_DISJOINT)
        return refuse("only event and timestamp queries are offered");
    if (desc->MiscFlags != 0)
        return refuse("unknown query misc flags");
    return ok;
}

// An event answers a BOOL and shares the default case with kinds that check_query turns away; a
// timestamp is 8 bytes, and a disjoint query answers a structure of frequency and flag.
UINT query_data_size(D3D11_QUERY kind)
{
    switch (kind) {
    case D3D11_QUERY_TIMESTAMP: return sizeof(UINT64);
    case D3D11_QUERY_TIMESTAMP_DISJOINT: return sizeof(D3D11_QUERY_DATA_TIMESTAMP_DISJOINT);
    default: return sizeof(BOOL);
    }
}

} // namespace ironfern
