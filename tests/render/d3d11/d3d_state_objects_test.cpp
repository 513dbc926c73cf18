// The resource manager's state creators and shader creators on either device: one object per distinct description
// or bytecode, refusals warned and never cached, feature-level gates, stream-output strides, reference counts.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - hull_and_domain_need_level_11_0_silently_compute_and_geometry_10_0: caps the stand-in's feature level.
// - stream_output_strides_sum_slot_0_and_the_first_creation_decides_the_kind: streams out, which the Vulkan device does
//   not offer.
// - the_description_hash_is_murmur_hash_64_of_its_bytes: makes no device.
#include "d3d_resource_bench.h"
#include "on_each_device.h"
#include "device_shaders.h"

#include "render/d3d11/render_state_blocks.h"
#include "writers/sbc1_writer.h"

#include <cstring>
#include <functional>
#include <utility>

namespace ironfern {
namespace {

// Keeps only the Warning entries logged under the D3DResourceManager name and returns their texts
// in logged order. The log accumulates over a test, so a test that compares the whole list clears
// b.bench.log first or relies on nothing having been warned before.
std::vector<std::string> warnings(const test::ResourceBench &b)
{
    std::vector<std::string> out;
    for (const test::LoggedMessage &m : b.bench.messages_in("D3DResourceManager"))
        if (m.level == LogLevel::Warning)
            out.push_back(m.text);
    return out;
}

// Copies the helper's std::vector into the Array type the shader creators take. The tests allocate
// it from the bench's memory and declare the array after the bench, so it is destroyed before the
// allocator it came from.
Array<u8> bytes_of(Allocator &allocator, const std::vector<u8> &bytes)
{
    Array<u8> out(allocator);
    for (u8 b : bytes)
        out.push_back(b);
    return out;
}

// Uses memset rather than an empty initializer because padding bytes count too: the descriptions
// are told apart by their raw bytes, and stray padding would make two equal descriptions look
// different.
template <class Desc> Desc zeroed()
{
    Desc d;
    std::memset(&d, 0, sizeof d);
    return d;
}

// A description the device accepts, with blending left disabled. Every target needs its factors
// and operations filled in, because zero is not a value of D3D11_BLEND or D3D11_BLEND_OP and a
// merely cleared description would hold invalid enums.
D3D11_BLEND_DESC plain_blend()
{
    auto d = zeroed<D3D11_BLEND_DESC>();
    for (D3D11_RENDER_TARGET_BLEND_DESC &t : d.RenderTarget) {
        t.SrcBlend = t.SrcBlendAlpha = D3D11_BLEND_ONE;
        t.DestBlend = t.DestBlendAlpha = D3D11_BLEND_ZERO;
        t.BlendOp = t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
        t.RenderTargetWriteMask = 0xf;
    }
    return d;
}

class D3DStateCreatorsOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DStateCreatorsOnEachDevice);

class D3DShaderCreatorsOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DShaderCreatorsOnEachDevice);

TEST_P(D3DStateCreatorsOnEachDevice, equal_bytes_share_one_object_a_padding_byte_makes_another)
{
    test::ResourceBench b;
    const D3D11_BLEND_DESC first = plain_blend();
    D3D11_BLEND_DESC same;
    // Copied with memcpy because plain assignment need not carry the padding bytes over, and the
    // lookup must see identical bytes.
    std::memcpy(&same, &first, sizeof same);
    ID3D11BlendState *state = b.manager->create_blend_state(first);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(b.manager->create_blend_state(same), state);
    // The count separates a hit from a second creation: two calls, one object made.
    EXPECT_EQ(b.counts(CpuObjectKind::blend_state).created, 1u);

    // The byte after target 3's write mask is padding: every field is equal, the bytes are not.
    D3D11_BLEND_DESC padded;
    std::memcpy(&padded, &first, sizeof padded);
    // A target is seven 4-byte fields and a one-byte mask, 29 bytes in a 32-byte stride. Index 1
    // from the mask is therefore the first of three padding bytes and touches no field.
    reinterpret_cast<u8 *>(&padded.RenderTarget[3].RenderTargetWriteMask)[1] = 0x5a;
    ID3D11BlendState *other = b.manager->create_blend_state(padded);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, state);
    EXPECT_EQ(b.counts(CpuObjectKind::blend_state).created, 2u);
    EXPECT_TRUE(warnings(b).empty());
}

