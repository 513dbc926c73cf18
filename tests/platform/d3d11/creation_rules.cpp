// Every creation rule the engine's descriptions can break refuses with the API's code, a null out pointer and one
// more counted refusal; the descriptions the engine makes pass and show in the live report until released.
#include "support/cpu_device_probe.h"

#include <functional>

namespace ironfern::test {
namespace {

// Fills a description with one sample and DEFAULT usage. CPUAccessFlags and MiscFlags stay zero
// from the value-initialisation, so a test that needs them sets them on the result. A mips
// argument of 0 asks the API for the full chain down to 1x1.
D3D11_TEXTURE2D_DESC texture2d(UINT w, UINT h, UINT mips, UINT slices, DXGI_FORMAT format, UINT binds)
{
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = mips;
    d.ArraySize = slices;
    d.Format = format;
    d.SampleDesc = {1, 0};
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = binds;
    return d;
}

// The braces fill D3D11_BUFFER_DESC by position: ByteWidth, Usage, BindFlags, CPUAccessFlags,
// MiscFlags, StructureByteStride. Keep the parameters in that order, since five of the six are
// plain UINTs and the compiler would not notice a swap among them.
D3D11_BUFFER_DESC buffer(UINT bytes, D3D11_USAGE usage, UINT binds, UINT cpu = 0, UINT misc = 0, UINT stride = 0)
{
    return {bytes, usage, binds, cpu, misc, stride};
}

// GoogleTest builds a new fixture for each test, so each TEST_F here starts with its own probe and
// its own counters.
struct Fixture : ::testing::Test {
    CpuDeviceProbe probe;
    // Borrowed from the probe, without a reference of its own. It has to be declared after probe,
    // because members are initialised in declaration order and this one reads probe.device.
    ID3D11Device *device = probe.device;

