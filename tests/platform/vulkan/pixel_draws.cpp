// Draws on the Vulkan device (lavapipe in CI) read back pixel by pixel and compared with values the tests work out:
// coverage and the top-left rule, textures through point and linear samplers, depth and stencil tests, blending,
// scissors, instancing, a compute shader writing a buffer, draws recorded on deferred contexts, and updates and copies
// of buffers the draws read, made by the host or queued. The validation layer must stay silent throughout.
#include "compiled_shaders.h"
#include "device_pair.h"
#include "platform/vulkan/vulkan_draw_state.h"

#include <algorithm>
#include <cmath>

namespace ironfern::test {
namespace {

// The vertex shader takes positions in clip space and a texture coordinate; per-instance offsets in pixels come
// from a second stream.
const char *k_draw_vertex = R"(
cbuffer Frame : register(b0) { float2 pixel_size; float2 unused; float4 colour; };
struct Out { float4 position : SV_Position; float2 uv : TEXCOORD0; };
Out main(float3 position : POSITION, float2 uv : TEXCOORD0, float2 offset : OFFSET)
{
    Out o;
    o.position = float4(position.xy + offset * pixel_size * float2(2, -2), position.z, 1);
    o.uv = uv;
    return o;
}
)";

// Returns the constant colour for any covered pixel whose u is not negative. The vertices in these
// tests have u between 0 and 1, so a covered pixel gets exactly the colour set. The cbuffer must
// match FrameConstants byte for byte.
const char *k_flat_pixel = R"(
cbuffer Frame : register(b0) { float2 pixel_size; float2 unused; float4 colour; };
float4 main(float4 p : SV_Position, float2 uv : TEXCOORD0) : SV_Target { return uv.x >= 0 ? colour : 0; }
)";

// The texture sits in slot 3 and the sampler in slot 1, so binding code has to use these numbers.
// Slots that differ from 0 and from each other also show up a device that mixes up registers.
const char *k_texture_pixel = R"(
Texture2D albedo : register(t3);
SamplerState filter : register(s1);
float4 main(float4 p : SV_Position, float2 uv : TEXCOORD0) : SV_Target { return albedo.Sample(filter, uv); }
)";

// Five floats, 20 bytes: the position at offset 0 and the texture coordinate at 12, as the input
// layout in start() declares them.
struct Vertex {
    float x, y, z, u, v;
};

// Mirrors the shaders' cbuffer: 32 bytes, two 16-byte registers. HLSL does not let a float4
// straddle registers, so colour starts at 16, and the unused pair keeps the C++ struct in step
// with that.
struct FrameConstants {
    float pixel_size[2];
    float unused[2];
    float colour[4];
};

// A Vulkan device with a render target and the two shaders of a flat or textured draw bound.
struct DrawFixture {
    RenderDevice d;
    UINT width = 0, height = 0;
    ID3D11Texture2D *target = nullptr;
    ID3D11RenderTargetView *target_view = nullptr;
    ID3D11Buffer *constants = nullptr;
    // The validation count when the fixture began; the destructor compares against it.
    std::uint64_t messages = 0;

    // Builds everything a draw needs and binds it on the immediate context; tests then replace
    // single bindings. It returns false both when there is no driver, leaving d.device null, and
    // when an object could not be made, with the device present. The skip macro tells the two
    // apart by that pointer.
    bool start(UINT w, UINT h, const char *pixel_shader, UINT samples = 1)
    {
        std::string reason;
        if (!make_vulkan_device(d, &reason))
            return false;
        messages = vulkan_validation_messages();
        width = w;
        height = h;
        D3D11_TEXTURE2D_DESC desc{w,
                                  h,
                                  1,
                                  1,
                                  DXGI_FORMAT_R8G8B8A8_UNORM,
                                  {samples, 0},
                                  D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                                  0,
                                  0};
        EXPECT_EQ(d.device->CreateTexture2D(&desc, nullptr, &target), S_OK);
        d.keep(target);
        EXPECT_EQ(d.device->CreateRenderTargetView(target, nullptr, &target_view), S_OK);
        d.keep(target_view);
        // Alpha is zero too, so a pixel that no draw reached reads back as four zero bytes.
        const float black[4] = {0, 0, 0, 0};
        d.context->ClearRenderTargetView(target_view, black);
        d.context->OMSetRenderTargets(1, &target_view, nullptr);
        const D3D11_VIEWPORT viewport{0, 0, float(w), float(h), 0, 1};
        d.context->RSSetViewports(1, &viewport);
        d.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);

