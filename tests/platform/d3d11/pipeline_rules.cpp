// Shader bytecode, stream output, state descriptions and input layouts from game data: every value outside the
// API's ranges is refused with its code and the rule, the reader never reads past the bytes it is given, and the
// descriptions the engine makes pass.
#include "platform/d3d11/pipeline_rules.h"
#include "writers/sbc1_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace ironfern::test {
namespace {

// The reader gets its own heap block of exactly the bytes, so AddressSanitizer catches any read past them.
// Names in the info point into the bytes, so tests that read them call check_shader on bytes they keep.
CreationVerdict shader_verdict(const std::vector<std::uint8_t> &bytes, ShaderStage stage,
                               ShaderBytecodeInfo *info = nullptr)
{
    // Empty input still gets a block of one byte, so the reader receives a real pointer with
    // length 0 and has to refuse on the length.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() ? bytes.size() : 1]);
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    // The block is freed on return. The kind and id in the info are plain values and stay usable;
    // its name pointers do not.
    return check_shader(exact.get(), bytes.size(), stage, info);
}

// Covers what check_shader reports for a good shader and how it sorts the rest: a wrong stage, a
// marked shader and empty input are refused, and unknown bytes are accepted.
TEST(ShaderBytecode, TestBytecodeOfTheWrongStageOrMarkedIsRefusedOthersKept)
{
    ShaderBytecodeInfo info;
    const auto vs = sbc1_bytecode(ShaderStage::vertex, "skin_vs", {{"POSITION", 0}, {"texcoord", 1}});
    // Called directly on vs and not through shader_verdict, because the name and semantics read
    // below point into these bytes.
    EXPECT_EQ(check_shader(vs.data(), vs.size(), ShaderStage::vertex, &info).result, S_OK);
    EXPECT_EQ(info.kind, BytecodeKind::sbc1);
    EXPECT_EQ(std::string(info.name, info.name_length), "skin_vs");
    // An assertion, because inputs[1] is read next and would mean nothing with fewer than two
    // inputs.
    ASSERT_EQ(info.input_count, 2);
    // The strings are built from pointer and length, so no terminator is relied on. The lower case
    // of the declaration comes back unchanged.
    EXPECT_EQ(std::string(info.inputs[1].semantic, info.inputs[1].semantic_length), "texcoord");
    EXPECT_EQ(info.inputs[1].semantic_index, 1);
    // The id is the hash of the whole bytecode, so a caller can compute the same id without
    // running the check.
    EXPECT_EQ(info.id, shader_bytecode_id(vs.data(), vs.size()));

    const auto ps = sbc1_bytecode(ShaderStage::pixel, "lit_ps");
    const CreationVerdict wrong_stage = shader_verdict(ps, ShaderStage::vertex);
    EXPECT_EQ(wrong_stage.result, E_INVALIDARG);
    EXPECT_STREQ(wrong_stage.reason, "bytecode is of another stage");
    EXPECT_EQ(shader_verdict(sbc1_bytecode(ShaderStage::pixel, "broken", {}, true), ShaderStage::pixel).result,
              E_INVALIDARG);
    EXPECT_EQ(shader_verdict({}, ShaderStage::compute).result, E_INVALIDARG);

    // Any other non-empty bytes are kept as they are, named by their hash.
    const std::vector<std::uint8_t> opaque = {0x44, 0x58, 0x42, 0x43, 1, 2, 3};
    // These bytes are accepted as a hull shader although they name no stage that could be
    // compared. The earlier contents of info are overwritten.
    EXPECT_EQ(shader_verdict(opaque, ShaderStage::hull, &info).result, S_OK);
    EXPECT_EQ(info.kind, BytecodeKind::opaque);
    EXPECT_NE(info.id, shader_bytecode_id(ps.data(), ps.size()));
}

// The format has one exact length: bytes missing at the end and bytes left over are both refused,
// so a damaged file cannot pass as a shorter shader.
TEST(ShaderBytecode, EveryTruncationAndTrailingByteOfTestBytecodeIsRefused)
{
    const auto full = sbc1_bytecode(ShaderStage::geometry, "gs", {{"POSITION", 0}, {"NORMAL", 0}});
    // The loop begins at 4, so the first four bytes are present in each cut. It stops before
    // full.size(), since the whole bytecode is valid.
    for (std::size_t length = 4; length < full.size(); ++length) {
        const std::vector<std::uint8_t> cut(full.begin(), full.begin() + std::ptrdiff_t(length));
        EXPECT_EQ(shader_verdict(cut, ShaderStage::geometry).result, E_INVALIDARG) << "length " << length;
    }
    // A single zero byte at the end is enough for a refusal, so the reader must finish exactly
    // where the input does.
    auto longer = full;
    longer.push_back(0);
    EXPECT_EQ(shader_verdict(longer, ShaderStage::geometry).result, E_INVALIDARG);
    auto bad_stage = full;
    // The stage is stored at index 4, straight after the four bytes that the cuts above always
    // keep.
    bad_stage[4] = 6;
    EXPECT_EQ(shader_verdict(bad_stage, ShaderStage::geometry).result, E_INVALIDARG);
    auto too_many = sbc1_bytecode(ShaderStage::vertex, "vs");
    // With no declared inputs the input count is the last byte. Setting it to 33 announces inputs
    // for which no bytes follow.
    too_many.back() = 33;
    EXPECT_EQ(shader_verdict(too_many, ShaderStage::vertex).result, E_INVALIDARG);
}

// Writes the four components 0 to 3 of SV_Position, so only the stream and the slot can put an
// entry out of range.
D3D11_SO_DECLARATION_ENTRY so_entry(UINT stream, BYTE slot)
{
    return {stream, "SV_Position", 0, 0, 4, slot};
}

TEST(StreamOutput, StreamAndOutputSlotAboveThreeAreRefused)
{
    const UINT strides[] = {16, 16, 16, 16};
    // The two entries sit at the lowest and the highest stream and slot, so both ends of the range
    // are shown to pass.
    const D3D11_SO_DECLARATION_ENTRY good[] = {so_entry(0, 0), so_entry(3, 3)};
    EXPECT_EQ(check_stream_output(good, 2, strides, 4, 0).result, S_OK);
    struct Case {
        D3D11_SO_DECLARATION_ENTRY entry;
        const char *reason;
    };
    D3D11_SO_DECLARATION_ENTRY five_components = so_entry(0, 0);
    // Starting at component 1 and taking four reaches component 4, one past the last. Each number
    // is valid alone; only their sum is wrong.
    five_components.StartComponent = 1;
    const Case cases[] = {
        {so_entry(0, 4), "stream-output entry's OutputSlot outside 0-3"},
        {so_entry(4, 0), "stream-output entry's Stream outside 0-3"},
        {five_components, "stream-output entry's components outside 0-3"},
    };
    for (const Case &c : cases) {
        // One entry with one stride and rasterized stream 0, so nothing but the entry itself can
        // cause the refusal.
        const CreationVerdict v = check_stream_output(&c.entry, 1, strides, 1, 0);
        EXPECT_EQ(v.result, E_INVALIDARG);
        EXPECT_STREQ(v.reason, c.reason);
    }
    // Five strides are announced for an array of four, so the count has to be refused before the
    // strides are read.
    EXPECT_EQ(check_stream_output(good, 2, strides, 5, 0).result, E_INVALIDARG);
    // The last argument is the stream to rasterize, and 4 is the first number past the four
    // streams.
    EXPECT_EQ(check_stream_output(good, 2, strides, 4, 4).result, E_INVALIDARG);
    // Strides without a single entry are refused as well.
    EXPECT_EQ(check_stream_output(good, 0, strides, 4, 0).result, E_INVALIDARG);
}

// A description that passes the check. The tests below change it one rule at a time, so it must
// stay valid.
D3D11_RASTERIZER_DESC engine_rasterizer()
{
    return {D3D11_FILL_SOLID, D3D11_CULL_BACK, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0};
}
// The stencil test is off here, yet the cases below still expect bad stencil values to be refused:
// the faces are checked whether or not stencil is enabled.
D3D11_DEPTH_STENCIL_DESC engine_depth_stencil()
{
    const D3D11_DEPTH_STENCILOP_DESC face{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                          D3D11_COMPARISON_ALWAYS};
    return {1, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, 0, 0xff, 0xff, face, face};
}
D3D11_BLEND_DESC engine_blend()
{
    // Independent blend stays 0 from the empty braces, so only target 0 counts until a case
    // switches it on.
    D3D11_BLEND_DESC d{};
    // The eight targets get the same valid values, so a case that enables independent blend meets
    // no zeroed factors in the others.
    for (auto &t : d.RenderTarget)
        t = {1,
             D3D11_BLEND_ONE,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             D3D11_BLEND_ONE,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             0xf};
    return d;
}
// MinLOD 0 and MaxLOD 1000 leave room for the level rule, and the comparison function is valid
// even though this filter does not compare.
D3D11_SAMPLER_DESC engine_sampler()
{
    return {D3D11_FILTER_MIN_MAG_MIP_LINEAR,
            D3D11_TEXTURE_ADDRESS_WRAP,
            D3D11_TEXTURE_ADDRESS_WRAP,
            D3D11_TEXTURE_ADDRESS_CLAMP,
            0.0f,
            1,
            D3D11_COMPARISON_NEVER,
            {0, 0, 0, 0},
            0.0f,
            1000.0f};
}

// Runs a table of small changes to valid descriptions. As each case starts from a description that
// passes, the reason it gets can only come from its own change.
TEST(StateRules, ValuesOutsideTheApiRangesAreRefusedWithTheRule)
{
    struct Case {
        const char *what;
        // Hides which of the four state kinds is checked, so that one table and one loop can serve
        // them.
        std::function<CreationVerdict()> check;
        const char *reason; // null: accepted
    };
    // Takes a change and returns a check to run later. The change is captured by value because the
    // lambda passed in is gone by the time the loop runs. The three helpers below work the same
    // way.
    auto raster = [](auto change) {
        return [change] {
            D3D11_RASTERIZER_DESC d = engine_rasterizer();
            change(d);
            return check_rasterizer_state(&d);
        };
    };
    auto depth = [](auto change) {
        return [change] {
            D3D11_DEPTH_STENCIL_DESC d = engine_depth_stencil();
            change(d);
            return check_depth_stencil_state(&d);
        };
    };
    auto blending = [](auto change) {
        return [change] {
            D3D11_BLEND_DESC d = engine_blend();
            change(d);
            return check_blend_state(&d);
        };
    };
    auto sampling = [](auto change) {
        return [change] {
            D3D11_SAMPLER_DESC d = engine_sampler();
            change(d);
            return check_sampler_state(&d);
        };
    };
    const Case cases[] = {
        {"engine rasterizer", raster([](auto &) {}), nullptr},
        {"fill 1", raster([](auto &d) { d.FillMode = D3D11_FILL_MODE(1); }), "FillMode outside the API's values"},
        {"fill 4", raster([](auto &d) { d.FillMode = D3D11_FILL_MODE(4); }), "FillMode outside the API's values"},
        {"cull 0", raster([](auto &d) { d.CullMode = D3D11_CULL_MODE(0); }), "CullMode outside the API's values"},
        {"engine depth", depth([](auto &) {}), nullptr},
        {"write mask 2", depth([](auto &d) { d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK(2); }),
         "DepthWriteMask outside the API's values"},
        {"depth func 9", depth([](auto &d) { d.DepthFunc = D3D11_COMPARISON_FUNC(9); }),
         "DepthFunc outside the API's values"},
        {"back stencil op 9", depth([](auto &d) { d.BackFace.StencilPassOp = D3D11_STENCIL_OP(9); }),
         "stencil operation outside the API's values"},
        {"front stencil func 0", depth([](auto &d) { d.FrontFace.StencilFunc = D3D11_COMPARISON_FUNC(0); }),
         "StencilFunc outside the API's values"},
        {"engine blend", blending([](auto &) {}), nullptr},
        {"blend 12", blending([](auto &d) { d.RenderTarget[0].SrcBlend = D3D11_BLEND(12); }),
         "blend factor outside the API's values"},
        {"blend op 6", blending([](auto &d) { d.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP(6); }),
         "blend operation outside the API's values"},
        {"colour factor for alpha", blending([](auto &d) { d.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND(3); }),
         "colour blend factor used for alpha"},
        {"target 5 ignored without independent blend",
         blending([](auto &d) { d.RenderTarget[5].SrcBlend = D3D11_BLEND(99); }), nullptr},
        {"target 5 with independent blend", blending([](auto &d) {
             // The preceding case puts the same 99 in target 5 with this switch off and passes.
             // Only with the switch on are targets after the first examined.
             d.IndependentBlendEnable = 1;
             d.RenderTarget[5].SrcBlend = D3D11_BLEND(99);
         }),
         "blend factor outside the API's values"},
        {"engine sampler", sampling([](auto &) {}), nullptr},
        {"anisotropic comparison", sampling([](auto &d) { d.Filter = D3D11_FILTER(0xd5); }), nullptr},
        {"filter 2", sampling([](auto &d) { d.Filter = D3D11_FILTER(2); }), "Filter outside the API's values"},
        {"address 6", sampling([](auto &d) { d.AddressV = D3D11_TEXTURE_ADDRESS_MODE(6); }),
         "address mode outside the API's values"},
        {"anisotropy 17", sampling([](auto &d) { d.MaxAnisotropy = 17; }), "MaxAnisotropy above 16"},
        {"comparison func 0", sampling([](auto &d) {
             // 0x80 is a filter that compares, so the comparison function matters. Its values
             // start at 1, which makes 0 invalid.
             d.Filter = D3D11_FILTER(0x80);
             d.ComparisonFunc = D3D11_COMPARISON_FUNC(0);
         }),
         "ComparisonFunc outside the API's values"},
        {"min lod above max", sampling([](auto &d) { d.MinLOD = 2.0f, d.MaxLOD = 1.0f; }), "MinLOD above MaxLOD"},
    };
    for (const Case &c : cases) {
        const CreationVerdict v = c.check();
        // A null reason stands for acceptance, so the expected result follows from it and needs no
        // column of its own.
        EXPECT_EQ(v.result, c.reason ? E_INVALIDARG : S_OK) << c.what;
        // The reason is compared only for refusals; the table says nothing about the text of an
        // accepted verdict.
        if (c.reason) {
            EXPECT_STREQ(v.reason, c.reason) << c.what;
        }
    }
    // A null description comes back as a refusal and is not dereferenced.
    EXPECT_EQ(check_rasterizer_state(nullptr).result, E_INVALIDARG);
    EXPECT_EQ(check_sampler_state(nullptr).result, E_INVALIDARG);
}

// Fills in semantic index 0, per-vertex data and step rate 0; a test that needs other values
// changes the result.
D3D11_INPUT_ELEMENT_DESC layout_element(const char *semantic, DXGI_FORMAT format, UINT slot, UINT offset)
{
    return {semantic, 0, format, slot, offset, D3D11_INPUT_PER_VERTEX_DATA, 0};
}

TEST(InputLayoutRules, UnknownFormatsHighSlotsAndOverlapsAreRefused)
{
    // An empty info declares no inputs, so the rule that inputs must be fed cannot interfere with
    // the layout rules tested here.
    const ShaderBytecodeInfo none{};
    const D3D11_INPUT_ELEMENT_DESC good[] = {
        layout_element("POSITION", DXGI_FORMAT_R32G32B32_FLOAT, 0, 0),
        layout_element("NORMAL", DXGI_FORMAT_R32G32B32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT),
        layout_element("TEXCOORD", DXGI_FORMAT_R32G32B32_FLOAT, 1, 0),
    };
    EXPECT_EQ(check_input_layout(good, 3, none).result, S_OK);
    std::uint32_t offsets[3];
    ASSERT_TRUE(resolve_input_offsets(good, 3, offsets));
    // The position takes three floats of 4 bytes from offset 0, so the appended normal lands at 0
    // + 12 = 12.
    EXPECT_EQ(offsets[1], 12u);
    // Offsets are kept per slot: the element in slot 1 starts at 0 again.
    EXPECT_EQ(offsets[2], 0u);

    struct Case {
        D3D11_INPUT_ELEMENT_DESC second;
        const char *reason;
    };
    // Offset 12 is right behind the position, so the step rate set next is the only thing wrong
    // with this element.
    D3D11_INPUT_ELEMENT_DESC per_vertex_step = layout_element("COLOR", DXGI_FORMAT_R32G32B32_FLOAT, 0, 12);
    per_vertex_step.InstanceDataStepRate = 1;
    // The overlap case starts at byte 8 while the position covers bytes 0 to 11, so bytes 8 to 11
    // would be claimed twice.
    const Case cases[] = {
        {layout_element("COLOR", DXGI_FORMAT_UNKNOWN, 0, 12), "element format UNKNOWN or not a vertex format"},
        {layout_element("COLOR", DXGI_FORMAT_R32G32B32_FLOAT, 16, 0), "element slot 16 or above"},
        {layout_element("COLOR", DXGI_FORMAT_R32G32B32_FLOAT, 0, 8), "overlapping elements in one slot"},
        {layout_element("COLOR", DXGI_FORMAT_R32G32B32_FLOAT, 0, 4000), "element offset beyond the largest vertex"},
        {layout_element(nullptr, DXGI_FORMAT_R32G32B32_FLOAT, 0, 12), "element without a semantic"},
        {per_vertex_step, "per-vertex element with an instance step rate"},
    };
    for (const Case &c : cases) {
        // The first element is always the valid position in slot 0, so the second one decides the
        // verdict.
        const D3D11_INPUT_ELEMENT_DESC pair[] = {good[0], c.second};
        const CreationVerdict v = check_input_layout(pair, 2, none);
        EXPECT_EQ(v.result, E_INVALIDARG) << c.reason;
        EXPECT_STREQ(v.reason, c.reason);
    }
    // The same offsets in different slots do not overlap.
    const D3D11_INPUT_ELEMENT_DESC split[] = {good[0], layout_element("COLOR", DXGI_FORMAT_R32G32B32_FLOAT, 2, 0)};
    EXPECT_EQ(check_input_layout(split, 2, none).result, S_OK);
}

TEST(InputLayoutRules, EveryDeclaredShaderInputMustBeFed)
{
    // The first semantic is declared in lower case and fed by "POSITION" below, which shows that
    // case is ignored when names are matched.
    const auto vs = sbc1_bytecode(ShaderStage::vertex, "vs", {{"position", 0}, {"TEXCOORD", 1}});
    // The semantics in info point into vs, so vs has to stay alive and unchanged for as long as
    // info is used.
    ShaderBytecodeInfo info;
    ASSERT_EQ(check_shader(vs.data(), vs.size(), ShaderStage::vertex, &info).result, S_OK);
    D3D11_INPUT_ELEMENT_DESC elements[] = {
        layout_element("POSITION", DXGI_FORMAT_R32G32B32_FLOAT, 0, 0),
        layout_element("TEXCOORD", DXGI_FORMAT_R32G32B32_FLOAT, 0, 12),
    };
    // TEXCOORD is present but with index 0, while the shader declares index 1. Name and index must
    // both match.
    const CreationVerdict missing = check_input_layout(elements, 2, info);
    EXPECT_EQ(missing.result, E_INVALIDARG);
    EXPECT_STREQ(missing.reason, "a declared shader input is not fed by any element");
    elements[1].SemanticIndex = 1;
    EXPECT_EQ(check_input_layout(elements, 2, info).result, S_OK);
    // A semantic that only starts like the declared one does not feed it.
    elements[0].SemanticName = "POSITIONS";
    EXPECT_EQ(check_input_layout(elements, 2, info).result, E_INVALIDARG);
    // Bytecode without declarations accepts any well-formed layout.
    const auto plain = sbc1_bytecode(ShaderStage::vertex, "plain");
    ASSERT_EQ(check_shader(plain.data(), plain.size(), ShaderStage::vertex, &info).result, S_OK);
    // The one element passed is still called "POSITIONS", the name refused above. It passes now
    // because info was filled again from bytecode that declares nothing.
    EXPECT_EQ(check_input_layout(elements, 1, info).result, S_OK);
}

} // namespace
} // namespace ironfern::test