    // Hands the caller the one reference that the creation gave. A failure is recorded with
    // EXPECT, which does not stop the test, and then comes back as null.
    ID3D11Texture2D *make2d(const D3D11_TEXTURE2D_DESC &d)
    {
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK);
        return t;
    }
    // The buffer counterpart of make2d, with the same ownership: the caller releases the result,
    // or passes it to something that will.
    ID3D11Buffer *make_buffer(const D3D11_BUFFER_DESC &d)
    {
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
        return b;
    }
};

// A refused call: runs `create` with an out pointer that holds garbage and reports what came out.
struct Outcome {
    HRESULT result;
    bool out_nulled;
};

// Each rule becomes a closure in a table, and one loop at the end runs them all with the same
// checks. A new rule therefore needs just a row. The helper lambdas build the closures, and
// nothing in the table is created before the loop calls it.
TEST_F(Fixture, each_creation_rule_refuses_with_its_code)
{
    // Typeless with one mip and one slice, bound for shader and render-target use. The view cases
    // then fail on the view's own description: a format outside the family, a second mip, a cube
    // dimension, or no description to give the typeless texels a format.
    ID3D11Texture2D *rgba = make2d(
        texture2d(16, 16, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET));
    // Two mips and two slices, so slice 2 is the first one outside. It has no render-target bind,
    // which is what the case of a view without the bind relies on.
    ID3D11Texture2D *depth = make2d(
        texture2d(16, 16, 2, 2, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DEPTH_STENCIL));
    // Without a shader-resource bind, so a shader view of it has to be refused even when the
    // element range fits its 64 bytes.
    ID3D11Buffer *vertices = make_buffer(buffer(64, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER));
    // 64 bytes are 16 elements of R32_FLOAT, numbered 0 to 15, which is the bound that the buffer
    // view case steps over.
    ID3D11Buffer *typed = make_buffer(buffer(64, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE));
    // A non-null initial-data pointer whose pSysMem is null, as opposed to passing no initial data
    // at all. The closure that uses it captures its address, so it has to live until the loop has
    // run.
    const D3D11_SUBRESOURCE_DATA no_memory{nullptr, 4, 0};

    // Returns the code; writes through a poisoned out pointer so a missing null shows.
    auto tex = [&](D3D11_TEXTURE2D_DESC d, const D3D11_SUBRESOURCE_DATA *data = nullptr) {
        // Captures by value because d is a parameter of the enclosing lambda and is gone by the
        // time the loop calls this. The data pointer is copied too, but not what it points to.
        return [=, this]() -> Outcome {
            // An arbitrary non-null address that is compared with null and not dereferenced. If it
            // started as null, a creation that leaves the out pointer untouched would look the
            // same as one that clears it.
            auto *out = reinterpret_cast<ID3D11Texture2D *>(std::uintptr_t(0x1234));
            const HRESULT hr = device->CreateTexture2D(&d, data, &out);
            return {hr, out == nullptr};
        };
    };
    auto buf = [&](D3D11_BUFFER_DESC d, const D3D11_SUBRESOURCE_DATA *data = nullptr) {
        return [=, this]() -> Outcome {
            auto *out = reinterpret_cast<ID3D11Buffer *>(std::uintptr_t(0x1234));
            const HRESULT hr = device->CreateBuffer(&d, data, &out);
            return {hr, out == nullptr};
        };
    };
    // The resource pointer is captured without a reference, so the resources named in the table
    // have to stay alive until the loop is done.
    auto srv = [&](ID3D11Resource *r, D3D11_SHADER_RESOURCE_VIEW_DESC d) {
        return [=, this]() -> Outcome {
            auto *out = reinterpret_cast<ID3D11ShaderResourceView *>(std::uintptr_t(0x1234));
            const HRESULT hr = device->CreateShaderResourceView(r, &d, &out);
            return {hr, out == nullptr};
        };
    };
    // Takes a pointer where the other view helpers take a value, because a null description is
    // itself one of the inputs under test.
    auto rtv = [&](ID3D11Resource *r, const D3D11_RENDER_TARGET_VIEW_DESC *d) {
        // The description is copied into the closure and the flag remembers whether there was one.
        // Capturing d alone would leave a pointer that may be stale when the loop runs.
        D3D11_RENDER_TARGET_VIEW_DESC copy = d ? *d : D3D11_RENDER_TARGET_VIEW_DESC{};
        const bool have = d != nullptr;
        return [=, this]() -> Outcome {
            auto *out = reinterpret_cast<ID3D11RenderTargetView *>(std::uintptr_t(0x1234));
            const HRESULT hr = device->CreateRenderTargetView(r, have ? &copy : nullptr, &out);
            return {hr, out == nullptr};
        };
    };
    // The description is taken by value, so the depth cases adjust a copy of dsv2d and leave the
    // base as it was for the next row.
    auto dsv = [&](ID3D11Resource *r, D3D11_DEPTH_STENCIL_VIEW_DESC d) {
        return [=, this]() -> Outcome {
            auto *out = reinterpret_cast<ID3D11DepthStencilView *>(std::uintptr_t(0x1234));
            const HRESULT hr = device->CreateDepthStencilView(r, &d, &out);
            return {hr, out == nullptr};
        };
    };
    // Applies a change to a copy of the description and returns it. As d is passed by value, a row
    // built from plain does not affect the rows after it.
    auto with = [](D3D11_TEXTURE2D_DESC d, auto change) {
        change(d);
        return d;
    };
    // The base for the single-change texture cases. Its 64x64 size allows seven mips (64, 32, 16,
    // 8, 4, 2, 1), so asking for 8 is one too many, while the 2 mips used in other rows fit the
    // chain and leave the usage or the sample count as the reason for refusal.
    const D3D11_TEXTURE2D_DESC plain =
        texture2d(64, 64, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_SHADER_RESOURCE);
    D3D11_SHADER_RESOURCE_VIEW_DESC srv2d{};
    srv2d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    srv2d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    // MostDetailedMip 0 and MipLevels 1, which is exactly what rgba has. The rows below each
    // change one part of this.
    srv2d.Texture2D = {0, 1};
    D3D11_DEPTH_STENCIL_VIEW_DESC dsv2d{};
    dsv2d.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    // The array dimension is used so that a row can name a slice, which the plain TEXTURE2D
    // dimension has no field for.
    dsv2d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2DARRAY;
    // MipSlice 0, FirstArraySlice 0, ArraySize 1.
    dsv2d.Texture2DArray = {0, 0, 1};

    struct Case {
        const char *rule;
        // The helpers return closures of different types; std::function gives them one type, so a
        // single array can hold them beside the hand-written volume case.
        std::function<Outcome()> create;
        HRESULT expected;
    };
    // Each row aims to break one rule. The constant buffer of 40 bytes is 2 * 16 + 8, so it fails
    // on alignment, while 65536 + 16 is a multiple of 16 and fails on size alone. The structured
    // buffer of 10 bytes holds two strides of 4 with 2 bytes left over.
    const Case cases[] = {
        // Formats unfit for the bind flags.
        {"colour format bound as depth-stencil",
         tex(texture2d(16, 16, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_DEPTH_STENCIL)), E_INVALIDARG},
        {"typed depth format bound as shader resource",
         tex(texture2d(16, 16, 1, 1, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_SHADER_RESOURCE)), E_INVALIDARG},
        {"block-compressed render target",
         tex(texture2d(16, 16, 1, 1, DXGI_FORMAT_BC1_TYPELESS, D3D11_BIND_RENDER_TARGET)), E_INVALIDARG},
        {"format UNKNOWN", tex(texture2d(16, 16, 1, 1, DXGI_FORMAT_UNKNOWN, D3D11_BIND_SHADER_RESOURCE)), E_INVALIDARG},
        {"depth-stencil and render target together",
         tex(texture2d(16, 16, 1, 1, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_RENDER_TARGET)),
         E_INVALIDARG},
        // Usage and CPU access.
        {"DEFAULT with CPU access", tex(with(plain, [](auto &d) { d.CPUAccessFlags = D3D11_CPU_ACCESS_READ; })),
         E_INVALIDARG},
        {"STAGING with bind flags",
         tex(with(plain,
                  [](auto &d) {
                      // CPU access is granted here, which staging needs, so the shader-resource
                      // bind inherited from plain is what remains to be refused.
                      d.Usage = D3D11_USAGE_STAGING;
                      d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
                  })),
         E_INVALIDARG},
        {"STAGING without CPU access",
         tex(with(plain,
                  [](auto &d) {
                      // The mirror of the case above: the bind flags are cleared as staging
                      // requires, and the CPU access that staging also requires is left at zero.
                      d.Usage = D3D11_USAGE_STAGING;
                      d.BindFlags = 0;
                  })),
         E_INVALIDARG},
        {"DYNAMIC with read access",
         buf(buffer(64, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_READ)), E_INVALIDARG},
        {"DYNAMIC texture with mips",
         tex(with(plain,
                  [](auto &d) {
                      // Write access is what a dynamic resource must have, so it is set here and
                      // the second mip is left as the broken rule.
                      d.Usage = D3D11_USAGE_DYNAMIC;
                      d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
                      d.MipLevels = 2;
                  })),
         E_INVALIDARG},
        {"IMMUTABLE without data", buf(buffer(64, D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER)), E_INVALIDARG},
        {"initial data without memory",
         tex(texture2d(1, 1, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE), &no_memory), E_INVALIDARG},
        // Constant buffers.
        {"constant buffer size not a multiple of 16",
         buf(buffer(40, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE)), E_INVALIDARG},
        {"constant buffer above 64 KiB",
         buf(buffer(65536 + 16, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE)),
         E_INVALIDARG},
        {"constant buffer with another bind flag",
         buf(buffer(64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_SHADER_RESOURCE)), E_INVALIDARG},
        {"buffer of 0 bytes", buf(buffer(0, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER)), E_INVALIDARG},
        {"structured size not a multiple of the stride",
         buf(buffer(10, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, 4)),
         E_INVALIDARG},
        // Mip chains, cubes, GENERATE_MIPS, samples, limits.
        {"more mips than the chain", tex(with(plain, [](auto &d) { d.MipLevels = 8; })), E_INVALIDARG},
        {"cube of 5 slices",
         tex(with(plain,
                  [](auto &d) {
                      // A cube needs its slices in groups of six, one for each face.
                      d.ArraySize = 5;
                      d.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE;
                  })),
         E_INVALIDARG},
        {"cube with oblong faces",
         tex(with(plain,
                  [](auto &d) {
                      // Six slices satisfy the face count, so the 64x32 face is what breaks the
                      // cube rule.
                      d.Height = 32;
                      d.ArraySize = 6;
                      d.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE;
                  })),
         E_INVALIDARG},
        {"GENERATE_MIPS without a render-target bind",
         tex(with(plain, [](auto &d) { d.MiscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS; })), E_INVALIDARG},
        {"sample count 3",
         tex(with(plain,
                  [](auto &d) {
                      d.SampleDesc = {3, 0};
                  })),
         E_INVALIDARG},
        {"multisampled with mips",
         tex(with(plain,
                  [](auto &d) {
                      // Four samples with quality 0 is a combination that the other test creates
                      // successfully, so the second mip is the cause here.
                      d.SampleDesc = {4, 0};
                      d.MipLevels = 2;
                  })),
         E_INVALIDARG},
        {"sample quality above the levels",
         tex(with(plain,
                  [](auto &d) {
                      // Quality has to be below the number of levels for the sample count. Level 0
                      // of 4 samples is accepted elsewhere in these tests; level 1 must not be.
                      d.SampleDesc = {4, 1};
                  })),
         E_INVALIDARG},
        {"width above 16384", tex(with(plain, [](auto &d) { d.Width = 16385; })), E_INVALIDARG},
        {"array above 2048 slices", tex(with(plain, [](auto &d) { d.ArraySize = 2049; })), E_INVALIDARG},
        {"zero height", tex(with(plain, [](auto &d) { d.Height = 0; })), E_INVALIDARG},
        // Views outside the family or the resource.
        {"view format outside the family",
         srv(rgba,
             [&] {
                 auto d = srv2d;
                 // R32_FLOAT has the same 32 bits per texel as the resource but belongs to another
                 // typeless family, so a check that compared sizes alone would let it through.
                 d.Format = DXGI_FORMAT_R32_FLOAT;
                 return d;
             }()),
         E_INVALIDARG},
        {"view mip range outside",
         srv(rgba,
             [&] {
                 auto d = srv2d;
                 // Mips 0 and 1 are asked of a texture that has just mip 0.
                 d.Texture2D = {0, 2};
                 return d;
             }()),
         E_INVALIDARG},
        {"cube view of a plain texture",
         srv(rgba,
             [&] {
                 auto d = srv2d;
                 d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
                 // The view description is a union, and ViewDimension tells the device which
                 // member to read. Both are changed together so that the description itself is
                 // well formed and the missing cube flag on rgba decides.
                 d.TextureCube = {0, 1};
                 return d;
             }()),
         E_INVALIDARG},
        {"view of a resource without the bind", rtv(depth, nullptr), E_INVALIDARG},
        {"view of a typeless resource without a description", rtv(rgba, nullptr), E_INVALIDARG},
        {"null resource", srv(nullptr, srv2d), E_INVALIDARG},
        {"depth view slice outside",
         dsv(depth,
             [&] {
                 auto d = dsv2d;
                 // One slice starting at slice 2, where the texture has slices 0 and 1.
                 d.Texture2DArray = {0, 2, 1};
                 return d;
             }()),
         E_INVALIDARG},
        {"depth view in a colour format",
         dsv(depth,
             [&] {
                 auto d = dsv2d;
                 // This format is in the same family as the depth texture, and a shader view may
                 // use it, but it is not a depth-stencil format. The family check alone is
                 // therefore not enough for depth views.
                 d.Format = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
                 return d;
             }()),
         E_INVALIDARG},
        {"buffer view past the end",
         srv(typed,
             [] {
                 D3D11_SHADER_RESOURCE_VIEW_DESC d{};
                 d.Format = DXGI_FORMAT_R32_FLOAT;
                 d.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
                 // Seven elements from element 10 end at element 16, one past the last element,
                 // 15, of the 64-byte buffer.
                 d.Buffer = {10, 7};
                 return d;
             }()),
         E_INVALIDARG},
        {"shader view of a vertex-only buffer",
         srv(vertices,
             [] {
                 D3D11_SHADER_RESOURCE_VIEW_DESC d{};
                 d.Format = DXGI_FORMAT_R32_FLOAT;
                 d.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
                 // Elements 0 to 3 lie well inside the 64 bytes, so the range cannot be what is
                 // refused.
                 d.Buffer = {0, 4};
                 return d;
             }()),
         E_INVALIDARG},
        // Memory: the API's resource-size limit (2048 MiB) before the budget, so a 4 GiB buffer is never zeroed.
        {"a buffer past the resource-size limit",
         buf(buffer(0xffffffffu, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER)), E_INVALIDARG},
        {"a buffer one byte past the resource-size limit",
         buf(buffer((2048u << 20) + 1, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE)), E_INVALIDARG},
        {"a texture past the resource-size limit",
         tex(texture2d(16384, 16384, 1, 8, DXGI_FORMAT_R32G32B32A32_FLOAT, D3D11_BIND_SHADER_RESOURCE)), E_INVALIDARG},
        {"a volume past the resource-size limit",
         [this]() -> Outcome {
             D3D11_TEXTURE3D_DESC d{};
             // Each edge is at the API's limit of 2048 for volumes, so the dimensions pass, but
             // 2048 * 2048 * 2048 texels of 4 bytes are 32 GiB. That product does not fit in 32
             // bits, so the size has to be computed in 64.
             d.Width = d.Height = d.Depth = 2048;
             d.MipLevels = 1;
             d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
             d.Usage = D3D11_USAGE_DEFAULT;
             d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
             auto *out = reinterpret_cast<ID3D11Texture3D *>(std::uintptr_t(0x1234));
             const HRESULT hr = device->CreateTexture3D(&d, nullptr, &out);
             return {hr, out == nullptr};
         },
         E_INVALIDARG},
        {"past the memory budget",
         tex(texture2d(8192, 8192, 1, 1, DXGI_FORMAT_R32G32B32A32_FLOAT, D3D11_BIND_SHADER_RESOURCE)), E_OUTOFMEMORY},
    };
    // Set after the four helper resources are made and before any closure runs. The last row needs
    // 8192 * 8192 * 16 bytes = 1 GiB, which is below the 2048 MiB resource limit but above these
    // 256 MiB, so it gets E_OUTOFMEMORY where the oversized rows get E_INVALIDARG.
    probe.cpu->settings().memory_budget = std::uint64_t(256) << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Both counts are taken anew for each row, so one row that fails its checks does not shift
        // the expectations of those after it.
        const std::uint64_t before = probe.cpu->refusals();
        const std::size_t reported = probe.problems.size();
        const Outcome outcome = c.create();
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_TRUE(outcome.out_nulled);
        EXPECT_EQ(probe.cpu->refusals(), before + 1);
        // Fatal, because the next line reads back() and an empty list has no last element. It also
        // pins one reported problem to one refusal, so a rule that reports twice fails here.
        ASSERT_EQ(probe.problems.size(), reported + 1);
        EXPECT_EQ(probe.problems.back().result, c.expected);
    }
    // The closures hold these as bare pointers, so the references are given up after the last row
    // has run.
    rgba->Release();
    depth->Release();
    vertices->Release();
    typed->Release();
}