        const std::vector<std::uint8_t> vs = compiled_shader(k_draw_vertex, ShaderStage::vertex);
        const std::vector<std::uint8_t> ps = compiled_shader(pixel_shader, ShaderStage::pixel);
        ID3D11VertexShader *v = nullptr;
        ID3D11PixelShader *p = nullptr;
        EXPECT_EQ(d.device->CreateVertexShader(vs.data(), vs.size(), nullptr, &v), S_OK);
        EXPECT_EQ(d.device->CreatePixelShader(ps.data(), ps.size(), nullptr, &p), S_OK);
        d.context->VSSetShader(d.keep(v), nullptr, 0);
        d.context->PSSetShader(d.keep(p), nullptr, 0);
        // The first two elements step per vertex through slot 0. OFFSET advances once per instance
        // through slot 1, which is why a plain Draw also needs that stream bound.
        const D3D11_INPUT_ELEMENT_DESC elements[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"OFFSET", 0, DXGI_FORMAT_R32G32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1}};
        ID3D11InputLayout *layout = nullptr;
        EXPECT_EQ(d.device->CreateInputLayout(elements, 3, vs.data(), vs.size(), &layout), S_OK);
        d.context->IASetInputLayout(d.keep(layout));
        // One instance at no offset unless a test binds its own.
        const float zero_offset[2] = {0, 0};
        // The stride of 8 is one float pair. The buffer holds a single instance, so a test that
        // draws more has to bind a longer stream in slot 1.
        set_stream(1, buffer(sizeof zero_offset, D3D11_BIND_VERTEX_BUFFER, zero_offset), 8);

        // Dynamic, because set_colour() maps it with DISCARD before draws that were recorded
        // earlier have run.
        D3D11_BUFFER_DESC cb{
            sizeof(FrameConstants), D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
        EXPECT_EQ(d.device->CreateBuffer(&cb, nullptr, &constants), S_OK);
        d.keep(constants);
        d.context->VSSetConstantBuffers(0, 1, &constants);
        d.context->PSSetConstantBuffers(0, 1, &constants);
        // Has to follow the assignments of width, height and constants: it maps that buffer and
        // derives the pixel size from the target's.
        set_colour(1, 1, 1, 1);
        return target && target_view && v && p && layout && constants;
    }

    // Creates a buffer in default memory; a null data pointer creates it without initial bytes.
    // The fixture keeps the reference, so tests do not release the result.
    ID3D11Buffer *buffer(UINT size, UINT binds, const void *data)
    {
        D3D11_BUFFER_DESC desc{size, D3D11_USAGE_DEFAULT, binds, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA initial{data, 0, 0};
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(d.device->CreateBuffer(&desc, data ? &initial : nullptr, &b), S_OK);
        return d.keep(b);
    }

    void set_stream(UINT slot, ID3D11Buffer *b, UINT stride)
    {
        const UINT offset = 0;
        d.context->IASetVertexBuffers(slot, 1, &b, &stride, &offset);
    }

    // DISCARD leaves the old content undefined, so the whole structure is written each time, pixel
    // size included. Draws recorded before this call go on reading the colour they were recorded
    // with.
    void set_colour(float r, float g, float b, float a)
    {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(d.context->Map(constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        const FrameConstants c{{1.0f / float(width), 1.0f / float(height)}, {0, 0}, {r, g, b, a}};
        std::memcpy(mapped.pData, &c, sizeof c);
        d.context->Unmap(constants, 0);
    }

    // Vertices given in pixels (y down) become clip space.
    Vertex at(float x, float y, float u = 0, float v = 0, float z = 0) const
    {
        // On a target 8 wide and 8 high, x = 2 becomes 2 / 8 * 2 - 1 = -0.5 and y = 2 becomes 0.5.
        // Whole numbers are pixel corners; the centre of pixel 0 is at 0.5. z passes through
        // unchanged as the depth.
        return {x / float(width) * 2 - 1, 1 - y / float(height) * 2, z, u, v};
    }

    // Puts the vertices in a new buffer and leaves it bound to slot 0 afterwards. The topology is
    // a triangle list, so the count should be a multiple of three.
    void draw(const std::vector<Vertex> &vertices)
    {
        set_stream(0, buffer(UINT(vertices.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, vertices.data()),
                   sizeof(Vertex));
        d.context->Draw(UINT(vertices.size()), 0);
    }

    // The red channel of every pixel, row by row.
    std::vector<std::uint8_t> red()
    {
        // Reading the target back waits for the draws recorded so far, and tests also use red()
        // for that effect. If the read fails, the result is empty, so tests check the size before
        // they index into it.
        const std::vector<std::uint8_t> rgba = d.read(target, 0);
        std::vector<std::uint8_t> r(rgba.size() / 4);
        for (std::size_t i = 0; i < r.size(); ++i)
            r[i] = rgba[i * 4];
        return r;
    }

    // The same factors serve colour and alpha, and the mask 0xF writes all four channels. Only
    // target 0 is filled in, which is the one the tests draw to.
    ID3D11BlendState *blend(D3D11_BLEND source, D3D11_BLEND destination)
    {
        D3D11_BLEND_DESC desc{};
        desc.RenderTarget[0] = {1,      source,      destination,        D3D11_BLEND_OP_ADD,
                                source, destination, D3D11_BLEND_OP_ADD, 0xF};
        ID3D11BlendState *state = nullptr;
        EXPECT_EQ(d.device->CreateBlendState(&desc, &state), S_OK);
        return d.keep(state);
    }

    // Culling is off, so tests that bind this state can list their vertices in either winding. The
    // argument turns the scissor test on.
    ID3D11RasterizerState *rasterizer(BOOL scissor)
    {
        D3D11_RASTERIZER_DESC desc{D3D11_FILL_SOLID, D3D11_CULL_NONE, 0, 0, 0, 0, 1, scissor, 0, 0};
        ID3D11RasterizerState *state = nullptr;
        EXPECT_EQ(d.device->CreateRasterizerState(&desc, &state), S_OK);
        return d.keep(state);
    }

    ~DrawFixture()
    {
        // Without a device there is nothing to release or compare. Otherwise the release comes
        // first, so that messages about destroying objects count against the test.
        if (d.device) {
            d.release();
            expect_validation_silent(messages);
        }
    }
};

// A macro rather than a function because FAIL and GTEST_SKIP return from the function they stand
// in, and that has to be the test itself. A missing driver skips the test on a developer's machine
// but fails it where the CI variable is set, so that CI cannot pass by skipping. The arguments
// after the fixture go to start().
#define IRONFERN_DRAW_FIXTURE_OR_SKIP(fixture, ...)                                                                    \
    do {                                                                                                               \
        if (!(fixture).start(__VA_ARGS__)) {                                                                           \
            if (!(fixture).d.device) {                                                                                 \
                if (std::getenv("CI"))                                                                                 \
                    FAIL() << "no Vulkan driver in CI";                                                                \
                GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe)";                         \
            }                                                                                                          \
            FAIL() << "the draw fixture could not be made";                                                            \
        }                                                                                                              \
    } while (0)

// The triangle fills the half where x < y. Pixel (2, 5) has its centre at (2.5, 5.5), inside, and
// reads 255; pixel (5, 2) reads 0.
TEST(VulkanPixelDraws, a_triangle_covers_the_pixels_whose_centres_lie_inside)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 8, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    // The lower-left half of the target: centres with x + y < 8 - 1 lie inside, x + y > 7 outside.
    f.draw({f.at(0, 0), f.at(8, 8), f.at(0, 8)});
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 64u);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            if (x == y)
                continue; // on the diagonal edge: the next test holds it to the top-left rule
            EXPECT_EQ(r[y * 8 + x], x < y ? 255 : 0) << x << "," << y;
        }
}

// Draws keep their render pass open for the next draw; a timestamp ended between two draws still lands outside it.
TEST(VulkanPixelDraws, timestamps_between_draws_complete_and_the_draws_still_land)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 8, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    ID3D11Query *stamps[2] = {};
    for (ID3D11Query *&q : stamps) {
        const D3D11_QUERY_DESC desc{D3D11_QUERY_TIMESTAMP, 0};
        ASSERT_EQ(f.d.device->CreateQuery(&desc, &q), S_OK);
        f.d.keep(q);
    }
    // The two draws split the target along the diagonal from the upper right to the lower left
    // corner. A stamp is ended after each, so the second draw follows a query command, and all 64
    // pixels still have to be filled.
    f.draw({f.at(0, 0), f.at(8, 0), f.at(0, 8)});
    f.d.context->End(stamps[0]);
    f.draw({f.at(8, 0), f.at(8, 8), f.at(0, 8)});
    f.d.context->End(stamps[1]);
    // The read-back is recorded after both stamps and waits for them, so GetData below can demand
    // S_OK at the first try.
    const std::vector<std::uint8_t> r = f.red();
    EXPECT_EQ(std::count(r.begin(), r.end(), std::uint8_t(255)), 64) << "both halves drawn";
    UINT64 first = 0, second = 0;
    ASSERT_EQ(f.d.context->GetData(stamps[0], &first, sizeof first, 0), S_OK);
    ASSERT_EQ(f.d.context->GetData(stamps[1], &second, sizeof second, 0), S_OK);
    // Equal times are allowed, since two stamps may fall within one tick of the clock.
    EXPECT_LE(first, second);
}

// Additive blending turns coverage into a count: 0.25 * 255 = 63.75 is stored as 64 where a pixel
// is covered once. A pixel hit by both triangles would read about 128, and one missed by both 0.
TEST(VulkanPixelDraws, two_triangles_sharing_an_edge_cover_each_pixel_once)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 8, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    f.d.context->OMSetBlendState(f.blend(D3D11_BLEND_ONE, D3D11_BLEND_ONE), nullptr, 0xffffffffu);
    f.set_colour(0.25f, 0, 0, 1);
    // The diagonal runs through pixel centres: the top-left rule gives each to exactly one triangle.
    f.draw({f.at(0, 0), f.at(8, 8), f.at(0, 8), f.at(0, 0), f.at(8, 0), f.at(8, 8)});
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(r[i], 64) << "pixel " << i % 8 << "," << i / 8;
}

// No rasterizer state is bound, so the defaults hold: back faces are culled and clockwise
// triangles are front faces. Each row reads 255, 255, 0, 0.
TEST(VulkanPixelDraws, the_default_rasterizer_culls_counter_clockwise_triangles)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 2, k_flat_pixel);
    // Left half clockwise on screen (the API's front), right half counter-clockwise.
    f.draw({f.at(0, 0), f.at(2, 0), f.at(2, 2), f.at(0, 0), f.at(2, 2), f.at(0, 2), f.at(2, 0), f.at(2, 2), f.at(4, 2),
            f.at(2, 0), f.at(4, 2), f.at(4, 0)});
    const std::vector<std::uint8_t> r = f.red();
    EXPECT_EQ(r, (std::vector<std::uint8_t>{255, 255, 0, 0, 255, 255, 0, 0}));
}

// Both pointers belong to the fixture, which keeps them until it ends; callers must not release
// them.
struct Texture {
    ID3D11ShaderResourceView *view;
    ID3D11SamplerState *sampler;
};

