// Shaders, input layouts and state objects on the Vulkan device: its byte code is the shader container (which the
// CPU device takes as opaque bytes), any other byte code is refused, and input layouts are matched to the vertex
// shader's inputs by semantic.
#include "compiled_shaders.h"
#include "device_pair.h"

namespace ironfern::test {
namespace {

// Feeds shader containers, input element lists and state descriptions to the create calls and
// checks the result codes and out pointers. Two small shaders are compiled to containers as each
// test needs them. The refusals vary one thing at a time: the byte code, its stage, its length, a
// missing semantic or one enum value. One test gives the CPU device the same container, where an
// element list that the Vulkan device refuses is accepted. Nothing is drawn here.
const char *k_plain_vertex = "float4 main(float3 p : POSITION, float2 uv : TEXCOORD0) : SV_Position"
                             " { return float4(p.xy + uv, p.z, 1); }";
const char *k_plain_pixel = "float4 main() : SV_Target { return float4(1, 0, 0, 1); }";

// Covers the three outcomes of shader creation: S_OK with an object, S_FALSE when valid byte code
// comes without an out pointer, and E_INVALIDARG for bytes that are not a vertex shader's
// container. The pixel container is well formed, so only its stage can be the reason for refusing
// it.
TEST(VulkanPipelineObjects, shaders_take_containers_of_their_stage_only)
{
    RenderDevice vk;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vk);
    const std::uint64_t messages = vulkan_validation_messages();
    const std::vector<std::uint8_t> vs = compiled_shader(k_plain_vertex, ShaderStage::vertex);
    const std::vector<std::uint8_t> ps = compiled_shader(k_plain_pixel, ShaderStage::pixel);
    ID3D11VertexShader *v = nullptr;
    ID3D11PixelShader *p = nullptr;
    EXPECT_EQ(vk.device->CreateVertexShader(vs.data(), vs.size(), nullptr, &v), S_OK);
    EXPECT_EQ(vk.device->CreatePixelShader(ps.data(), ps.size(), nullptr, &p), S_OK);
    vk.keep(v);
    vk.keep(p);
    EXPECT_EQ(vk.device->CreateVertexShader(vs.data(), vs.size(), nullptr, nullptr), S_FALSE) << "validation only";

