// The sample's fullscreen copy as the data tool compiles it from HLSL, drawn on the Vulkan device over a quad laid
// out as the engine's fullscreen passes lay theirs (a position and a texture coordinate per corner): the target must
// read back as the texture it copies, texel for texel.
#include "device_pair.h"
#include "hlsl_stage.h"

namespace ironfern::test {
namespace {

// Compiles both entry points of one HLSL file, uploads a small texture of known bytes, draws it
// over the whole target and compares the read-back with the upload. The match can be exact because
// texture, target and viewport have the same size, so each pixel centre falls on a texel centre.
// The objects go onto the wrapper's list, which releases them in reverse order before the
// validation count is compared.
TEST(VulkanDataToolShaders, the_samples_fullscreen_copy_draws_its_texture_texel_for_texel)
{
    RenderDevice d;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(d);
    const std::uint64_t messages = vulkan_validation_messages();
    data_tool::HlslCompiler compiler(SAMPLE_HELLO);
    std::vector<std::uint8_t> vs, ps;
    std::string error;
    ASSERT_TRUE(compiler.compile({"shaders/copy.hlsl", "vs_main", "vs_5_0", {}}, vs, error)) << error;
    ASSERT_TRUE(compiler.compile({"shaders/copy.hlsl", "ps_main", "ps_5_0", {}}, ps, error)) << error;
    ID3D11VertexShader *v = nullptr;
    ID3D11PixelShader *p = nullptr;
    ASSERT_EQ(d.device->CreateVertexShader(vs.data(), vs.size(), nullptr, &v), S_OK);
    d.keep(v);
    ASSERT_EQ(d.device->CreatePixelShader(ps.data(), ps.size(), nullptr, &p), S_OK);
    d.keep(p);

    constexpr UINT SIZE = 4;
    std::vector<std::uint8_t> texels(SIZE * SIZE * 4);
    // The factor 37 is odd, so the 64 bytes are all different modulo 256 and a swapped channel or
    // shifted row shows up. For i = 7 the sum is 270, stored as 14.
    for (std::size_t i = 0; i < texels.size(); ++i)
        texels[i] = std::uint8_t(i * 37 + 11);
    // The row pitch is 16 bytes: four texels of four bytes, with no padding.
    D3D11_SUBRESOURCE_DATA data{texels.data(), SIZE * 4, 0};
    ID3D11Texture2D *image =
        d.texture(SIZE, SIZE, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 0, &data);
    ID3D11ShaderResourceView *view = nullptr;
    ASSERT_EQ(d.device->CreateShaderResourceView(image, nullptr, &view), S_OK);
    d.keep(view);
    const D3D11_SAMPLER_DESC point = clamp_sampler(D3D11_FILTER_MIN_MAG_MIP_POINT);
    ID3D11SamplerState *sampler = nullptr;
    ASSERT_EQ(d.device->CreateSamplerState(&point, &sampler), S_OK);
    d.keep(sampler);
    ID3D11Texture2D *target = d.texture(SIZE, SIZE, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
    ID3D11RenderTargetView *target_view = nullptr;
    ASSERT_EQ(d.device->CreateRenderTargetView(target, nullptr, &target_view), S_OK);
    d.keep(target_view);

    // The corners: top left, top right, bottom right, bottom left; v grows downwards.
    const float corners[4][5] = {{-1, 1, 0, 0, 0}, {1, 1, 0, 1, 0}, {1, -1, 0, 1, 1}, {-1, -1, 0, 0, 1}};
    // The two triangles share the diagonal from corner 0 to corner 2. Both run clockwise on
    // screen, which is front-facing under the default rasterizer state, so culling keeps them.
    const std::uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
    ID3D11Buffer *vertices = nullptr, *index_buffer = nullptr;
    D3D11_BUFFER_DESC vb{sizeof corners, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA vb_data{corners, 0, 0};
    ASSERT_EQ(d.device->CreateBuffer(&vb, &vb_data, &vertices), S_OK);
    d.keep(vertices);
    D3D11_BUFFER_DESC ib{sizeof indices, D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA ib_data{indices, 0, 0};
    ASSERT_EQ(d.device->CreateBuffer(&ib, &ib_data, &index_buffer), S_OK);
    d.keep(index_buffer);
    // The texture coordinate starts at byte 12, after three position floats, and each corner takes
    // 20 bytes in all.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ID3D11InputLayout *layout = nullptr;
    // The layout is matched against the vertex shader's input signature, hence the vertex bytecode
    // here.
    ASSERT_EQ(d.device->CreateInputLayout(elements, 2, vs.data(), vs.size(), &layout), S_OK);
    d.keep(layout);
    const UINT stride = sizeof corners[0], offset = 0;
    d.context->IASetInputLayout(layout);
    d.context->IASetVertexBuffers(0, 1, &vertices, &stride, &offset);
    d.context->IASetIndexBuffer(index_buffer, DXGI_FORMAT_R16_UINT, 0);
    d.context->OMSetRenderTargets(1, &target_view, nullptr);
    const D3D11_VIEWPORT viewport{0, 0, float(SIZE), float(SIZE), 0, 1};
    d.context->RSSetViewports(1, &viewport);
    d.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    d.context->VSSetShader(v, nullptr, 0);
    d.context->PSSetShader(p, nullptr, 0);
    d.context->PSSetShaderResources(0, 1, &view);
    d.context->PSSetSamplers(0, 1, &sampler);
    d.context->DrawIndexed(6, 0, 0);
    // The read-back packs its rows tightly, so it has the same 64-byte layout as the upload and
    // the vectors compare directly.
    EXPECT_EQ(d.read(target, 0), texels);
    // Released before the message check, so that complaints raised during destruction count too.
    d.release();
    expect_validation_silent(messages);
}

} // namespace
} // namespace ironfern::test
