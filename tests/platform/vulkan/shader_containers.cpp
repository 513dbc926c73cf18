// Shader containers made from HLSL by the shader compiler, and the reader that takes them from game data: what the
// reflection records (signatures, resources by slot), what the compiler refuses, and every way bytes can break the
// layout.
#include "compiled_shaders.h"
#include "platform/vulkan/vulkan_shader_container.h"
#include "platform/vulkan/vulkan_slot_bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {
namespace {

// Gives the container for well-formed bytes and null for refused ones, so tests can check the
// pointer alone. The reader is handed a place for its error text in either case: the caller's when
// `error` is given, otherwise a local whose text is dropped.
std::unique_ptr<ShaderContainer> read(const std::vector<std::uint8_t> &bytes, const char **error = nullptr)
{
    auto k = std::make_unique<ShaderContainer>();
    const char *ignored = nullptr;
    if (!read_shader_container(bytes.data(), bytes.size(), k.get(), error ? error : &ignored))
        return nullptr;
    return k;
}

// The semantic indices 2 and 1 and the register b3 are not what plain counting from zero would
// give, so a reflection that numbers things by position is caught. `bones` is declared as four
// components though the body reads just x, and SV_VertexID and SV_Position stand beside the
// ordinary elements to be left out.
const char *k_reflected_vertex = R"(
cbuffer Camera : register(b3) { float4x4 view_projection; };
struct Out { float4 position : SV_Position; float2 uv : TEXCOORD2; nointerpolation uint id : BLENDINDICES; };
Out main(float3 position : POSITION, float2 uv : TEXCOORD2, int4 bones : BLENDINDICES1, uint vertex : SV_VertexID)
{
    Out o;
    o.position = mul(view_projection, float4(position, 1));
    o.uv = uv;
    o.id = vertex + uint(bones.x);
    return o;
}
)";

// t127 and s15 are the highest registers accepted: t128 and sampler register 16 are refused
// further down. The damage test uses this shader too, and needs its two textures, its sampler, its
// TEXCOORD2 input and its SV_Target1 output as things to spoil.
const char *k_reflected_pixel = R"(
Texture2DArray albedo : register(t7);
TextureCube sky : register(t127);
Buffer<float4> tint : register(t1);
StructuredBuffer<float4> lights : register(t2);
SamplerState point_sampler : register(s15);
float4 main(float4 p : SV_Position, float2 uv : TEXCOORD2) : SV_Target1
{
    return albedo.Sample(point_sampler, float3(uv, 0)) + sky.Sample(point_sampler, float3(uv, 1)) + tint[0] +
           lights[1];
}
)";

// Three writable resources at u7, u0 and u3, declared out of register order. The byte address
// buffer has no kind of its own and is expected as rw_structured_buffer.
const char *k_reflected_compute = R"(
RWTexture2D<float4> image : register(u7);
RWBuffer<uint> counts : register(u0);
RWByteAddressBuffer raw : register(u3);
[numthreads(4, 4, 1)] void main(uint3 i : SV_DispatchThreadID)
{
    image[i.xy] = float4(1, 0, 0, 1);
    counts[i.x] = i.y;
    raw.Store(i.x * 4, i.y);
}
)";