// The descriptions the render device makes: textures (2D with mips, cube, volume), render targets with per-mip and
// per-slice views, depth targets, staging read-back textures, constant, vertex, index, ring, typed and structured
// buffers, a multisampled target and an event query.
TEST_F(Fixture, descriptions_the_engine_makes_pass_and_show_in_the_live_report_until_released)
{
    // One owned reference for each object, in creation order. IUnknown is enough because Release
    // is the one call made through this list.
    std::vector<IUnknown *> made;
    // Takes over the caller's reference. A null is recorded as a failure but not stored, so the
    // release loop at the end can call through each entry without checking.
    auto keep = [&](IUnknown *object) {
        EXPECT_NE(object, nullptr);
        if (object)
            made.push_back(object);
    };
    // Makes a shader view and keeps it. The slices argument matters for the array dimension; the
    // other dimensions take no slice count from here.
    auto view = [&](ID3D11Resource *r, DXGI_FORMAT format, D3D11_SRV_DIMENSION dimension, UINT mips, UINT slices) {
        D3D11_SHADER_RESOURCE_VIEW_DESC d{};
        d.Format = format;
        d.ViewDimension = dimension;
        // Texture2D, TextureCube and Texture3D share the layout {MostDetailedMip, MipLevels}
        // within the union, so one assignment serves all three. The other branch fills the array
        // member; for TEXTURE2DMS the API reads no fields there, so the values do not matter.
        if (dimension == D3D11_SRV_DIMENSION_TEXTURECUBE || dimension == D3D11_SRV_DIMENSION_TEXTURE3D ||
            dimension == D3D11_SRV_DIMENSION_TEXTURE2D)
            d.Texture2D = {0, mips};
        else
            d.Texture2DArray = {0, mips, 0, slices};
        ID3D11ShaderResourceView *v = nullptr;
        EXPECT_EQ(device->CreateShaderResourceView(r, &d, &v), S_OK);
        keep(v);
    };

    // A 4x4 format-0 texture with 3 mips: 64 + 16 + 4 bytes, linear and sRGB views.
    ID3D11Texture2D *colour = make2d(texture2d(4, 4, 3, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_SHADER_RESOURCE));
    keep(colour);
    // The texture is typeless, which is what lets the same bytes be viewed as linear here and as
    // sRGB on the next line.
    view(colour, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_SRV_DIMENSION_TEXTURE2D, 3, 1);
    view(colour, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, D3D11_SRV_DIMENSION_TEXTURE2D, 3, 1);
    // A 6-slice cube with 3 mips in BC1.
    auto cube_desc = texture2d(8, 8, 3, 6, DXGI_FORMAT_BC1_TYPELESS, D3D11_BIND_SHADER_RESOURCE);
    // The helper has no parameter for misc flags, so the cube flag is added before creation. The
    // faces are square and there are six, as the refused cube cases require.
    cube_desc.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE;
    ID3D11Texture2D *cube = make2d(cube_desc);
    keep(cube);
    view(cube, DXGI_FORMAT_BC1_UNORM_SRGB, D3D11_SRV_DIMENSION_TEXTURECUBE, 3, 6);
    // A 4x4x4 volume with 3 mips.
    D3D11_TEXTURE3D_DESC volume_desc{
        4, 4, 4, 3, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ID3D11Texture3D *volume = nullptr;
    EXPECT_EQ(device->CreateTexture3D(&volume_desc, nullptr, &volume), S_OK);
    keep(volume);
    view(volume, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_SRV_DIMENSION_TEXTURE3D, 3, 1);
    // A render target array with generated mips and per-(slice, mip) render-target views.
    auto target_desc = texture2d(32, 32, 2, 2, DXGI_FORMAT_R16G16B16A16_TYPELESS,
                                 D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS);
    // Allowed because the description carries both the shader-resource and the render-target bind;
    // the refusal test shows the flag failing with the shader bind alone.
    target_desc.MiscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
    ID3D11Texture2D *target = make2d(target_desc);
    keep(target);
    view(target, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D11_SRV_DIMENSION_TEXTURE2DARRAY, 2, 2);
    // Slices on the outside and mips on the inside give the order (0,0), (0,1), (1,0), (1,1) as
    // (slice, mip). The inspection further down finds one of these views by its index, so the
    // order matters.
    for (UINT slice = 0; slice < 2; ++slice)
        for (UINT mip = 0; mip < 2; ++mip) {
            D3D11_RENDER_TARGET_VIEW_DESC d{};
            d.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
            d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
            // MipSlice, FirstArraySlice, ArraySize: one slice of one mip for each view.
            d.Texture2DArray = {mip, slice, 1};
            ID3D11RenderTargetView *v = nullptr;
            EXPECT_EQ(device->CreateRenderTargetView(target, &d, &v), S_OK);
            keep(v);
        }
    D3D11_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    uav.ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2DARRAY;
    // Mip 0 with both slices in a single view.
    uav.Texture2DArray = {0, 0, 2};
    ID3D11UnorderedAccessView *target_uav = nullptr;
    EXPECT_EQ(device->CreateUnorderedAccessView(target, &uav, &target_uav), S_OK);
    keep(target_uav);
    // A depth target read as R24_UNORM_X8 and written as D24S8.
    ID3D11Texture2D *depth = make2d(
        texture2d(32, 32, 1, 1, DXGI_FORMAT_R24G8_TYPELESS, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DEPTH_STENCIL));
    keep(depth);
    view(depth, DXGI_FORMAT_R24_UNORM_X8_TYPELESS, D3D11_SRV_DIMENSION_TEXTURE2D, 1, 1);
    // Zero-initialised, so the view covers mip 0 and has no read-only flags.
    D3D11_DEPTH_STENCIL_VIEW_DESC dsv{};
    dsv.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    dsv.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ID3D11DepthStencilView *depth_view = nullptr;
    EXPECT_EQ(device->CreateDepthStencilView(depth, &dsv, &depth_view), S_OK);
    keep(depth_view);
    // A multisampled target with its TEXTURE2DMS views.
    auto ms_desc =
        texture2d(32, 32, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
    // Changed on the description before creation. The view made of it must then use the
    // TEXTURE2DMS dimension, since the sample count decides which dimension fits.
    ms_desc.SampleDesc = {4, 0};
    ID3D11Texture2D *ms = make2d(ms_desc);
    keep(ms);
    view(ms, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_SRV_DIMENSION_TEXTURE2DMS, 1, 1);
    // A staging texture for read-back.
    auto staging_desc = texture2d(32, 32, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, 0);
    // Staging goes with no bind flags, hence the 0 passed above, and with some CPU access, which
    // the next line grants.
    staging_desc.Usage = D3D11_USAGE_STAGING;
    staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
    keep(make2d(staging_desc));
    // Buffers: constant, vertex, index, rings, typed with views, structured target.
    keep(make_buffer(buffer(256, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE)));
    keep(make_buffer(buffer(4096, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_STREAM_OUTPUT)));
    keep(make_buffer(buffer(600, D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER)));
    // 1 << 16 is 65536 bytes. The 64 KiB limit of the refusal test applies to constant buffers,
    // and this one is bound for vertices.
    keep(make_buffer(buffer(1 << 16, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE)));
    ID3D11Buffer *typed =
        make_buffer(buffer(256, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS));
    keep(typed);
    D3D11_SHADER_RESOURCE_VIEW_DESC typed_srv{};
    typed_srv.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    typed_srv.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
    // Sixteen elements of 16 bytes cover the 256-byte buffer exactly.
    typed_srv.Buffer = {0, 16};
    ID3D11ShaderResourceView *typed_view = nullptr;
    EXPECT_EQ(device->CreateShaderResourceView(typed, &typed_srv, &typed_view), S_OK);
    keep(typed_view);
    // 4 * 64 * 64 = 16384 bytes with a stride of 4 make 4096 whole elements, as the structured
    // size rule demands.
    ID3D11Buffer *structured =
        make_buffer(buffer(4 * 64 * 64, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS,
                           0, D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, 4));
    keep(structured);
    ID3D11UnorderedAccessView *structured_uav = nullptr;
    // No description is needed: the stride of a structured buffer already defines its elements, so
    // the default view covers them all.
    EXPECT_EQ(device->CreateUnorderedAccessView(structured, nullptr, &structured_uav), S_OK);
    keep(structured_uav);
    D3D11_QUERY_DESC event{D3D11_QUERY_EVENT, 0};
    ID3D11Query *query = nullptr;
    EXPECT_EQ(device->CreateQuery(&event, &query), S_OK);
    keep(query);

    // Checked before the inspection starts, so a refusal among the creations above shows up by
    // itself and not just as a wrong count below.
    EXPECT_EQ(probe.cpu->refusals(), 0u);
    EXPECT_TRUE(probe.problems.empty());
    // Sizes: the 4x4x3-mip colour texture holds 84 bytes, the multisampled target four samples per pixel.
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::texture2d).live, 6u);
    // Two views of the colour texture and one each of the cube, the volume, the target array, the
    // depth target, the multisampled target and the typed buffer.
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::shader_resource_view).live, 8u);
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::render_target_view).live, 4u);
    // Taken while everything is still held. The searches below run over this copy of the lines.
    const std::vector<std::string> report = probe.live_report();
    // Searches for a part of a line, so the expectations need not spell out the rest of what a
    // report line contains.
    auto has = [&](const std::string &text) {
        for (const std::string &line : report)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    // The colour texture is the first object this test makes, and its three mips take 64 + 16 + 4
    // bytes.
    EXPECT_TRUE(has("live ID3D11Texture2D #1: 84 bytes"));
    EXPECT_TRUE(has("live ID3D11Texture3D"));
    EXPECT_TRUE(has("live ID3D11Query"));
    EXPECT_TRUE(has("live ID3D11DepthStencilView"));
    // The sum lists the six buffers in creation order and comes to 87128 bytes. Adding or resizing
    // a buffer above means changing it here.
    EXPECT_TRUE(has("ID3D11Buffer: 6 live, " + std::to_string(256 + 4096 + 600 + 65536 + 256 + 16384) + " bytes"));
    EXPECT_TRUE(has("ID3D11Texture2D: 6 live"));

    // The views as the inspection lists them.
    const auto views = probe.views();
    // Shader, render-target, unordered-access and depth-stencil views in that order, 15 together.
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(views.size(), 8u + 4u + 2u + 1u);
    // The list follows creation order across all kinds of view: 0 and 1 are the colour views, 2
    // the cube, 3 the volume, 4 the target array, and 5 to 8 its render-target views. Inserting a
    // view earlier in the test shifts these numbers.
    EXPECT_EQ(views[0].resource, colour);
    EXPECT_EQ(views[1].range.format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
    EXPECT_EQ(views[1].range.mip_count, 3u);
    // The render-target view of slice 1, mip 0 of the target array.
    EXPECT_EQ(views[7].description, "ID3D11RenderTargetView format 10 dimension 5 mips 0+1 slices 1+1");

    // Newest first, so each view gives up its reference before the resource it looks at is
    // released.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        (*it)->Release();
    // Goes through every kind, including those this test makes none of, so an object made
    // internally and left behind would show as well.
    for (int k = 0; k < int(CpuObjectKind::count); ++k) {
        EXPECT_EQ(probe.cpu->counters(CpuObjectKind(k)).live, 0u) << cpu_object_kind_name(CpuObjectKind(k));
        EXPECT_EQ(probe.cpu->counters(CpuObjectKind(k)).live_bytes, 0u);
    }
    // The peak has to outlast the releases: nothing is live any more, yet the highest count is
    // still six.
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::texture2d).peak, 6u);
    // rfind with position 0 matches at the start of the line alone, so this rejects lines that
    // begin with "live " and lets other report lines stand.
    for (const std::string &line : probe.live_report())
        EXPECT_EQ(line.rfind("live ", 0), std::string::npos) << line;
}