// Makes a texture with one level and a clamping sampler, and binds them to pixel slots 3 and 1,
// where k_texture_pixel reads them. Callers that need nothing further can ignore the result. rgba
// has to hold w * h * 4 bytes.
Texture texture(DrawFixture &f, UINT w, UINT h, const std::vector<std::uint8_t> &rgba, D3D11_FILTER filter)
{
    D3D11_TEXTURE2D_DESC desc{
        w, h, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    D3D11_SUBRESOURCE_DATA data{rgba.data(), w * 4, 0};
    Texture t{};
    ID3D11Texture2D *image = f.d.texture(w, h, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 0, &data);
    (void)desc;
    EXPECT_EQ(f.d.device->CreateShaderResourceView(image, nullptr, &t.view), S_OK);
    f.d.keep(t.view);
    const D3D11_SAMPLER_DESC sampler = clamp_sampler(filter);
    EXPECT_EQ(f.d.device->CreateSamplerState(&sampler, &t.sampler), S_OK);
    f.d.keep(t.sampler);
    f.d.context->PSSetShaderResources(3, 1, &t.view);
    f.d.context->PSSetSamplers(1, 1, &t.sampler);
    return t;
}

// Quad, texture and target are all 4 by 4, so each pixel centre falls on a texel centre: pixel 0
// samples u = 0.5 / 4. Point sampling must then return the texture byte for byte, alpha included.
TEST(VulkanPixelDraws, an_indexed_quad_samples_exact_texels_with_a_point_sampler)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 4, k_texture_pixel);
    std::vector<std::uint8_t> texels(4 * 4 * 4);
    // The values wrap at 256 (byte 7 is 270 - 256 = 14), but since 37 is odd no two of the 64
    // bytes are equal. A swapped channel, texel or row therefore changes the result.
    for (std::size_t i = 0; i < texels.size(); ++i)
        texels[i] = std::uint8_t(i * 37 + 11);
    texture(f, 4, 4, texels, D3D11_FILTER_MIN_MAG_MIP_POINT);
    f.d.context->RSSetState(f.rasterizer(0));
    const std::vector<Vertex> corners{f.at(0, 0, 0, 0), f.at(4, 0, 1, 0), f.at(4, 4, 1, 1), f.at(0, 4, 0, 1)};
    // Two triangles sharing the corners 0 and 2. The indices are 16 bits wide, which has to agree
    // with the R16_UINT format given when they are bound.
    const std::uint16_t indices[] = {0, 1, 2, 0, 2, 3};
    f.set_stream(0, f.buffer(UINT(corners.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, corners.data()),
                 sizeof(Vertex));
    f.d.context->IASetIndexBuffer(f.buffer(sizeof indices, D3D11_BIND_INDEX_BUFFER, indices), DXGI_FORMAT_R16_UINT, 0);
    f.d.context->DrawIndexed(6, 0, 0);
    EXPECT_EQ(f.d.read(f.target, 0), texels);
}

TEST(VulkanPixelDraws, a_target_drawn_to_is_then_sampled_by_the_next_draws)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 4, k_texture_pixel);
    const std::vector<std::uint8_t> green(4 * 4 * 4, 0);
    // Only byte 1 of each four, the green channel, is set to 255. Alpha stays 0, and it too must
    // come through both draws unchanged.
    std::vector<std::uint8_t> texels = green;
    for (std::size_t i = 1; i < texels.size(); i += 4)
        texels[i] = 255;
    texture(f, 4, 4, texels, D3D11_FILTER_MIN_MAG_MIP_POINT);
    f.d.context->RSSetState(f.rasterizer(0));
    const std::vector<Vertex> quad{f.at(0, 0, 0, 0), f.at(4, 0, 1, 0), f.at(4, 4, 1, 1),
                                   f.at(0, 0, 0, 0), f.at(4, 4, 1, 1), f.at(0, 4, 0, 1)};
    f.draw(quad); // the target turns green
    ID3D11Texture2D *second = f.d.texture(4, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
    ID3D11RenderTargetView *second_view = nullptr;
    ASSERT_EQ(f.d.device->CreateRenderTargetView(second, nullptr, &second_view), S_OK);
    f.d.keep(second_view);
    ID3D11ShaderResourceView *first_view = nullptr;
    ASSERT_EQ(f.d.device->CreateShaderResourceView(f.target, nullptr, &first_view), S_OK);
    f.d.keep(first_view);
    // The new target is bound before the old one becomes a shader resource: D3D11 does not let one
    // texture be output and input at once and would leave the resource slot null.
    f.d.context->OMSetRenderTargets(1, &second_view, nullptr);
    f.d.context->PSSetShaderResources(3, 1, &first_view);
    f.draw(quad);
    // The colour went from texture to first target to second target, so equality needs the first
    // draw's writes to be finished and visible when the second draw samples them.
    EXPECT_EQ(f.d.read(second, 0), texels);
}

// Two texels, black and red, are stretched over four pixels. The comparison allows a difference of
// 1, as filtering precision and rounding may vary between drivers.
TEST(VulkanPixelDraws, a_linear_sampler_blends_neighbouring_texels)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 1, k_texture_pixel);
    texture(f, 2, 1, {0, 0, 0, 255, 255, 0, 0, 255}, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    f.d.context->RSSetState(f.rasterizer(0));
    f.draw(
        {f.at(0, 0, 0, 0), f.at(4, 0, 1, 0), f.at(4, 1, 1, 1), f.at(0, 0, 0, 0), f.at(4, 1, 1, 1), f.at(0, 1, 0, 1)});
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 4u);
    for (int x = 0; x < 4; ++x) {
        // The texel coordinate of the pixel's centre, less half a texel, clamped at the edges.
        const float t = std::fmin(1.0f, std::fmax(0.0f, (float(x) + 0.5f) / 4.0f * 2.0f - 0.5f));
        // For the pixels 0 to 3, t is 0 (clamped from -0.25), 0.25, 0.75 and 1 (clamped from
        // 1.25), so about 0, 64, 191 and 255 are expected.
        EXPECT_NEAR(r[x], t * 255.0f, 1.0f) << "pixel " << x;
    }
}

// Three passes over a row of four pixels. Depth is cleared to 0.5 and no state writes it, so every
// depth test compares with that value; the stencil starts at 0 and is changed by the first pass
// alone.
TEST(VulkanPixelDraws, depth_less_equal_and_a_masked_stencil_decide_which_pixels_are_written)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 1, k_flat_pixel);
    ID3D11Texture2D *depth = f.d.texture(4, 1, 1, 1, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL);
    ID3D11DepthStencilView *depth_view = nullptr;
    ASSERT_EQ(f.d.device->CreateDepthStencilView(depth, nullptr, &depth_view), S_OK);
    f.d.keep(depth_view);
    f.d.context->ClearDepthStencilView(depth_view, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.5f, 0);
    f.d.context->OMSetRenderTargets(1, &f.target_view, depth_view);
    f.d.context->RSSetState(f.rasterizer(0));
    // Builds a state with the parts the passes share: depth is compared but not written, the
    // stencil is read through 0x01 and written through 0xFF, and failing either test keeps the
    // stencil. Both faces use the same operations, so winding does not matter.
    const auto state = [&](BOOL depth_on, D3D11_STENCIL_OP pass, D3D11_COMPARISON_FUNC stencil_func, BOOL stencil_on) {
        const D3D11_DEPTH_STENCILOP_DESC face{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, pass, stencil_func};
        const D3D11_DEPTH_STENCIL_DESC desc{
            depth_on, D3D11_DEPTH_WRITE_MASK_ZERO, D3D11_COMPARISON_LESS_EQUAL, stencil_on, 0x01, 0xFF, face, face};
        ID3D11DepthStencilState *made = nullptr;
        EXPECT_EQ(f.d.device->CreateDepthStencilState(&desc, &made), S_OK);
        return f.d.keep(made);
    };
    // Covers the columns from x0 up to but not including x1, over the full height of one pixel, at
    // a constant depth.
    const auto quad = [&](float x0, float x1, float z) {
        f.draw({f.at(x0, 0, 0, 0, z), f.at(x1, 0, 0, 0, z), f.at(x1, 1, 0, 0, z), f.at(x0, 0, 0, 0, z),
                f.at(x1, 1, 0, 0, z), f.at(x0, 1, 0, 0, z)});
    };
    // Stencil 1 under pixels 0 and 1 (written as the reference, 1), nothing else drawn there.
    f.d.context->OMSetDepthStencilState(state(0, D3D11_STENCIL_OP(3) /* REPLACE */, D3D11_COMPARISON_ALWAYS, 1), 1);
    f.set_colour(0, 0, 0, 1);
    // The depth 0.9 lies behind the cleared 0.5, but this state has the depth test off, so the
    // stencil is still written.
    quad(0, 2, 0.9f);
    // Red where the stencil matches 3 through the read mask 0x01, at depth 0.5 (equal passes).
    f.d.context->OMSetDepthStencilState(state(1, D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_EQUAL, 1), 3);
    f.set_colour(1, 0, 0, 1);
    // The reference 3 masked with 1 gives 1. Pixels 0 and 1 hold 1 and match; pixels 2 and 3 hold
    // 0 and are rejected, although their depth would pass.
    quad(0, 4, 0.5f);
    // Green behind the depth everywhere but pixel 3, where it is level with it.
    f.d.context->OMSetDepthStencilState(state(1, D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS, 0), 0);
    f.set_colour(0, 1, 0, 1);
    quad(0, 3, 0.6f);
    quad(3, 4, 0.5f);
    const std::vector<std::uint8_t> rgba = f.d.read(f.target, 0);
    ASSERT_EQ(rgba.size(), 16u);
    // Red and green per pixel. Pixel 2 stays black: the stencil rejected the red, and the green at
    // 0.6 fails against the depth 0.5. Pixel 3 takes the green drawn level with the stored depth.
    const std::uint8_t expected[4][2] = {{255, 0}, {255, 0}, {0, 0}, {0, 255}};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(rgba[x * 4], expected[x][0]) << "red of pixel " << x;
        EXPECT_EQ(rgba[x * 4 + 1], expected[x][1]) << "green of pixel " << x;
    }
}

