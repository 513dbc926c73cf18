// Clears, updates, copies, maps and generated mips read back against values worked out here from the formats'
// definitions (unorm rounding, the sRGB curve, binary16 and binary32 bits, D24S8 packing).
#include "support/cpu_device_probe.h"

#include <cstring>

namespace ironfern::test {
namespace {

// Shared by all tests here. `probe` must stay the first member, because `device` and `context` are
// initialised from it and it has to outlive the objects in `made`.
struct Transfers : ::testing::Test {
    CpuDeviceProbe probe;
    ID3D11Device *device = probe.device;
    ID3D11DeviceContext *context = probe.context;
    std::vector<IUnknown *> made;

    ~Transfers() override
    {
        // Newest first, so a view is released before the texture it was made from. This runs
        // before `probe` is destroyed.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            (*it)->Release();
    }
    // Hands the caller's reference over to the fixture and gives the same pointer back, so a test
    // must not release it too. A null object fails the test but is not stored, which keeps the
    // destructor from calling through it.
    template <class T> T *keep(T *object)
    {
        EXPECT_NE(object, nullptr);
        if (object)
            made.push_back(object);
        return object;
    }
    // Makes a DEFAULT texture with one sample and no CPU access. `data`, if given, must have one
    // entry per subresource, that is mips * slices of them; nothing here checks that.
    ID3D11Texture2D *texture(UINT w, UINT h, UINT mips, UINT slices, DXGI_FORMAT format, UINT binds, UINT misc = 0,
                             const D3D11_SUBRESOURCE_DATA *data = nullptr)
    {
        D3D11_TEXTURE2D_DESC d{w, h, mips, slices, format, {1, 0}, D3D11_USAGE_DEFAULT, binds, 0, misc};
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&d, data, &t), S_OK);
        return keep(t);
    }
    // The format is given explicitly so that a typeless texture can be viewed as a concrete type,
    // and the same resource format tested through different views.
    ID3D11RenderTargetView *target_view(ID3D11Resource *r, DXGI_FORMAT format, UINT mip = 0)
    {
        D3D11_RENDER_TARGET_VIEW_DESC d{};
        d.Format = format;
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
        d.Texture2D = {mip};
        ID3D11RenderTargetView *v = nullptr;
        EXPECT_EQ(device->CreateRenderTargetView(r, &d, &v), S_OK);
        return keep(v);
    }
};

// Every element of `bytes` equals `element`.
::testing::AssertionResult all_elements(const std::vector<std::uint8_t> &bytes,
                                        const std::vector<std::uint8_t> &element)
{
    // An empty read counts as a failure; otherwise the loop would compare nothing and report
    // success. `element` itself must not be empty, since its size is the divisor.
    if (bytes.empty() || bytes.size() % element.size())
        return ::testing::AssertionFailure() << "size " << bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += element.size())
        if (std::memcmp(&bytes[at], element.data(), element.size()) != 0)
            return ::testing::AssertionFailure() << "element at byte " << at << " differs";
    return ::testing::AssertionSuccess();
}

