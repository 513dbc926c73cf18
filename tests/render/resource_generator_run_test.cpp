// Running resource generators into a render context: the modifier counter and sort keys, what each modifier records,
// per-layer resource sets, misses reported once, and the vr_mask extension. A probe extension records what its runs
// see; a template binding built in memory stands in for a bound shader.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/compute_kernel_modifier.h"
#include "render/draw_record.h"
#include "render/extension_factory_registry.h"
#include "render/generate_mips_modifier.h"
#include "render/layer_config.h"
#include "render/plugin_modifier.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_run.h"
#include "render/resource_generator_set.h"
#include "render/shader_manager.h"
#include "render/shader_selector.h"
#include "render/shader_template.h"
#include "render/shader_variable_block.h"
#include "render/shading_environment_mapping.h"
#include "render/vr_mask_modifier.h"
#include "render_config_blob.h"
#include "vr_mask_table.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "support/temp_directory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "writers/bundle_writer.h"
#include "writers/shading_environment_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace resource_generator_run_test {

u32 id(const char *name)
{
    return IdString32(name).id;
}

// Copies the bytes instead of casting the pointer, because a payload offset need not be aligned
// for T. T must be trivially copyable, the offset counts bytes, and nothing checks it against the
// payload's size.
template <class T> T at(const void *payload, u32 offset)
{
    T v;
    std::memcpy(&v, static_cast<const char *>(payload) + offset, sizeof(T));
    return v;
}

// What each run of a "probe" entry saw, in run order.
struct ProbeRun {
    // The number from the config text, which tells the probes of one generator apart.
    u32 tag;
    // The value at the time of the run. The run arguments only point to the counter, which goes on
    // counting afterwards.
    u32 counter;
    u64 key;
    u32 output_mip_level;
    void *resource_a; // the context's resource named "a"
    i32 source_mip; // the run's integer variable generate_mips sets, -1 when absent
    f32 exposure; // the run's scalar "exposure", -1 when absent
};
// A global because the extension's run function is a plain static function with no test object at
// hand. The fixture's constructor empties it for each test.
std::vector<ProbeRun> g_probe_runs;

// An extension whose instance data is a single u32, the tag: create makes it, parse fills it in
// from the entry (0 without a tag member), run reads it and destroy returns it to the allocator.
struct Probe {
    static const char *name() { return "probe"; }
    static void *create(Allocator &a) { return a.make_new<u32>(0u); }
    static void destroy(Allocator &a, void *data) { a.make_delete(static_cast<u32 *>(data)); }
    static void parse(ExtensionParseArgs *args)
    {
        *static_cast<u32 *>(args->data) = u32(args->entry->member("tag").int_value(0));
    }
    // Copies out what it sees instead of keeping the context, since the context's variables and
    // resources change while a generator runs: a mip loop puts its own block in place and each
    // layer gets its own resource set.
    static void run(ExtensionRunArgs *args)
    {
        RenderResourceSet *set = args->context->resources;
        const ShaderVariableBlock *variables = args->context->variables;
        i32 source_mip = -1;
        f32 exposure = -1;
        // A missing block and a missing variable both leave the sentinel. It has to be -1 and not
        // 0, because 0 is a real source level, the one the first round of a loop over [1, 4] hands
        // down.
        if (const void *v = variables ? variables->find_value(SHADER_VARIABLE_INTEGER,
                                                              GenerateMipsModifier::SOURCE_MIP_VARIABLE)
                                      : nullptr)
            std::memcpy(&source_mip, v, 4);
        if (const void *v = variables ? variables->find_value(SHADER_VARIABLE_SCALAR, id("exposure")) : nullptr)
            std::memcpy(&exposure, v, 4);
        g_probe_runs.push_back({*static_cast<u32 *>(args->data), *args->counter, args->key, args->output_mip_level,
                                set ? set->find(id("a")) : nullptr, source_mip, exposure});
    }
};

// Takes over the log sink for its lifetime and keeps errors and warnings as "category: text". The
// destructor sets the sink to null and does not bring back an earlier one, so it must not overlap
// with another owner of the sink.
class LoggedErrors {
public:
    LoggedErrors() { set_log_sink(record, this); }
    ~LoggedErrors() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error || level == LogLevel::Warning)
            static_cast<LoggedErrors *>(user)->texts.push_back(std::string(category) + ": " + text);
    }
};

// A shader template whose one pass is drawn in layer config 2 with pass key 0x100.
struct Binding {
    // The fixture gives its layer config this same index, and it selects the slot of a pass. If
    // the two differed, the pass set up below would not be found for the fixture's context.
    static constexpr u32 CONFIG = 2;
    Binding() : desc(*default_allocator())
    {
        // Has to match the size of the data array below, which the block uses as its storage.
        desc.layout.data_size = 16;
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        block = {&desc.layout, data, 0, nullptr};
        desc.passes.resize(1);
        desc.passes.back().slots[CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x100};
    }
    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    alignas(16) char data[16] = {};
    ShaderDataBlock block;
    // Points at the sibling members shader and block, and shader points at desc, so a Binding must
    // not be copied or moved and has to outlive its use in a modifier.
    ShaderInstanceLayer layer{&shader, &block};
};