TEST(VulkanPixelDraws, alpha_blending_mixes_source_and_target_by_the_source_alpha)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 2, 2, k_flat_pixel);
    const float blue[4] = {0, 0, 1, 1};
    // Replaces the fixture's clear to zero with an opaque blue, which the blend then reads as its
    // destination.
    f.d.context->ClearRenderTargetView(f.target_view, blue);
    f.d.context->OMSetBlendState(f.blend(D3D11_BLEND(5) /* SRC_ALPHA */, D3D11_BLEND(6) /* INV_SRC_ALPHA */), nullptr,
                                 0xffffffffu);
    f.set_colour(1, 0, 0, 0.25f);
    f.d.context->RSSetState(f.rasterizer(0));
    f.draw({f.at(0, 0), f.at(2, 0), f.at(2, 2), f.at(0, 0), f.at(2, 2), f.at(0, 2)});
    const std::vector<std::uint8_t> rgba = f.d.read(f.target, 0);
    ASSERT_EQ(rgba.size(), 16u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(rgba[i * 4], 0.25 * 255, 1.0) << "red of pixel " << i;
        EXPECT_EQ(rgba[i * 4 + 1], 0);
        EXPECT_NEAR(rgba[i * 4 + 2], 0.75 * 255, 1.0) << "blue of pixel " << i;
        // Alpha is blended with the same factors as colour: 0.25 * 0.25 + 1 * 0.75 = 0.8125, about
        // 207.
        EXPECT_NEAR(rgba[i * 4 + 3], (0.25 * 0.25 + 0.75) * 255, 1.0) << "alpha of pixel " << i;
    }
}

// The quad covers the whole target, so the rectangle alone limits the result. Its right and bottom
// edges are exclusive: {2, 1, 5, 3} lets through columns 2 to 4 of rows 1 and 2, six pixels.
TEST(VulkanPixelDraws, the_scissor_rectangle_bounds_the_pixels_written)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 4, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(1));
    const D3D11_RECT rect{2, 1, 5, 3};
    f.d.context->RSSetScissorRects(1, &rect);
    f.draw({f.at(0, 0), f.at(8, 0), f.at(8, 4), f.at(0, 0), f.at(8, 4), f.at(0, 4)});
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 32u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(r[y * 8 + x], x >= 2 && x < 5 && y >= 1 && y < 3 ? 255 : 0) << x << "," << y;
}

// One quad of a single pixel is drawn 16 times, each instance moved two pixels further right.
// Instance 5 has the offset 10 and lights pixel 10, so the even pixels are lit and the odd ones
// stay 0. An offset stuck at the first entry would light only pixel 0.
TEST(VulkanPixelDraws, instances_take_their_offsets_from_a_second_stream)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 32, 1, k_flat_pixel);
    float offsets[16][2];
    for (int i = 0; i < 16; ++i) {
        offsets[i][0] = float(2 * i);
        offsets[i][1] = 0;
    }
    // Takes the place of the one-entry stream that start() bound to slot 1.
    f.set_stream(1, f.buffer(sizeof offsets, D3D11_BIND_VERTEX_BUFFER, offsets), 8);
    f.d.context->RSSetState(f.rasterizer(0));
    const std::vector<Vertex> pixel{f.at(0, 0), f.at(1, 0), f.at(1, 1), f.at(0, 0), f.at(1, 1), f.at(0, 1)};
    f.set_stream(0, f.buffer(UINT(pixel.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, pixel.data()),
                 sizeof(Vertex));
    f.d.context->DrawInstanced(6, 16, 0, 0);
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 32u);
    for (int x = 0; x < 32; ++x)
        EXPECT_EQ(r[x], x % 2 == 0 ? 255 : 0) << "pixel " << x;
}

// Draws the same thing in two submissions and compares the device's creation counters. The
// constants are renamed and the vertices come from a new buffer each time, and neither may cost a
// new pipeline, set layout or render pass.
TEST(VulkanPixelDraws, a_repeated_frame_makes_no_pipeline_and_no_set_layout)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 4, k_texture_pixel);
    std::vector<std::uint8_t> texels(4 * 4 * 4, 200);
    texture(f, 4, 4, texels, D3D11_FILTER_MIN_MAG_MIP_POINT);
    const VulkanDrawState &state = *vulkan_device_of(f.d.device)->draw_state();
    VulkanDrawCounters after_first{};
    for (int frame = 0; frame < 2; ++frame) {
        f.set_colour(float(frame), 0, 0, 1); // a constant buffer renamed every frame
        f.draw({f.at(0, 0, 0, 0), f.at(4, 0, 1, 0), f.at(4, 4, 1, 1)});
        f.d.context->Flush();
        // A copy of the counters, not a reference, so it keeps the numbers of the first frame
        // while the second is drawn.
        if (frame == 0)
            after_first = state.counters();
    }
    // Without this, counters that never moved would satisfy the equalities below.
    EXPECT_GT(after_first.pipelines, 0u);
    EXPECT_EQ(state.counters().pipelines, after_first.pipelines);
    EXPECT_EQ(state.counters().set_layouts, after_first.set_layouts);
    EXPECT_EQ(state.counters().render_passes, after_first.render_passes);
}

TEST(VulkanPixelDraws, a_constant_buffer_renamed_before_every_draw_reaches_each_draw)
{
    // Thousands of renamings pass through more than one chunk of slices and back; each pixel keeps the colour mapped
    // right before its draw, a copy of the buffer reads its latest bytes, and a repeated frame writes no new set.
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 40, 1, k_flat_pixel);
    float offsets[40][2];
    for (int i = 0; i < 40; ++i) {
        offsets[i][0] = float(i);
        offsets[i][1] = 0;
    }
    // One offset per column. DrawInstanced selects an entry through its start instance, so a draw
    // with i % 40 = 7 lands on pixel 7.
    f.set_stream(1, f.buffer(sizeof offsets, D3D11_BIND_VERTEX_BUFFER, offsets), 8);
    f.d.context->RSSetState(f.rasterizer(0));
    const std::vector<Vertex> pixel{f.at(0, 0), f.at(1, 0), f.at(1, 1), f.at(0, 0), f.at(1, 1), f.at(0, 1)};
    f.set_stream(0, f.buffer(UINT(pixel.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, pixel.data()),
                 sizeof(Vertex));
    const VulkanDrawState &state = *vulkan_device_of(f.d.device)->draw_state();
    // Draw i gives pixel i % 40 the red value (i + shade) % 40 * 5, between 0 and 195, which an
    // 8-bit channel stores exactly. Without blending, the last draw to a pixel decides what it
    // holds. The flush makes each call a submission of its own.
    const auto frame = [&](int draws, int shade) {
        for (int i = 0; i < draws; ++i) {
            f.set_colour(float((i + shade) % 40 * 5) / 255.0f, 0, 0, 1);
            f.d.context->DrawInstanced(6, 1, 0, UINT(i % 40));
        }
        f.d.context->Flush();
    };
    frame(2100, 0);
    frame(2100, 1);
    frame(2100, 3);
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 40u);
    // After the last frame, with shade 3, pixel 0 holds 15, pixel 36 holds 195 and pixel 37 wraps
    // to 0. A draw that saw a neighbouring draw's constants would be off by 5 or by a whole wrap.
    for (int x = 0; x < 40; ++x) // the last draw to pixel x is a draw i with i % 40 == x
        EXPECT_EQ(r[x], (x + 3) % 40 * 5) << "pixel " << x;

    D3D11_BUFFER_DESC desc{sizeof(FrameConstants), D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *staging = nullptr;
    ASSERT_EQ(f.d.device->CreateBuffer(&desc, nullptr, &staging), S_OK);
    f.d.keep(staging);
    f.d.context->CopyResource(staging, f.constants);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(f.d.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    FrameConstants copied{};
    std::memcpy(&copied, mapped.pData, sizeof copied);
    f.d.context->Unmap(staging, 0);
    // The last mapping was for draw 2099: (2099 + 3) % 40 is 22, so the red is 110 / 255. Exact
    // equality is right, since the bytes are copied and both sides compute the same expression.
    EXPECT_EQ(copied.colour[0], float((2099 + 3) % 40 * 5) / 255.0f);

    // Taken after three full frames. Eighty more draws use the same bindings with other constants,
    // so the count must not rise.
    const std::uint64_t sets = state.counters().descriptor_sets;
    frame(80, 0);
    EXPECT_EQ(state.counters().descriptor_sets, sets) << "the sets of the earlier frames serve again";
}

TEST(VulkanPixelDraws, the_pipeline_cache_is_saved_and_loaded_into_another_device)
{
    TestAllocator allocator;
    // Declared outside the inner block, so that the bytes outlive the first device, which is
    // destroyed before the second one is made.
    Array<std::uint8_t> saved(allocator);
    {
        DrawFixture f;
        IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 2, 2, k_flat_pixel);
        // The cache is read only after a draw, because the draw is what makes the pipeline to be
        // saved.
        f.draw({f.at(0, 0), f.at(2, 0), f.at(2, 2)});
        ASSERT_TRUE(vulkan_device_of(f.d.device)->draw_state()->pipeline_cache_data(saved));
        EXPECT_GT(saved.size(), 16u) << "a header and the pipeline";
    }
    DrawFixture g;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(g, 2, 2, k_flat_pixel);
    // Loaded before the first draw on this device, so that the pipeline made for that draw can be
    // taken from the cache.
    EXPECT_TRUE(vulkan_device_of(g.d.device)->draw_state()->load_pipeline_cache(saved.data(), saved.size()));
    g.draw({g.at(0, 0), g.at(2, 0), g.at(2, 2)});
    // Index 1 is the upper right pixel; its centre (1.5, 0.5) lies well inside the triangle.
    // Loaded data must still give a working pipeline.
    EXPECT_EQ(g.red()[1], 255);
}