TEST(ShaderContainers, record_the_signatures_semantics_and_locations_of_a_vertex_shader)
{
    const std::vector<std::uint8_t> bytes = compiled_shader(k_reflected_vertex, ShaderStage::vertex);
    const std::unique_ptr<ShaderContainer> k = read(bytes);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->stage, ShaderStage::vertex);
    EXPECT_GT(k->entry_point_length, 0u);
    // System values are not part of a signature; every other input keeps its semantic, index, type and width.
    struct Expected {
        const char *semantic;
        std::uint8_t index;
        ShaderComponentType type;
        std::uint8_t mask;
    };
    // The mask has one bit for each declared component: float3 gives 0x7, float2 gives 0x3 and
    // int4 gives 0xF. The last shows that the declared width counts, not the components the shader
    // reads.
    const Expected inputs[] = {{"POSITION", 0, ShaderComponentType::float32, 0x7},
                               {"TEXCOORD", 2, ShaderComponentType::float32, 0x3},
                               {"BLENDINDICES", 1, ShaderComponentType::sint32, 0xF}};
    ASSERT_EQ(k->input_count, 3u);
    // One bit for each location seen. Inputs at 0, 1 and 2 leave 0b111, whose bit count is 3; two
    // inputs sharing a location would leave 2. The shift needs locations below 32, a limit the
    // reader holds to by refusing location 32.
    std::uint32_t locations = 0;
    for (const Expected &e : inputs) {
        bool found = false;
        for (std::uint32_t i = 0; i < k->input_count; ++i) {
            const ShaderSignatureElement &in = k->inputs[i];
            // The stored semantic is compared by its length, without relying on a terminator, and
            // without regard to case, as HLSL semantics have none. The length test stops a prefix
            // from passing: a stored "TEX" agrees with "TEXCOORD" over 3 characters, but 3 is not
            // 8.
            if (strncasecmp(in.semantic, e.semantic, in.semantic_length) != 0 ||
                std::strlen(e.semantic) != in.semantic_length)
                continue;
            found = true;
            EXPECT_EQ(in.semantic_index, e.index) << e.semantic;
            EXPECT_EQ(in.component_type, e.type) << e.semantic;
            EXPECT_EQ(in.mask, e.mask) << e.semantic;
            locations |= 1u << in.location;
        }
        EXPECT_TRUE(found) << e.semantic;
    }
    EXPECT_EQ(__builtin_popcount(locations), 3) << "each input has a location of its own";
    // The two are TEXCOORD2 and BLENDINDICES; SV_Position is a system value and is not counted.
    ASSERT_EQ(k->output_count, 2u);
    // Fatal on a mismatch, because the next lines index the first resource.
    ASSERT_EQ(k->resource_count, 1u);
    EXPECT_EQ(k->resources[0].kind, ShaderResourceKind::constant_buffer);
    EXPECT_EQ(k->resources[0].register_index, 3u);
}

TEST(ShaderContainers, record_each_resource_by_kind_register_and_dimension)
{
    struct Case {
        const char *source;
        ShaderStage stage;
        std::vector<ShaderResourceUse> expected;
    };
    const Case cases[] = {
        {k_reflected_pixel,
         ShaderStage::pixel,
         {{ShaderResourceKind::texture, ShaderResourceDimension::texture2d_array, 7, 0},
          {ShaderResourceKind::texture, ShaderResourceDimension::texture_cube, 127, 0},
          {ShaderResourceKind::typed_buffer, ShaderResourceDimension::none, 1, 0},
          {ShaderResourceKind::structured_buffer, ShaderResourceDimension::none, 2, 0},
          {ShaderResourceKind::sampler, ShaderResourceDimension::none, 15, 0}}},
        {k_reflected_compute,
         ShaderStage::compute,
         {{ShaderResourceKind::rw_texture, ShaderResourceDimension::texture2d, 7, 0},
          {ShaderResourceKind::rw_typed_buffer, ShaderResourceDimension::none, 0, 0},
          {ShaderResourceKind::rw_structured_buffer, ShaderResourceDimension::none, 3, 0}}},
    };
    // Resources are looked up by kind and register, so their order in the container does not
    // matter. The expected pairs differ from one another, so equal counts plus a match for each
    // pair also rule out extra or repeated entries.
    for (const Case &c : cases) {
        const std::vector<std::uint8_t> bytes = compiled_shader(c.source, c.stage);
        const std::unique_ptr<ShaderContainer> k = read(bytes);
        ASSERT_TRUE(k) << shader_stage_name(c.stage);
        ASSERT_EQ(k->resource_count, c.expected.size()) << shader_stage_name(c.stage);
        for (const ShaderResourceUse &e : c.expected) {
            bool found = false;
            for (std::uint32_t i = 0; i < k->resource_count; ++i) {
                const ShaderResourceUse &r = k->resources[i];
                if (r.kind == e.kind && r.register_index == e.register_index) {
                    found = true;
                    // Textures carry the dimension of their view; buffers and samplers are
                    // expected to have none.
                    EXPECT_EQ(r.dimension, e.dimension) << int(e.kind) << " " << int(e.register_index);
                }
            }
            EXPECT_TRUE(found) << shader_stage_name(c.stage) << ": kind " << int(e.kind) << " register "
                               << int(e.register_index);
        }
    }
}