class ResourceGeneratorRunTest : public ::testing::Test {
protected:
    ResourceGeneratorRunTest()
    {
        g_probe_runs.clear();
        render_globals_init();
        // The registry has to exist before the probe and vr_mask register with it, and both must
        // be registered before a test parses a generator that names them.
        create_extension_registry(*default_allocator());
        register_extension_factory({Probe::name, Probe::create, Probe::destroy, Probe::parse, nullptr, Probe::run});
        register_vr_mask();
        config.index = Binding::CONFIG;
        render_context.set_packet_allocator(packets);
        render_context.set_layer_config(&config, &resources);
        render_context.set_render_layer_index(0);
        contexts.push_back(&render_context);
        // The context holds only pointers to the fixture's own members, so a test can change the
        // resources or the list of contexts after this and the next run sees it.
        context.device = &device;
        context.render_contexts = &contexts;
        context.resources = &resources;
        context.shader_manager = &shaders;
    }
    ~ResourceGeneratorRunTest() override
    {
        // The set is emptied while the registry its extensions were registered in is still there.
        // The packet heap is released last, after everything that was recorded into it has been
        // used.
        set.clear({});
        destroy_extension_registry();
        render_globals_shutdown();
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    void parse(const std::string &text)
    {
        // The blob is kept for the life of the fixture, so the config memory stays valid after
        // parsing. Parsing a generator name again replaces the earlier one, which the loops over
        // cases below rely on. No render interface or resource context is passed, so a vr_mask
        // parsed here gets no shader layers.
        blobs.push_back(std::make_unique<test::RenderConfigBlob>(text));
        ModifierParseArgs args;
        args.shader_manager = &shaders;
        set.parse((*blobs.back())["resource_generators"], args);
    }
    // Packets of every entry in order (a stream's chained packets after its entry).
    std::vector<const RenderPacket *> packets_recorded()
    {
        std::vector<const RenderPacket *> out;
        for (const RenderContextEntry &e : render_context.entries())
            for (const RenderPacket *p = e.packet; p; p = p->next)
                out.push_back(p);
        return out;
    }
    std::vector<u32> kinds()
    {
        std::vector<u32> out;
        for (const RenderPacket *p : packets_recorded())
            out.push_back(p->kind);
        return out;
    }
    RenderResource &target(const char *name, u32 index, u32 width, u32 height)
    {
        // Held by pointer, so a reference returned earlier stays valid when the vector grows.
        targets.push_back(std::make_unique<RenderResource>(HANDLE_RENDER_TARGET));
        // The handle type goes into the top byte and the index into the bits below. The shift
        // binds tighter than the bitwise or, so no parentheses are needed.
        targets.back()->handle = HANDLE_RENDER_TARGET << 24 | index;
        targets.back()->width = width;
        targets.back()->height = height;
        resources.set(id(name), targets.back().get());
        return *targets.back();
    }

    std::vector<std::unique_ptr<test::RenderConfigBlob>> blobs;
    // Members are initialized in declaration order: the heap takes its memory from backing, and
    // packets comes from the heap, so these three cannot be reordered.
    test::TestAllocator backing{"generators"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    test::RecordingRenderDevice device;
    ShaderManager shaders{*default_allocator(), 0};
    LayerConfigSetEntry config{*default_allocator()};
    RenderResourceSet resources{*default_allocator()};
    std::vector<std::unique_ptr<RenderResource>> targets;
    RenderContext render_context{*default_allocator()};
    Array<RenderContext *> contexts{*default_allocator()};
    ResourceGeneratorContext context;
    ResourceGeneratorSet set{*default_allocator()};
};

TEST_F(ResourceGeneratorRunTest, CountersOrderModifiersAndNestedOnesShareTheBranchsValue)
{
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "probe" tag = 1}
        {type = "dynamic_branch" pass = [{type = "probe" tag = 2} {type = "probe" tag = 3}] fail = [{type = "fence"}]}
        {type = "probe" tag = 4}
    ]}})");
    // This is bit 46, the lowest bit of the counter's field, which is why the expected key is
    // formed with a bitwise or and not with an addition.
    const u64 base = 0x400000000000ull;
    // The counter starts at 1 and goes up after each modifier. Probe 1 runs at 1 and the branch at
    // 2; its first nested probe also runs at 2 and the second at 3, which leaves 4. The branch's
    // own step makes 5 for probe 4, and the final step gives the 6 returned.
    EXPECT_EQ(set.run(id("g"), base, context), 6u);
    std::vector<std::pair<u32, u32>> seen;
    for (const ProbeRun &r : g_probe_runs) {
        seen.emplace_back(r.tag, r.counter);
        EXPECT_EQ(r.key, base | u64(r.counter) << 46) << r.tag;
        EXPECT_EQ(r.output_mip_level, 0u);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{1, 1}, {2, 2}, {3, 3}, {4, 5}}));
}

TEST_F(ResourceGeneratorRunTest, TheBaseKeyAndCounterOneShareABit)
{
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "fence" name = "f" operation = "signal" queue = "compute" gpus = ["gpu_1"]}
        {type = "fence" name = "f" operation = "wait" queue = "copy"}
        {type = "nv_set_single_pass_stereo_mode" num_views = 2 independent_viewport_mask = true}
    ]}})");
    EXPECT_EQ(set.run(id("g"), 0x400000000000ull, context), 4u);
    const Array<RenderContextEntry> &e = render_context.entries();
    ASSERT_EQ(e.size(), 3u);
    // Counter 1 shifted by 46 is the base itself, so the or changes nothing. For the second entry
    // 2 shifted by 46 adds bit 47 to the base, which gives the same number as 3 shifted by 46, so
    // the second and third entries have equal keys.
    EXPECT_EQ(e[0].sort_key, 0x400000000000ull);
    EXPECT_EQ(e[1].sort_key, 0x400000000000ull | 2ull << 46);
    EXPECT_EQ(e[2].sort_key, 0x400000000000ull | 3ull << 46);
    // The mask keeps the top byte, which has one bit for each GPU, and bits 4 to 7 with the queue
    // and the fence mark. Naming gpu_1 sets bit 1 of the top byte, hence 0x02.
    EXPECT_EQ(e[0].flags & 0xff0000f0u, 0x02000000u | QUEUE_COMPUTE | ENTRY_FENCE);
    EXPECT_EQ(e[1].flags & 0xf0u, QUEUE_COPY | ENTRY_FENCE);
    // Without a list of GPUs the whole top byte is set.
    EXPECT_EQ(e[2].flags, 0xff000021u);
    EXPECT_EQ(kinds(), (std::vector<u32>{PACKET_FENCE, PACKET_FENCE, PACKET_SINGLE_PASS_STEREO_MODE}));
}

