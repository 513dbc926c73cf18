// What a draw costs on the CPU render device, so device benchmarks know the stand-in's share: DrawIndexed with a
// typical bound state (vertex and pixel shaders, an input layout, vertex and index buffers, two 256-byte constant
// buffers, four shader-resource views, two samplers, a colour and a depth target, the three states, a viewport and
// a scissor) with the full draw log, and with counters only, next to a memcpy of as many bytes as one draw's record
// holds. The log is emptied every 1024 draws (about 2.4 MB), inside the timing, as a test that reads a frame's draws
// would; the steady-state cost, without first touches of fresh pages.
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/d3d11_interfaces.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_cpu_draw_log {

using namespace ironfern;

bench_support::MallocAllocator g_allocator;
ID3D11Device *g_device = nullptr;
ID3D11DeviceContext *g_context = nullptr;
CpuDeviceContext *g_cpu = nullptr;
// Holds the references this benchmark owns, in order of creation; main releases them from the
// back.
std::vector<IUnknown *> g_made;
// Set in main from one recorded draw before the benchmarks run, because memcpy_record_bytes sizes
// its buffers from it.
std::uint64_t g_record_bytes = 0;

// Takes over the reference that a Create call returned. Null is passed through without being
// stored, so a call can be wrapped around a result that has not been checked.
template <class T> T *keep(T *object)
{
    if (object)
        g_made.push_back(object);
    return object;
}

// SBC1 bytes of a stage with a name and no inputs.
std::vector<std::uint8_t> sbc1(std::uint8_t stage, const char *name)
{
    // The length goes into a single header byte, so a name can have at most 255 characters.
    // "mesh_vs" gives 16 bytes: 8 of header, 7 of name and a final zero left from the fill.
    const std::size_t length = std::strlen(name);
    std::vector<std::uint8_t> out(8 + length + 1, 0);
    const std::uint8_t header[8] = {'S', 'B', 'C', '1', stage, 0, std::uint8_t(length), 0};
    std::memcpy(out.data(), header, sizeof header);
    std::memcpy(out.data() + 8, name, length);
    return out;
}

// Creates the objects and binds them once; the context keeps its state between draws, so the timed
// loop needs no binding. On false, whatever was already passed to keep stays in g_made.
bool bind_typical_state()
{
    ID3D11Device *d = g_device;
    const auto vs_code = sbc1(0, "mesh_vs"), ps_code = sbc1(4, "lit_ps");
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    // Two three-float elements, at offsets 0 and 12, make a 24-byte vertex. The stride set below
    // must agree, and the 24 * 1024 byte buffer then holds 1024 vertices.
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    if (d->CreateVertexShader(vs_code.data(), vs_code.size(), nullptr, &vs) != S_OK ||
        d->CreatePixelShader(ps_code.data(), ps_code.size(), nullptr, &ps) != S_OK ||
        d->CreateInputLayout(elements, 2, vs_code.data(), vs_code.size(), &layout) != S_OK)
        return false;
    keep(vs), keep(ps), keep(layout);
    auto buffer = [&](UINT bytes, UINT binds) {
        const D3D11_BUFFER_DESC desc{bytes, D3D11_USAGE_DEFAULT, binds, 0, 0, 0};
        ID3D11Buffer *b = nullptr;
        d->CreateBuffer(&desc, nullptr, &b);
        return keep(b);
    };
    auto texture = [&](DXGI_FORMAT format, UINT binds) {
        const D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT, binds, 0, 0};
        ID3D11Texture2D *t = nullptr;
        d->CreateTexture2D(&desc, nullptr, &t);
        return keep(t);
    };
    // With 16-bit indices, 6 * 1024 bytes hold 3072 of them, well beyond the 36 that each draw
    // uses.
    ID3D11Buffer *vb = buffer(24 * 1024, D3D11_BIND_VERTEX_BUFFER), *ib = buffer(6 * 1024, D3D11_BIND_INDEX_BUFFER);
    ID3D11Buffer *cbs[2] = {buffer(256, D3D11_BIND_CONSTANT_BUFFER), buffer(256, D3D11_BIND_CONSTANT_BUFFER)};
    ID3D11ShaderResourceView *srvs[4] = {};
    // Each view gets a texture of its own, so the four slots refer to four different resources.
    for (auto &srv : srvs) {
        ID3D11Texture2D *t = texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
        if (!t || d->CreateShaderResourceView(t, nullptr, &srv) != S_OK)
            return false;
        keep(srv);
    }
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11DepthStencilView *dsv = nullptr;
    if (d->CreateRenderTargetView(texture(DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET), nullptr, &rtv) !=
            S_OK ||
        d->CreateDepthStencilView(texture(DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL), nullptr, &dsv) !=
            S_OK)
        return false;
    keep(rtv), keep(dsv);
    ID3D11SamplerState *samplers[2] = {};
    // The loop index becomes the mip LOD bias, which makes the two descriptions differ. Direct3D
    // 11 may return the same object for equal sampler descriptions, and then only one distinct
    // sampler would be bound.
    for (int i = 0; i < 2; ++i) {
        const D3D11_SAMPLER_DESC desc{D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                                      D3D11_TEXTURE_ADDRESS_WRAP,
                                      D3D11_TEXTURE_ADDRESS_WRAP,
                                      D3D11_TEXTURE_ADDRESS_WRAP,
                                      float(i),
                                      1,
                                      D3D11_COMPARISON_NEVER,
                                      {0, 0, 0, 0},
                                      0.0f,
                                      1000.0f};
        if (d->CreateSamplerState(&desc, &samplers[i]) != S_OK)
            return false;
        keep(samplers[i]);
    }
    // Depth clipping is on and the scissor test is off; the scissor rectangle set further down is
    // still part of the bound state.
    const D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_BACK, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0};
    const D3D11_DEPTH_STENCILOP_DESC op{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                        D3D11_COMPARISON_ALWAYS};
    const D3D11_DEPTH_STENCIL_DESC dd{1, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, 0, 0xff, 0xff, op, op};
    D3D11_BLEND_DESC bd{};
    // With independent blending off only the first target's entry applies, but all are filled
    // because zero is not a valid blend factor or operation in Direct3D 11. Blending itself is
    // disabled, and 0xf writes all four channels.
    for (auto &rt : bd.RenderTarget)
        rt = {0,
              D3D11_BLEND_ONE,
              D3D11_BLEND_ZERO,
              D3D11_BLEND_OP_ADD,
              D3D11_BLEND_ONE,
              D3D11_BLEND_ZERO,
              D3D11_BLEND_OP_ADD,
              0xf};
    ID3D11RasterizerState *rs = nullptr;
    ID3D11DepthStencilState *ds = nullptr;
    ID3D11BlendState *bs = nullptr;
    if (d->CreateRasterizerState(&rd, &rs) != S_OK || d->CreateDepthStencilState(&dd, &ds) != S_OK ||
        d->CreateBlendState(&bd, &bs) != S_OK)
        return false;
    keep(rs), keep(ds), keep(bs);

    ID3D11DeviceContext *c = g_context;
    c->IASetInputLayout(layout);
    const UINT stride = 24, offset = 0;
    c->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    c->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 0);
    c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    c->VSSetShader(vs, nullptr, 0);
    c->PSSetShader(ps, nullptr, 0);
    c->VSSetConstantBuffers(0, 2, cbs);
    // The same two buffers serve both stages, so four slots are bound with two resources.
    c->PSSetConstantBuffers(0, 2, cbs);
    c->PSSetShaderResources(0, 4, srvs);
    c->PSSetSamplers(0, 2, samplers);
    c->OMSetRenderTargets(1, &rtv, dsv);
    c->OMSetBlendState(bs, nullptr, D3D11_DEFAULT_SAMPLE_MASK);
    c->OMSetDepthStencilState(ds, 0);
    c->RSSetState(rs);
    const D3D11_VIEWPORT viewport{0, 0, 1920, 1080, 0, 1};
    c->RSSetViewports(1, &viewport);
    const D3D11_RECT scissor{0, 0, 1920, 1080};
    c->RSSetScissorRects(1, &scissor);
    return true;
}

