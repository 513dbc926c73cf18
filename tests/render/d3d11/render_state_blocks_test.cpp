// Render-state blocks fed with settings lists as a shader library holds them: which field each id writes, the alpha
// rule, the two rasterizer variants, the bound values and selectors, refusals, and jobs re-applying one pass's
// variable-bound settings on their own copies of its blocks in parallel.
#include "d3d_resource_bench.h"
#include "on_each_device.h"

#include "render/d3d11/render_state_blocks.h"

#include <cstring>
#include <functional>
#include <latch>
#include <thread>

namespace ironfern {
namespace {

// These are the numeric values of D3D11_BLEND and D3D11_BLEND_OP, as a settings list stores them.
constexpr u32 ONE = 2, ZERO = 1, SRC_ALPHA = 5, INV_SRC_ALPHA = 6, OP_SUBTRACT = 2, OP_ADD = 1;

// Settings carry floats as raw u32 bits. Copying the bytes keeps the pattern exact, where a cast
// would convert the number: 1.5f becomes 0x3fc00000, not 1.
u32 bits(f32 f)
{
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

StateSetting constant(u32 id, u32 value)
{
    return {id, STATE_CONSTANT, value, 0};
}
// The name travels in the setting's last field, which a constant leaves at 0. The value is what
// the block holds until a job re-applies its own.
StateSetting variable(u32 id, u32 value, u32 name)
{
    return {id, STATE_VARIABLE_BOUND, value, name};
}

// Plain copying is relied on: the parallel test takes a whole copy as its reference and copies
// single blocks for every draw.
struct PassBlocks {
    RasterizerStateBlock rasterizer;
    DepthStencilStateBlock depth_stencil;
    BlendStateBlock blend;
    SamplerStateBlock sampler;
};

Array<StateSetting> list_of(Allocator &allocator, const std::vector<StateSetting> &settings)
{
    Array<StateSetting> out(allocator);
    for (const StateSetting &s : settings)
        out.push_back(s);
    return out;
}

// A pass is created: its three blocks take their ids from one list, the sampler block from its own.
void build(PassBlocks &blocks, test::ResourceBench &b, const std::vector<StateSetting> &pass,
           const std::vector<StateSetting> &sampler)
{
    // The three pass blocks each receive the full list and pick out the ids they own. Both lists
    // end with this function, so later checks can only read what the blocks stored themselves.
    Array<StateSetting> pass_list = list_of(b.memory, pass), sampler_list = list_of(b.memory, sampler);
    blocks.rasterizer.apply(pass_list, *b.manager);
    blocks.depth_stencil.apply(pass_list, *b.manager);
    blocks.blend.apply(pass_list, *b.manager);
    blocks.sampler.apply(sampler_list, *b.manager);
}

// Padding bytes count as well, and floats compare by bit pattern. It therefore suits descriptions
// whose padding came from the same source, not ones filled field by field on the stack.
template <class Desc> bool same_bytes(const Desc &a, const Desc &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Reads back what the state object was made from, which can differ from the block's stored
// description: the two rasterizer variants share one description but not one winding. The pointer
// must not be null.
D3D11_RASTERIZER_DESC desc_of(ID3D11RasterizerState *s)
{
    D3D11_RASTERIZER_DESC d{};
    s->GetDesc(&d);
    return d;
}

class RenderStateBlocks : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(RenderStateBlocks);

// Every case builds fresh blocks from its two lists and hands them to its check. One bench serves
// all cases, so states made for one case may be found again by a later one.
TEST_P(RenderStateBlocks, each_id_writes_its_field_and_the_alpha_rule_derives_what_is_not_separate)
{
    struct Case {
        const char *what;
        std::vector<StateSetting> pass, sampler;
        std::function<void(const PassBlocks &)> check;
    };
    const D3D11_BLEND_DESC &fresh_blend = initial_blend_description();
    const Case cases[] = {
        {"an empty list keeps the descriptions and still makes every state",
         {},
         {},
         [&](const PassBlocks &k) {
             EXPECT_TRUE(same_bytes(k.rasterizer.description, initial_rasterizer_description()));
             EXPECT_TRUE(same_bytes(k.depth_stencil.description, initial_depth_stencil_description()));
             EXPECT_TRUE(same_bytes(k.blend.description, fresh_blend));
             EXPECT_TRUE(same_bytes(k.sampler.description, initial_sampler_description()));
             // An empty list must not skip creation: a pass that sets nothing still needs objects
             // to bind.
             EXPECT_TRUE(k.rasterizer.states[0] && k.rasterizer.states[1] && k.depth_stencil.state && k.blend.state &&
                         k.sampler.state);
             // Index 1 is the counter-clockwise variant and index 0 the clockwise one.
             EXPECT_EQ(desc_of(k.rasterizer.states[1]).FrontCounterClockwise, 1);
             EXPECT_EQ(desc_of(k.rasterizer.states[0]).FrontCounterClockwise, 0);
         }},
        {"id 2 changes nothing: the variants differ in the winding only",
         {constant(2, 77), constant(1, 1)},
         {},
         [](const PassBlocks &k) {
             D3D11_RASTERIZER_DESC flipped = desc_of(k.rasterizer.states[1]);
             // With the winding evened out, any byte still different would mean the variants
             // disagree in another field.
             flipped.FrontCounterClockwise = 0;
             EXPECT_TRUE(same_bytes(flipped, desc_of(k.rasterizer.states[0])));
             EXPECT_EQ(k.rasterizer.description.CullMode, D3D11_CULL_NONE);
             // The stored description ends up with the counter-clockwise value even though no
             // setting asked for it.
             EXPECT_EQ(k.rasterizer.description.FrontCounterClockwise, 1);
         }},
        {"rasterizer numbers: signed bias, float bits, booleans as 1",
         {constant(3, u32(-12)), constant(5, bits(1.5f)), constant(8, 40)},
         {},
         [](const PassBlocks &k) {
             // The bias is stored as 0xfffffff4 and must come back as a signed -12, not as a huge
             // positive number.
             EXPECT_EQ(k.rasterizer.description.DepthBias, -12);
             EXPECT_EQ(k.rasterizer.description.SlopeScaledDepthBias, 1.5f);
             // The setting was 40; a BOOL field takes 1 for it, so equal meanings give equal
             // descriptions and the state lookup finds one object.
             EXPECT_EQ(k.rasterizer.description.MultisampleEnable, 1);
         }},
        {"id 11 with 5 writes ALL",
         {constant(11, 0), constant(11, 5)},
         {},
         [](const PassBlocks &k) { EXPECT_EQ(k.depth_stencil.description.DepthWriteMask, D3D11_DEPTH_WRITE_MASK_ALL); }},
        {"id 11 with 0 writes ZERO",
         {constant(11, 0)},
         {},
         [](const PassBlocks &k) { EXPECT_EQ(k.depth_stencil.description.DepthWriteMask, D3D11_DEPTH_WRITE_MASK_ZERO); }},
        {"id 14 with 0x1ff keeps the low 8 bits; faces take their own ids",
         {constant(14, 0x1ff), constant(19, 3), constant(23, 6)},
         {},
         [](const PassBlocks &k) {
             // 0x1ff cut to eight bits is 0xff; the ninth bit is dropped, not carried into a
             // neighbouring field.
             EXPECT_EQ(k.depth_stencil.description.StencilReadMask, 0xff);
             EXPECT_EQ(k.depth_stencil.description.FrontFace.StencilFunc, D3D11_COMPARISON_EQUAL);
             EXPECT_EQ(k.depth_stencil.description.BackFace.StencilFunc, D3D11_COMPARISON_NOT_EQUAL);
         }},
        {"bound values copy kind, value and extra",
         {variable(24, 7, 0x1234), constant(102, 0xf0)},
         {},
         [](const PassBlocks &k) {
             EXPECT_EQ(k.depth_stencil.stencil_reference.kind, STATE_VARIABLE_BOUND);
             EXPECT_EQ(k.depth_stencil.stencil_reference.value, 7u);
             EXPECT_EQ(k.depth_stencil.stencil_reference.extra, 0x1234u);
             // One variable-bound setting is enough to mark the block as needing re-application by
             // each job.
             EXPECT_EQ(k.depth_stencil.variable_bound, 1);
             EXPECT_EQ(k.blend.sample_mask.kind, STATE_CONSTANT);
             EXPECT_EQ(k.blend.sample_mask.value, 0xf0u);
         }},
        {"blending shared: target 0's factors derive every target's alpha",
         {constant(38, SRC_ALPHA), constant(46, INV_SRC_ALPHA), constant(54, OP_SUBTRACT)},
         {},
         [](const PassBlocks &k) {
             // Id 29 is not set, so blending is not independent and all eight targets take their
             // alpha from target 0: ids 38, 46 and 54 supply source, destination and operation.
             for (const D3D11_RENDER_TARGET_BLEND_DESC &t : k.blend.description.RenderTarget) {
                 EXPECT_EQ(t.SrcBlendAlpha, SRC_ALPHA);
                 EXPECT_EQ(t.DestBlendAlpha, INV_SRC_ALPHA);
                 EXPECT_EQ(t.BlendOpAlpha, OP_SUBTRACT);
             }
             EXPECT_EQ(k.blend.description.RenderTarget[1].SrcBlend, ONE); // colour fields of 1-7 stay
         }},
        {"a colour factor that is no alpha factor leaves the alpha one",
         {constant(38, ZERO)},
         {},
         [](const PassBlocks &k) { EXPECT_EQ(k.blend.description.RenderTarget[0].SrcBlendAlpha, ONE); }},
        {"blending independent with separate alpha: target 1 keeps its own",
         {constant(29, 1), constant(39, SRC_ALPHA), constant(63, 1), constant(71, ONE)},
         {},
         [](const PassBlocks &k) { EXPECT_EQ(k.blend.description.RenderTarget[1].SrcBlendAlpha, ONE); }},
        {"blending independent without separate alpha: target 1 derives",
         {constant(29, 1), constant(39, SRC_ALPHA), constant(71, ONE)},
         {},
         [](const PassBlocks &k) {
             // Id 71 did ask for ONE, but without id 63 the derived factor replaces it. Target 0
             // stays at ONE because its own colour factor was never changed.
             EXPECT_EQ(k.blend.description.RenderTarget[1].SrcBlendAlpha, SRC_ALPHA);
             EXPECT_EQ(k.blend.description.RenderTarget[0].SrcBlendAlpha, ONE);
         }},
        {"blend factor, write mask and sRGB selectors",
         {constant(104, bits(0.25f)), constant(101, 0x103), constant(114, 9), constant(115, 1)},
         {},
         [](const PassBlocks &k) {
             // Id 104 is component 1 of the factor, as 103 is component 0.
             EXPECT_EQ(k.blend.blend_factor[1], 0.25f);
             // The mask field is one byte, so 0x103 leaves 3. Id 101 addresses the last of the
             // eight targets.
             EXPECT_EQ(k.blend.description.RenderTarget[7].RenderTargetWriteMask, 3);
             // The selector is stored as a flag: 9 becomes 1. Id 115 in the same list must not
             // reach target 0, which the next line checks.
             EXPECT_EQ(k.blend.srgb_write[7], 1);
             EXPECT_EQ(k.blend.srgb_write[0], 0);
         }},
        {"sampler border colour takes the value's bits unchanged, NaN payload included",
         {},
         {constant(7, bits(0.5f)), constant(8, 0x7fc00123u), constant(9, bits(-2.0f)), constant(10, bits(1.0f)),
          constant(13, 1), constant(14, 3), constant(15, 2), constant(16, 99)},
         [](const PassBlocks &k) {
             // Compared as integers because a NaN never equals itself as a float, and because its
             // payload bits are part of what must survive.
             u32 border[4];
             std::memcpy(border, k.sampler.description.BorderColor, 16);
             EXPECT_EQ(border[0], bits(0.5f));
             EXPECT_EQ(border[1], 0x7fc00123u);
             EXPECT_EQ(border[2], bits(-2.0f));
             EXPECT_EQ(border[3], bits(1.0f));
             EXPECT_EQ(k.sampler.srgb_view, 1);
             EXPECT_EQ(k.sampler.array_slice, 3u);
             EXPECT_EQ(k.sampler.mip_level, 2u);
             EXPECT_NE(k.sampler.state, nullptr);
         }},
        {"a kind-1 setting marks only the block whose range holds its id",
         {variable(12, 4, 0x99), variable(200, 1, 0x98)},
         {variable(16, 1, 0x97)},
         [](const PassBlocks &k) {
             // Id 12 falls to the depth-stencil block. Id 200 belongs to none of the pass blocks,
             // and 16 does not mark the sampler block, so the other three flags stay 0.
             EXPECT_EQ(k.depth_stencil.variable_bound, 1);
             // Being variable-bound does not hold the value back: 4 is written at once and is
             // D3D11_COMPARISON_LESS_EQUAL.
             EXPECT_EQ(k.depth_stencil.description.DepthFunc, D3D11_COMPARISON_LESS_EQUAL);
             EXPECT_EQ(k.rasterizer.variable_bound, 0);
             EXPECT_EQ(k.blend.variable_bound, 0);
             EXPECT_EQ(k.sampler.variable_bound, 0);
         }},
        {"fresh blocks: sample mask all ones, stencil reference 0, blend factor 0",
         {},
         {},
         [](const PassBlocks &k) {
             // All ones lets every sample through, so a pass that never sets a mask still draws.
             EXPECT_EQ(k.blend.sample_mask.value, 0xffffffffu);
             EXPECT_EQ(k.blend.sample_mask.kind, STATE_NOT_SET);
             EXPECT_EQ(k.depth_stencil.stencil_reference.value, 0u);
             for (f32 f : k.blend.blend_factor)
                 EXPECT_EQ(f, 0.0f);
             EXPECT_EQ(k.depth_stencil.kept_second.value, bits(1.0f));
             EXPECT_EQ(k.sampler.srgb_view + k.sampler.array_slice + k.sampler.mip_level, 0u);
         }},
    };
    test::ResourceBench b;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // New blocks for each case, since apply builds on the stored description and earlier
        // settings would otherwise leak into the next check.
        PassBlocks blocks;
        build(blocks, b, c.pass, c.sampler);
        c.check(blocks);
    }
    // No case above may have made the manager report a failed creation.
    EXPECT_TRUE(b.bench.messages_in("D3DResourceManager").empty());
}

TEST_P(RenderStateBlocks, enumerations_out_of_range_leave_a_null_state_until_a_later_apply_mends_them)
{
    test::ResourceBench b;
    PassBlocks blocks;
    // Each block gets one value outside its enumeration: fill mode 9, depth function 0, source
    // blend 40 and, for the sampler, 77 under id 1.
    build(blocks, b, {constant(0, 9), constant(12, 0), constant(30, 1), constant(38, 40)}, {constant(1, 77)});
    EXPECT_EQ(blocks.rasterizer.states[0], nullptr);
    EXPECT_EQ(blocks.rasterizer.states[1], nullptr);
    EXPECT_EQ(blocks.depth_stencil.state, nullptr);
    EXPECT_EQ(blocks.blend.state, nullptr);
    EXPECT_EQ(blocks.sampler.state, nullptr);
    std::vector<std::string> said;
    for (const test::LoggedMessage &m : b.bench.messages_in("D3DResourceManager"))
        said.push_back(m.text);
    // The order follows build: rasterizer, depth-stencil, blend, sampler. The rasterizer message
    // comes twice because the second variant is tried even after the first has failed.
    EXPECT_EQ(said,
              (std::vector<std::string>{"Failed creating rasterizer state! ", "Failed creating rasterizer state! ",
                                        "Failed creating depth stencil state!", "Failed creating blend state!",
                                        "Failed creating sampler state!"}));
    // The stored description kept the refused value; mending the one field makes the object.
    EXPECT_EQ(blocks.rasterizer.description.FillMode, 9u);
    // The list names the fill mode alone; everything else comes from the description kept by the
    // failed apply.
    Array<StateSetting> mend = list_of(b.memory, {constant(0, D3D11_FILL_WIREFRAME)});
    EXPECT_NE(blocks.rasterizer.apply(mend, *b.manager), nullptr);
    EXPECT_NE(blocks.rasterizer.states[0], nullptr);
}

TEST_P(RenderStateBlocks, a_reapplication_without_separate_alpha_ids_derives_the_alpha_factors_again)
{
    test::ResourceBench b;
    BlendStateBlock block;
    // Id 62 turns on separate alpha for target 0 and id 70 gives it ZERO, so the colour factor
    // SRC_ALPHA is not passed on in this first apply.
    Array<StateSetting> built = list_of(b.memory, {constant(62, 1), constant(70, ZERO), constant(38, SRC_ALPHA)});
    block.apply(built, *b.manager);
    EXPECT_EQ(block.description.RenderTarget[0].SrcBlendAlpha, ZERO);
    Array<StateSetting> again = list_of(b.memory, {constant(46, INV_SRC_ALPHA)});
    block.apply(again, *b.manager);
    // Separate alpha counts only for the list that carries it. The second list has no id 62, so
    // the ZERO gives way to a factor derived from the SRC_ALPHA still stored from the first apply.
    EXPECT_EQ(block.description.RenderTarget[0].SrcBlendAlpha, SRC_ALPHA);
    // Blending is not independent here, so target 5 follows the destination factor just given to
    // target 0.
    EXPECT_EQ(block.description.RenderTarget[5].DestBlendAlpha, INV_SRC_ALPHA);
}

TEST_P(RenderStateBlocks, a_copy_whose_padding_bytes_were_not_carried_along_still_finds_the_same_states)
{
    test::ResourceBench b;
    Array<StateSetting> none(b.memory);
    DepthStencilStateBlock depth_stencil;
    BlendStateBlock blend;
    // The first applies create the objects; their pointers are kept to compare with what the
    // lookups return once the padding has changed.
    ID3D11DepthStencilState *depth_state = depth_stencil.apply(none, *b.manager);
    ID3D11BlendState *blend_state = blend.apply(none, *b.manager);
    // The bytes behind the stencil write mask and behind each target's write mask belong to no field.
    reinterpret_cast<u8 *>(&depth_stencil.description.StencilWriteMask)[1] = 0xcc;
    for (D3D11_RENDER_TARGET_BLEND_DESC &t : blend.description.RenderTarget)
        reinterpret_cast<u8 *>(&t.RenderTargetWriteMask)[3] = 0xcc;
    // The same pointer must come back although the raw bytes now differ. A lookup hashing or
    // comparing the description as stored would miss and make a second object.
    EXPECT_EQ(depth_stencil.apply(none, *b.manager), depth_state);
    EXPECT_EQ(blend.apply(none, *b.manager), blend_state);
    EXPECT_EQ(b.counts(CpuObjectKind::depth_stencil_state).created, 1u);
    EXPECT_EQ(b.counts(CpuObjectKind::blend_state).created, 1u);
}

// Eight render jobs draw one pass whose depth bias, depth function, source blend factor, stencil reference and
// blend factor come from shader variables: each job re-applies its own values to its own copies of the pass's
// blocks while the others do the same and look states up. Run under ThreadSanitizer too.
TEST_P(RenderStateBlocks, jobs_reapply_one_pass_on_their_own_copies_in_parallel)
{
    test::ResourceBench b;
    PassBlocks pass;
    build(pass, b,
          {variable(3, 0, 0x10), variable(12, D3D11_COMPARISON_LESS, 0x11), variable(38, ONE, 0x12),
           variable(24, 0, 0x13), variable(103, 0, 0x14)},
          {});
    // A reference taken before the threads start, for checking afterwards that no job wrote to the
    // shared pass.
    const PassBlocks built = pass;
    // Without these flags the pass would not call for re-application, and the rest of the test
    // would exercise a case that does not arise.
    ASSERT_TRUE(pass.rasterizer.variable_bound && pass.depth_stencil.variable_bound && pass.blend.variable_bound);

    constexpr u32 JOBS = 8, DRAWS = 40;
    std::latch start(JOBS);
    // One vector per job, written by that job's thread alone, so no lock is needed; the main
    // thread reads them after the joins.
    std::vector<std::string> failures[JOBS];
    std::vector<std::thread> threads;
    for (u32 job = 0; job < JOBS; ++job) {
        threads.emplace_back([&, job] {
            // Each thread allocates its lists from its own allocator, which leaves the manager as
            // the shared object under test.
            test::TestAllocator scratch{"job"};
            start.arrive_and_wait();
            for (u32 draw = 0; draw < DRAWS; ++draw) {
                // Draws stay below 1000, so no two job and draw pairs share a bias: job 3, draw 5
                // has 3005. Only job 0, draw 0 repeats the built bias of 0. The rasterizer count
                // at the end rests on this: 2 objects from the build plus 319 times 2 make 640.
                const INT bias = INT(job * 1000 + draw);
                // Stays within 1 to 8, the valid D3D11_COMPARISON values; job 3, draw 5 wraps
                // round to 1. Different jobs often ask for the same function, so they also meet on
                // shared depth-stencil states.
                const u32 func = 1 + (job + draw) % 8;
                const u32 source = (job % 2) ? SRC_ALPHA : ONE;
                // Sixty-fourths are exact in a float, so the factor can be compared with != later.
                // At most 39/64 is added, which keeps each job's range apart: job 3, draw 5 gives
                // 3.078125.
                const f32 factor = f32(job) + f32(draw) / 64.0f;
                Array<StateSetting> values =
                    list_of(scratch, {constant(3, u32(bias)), constant(12, func), constant(38, source),
                                      constant(24, job), constant(103, bits(factor))});
                // Apply writes to the block's description and state pointers. Working on copies
                // means the threads only ever read the shared pass, which needs no lock.
                RasterizerStateBlock rasterizer = pass.rasterizer;
                DepthStencilStateBlock depth_stencil = pass.depth_stencil;
                BlendStateBlock blend = pass.blend;
                ID3D11RasterizerState *r = rasterizer.apply(values, *b.manager);
                ID3D11DepthStencilState *d = depth_stencil.apply(values, *b.manager);
                ID3D11BlendState *s = blend.apply(values, *b.manager);
                // Looking up a state every job shares, meanwhile.
                b.manager->create_sampler_state(initial_sampler_description());
                D3D11_RASTERIZER_DESC rd{};
                D3D11_DEPTH_STENCIL_DESC dd{};
                D3D11_BLEND_DESC bd{};
                // Checked before GetDesc, which would be called through a null pointer otherwise.
                // The job records the failure and goes on with its next draw.
                if (!r || !d || !s) {
                    failures[job].push_back("null state");
                    continue;
                }
                r->GetDesc(&rd);
                d->GetDesc(&dd);
                s->GetDesc(&bd);
                // Bias, function and blend factors are read back from the state objects, so a
                // lookup that returned another job's object shows up. Target 3's alpha tests the
                // derivation too. Stencil reference and blend factor are not part of a D3D11 state
                // object and are read from the block copies.
                if (rd.DepthBias != bias || u32(dd.DepthFunc) != func || u32(bd.RenderTarget[0].SrcBlend) != source ||
                    u32(bd.RenderTarget[3].SrcBlendAlpha) != source || depth_stencil.stencil_reference.value != job ||
                    blend.blend_factor[0] != factor)
                    failures[job].push_back("draw " + std::to_string(draw) + " bound another job's values");
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    for (u32 job = 0; job < JOBS; ++job)
        EXPECT_TRUE(failures[job].empty()) << "job " << job << ": " << failures[job].front();
    // The pass keeps its build-time blocks.
    EXPECT_TRUE(same_bytes(pass.rasterizer.description, built.rasterizer.description));
    EXPECT_TRUE(same_bytes(pass.blend.description, built.blend.description));
    // The depth-stencil block is compared by its state pointer, which would have changed had a job
    // applied to the shared block.
    EXPECT_EQ(pass.depth_stencil.state, built.depth_stencil.state);
    // One object per distinct description, however many jobs asked.
    EXPECT_EQ(b.counts(CpuObjectKind::sampler_state).created, 1u);
    // Job 0's first draw has the build-time bias: its two variants were found, not made.
    EXPECT_EQ(b.counts(CpuObjectKind::rasterizer_state).created, JOBS * DRAWS * 2u);
}

} // namespace
} // namespace ironfern
