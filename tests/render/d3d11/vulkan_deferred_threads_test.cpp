// Worker threads record draws on deferred contexts of the Vulkan render device at once, each its own columns of one
// render target: constants mapped with WRITE_DISCARD before each draw, a vertex buffer of its own made on its thread
// and updated between two draws (a call the list keeps for the immediate context, between two runs of recorded
// draws). The immediate context executes the lists; the read-back pixels are exactly the colours each worker chose,
// the immediate context made no pipeline and wrote no descriptor set (the draws were recorded on the workers), and
// the validation layer said nothing. Run under ThreadSanitizer with the other concurrency tests.
#include "on_each_device.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_draw_state.h"
#include "platform/vulkan/vulkan_instance.h"
#include "shader_compiler/shader_compiler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace ironfern::vulkan_deferred_threads {
namespace {

constexpr int LISTS = 4;
constexpr int LIST_COLUMNS = 4; // a worker's, side by side
constexpr UINT TARGET_WIDTH = LISTS * LIST_COLUMNS, TARGET_HEIGHT = 4;

const char *k_vertex = R"(
float4 main(float2 position : POSITION) : SV_Position { return float4(position, 0, 1); }
)";
const char *k_pixel = R"(
cbuffer Colour : register(b0) { float4 colour; };
float4 main(float4 p : SV_Position) : SV_Target { return colour; }
)";

// The red of column `column` of worker `worker`: distinct bytes, exact through the UNORM conversion.
std::uint8_t red_of(int worker, int column)
{
    return std::uint8_t(20 + worker * 50 + column * 10);
}

std::vector<std::uint8_t> compiled(const char *source, ShaderStage stage)
{
    tools::ShaderCompileResult made = tools::compile_hlsl_shader(source, "test.hlsl", stage, "main");
    EXPECT_TRUE(made.ok) << made.error;
    return made.container;
}

// Two triangles over pixel columns [left, right) of the whole height, in clip space.
void column_quad(float left, float right, float out[12])
{
    const float l = left / float(TARGET_WIDTH) * 2 - 1, r = right / float(TARGET_WIDTH) * 2 - 1;
    const float quad[12] = {l, -1, r, -1, l, 1, r, -1, r, 1, l, 1};
    std::memcpy(out, quad, sizeof quad);
}

struct Shared {
    ID3D11Device *device = nullptr;
    ID3D11RenderTargetView *target = nullptr;
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11RasterizerState *no_cull = nullptr;
};

// A worker's list: its first two columns drawn from the vertex buffer as made, the last two after an update.
ID3D11CommandList *record(const Shared &s, ID3D11DeviceContext *deferred, int worker)
{
    float vertices[LIST_COLUMNS][12];
    for (int c = 0; c < LIST_COLUMNS; ++c)
        column_quad(float(worker * LIST_COLUMNS + c), float(worker * LIST_COLUMNS + c + 1), vertices[c]);
    // The buffer holds two quads; the update replaces them with the next two.
    D3D11_BUFFER_DESC vb{2 * sizeof vertices[0], D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    const D3D11_SUBRESOURCE_DATA first{vertices[0], 0, 0};
    ID3D11Buffer *stream = nullptr;
    EXPECT_EQ(s.device->CreateBuffer(&vb, &first, &stream), S_OK);
    D3D11_BUFFER_DESC cb{16, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *constants = nullptr;
    EXPECT_EQ(s.device->CreateBuffer(&cb, nullptr, &constants), S_OK);
    if (!stream || !constants)
        return nullptr;

    deferred->OMSetRenderTargets(1, &s.target, nullptr);
    const D3D11_VIEWPORT viewport{0, 0, float(TARGET_WIDTH), float(TARGET_HEIGHT), 0, 1};
    deferred->RSSetViewports(1, &viewport);
    deferred->RSSetState(s.no_cull);
    deferred->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    deferred->IASetInputLayout(s.layout);
    const UINT stride = 8, offset = 0;
    deferred->IASetVertexBuffers(0, 1, &stream, &stride, &offset);
    deferred->VSSetShader(s.vs, nullptr, 0);
    deferred->PSSetShader(s.ps, nullptr, 0);
    deferred->PSSetConstantBuffers(0, 1, &constants);
    for (int c = 0; c < LIST_COLUMNS; ++c) {
        if (c == 2)
            deferred->UpdateSubresource(stream, 0, nullptr, vertices[2], 0, 0);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        EXPECT_EQ(deferred->Map(constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        const float colour[4] = {float(red_of(worker, c)) / 255.0f, 0, 0, 1};
        if (mapped.pData)
            std::memcpy(mapped.pData, colour, sizeof colour);
        deferred->Unmap(constants, 0);
        deferred->Draw(6, UINT(c % 2) * 6);
    }
    ID3D11CommandList *list = nullptr;
    EXPECT_EQ(deferred->FinishCommandList(0, &list), S_OK);
    // The list holds what it draws with.
    stream->Release();
    constants->Release();
    return list;
}

std::vector<std::uint8_t> read_red(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Texture2D *target)
{
    std::vector<std::uint8_t> red;
    D3D11_TEXTURE2D_DESC d{TARGET_WIDTH,
                           TARGET_HEIGHT,
                           1,
                           1,
                           DXGI_FORMAT_R8G8B8A8_UNORM,
                           {1, 0},
                           D3D11_USAGE_STAGING,
                           0,
                           D3D11_CPU_ACCESS_READ,
                           0};
    ID3D11Texture2D *staging = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &staging), S_OK);
    if (!staging)
        return red;
    context->CopyResource(staging, target);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped) == S_OK) {
        for (UINT y = 0; y < TARGET_HEIGHT; ++y)
            for (UINT x = 0; x < TARGET_WIDTH; ++x)
                red.push_back(static_cast<const std::uint8_t *>(mapped.pData)[y * mapped.RowPitch + x * 4]);
        context->Unmap(staging, 0);
    }
    staging->Release();
    return red;
}