TEST(ShaderContainers, the_slot_rule_keeps_every_stage_and_class_apart)
{
    // Every slot of every stage has a binding of its own.
    std::vector<bool> taken(std::uint32_t(ShaderStage::count) * SLOT_STAGE_STRIDE, false);
    for (std::uint32_t s = 0; s < std::uint32_t(ShaderStage::count); ++s)
        for (std::uint32_t c = 0; c < std::uint32_t(SlotClass::count); ++c)
            for (std::uint32_t slot = 0; slot < slot_class_count(SlotClass(c)); ++slot) {
                // Marks each binding number as it is handed out. Two slots mapped to one number
                // would find the flag already set, and the message names the second of them.
                const std::uint32_t b = slot_binding(ShaderStage(s), SlotClass(c), slot);
                // Has to come before the flag is touched and has to be fatal: a binding past the
                // stages' combined stride would index outside the vector.
                ASSERT_LT(b, taken.size());
                EXPECT_FALSE(taken[b]) << "stage " << s << " class " << c << " slot " << slot;
                taken[b] = true;
            }
}

TEST(ShaderContainers, the_compiler_refuses_what_has_no_slot_and_names_the_source)
{
    struct Case {
        const char *source;
        const char *why;
    };
    // The first case is an ordinary compile error. The others are valid HLSL that the slot rule
    // cannot place: t128 is one past the last slot t127, t130 shows the same limit for a texture,
    // and space1 is refused even with register 0.
    const Case cases[] = {
        {"float4 main() : SV_Target { return undefined_name; }", "undefined_name"},
        {"StructuredBuffer<float4> b : register(t128);\n"
         "float4 main() : SV_Target { return b[0]; }",
         "beyond the API's slots"},
        {"Texture2D t : register(t0, space1); SamplerState s : register(s0);\n"
         "float4 main(float2 uv : TEXCOORD) : SV_Target { return t.Sample(s, uv); }",
         "space 0"},
        {"Texture2D t : register(t130); SamplerState s : register(s0);\n"
         "float4 main(float2 uv : TEXCOORD) : SV_Target { return t.Sample(s, uv); }",
         "beyond the API's slots"},
    };
    for (const Case &c : cases) {
        const tools::ShaderCompileResult made =
            tools::compile_hlsl_shader(c.source, "broken.hlsl", ShaderStage::pixel, "main");
        EXPECT_FALSE(made.ok) << c.source;
        EXPECT_TRUE(made.container.empty());
        // Searching backwards from position 0 can match at the start alone, so this checks that
        // the message begins with the source name. The reason may stand anywhere after it.
        EXPECT_EQ(made.error.rfind("broken.hlsl:", 0), 0u) << made.error;
        EXPECT_NE(made.error.find(c.why), std::string::npos) << made.error;
    }
}