// Past many growths of the cache, each description still finds its own object, even when descriptions differ only in
// their last bytes (the padding after target 7's write mask).
TEST_P(D3DStateCreatorsOnEachDevice, hundreds_of_descriptions_differing_in_their_last_bytes_keep_their_own_objects)
{
    test::ResourceBench b;
    constexpr u32 count = 300;
    std::vector<D3D11_BLEND_DESC> descriptions(count, plain_blend());
    std::vector<ID3D11BlendState *> states;
    for (u32 i = 0; i < count; ++i) {
        // The last four bytes of the 264 are offsets 260 to 263: target 7's write mask at tail[0],
        // then three bytes of padding.
        u8 *tail = reinterpret_cast<u8 *>(&descriptions[i]) + sizeof(D3D11_BLEND_DESC) - 4;
        // The index is split over two padding bytes because 300 values do not fit in one. For i =
        // 299, which is 0x12b, tail[1] becomes 0x2b and tail[3] becomes 1, so no two descriptions
        // are equal.
        tail[1] = u8(i);
        tail[3] = u8(i >> 8);
        states.push_back(b.manager->create_blend_state(descriptions[i]));
        ASSERT_NE(states.back(), nullptr);
    }
    // Looks the descriptions up from the last to the first, after all the insertions are done. The
    // decrement sits in the condition so that the unsigned index runs from 299 to 0 and stops
    // without wrapping.
    for (u32 i = count; i-- > 0;)
        EXPECT_EQ(b.manager->create_blend_state(descriptions[i]), states[i]) << i;
    // Still 300 after 600 calls, so the second pass created nothing.
    EXPECT_EQ(b.counts(CpuObjectKind::blend_state).created, count);
}

// The unrolled hash of a fixed-size description is MurmurHash64A of its bytes: every tail length and the four
// description sizes, over bytes with the high bit set.
template <u32... Sizes> void expect_fixed_hashes_match(std::integer_sequence<u32, Sizes...>)
{
    // As long as the largest size in the list below, which is also the size of a blend
    // description. A longer size added to that list needs a longer buffer.
    u8 bytes[264];
    // Starts at 128 and steps by 37 modulo 256: 128, 165, 202, 239, 20 and so on. High and low
    // bytes are mixed, so a tail byte widened with its sign would change the hash.
    for (u32 i = 0; i < sizeof bytes; ++i)
        bytes[i] = u8(0x80 + i * 37);
    // Zero is the seed the description lookup is compared with below; the other value shows that
    // the seed enters both versions alike.
    for (u64 seed : {0ull, 0x123456789abcdefull}) {
        // The size is a template argument of the fixed version, so the calls are made by pack
        // expansion. The sizes array is expanded in the same order, which lets the loop pair each
        // result with its length at run time.
        const u64 fixed[] = {murmur_hash_64_fixed<Sizes>(bytes, seed)...};
        const u32 sizes[] = {Sizes...};
        for (u32 i = 0; i < sizeof...(Sizes); ++i)
            EXPECT_EQ(fixed[i], murmur_hash_64(bytes, i32(sizes[i]), seed)) << sizes[i] << " bytes";
    }
}

TEST(D3DStateCreators, the_description_hash_is_murmur_hash_64_of_its_bytes)
{
    // The hash reads 8-byte blocks and then a tail. 0 to 7 are tails alone, 8 to 17 surround one
    // and two blocks, 40 is five whole blocks, 52 is six and a tail of 4, 263 is 32 and a tail of
    // 7, and 264 is 33 whole blocks.
    expect_fixed_hashes_match(std::integer_sequence<u32, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 40, 52, 263, 264>{});
    // Ties the literal sizes in the list to the real structures. If one changed size, the build
    // would stop here instead of leaving that size untested.
    static_assert(sizeof(D3D11_RASTERIZER_DESC) == 40 && sizeof(D3D11_SAMPLER_DESC) == 52 &&
                  sizeof(D3D11_DEPTH_STENCIL_DESC) == 52 && sizeof(D3D11_BLEND_DESC) == 264);
    const D3D11_BLEND_DESC blend = plain_blend();
    // The lookup holds 32 bits, so it is compared with the low half of the 64-bit hash taken with
    // seed 0.
    EXPECT_EQ(description_lookup(blend).hash, u32(murmur_hash_64(&blend, i32(sizeof blend), 0)));
}