// The process-wide check at exit: a device whose last reference is gone leaves the list; one kept by an object
// it made stays, with that object in its report, until the object goes.
TEST(LiveCpuDevices, a_device_stays_listed_until_its_last_object_is_released)
{
    // The list is process-wide, so the test compares against the count it found instead of
    // assuming zero.
    const std::uint64_t before = live_cpu_devices();
    CpuDeviceProbe probe;
    EXPECT_EQ(live_cpu_devices(), before + 1);
    // The object that outlives the references to its device. It holds the device alive from here
    // to its own release.
    ID3D11Buffer *kept = nullptr;
    const D3D11_BUFFER_DESC desc = buffer(64, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER);
    ASSERT_EQ(probe.device->CreateBuffer(&desc, nullptr, &kept), S_OK);
    // The context goes first and then the device. Both pointers in the probe are set to null after
    // their release, because the probe itself lives on to the end of the test and would otherwise
    // keep stale ones.
    probe.context->Release();
    probe.context = nullptr;
    probe.device->Release();
    probe.device = nullptr;
    // No reference from this test is left on the device, so the one the buffer holds is what keeps
    // it listed.
    EXPECT_EQ(live_cpu_devices(), before + 1);
    // Cleared so that the lines checked next come from this report alone.
    probe.live_lines.clear();
    report_live_cpu_devices();
    ASSERT_FALSE(probe.live_lines.empty());
    EXPECT_EQ(probe.live_lines[0].rfind("live ID3D11Buffer #", 0), 0u) << probe.live_lines[0];
    // The last object goes and takes the device with it, which the next line sees as the count
    // returning to where it began.
    kept->Release();
    EXPECT_EQ(live_cpu_devices(), before);
    probe.live_lines.clear();
    report_live_cpu_devices();
    EXPECT_TRUE(probe.live_lines.empty());
}