TEST_F(ResourceGeneratorRunTest, GenerateMipsRunsItsListOncePerLevelOfTheRange)
{
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "generate_mips" output_mip_range = [1, 4] modifiers = [{type = "probe" tag = 1} {type = "probe" tag = 2}]}
        {type = "generate_mips" render_target = "bloom"}
        {type = "probe" tag = 3}
    ]}})");
    // Added after parsing, which works because the name is looked up when the generator runs.
    RenderResource &bloom = target("bloom", 9, 256, 256);
    // The range excludes its end, so [1, 4] covers levels 1, 2 and 3. Two probes on three levels
    // take counters 1 to 6 and leave 7; the loop's own step makes 8 for the named form, then 9 for
    // probe 3, and 10 is returned.
    EXPECT_EQ(set.run(id("g"), 0, context), 10u);
    std::vector<std::vector<u32>> seen; // tag, counter, level
    for (const ProbeRun &r : g_probe_runs)
        seen.push_back({r.tag, r.counter, r.output_mip_level});
    // The last probe stands outside the loop and sees level 0 again, so the level does not linger
    // after the loop.
    EXPECT_EQ(seen, (std::vector<std::vector<u32>>{
                        {1, 1, 1}, {2, 2, 1}, {1, 3, 2}, {2, 4, 2}, {1, 5, 3}, {2, 6, 3}, {3, 9, 0}}));
    // The named form: the device's mip generation at the modifier's own key.
    const Array<RenderContextEntry> &e = render_context.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].sort_key, 8ull << 46);
    EXPECT_EQ(e[0].packet->kind, u32(PACKET_GENERATE_MIPS));
    EXPECT_EQ(at<u32>(e[0].packet->payload(), 0), bloom.handle);
}

// Each level's nested modifiers see the source level as an integer variable, over the values of the run's own block.
TEST_F(ResourceGeneratorRunTest, GenerateMipsHandsItsListTheSourceLevelOverTheOuterValues)
{
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "generate_mips" output_mip_range = [1, 4] modifiers = [{type = "probe" tag = 1}]}
        {type = "probe" tag = 2}
    ]}})");
    ShaderVariableBlock outer(*default_allocator());
    outer.add_variable({SHADER_VARIABLE_SCALAR, 1, id("exposure")});
    outer.add_variable({SHADER_VARIABLE_INTEGER, 1, GenerateMipsModifier::SOURCE_MIP_VARIABLE});
    outer.finalize_layout();
    outer.set_scalar_by_name(id("exposure"), 0.5f);
    // A value no level in this test has. If a nested probe saw 7, the loop would have failed to
    // cover the outer variable.
    outer.set_integer_by_name(GenerateMipsModifier::SOURCE_MIP_VARIABLE, 7);
    context.variables = &outer;
    set.run(id("g"), 0, context);
    std::vector<std::vector<f32>> seen; // tag, source mip, exposure
    for (const ProbeRun &r : g_probe_runs)
        seen.push_back({f32(r.tag), f32(r.source_mip), r.exposure});
    // The source is one level above the output: outputs 1, 2 and 3 read 0, 1 and 2. The exposure
    // comes through from the outer block in each round. The probe after the loop sees 7 again, so
    // the loop did not write its level into the outer block.
    EXPECT_EQ(seen, (std::vector<std::vector<f32>>{{1, 0, 0.5f}, {1, 1, 0.5f}, {1, 2, 0.5f}, {2, 7, 0.5f}}));
    EXPECT_EQ(context.variables, &outer);
}

// Nested mip loops multiply: a run stops dispatching once its counter would carry into the layer's key bits.
TEST_F(ResourceGeneratorRunTest, ARunDispatchesAtMostTheCountersShare)
{
    // Three nested loops over 16 levels ask for 16 * 16 * 16 = 4096 probe runs. The counter has
    // the 9 bits from 46 to 54, so 511 is the largest value that fits and 512 would set bit 55.
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "generate_mips" output_mip_range = [0, 16] modifiers = [
            {type = "generate_mips" output_mip_range = [0, 16] modifiers = [
                {type = "generate_mips" output_mip_range = [0, 16] modifiers = [{type = "probe" tag = 1}]}]}]}
        {type = "probe" tag = 2}
    ]}})");
    LoggedErrors errors;
    set.run(id("g"), 0, context);
    // A second run hits the limit too, but must not add another message.
    set.run(id("g"), 0, context);
    ASSERT_FALSE(g_probe_runs.empty());
    for (const ProbeRun &r : g_probe_runs) {
        // Probe 2 stands after the loops, and the limit is reached before its turn.
        EXPECT_EQ(r.tag, 1u);
        EXPECT_LE(r.counter, MAX_RUN_COUNTER);
        EXPECT_EQ(r.key >> 55, 0u) << "the counter stays below the layer bits";
    }
    ASSERT_EQ(errors.texts.size(), 1u);
    EXPECT_NE(errors.texts[0].find("more than 511 modifiers"), std::string::npos) << errors.texts[0];
}