TEST_P(D3DStateCreatorsOnEachDevice, a_refused_description_is_warned_cached_nowhere_and_tried_again)
{
    test::ResourceBench b;
    auto rasterizer = zeroed<D3D11_RASTERIZER_DESC>();
    // Each of the four descriptions carries an enum value that the API does not define; here the
    // fill modes are only 2 and 3.
    rasterizer.FillMode = D3D11_FILL_MODE(9);
    rasterizer.CullMode = D3D11_CULL_BACK;
    auto depth = zeroed<D3D11_DEPTH_STENCIL_DESC>();
    // Comparison functions start at 1, so the zero left by clearing is already invalid; the line
    // states it openly.
    depth.DepthFunc = D3D11_COMPARISON_FUNC(0);
    auto blend = plain_blend();
    blend.RenderTarget[0].BlendEnable = 1;
    blend.RenderTarget[0].SrcBlend = D3D11_BLEND(99);
    auto sampler = zeroed<D3D11_SAMPLER_DESC>();
    sampler.Filter = D3D11_FILTER(0xdead);

    struct Case {
        std::function<bool()> create; // true when the creator answered an object
        const char *message;
    };
    // The messages are compared whole, so spacing matters: the rasterizer text ends in a space and
    // the other three do not. The lambdas capture the descriptions by reference, so a later edit
    // to a description changes what its case would create.
    const Case cases[] = {
        {[&] { return b.manager->create_rasterizer_state(rasterizer) != nullptr; },
         "Failed creating rasterizer state! "},
        {[&] { return b.manager->create_depth_stencil_state(depth) != nullptr; },
         "Failed creating depth stencil state!"},
        {[&] { return b.manager->create_blend_state(blend) != nullptr; }, "Failed creating blend state!"},
        {[&] { return b.manager->create_sampler_state(sampler) != nullptr; }, "Failed creating sampler state!"},
    };
    for (const Case &c : cases) {
        b.bench.log.clear();
        // The refusal count runs on across the cases, so it is measured as a difference, while the
        // log is cleared for each case.
        const u64 before = b.refusals();
        EXPECT_FALSE(c.create()) << c.message;
        EXPECT_FALSE(c.create()) << c.message;
        EXPECT_EQ(b.refusals(), before + 2) << "asked the device each time: " << c.message;
        EXPECT_EQ(warnings(b), std::vector<std::string>(2, c.message));
    }
    // The description made acceptable is created and then found.
    blend.RenderTarget[0].SrcBlend = D3D11_BLEND_ONE;
    // The same variable with only its source factor corrected. The final count of 1 covers the two
    // refused attempts as well: they left no object behind.
    ID3D11BlendState *made = b.manager->create_blend_state(blend);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(b.manager->create_blend_state(blend), made);
    EXPECT_EQ(b.counts(CpuObjectKind::blend_state).created, 1u);
}