// Lowest byte first, built with shifts so it does not depend on the host: 0x03FFFFFF becomes FF FF
// FF 03.
std::vector<std::uint8_t> le32(std::uint32_t v)
{
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

TEST_F(Transfers, clears_pack_per_view_format)
{
    // `resource` is the typeless format of the texture and `view` the one that decides how
    // `colour` is packed. `element` is the resulting bytes of one pixel.
    struct Case {
        const char *what;
        DXGI_FORMAT resource, view;
        float colour[4];
        std::vector<std::uint8_t> element;
    };
    const Case cases[] = {
        // 0.5 * 255 = 127.5 rounds up, 0.25 * 255 = 63.75 rounds up; out-of-range alpha saturates.
        {"R8G8B8A8_UNORM",
         DXGI_FORMAT_R8G8B8A8_TYPELESS,
         DXGI_FORMAT_R8G8B8A8_UNORM,
         {0.5f, 0.25f, 1.0f, -3.0f},
         {128, 64, 255, 0}},
        // sRGB view: 1.055 * c^(1/2.4) - 0.055 before quantising colour (0.7354 -> 188, 0.5371 -> 137); alpha linear.
        {"R8G8B8A8_UNORM_SRGB",
         DXGI_FORMAT_R8G8B8A8_TYPELESS,
         DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
         {0.5f, 0.25f, 1.0f, 0.5f},
         {188, 137, 255, 128}},
        // binary16: 1.0 = 0x3C00, -2.0 = 0xC000, 0.5 = 0x3800, 65504 = 0x7BFF (largest finite).
        {"R16G16B16A16_FLOAT",
         DXGI_FORMAT_R16G16B16A16_TYPELESS,
         DXGI_FORMAT_R16G16B16A16_FLOAT,
         {1.0f, -2.0f, 0.5f, 65504.0f},
         {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38, 0xFF, 0x7B}},
        // binary32 3.25 = 0x40500000; only the red channel exists.
        {"R32_FLOAT",
         DXGI_FORMAT_R32_TYPELESS,
         DXGI_FORMAT_R32_FLOAT,
         {3.25f, 9.0f, 9.0f, 9.0f},
         {0x00, 0x00, 0x50, 0x40}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The odd 7x5 size keeps a power-of-two assumption from going unnoticed.
        ID3D11Texture2D *t = texture(7, 5, 1, 1, c.resource, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
        context->ClearRenderTargetView(target_view(t, c.view), c.colour);
        const auto bytes = probe.read(t, 0);
        // 35 pixels give 140 bytes at 4 bytes each and 280 for the 8-byte format, so the probe
        // returns rows without padding.
        EXPECT_EQ(bytes.size(), 7u * 5u * c.element.size());
        EXPECT_TRUE(all_elements(bytes, c.element));
    }
}

TEST_F(Transfers, depth_stencil_clears_pack_d24s8_and_keep_the_part_not_cleared)
{
    ID3D11Texture2D *t = texture(6, 4, 1, 1, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_DEPTH_STENCIL);
    D3D11_DEPTH_STENCIL_VIEW_DESC d{};
    d.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ID3D11DepthStencilView *v = nullptr;
    ASSERT_EQ(device->CreateDepthStencilView(t, &d, &v), S_OK);
    keep(v);
    // Depth 1.0 is 0xFFFFFF in the low 24 bits, the stencil the top byte.
    context->ClearDepthStencilView(v, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0x7F);
    EXPECT_TRUE(all_elements(probe.read(t, 0), le32(0x7FFFFFFF)));
    // The depth argument 0.0 must be ignored, as only the stencil flag is set: the low 24 bits
    // stay 0xFFFFFF and the top byte becomes 3. The depth-only clear below passes stencil 9 for
    // the same reason.
    context->ClearDepthStencilView(v, D3D11_CLEAR_STENCIL, 0.0f, 3);
    EXPECT_TRUE(all_elements(probe.read(t, 0), le32(0x03FFFFFF)));
    // 0.5 * (2^24 - 1) = 8388607.5 rounds to 0x800000; the stencil stays (bytes now, after the read above).
    context->ClearDepthStencilView(v, D3D11_CLEAR_DEPTH, 0.5f, 9);
    EXPECT_TRUE(all_elements(probe.read(t, 0), le32(0x03800000)));
}

TEST_F(Transfers, boxed_update_into_mip_2_of_an_array_slice)
{
    // 16x16, 5 mips, 3 slices: slice 1 mip 2 is subresource 7, 4x4 pixels.
    ID3D11Texture2D *t = texture(16, 16, 5, 3, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_RENDER_TARGET);
    D3D11_RENDER_TARGET_VIEW_DESC rd{};
    rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
    // Mip 2, first slice 1, one slice. With 5 mips per slice the subresource is 2 + 1 * 5 = 7.
    rd.Texture2DArray = {2, 1, 1};
    ID3D11RenderTargetView *v = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(t, &rd, &v), S_OK);
    keep(v);
    // An opaque black background, so that pixels outside the box have a known alpha of 255 that
    // the update must not change.
    const float grey[4] = {0, 0, 0, 1};
    context->ClearRenderTargetView(v, grey);
    // A 2x3 region at (1, 1), source rows 16 bytes apart (8 used).
    std::uint8_t source[3 * 16];
    for (int i = 0; i < 48; ++i)
        source[i] = std::uint8_t(100 + i);
    // The order is left, top, front, right, bottom, back, and the far edges are exclusive: columns
    // 1 and 2, rows 1 to 3.
    const D3D11_BOX box{1, 1, 0, 3, 4, 1};
    // 16 is the distance between source rows. The 8 unused bytes of each row hold other values, so
    // reading rows as if they were packed would show. The depth pitch of 0 does not matter for a
    // single layer.
    context->UpdateSubresource(t, 7, &box, source, 16, 0);

    std::vector<std::uint8_t> expected(4 * 4 * 4);
    for (int p = 0; p < 16; ++p)
        expected[p * 4 + 3] = 255; // the clear colour
    // Rows of the 4-pixel mip are 16 bytes, so the first copied row starts at (1 + 0) * 16 + 4 =
    // 20, which is pixel (1, 1).
    for (int row = 0; row < 3; ++row)
        std::memcpy(&expected[(1 + row) * 16 + 4], &source[row * 16], 8);
    EXPECT_EQ(probe.read(t, 7), expected);
    // Its neighbours are untouched zeros.
    EXPECT_TRUE(all_elements(probe.read(t, 6), {0, 0, 0, 0}));
    // Subresource 6 is mip 1 of the same slice, and 12 = 2 + 2 * 5 is mip 2 of the next slice. A
    // wrong mip or slice calculation would probably land in one of them.
    EXPECT_TRUE(all_elements(probe.read(t, 12), {0, 0, 0, 0}));
}

TEST_F(Transfers, block_compressed_region_copy_moves_whole_blocks)
{
    // 16x16 BC1: 4x4 blocks of 8 bytes; block (bx, by) holds bytes 8 * (by * 4 + bx) .. + 7.
    std::uint8_t blocks[16 * 8];
    for (int i = 0; i < 128; ++i)
        blocks[i] = std::uint8_t(i);
    // The pitch counts rows of blocks, not of pixels: 4 blocks * 8 bytes = 32.
    const D3D11_SUBRESOURCE_DATA data{blocks, 32, 0};
    ID3D11Texture2D *from = texture(16, 16, 1, 1, DXGI_FORMAT_BC1_UNORM, D3D11_BIND_SHADER_RESOURCE, 0, &data);
    // The destination is typeless while the source is UNORM. Both belong to the BC1 family, which
    // is what a copy requires.
    ID3D11Texture2D *to = texture(16, 16, 1, 1, DXGI_FORMAT_BC1_TYPELESS, D3D11_BIND_SHADER_RESOURCE);
    // Source pixels [4, 12) x [0, 8) = blocks (1..2, 0..1) to pixel (8, 4) = blocks (2..3, 1..2).
    const D3D11_BOX box{4, 0, 0, 12, 8, 1};
    context->CopySubresourceRegion(to, 0, 8, 4, 0, from, 0, &box);
    std::vector<std::uint8_t> expected(128, 0);
    // For by = 0 and bx = 0 the source is block 1 (bytes 8 to 15) and the destination block (1 * 4
    // + 2) = 6 (bytes 48 to 55). The other twelve blocks must remain zero.
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 2; ++bx)
            std::memcpy(&expected[((1 + by) * 4 + 2 + bx) * 8], &blocks[(by * 4 + 1 + bx) * 8], 8);
    EXPECT_EQ(probe.read(to, 0), expected);
    // A box that splits a block is ignored and counted.
    const D3D11_BOX split{2, 0, 0, 6, 4, 1};
    const std::uint64_t ignored = probe.cpu->ignored_calls();
    context->CopySubresourceRegion(to, 0, 0, 0, 0, from, 0, &split);
    EXPECT_EQ(probe.cpu->ignored_calls(), ignored + 1);
    EXPECT_EQ(probe.read(to, 0), expected);
}

TEST_F(Transfers, map_read_hands_out_rows_256_bytes_apart)
{
    // Has to be set before the Map, whose pitch it decides. A row of 20 pixels is 80 bytes and is
    // padded to 256.
    probe.cpu->settings().map_row_pitch_alignment = 256;
    std::uint8_t pixels[20 * 3 * 4];
    // The multiplier makes neighbouring rows differ: 80 bytes further on, the value has moved by
    // 560, which is 48 modulo 256. A row read from the wrong offset therefore fails.
    for (std::size_t i = 0; i < sizeof pixels; ++i)
        pixels[i] = std::uint8_t(i * 7);
    const D3D11_SUBRESOURCE_DATA data{pixels, 80, 0};
    D3D11_TEXTURE2D_DESC d{
        20, 3, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0};
    ID3D11Texture2D *staging = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&d, &data, &staging), S_OK);
    keep(staging);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    EXPECT_EQ(mapped.RowPitch, 256u);
    EXPECT_EQ(mapped.DepthPitch, 3u * 256u);
    // Source rows are 80 bytes apart and mapped rows 256. Just the 80 pixel bytes are compared, as
    // the padding has no defined contents.
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(std::memcmp(static_cast<std::uint8_t *>(mapped.pData) + row * 256, pixels + row * 80, 80), 0);
    // A second map of the same resource is refused until Unmap.
    D3D11_MAPPED_SUBRESOURCE again{};
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
    EXPECT_EQ(again.pData, nullptr);
    context->Unmap(staging, 0);

    // Writing is refused without write access; a DEFAULT texture cannot be read.
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_WRITE, 0, &again), E_INVALIDARG);
    // Made without CPU access, so it has to be copied to a staging texture before it can be read,
    // as the next test does.
    ID3D11Texture2D *gpu = texture(4, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    EXPECT_EQ(context->Map(gpu, 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
}

TEST_F(Transfers, read_back_through_a_staging_copy_of_a_cleared_target)
{
    ID3D11Texture2D *target = texture(8, 8, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_RENDER_TARGET);
    const float colour[4] = {1, 0, 0, 1};
    context->ClearRenderTargetView(target_view(target, DXGI_FORMAT_R8G8B8A8_UNORM), colour);
    D3D11_TEXTURE2D_DESC d{
        8, 8, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, {1, 0}, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0};
    ID3D11Texture2D *staging = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &staging), S_OK);
    keep(staging);
    // A null box copies the whole subresource.
    context->CopySubresourceRegion(staging, 0, 0, 0, 0, target, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    // Here the pitch alignment is left alone, so rows are tight: 8 * 4 = 32. The copy of 256 bytes
    // below is 8 such rows and depends on this.
    EXPECT_EQ(mapped.RowPitch, 32u);
    // Copied out before Unmap, because the mapped pointer may not be used afterwards.
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t *>(mapped.pData),
                                    static_cast<std::uint8_t *>(mapped.pData) + 256);
    context->Unmap(staging, 0);
    EXPECT_TRUE(all_elements(bytes, {255, 0, 0, 255}));
}