TEST(ShaderContainers, every_cut_and_every_broken_field_is_refused)
{
    const std::vector<std::uint8_t> good = compiled_shader(k_reflected_pixel, ShaderStage::pixel);
    const std::unique_ptr<ShaderContainer> k = read(good);
    ASSERT_TRUE(k);
    // Written back, the container is the same bytes.
    std::vector<std::uint8_t> again(shader_container_size(*k));
    // The buffer was sized by shader_container_size, so this also checks that the size function
    // and the writer agree.
    ASSERT_TRUE(write_shader_container(*k, again.data(), again.size()));
    EXPECT_EQ(again, good);

    // Tries each proper prefix, from no bytes at all to one byte short, so cuts fall inside the
    // header, the tables and the words alike.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(read(std::vector<std::uint8_t>(good.begin(), good.begin() + n))) << "cut at " << n;
    // The words must end exactly where the input ends; trailing data is refused even when all
    // before it is valid.
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(read(longer)) << "a byte after the words";

    // The words are the tail of the container at 4 bytes each, so their start is counted from the
    // end. With 300 words in 1400 bytes they start at 200, and the word count fills the 4 bytes
    // before them, from 196.
    const std::size_t words_at = good.size() - std::size_t(k->word_count) * 4;
    struct Patch {
        const char *what;
        std::size_t at;
        std::uint8_t value;
    };
    // Each patch replaces a single byte of a good container. The stage takes the first value past
    // the valid ones. The word count changes in its low byte, and even 255, which wraps to 0,
    // becomes a different count. The SPIR-V magic loses its low byte, 0x03 in little-endian order.
    const Patch patches[] = {{"magic", 0, 'X'},
                             {"version", 4, 2},
                             {"stage", 6, std::uint8_t(ShaderStage::count)},
                             {"reserved byte", 7, 1},
                             {"word count", words_at - 4, std::uint8_t(k->word_count + 1)},
                             {"SPIR-V magic", words_at, 0}};
    for (const Patch &p : patches) {
        std::vector<std::uint8_t> bad = good;
        bad[p.at] = p.value;
        const char *error = nullptr;
        EXPECT_FALSE(read(bad, &error)) << p.what;
        // A refusal must also say why, so a null message fails the test.
        EXPECT_NE(error, nullptr) << p.what;
    }

    // Fields the writer keeps as given, refused by the reader.
    struct Field {
        const char *what;
        void (*apply)(ShaderContainer &);
    };
    // The indices 0, 1 and 4 rely on the order set up in the loop below: two textures first and
    // the sampler last. The lambdas capture nothing, which lets them convert to the plain function
    // pointer in Field.
    const Field fields[] = {
        {"sampler register 16", [](ShaderContainer &c) { c.resources[4].register_index = 16; }},
        {"a register used twice",
         [](ShaderContainer &c) { c.resources[1].register_index = c.resources[0].register_index; }},
        {"space 1", [](ShaderContainer &c) { c.resources[0].space = 1; }},
        {"a texture without a dimension", [](ShaderContainer &c) { c.resources[0].dimension = {}; }},
        {"an empty mask", [](ShaderContainer &c) { c.inputs[0].mask = 0; }},
        {"location 32", [](ShaderContainer &c) { c.outputs[0].location = 32; }},
        {"an unknown component type",
         [](ShaderContainer &c) { c.inputs[0].component_type = ShaderComponentType::count; }},
    };
    for (const Field &f : fields) {
        // A fresh copy for each field keeps one case's damage out of the next.
        auto changed = std::make_unique<ShaderContainer>(*k);
        // Keep the texture resources first, as the compiler lists them.
        for (std::uint32_t i = 0; i < changed->resource_count; ++i)
            for (std::uint32_t j = i + 1; j < changed->resource_count; ++j)
                if (int(changed->resources[j].kind) < int(changed->resources[i].kind) ||
                    (changed->resources[j].kind == changed->resources[i].kind &&
                     changed->resources[j].dimension != ShaderResourceDimension::none &&
                     changed->resources[i].dimension == ShaderResourceDimension::none))
                    std::swap(changed->resources[i], changed->resources[j]);
        // These checks stop a case from spoiling the wrong resource, such as giving register 16 to
        // a buffer, where it is a valid slot.
        ASSERT_EQ(changed->resources[4].kind, ShaderResourceKind::sampler);
        ASSERT_EQ(changed->resources[0].kind, ShaderResourceKind::texture);
        ASSERT_EQ(changed->resources[1].kind, ShaderResourceKind::texture);
        f.apply(*changed);
        std::vector<std::uint8_t> bad(shader_container_size(*changed));
        // The write has to succeed, or the refusal after it would say nothing about the reader.
        ASSERT_TRUE(write_shader_container(*changed, bad.data(), bad.size())) << f.what;
        EXPECT_FALSE(read(bad)) << f.what;
    }
}

} // namespace
} // namespace ironfern::test