TEST_F(ResourceGeneratorRunTest, ComputeThreadGroupsRoundUp)
{
    struct Case {
        const char *counts;
        u32 width;
        u32 groups[3];
    };
    // Each count is divided by its divider and rounded up: 1920 / 8 = 240, 1080 / 8 = 135 and 3 /
    // 1 = 3. A width of 1921 gives (1921 + 7) / 8 = 241, and a count of 1 still needs one group.
    // An axis that is left out stays at the 0 a new job starts with.
    const Case cases[] = {
        {R"(thread_count_x = "rt" thread_count_y = "rt" thread_count_z = 3)", 1920, {240, 135, 3}},
        {R"(thread_count_x = "rt" thread_count_y = 1)", 1921, {241, 1, 0}},
        // A name the set lacks, a float, and no member keep the job's groups; a negative count dispatches nothing.
        {R"(thread_count_x = "missing" thread_count_y = 2.5 thread_count_z = -4)", 1920, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        // Takes out the target of the row before, so that "rt" means only the one with this row's
        // width.
        resources.clear();
        target("rt", 3, c.width, 1080);
        parse(std::string(R"(resource_generators = {g = {modifiers = [{type = "compute_kernel" )") + c.counts +
              R"( thread_count_divider = [8, 8, 1]}]}})");
        set.run(id("g"), 0, context);
        // Fetched again for each row, because the parse above has replaced the generator and with
        // it the modifier.
        const auto *kernel = static_cast<const ComputeKernelModifier *>(set.find(id("g"))->modifiers()[0]);
        for (u32 axis = 0; axis < 3; ++axis)
            EXPECT_EQ(kernel->job->thread_groups[axis], c.groups[axis]) << c.counts << " axis " << axis;
    }
    // Each run unbinds every target in a stream of its own (no binding: no job).
    std::vector<u32> expected;
    for (u32 run = 0; run < 3; ++run) {
        // Eight slots are unbound one by one, followed by the depth target. A dispatch would
        // appear as a further kind in this list and break the comparison.
        expected.insert(expected.end(), 8, PACKET_SET_RENDER_TARGET);
        expected.push_back(PACKET_SET_DEPTH_STENCIL_TARGET);
    }
    EXPECT_EQ(kinds(), expected);

    // Raw buffers count elements by their format's element size, formats past the first four too; a format without
    // one keeps the job's groups.
    RawBufferDescription wide, narrow, unknown;
    wide.size = narrow.size = unknown.size = 4096;
    wide.element_format = BUFFER_R32G32B32A32F; // 16 bytes: 256 elements
    narrow.element_format = BUFFER_R16UINT;     // 2 bytes: 2048 elements
    unknown.element_format = BUFFER_UNKNOWN;
    resources.set(id("wide"), &wide);
    resources.set(id("narrow"), &narrow);
    resources.set(id("unknown"), &unknown);
    parse(R"(resource_generators = {g = {modifiers = [{type = "compute_kernel" thread_count_x = "wide"
          thread_count_y = "narrow" thread_count_z = "unknown" thread_count_divider = [8, 8, 1]}]}})");
    set.run(id("g"), 0, context);
    const auto *kernel = static_cast<const ComputeKernelModifier *>(set.find(id("g"))->modifiers()[0]);
    // 256 elements / 8 = 32 groups, and 2048 elements / 8 = 256.
    EXPECT_EQ(kernel->job->thread_groups[0], 32u);
    EXPECT_EQ(kernel->job->thread_groups[1], 256u);
    EXPECT_EQ(kernel->job->thread_groups[2], 0u);
}

TEST_F(ResourceGeneratorRunTest, CopyResourceTurnsFractionsIntoTexels)
{
    struct Case {
        const char *members;
        CopyRegion region;
        TexturePosition position;
    };
    // A rectangle is a start followed by a size, each as a fraction of the 1024x512 source. [0.5,
    // 0, 0.5, 1] starts at 512 and ends at 512 + 512 = 1024. With only [0.25, 0.5] the size counts
    // as the full texture, so the right edge is 256 + 1024 = 1280; it is not cut off at the
    // texture's width. For the target, 0.5 and 0.25 of 128 give 64 and 32. 0xffffff00 is the
    // largest 32-bit float below 2 to the power of 32.
    const Case cases[] = {
        {R"(src_rect = [0.5, 0, 0.5, 1])", {512, 0, 0, 1024, 512, 1}, {0, 0, 0}},
        {R"(src_rect = [0.25, 0.5] dest_rect = [0.5, 0.25])", {256, 256, 0, 1280, 768, 1}, {64, 32, 0}},
        // Fractions outside what a u32 holds are held at its ends.
        {R"(src_rect = [-2, 0, 12345678901.5, 1])", {0, 0, 0, 0xffffff00u, 512, 1}, {0, 0, 0}},
    };
    RenderResource &src = target("src", 1, 1024, 512);
    RenderResource &dst = target("dst", 2, 128, 128);
    for (const Case &c : cases) {
        // Forgets the entry of the row before, since each row expects exactly one.
        render_context.reset();
        parse(std::string(R"(resource_generators = {g = {modifiers = [{type = "copy_resource" src = "src" dest = "dst"
              src_gpu = "gpu_1" dest_gpu = "gpu_2" )") +
              c.members + "}]}}");
        set.run(id("g"), 0, context);
        ASSERT_EQ(render_context.entries().size(), 1u) << c.members;
        // By byte offset the payload holds the destination handle at 0, the source handle at 4,
        // the region from 8, the position from 36, and the GPU masks of the source at 48 and of
        // the destination at 52. The destination comes first among the handles but second among
        // the masks.
        const char *p = render_context.entries()[0].packet->payload();
        EXPECT_EQ(at<u32>(p, 0), dst.handle);
        EXPECT_EQ(at<u32>(p, 4), src.handle);
        const CopyRegion r = at<CopyRegion>(p, 8);
        EXPECT_EQ(std::vector<u32>({r.left, r.top, r.front, r.right, r.bottom, r.back}),
                  std::vector<u32>(
                      {c.region.left, c.region.top, c.region.front, c.region.right, c.region.bottom, c.region.back}))
            << c.members;
        const TexturePosition pos = at<TexturePosition>(p, 36);
        EXPECT_EQ(std::vector<u32>({pos.x, pos.y, pos.z}), std::vector<u32>({c.position.x, c.position.y, c.position.z}))
            << c.members;
        // One bit for each GPU in the top byte: gpu_1 is 1 << 1 and gpu_2 is 1 << 2.
        EXPECT_EQ(at<u32>(p, 48), 0x02000000u);
        EXPECT_EQ(at<u32>(p, 52), 0x04000000u);
        EXPECT_EQ(render_context.entries()[0].flags, u32(QUEUE_GRAPHICS | ENTRY_SINGLE_COMMAND));
    }
}