// Removes one binding at a time, draws, and expects the target to remain as cleared. The target is
// not cleared between cases, so a draw that slipped through would also show in the cases after it.
TEST(VulkanPixelDraws, draws_missing_what_they_need_are_skipped_and_destroyed_objects_leave_their_slots)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 2, 2, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    const std::vector<Vertex> quad{f.at(0, 0), f.at(2, 0), f.at(2, 2), f.at(0, 0), f.at(2, 2), f.at(0, 2)};
    f.set_stream(0, f.buffer(UINT(quad.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, quad.data()),
                 sizeof(Vertex));
    const D3D11_VIEWPORT viewport{0, 0, 2, 2, 0, 1};
    struct Case {
        const char *what;
        // A plain function pointer; the lambdas in the table capture nothing and convert to it.
        void (*unset)(ID3D11DeviceContext *);
    };
    const Case cases[] = {
        {"no viewport", [](ID3D11DeviceContext *c) { c->RSSetViewports(0, nullptr); }},
        {"no render target", [](ID3D11DeviceContext *c) { c->OMSetRenderTargets(0, nullptr, nullptr); }},
        {"no vertex shader", [](ID3D11DeviceContext *c) { c->VSSetShader(nullptr, nullptr, 0); }},
        {"an empty vertex stream",
         [](ID3D11DeviceContext *c) {
             ID3D11Buffer *none = nullptr;
             const UINT zero = 0;
             c->IASetVertexBuffers(0, 1, &none, &zero, &zero);
         }},
    };
    // The fixture does not store its vertex shader, so it is fetched here to be bound again after
    // each case. The getter adds a reference, given back after the loop.
    ID3D11VertexShader *vs = nullptr;
    f.d.context->VSGetShader(&vs, nullptr, nullptr);
    ASSERT_NE(vs, nullptr);
    for (const Case &c : cases) {
        c.unset(f.d.context);
        f.d.context->Draw(6, 0);
        EXPECT_EQ(f.red(), std::vector<std::uint8_t>(4, 0)) << c.what;
        // All the bindings are restored after every case, whichever one was removed, so that each
        // case lacks exactly one thing.
        f.d.context->RSSetViewports(1, &viewport);
        f.d.context->OMSetRenderTargets(1, &f.target_view, nullptr);
        f.d.context->VSSetShader(vs, nullptr, 0);
        f.set_stream(0, f.buffer(UINT(quad.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, quad.data()),
                     sizeof(Vertex));
    }
    vs->Release();
    // The control: with everything bound the same draw fills all four pixels, so the blank results
    // above came from the missing binding.
    f.d.context->Draw(6, 0);
    EXPECT_EQ(f.red(), std::vector<std::uint8_t>(4, 255)) << "everything bound again";

    // A sampler state released while bound leaves its slot empty.
    D3D11_SAMPLER_DESC desc{D3D11_FILTER_MIN_MAG_MIP_POINT,
                            D3D11_TEXTURE_ADDRESS_CLAMP,
                            D3D11_TEXTURE_ADDRESS_CLAMP,
                            D3D11_TEXTURE_ADDRESS_CLAMP,
                            0,
                            1,
                            D3D11_COMPARISON_NEVER,
                            {0, 0, 0, 0},
                            0,
                            1};
    ID3D11SamplerState *sampler = nullptr;
    ASSERT_EQ(f.d.device->CreateSamplerState(&desc, &sampler), S_OK);
    f.d.context->PSSetSamplers(2, 1, &sampler);
    // Drops the test's only reference while slot 2 still names the sampler; a slot does not keep
    // the object alive here.
    sampler->Release();
    // Starts as a bogus non-null pointer that is never dereferenced, so null afterwards means the
    // getter really wrote an empty slot.
    ID3D11SamplerState *left = reinterpret_cast<ID3D11SamplerState *>(&f);
    f.d.context->PSGetSamplers(2, 1, &left);
    EXPECT_EQ(left, nullptr);
}

// 8 groups of 8 threads write the elements 0 to 63, and element i must hold i * i + 3, from 3 up
// to 3972. The buffer is made anew for each pass, so the deferred pass cannot succeed on results
// left by the immediate one.
TEST(VulkanComputeDispatches, a_compute_shader_writes_a_structured_buffer)
{
    RenderDevice d;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(d);
    const std::uint64_t messages = vulkan_validation_messages();
    const std::vector<std::uint8_t> cs = compiled_shader(
        "RWStructuredBuffer<uint> values : register(u2);\n"
        "[numthreads(8, 1, 1)] void main(uint3 i : SV_DispatchThreadID) { values[i.x] = i.x * i.x + 3; }",
        ShaderStage::compute);
    ID3D11ComputeShader *shader = nullptr;
    ASSERT_EQ(d.device->CreateComputeShader(cs.data(), cs.size(), nullptr, &shader), S_OK);
    d.keep(shader);
    // Dispatched on the immediate context, and recorded on a deferred one whose list the immediate context runs.
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "immediate");
        D3D11_BUFFER_DESC desc{
            64 * 4, D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS, 0, D3D11_RESOURCE_MISC_BUFFER_STRUCTURED, 4};
        ID3D11Buffer *values = nullptr;
        ASSERT_EQ(d.device->CreateBuffer(&desc, nullptr, &values), S_OK);
        d.keep(values);
        D3D11_UNORDERED_ACCESS_VIEW_DESC view_desc{};
        // A view of a structured buffer takes its element size from the buffer's stride, so its
        // format has to be UNKNOWN. The range is given in elements: 64 of them from the first.
        view_desc.Format = DXGI_FORMAT_UNKNOWN;
        view_desc.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
        view_desc.Buffer = {0, 64, 0};
        ID3D11UnorderedAccessView *view = nullptr;
        ASSERT_EQ(d.device->CreateUnorderedAccessView(values, &view_desc, &view), S_OK);
        d.keep(view);
        // The state and the dispatch go to whichever context this names. The copy and the map
        // below stay on the immediate context, as Map READ is refused on a deferred one.
        ID3D11DeviceContext *context = d.context;
        if (deferred) {
            ASSERT_EQ(d.device->CreateDeferredContext(0, &context), S_OK);
            d.keep(context);
        }
        context->CSSetShader(shader, nullptr, 0);
        // Slot 2 corresponds to register u2 in the shader.
        context->CSSetUnorderedAccessViews(2, 1, &view, nullptr);
        context->Dispatch(8, 1, 1);
        if (deferred) {
            ID3D11CommandList *list = nullptr;
            ASSERT_EQ(context->FinishCommandList(0, &list), S_OK);
            // Nothing has run on the queue until here; the list must be executed before the copy
            // below is recorded, or the copy would miss its writes.
            d.context->ExecuteCommandList(d.keep(list), 0);
        }
        D3D11_BUFFER_DESC staging_desc{64 * 4, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ID3D11Buffer *staging = nullptr;
        ASSERT_EQ(d.device->CreateBuffer(&staging_desc, nullptr, &staging), S_OK);
        d.keep(staging);
        d.context->CopyResource(staging, values);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(d.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
        const auto *read = static_cast<const std::uint32_t *>(mapped.pData);
        for (std::uint32_t i = 0; i < 64; ++i)
            EXPECT_EQ(read[i], i * i + 3) << "element " << i;
        d.context->Unmap(staging, 0);
    }
    d.release();
    expect_validation_silent(messages);
}

// What a deferred context needs to draw as the fixture's immediate context does: its bindings, read back through the
// immediate context's getters.
void copy_bindings(ID3D11DeviceContext *from, ID3D11DeviceContext *to)
{
    // Only what the fixture's start() binds and rasterizer(0) adds is carried over. Blend and
    // depth states, scissors, textures and samplers are not, so a test that needs them sets them
    // on the deferred context itself.
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11Buffer *streams[2] = {}, *constants = nullptr;
    UINT strides[2] = {}, offsets[2] = {};
    ID3D11RenderTargetView *target = nullptr;
    ID3D11RasterizerState *rasterizer = nullptr;
    D3D11_VIEWPORT viewport{};
    // In and out: the room in the array going in, the number of viewports coming back.
    UINT viewports = 1;
    from->VSGetShader(&vs, nullptr, nullptr);
    from->PSGetShader(&ps, nullptr, nullptr);
    from->IAGetInputLayout(&layout);
    from->IAGetVertexBuffers(0, 2, streams, strides, offsets);
    // Read from the pixel stage and later set for both stages, since start() binds one buffer to
    // both.
    from->PSGetConstantBuffers(0, 1, &constants);
    from->OMGetRenderTargets(1, &target, nullptr);
    from->RSGetState(&rasterizer);
    from->RSGetViewports(&viewports, &viewport);
    to->VSSetShader(vs, nullptr, 0);
    to->PSSetShader(ps, nullptr, 0);
    to->IASetInputLayout(layout);
    to->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    to->IASetVertexBuffers(0, 2, streams, strides, offsets);
    to->VSSetConstantBuffers(0, 1, &constants);
    to->PSSetConstantBuffers(0, 1, &constants);
    to->OMSetRenderTargets(1, &target, nullptr);
    to->RSSetState(rasterizer);
    to->RSSetViewports(1, &viewport);
    // The getters added a reference to each object they returned. These are given back only after
    // the setters have run, and a slot that was empty yields null and is passed over.
    for (IUnknown *held :
         std::initializer_list<IUnknown *>{vs, ps, layout, streams[0], streams[1], constants, target, rasterizer})
        if (held)
            held->Release();
}

// A rectangle of pixel columns [left, right) in `colour`'s red, recorded on `context` (any context of the fixture).
void draw_columns(DrawFixture &f, ID3D11DeviceContext *context, float left, float right, float red)
{
    // Two clockwise triangles over the full height, which even the default culling would keep.
    const std::vector<Vertex> v = {f.at(left, 0),
                                   f.at(right, 0),
                                   f.at(left, float(f.height)),
                                   f.at(right, 0),
                                   f.at(right, float(f.height)),
                                   f.at(left, float(f.height))};
    // A new buffer per call, so draws recorded earlier keep their own vertices. It stays bound to
    // slot 0 of this context afterwards.
    ID3D11Buffer *stream = f.buffer(UINT(v.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, v.data());
    const UINT stride = sizeof(Vertex), offset = 0;
    context->IASetVertexBuffers(0, 1, &stream, &stride, &offset);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // On a deferred context the mapped bytes become part of the recording. It has to be DISCARD,
    // because NO_OVERWRITE is refused there until a DISCARD of the buffer has been recorded.
    ASSERT_EQ(context->Map(f.constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    const FrameConstants c{{1.0f / float(f.width), 1.0f / float(f.height)}, {0, 0}, {red, 0, 0, 1}};
    std::memcpy(mapped.pData, &c, sizeof c);
    context->Unmap(f.constants, 0);
    context->Draw(UINT(v.size()), 0);
}

// Returns null when creation fails, which callers have to check. A new deferred context starts
// with no bindings; copy_bindings() supplies them.
ID3D11DeviceContext *deferred_context(DrawFixture &f)
{
    ID3D11DeviceContext *context = nullptr;
    EXPECT_EQ(f.d.device->CreateDeferredContext(0, &context), S_OK);
    if (context)
        EXPECT_EQ(context->GetType(), D3D11_DEVICE_CONTEXT_DEFERRED);
    return f.d.keep(context);
}

// Ends the recording. With restore set, the deferred context keeps its bindings for the next list;
// with 0 it starts again from cleared state.
ID3D11CommandList *finish(DrawFixture &f, ID3D11DeviceContext *context, BOOL restore)
{
    ID3D11CommandList *list = nullptr;
    EXPECT_EQ(context->FinishCommandList(restore, &list), S_OK);
    return f.d.keep(list);
}

// Red 1.0 covers the columns 0 to 4 and 0.5 the columns 3 to 7. Execution puts the right list
// last, so columns 3 and 4 read 128. They would read 255 if the order of recording counted,
// because the left one was recorded last.
TEST(VulkanDeferredDraws, lists_of_two_contexts_draw_their_halves_in_the_order_executed)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 4, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    ID3D11DeviceContext *left = deferred_context(f), *right = deferred_context(f);
    ASSERT_TRUE(left && right);
    copy_bindings(f.d.context, left);
    copy_bindings(f.d.context, right);
    // Recorded interleaved, each overlapping the other by two columns: the list executed later wins them.
    draw_columns(f, right, 3, 8, 0.5f);
    draw_columns(f, left, 0, 5, 1.0f);
    ID3D11CommandList *right_list = finish(f, right, 0), *left_list = finish(f, left, 0);
    // What the immediate context drew first stays under both.
    draw_columns(f, f.d.context, 0, 8, 0.25f);
    // Executed without restore, which clears the immediate context's bindings; the second list
    // still draws because it carries its own.
    f.d.context->ExecuteCommandList(left_list, 0);
    f.d.context->ExecuteCommandList(right_list, 0);
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 32u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(r[y * 8 + x], x < 3 ? 255 : 128) << x << "," << y;
}

// Additive blending makes the runs countable: 0.25 once gives 64, twice 128. Were a replay to read
// the 1.0 that the immediate context mapped just before it, the pixels would saturate at 255.
TEST(VulkanDeferredDraws, a_list_executed_twice_draws_twice_with_the_bytes_it_mapped)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 4, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    ID3D11DeviceContext *deferred = deferred_context(f);
    ASSERT_TRUE(deferred);
    copy_bindings(f.d.context, deferred);
    deferred->OMSetBlendState(f.blend(D3D11_BLEND_ONE, D3D11_BLEND_ONE), nullptr, 0xffffffffu);
    draw_columns(f, deferred, 0, 4, 0.25f);
    ID3D11CommandList *list = finish(f, deferred, 0);
    // The immediate context maps other bytes between the two executions; each replay writes its own.
    f.set_colour(1, 1, 1, 1);
    f.d.context->ExecuteCommandList(list, 0);
    f.set_colour(1, 1, 1, 1);
    f.d.context->ExecuteCommandList(list, 0);
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 16u);
    for (std::size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(r[i], 128) << "pixel " << i;
}

// Covers both restore flags. The one on FinishCommandList governs the deferred context after
// recording, the one on ExecuteCommandList the immediate context after the run.
TEST(VulkanDeferredDraws, lists_start_cleared_and_leave_the_state_each_restore_flag_asks_for)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 4, k_flat_pixel);
    ID3D11RasterizerState *no_cull = f.rasterizer(0);
    f.d.context->RSSetState(no_cull);
    ID3D11DeviceContext *deferred = deferred_context(f);
    ASSERT_TRUE(deferred);
    copy_bindings(f.d.context, deferred);
    // Kept by the first Finish, the bindings also make the second list draw; the third starts from cleared slots
    // and draws nothing.
    draw_columns(f, deferred, 0, 1, 1.0f);
    ID3D11CommandList *first = finish(f, deferred, 1);
    // The getter adds a reference, so a non-null result is released again. Comparing it with
    // no_cull checks that the very same object is still bound.
    ID3D11RasterizerState *kept = nullptr;
    deferred->RSGetState(&kept);
    EXPECT_EQ(kept, no_cull);
    if (kept)
        kept->Release();
    draw_columns(f, deferred, 1, 2, 1.0f);
    ID3D11CommandList *second = finish(f, deferred, 0);
    deferred->RSGetState(&kept);
    EXPECT_EQ(kept, nullptr);
    // Shaders, target and vertices are all unbound by now, so this records a draw that has nothing
    // to work with.
    deferred->Draw(6, 0);
    ID3D11CommandList *third = finish(f, deferred, 0);

    struct Case {
        ID3D11CommandList *list;
        BOOL restore;
        bool state_after; // the immediate context's rasterizer still bound
    };
    // The third list comes last because executing it without restore clears the immediate context,
    // which would spoil the check for the cases before it.
    const Case cases[] = {{first, 1, true}, {second, 1, true}, {third, 0, false}};
    for (const Case &c : cases) {
        f.d.context->ExecuteCommandList(c.list, c.restore);
        ID3D11RasterizerState *bound = nullptr;
        f.d.context->RSGetState(&bound);
        EXPECT_EQ(bound, c.state_after ? no_cull : nullptr) << "restore " << c.restore;
        if (bound)
            bound->Release();
    }
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 16u);
    // Column 0 comes from the first list and column 1 from the second; the third leaves no trace.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(r[y * 4 + x], x < 2 ? 255 : 0) << x << "," << y;
}