// Follows one shader through its references. Two creations take two, so the first release leaves
// it alive; a release through another stage or of null takes nothing away; the second pixel
// release destroys it.
TEST_P(D3DShaderCreatorsOnEachDevice, equal_bytecode_shares_a_shader_that_lives_until_its_last_release)
{
    test::ResourceBench b;
    Array<u8> ps = bytes_of(b.memory, test::device_shader_bytecode(ShaderStage::pixel, "lit_ps"));
    // A second array with the same contents, so the shared shader is found by its bytes and not by
    // the array's address.
    Array<u8> again = bytes_of(b.memory, test::device_shader_bytecode(ShaderStage::pixel, "lit_ps"));
    ID3D11PixelShader *shader = b.manager->create_pixel_shader(ps);
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(b.manager->create_pixel_shader(again), shader);
    // A lambda rather than a stored value, because the counts must be read afresh after each
    // release.
    const auto pixel = [&] { return b.counts(CpuObjectKind::pixel_shader); };
    EXPECT_EQ(pixel().created, 1u);
    b.manager->release_pixel_shader(shader);
    EXPECT_EQ(pixel().live, 1u);
    b.manager->release_vertex_shader(reinterpret_cast<ID3D11VertexShader *>(shader)); // another stage's cache
    b.manager->release_pixel_shader(nullptr);
    EXPECT_EQ(pixel().live, 1u);
    b.manager->release_pixel_shader(shader);
    EXPECT_EQ(pixel().live, 0u);
    // The shader is already destroyed, so the manager has to look the pointer up by its address
    // without reading through it.
    b.manager->release_pixel_shader(shader); // gone from the cache: nothing happens

    // After the last release the bytecode makes a new shader.
    ASSERT_NE(b.manager->create_pixel_shader(ps), nullptr);
    EXPECT_EQ(pixel().created, 2u);

    // Shaders still referenced when the manager goes are released with it.
    Array<u8> vs = bytes_of(b.memory, test::device_shader_bytecode(ShaderStage::vertex, "vs"));
    ASSERT_NE(b.manager->create_vertex_shader(vs), nullptr);
    ASSERT_NE(b.manager->create_sampler_state(initial_sampler_description()), nullptr);
    // Destroys the manager alone. The bench can still be asked for the device's counts, which is
    // how the loop sees that the two shaders and the sampler went with it.
    b.manager.reset();
    for (CpuObjectKind kind : {CpuObjectKind::pixel_shader, CpuObjectKind::vertex_shader, CpuObjectKind::sampler_state})
        EXPECT_EQ(b.counts(kind).live, 0u) << cpu_object_kind_name(kind);
}

TEST_P(D3DShaderCreatorsOnEachDevice, each_stage_warns_its_own_message_caches_nothing_and_tries_again)
{
    test::ResourceBench b;
    D3DResourceManager &m = *b.manager;
    const D3D11_SO_DECLARATION_ENTRY position{0, "SV_Position", 0, 0, 4, 0};
    struct Case {
        ShaderStage stage;
        std::function<bool(const Array<u8> &)> create;
        const char *message;
    };
    // The creators return different pointer types; std::function turns each into a bool that is
    // true for a non-null result. Geometry is listed twice because creation with stream output has
    // its own message.
    const Case cases[] = {
        {ShaderStage::vertex, [&](auto &c) { return m.create_vertex_shader(c); }, "Failed creating vertex shader!"},
        {ShaderStage::hull, [&](auto &c) { return m.create_hull_shader(c); }, "Failed creating hull shader!"},
        {ShaderStage::domain, [&](auto &c) { return m.create_domain_shader(c); }, "Failed creating domain shader!"},
        {ShaderStage::geometry, [&](auto &c) { return m.create_geometry_shader(c); },
         "Failed creating geometry shader!"},
        {ShaderStage::geometry, [&](auto &c) { return m.create_geometry_shader_with_stream_output(c, &position, 1); },
         "Failed creating geometry shader with stream out!"},
        {ShaderStage::pixel, [&](auto &c) { return m.create_pixel_shader(c); }, "Failed creating pixel shader!"},
        {ShaderStage::compute, [&](auto &c) { return m.create_compute_shader(c); }, "Failed creating compute shader!"},
    };
    for (const Case &c : cases) {
        b.bench.log.clear();
        // The device refuses bytecode carrying the fail marker.
        Array<u8> marked = bytes_of(b.memory, test::sbc1_bytecode(c.stage, "broken", {}, true));
        const u64 before = b.refusals();
        EXPECT_FALSE(c.create(marked)) << c.message;
        EXPECT_FALSE(c.create(marked)) << c.message;
        EXPECT_EQ(b.refusals(), before + 2) << "asked the device each time: " << c.message;
        EXPECT_EQ(warnings(b), std::vector<std::string>(2, c.message));
    }
}