// Shared body of both draw benchmarks, so they differ only in the log mode. The mode is set and
// the logs are emptied before timing, which keeps an earlier benchmark's records out of this one.
void draw(benchmark::State &state, CpuLogMode mode)
{
    g_cpu->set_log_mode(mode);
    g_cpu->clear_logs();
    std::uint32_t since_clear = 0;
    for (auto _ : state) {
        g_context->DrawIndexed(36, 0, 0);
        // The counter and this branch run in both modes, so their small cost is the same on each
        // side of the comparison.
        if (++since_clear == 1024) {
            g_cpu->clear_logs();
            since_clear = 0;
        }
    }
    // Drops the up to 1023 draws left since the last clear inside the loop.
    g_cpu->clear_logs();
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void draw_full_log(benchmark::State &state)
{
    draw(state, CpuLogMode::full);
}

void draw_counters_only(benchmark::State &state)
{
    draw(state, CpuLogMode::counters);
}

void memcpy_record_bytes(benchmark::State &state)
{
    // Constructing the vectors writes to both buffers, so their pages have been touched before the
    // timing starts.
    std::vector<std::uint8_t> from(g_record_bytes, 7), to(g_record_bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the repeated
        // copies as dead stores.
        benchmark::ClobberMemory();
    }
}

} // namespace bench_cpu_draw_log