TEST_F(Transfers, write_discard_hands_out_fresh_memory_and_no_overwrite_keeps_it)
{
    // Strict mode fills discarded memory with a pattern, which makes visible whether a map gave
    // fresh memory or the old bytes.
    probe.cpu->settings().strict = true;
    const D3D11_BUFFER_DESC d{64, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *ring = nullptr;
    ASSERT_EQ(device->CreateBuffer(&d, nullptr, &ring), S_OK);
    keep(ring);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(ring, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    EXPECT_EQ(mapped.RowPitch, 64u);
    EXPECT_TRUE(all_elements(
        {static_cast<std::uint8_t *>(mapped.pData), static_cast<std::uint8_t *>(mapped.pData) + 64}, {0xCD}));
    // Fills the first half alone, so the next map can show that these bytes survive while the
    // second half is written.
    std::memset(mapped.pData, 0x11, 32);
    context->Unmap(ring, 0);

    ASSERT_EQ(context->Map(ring, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped), S_OK);
    auto *bytes = static_cast<std::uint8_t *>(mapped.pData);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[31], 0x11);
    // Adds the second half without touching the first, as NO_OVERWRITE requires. The read below
    // must find both halves.
    std::memset(bytes + 32, 0x22, 32);
    context->Unmap(ring, 0);
    std::vector<std::uint8_t> expected(64, 0x11);
    std::memset(&expected[32], 0x22, 32);
    EXPECT_EQ(probe.read(ring, 0), expected);

    // Nothing is written during this map, so the buffer must hold the pattern throughout and none
    // of the 0x11 or 0x22 bytes.
    ASSERT_EQ(context->Map(ring, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    context->Unmap(ring, 0);
    EXPECT_TRUE(all_elements(probe.read(ring, 0), {0xCD}));

    // A constant buffer takes DISCARD only, below feature level 11_1.
    const D3D11_BUFFER_DESC cd{64, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *constants = nullptr;
    ASSERT_EQ(device->CreateBuffer(&cd, nullptr, &constants), S_OK);
    keep(constants);
    EXPECT_EQ(context->Map(constants, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped), E_INVALIDARG);
}

// Non-strict maps of dynamic vertex buffers take Map's short path, strict ones and other binds the full rules: both
// must answer alike.
TEST_F(Transfers, dynamic_buffer_maps_follow_the_same_rules_on_every_path)
{
    struct Case {
        const char *name;
        bool strict;
        UINT bind;
    };
    for (const Case &c : {Case{"vertex buffer", false, D3D11_BIND_VERTEX_BUFFER},
                          Case{"index buffer, strict", true, D3D11_BIND_INDEX_BUFFER},
                          Case{"shader-resource buffer", false, D3D11_BIND_SHADER_RESOURCE}}) {
        SCOPED_TRACE(c.name);
        // Set again in each pass because all cases share one probe, and the strict case would
        // otherwise affect the one after it.
        probe.cpu->settings().strict = c.strict;
        const D3D11_BUFFER_DESC d{48, D3D11_USAGE_DYNAMIC, c.bind, D3D11_CPU_ACCESS_WRITE, 0, 0};
        ID3D11Buffer *buffer = nullptr;
        ASSERT_EQ(device->CreateBuffer(&d, nullptr, &buffer), S_OK);
        keep(buffer);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        EXPECT_EQ(mapped.RowPitch, 48u);
        EXPECT_EQ(mapped.DepthPitch, 48u);
        // All 48 bytes are written, since without strict mode nothing may be assumed about what a
        // discard hands out.
        std::memset(mapped.pData, 0x5A, 48);
        // A second map before the Unmap is refused and hands out nothing.
        D3D11_MAPPED_SUBRESOURCE again{};
        EXPECT_EQ(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &again), E_INVALIDARG);
        EXPECT_EQ(again.pData, nullptr);
        // Unmapping another subresource is ignored and leaves the map open.
        const std::uint64_t ignored = probe.cpu->ignored_calls();
        context->Unmap(buffer, 1);
        EXPECT_EQ(probe.cpu->ignored_calls(), ignored + 1);
        // The first Unmap closes the map; the second finds nothing open and is ignored. With the
        // wrong subresource above, that makes two ignored calls.
        context->Unmap(buffer, 0);
        context->Unmap(buffer, 0);
        EXPECT_EQ(probe.cpu->ignored_calls(), ignored + 2);
        EXPECT_TRUE(all_elements(probe.read(buffer, 0), {0x5A}));

        // NO_OVERWRITE keeps the bytes, except where the bind needs feature level 11_1.
        const HRESULT keep_result = context->Map(buffer, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped);
        // Refused, so nothing is mapped, and the rest of the loop, which starts from an open map,
        // does not apply.
        if (c.bind == D3D11_BIND_SHADER_RESOURCE) {
            EXPECT_EQ(keep_result, E_INVALIDARG);
            continue;
        }
        ASSERT_EQ(keep_result, S_OK);
        // Byte 47 is the last of the buffer, so the whole range was kept up to its end.
        EXPECT_EQ(static_cast<std::uint8_t *>(mapped.pData)[47], 0x5A);
        // Map on a subresource the buffer does not have, or a map type it does not allow, is refused.
        context->Unmap(buffer, 0);
        // The buffer is unmapped by now, so these refusals come from the bad subresource, map type
        // or null pointer and not from a map still open.
        EXPECT_EQ(context->Map(buffer, 1, D3D11_MAP_WRITE_DISCARD, 0, &again), E_INVALIDARG);
        EXPECT_EQ(context->Map(buffer, 0, D3D11_MAP_READ, 0, &again), E_INVALIDARG);
        EXPECT_EQ(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, nullptr), E_INVALIDARG);
    }
}

TEST_F(Transfers, generate_mips_box_filters_mip_1)
{
    // 4x2 pixels, 2 mips; mip 1 is 2x1. Values picked so no average is a tie.
    const std::uint8_t mip0[2][4][4] = {
        {{0, 10, 200, 255}, {4, 20, 100, 255}, {255, 0, 1, 0}, {255, 0, 2, 0}},
        {{8, 30, 0, 255}, {1, 40, 51, 255}, {255, 0, 3, 0}, {254, 0, 5, 0}},
    };
    // Mip 1 starts out with the first 8 bytes of mip 0, which differ from the expected averages.
    // The test cannot pass unless GenerateMips overwrites it.
    D3D11_SUBRESOURCE_DATA data[2] = {{mip0, 16, 0}, {mip0, 8, 0}};
    ID3D11Texture2D *t =
        texture(4, 2, 2, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                D3D11_RESOURCE_MISC_GENERATE_MIPS, data);
    D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
    sd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    // Most detailed mip 0 and two levels: the view has to cover both the source and the mip to be
    // filled.
    sd.Texture2D = {0, 2};
    ID3D11ShaderResourceView *v = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(t, &sd, &v), S_OK);
    keep(v);
    context->GenerateMips(v);
    // Rounded averages of each 2x2 block: (0+4+8+1)/4 = 3.25 -> 3, (10+20+30+40)/4 = 25, (200+100+0+51)/4 = 87.75
    // -> 88, 255; (255+255+255+254)/4 = 254.75 -> 255, 0, (1+2+3+5)/4 = 2.75 -> 3, 0.
    const std::vector<std::uint8_t> expected = {3, 25, 88, 255, 255, 0, 3, 0};
    EXPECT_EQ(probe.read(t, 1), expected);
}

TEST_F(Transfers, a_copy_of_a_cleared_resource_keeps_the_cleared_value)
{
    ID3D11Texture2D *a = texture(4, 4, 1, 1, DXGI_FORMAT_R32_TYPELESS, D3D11_BIND_RENDER_TARGET);
    // Same 32 bits per pixel but a float format, to show that the copy moves bits and does not
    // convert values.
    ID3D11Texture2D *b = texture(4, 4, 1, 1, DXGI_FORMAT_R32_FLOAT, 0);
    // Through the UINT view 2.0 is stored as the integer 2, not as the float bits 0x40000000. The
    // copy must deliver those stored bits, even though its own format is float.
    const float colour[4] = {2.0f, 0, 0, 0};
    context->ClearRenderTargetView(target_view(a, DXGI_FORMAT_R32_UINT), colour);
    context->CopyResource(b, a);
    EXPECT_TRUE(all_elements(probe.read(b, 0), le32(2)));
}

} // namespace
} // namespace ironfern::test