TEST_F(ResourceGeneratorRunTest, EachLayerSwapsInItsOwnCopyOfTheSet)
{
    RenderResource &a = target("a", 1, 4, 4);
    RenderResource &b = target("b", 2, 4, 4);
    parse(R"(resource_generators = {swap = {modifiers = [{type = "resource_swap" swaps = {a = "b"}}
                                                         {type = "probe" tag = 1}]}})");
    LayerConfig layers(*default_allocator());
    // Layer 1 is given no generator and must be passed over, so three layers make two runs.
    layers.resize(3);
    layers[0].resource_generator = id("swap");
    layers[0].sort_key = 1ull << 55;
    layers[2].resource_generator = id("swap");
    layers[2].sort_key = 3ull << 55;
    run_resource_generators(layers, set, context);
    ASSERT_EQ(g_probe_runs.size(), 2u);
    EXPECT_EQ(g_probe_runs[0].resource_a, &b);
    EXPECT_EQ(g_probe_runs[1].resource_a, &b);
    // The probe is the second modifier, hence counter 2. Both layers show 2, so the counter starts
    // anew for each layer and only the layer's own key, from bit 55 up, tells the two apart.
    EXPECT_EQ(g_probe_runs[0].key, 1ull << 55 | 2ull << 46);
    EXPECT_EQ(g_probe_runs[1].key, 3ull << 55 | 2ull << 46);
    // After the last layer the context points to the original set again, and "a" in it is
    // unchanged, so the swaps went into the copies.
    EXPECT_EQ(context.resources, &resources);
    EXPECT_EQ(resources.find(id("a")), &a);
}

TEST_F(ResourceGeneratorRunTest, MissesAreSkippedAndReportedOncePerName)
{
    // Neither "nowhere" nor "b" is in the set, so this one copy reports two names. The branch has
    // no variable block to test and takes its fail list, and no material called "tonemap" can be
    // found.
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "copy_resource" src = "nowhere" dest = "b"}
        {type = "dynamic_branch" shading_environment = {fog = 1} pass = [{type = "probe" tag = 1}]
         fail = [{type = "probe" tag = 2}]}
        {type = "fullscreen_pass" material = "tonemap"}
    ]}})");
    LoggedErrors errors;
    // Three rounds of the same misses. The probe in the fail list runs each time, but the messages
    // must not multiply.
    for (u32 i = 0; i < 3; ++i) {
        set.run(id("g"), 0, context);
        set.run(id("absent"), 0, context);
    }
    EXPECT_TRUE(render_context.entries().empty());
    ASSERT_EQ(g_probe_runs.size(), 3u);
    for (const ProbeRun &r : g_probe_runs)
        EXPECT_EQ(r.tag, 2u) << "no variables: the fail list";
    // The first run gives four messages, two for resources and one each for the shading
    // environment and the material. The unknown generator name adds the fifth, and the later
    // rounds add none.
    ASSERT_EQ(errors.texts.size(), 5u);
    EXPECT_NE(errors.texts[0].find("names resource"), std::string::npos) << errors.texts[0];
    EXPECT_NE(errors.texts[1].find("names resource"), std::string::npos) << errors.texts[1];
    EXPECT_NE(errors.texts[2].find("shading environment"), std::string::npos) << errors.texts[2];
    EXPECT_NE(errors.texts[3].find("material"), std::string::npos) << errors.texts[3];
    EXPECT_NE(errors.texts[4].find("No resource generator is named"), std::string::npos) << errors.texts[4];
}

// A view's block filled from a world's shading-environment render data: a dynamic_branch testing the mapped scalar
// takes its pass list while the value matches, and its fail list otherwise.
TEST_F(ResourceGeneratorRunTest, AViewsShadingEnvironmentValuesChooseTheBranch)
{
    // The mapping takes the full route: written into a bundle on disk, loaded by a resource
    // manager and then found by the name that the property source returns.
    ProxyAllocator threads_memory{"threads", *default_allocator(), 1};
    ThreadRegistry threads{threads_memory, "main"};
    ResourceLoader loader{threads, nullptr};
    ResourceManager manager{loader};
    ResourceTypeRecord *record = manager.register_type(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE);
    record->load = shading_environment_mapping_load;
    record->unload = shading_environment_mapping_unload;
    test::ShadingMappingDesc mapping;
    mapping.variables = {{SHADER_VARIABLE_SCALAR, 1, id("fog")}};
    // Links the property "fog_on" to the mapping's one variable, "fog", which is the name the
    // branch tests.
    mapping.entries = {{SHADING_MAPPING_VALUE, 0, {id("fog_on"), 0, 0, 0}}};
    test::TempDirectory directory;
    test::BundleWriter writer;
    writer.resource(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, IdString64("maps/fog").id,
                    test::write_shading_environment_mapping(mapping));
    ASSERT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
    ASSERT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
    DiskFileSystem files{directory.path().c_str()};
    BundleReader bundle(files, "b", "b.stream");
    ASSERT_NE(bundle.read_index(), nullptr);
    manager.load(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, IdString64("maps/fog").id, &bundle);
    manager.flush();

    // Answers two keys: the mapping property with the name of the resource to use, and "fog_on"
    // with the current flag. Other keys get no value, and the row is ignored.
    struct FogData final : ShadingPropertySource {
        bool on = true;
        PropertyValue property(u32, u32 key, Allocator &) override
        {
            if (key == SHADING_MAPPING_PROPERTY)
                return PropertyValue::string("maps/fog");
            return key == IdString32("fog_on").id ? PropertyValue::boolean(on) : PropertyValue::none();
        }
    } data;
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "dynamic_branch" shading_environment = {fog = true} pass = [{type = "probe" tag = 1}]
         fail = [{type = "probe" tag = 2}]}
    ]}})");
    const u32 row = 1;
    for (const bool on : {true, false}) {
        data.on = on;
        // A new block for each value, so nothing from the round with true can carry over into the
        // one with false.
        ShaderVariableBlock view(*default_allocator());
        view.apply_environment_mappings(manager, data, &row, 1);
        context.variables = &view;
        g_probe_runs.clear();
        set.run(id("g"), 0, context);
        ASSERT_EQ(g_probe_runs.size(), 1u) << on;
        // The boolean property passes through a scalar variable, so the branch has to match the
        // config's true against a scalar.
        EXPECT_EQ(g_probe_runs[0].tag, on ? 1u : 2u) << on;
        // The block is local to this round, so the context must let go of it before it is
        // destroyed.
        context.variables = nullptr;
    }
    // Unloaded while the manager and the bundle it came from still exist; both are locals of this
    // test.
    manager.unload(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, IdString64("maps/fog").id, &bundle);
}