    // The CPU device's test byte code, opaque bytes, a cut container and one of another stage.
    const std::uint8_t sbc1[] = {'S', 'B', 'C', '1', 0, 0, 1, 0, 'v', 0};
    const std::uint8_t opaque[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *what;
        const void *bytes;
        std::size_t size;
    };
    const Case cases[] = {{"test byte code", sbc1, sizeof sbc1},
                          {"opaque bytes", opaque, sizeof opaque},
                          {"a cut container", vs.data(), vs.size() - 4},
                          {"a pixel shader's container", ps.data(), ps.size()},
                          {"nothing", nullptr, 0}};
    for (const Case &c : cases) {
        // A bogus non-null value, never dereferenced: the check for null below then proves that
        // the failing call wrote the out pointer.
        ID3D11VertexShader *refused = reinterpret_cast<ID3D11VertexShader *>(&vk);
        EXPECT_EQ(vk.device->CreateVertexShader(c.bytes, c.size, nullptr, &refused), E_INVALIDARG) << c.what;
        EXPECT_EQ(refused, nullptr) << c.what;
    }
    expect_validation_silent(messages);
}

// The element list feeds POSITION alone although the shader also reads TEXCOORD0, and the CPU
// device still creates the layout. The next test expects the Vulkan device to refuse the same
// lack.
TEST(VulkanPipelineObjects, the_cpu_device_takes_the_same_containers)
{
    RenderDevice cpu;
    ASSERT_TRUE(make_cpu_device(cpu));
    const std::vector<std::uint8_t> vs = compiled_shader(k_plain_vertex, ShaderStage::vertex);
    ID3D11VertexShader *v = nullptr;
    EXPECT_EQ(cpu.device->CreateVertexShader(vs.data(), vs.size(), nullptr, &v), S_OK);
    cpu.keep(v);
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ID3D11InputLayout *layout = nullptr;
    EXPECT_EQ(cpu.device->CreateInputLayout(elements, 1, vs.data(), vs.size(), &layout), S_OK);
    cpu.keep(layout);
}

// The shader reads POSITION and TEXCOORD0, and a layout must supply both by name and index. Slot,
// byte offset and per-instance stepping are free to differ, as the second stream's uv shows.
TEST(VulkanPipelineObjects, input_layouts_feed_every_shader_input_by_semantic)
{
    RenderDevice vk;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vk);
    const std::vector<std::uint8_t> vs = compiled_shader(k_plain_vertex, ShaderStage::vertex);
    // Lower case on purpose of the first case below: the shader spells the semantic POSITION, and
    // the two must still match.
    const D3D11_INPUT_ELEMENT_DESC position{
        "position", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
    const D3D11_INPUT_ELEMENT_DESC uv{"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1};
    // Offset 12 follows the three position floats in slot 0. Only the semantic index, 1 instead of
    // 0, keeps this element from feeding the shader.
    const D3D11_INPUT_ELEMENT_DESC uv1{"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0};
    const D3D11_INPUT_ELEMENT_DESC colour{"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 12, D3D11_INPUT_PER_VERTEX_DATA,
                                          0};
    struct Case {
        const char *what;
        std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
        HRESULT expected;
    };
    // In the second case the unread COLOR element sits between the two that are read, so an
    // element's place in the array cannot stand for its shader input.
    const Case cases[] = {
        {"both inputs fed, semantics compared without case", {position, uv}, S_OK},
        {"an element the shader does not read is allowed", {position, colour, uv}, S_OK},
        {"TEXCOORD0 missing", {position}, E_INVALIDARG},
        {"TEXCOORD1 does not feed TEXCOORD0", {position, uv1}, E_INVALIDARG},
    };
    for (const Case &c : cases) {
        ID3D11InputLayout *layout = nullptr;
        EXPECT_EQ(
            vk.device->CreateInputLayout(c.elements.data(), UINT(c.elements.size()), vs.data(), vs.size(), &layout),
            c.expected)
            << c.what;
        if (layout)
            vk.keep(layout);
    }
    ID3D11InputLayout *layout = nullptr;
    const std::uint8_t opaque[] = {1, 2, 3, 4};
    // The layout is checked against the shader's inputs, so bytes that are no container are
    // refused even for a valid element.
    EXPECT_EQ(vk.device->CreateInputLayout(&position, 1, opaque, sizeof opaque, &layout), E_INVALIDARG);
}

// A sampler description must come back unchanged from GetDesc, and enum values outside their range
// must be refused at creation.
TEST(VulkanPipelineObjects, state_objects_follow_the_shared_rules)
{
    RenderDevice vk;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vk);
    const std::uint64_t messages = vulkan_validation_messages();
    D3D11_SAMPLER_DESC sampler{D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                               D3D11_TEXTURE_ADDRESS_CLAMP,
                               D3D11_TEXTURE_ADDRESS_WRAP,
                               D3D11_TEXTURE_ADDRESS_WRAP,
                               0.0f,
                               1,
                               D3D11_COMPARISON_NEVER,
                               {0, 0, 0, 0},
                               0.0f,
                               1000.0f};
    ID3D11SamplerState *s = nullptr;
    EXPECT_EQ(vk.device->CreateSamplerState(&sampler, &s), S_OK);
    vk.keep(s);
    D3D11_SAMPLER_DESC desc{};
    if (s)
        s->GetDesc(&desc);
    // A bytewise comparison works because the description is made of 4-byte fields without padding
    // between them.
    EXPECT_EQ(std::memcmp(&desc, &sampler, sizeof desc), 0);
    // Address modes run from 1 to 5, so 9 is out of range; the rest of the description is the one
    // just accepted.
    sampler.AddressU = D3D11_TEXTURE_ADDRESS_MODE(9);
    ID3D11SamplerState *bad = nullptr;
    EXPECT_EQ(vk.device->CreateSamplerState(&sampler, &bad), E_INVALIDARG);
    D3D11_RASTERIZER_DESC rasterizer{D3D11_FILL_SOLID, D3D11_CULL_MODE(7), 0, 0, 0, 0, 1, 0, 0, 0};
    ID3D11RasterizerState *r = nullptr;
    EXPECT_EQ(vk.device->CreateRasterizerState(&rasterizer, &r), E_INVALIDARG);
    // Changing only the cull mode turns the refusal into success, which shows that the value 7 was
    // the reason for it.
    rasterizer.CullMode = D3D11_CULL_NONE;
    EXPECT_EQ(vk.device->CreateRasterizerState(&rasterizer, &r), S_OK);
    vk.keep(r);
    vk.release();
    expect_validation_silent(messages);
}

} // namespace
} // namespace ironfern::test