// As a transient vertex ring streams: the first map of the buffer discards, later ones append behind what the draws
// before them read.
TEST(VulkanDeferredDraws, vertices_appended_with_no_overwrite_reach_each_draw)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 2, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    ID3D11DeviceContext *deferred = deferred_context(f);
    ASSERT_TRUE(deferred);
    copy_bindings(f.d.context, deferred);
    // Room for 12 vertices, two quads of six; part 0 uses the vertices 0 to 5 and part 1 the
    // vertices 6 to 11.
    D3D11_BUFFER_DESC desc{
        12 * sizeof(Vertex), D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *ring = nullptr;
    ASSERT_EQ(f.d.device->CreateBuffer(&desc, nullptr, &ring), S_OK);
    f.d.keep(ring);
    const UINT stride = sizeof(Vertex), offset = 0;
    deferred->IASetVertexBuffers(0, 1, &ring, &stride, &offset);
    for (UINT part = 0; part < 2; ++part) {
        const float left = float(part) * 2, right = left + 1; // columns 0 and 2
        const Vertex v[6] = {f.at(left, 0),  f.at(right, 0), f.at(left, 2),
                             f.at(right, 0), f.at(right, 2), f.at(left, 2)};
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(deferred->Map(ring, 0, part ? D3D11_MAP_WRITE_NO_OVERWRITE : D3D11_MAP_WRITE_DISCARD, 0, &mapped),
                  S_OK);
        // The offset counts vertices, since the pointer is cast first: part 1 starts 6 * 20 = 120
        // bytes in. The first six vertices are left alone, as the draw recorded before still reads
        // them.
        std::memcpy(static_cast<Vertex *>(mapped.pData) + part * 6, v, sizeof v);
        deferred->Unmap(ring, 0);
        // The start vertex picks the part just written. If the second map had discarded or
        // overwritten the first quad, column 0 would be missing.
        deferred->Draw(6, part * 6);
    }
    ID3D11CommandList *list = finish(f, deferred, 0);
    // The list runs twice, and the second replay has to find its vertices again although the first
    // run is already recorded. The target is not cleared in between.
    for (int run = 0; run < 2; ++run) {
        f.d.context->ExecuteCommandList(list, 0);
        const std::vector<std::uint8_t> r = f.red();
        ASSERT_EQ(r.size(), 8u);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(r[i], i % 4 == 0 || i % 4 == 2 ? 255 : 0) << "run " << run << ", pixel " << i;
    }
}