TEST_F(ResourceGeneratorRunTest, PluginsRecordOnlyWhenTheirPluginRenders)
{
    // Three kinds of answer to a lookup by name: "overlay" has both hooks, "silent" is known but
    // has neither, and another name is not known at all.
    struct Plugin {
        static u64 render(const PluginRenderRecord *) { return 1; }
        // A made-up pointer that is easy to recognize, so the test can find it again in the
        // callback's data.
        static void *prepare(RenderContext *) { return reinterpret_cast<void *>(uintptr_t(0xabc)); }
        static const PluginRenderHooks *find(u32 name)
        {
            static const PluginRenderHooks hooks{render, prepare};
            static const PluginRenderHooks silent{nullptr, nullptr};
            return name == IdString32("overlay").id ? &hooks : name == IdString32("silent").id ? &silent : nullptr;
        }
    };
    RenderResource &hdr = target("hdr", 1, 64, 64);
    RenderResource &depth = target("depth", 2, 64, 64);
    parse(R"(resource_generators = {g = {modifiers = [
        {type = "plugin" plugin_name = "overlay" render_target = "hdr" depth_stencil = "depth"}
        {type = "plugin" plugin_name = "silent"}
        {type = "plugin" plugin_name = "absent"}
    ]}})");
    set.run(id("g"), 0, context);
    EXPECT_TRUE(render_context.entries().empty()) << "no plug-in lookup installed";

    set_plugin_render_lookup(Plugin::find);
    set.run(id("g"), 0, context);
    // Removed before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise leave the lookup installed for later tests.
    set_plugin_render_lookup(nullptr);
    const Array<RenderContextEntry> &e = render_context.entries();
    // Both entries come from "overlay": a stream that sets the targets and the view area, then the
    // callback. The other two plug-ins add nothing, not even a stream.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].sort_key, 1ull << 46);
    std::vector<u32> stream;
    for (const RenderPacket *p = e[0].packet; p; p = p->next)
        stream.push_back(p->kind);
    std::vector<u32> expected(8, PACKET_SET_RENDER_TARGET);
    expected.insert(expected.end(), {PACKET_SET_DEPTH_STENCIL_TARGET, PACKET_SET_VIEWPORTS, PACKET_SET_SCISSOR_RECTS});
    EXPECT_EQ(stream, expected);
    // The slot index stands at the start of the payload and the resource pointer at byte 8.
    EXPECT_EQ(at<const RenderResource *>(e[0].packet->payload(), 8), &hdr);
    EXPECT_EQ(e[1].packet->kind, u32(PACKET_CALLBACK));
    EXPECT_EQ(e[1].flags, 0xff000021u);
    // The payload begins with the function to call, which is the trampoline and not the plug-in's
    // own. The record follows 8 bytes later: the render function at 0, what prepare returned at 8,
    // the render target at 16 and the depth target at 24.
    const char *data = e[1].packet->payload() + 8;
    EXPECT_EQ(at<PluginRenderFunction>(data, 0), &Plugin::render);
    EXPECT_EQ(at<u64>(data, 8), 0xabcu);
    EXPECT_EQ(at<u64>(data, 16), u64(reinterpret_cast<uintptr_t>(&hdr)));
    EXPECT_EQ(at<u64>(data, 24), u64(reinterpret_cast<uintptr_t>(&depth)));
    EXPECT_EQ(at<RenderCallbackFunction>(e[1].packet->payload(), 0), &plugin_callback_trampoline);
}