// A view owns a reference to its resource, so releasing the creator's own reference first must not
// destroy the texture.
TEST_F(Fixture, a_view_keeps_its_resource_alive)
{
    ID3D11Texture2D *t = make2d(texture2d(8, 8, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE));
    ID3D11ShaderResourceView *v = nullptr;
    // A null description is accepted here because the texture has a fully typed format that the
    // view can take over; a typeless one has none to offer.
    ASSERT_EQ(device->CreateShaderResourceView(t, nullptr, &v), S_OK);
    t->Release();
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::texture2d).live, 1u);
    // GetResource adds a reference for the caller, which is why back is released on its own a few
    // lines down.
    ID3D11Resource *back = nullptr;
    v->GetResource(&back);
    // Comparing with t is still valid after its release, as the view has kept the object in
    // existence.
    EXPECT_EQ(back, static_cast<ID3D11Resource *>(t));
    back->Release();
    // Drops the last reference to the view and, through it, the last one to the texture.
    v->Release();
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::texture2d).live, 0u);
}

// Two kinds of injected failure: a chosen creation of one object kind, and then a chosen
// allocation within a single creation.
TEST_F(Fixture, the_nth_creation_of_a_kind_and_allocator_failures_refuse_without_leaks)
{
    // Counts buffer creations from here, so the first passes, the second fails and the third
    // passes again. The failure fires once and does not stick.
    probe.fail_nth_creation(CpuObjectKind::buffer, 2);
    // second starts as a non-null value, so the check below proves that the failed call cleared
    // it.
    ID3D11Buffer *first = nullptr, *second = reinterpret_cast<ID3D11Buffer *>(std::uintptr_t(1)), *third = nullptr;
    const auto desc = buffer(64, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER);
    EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &first), S_OK);
    EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &second), E_OUTOFMEMORY);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(device->CreateBuffer(&desc, nullptr, &third), S_OK);
    first->Release();
    third->Release();

    // Every allocation of a texture creation failing in turn: a refusal, never a leak or a crash.
    const auto tex = texture2d(16, 16, 0, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    // Moves the failing allocation one further each round. The first n beyond the number of
    // allocations the creation makes lets it succeed, and that ends the loop, so the test need not
    // know the number beforehand.
    for (std::uint64_t n = 1;; ++n) {
        probe.allocator().fail_nth(n);
        ID3D11Texture2D *t = nullptr;
        const HRESULT hr = device->CreateTexture2D(&tex, nullptr, &t);
        // Disarms the allocator at once, so a failure that this creation did not reach cannot hit
        // something later.
        probe.allocator().fail_nth(0);
        if (hr == S_OK) {
            t->Release();
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(t, nullptr);
        // Bounds the loop, which has no other end if the creation keeps failing. Round 10 has to
        // succeed, so the creation may make at most nine allocations.
        ASSERT_LT(n, 10u);
    }
    // Covers the failed attempts as well as the one that passed: each must have given back what it
    // had already counted.
    EXPECT_EQ(probe.cpu->live_bytes(), 0u);
}

TEST(CpuDeviceCreation, feature_level_cap_and_level_only_queries)
{
    // cpu_device_settings() yields the process-wide settings by reference, so this copy is needed
    // to put them back. Changes left in place would reach devices made by later tests.
    CpuDeviceSettings saved = cpu_device_settings();
    // Highest first, as the API takes the first level in the list that the device supports.
    const D3D_FEATURE_LEVEL asked[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                       D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3};
    D3D_FEATURE_LEVEL level{};
    // No out pointers for objects: only the level is reported, nothing is made.
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, asked, 5, D3D11_SDK_VERSION, nullptr,
                                &level, nullptr),
              S_FALSE);
    // 11_1 stands first in the list but is passed over, and 11_0 is the next entry.
    EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
    // With the cap at 10_0 the entries 11_1, 11_0 and 10_1 are skipped and the fourth is chosen.
    cpu_device_settings().level_cap = D3D_FEATURE_LEVEL_10_0;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, asked, 5, D3D11_SDK_VERSION, nullptr,
                                &level, nullptr),
              S_FALSE);
    EXPECT_EQ(level, D3D_FEATURE_LEVEL_10_0);
    // The lowest level asked for is 9_3, which is above this cap, so no entry is left to choose.
    cpu_device_settings().level_cap = D3D_FEATURE_LEVEL_9_1;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, asked, 5, D3D11_SDK_VERSION, nullptr,
                                &level, nullptr),
              DXGI_ERROR_UNSUPPORTED);
    // The version argument is the literal 6 in place of D3D11_SDK_VERSION, and a mismatch is an
    // invalid argument, not an unsupported device.
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, asked, 5, 6, nullptr, &level, nullptr),
              E_INVALIDARG);
    cpu_device_settings() = saved;

    // Below the debug flag there is no debug interface.
    TestAllocator allocator;
    // Points the shared settings at a local object, so they have to be restored before the
    // allocator goes out of scope.
    cpu_device_settings().allocator = &allocator;
    ID3D11Device *device = nullptr;
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, asked, 5, D3D11_SDK_VERSION, &device,
                                &level, nullptr),
              S_OK);
    // The device exists by now, so the shared settings can return to normal while it is still in
    // use.
    cpu_device_settings() = saved;
    // Non-null at the start, so the failed query has to clear it for the next check to pass.
    ID3D11Debug *debug = reinterpret_cast<ID3D11Debug *>(std::uintptr_t(1));
    EXPECT_EQ(device->QueryInterface(&debug), E_NOINTERFACE);
    EXPECT_EQ(debug, nullptr);
    EXPECT_EQ(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
    device->Release();
    EXPECT_EQ(allocator.live_blocks(), 0u);

    // Out of memory while the device, its context or its debug interface is made: E_OUTOFMEMORY, nothing left.
    cpu_device_settings().allocator = &allocator;
    // One round for each of the three objects named above. The debug flag in the call is what
    // brings the third into being; without it the last round would have nothing to fail.
    for (std::uint64_t n = 1; n <= 3; ++n) {
        allocator.fail_nth(n);
        ID3D11DeviceContext *context = nullptr;
        EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_DEBUG, nullptr, 0,
                                    D3D11_SDK_VERSION, &device, &level, &context),
                  E_OUTOFMEMORY)
            << n;
        // In the first round the variable still holds the pointer released earlier, so this check
        // shows that the failed call writes null and does not just leave the variable alone.
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
    // Disarms the allocator before the settings are put back.
    allocator.fail_nth(0);
    cpu_device_settings() = saved;
}

} // namespace
} // namespace ironfern::test