TEST(D3DShaderCreators, hull_and_domain_need_level_11_0_silently_compute_and_geometry_10_0)
{
    // Level 10.1 lies between the two gates, below 11.0 and above 10.0, so one device shows both
    // outcomes.
    test::ResourceBench b(D3D_FEATURE_LEVEL_10_1);
    // Stops the test if the cap did not take effect, since the null results below would then mean
    // something else.
    ASSERT_EQ(b.device.feature_level(), u32(D3D_FEATURE_LEVEL_10_1));
    Array<u8> hs = bytes_of(b.memory, test::sbc1_bytecode(ShaderStage::hull, "hs"));
    Array<u8> ds = bytes_of(b.memory, test::sbc1_bytecode(ShaderStage::domain, "ds"));
    Array<u8> gs = bytes_of(b.memory, test::sbc1_bytecode(ShaderStage::geometry, "gs"));
    Array<u8> cs = bytes_of(b.memory, test::sbc1_bytecode(ShaderStage::compute, "cs"));
    EXPECT_EQ(b.manager->create_hull_shader(hs), nullptr);
    EXPECT_EQ(b.manager->create_domain_shader(ds), nullptr);
    EXPECT_EQ(b.counts(CpuObjectKind::hull_shader).created, 0u);
    EXPECT_EQ(b.counts(CpuObjectKind::domain_shader).created, 0u);
    // No refusals and no objects together show that the device was never asked: the manager turned
    // the hull and domain requests away by itself.
    EXPECT_EQ(b.refusals(), 0u);
    EXPECT_TRUE(warnings(b).empty());
    ID3D11GeometryShader *geometry = b.manager->create_geometry_shader(gs);
    ID3D11ComputeShader *compute = b.manager->create_compute_shader(cs);
    EXPECT_NE(geometry, nullptr);
    EXPECT_NE(compute, nullptr);
    EXPECT_EQ(b.counts(CpuObjectKind::geometry_shader).created, 1u);
    EXPECT_EQ(b.counts(CpuObjectKind::compute_shader).created, 1u);
    b.manager->release_geometry_shader(geometry);
    b.manager->release_compute_shader(compute);
}

TEST(D3DShaderCreators, stream_output_strides_sum_slot_0_and_the_first_creation_decides_the_kind)
{
    test::ResourceBench b;
    Array<u8> gs = bytes_of(b.memory, test::sbc1_bytecode(ShaderStage::geometry, "particles_gs"));
    const D3D11_SO_DECLARATION_ENTRY entries[] = {
        {0, "SV_Position", 0, 0, 4, 0},
        {0, "TEXCOORD", 0, 0, 3, 0},
        {0, "TEXCOORD", 1, 0, 2, 1}, // slot 1's stride is not passed
    };
    ID3D11GeometryShader *streamed = b.manager->create_geometry_shader_with_stream_output(gs, entries, 3);
    ASSERT_NE(streamed, nullptr);
    const CpuDevice::StreamOutputStrides passed = b.cpu->last_stream_output_strides();
    EXPECT_EQ(passed.count, 1u);
    // Slot 0 receives 4 components and then 3, each 4 bytes: 7 * 4 = 28. The 2 components of slot
    // 1 would have added 8.
    EXPECT_EQ(passed.strides[0], 28u);

    // A plain request for the same bytes finds the stream-output shader.
    EXPECT_EQ(b.manager->create_geometry_shader(gs), streamed);
    EXPECT_EQ(b.counts(CpuObjectKind::geometry_shader).created, 1u);
    // The stream-output request and the plain one each took a reference on the one object, so it
    // needs two releases.
    b.manager->release_geometry_shader(streamed);
    EXPECT_EQ(b.counts(CpuObjectKind::geometry_shader).live, 1u);
    b.manager->release_geometry_shader(streamed);
    EXPECT_EQ(b.counts(CpuObjectKind::geometry_shader).live, 0u);

    // An output slot past the four strides is refused before the device is asked.
    const D3D11_SO_DECLARATION_ENTRY beyond[] = {{0, "SV_Position", 0, 0, 4, 0}, {0, "TEXCOORD", 0, 0, 4, 200}};
    const u64 refusals = b.refusals();
    // Both references to these bytes were released above, so no cached shader can answer and the
    // declaration itself is judged.
    EXPECT_EQ(b.manager->create_geometry_shader_with_stream_output(gs, beyond, 2), nullptr);
    EXPECT_EQ(b.counts(CpuObjectKind::geometry_shader).created, 1u);
    EXPECT_EQ(b.refusals(), refusals);
    // The log was not cleared in this test, so a single entry also proves that the successful
    // creations warned of nothing.
    EXPECT_EQ(warnings(b), std::vector<std::string>{"Failed creating geometry shader with stream out!"});
}

} // namespace
} // namespace ironfern
