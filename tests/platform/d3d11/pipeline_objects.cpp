// Shaders, input layouts and state objects made on the device: refusals come back with the API's code, a null out
// pointer and one more counted refusal; identical states are one object; the bytecode is the device's own copy.
#include "support/cpu_device_probe.h"
#include "writers/sbc1_writer.h"

namespace ironfern::test {
namespace {

// Creates shaders, input layouts and state objects through the device's D3D11 interface, then
// reads the CPU device's own counters to see what the calls left behind. GoogleTest builds a new
// fixture for each test, so the refusal count, the problem list and the live bytes belong to that
// test alone. A test reads refusals() first, makes the bad call, and hands the result and the old
// count to expect_refused. Accepted objects are released by hand before a test expects its live
// counts or bytes to be zero.
struct PipelineFixture : ::testing::Test {
    CpuDeviceProbe probe;

    // The old count must be read in an earlier statement. Written as an argument beside the
    // creation call, it could be read after the refusal, because C++ leaves the order of arguments
    // open.
    void expect_refused(HRESULT hr, HRESULT code, std::uint64_t refusals_before, const char *what)
    {
        EXPECT_EQ(hr, code) << what;
        EXPECT_EQ(probe.cpu->refusals(), refusals_before + 1) << what;
    }
};

TEST_F(PipelineFixture, shaders_of_the_wrong_stage_marked_or_with_stream_output_slot_4_are_refused)
{
    ID3D11Device *d = probe.device;
    const auto ps = sbc1_bytecode(ShaderStage::pixel, "lit_ps");
    // The start value is not null, so the check for null below proves that the device wrote to the
    // out pointer. It is never dereferenced.
    ID3D11VertexShader *vs = reinterpret_cast<ID3D11VertexShader *>(1);
    std::uint64_t before = probe.cpu->refusals();
    expect_refused(d->CreateVertexShader(ps.data(), ps.size(), nullptr, &vs), E_INVALIDARG, before, "pixel as vertex");
    EXPECT_EQ(vs, nullptr);
    // An assertion, because back() on an empty list would be undefined.
    ASSERT_FALSE(probe.problems.empty());
    EXPECT_EQ(probe.problems.back().call, "CreateVertexShader");
    EXPECT_EQ(probe.problems.back().reason, "bytecode is of another stage");

    const auto marked = sbc1_bytecode(ShaderStage::pixel, "broken", {}, true);
    ID3D11PixelShader *pixel = nullptr;
    before = probe.cpu->refusals();
    expect_refused(d->CreatePixelShader(marked.data(), marked.size(), nullptr, &pixel), E_INVALIDARG, before,
                   "fail marker");

    const auto gs = sbc1_bytecode(ShaderStage::geometry, "particles_gs");
    // The last two fields are the component count, 4, and the output slot, also 4. Slots run from
    // 0 to 3, so this is the first one past the end.
    const D3D11_SO_DECLARATION_ENTRY slot4{0, "SV_Position", 0, 0, 4, 4};
    const UINT stride = 16;
    ID3D11GeometryShader *geometry = nullptr;
    before = probe.cpu->refusals();
    expect_refused(
        d->CreateGeometryShaderWithStreamOutput(gs.data(), gs.size(), &slot4, 1, &stride, 1, 0, nullptr, &geometry),
        E_INVALIDARG, before, "stream-output slot 4");
    EXPECT_EQ(geometry, nullptr);

    // The accepted ones: the device keeps its own copy, so the caller's bytes may go.
    auto bytes = sbc1_bytecode(ShaderStage::pixel, "lit_ps");
    ASSERT_EQ(d->CreatePixelShader(bytes.data(), bytes.size(), nullptr, &pixel), S_OK);
    bytes.assign(bytes.size(), 0);
    // Stream 3 and slot 3 are the highest values allowed, so this entry with slot4 above pins the
    // limit from both sides.
    const D3D11_SO_DECLARATION_ENTRY slot3{3, "SV_Position", 0, 0, 4, 3};
    ASSERT_EQ(
        d->CreateGeometryShaderWithStreamOutput(gs.data(), gs.size(), &slot3, 1, &stride, 1, 0, nullptr, &geometry),
        S_OK);
    // Three arbitrary bytes pass as a compute shader, while the same pointer with length 0 is
    // refused below.
    const std::uint8_t opaque[] = {1, 2, 3};
    ID3D11ComputeShader *compute = nullptr;
    ASSERT_EQ(d->CreateComputeShader(opaque, sizeof opaque, nullptr, &compute), S_OK);
    ID3D11ComputeShader *empty = nullptr;
    EXPECT_EQ(d->CreateComputeShader(opaque, 0, nullptr, &empty), E_INVALIDARG);
    // bytes was built from the same arguments as ps, so one kept copy is ps.size() long. The
    // geometry and compute copies are counted under other kinds.
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::pixel_shader).live_bytes, ps.size());
    pixel->Release();
    geometry->Release();
    compute->Release();
    EXPECT_EQ(probe.cpu->live_bytes(), 0u);
}