int main(int argc, char **argv)
{
    using namespace bench_cpu_draw_log;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // A reference to the device's settings, filled in before D3D11CreateDevice so that they are in
    // place when the device is made.
    CpuDeviceSettings &settings = cpu_device_settings();
    settings.allocator = &g_allocator;
    settings.report = [](const CpuDeviceProblem &problem, void *) {
        std::fprintf(stderr, "%s: %s\n", problem.call, problem.reason);
    };
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &g_device,
                          nullptr, &g_context) != S_OK)
        return 1;
    // The same context seen through its CPU class, which gives access to the log mode and the draw
    // log; the draws themselves go through the Direct3D interface.
    g_cpu = cpu_context_of(g_context);
    if (!bind_typical_state()) {
        std::fprintf(stderr, "the typical state could not be made\n");
        return 1;
    }
    // One draw outside the timing shows how large a record is for this state. It must come after
    // the binding, and before any benchmark changes the log mode, since the first log entry is
    // read right away. The log is then emptied again.
    g_context->DrawIndexed(36, 0, 0);
    g_record_bytes = g_cpu->draw_log()[0].bytes;
    g_cpu->clear_logs();

    benchmark::RegisterBenchmark("draw_full_log", draw_full_log);
    benchmark::RegisterBenchmark("draw_counters_only", draw_counters_only);
    benchmark::RegisterBenchmark("memcpy_record_bytes", memcpy_record_bytes);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The names must match the registered ones. A ratio whose divisor is not above zero, as for a
    // benchmark without a time, prints as 0.00x; 120 ns against 40 ns would print 3.00x.
    const double full = reporter.time_of("draw_full_log");
    const double counters = reporter.time_of("draw_counters_only");
    const double copy = reporter.time_of("memcpy_record_bytes");
    std::printf("\none draw's record: %llu bytes\n", static_cast<unsigned long long>(g_record_bytes));
    std::printf("draw with the full log / memcpy of the record's bytes: %.2fx\n", copy > 0 ? full / copy : 0.0);
    std::printf("draw with counters only / memcpy of the record's bytes: %.2fx\n", copy > 0 ? counters / copy : 0.0);
    std::printf("full log / counters only: %.2fx\n", counters > 0 ? full / counters : 0.0);
    // Released in reverse order of creation, so views go before the textures they were made from,
    // with the context and the device last.
    for (auto it = g_made.rbegin(); it != g_made.rend(); ++it)
        (*it)->Release();
    g_context->Release();
    g_device->Release();
    benchmark::Shutdown();
    return 0;
}
