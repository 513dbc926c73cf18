// The copy cache: one copy per description whatever the handle, copies bounded by the executor's allowance, and a
// clear that releases every copy; the back buffer of a swap chain as a target, and copied as an ordinary one.
#include "d3d_target_bench.h"
#include "on_each_device.h"

#include "platform/d3d11/dxgi_settings.h"
#include "platform/window/headless_window_backend.h"

namespace ironfern::test {
namespace d3d_copy_cache_test {

// Asks for copies of render targets in two ways, straight from the cache and through the manager's
// render_target_copy, and checks the record returned, the remaining allowance and the CopyResource
// count. Lookup goes by description, so the cache test varies one field at a time, while the
// allowance test hands the same counter back in from request to request. SwapChainBench adds a
// window and a swap chain to the usual bench and has to take them down before the bench goes.
class D3DRenderTargetCopyCacheTest : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DRenderTargetCopyCacheTest);

TEST_P(D3DRenderTargetCopyCacheTest, descriptions_differing_only_in_handle_share_one_copy)
{
    TargetBench b;
    D3DRenderTargetCopyCache &cache = b.manager().copy_cache();
    RenderResource a = target_description(1, PIXEL_FORMAT_R8G8B8A8, 0, 32, 16, 1, 1);
    RenderResource same = target_description(9, PIXEL_FORMAT_R8G8B8A8, 0, 32, 16, 1, 1);
    same.creation_flags[1] = 8; // creation words are not compared
    RenderTargetRecord *first = cache.find_or_create(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.find_or_create(same), first);
    EXPECT_EQ(cache.size(), 1u);

    struct Case {
        const char *name;
        void (*change)(RenderResource &);
    };
    const Case differing[] = {
        {"format", [](RenderResource &d) { d.format = PIXEL_FORMAT_R16G16B16A16F; }},
        {"width", [](RenderResource &d) { d.width = 33; }},
        {"height", [](RenderResource &d) { d.height = 17; }},
        {"mips", [](RenderResource &d) { d.mip_levels = 2; }},
        {"samples", [](RenderResource &d) { d.sample_count = 4; }},
        {"the word after the image kind", [](RenderResource &d) { d.further = 1; }},
    };
    for (const Case &c : differing) {
        RenderResource d = a;
        c.change(d);
        EXPECT_NE(cache.find_or_create(d), first) << c.name;
    }
    // The first copy plus six variants. The loop compares each variant with the first copy alone;
    // this count also shows that no two variants share a record, which would leave 6.
    EXPECT_EQ(cache.size(), 7u);
    // A copy is made as its own target: cleared like any new one, and never through the handle table.
    ASSERT_TRUE(first->resource && first->resource->resource());
    EXPECT_EQ(b.manager().render_target(a.handle), nullptr);

    // At least one view for each of the 7 copies. No target was created through the manager here,
    // so the zeros after the clear speak for the cache alone.
    const u64 live_views = b.live(CpuObjectKind::render_target_view);
    EXPECT_GE(live_views, 7u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(b.live(CpuObjectKind::render_target_view), 0u);
    EXPECT_EQ(b.live(CpuObjectKind::texture2d), 0u);
}

TEST_P(D3DRenderTargetCopyCacheTest, the_allowance_bounds_the_copies_and_the_copy_holds_the_target)
{
    TargetBench b;
    RenderResource d = target_description(1, PIXEL_FORMAT_R8G8B8A8, 0, 4, 4, 1, 1);
    RenderTargetRecord *target = b.create(d);
    // 4 x 4 pixels of 4 bytes make 64 bytes, in rows of 16. The values run from 1 to 64 without a
    // repeat, so a copy that was merely cleared cannot compare equal.
    std::vector<u8> pixels(64);
    for (u32 i = 0; i < 64; ++i)
        pixels[i] = u8(i + 1);
    // Written after creation, because creating the target clears it.
    b.device->immediate_context()->UpdateSubresource(target->resource->resource(), 0, nullptr, pixels.data(), 16, 0);

    ID3D11DeviceContext *context = b.device->immediate_context();
    i32 allowance = 2;
    RenderTargetRecord *copy = b.manager().render_target_copy(context, allowance, d, *target);
    ASSERT_TRUE(copy && copy != target);
    EXPECT_EQ(b.read(copy->resource->resource(), 0), pixels);
    EXPECT_EQ(b.manager().render_target_copy(context, allowance, d, *target), copy);
    EXPECT_EQ(allowance, 0);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("CopyResource"), 2u);
    // The third request is answered with the cached copy and copies nothing.
    EXPECT_EQ(b.manager().render_target_copy(context, allowance, d, *target), copy);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("CopyResource"), 2u);
    // Has to stop at 0: one step further would be -1, which the next requests show to mean no
    // limit.
    EXPECT_EQ(allowance, 0);