TEST_F(PipelineFixture, the_strides_of_the_last_stream_output_creation_are_kept_even_when_refused)
{
    const auto gs = sbc1_bytecode(ShaderStage::geometry, "particles_gs");
    const D3D11_SO_DECLARATION_ENTRY entry{0, "SV_Position", 0, 0, 4, 0};
    // Three strides are filled in but only two are announced. The third is not zero, so reading
    // back 0 for it shows that the count was respected.
    const UINT strides[3] = {16, 8, 4};
    ID3D11GeometryShader *geometry = nullptr;
    ASSERT_EQ(probe.device->CreateGeometryShaderWithStreamOutput(gs.data(), gs.size(), &entry, 1, strides, 2,
                                                                 0xffffffffu, nullptr, &geometry),
              S_OK);
    geometry->Release();
    CpuDevice::StreamOutputStrides kept = probe.cpu->last_stream_output_strides();
    EXPECT_EQ(kept.count, 2u);
    EXPECT_EQ(kept.strides[0], 16u);
    EXPECT_EQ(kept.strides[1], 8u);
    EXPECT_EQ(kept.strides[2], 0u);
    // Nine strides are announced for an array of three, so the device must judge the count before
    // it touches the array.
    EXPECT_NE(probe.device->CreateGeometryShaderWithStreamOutput(gs.data(), gs.size(), &entry, 1, strides, 9,
                                                                 0xffffffffu, nullptr, &geometry),
              S_OK);
    kept = probe.cpu->last_stream_output_strides();
    // The record is replaced and not merged: it takes the new count of 9, and the 16 from the
    // first call is gone.
    EXPECT_EQ(kept.count, 9u);
    EXPECT_EQ(kept.strides[0], 0u) << "more than four strides are not read";
}

TEST_F(PipelineFixture, identical_states_are_one_object_and_4096_distinct_ones_are_the_limit)
{
    ID3D11Device *d = probe.device;
    D3D11_SAMPLER_DESC desc{D3D11_FILTER_MIN_MAG_MIP_POINT,
                            D3D11_TEXTURE_ADDRESS_WRAP,
                            D3D11_TEXTURE_ADDRESS_WRAP,
                            D3D11_TEXTURE_ADDRESS_WRAP,
                            0.0f,
                            1,
                            D3D11_COMPARISON_NEVER,
                            {0, 0, 0, 0},
                            0.0f,
                            0.0f};
    std::vector<ID3D11SamplerState *> made;
    // MaxLOD runs from 0 to 4095, values a float holds exactly, so the 4096 descriptions differ.
    // MinLOD stays 0 and never exceeds MaxLOD.
    for (UINT i = 0; i < D3D11_REQ_UNIQUE_STATE_OBJECTS; ++i) {
        desc.MaxLOD = float(i);
        ID3D11SamplerState *state = nullptr;
        ASSERT_EQ(d->CreateSamplerState(&desc, &state), S_OK) << i;
        made.push_back(state);
    }
    // This equals the description made at i = 7. It succeeds with the limit already reached
    // because no new object is needed.
    desc.MaxLOD = 7.0f;
    ID3D11SamplerState *again = nullptr;
    ASSERT_EQ(d->CreateSamplerState(&desc, &again), S_OK);
    EXPECT_EQ(again, made[7]);
    // Gives back the reference from the second creation; made[7] still holds its own.
    again->Release();

    // 5000 lies outside 0 to 4095, so this description matches no existing state and needs a new
    // place.
    desc.MaxLOD = 5000.0f;
    ID3D11SamplerState *extra = nullptr;
    const std::uint64_t before = probe.cpu->refusals();
    expect_refused(d->CreateSamplerState(&desc, &extra), D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS, before,
                   "4097th sampler");
    EXPECT_EQ(extra, nullptr);
    // Drops the only reference to the state with MaxLOD 4095. The limit counts living objects, so
    // the description just refused now fits.
    made.back()->Release();
    made.pop_back();
    ASSERT_EQ(d->CreateSamplerState(&desc, &extra), S_OK);
    made.push_back(extra);

    // A description outside the API's ranges is refused on the device too.
    D3D11_RASTERIZER_DESC raster{D3D11_FILL_MODE(7), D3D11_CULL_BACK, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0};
    ID3D11RasterizerState *rs = nullptr;
    // Read afresh, since the sampler refusal above has already raised the count.
    const std::uint64_t before_raster = probe.cpu->refusals();
    expect_refused(d->CreateRasterizerState(&raster, &rs), E_INVALIDARG, before_raster, "fill 7");
    for (ID3D11SamplerState *state : made)
        state->Release();
    EXPECT_EQ(probe.cpu->counters(CpuObjectKind::sampler_state).live, 0u);
}

TEST_F(PipelineFixture, a_layout_must_feed_every_declared_input)
{
    ID3D11Device *d = probe.device;
    const auto vs = sbc1_bytecode(ShaderStage::vertex, "vs", {{"POSITION", 0}, {"NORMAL", 0}});
    const D3D11_INPUT_ELEMENT_DESC position{
        "POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
    // The append value places the normal right after the position, at byte 12.
    const D3D11_INPUT_ELEMENT_DESC normal{
        "NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT, D3D11_INPUT_PER_VERTEX_DATA, 0};
    ID3D11InputLayout *layout = nullptr;
    const std::uint64_t before = probe.cpu->refusals();
    expect_refused(d->CreateInputLayout(&position, 1, vs.data(), vs.size(), &layout), E_INVALIDARG, before,
                   "normal missing");
    EXPECT_EQ(layout, nullptr);
    const D3D11_INPUT_ELEMENT_DESC both[] = {position, normal};
    ASSERT_EQ(d->CreateInputLayout(both, 2, vs.data(), vs.size(), &layout), S_OK);
    layout->Release();
    // This shader declares no inputs, so the position alone is enough.
    const auto plain = sbc1_bytecode(ShaderStage::vertex, "plain");
    ASSERT_EQ(d->CreateInputLayout(&position, 1, plain.data(), plain.size(), &layout), S_OK);
    layout->Release();
    EXPECT_EQ(probe.cpu->live_bytes(), 0u);
}

} // namespace
} // namespace ironfern::test