TEST_F(ResourceGeneratorRunTest, VrMaskBindsItsOutputsAndDrawsTheMaskOnce)
{
    target("o0", 1, 8, 8);
    target("o1", 2, 8, 8);
    RenderResource &o2 = target("o2", 3, 8, 8);
    {
        // Listens during parsing only, so the single warning expected is that of the entry without
        // a shader.
        test::LogLines log;
        parse(R"(resource_generators = {
            none = {modifiers = [{type = "vr_mask" shader = "mask"}]}
            three = {modifiers = [{type = "vr_mask" shader = "mask" output = ["o0", "o1", "o2"]}]}
            refused = {modifiers = [{type = "vr_mask" output = ["o0"]}]}
        })");
        // Without its shader the entry is left out, as other modifiers missing a key are.
        EXPECT_TRUE(set.find(id("refused"))->modifiers().empty());
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_EQ(log.warnings[0], "ResourceGenerator: A \"vr_mask\" modifier of generator \"refused\" names no "
                                   "\"shader\"; it is left out");
    }
    // A mask without outputs records nothing, and the other generator has no modifiers left to
    // run.
    set.run(id("none"), 0, context);
    set.run(id("refused"), 0, context);
    EXPECT_TRUE(render_context.entries().empty());

    // Neither cast is checked. They hold because the only modifier of "three" is an extension
    // whose data is a VrMaskModifier.
    auto *mask =
        static_cast<VrMaskModifier *>(static_cast<ExtensionModifier *>(set.find(id("three"))->modifiers()[0])->data());
    Binding binding;
    // parse() passed no render interface, so the modifier has no shader layers of its own and gets
    // one by hand.
    mask->shader.layers.push_back(binding.layer);
    mask->geometry.draw_record->instance_count = 7; // the job draws once whatever the record holds
    set.run(id("three"), 0, context);
    // The layer points into binding, which ends with this test body, while the set is cleared
    // later in the fixture's destructor. The borrowed layer has to be gone by then.
    mask->shader.layers.clear();

    const Array<RenderContextEntry> &e = render_context.entries();
    // One stream that binds the targets, then one render job.
    ASSERT_EQ(e.size(), 2u);
    std::vector<std::pair<u32, const RenderResource *>> slots;
    u32 view_count = 0;
    bool depth_unbound = false;
    for (RenderPacket *p = e[0].packet; p; p = p->next) {
        if (p->kind == PACKET_SET_RENDER_TARGET)
            slots.emplace_back(at<u32>(p->payload(), 0), at<const RenderResource *>(p->payload(), 8));
        if (p->kind == PACKET_VIEW_COUNT)
            view_count = at<u32>(p->payload(), 0);
        if (p->kind == PACKET_SET_DEPTH_STENCIL_TARGET)
            depth_unbound = at<const RenderResource *>(p->payload(), 0) == nullptr;
    }
    ASSERT_EQ(slots.size(), 8u);
    // Three outputs fill slots 0 to 2. Slots 3 to 7 are set to null and not skipped, so targets of
    // an earlier pass do not stay bound.
    for (u32 s = 0; s < 8; ++s) {
        EXPECT_EQ(slots[s].first, s);
        EXPECT_EQ(slots[s].second != nullptr, s < 3) << s;
    }
    EXPECT_EQ(slots[2].second, &o2);
    EXPECT_EQ(view_count, 1u);
    EXPECT_TRUE(depth_unbound);

    EXPECT_EQ(e[1].packet->kind, u32(PACKET_RENDER_JOB));
    const auto *job = reinterpret_cast<const DrawRecord *>(e[1].packet->payload());
    EXPECT_EQ(job->primitive_type, u32(PRIMITIVE_TRIANGLE_LIST));
    EXPECT_EQ(job->primitive_count, VR_MASK_TRIANGLES);
    // 20 triangles for each half make 40, and with 3 vertices each that is 120.
    EXPECT_EQ(job->vertex_count, 120u);
    EXPECT_EQ(job->instance_count, 1u);
    EXPECT_EQ(job->handle_count, 3u);
    // The order is part of the job's format: vertex buffer, vertex description, index buffer.
    EXPECT_EQ(job->handles()[0], mask->geometry.vertex_buffer.handle);
    EXPECT_EQ(job->handles()[1], mask->geometry.vertex_description.handle);
    EXPECT_EQ(job->handles()[2], mask->geometry.index_buffer.handle);
}

// A one-template library whose shader "name" draws in the listed layers with one pass in layer config CONFIG.
struct OnePassLibrary {
    OnePassLibrary(const char *name, std::vector<const char *> layers)
        : templates(*default_allocator()), selectors(*default_allocator())
    {
        templates.resize(1);
        templates[0].name = id("one_pass");
        templates[0].layout.data_size = 16;
        templates[0].passes.resize(1);
        // Uses the slot of the fixture's layer config, the same as in Binding, so the pass can be
        // drawn in its render context.
        templates[0].passes[0].slots[Binding::CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x100};
        selectors.resize(1);
        selectors[0].name = id(name);
        for (const char *layer : layers) {
            // Each layer gets one candidate, the library's only template. The order of the names
            // sets the layer indices.
            selectors[0].layers.resize(selectors[0].layers.size() + 1);
            selectors[0].layers.back().layer_name = id(layer);
            selectors[0].layers.back().candidates.resize(1);
            selectors[0].layers.back().candidates[0].template_name = templates[0].name;
        }
    }
    // Hands over pointers into this object's arrays, so a manager that outlives the library must
    // have the entries removed first.
    void add_to(ShaderManager &m) { m.add_shaders(selectors.data(), 1, templates.data(), 1, nullptr); }

    Array<ShaderTemplateDesc> templates;
    Array<ShaderSelector> selectors;
};

// A run that makes its own render context draws in the shader manager's "default" layer.
TEST_F(ResourceGeneratorRunTest, AFreshContextTakesTheDefaultLayerIndexFromTheShaderManager)
{
    OnePassLibrary library("s", {"first", "second", "default"});
    library.add_to(shaders);
    // The run below has no context to record into, so the device must be able to make one, which
    // takes the heap and the packet allocator.
    device.set_tagged_heap(&heap);
    device.set_frame_packet_allocator(packets);
    parse(R"(resource_generators = {g = {modifiers = [{type = "probe" tag = 1}]}})");
    // With an empty list the run has to get a context from the device and add it to the list.
    contexts.clear();
    set.run(id("g"), 0, context);
    ASSERT_EQ(contexts.size(), 1u);
    // "default" is the third of the library's layers and so has index 2. The fixture's own context
    // was set to 0, so the value cannot come from there.
    EXPECT_EQ(contexts[0]->render_layer_index(), 2);
    // The context was made by the device and goes back to it; the list must then drop the pointer,
    // which is no longer valid.
    device.release_render_context(contexts[0]);
    contexts.clear();
    // The manager is a member of the fixture and outlives the local library, so the entries are
    // taken out while the arrays still exist.
    shaders.remove_templates(library.templates.data(), 1);
    shaders.remove_shaders(library.selectors.data(), 1);
}