// The immediate context renames a dynamic vertex buffer still in use between a list's recording and its run: the
// memory the list's draw recorded may be another buffer's by then, so the draw is skipped, with an error line.
TEST(VulkanDeferredDraws, draws_reading_a_buffer_renamed_after_recording_are_skipped)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 2, k_flat_pixel);
    f.d.context->RSSetState(f.rasterizer(0));
    D3D11_BUFFER_DESC desc{
        6 * sizeof(Vertex), D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *stream = nullptr;
    ASSERT_EQ(f.d.device->CreateBuffer(&desc, nullptr, &stream), S_OK);
    f.d.keep(stream);
    const Vertex quad[6] = {f.at(0, 0), f.at(4, 0), f.at(0, 2), f.at(4, 0), f.at(4, 2), f.at(0, 2)};
    // Writes the same six vertices each time, so a changed picture could not come from other
    // geometry; the only thing the second call changes is the memory behind the buffer.
    const auto write_quad = [&] {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(f.d.context->Map(stream, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        std::memcpy(mapped.pData, quad, sizeof quad);
        f.d.context->Unmap(stream, 0);
    };
    write_quad();
    f.set_stream(0, stream, sizeof(Vertex));
    f.set_colour(0.25f, 0, 0, 1);
    // Without this draw the buffer would be idle, and the later DISCARD would have no reason to
    // move it to other memory.
    f.d.context->Draw(6, 0); // the buffer is in use from here
    ID3D11DeviceContext *deferred = deferred_context(f);
    ASSERT_TRUE(deferred);
    // Hands the deferred context the same vertex buffer in slot 0, so the list records a draw from
    // the memory the buffer has now.
    copy_bindings(f.d.context, deferred);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // The constants are mapped within the list itself, so the vertex buffer is the only thing that
    // goes stale.
    ASSERT_EQ(deferred->Map(f.constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    const FrameConstants c{{1.0f / float(f.width), 1.0f / float(f.height)}, {0, 0}, {1, 0, 0, 1}};
    std::memcpy(mapped.pData, &c, sizeof c);
    deferred->Unmap(f.constants, 0);
    deferred->Draw(6, 0);
    ID3D11CommandList *list = finish(f, deferred, 0);
    write_quad(); // renamed: the draw above still reads the old memory
    f.d.context->ExecuteCommandList(list, 0);
    const std::vector<std::uint8_t> r = f.red();
    ASSERT_EQ(r.size(), 8u);
    // 64 is the 0.25 of the first draw. Had the list's draw run, its full red would have left 255.
    for (std::size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(r[i], 64) << "pixel " << i;
}

// Walks through the calls a context must refuse: finishing a list on the immediate context,
// NO_OVERWRITE before any DISCARD, finishing while a buffer is mapped, a READ map on a deferred
// context, and finishing without an out pointer.
TEST(VulkanDeferredDraws, immediate_only_calls_are_refused_on_the_wrong_context)
{
    DrawFixture f;
    IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 4, 4, k_flat_pixel);
    ID3D11CommandList *list = nullptr;
    EXPECT_EQ(f.d.context->FinishCommandList(0, &list), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(list, nullptr);
    ID3D11DeviceContext *deferred = deferred_context(f);
    ASSERT_TRUE(deferred);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    EXPECT_EQ(deferred->Map(f.constants, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &mapped), E_INVALIDARG)
        << "no WRITE_DISCARD of it recorded before";
    ASSERT_EQ(deferred->Map(f.constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
    EXPECT_EQ(deferred->FinishCommandList(0, &list), DXGI_ERROR_INVALID_CALL) << "a buffer is still mapped";
    // The refused Finish left the recording open, so the buffer is still mapped and has to be
    // unmapped here before the next map.
    deferred->Unmap(f.constants, 0);
    EXPECT_EQ(deferred->Map(f.constants, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG);
    EXPECT_EQ(deferred->FinishCommandList(0, nullptr), E_INVALIDARG);
    f.d.context->ExecuteCommandList(nullptr, 0); // ignored with a log line
}

// A buffer's bytes through a staging copy and Map READ.
std::vector<std::uint8_t> buffer_bytes(RenderDevice &d, ID3D11Buffer *b)
{
    D3D11_BUFFER_DESC desc;
    b->GetDesc(&desc);
    // Only the width is kept from the source; CopyResource needs equal sizes, while usage and
    // access change to a staging buffer the CPU can read.
    desc = {desc.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *staging = nullptr;
    EXPECT_EQ(d.device->CreateBuffer(&desc, nullptr, &staging), S_OK);
    if (!staging)
        return {};
    // The copy is recorded behind earlier work on the buffer, so the bytes are those after all
    // updates so far.
    d.context->CopyResource(staging, b);
    std::vector<std::uint8_t> bytes;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (d.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped) == S_OK) {
        const auto *from = static_cast<const std::uint8_t *>(mapped.pData);
        bytes.assign(from, from + desc.ByteWidth);
        d.context->Unmap(staging, 0);
    }
    // Released here rather than kept by the fixture. If the map failed, the result is empty and
    // fails the caller's comparison.
    staging->Release();
    return bytes;
}

std::vector<std::uint8_t> bytes_of(const std::vector<Vertex> &vertices)
{
    // Vertex is five floats without padding, so its bytes in memory are what the GPU buffer holds;
    // six vertices give 120.
    const auto *from = reinterpret_cast<const std::uint8_t *>(vertices.data());
    return {from, from + vertices.size() * sizeof(Vertex)};
}

// Where no recorded or running work uses a buffer, the host writes it at once; otherwise the queue does, after the
// work. Either way an update lands after the draws recorded before it: the first draw fills the left half of the
// target from the old vertices, the second the right half from the new.
TEST(VulkanHostTransfers, an_update_lands_after_the_draw_that_reads_the_buffer_on_either_path)
{
    // How far the first draw has come when the update is made: only recorded, flushed but perhaps
    // still running, or known to be complete.
    enum When { recorded, submitted, finished };
    struct Case {
        const char *draw;
        When when;
        int on_host; // updates made by the host; -1 where the finished fence decides
    };
    for (const Case &c :
         {Case{"recorded", recorded, 0}, Case{"submitted", submitted, -1}, Case{"finished", finished, 1}}) {
        SCOPED_TRACE(c.draw);
        DrawFixture f;
        IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 1, k_flat_pixel);
        f.d.context->RSSetState(f.rasterizer(0));
        const std::vector<Vertex> left{f.at(0, 0), f.at(4, 0), f.at(4, 1), f.at(0, 0), f.at(4, 1), f.at(0, 1)};
        const std::vector<Vertex> right{f.at(4, 0), f.at(8, 0), f.at(8, 1), f.at(4, 0), f.at(8, 1), f.at(4, 1)};
        ID3D11Buffer *vertices = f.buffer(UINT(left.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, left.data());
        f.set_stream(0, vertices, sizeof(Vertex));
        f.d.context->Draw(6, 0);
        // After a flush the GPU may or may not be done by the time of the update, so this case
        // checks the picture but not which path was taken.
        if (c.when == submitted)
            f.d.context->Flush();
        // Reading the target waits for the draw, so the buffer is idle from here on. The count of
        // 4 confirms that only the left half is filled so far.
        if (c.when == finished) {
            const std::vector<std::uint8_t> r = f.red();
            EXPECT_EQ(std::count(r.begin(), r.end(), std::uint8_t(255)), 4);
        }
        const VulkanDevice &device = *vulkan_device_of(f.d.device);
        // Creating buffers may have moved the counter already, so only the difference across the
        // update is checked.
        const std::uint64_t before = device.host_transfers();
        f.d.context->UpdateSubresource(vertices, 0, nullptr, right.data(), 0, 0);
        if (c.on_host >= 0)
            EXPECT_EQ(device.host_transfers() - before, std::uint64_t(c.on_host));
        f.d.context->Draw(6, 0);
        // All eight pixels need both draws to read their own vertices. If the update overtook the
        // first draw, both would fill the right half and pixels 0 to 3 would stay 0.
        EXPECT_EQ(f.red(), std::vector<std::uint8_t>(8, 255));
        EXPECT_EQ(buffer_bytes(f.d, vertices), bytes_of(right));
    }
}

// A copy between buffers is made by the host only where neither is in use; otherwise it goes on the queue, in order
// with the draw reading the source and the copy writing the destination.
TEST(VulkanHostTransfers, a_copy_between_buffers_keeps_its_place_among_queued_work_on_either_path)
{
    struct Case {
        const char *what;
        bool source_drawn, destination_copied; // read by a recorded draw, written by a queued copy
        std::uint64_t on_host;
    };
    for (const Case &c : {Case{"both idle", false, false, 1}, Case{"source read by a recorded draw", true, false, 0},
                          Case{"destination written by a queued copy", false, true, 0}}) {
        SCOPED_TRACE(c.what);
        DrawFixture f;
        IRONFERN_DRAW_FIXTURE_OR_SKIP(f, 8, 1, k_flat_pixel);
        f.d.context->RSSetState(f.rasterizer(0));
        const std::vector<Vertex> left{f.at(0, 0), f.at(4, 0), f.at(4, 1), f.at(0, 0), f.at(4, 1), f.at(0, 1)};
        const std::vector<Vertex> right{f.at(4, 0), f.at(8, 0), f.at(8, 1), f.at(4, 0), f.at(8, 1), f.at(4, 1)};
        // Six vertices of 20 bytes are 120, and half is 60. Copying only the first half leaves the
        // second to show what was in the destination before.
        const UINT size = UINT(left.size() * sizeof(Vertex)), half = size / 2;
        ID3D11Buffer *source = f.buffer(size, D3D11_BIND_VERTEX_BUFFER, left.data());
        ID3D11Buffer *other = f.buffer(size, D3D11_BIND_VERTEX_BUFFER, right.data());
        D3D11_BUFFER_DESC desc{size, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ID3D11Buffer *destination = nullptr;
        ASSERT_EQ(f.d.device->CreateBuffer(&desc, nullptr, &destination), S_OK);
        f.d.keep(destination);
        // Called for its wait, not its result: the buffers must be idle before a case makes one of
        // them busy, or the "both idle" case would depend on timing.
        f.red(); // everything made so far is finished
        // Zeros, since the destination was created without data and such a buffer reads as zeros
        // until something writes it.
        std::vector<std::uint8_t> expected(size, 0);
        if (c.destination_copied) {
            // A draw reads the other buffer, so the copy from it is queued, and so is the destination.
            f.set_stream(0, other, sizeof(Vertex));
            f.d.context->Draw(6, 0);
            f.d.context->CopyResource(destination, other);
            expected = bytes_of(right);
        }
        if (c.source_drawn) {
            f.set_stream(0, source, sizeof(Vertex));
            f.d.context->Draw(6, 0);
        }
        const VulkanDevice &device = *vulkan_device_of(f.d.device);
        const std::uint64_t before = device.host_transfers();
        // Left 0 to right 60 in bytes; the other axes span a single unit, as buffers require.
        const D3D11_BOX first_half{0, 0, 0, half, 1, 1};
        f.d.context->CopySubresourceRegion(destination, 0, 0, 0, 0, source, 0, &first_half);
        EXPECT_EQ(device.host_transfers() - before, c.on_host);
        // Recorded after the copy: the copy must not see it.
        f.d.context->UpdateSubresource(source, 0, nullptr, right.data(), 0, 0);
        const std::vector<std::uint8_t> old = bytes_of(left);
        // The first 60 bytes must be the source's vertices from before the update. The other 60
        // remain as the earlier copy left them, or zero in the cases without one.
        std::copy(old.begin(), old.begin() + half, expected.begin());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        ASSERT_EQ(f.d.context->Map(destination, 0, D3D11_MAP_READ, 0, &mapped), S_OK);
        const auto *read = static_cast<const std::uint8_t *>(mapped.pData);
        EXPECT_EQ(std::vector<std::uint8_t>(read, read + size), expected);
        f.d.context->Unmap(destination, 0);
        // The update itself must not be lost either: after everything has run, the source holds
        // the new vertices in full.
        EXPECT_EQ(buffer_bytes(f.d, source), bytes_of(right));
    }
}

} // namespace
} // namespace ironfern::test
