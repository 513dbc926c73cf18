// One-dimensional textures and arrays: their creation rules, the views they take (made without a description, they
// cover the whole texture with a one-dimensional view) and the refusals of views of the wrong dimension.
#include "support/cpu_device_probe.h"

namespace ironfern::test {
namespace {

// The bind flags come before the usage, unlike in the structure, so that plain DEFAULT textures
// can leave out the last three arguments. A mip count of 0 asks for the full chain.
D3D11_TEXTURE1D_DESC line(UINT width, UINT mips, UINT slices, DXGI_FORMAT format, UINT binds,
                          D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu = 0, UINT misc = 0)
{
    return {width, mips, slices, format, usage, binds, cpu, misc};
}

TEST(OneDimensionalTextures, creation_follows_the_texture_rules_in_one_dimension)
{
    CpuDeviceProbe probe;
    struct Case {
        const char *what;
        D3D11_TEXTURE1D_DESC desc;
        HRESULT expected;
    };
    // A width of 16 gives the chain 16, 8, 4, 2, 1, which is five mips, so asking for six is
    // refused. 16385 is one above the 16384 limit of feature level 11.0. The cube row has six
    // slices, so the slice count is not what rules it out, and the DYNAMIC row fails because such
    // a texture may have only one subresource.
    const Case cases[] = {
        {"full mip chain of an array", line(16, 0, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE), S_OK},
        {"depth line", line(64, 1, 1, DXGI_FORMAT_D16_UNORM, D3D11_BIND_DEPTH_STENCIL), S_OK},
        {"zero width", line(0, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE), E_INVALIDARG},
        {"zero slices", line(8, 1, 0, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE), E_INVALIDARG},
        {"wider than the level allows", line(16385, 1, 1, DXGI_FORMAT_R8_UNORM, 0), E_INVALIDARG},
        {"more mips than the chain", line(16, 6, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0), E_INVALIDARG},
        {"block-compressed", line(16, 1, 1, DXGI_FORMAT_BC1_UNORM, D3D11_BIND_SHADER_RESOURCE), E_INVALIDARG},
        {"a cube",
         line(6, 1, 6, DXGI_FORMAT_R8G8B8A8_UNORM, 0, D3D11_USAGE_DEFAULT, 0, D3D11_RESOURCE_MISC_TEXTURECUBE),
         E_INVALIDARG},
        {"a DYNAMIC array",
         line(8, 1, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DYNAMIC,
              D3D11_CPU_ACCESS_WRITE),
         E_INVALIDARG},
        {"mips generated without a render-target bind",
         line(8, 0, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, D3D11_USAGE_DEFAULT, 0,
              D3D11_RESOURCE_MISC_GENERATE_MIPS),
         E_INVALIDARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a non-null dummy that is never dereferenced, so the null check below proves
        // that a refused creation clears the pointer.
        auto *t = reinterpret_cast<ID3D11Texture1D *>(std::uintptr_t(0x1234));
        ASSERT_EQ(probe.device->CreateTexture1D(&c.desc, nullptr, &t), c.expected);
        // Without an out pointer the device only validates: S_FALSE for a good description, the
        // same error as before for a bad one. No texture is made, so there is nothing to release.
        EXPECT_EQ(probe.device->CreateTexture1D(&c.desc, nullptr, nullptr), c.expected == S_OK ? S_FALSE : c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        D3D11_TEXTURE1D_DESC made{};
        t->GetDesc(&made);
        // The fixed 5 holds because the only accepted row with a mip count of 0 is 16 wide. The
        // 8-wide row that also passes 0 is refused and never gets here. Another accepted row with
        // a full chain and a different width would need its own number.
        EXPECT_EQ(made.MipLevels, c.desc.MipLevels ? c.desc.MipLevels : 5u) << "a full chain is counted";
        D3D11_RESOURCE_DIMENSION dimension{};
        t->GetType(&dimension);
        EXPECT_EQ(dimension, D3D11_RESOURCE_DIMENSION_TEXTURE1D);
        t->Release();
    }
}

TEST(OneDimensionalTextures, views_take_one_dimensional_ranges_only)
{
    CpuDeviceProbe probe;
    // Sixteen wide with a full chain and four slices gives mips 0 to 4 and slices 0 to 3, the
    // limits that the ranges below probe. The typeless format leaves the typed format to each
    // view.
    const D3D11_TEXTURE1D_DESC array_desc =
        line(16, 0, 4, DXGI_FORMAT_R8G8B8A8_TYPELESS,
             D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS);
    // Typeless as well, so that a depth view can name D16 itself. It has one mip and two slices.
    const D3D11_TEXTURE1D_DESC depth_desc = line(16, 1, 2, DXGI_FORMAT_R16_TYPELESS, D3D11_BIND_DEPTH_STENCIL);
    ID3D11Texture1D *array = nullptr, *depth = nullptr;
    ASSERT_EQ(probe.device->CreateTexture1D(&array_desc, nullptr, &array), S_OK);
    ASSERT_EQ(probe.device->CreateTexture1D(&depth_desc, nullptr, &depth), S_OK);
    // As a flat texture of 16 by 1 it has the same extent as a line, so only its dimension stands
    // in the way of a one-dimensional view.
    const D3D11_TEXTURE2D_DESC flat_desc{
        16, 1, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ID3D11Texture2D *flat = nullptr;
    ASSERT_EQ(probe.device->CreateTexture2D(&flat_desc, nullptr, &flat), S_OK);

    // Fills the array member of the union whatever the dimension. The single 1D and 2D views keep
    // their first mip and mip count in the same first two places, so a and b reach them too, while
    // c and e, the first slice and slice count, matter only to array views. The view is released
    // at once and only the result is returned.
    auto srv = [&](ID3D11Resource *r, D3D11_SRV_DIMENSION dimension, UINT a, UINT b, UINT c, UINT e) {
        D3D11_SHADER_RESOURCE_VIEW_DESC d{};
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.ViewDimension = dimension;
        d.Texture1DArray = {a, b, c, e};
        ID3D11ShaderResourceView *v = nullptr;
        const HRESULT hr = probe.device->CreateShaderResourceView(r, &d, &v);
        if (v)
            v->Release();
        return hr;
    };
    // The mip comes first in each render-target variant used here, and the 2D array variant has
    // the same three fields as the 1D one, so one assignment serves them all.
    auto rtv = [&](D3D11_RTV_DIMENSION dimension, UINT mip, UINT first, UINT count) {
        D3D11_RENDER_TARGET_VIEW_DESC d{};
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.ViewDimension = dimension;
        d.Texture1DArray = {mip, first, count};
        ID3D11RenderTargetView *v = nullptr;
        const HRESULT hr = probe.device->CreateRenderTargetView(array, &d, &v);
        if (v)
            v->Release();
        return hr;
    };
    // The mip is fixed at 0 because the depth texture has no other.
    auto dsv = [&](D3D11_DSV_DIMENSION dimension, UINT first, UINT count) {
        D3D11_DEPTH_STENCIL_VIEW_DESC d{};
        d.Format = DXGI_FORMAT_D16_UNORM;
        d.ViewDimension = dimension;
        d.Texture1DArray = {0, first, count};
        ID3D11DepthStencilView *v = nullptr;
        const HRESULT hr = probe.device->CreateDepthStencilView(depth, &d, &v);
        if (v)
            v->Release();
        return hr;
    };
    // The 1D and 2D variants both consist of a single mip index, so setting the 1D member also
    // describes the 2D view.
    auto uav = [&](D3D11_UAV_DIMENSION dimension, UINT mip) {
        D3D11_UNORDERED_ACCESS_VIEW_DESC d{};
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.ViewDimension = dimension;
        d.Texture1D = {mip};
        ID3D11UnorderedAccessView *v = nullptr;
        const HRESULT hr = probe.device->CreateUnorderedAccessView(array, &d, &v);
        if (v)
            v->Release();
        return hr;
    };
    // Holds the result already obtained, not a description: the view calls run while the table
    // below is being built.
    struct Case {
        const char *what;
        HRESULT got, expected;
    };
    // A mip count of ~0u means all the rest, so starting at mip 1 of five covers 1 to 4. Slices 1
    // + 3 = 4 just fit the four slices, while 2 + 3 = 5 do not. Mip 4 is the last one, so a render
    // target on mip 5 is refused.
    const Case cases[] = {
        {"array view of mips 1..4, slices 1..3", srv(array, D3D11_SRV_DIMENSION_TEXTURE1DARRAY, 1, ~0u, 1, 3), S_OK},
        {"array view past the last slice", srv(array, D3D11_SRV_DIMENSION_TEXTURE1DARRAY, 0, 1, 2, 3), E_INVALIDARG},
        {"single view of the last mip", srv(array, D3D11_SRV_DIMENSION_TEXTURE1D, 4, 1, 0, 0), S_OK},
        {"two-dimensional view of a line", srv(array, D3D11_SRV_DIMENSION_TEXTURE2D, 0, 1, 0, 0), E_INVALIDARG},
        {"line view of a two-dimensional texture", srv(flat, D3D11_SRV_DIMENSION_TEXTURE1D, 0, 1, 0, 0), E_INVALIDARG},
        {"render target on slices 2..3 of mip 1", rtv(D3D11_RTV_DIMENSION_TEXTURE1DARRAY, 1, 2, 2), S_OK},
        {"render target past the chain", rtv(D3D11_RTV_DIMENSION_TEXTURE1D, 5, 0, 0), E_INVALIDARG},
        {"two-dimensional render target of a line", rtv(D3D11_RTV_DIMENSION_TEXTURE2DARRAY, 0, 0, 1), E_INVALIDARG},
        {"depth view of both slices", dsv(D3D11_DSV_DIMENSION_TEXTURE1DARRAY, 0, 2), S_OK},
        {"two-dimensional depth view of a line", dsv(D3D11_DSV_DIMENSION_TEXTURE2D, 0, 0), E_INVALIDARG},
        {"unordered access to mip 2", uav(D3D11_UAV_DIMENSION_TEXTURE1D, 2), S_OK},
        {"two-dimensional unordered access", uav(D3D11_UAV_DIMENSION_TEXTURE2D, 0), E_INVALIDARG},
    };
    // Uses EXPECT so that one wrong row neither hides the others nor skips the releases at the
    // end.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;

    // Without a description a view covers the whole line or array.
    D3D11_TEXTURE1D_DESC single_desc = array_desc;
    // A view made without a description takes the format of its texture, so the copied typeless
    // format has to become a typed one first.
    single_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    single_desc.ArraySize = 1;
    ID3D11Texture1D *single = nullptr;
    ASSERT_EQ(probe.device->CreateTexture1D(&single_desc, nullptr, &single), S_OK);
    ID3D11ShaderResourceView *whole = nullptr;
    ASSERT_EQ(probe.device->CreateShaderResourceView(single, nullptr, &whole), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC made{};
    whole->GetDesc(&made);
    // With one slice the default view is the plain 1D kind, not an array view.
    EXPECT_EQ(made.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE1D);
    // The view reports the real length of the chain, 16 down to 1 in five steps, although the
    // texture was requested with a mip count of 0.
    EXPECT_EQ(made.Texture1D.MipLevels, 5u);
    whole->Release();
    ID3D11DepthStencilView *depth_view = nullptr;
    ASSERT_EQ(probe.device->CreateDepthStencilView(depth, nullptr, &depth_view), E_INVALIDARG)
        << "a typeless resource needs a typed view";
    single->Release();
    flat->Release();
    depth->Release();
    array->Release();
}

} // namespace
} // namespace ironfern::test
