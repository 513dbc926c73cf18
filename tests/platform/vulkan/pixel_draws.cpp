// Draws on the Vulkan device (lavapipe in CI) read back pixel by pixel and compared with values the tests work out:
// coverage and the top-left rule, textures through point and linear samplers, depth and stencil tests, blending,
// scissors, instancing, and a compute shader writing a buffer. The validation layer must stay silent throughout.
#include "compiled_shaders.h"
#include "device_pair.h"
#include "platform/vulkan/vulkan_draw_state.h"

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

const char *k_flat_pixel = R"(
cbuffer Frame : register(b0) { float2 pixel_size; float2 unused; float4 colour; };
float4 main(float4 p : SV_Position, float2 uv : TEXCOORD0) : SV_Target { return uv.x >= 0 ? colour : 0; }
)";

const char *k_texture_pixel = R"(
Texture2D albedo : register(t3);
SamplerState filter : register(s1);
float4 main(float4 p : SV_Position, float2 uv : TEXCOORD0) : SV_Target { return albedo.Sample(filter, uv); }
)";

struct Vertex {
    float x, y, z, u, v;
};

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
    std::uint64_t messages = 0;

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
        const D3D11_INPUT_ELEMENT_DESC elements[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"OFFSET", 0, DXGI_FORMAT_R32G32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1}};
        ID3D11InputLayout *layout = nullptr;
        EXPECT_EQ(d.device->CreateInputLayout(elements, 3, vs.data(), vs.size(), &layout), S_OK);
        d.context->IASetInputLayout(d.keep(layout));
        // One instance at no offset unless a test binds its own.
        const float zero_offset[2] = {0, 0};
        set_stream(1, buffer(sizeof zero_offset, D3D11_BIND_VERTEX_BUFFER, zero_offset), 8);

        D3D11_BUFFER_DESC cb{
            sizeof(FrameConstants), D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
        EXPECT_EQ(d.device->CreateBuffer(&cb, nullptr, &constants), S_OK);
        d.keep(constants);
        d.context->VSSetConstantBuffers(0, 1, &constants);
        d.context->PSSetConstantBuffers(0, 1, &constants);
        set_colour(1, 1, 1, 1);
        return target && target_view && v && p && layout && constants;
    }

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
        return {x / float(width) * 2 - 1, 1 - y / float(height) * 2, z, u, v};
    }

    void draw(const std::vector<Vertex> &vertices)
    {
        set_stream(0, buffer(UINT(vertices.size() * sizeof(Vertex)), D3D11_BIND_VERTEX_BUFFER, vertices.data()),
                   sizeof(Vertex));
        d.context->Draw(UINT(vertices.size()), 0);
    }

    // The red channel of every pixel, row by row.
    std::vector<std::uint8_t> red()
    {
        const std::vector<std::uint8_t> rgba = d.read(target, 0);
        std::vector<std::uint8_t> r(rgba.size() / 4);
        for (std::size_t i = 0; i < r.size(); ++i)
            r[i] = rgba[i * 4];
        return r;
    }

    ID3D11BlendState *blend(D3D11_BLEND source, D3D11_BLEND destination)
    {
        D3D11_BLEND_DESC desc{};
        desc.RenderTarget[0] = {1,      source,      destination,        D3D11_BLEND_OP_ADD,
                                source, destination, D3D11_BLEND_OP_ADD, 0xF};
        ID3D11BlendState *state = nullptr;
        EXPECT_EQ(d.device->CreateBlendState(&desc, &state), S_OK);
        return d.keep(state);
    }

    ID3D11RasterizerState *rasterizer(BOOL scissor)
    {
        D3D11_RASTERIZER_DESC desc{D3D11_FILL_SOLID, D3D11_CULL_NONE, 0, 0, 0, 0, 1, scissor, 0, 0};
        ID3D11RasterizerState *state = nullptr;
        EXPECT_EQ(d.device->CreateRasterizerState(&desc, &state), S_OK);
        return d.keep(state);
    }

    ~DrawFixture()
    {
        if (d.device) {
            d.release();
            expect_validation_silent(messages);
        }
    }
};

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

} // namespace
} // namespace ironfern::test