TEST(VulkanDeferredThreads, draws_recorded_on_worker_threads_reach_their_pixels_when_the_lists_run)
{
    IRONFERN_MAKE_THREADED_VULKAN_DEVICE(device, context);
    const std::uint64_t messages = vulkan_validation_messages();

    Shared s;
    s.device = device;
    D3D11_TEXTURE2D_DESC t{TARGET_WIDTH,
                           TARGET_HEIGHT,
                           1,
                           1,
                           DXGI_FORMAT_R8G8B8A8_UNORM,
                           {1, 0},
                           D3D11_USAGE_DEFAULT,
                           D3D11_BIND_RENDER_TARGET,
                           0,
                           0};
    ID3D11Texture2D *target = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&t, nullptr, &target), S_OK);
    ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &s.target), S_OK);
    const std::vector<std::uint8_t> vs = compiled(k_vertex, ShaderStage::vertex);
    const std::vector<std::uint8_t> ps = compiled(k_pixel, ShaderStage::pixel);
    ASSERT_EQ(device->CreateVertexShader(vs.data(), vs.size(), nullptr, &s.vs), S_OK);
    ASSERT_EQ(device->CreatePixelShader(ps.data(), ps.size(), nullptr, &s.ps), S_OK);
    const D3D11_INPUT_ELEMENT_DESC position{"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA,
                                            0};
    ASSERT_EQ(device->CreateInputLayout(&position, 1, vs.data(), vs.size(), &s.layout), S_OK);
    D3D11_RASTERIZER_DESC r{D3D11_FILL_SOLID, D3D11_CULL_NONE, 0, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(device->CreateRasterizerState(&r, &s.no_cull), S_OK);
    // The immediate context starts the target black: what no list draws stays so.
    const float black[4] = {0, 0, 0, 0};
    context->ClearRenderTargetView(s.target, black);

    // Two frames: the second records with the stores the first's lists gave back.
    for (int frame = 0; frame < 2; ++frame) {
        ID3D11DeviceContext *deferred[LISTS] = {};
        for (ID3D11DeviceContext *&d : deferred)
            ASSERT_EQ(device->CreateDeferredContext(0, &d), S_OK);
        ID3D11CommandList *lists[LISTS] = {};
        std::latch start(LISTS);
        std::vector<std::thread> workers;
        for (int w = 0; w < LISTS; ++w)
            workers.emplace_back([&, w] {
                start.arrive_and_wait();
                lists[w] = record(s, deferred[w], w);
                deferred[w]->Release();
            });
        for (std::thread &worker : workers)
            worker.join();
        for (ID3D11CommandList *list : lists) {
            ASSERT_NE(list, nullptr);
            context->ExecuteCommandList(list, 0);
            list->Release();
        }
        const std::vector<std::uint8_t> red = read_red(device, context, target);
        ASSERT_EQ(red.size(), std::size_t(TARGET_WIDTH * TARGET_HEIGHT));
        for (UINT y = 0; y < TARGET_HEIGHT; ++y)
            for (UINT x = 0; x < TARGET_WIDTH; ++x)
                EXPECT_EQ(red[y * TARGET_WIDTH + x], red_of(int(x) / LIST_COLUMNS, int(x) % LIST_COLUMNS))
                    << "frame " << frame << ", pixel " << x << "," << y;
    }
    const VulkanDrawCounters &made = vulkan_device_of(device)->draw_state()->counters();
    EXPECT_EQ(made.pipelines, 0u) << "the immediate context drew what the lists recorded";
    EXPECT_EQ(made.descriptor_sets, 0u);

    s.no_cull->Release();
    s.layout->Release();
    s.ps->Release();
    s.vs->Release();
    s.target->Release();
    target->Release();
    context->Release();
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(vulkan_validation_messages(), messages) << "the Khronos validation layer reported problems (see log)";
}

} // namespace
} // namespace ironfern::vulkan_deferred_threads