// vr_mask binds its shader through the render interface's manager at parse and draws the mask with it.
TEST_F(ResourceGeneratorRunTest, VrMaskDrawsWithTheShaderItNames)
{
    OnePassLibrary library("mask", {"default"});
    // Declared after the library and therefore destroyed before it, so nothing has to be removed
    // from its manager by hand.
    RenderInterface ri(false);
    library.add_to(*ri.shader_manager());
    target("o0", 1, 8, 8);
    // Parsed here and not with the fixture's parse(), which passes no render interface.
    blobs.push_back(std::make_unique<test::RenderConfigBlob>(
        R"(resource_generators = {g = {modifiers = [{type = "vr_mask" shader = "mask" output = ["o0"]}]}})"));
    ModifierParseArgs args;
    args.render_interface = &ri;
    set.parse((*blobs.back())["resource_generators"], args);
    set.run(id("g"), 0, context);
    const Array<RenderContextEntry> &e = render_context.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].packet->kind, u32(PACKET_RENDER_JOB));
    const auto *job = reinterpret_cast<const DrawRecord *>(e[1].packet->payload());
    // The template is compared by address with the one the manager holds, so the job must refer to
    // the manager's entry.
    EXPECT_EQ(job->shader_template, ri.shader_manager()->find_template(id("one_pass")));
    set.clear({}); // the modifier's instance goes back to the manager while it exists
}

// The mask's GPU resources are made through the parse's resource context and released once, by the first clear.
TEST_F(ResourceGeneratorRunTest, VrMaskGeometryIsMadeAtParseAndReleasedOnceByClear)
{
    device.set_tagged_heap(&heap);
    RenderResourceContext *making = device.new_resource_context();
    ASSERT_NE(making, nullptr);
    test::RenderConfigBlob config(
        R"(resource_generators = {g = {modifiers = [{type = "vr_mask" shader = "mask" output = ["o"]}]}})");
    ModifierParseArgs args;
    // Only a resource context is passed, without a render interface, so the geometry is made even
    // though the shader cannot be looked up.
    args.resource_context = making;
    set.parse(config["resource_generators"], args);
    // The packets are looked at after this call, since the device gets to record them when the
    // context is executed.
    device.execute_resource_contexts(1, &making, 0);
    device.release_resource_context(making);
    std::vector<u32> made;
    for (const test::RecordedPacket &p : device.packets)
        made.push_back(p.kind);
    EXPECT_EQ(made, (std::vector<u32>{CREATE_VERTEX_BUFFER, CREATE_VERTEX_DESCRIPTION, CREATE_INDEX_BUFFER}));
    ASSERT_EQ(device.packets.size(), 3u);
    // The vertex buffer's initial data is the mask's 960 bytes.
    auto *mask =
        static_cast<VrMaskModifier *>(static_cast<ExtensionModifier *>(set.find(id("g"))->modifiers()[0])->data());
    const std::vector<char> &vb = device.packets[0].payload;
    // The data begins at byte 48 of the packet, and 120 vertices of 8 bytes make 960. The size is
    // asserted first, so the comparison cannot read past the end.
    ASSERT_GE(vb.size(), 48u + 960u);
    EXPECT_EQ(std::memcmp(vb.data() + 48, mask->geometry.vertex_data.data(), 960), 0);

    // Forgets the three creation packets, so that only releases are compared.
    device.packets.clear();
    RenderResourceContext *releasing = device.new_resource_context();
    set.clear({releasing, nullptr, &device});
    // The second clear uses the same context, so a double release would show up as more than three
    // packets. The set is empty by now and adds none.
    set.clear({releasing, nullptr, &device});
    device.execute_resource_contexts(1, &releasing, 0);
    device.release_resource_context(releasing);
    std::vector<u32> released;
    for (const test::RecordedPacket &p : device.packets)
        released.push_back(p.kind);
    EXPECT_EQ(released, (std::vector<u32>{RELEASE_VERTEX_BUFFER, RELEASE_VERTEX_DESCRIPTION, RELEASE_INDEX_BUFFER}));
}

// The mask's geometry is the left half's 20 triangles, then the same with x negated; indices count up.
TEST(VrMaskGeometry, HoldsTheMaskTableAndCountingIndices)
{
    test::TestAllocator backing{"mask"};
    VrMaskGeometry geometry(backing);
    // Without a resource context only the data in memory is built, and the test can read it
    // without a device.
    geometry.create(backing, nullptr);
    // 120 vertices with two 4-byte floats each.
    ASSERT_EQ(geometry.vertex_data.size(), 960u);
    for (u32 k = 0; k < 120; ++k) {
        f32 x, y;
        test::vr_mask_vertex(k, x, y);
        EXPECT_EQ(at<f32>(geometry.vertex_data.data(), k * 8), x) << k;
        EXPECT_EQ(at<f32>(geometry.vertex_data.data(), k * 8 + 4), y) << k;
    }
    // 120 indices of two bytes each, which is why wide is 0 below.
    ASSERT_EQ(geometry.index_data.size(), 240u);
    for (u32 i = 0; i < 120; ++i)
        EXPECT_EQ(at<u16>(geometry.index_data.data(), i * 2), i);
    EXPECT_EQ(geometry.vertex_buffer.count, 120u);
    EXPECT_EQ(geometry.vertex_buffer.stride, 8u);
    EXPECT_EQ(geometry.index_buffer.count, 120u);
    EXPECT_EQ(geometry.index_buffer.wide, 0u);
    EXPECT_EQ(geometry.vertex_description.channel_count, 1u);
    EXPECT_EQ(geometry.vertex_description.slots[0].semantic, u32(VERTEX_SEMANTIC_POSITION));
    EXPECT_EQ(geometry.vertex_description.slots[0].type, 1u);
    // Nothing was made on a device: the handles stay "none".
    EXPECT_EQ(geometry.vertex_buffer.handle, VrMaskGeometry::NO_VERTEX_BUFFER);
    EXPECT_EQ(geometry.vertex_description.handle, VrMaskGeometry::NO_VERTEX_DESCRIPTION);
    EXPECT_EQ(geometry.index_buffer.handle, VrMaskGeometry::NO_INDEX_BUFFER);
    // Takes the same allocator as create(), and with no resource context there are no device
    // resources to give back. The draw record is freed and its pointer set to null.
    geometry.release(backing, nullptr);
    EXPECT_EQ(geometry.draw_record, nullptr);
}

} // namespace resource_generator_run_test
} // namespace ironfern