    i32 unlimited = -1;
    for (int i = 0; i < 3; ++i)
        b.manager().render_target_copy(context, unlimited, d, *target);
    // -1 is not counted down, and each of the three requests copies again, taking the calls from 2
    // to 5.
    EXPECT_EQ(unlimited, -1);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("CopyResource"), 5u);

    // A copy that is neither a plain 2D texture nor a volume is answered unfilled, and still uses the allowance.
    RenderResource cube = target_description(2, PIXEL_FORMAT_R8G8B8A8, 2, 4, 4, 6, 1);
    RenderTargetRecord *cube_target = b.create(cube);
    i32 one = 1;
    RenderTargetRecord *cube_copy = b.manager().render_target_copy(context, one, cube, *cube_target);
    ASSERT_NE(cube_copy, nullptr);
    EXPECT_EQ(cube_copy->resource->kind(), ResourceObjectKind::cube);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("CopyResource"), 5u);
    EXPECT_EQ(one, 0);
}

struct SwapChainBench {
    SwapChainBench()
    {
        b = std::make_unique<TargetBench>(); // sets the DXGI settings anew
        // Has to follow the building of the bench, which resets these settings and would drop the
        // bridge.
        dxgi_settings().bridge = &windows;
        WindowDesc desc;
        desc.title = "targets";
        desc.rect = {0, 0, 96, 54};
        window = windows.create_window(desc);
        IDXGIFactory1 *factory = nullptr;
        EXPECT_EQ(create_render_factory(&factory, nullptr), S_OK); // of the device the environment names
        // Width and Height stay 0, for which DXGI takes the size of the output window, the 96 x 54
        // that the test expects.
        DXGI_SWAP_CHAIN_DESC d{};
        d.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc = {1, 0};
        d.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 2;
        d.OutputWindow = window;
        d.Windowed = 1;
        d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        EXPECT_EQ(factory->CreateSwapChain(b->device->device(), &d, &chain), S_OK);
        factory->Release();
    }
    ~SwapChainBench()
    {
        // Copies and chain go first, because the bench checks at its end that no device object is
        // left.
        b->manager().copy_cache().clear();
        if (chain)
            chain->Release();
        b.reset();
    }

    // Declaration order matters: members are destroyed from last to first, so the allocator
    // outlives the window backend built on it.
    TestAllocator window_memory{"windows"};
    HeadlessWindowBackend windows{window_memory};
    std::unique_ptr<TargetBench> b;
    NativeWindow window = 0;
    IDXGISwapChain *chain = nullptr;
};

TEST_P(D3DRenderTargetCopyCacheTest, a_back_buffer_takes_the_chain_size_and_its_copy_is_an_ordinary_2d_target)
{
    SwapChainBench s;
    TargetBench &b = *s.b;
    RenderResource back(HANDLE_BACK_BUFFER);
    back.handle = (HANDLE_BACK_BUFFER << 24) | 4;
    // An unknown format and 5 mips go in; create_swap_chain_target replaces them with R8G8B8A8 and
    // 1 mip.
    back.format = PIXEL_FORMAT_UNKNOWN;
    back.mip_levels = 5;
    b.manager().create_resource(&back, nullptr);
    // No swap chain is kept by the device yet, so the window's back buffer cannot be found: an empty record.
    RenderTargetRecord *none = b.manager().render_target(back.handle);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->live, 0);
    EXPECT_EQ(none->resource, nullptr);

    ASSERT_NE(s.chain, nullptr);
    // Fills the empty record in place and writes the chain's size and format back into the
    // description, which the copy request below then uses.
    b.manager().texture_creator().create_swap_chain_target(*none, back, s.chain);
    RenderTargetRecord &r = *none;
    ASSERT_TRUE(r.resource && r.resource->resource());
    EXPECT_EQ(r.live, 1);
    EXPECT_EQ(r.handle, back.handle);
    EXPECT_EQ(r.resource->kind(), ResourceObjectKind::buffer);
    EXPECT_EQ(back.width, 96u);
    EXPECT_EQ(back.height, 54u);
    EXPECT_EQ(back.layers, 1u);
    EXPECT_EQ(back.mip_levels, 1u);
    EXPECT_EQ(back.format, u32(PIXEL_FORMAT_R8G8B8A8));
    b.expect_views(r.resource, {"RTV 28/4 m0+1 s0+1", "SRV 28/4 m0+1 s0+1"});
    EXPECT_TRUE(r.srgb_render_target_views.empty());
    EXPECT_FALSE(r.srgb_view);

    i32 allowance = -1;
    RenderTargetRecord *copy = b.manager().render_target_copy(b.device->immediate_context(), allowance, back, r);
    ASSERT_TRUE(copy && copy->resource && copy->resource->resource());
    EXPECT_EQ(copy->resource->kind(), ResourceObjectKind::texture_2d);
    D3D11_TEXTURE2D_DESC td{};
    static_cast<ID3D11Texture2D *>(copy->resource->resource())->GetDesc(&td);
    EXPECT_EQ(td.Width, 96u);
    EXPECT_EQ(td.Height, 54u);
    // The copy's texture is typeless, so linear and sRGB views can both be made of it.
    // CopyResource accepts the pair because both formats belong to the same typeless group.
    EXPECT_EQ(td.Format, DXGI_FORMAT_R8G8B8A8_TYPELESS);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("CopyResource"), 1u);

    b.manager().release_resource(&back.handle);
    EXPECT_EQ(r.live, 0);
}

} // namespace d3d_copy_cache_test
} // namespace ironfern::test
