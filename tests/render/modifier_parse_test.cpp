// The keys of the built-in modifier types, one table of entries per type, read through the generator's entry parser
// as the render configuration reaches it; entries a parser refuses add nothing and warn naming the generator.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/add_atlas_texture_modifier.h"
#include "render/compute_kernel_modifier.h"
#include "render/copy_resource_modifier.h"
#include "render/draw_record.h"
#include "render/dynamic_branch_modifier.h"
#include "render/fence_modifier.h"
#include "render/find_global_light_modifier.h"
#include "render/fullscreen_pass_modifier.h"
#include "render/generate_mips_modifier.h"
#include "render/plugin_modifier.h"
#include "render/render_globals.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_swap_modifier.h"
#include "render/shader_manager.h"
#include "render/stereo_mode_modifier.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace modifier_parse_test {

// Feeds short entry texts through ResourceGenerator::parse_modifier and compares the fields of the
// modifiers that come out. The fixture keeps one generator, a shader manager without shaders and
// one resource set; parse_entry() reports how many modifiers an entry added, and parse<T>() builds
// on it to hand back one modifier of a checked type. LoggedWarnings catches what the parsers log,
// so it has to exist before the parse. One test leaves the generator aside and calls the plug-in
// trampoline directly. The helper here maps null and empty names to 0, which the tables also
// expect for names that are absent.
u32 id(const char *name) { return name && *name ? IdString32(name).id : 0; }

// Keeps the places of empty names: {"a", "", "b"} gives three values with 0 in the middle, as a
// parsed list with a double space does.
std::vector<u32> ids(std::initializer_list<const char *> names)
{
    std::vector<u32> out;
    for (const char *n : names)
        out.push_back(id(n));
    return out;
}

std::vector<u32> as_vector(const Array<u32> &a) { return std::vector<u32>(a.begin(), a.end()); }

// Collects warnings for as long as it lives. The destructor sets the sink to null and does not
// bring back an earlier one, so two of these must not overlap: the tests make one per loop pass,
// or one after the loop has ended. The sink holds this object's address, so the object must stay
// where it was built.
class LoggedWarnings {
public:
    LoggedWarnings() { set_log_sink(record, this); }
    ~LoggedWarnings() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    // Lets through the Warning level alone, so other log output cannot upset the counts. The
    // category is put in front of the text, which is why expected strings begin with
    // "ResourceGenerator: " or "Shaders: ".
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Warning)
            static_cast<LoggedWarnings *>(user)->texts.push_back(std::string(category) + ": " + text);
    }
};

// Gives each test its own generator, into which the entries of that test pile up. The parse
// arguments carry no resource manager and no resource context, so what is checked is the state
// that parsing alone leaves behind.
class ModifierParseTest : public ::testing::Test {
protected:
    ModifierParseTest() { render_globals_init(); }
    ~ModifierParseTest() override { render_globals_shutdown(); }

    // Parses {members} as one modifier entry of generator "g"; what it adds stays in the generator.
    u32 parse_entry(const std::string &members)
    {
        // The blob is stored in the fixture and not in a local, because modifiers such as
        // compute_kernel and dynamic_branch keep views into their entry after this call returns.
        blobs.push_back(std::make_unique<test::RenderConfigBlob>("e = {" + members + "}"));
        return parse_entry((*blobs.back())["e"]);
    }
    // Returns how many modifiers the entry added: 1 for an accepted one, 0 for a refused one. The
    // count is a difference of sizes since earlier entries stay in the generator. This overload
    // also takes a view whose blob the caller has altered.
    u32 parse_entry(ConstConfigValue entry)
    {
        ModifierParseArgs args;
        args.shader_manager = &shaders;
        args.global_resources = &global_resources;
        args.generator_name = "g";
        const u32 before = generator.modifiers().size();
        ResourceGenerator::parse_modifier(generator, generator.modifiers(), entry, args);
        return generator.modifiers().size() - before;
    }
    // Returns null when the entry did not add exactly one modifier or added one of another type,
    // so callers test the result with ASSERT_NE before they use it. The EXPECTs report the failure
    // but do not stop the function; the size is therefore compared again before back() is read,
    // and the cast is made after the type has matched.
    template <class T> T *parse(const std::string &members, u32 type)
    {
        const u32 before = generator.modifiers().size();
        EXPECT_EQ(parse_entry(members), 1u) << members;
        if (generator.modifiers().size() != before + 1)
            return nullptr;
        Modifier *m = generator.modifiers().back();
        EXPECT_EQ(m->type(), type) << members;
        return m->type() == type ? static_cast<T *>(m) : nullptr;
    }

    std::vector<std::unique_ptr<test::RenderConfigBlob>> blobs; // outlive the modifiers' views
    // Counts live blocks, which lets the test of refused entries see that nothing of them is left
    // allocated.
    test::TestAllocator backing{"modifiers"};
    ResourceGenerator generator{backing};
    ShaderManager shaders{*default_allocator(), 0};
    // Handed to the parsers as the global set; the atlas test checks that it stays empty.
    RenderResourceSet global_resources{backing};
};

TEST_F(ModifierParseTest, FullscreenPassKeys)
{
    // The defaults are what an entry without any keys parses to, so each case names just the
    // fields its keys change.
    struct Case {
        const char *members;
        u32 material = 0;
        bool shader_missing = false; // the bind warned and left the instance unbound
        bool respect_dest = true, respect_src = true;
        bool rect = false;
        FullscreenRect quad = {0, 0, 1, 1};
        u32 clear_flags = 0;
        u32 instances = 0;
        std::vector<u32> input = {}, uav = {}, output = {};
        u32 depth = 0;
    };
    // In "a  b" the piece between the two spaces is empty and counts, so input has three ids with
    // 0 in the middle, while an empty string gives an empty list. Integer and string instances
    // share one field: 4 is stored as 4, a string as the id of its name. A valid dest_rect turns
    // respect_dest off even where the entry asks for true.
    const Case cases[] = {
        // Neither material nor dest_rect: the shader is bound (missing here), the quad covers the destination.
        {.members = R"(shader = "blit")", .shader_missing = true},
        // A material: "shader" is not read.
        {.members = R"(material = "tonemap" shader = "blit")", .material = id("tonemap")},
        // dest_rect wins over respect_dest_viewport; integers become floats.
        {.members = R"(dest_rect = [0.5, 0, 0.5, 1] respect_dest_viewport = true)", .respect_dest = false,
         .rect = true, .quad = {0.5f, 0, 0.5f, 1}},
        {.members = R"(dest_rect = [0, 1, 1, 0])", .respect_dest = false, .rect = true, .quad = {0, 1, 1, 0}},
        // Too few numbers, or not an array: the whole destination.
        {.members = R"(dest_rect = [0.5, 0.5])"},
        {.members = R"(dest_rect = "left")"},
        // Flags of another kind than bool give true.
        {.members = R"(respect_dest_viewport = 0 respect_src_viewport = false)", .respect_src = false},
        // Clear flags as one string joined by bars and as an array; unknown names add nothing.
        {.members = R"(clear_flags = "SURFACE|DEPTH")", .clear_flags = 3},
        {.members = R"(clear_flags = ["SURFACE", "DEPTH"])", .clear_flags = 3},
        {.members = R"(clear_flags = "STENCIL|COLOR")", .clear_flags = 4},
        {.members = R"(clear_flags = 7)"},
        // Instances: an integer count, a string's name id, anything else 0 (a negative count too).
        {.members = R"(instances = 4)", .instances = 4},
        {.members = R"(instances = "particle_count")", .instances = id("particle_count")},
        {.members = R"(instances = 2.5)"},
        {.members = R"(instances = true)"},
        {.members = R"(instances = -3)"},
        // Name lists: every piece between spaces counts; an array gives one id per element.
        {.members = R"(input = "a  b" uav = ["u1", "u2"] output = "")", .input = ids({"a", "", "b"}),
         .uav = ids({"u1", "u2"})},
        {.members = R"(output = "hdr" input = 5 depth_stencil_target = "ds")", .output = ids({"hdr"}),
         .depth = id("ds")},
    };
    for (const Case &c : cases) {
        // Made anew for each case and before the parse, so that its count belongs to this entry
        // alone.
        LoggedWarnings warnings;
        auto *m = parse<FullscreenPassModifier>(std::string(R"(type = "fullscreen_pass" )") + c.members,
                                                MODIFIER_FULLSCREEN_PASS);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->material, c.material) << c.members;
        // Unbound in each case, for one of two reasons: the shader was not asked for, or the
        // manager does not have it. The warning count below tells the two apart.
        EXPECT_EQ(m->shader.state, u32(SHADER_INSTANCE_UNBOUND)) << c.members;
        ASSERT_EQ(warnings.texts.size(), c.shader_missing ? 1u : 0u) << c.members;
        if (!warnings.texts.empty()) {
            // rfind with position 0 can match at the very start only, so this is a test for a
            // prefix; the rest of the message is left open.
            EXPECT_EQ(warnings.texts[0].rfind("Shaders: Can't find shader: `", 0), 0u) << warnings.texts[0];
        }
        EXPECT_EQ(m->description.respect_dest_viewport, c.respect_dest) << c.members;
        EXPECT_EQ(m->description.respect_src_viewport, c.respect_src) << c.members;
        EXPECT_EQ(m->has_dest_rect, c.rect) << c.members;
        // The quad's corners: left = 2x - 1, right = left + 2 width, bottom = 2 (1 - y - height) - 1, top = bottom +
        // 2 height, its middle column splitting the width; without a resource context no GPU handle is taken.
        const f32 left = 2 * c.quad.x - 1, bottom = 2 * (1 - c.quad.y - c.quad.height) - 1;
        // For dest_rect [0.5, 0, 0.5, 1], left is 2 * 0.5 - 1 = 0 and bottom is 2 * (1 - 0 - 1) -
        // 1 = -1. Vertex 0 is then (0.5, -1), vertex 2 (0, 1) and vertex 4 (1, -1): the right half
        // of the destination. For [0, 1, 1, 0] the height is 0, so top and bottom are both -1.
        const f32 corners[3][2] = {{left + c.quad.width, bottom},        // vertex 0: middle, bottom
                                   {left, bottom + 2 * c.quad.height},   // vertex 2: left, top
                                   {left + 2 * c.quad.width, bottom}};   // vertex 4: right, bottom
        ASSERT_NE(m->pass_state.vertex_data, nullptr);
        for (u32 k = 0; k < 3; ++k) {
            f32 xyz[3];
            // Steps over two vertices at a time to reach 0, 2 and 4. The vertex data is raw bytes,
            // so the position, three floats in 12 bytes, is copied out and not read through a cast
            // pointer.
            std::memcpy(xyz, m->pass_state.vertex_data->data() + 2 * k * FullscreenPassState::VERTEX_STRIDE, 12);
            EXPECT_FLOAT_EQ(xyz[0], corners[k][0]) << c.members << " vertex " << 2 * k;
            EXPECT_FLOAT_EQ(xyz[1], corners[k][1]) << c.members << " vertex " << 2 * k;
            EXPECT_EQ(xyz[2], 0.0f);
        }
        EXPECT_EQ(m->pass_state.vertex_buffer.handle, FullscreenPassState::NO_VERTEX_BUFFER) << c.members;
        EXPECT_EQ(m->description.clear_flags, c.clear_flags) << c.members;
        EXPECT_EQ(m->instances, c.instances) << c.members;
        EXPECT_EQ(as_vector(m->input), c.input) << c.members;
        EXPECT_EQ(as_vector(m->uav), c.uav) << c.members;
        EXPECT_EQ(as_vector(m->output), c.output) << c.members;
        EXPECT_EQ(m->description.depth_stencil_target, c.depth) << c.members;
        // The description's lists are the modifier's arrays; the run's fields start at 0.
        EXPECT_EQ(m->description.inputs, m->input.data());
        // Pointer and count are stored apart from the array, so code that changes a list after the
        // parse has to set both again.
        EXPECT_EQ(m->description.input_count, m->input.size());
        EXPECT_EQ(m->description.outputs, m->output.data());
        EXPECT_EQ(m->description.output_count, m->output.size());
        EXPECT_EQ(m->description.uavs, m->uav.data());
        EXPECT_EQ(m->description.uav_count, m->uav.size());
        // Null even for the entry that names a material: the parse stores the id of the name in
        // m->material and leaves the description's pointer unset.
        EXPECT_EQ(m->description.material, nullptr);
        EXPECT_EQ(m->description.output_mip_level, 0u);
        EXPECT_EQ(m->description.instance_count, 0u);
    }
}

// Covers the two ways to use the type: with a render_target the range and the nested list are
// ignored, without one the nested modifiers are parsed and by_modifiers is true.
TEST_F(ModifierParseTest, GenerateMipsKeys)
{
    struct Case {
        const char *members;
        bool by_modifiers;
        // first and end are the two elements of output_mip_range after clamping. Equal values mean
        // an empty range.
        u32 render_target, first, end;
        std::vector<u32> nested_types;
    };
    // [1, 5] gives first 1 and end 5. A single number, or an array of one, sets both ends, so 3
    // becomes 3 to 3. In [-4, 100] the -4 is raised to 0 and the 100 lowered to MAX_MIP_LEVEL.
    // Fractions are not rounded: [0.5, 2.5] reads as 0 and 0. The static branch is resolved while
    // parsing, so the list holds the generate_mips from its pass list and not the branch.
    const Case cases[] = {
        // A render target: nothing else is read.
        {R"(render_target = "bloom" output_mip_range = [1, 5] modifiers = [{type = "fence"}])", false, id("bloom"),
         0, 0, {}},
        {R"(output_mip_range = [1, 5] modifiers = [{type = "fullscreen_pass"}, {type = "compute_kernel"}])", true, 0,
         1, 5, {MODIFIER_FULLSCREEN_PASS, MODIFIER_COMPUTE_KERNEL}},
        {R"(output_mip_range = 3)", true, 0, 3, 3, {}},
        {R"(modifiers = [{type = "static_branch" platform = "win32" pass = [{type = "generate_mips"}]}])", true, 0, 0,
         0, {MODIFIER_GENERATE_MIPS}},
        // One element: an empty range. Levels below 0 or past 16 are clamped.
        {R"(output_mip_range = [2])", true, 0, 2, 2, {}},
        {R"(output_mip_range = [0, -1])", true, 0, 0, 0, {}},
        {R"(output_mip_range = [-4, 100])", true, 0, 0, GenerateMipsModifier::MAX_MIP_LEVEL, {}},
        {R"(output_mip_range = [0.5, 2.5])", true, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        auto *m = parse<GenerateMipsModifier>(std::string(R"(type = "generate_mips" )") + c.members,
                                              MODIFIER_GENERATE_MIPS);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->by_modifiers, c.by_modifiers) << c.members;
        EXPECT_EQ(m->render_target, c.render_target) << c.members;
        EXPECT_EQ(m->first_mip, c.first) << c.members;
        EXPECT_EQ(m->end_mip, c.end) << c.members;
        EXPECT_EQ(m->owner, &generator);
        // Types are compared as a list, which checks the order of the nested modifiers as well as
        // their number.
        std::vector<u32> types;
        for (const Modifier *n : m->modifiers)
            types.push_back(n->type());
        EXPECT_EQ(types, c.nested_types) << c.members;
    }
}

TEST_F(ModifierParseTest, ComputeKernelKeys)
{
    // Sets out each expectation in full, since this table has no default values: dividers are 1
    // and queue is 0 unless a key changes them.
    struct Case {
        const char *members;
        u32 material;
        u32 shader_state;
        std::vector<u32> input, uav;
        u32 dividers[3];
        u8 queue;
        // Expected number of warnings, one for a shader that cannot be found and one for each
        // divider of 0.
        u32 warnings;
    };
    // An entry with a material does not look for its shader, so "cs" brings a warning in the
    // second case but not in the first. The lists differ from those of fullscreen_pass: a string
    // such as "a b" is not split here and gives an empty list. [0, 4] becomes 1, 4, 1: the 0 is
    // replaced, the 4 taken, and the third divider keeps its default.
    const Case cases[] = {
        {R"(material = "m" shader = "cs")", id("m"), SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 0, 0},
        {R"(shader = "cs" input = ["a", "b"] uav = ["u"])", 0, SHADER_INSTANCE_UNBOUND, ids({"a", "b"}), ids({"u"}),
         {1, 1, 1}, 0, 1},
        // Lists must be arrays.
        {R"(input = "a b" uav = 3)", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 0, 0},
        {R"(thread_count_divider = [8, 8, 1])", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {8, 8, 1}, 0, 0},
        // Missing dividers keep 1; a 0 would divide by zero at the run: 1, with a warning.
        {R"(thread_count_divider = [0, 4])", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {1, 4, 1}, 0, 1},
        {R"(thread_count_divider = "8")", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 0, 0},
        {R"(queue = "compute")", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 1, 0},
        {R"(queue = "graphics")", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 0, 0},
        {R"(queue = "copy")", 0, SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 0, 0},
    };
    for (const Case &c : cases) {
        LoggedWarnings warnings;
        auto *m = parse<ComputeKernelModifier>(std::string(R"(type = "compute_kernel" )") + c.members,
                                               MODIFIER_COMPUTE_KERNEL);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->material, c.material) << c.members;
        EXPECT_EQ(m->shader.state, c.shader_state) << c.members;
        EXPECT_EQ(as_vector(m->input), c.input) << c.members;
        EXPECT_EQ(as_vector(m->uav), c.uav) << c.members;
        for (u32 axis = 0; axis < 3; ++axis)
            EXPECT_EQ(m->thread_count_dividers[axis], c.dividers[axis]) << c.members << " axis " << axis;
        // The parse already makes the job. It has no handles yet, so its size is the bare header.
        ASSERT_NE(m->job, nullptr);
        // The flag is 1 for "compute" alone; "graphics" and "copy" both leave it at 0.
        EXPECT_EQ(m->job->compute, c.queue) << c.members;
        EXPECT_EQ(m->job->handle_count, 0u);
        EXPECT_EQ(m->job->size, DrawRecord::HEADER_SIZE);
        EXPECT_EQ(warnings.texts.size(), c.warnings) << c.members;
    }
    // The sink of the last loop pass is gone by now, so this one does not overlap it. Of [4, 0, 0]
    // the elements 1 and 2, counted from 0, are each reported; the first text is compared in full.
    LoggedWarnings warnings;
    parse<ComputeKernelModifier>(R"(type = "compute_kernel" thread_count_divider = [4, 0, 0])", MODIFIER_COMPUTE_KERNEL);
    ASSERT_EQ(warnings.texts.size(), 2u);
    EXPECT_EQ(warnings.texts[0], "ResourceGenerator: A compute_kernel of generator \"g\" has 0 as element 1 of "
                                 "thread_count_divider, which would divide by zero; 1 is used");
}

TEST_F(ModifierParseTest, ListsLongerThanTheBindingTablesWarnOnceAndKeepEveryName)
{
    // Builds "r0" to "r16", one name more than the 16 that can be bound. The comma after the last
    // name stays in the array text.
    std::string seventeen;
    for (u32 i = 0; i < 17; ++i)
        seventeen += "\"r" + std::to_string(i) + "\", ";
    const struct {
        const char *type;
        const char *list;
        // The part of the message that differs between cases: the length of the list and what it
        // holds.
        const char *what;
    } cases[] = {
        {"fullscreen_pass", "input", "17 inputs"},
        {"fullscreen_pass", "uav", "17 UAVs"},
        {"compute_kernel", "input", "17 inputs"},
        {"compute_kernel", "uav", "17 UAVs"},
    };
    for (const auto &c : cases) {
        LoggedWarnings warnings;
        ASSERT_EQ(parse_entry(std::string("type = \"") + c.type + "\" material = \"m\" " + c.list + " = [" +
                              seventeen + "]"),
                  1u);
        // One warning for the whole list. The modifier is still added, so a list that is too long
        // is no ground for refusing the entry.
        ASSERT_EQ(warnings.texts.size(), 1u) << c.type << " " << c.list;
        EXPECT_NE(warnings.texts[0].find(std::string("A ") + c.type + " of generator \"g\" lists " + c.what +
                                         "; only the first 16 are bound"),
                  std::string::npos)
            << warnings.texts[0];
    }
}

TEST_F(ModifierParseTest, ComputeKernelKeepsThreadCountsAsTheEntrysViews)
{
    // The counts are not turned into numbers by the parse. Each keeps the kind it has in the
    // entry: 64 stays an integer, "half_res" a string and 1.5 a float, so telling them apart is
    // left to whoever reads thread_counts. As views they need the entry's blob to stay alive,
    // which the fixture's blobs array ensures.
    auto *m = parse<ComputeKernelModifier>(
        R"(type = "compute_kernel" thread_count_x = 64 thread_count_y = "half_res" thread_count_z = 1.5)",
        MODIFIER_COMPUTE_KERNEL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->thread_counts[0].blob_type(), ConfigBlobType::Integer);
    EXPECT_EQ(m->thread_counts[0].int_value(0), 64);
    EXPECT_EQ(m->thread_counts[1].blob_type(), ConfigBlobType::String);
    EXPECT_STREQ(m->thread_counts[1].string_value(), "half_res");
    EXPECT_EQ(m->thread_counts[2].blob_type(), ConfigBlobType::Float);

    // A count without a key is a nil view and not the number 0, so a reader can tell "not given"
    // from "given as 0".
    auto *bare = parse<ComputeKernelModifier>(R"(type = "compute_kernel")", MODIFIER_COMPUTE_KERNEL);
    ASSERT_NE(bare, nullptr);
    for (const ConstConfigValue &count : bare->thread_counts)
        EXPECT_TRUE(count.is_nil());
}

TEST_F(ModifierParseTest, CopyResourceKeys)
{
    struct Case {
        const char *members;
        // Four components for the source but two for the destination. Extra numbers are ignored:
        // [0.5, 0.5, 9, 9] as dest_rect gives 0.5, 0.5.
        f32 src_rect[4] = {0, 0, 1, 1};
        f32 dest_rect[2] = {0, 0};
        u32 src_gpu = 0, dest_gpu = 0;
    };
    // A GPU name sets bit 24 + n: "gpu_0" is 0x01000000, "gpu_3" is 0x08000000 and "gpu_7", the
    // highest, is 0x80000000. Anything else gives 0: "gpu_8" is past the last bit, "gpu_10" is not
    // taken for "gpu_1", the spelling has to be in lower case, and "all" has no meaning for these
    // two keys.
    const Case cases[] = {
        {.members = ""},
        // Missing components keep their defaults; integers become floats.
        {.members = "src_rect = [0.25, 0.25]", .src_rect = {0.25f, 0.25f, 1, 1}},
        {.members = "src_rect = [0, 0.5, 1, 0.5] dest_rect = [1, 0.5]",
         .src_rect = {0, 0.5f, 1, 0.5f},
         .dest_rect = {1, 0.5f}},
        {.members = "dest_rect = [0.5, 0.5, 9, 9]", .dest_rect = {0.5f, 0.5f}},
        {.members = R"(src_rect = "all" dest_rect = 3)"},
        {.members = R"(src_gpu = "gpu_3" dest_gpu = "gpu_0")", .src_gpu = 0x08000000, .dest_gpu = 0x01000000},
        {.members = R"(src_gpu = "gpu_7" dest_gpu = "all")", .src_gpu = 0x80000000},
        {.members = R"(src_gpu = "gpu_8" dest_gpu = "gpu_10")"},
        {.members = R"(src_gpu = "GPU_1" dest_gpu = 1)"},
    };
    for (const Case &c : cases) {
        LoggedWarnings warnings;
        auto *m = parse<CopyResourceModifier>(
            std::string(R"(type = "copy_resource" src = "a" dest = "b" )") + c.members, MODIFIER_COPY_RESOURCE);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->src, id("a"));
        EXPECT_EQ(m->dest, id("b"));
        for (u32 i = 0; i < 4; ++i)
            EXPECT_EQ(m->src_rect[i], c.src_rect[i]) << c.members << " src_rect " << i;
        for (u32 i = 0; i < 2; ++i)
            EXPECT_EQ(m->dest_rect[i], c.dest_rect[i]) << c.members << " dest_rect " << i;
        EXPECT_EQ(m->src_gpu, c.src_gpu) << c.members;
        EXPECT_EQ(m->dest_gpu, c.dest_gpu) << c.members;
        // Unusable rectangles and GPU names fall back without a message; among these cases nothing
        // warns.
        EXPECT_TRUE(warnings.texts.empty()) << c.members;
    }
}

TEST_F(ModifierParseTest, FenceKeys)
{
    struct Case {
        const char *members;
        // gpus uses the same bits 24 to 31 as copy_resource does, and the queue is one of three
        // separate bits below them, so the two values cannot collide.
        u32 operation, queue, gpus;
    };
    // The names of the array are joined by or: "gpu_0" and "gpu_1" give 0x01000000 | 0x02000000 =
    // 0x03000000. Unlike the keys of copy_resource, this list knows "all", which sets all eight
    // bits. In ["gpu_5", "gpu_9", "any"] only the first counts, leaving 0x20000000, and the fence
    // is still accepted.
    const Case cases[] = {
        {R"(operation = "signal" queue = "graphics")", FENCE_SIGNAL, 0x20, 0},
        {R"(operation = "wait" queue = "compute" gpus = ["gpu_0", "gpu_1"])", FENCE_WAIT, 0x40, 0x03000000},
        {R"(operation = "wait" queue = "copy" gpus = ["all"])", FENCE_WAIT, 0x80, 0xff000000},
        // Other names add nothing; a "gpus" that is not an array names no GPU.
        {R"(operation = "signal" queue = "copy" gpus = ["gpu_5", "gpu_9", "any"])", FENCE_SIGNAL, 0x80, 0x20000000},
        {R"(operation = "signal" queue = "copy" gpus = "gpu_1")", FENCE_SIGNAL, 0x80, 0},
    };
    for (const Case &c : cases) {
        auto *m =
            parse<FenceModifier>(std::string(R"(type = "fence" name = "shadows_done" )") + c.members, MODIFIER_FENCE);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->name, id("shadows_done")) << c.members;
        EXPECT_EQ(m->operation, c.operation) << c.members;
        EXPECT_EQ(m->queue, c.queue) << c.members;
        EXPECT_EQ(m->gpu_mask, c.gpus) << c.members;
    }
}

// Entries that name no resource, fence or texture are left out with a warning naming the generator and the gap.
TEST_F(ModifierParseTest, EntriesWithoutTheirNamesAreLeftOutWithAWarning)
{
    // A value of the wrong kind counts as a missing one, and so does an empty string: dest = 4 and
    // src = "" get the same message as an absent key. Once a fence has its name, the message
    // quotes it after the generator's, which makes the faulty entry easier to find.
    const struct {
        const char *members;
        const char *warning;
    } cases[] = {
        {R"(type = "copy_resource" dest = "b")",
         "A \"copy_resource\" modifier of generator \"g\" names no \"src\" resource"},
        {R"(type = "copy_resource" src = "a" dest = 4)",
         "A \"copy_resource\" modifier of generator \"g\" names no \"dest\" resource"},
        {R"(type = "copy_resource" src = "" dest = "b")",
         "A \"copy_resource\" modifier of generator \"g\" names no \"src\" resource"},
        {R"(type = "fence" operation = "signal" queue = "graphics")",
         "A \"fence\" modifier of generator \"g\" has no \"name\""},
        {R"(type = "fence" name = "f" queue = "graphics")",
         "A \"fence\" modifier of generator \"g\" \"f\" has no \"operation\" of \"signal\" or \"wait\""},
        {R"(type = "fence" name = "f" operation = "notify" queue = "graphics")",
         "A \"fence\" modifier of generator \"g\" \"f\" has no \"operation\" of \"signal\" or \"wait\""},
        {R"(type = "fence" name = "f" operation = "wait")",
         "A \"fence\" modifier of generator \"g\" \"f\" has no \"queue\" of \"graphics\", \"compute\" or \"copy\""},
        {R"(type = "fence" name = "f" operation = "wait" queue = "video")",
         "A \"fence\" modifier of generator \"g\" \"f\" has no \"queue\" of \"graphics\", \"compute\" or \"copy\""},
        {R"(type = "add_atlas_texture")",
         "A \"add_atlas_texture\" modifier of generator \"g\" has no \"texture\" object"},
        {R"(type = "add_atlas_texture" texture = "icons")",
         "A \"add_atlas_texture\" modifier of generator \"g\" has no \"texture\" object"},
        {R"(type = "add_atlas_texture" texture = {width = 8})",
         "A \"add_atlas_texture\" modifier of generator \"g\" names no texture (\"texture\" -> \"name\")"},
    };
    // Taken after the fixture is set up and before the first refused entry, so a difference at the
    // end can come only from what the loop allocated and kept.
    const u64 live_blocks = backing.live_blocks();
    for (const auto &c : cases) {
        LoggedWarnings warnings;
        EXPECT_EQ(parse_entry(c.members), 0u) << c.members;
        // Each entry has a single gap and must give a single message; a second one would mean that
        // the parser went on after refusing it.
        ASSERT_EQ(warnings.texts.size(), 1u) << c.members;
        EXPECT_EQ(warnings.texts[0], std::string("ResourceGenerator: ") + c.warning + "; it is left out");
    }
    EXPECT_EQ(backing.live_blocks(), live_blocks) << "a refused object is freed";
}

TEST_F(ModifierParseTest, ResourceSwapPairsFollowTheMembers)
{
    struct Case {
        const char *members;
        std::vector<std::pair<u32, u32>> pairs;
    };
    // Each member gives one pair, its name first and its value second, in the order written. {b =
    // "a" a = "b"} therefore stays two pairs and is not merged into one. A value that is not a
    // string still makes a pair, with 0 as its second id, while swaps that is not an object gives
    // none.
    const Case cases[] = {
        {R"(swaps = {hdr0 = "hdr1" depth = "depth_copy"})",
         {{id("hdr0"), id("hdr1")}, {id("depth"), id("depth_copy")}}},
        {R"(swaps = {b = "a" a = "b"})", {{id("b"), id("a")}, {id("a"), id("b")}}},
        {"", {}},
        {R"(swaps = ["a", "b"])", {}},
        {R"(swaps = {a = 3})", {{id("a"), 0}}},
    };
    for (const Case &c : cases) {
        auto *m =
            parse<ResourceSwapModifier>(std::string(R"(type = "resource_swap" )") + c.members, MODIFIER_RESOURCE_SWAP);
        ASSERT_NE(m, nullptr) << c.members;
        std::vector<std::pair<u32, u32>> pairs;
        for (const ResourceSwapPair &p : m->pairs)
            pairs.emplace_back(p.a, p.b);
        EXPECT_EQ(pairs, c.pairs) << c.members;
    }
}

TEST_F(ModifierParseTest, DynamicBranchKeepsItsConditionsAndBothLists)
{
    struct Case {
        const char *members;
        // The expected types of each list's direct members. Modifiers inside a nested dynamic
        // branch belong to that branch and do not show here.
        std::vector<u32> pass, fail;
    };
    // In the first case the fence and the copy_resource are absent from the results because the
    // longer keys replace the shorter ones; the lists are not joined. In the third, "win32" takes
    // the pass list of its static branch and "ps4" the fail list, so find_global_light and the
    // inner dynamic_branch follow the plugin in the order of the entry. The inner dynamic_branch
    // stays a modifier, since it is not decided at this point.
    const Case cases[] = {
        // "pass_modifiers" and "fail_modifiers" win over "pass" and "fail".
        {R"(pass = [{type = "fence" name = "f" operation = "signal" queue = "copy"}]
            pass_modifiers = [{type = "plugin"} {type = "resource_swap"}]
            fail = [{type = "copy_resource" src = "a" dest = "b"}] fail_modifiers = [{type = "find_global_light"}])",
         {MODIFIER_PLUGIN, MODIFIER_RESOURCE_SWAP},
         {MODIFIER_FIND_GLOBAL_LIGHT}},
        {R"(pass = [{type = "plugin"}] fail = [{type = "generate_mips"}])",
         {MODIFIER_PLUGIN},
         {MODIFIER_GENERATE_MIPS}},
        // A static branch in a list is decided now: its chosen list lands in the branch's array.
        {R"(pass = [{type = "plugin"}
                    {type = "static_branch" platform = "win32" pass = [{type = "find_global_light"}]
                     fail = [{type = "resource_swap"}]}
                    {type = "static_branch" platform = "ps4" pass = [{type = "plugin"}]
                     fail = [{type = "dynamic_branch" pass = [{type = "plugin"}]}]}])",
         {MODIFIER_PLUGIN, MODIFIER_FIND_GLOBAL_LIGHT, MODIFIER_DYNAMIC_BRANCH},
         {}},
        // Lists that are not arrays are empty.
        {R"(pass = {type = "plugin"} fail_modifiers = "plugin")", {}, {}},
        {"", {}, {}},
    };
    for (const Case &c : cases) {
        auto *m = parse<DynamicBranchModifier>(std::string(R"(type = "dynamic_branch" )") + c.members,
                                               MODIFIER_DYNAMIC_BRANCH);
        ASSERT_NE(m, nullptr) << c.members;
        // The branch points back at the generator it was parsed for, even though it keeps its
        // nested modifiers in arrays of its own.
        EXPECT_EQ(m->owner, &generator);
        std::vector<u32> pass, fail;
        for (const Modifier *n : m->pass_modifiers)
            pass.push_back(n->type());
        for (const Modifier *n : m->fail_modifiers)
            fail.push_back(n->type());
        EXPECT_EQ(pass, c.pass) << c.members;
        EXPECT_EQ(fail, c.fail) << c.members;
        // Without conditions the three views are nil.
        EXPECT_TRUE(m->render_settings.is_nil()) << c.members;
        EXPECT_TRUE(m->render_caps.is_nil()) << c.members;
        EXPECT_TRUE(m->shading_environment.is_nil()) << c.members;
    }

    // The three conditions are kept as views and not evaluated. render_caps = {} shows the
    // difference between empty and absent: it is an object with 0 members, whereas a missing key
    // is nil.
    auto *m = parse<DynamicBranchModifier>(
        R"(type = "dynamic_branch" render_settings = {bloom = true} render_caps = {} shading_environment = {fog = 1})",
        MODIFIER_DYNAMIC_BRANCH);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->render_settings.member("bloom").bool_value(false));
    EXPECT_TRUE(m->render_caps.is_object());
    EXPECT_EQ(m->render_caps.member_count(), 0u);
    EXPECT_EQ(m->shading_environment.member("fog").int_value(0), 1);
}

TEST_F(ModifierParseTest, PluginAndStereoModeKeys)
{
    // Plug-in keys that are not strings give 0 and do not lead to a refusal; an array with one
    // name is not unpacked either.
    const struct {
        const char *members;
        u32 plugin_name, render_target, depth_stencil;
    } plugins[] = {
        {R"(plugin_name = "overlay")", id("overlay"), 0, 0},
        {R"(plugin_name = "overlay" render_target = "hdr" depth_stencil = "depth")", id("overlay"), id("hdr"),
         id("depth")},
        {R"(plugin_name = 5 render_target = ["hdr"] depth_stencil = true)", 0, 0, 0},
    };
    for (const auto &c : plugins) {
        auto *m = parse<PluginModifier>(std::string(R"(type = "plugin" )") + c.members, MODIFIER_PLUGIN);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->plugin_name, c.plugin_name) << c.members;
        EXPECT_EQ(m->render_target, c.render_target) << c.members;
        EXPECT_EQ(m->depth_stencil, c.depth_stencil) << c.members;
    }

    // The defaults are one view, offset 1 and no mask. An offset of 0 is taken as given and does
    // not fall back to 1. In the last case each value has the wrong kind (a float, a string, an
    // integer for a bool), so all three defaults stay.
    const struct {
        const char *members;
        u32 views, offset;
        bool mask;
    } stereo[] = {
        {"", 1, 1, false},
        {"num_views = 2 render_target_index_offset = 0 independent_viewport_mask = true", 2, 0, true},
        {R"(num_views = 2.5 render_target_index_offset = "1" independent_viewport_mask = 1)", 1, 1, false},
    };
    for (const auto &c : stereo) {
        auto *m = parse<StereoModeModifier>(std::string(R"(type = "nv_set_single_pass_stereo_mode" )") + c.members,
                                            MODIFIER_NV_SET_SINGLE_PASS_STEREO_MODE);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->num_views, c.views) << c.members;
        EXPECT_EQ(m->render_target_index_offset, c.offset) << c.members;
        EXPECT_EQ(m->independent_viewport_mask, c.mask) << c.members;
    }

    // Compiled data stores 2.0 as the integer 2; a value stored as the float 2.0 is of another kind and keeps 1.
    test::RenderConfigBlob blob(R"(e = {type = "nv_set_single_pass_stereo_mode" num_views = 7})");
    ConstConfigValue entry = blob["e"];
    // Finds the member's index, because its place in the blob is computed from that index.
    for (u32 i = 0; i < entry.member_count(); ++i) {
        if (std::string(entry.member_name(i)) != "num_views")
            continue;
        // The kind of member i lies at the entry's value offset + 8 + 12 * i and its value 4 bytes
        // further on, so member 1 is written at +20 and +24. The view is const, so the cast is
        // needed to patch the blob, which this test owns. Both words have to change together: the
        // bits of 2.0f under the old kind would read as a large integer.
        u8 *word = const_cast<u8 *>(entry.blob) + entry.value + 8 + 12 * i;
        const u32 type = u32(ConfigBlobType::Float);
        const f32 two = 2.0f;
        std::memcpy(word, &type, 4);
        std::memcpy(word + 4, &two, 4);
    }
    // Makes sure the patch hit the right words before the parser is judged by it.
    ASSERT_EQ(entry.member("num_views").blob_type(), ConfigBlobType::Float);
    ASSERT_EQ(parse_entry(entry), 1u);
    // Neither the 7 that was written first nor the 2 of the patched float: the value is dropped
    // for its kind, and the default 1 stays.
    EXPECT_EQ(static_cast<StereoModeModifier *>(generator.modifiers().back())->num_views, 1u);
}

// The trampoline hands the plug-in the device's three words and the command data's three words after the function,
// and returns what the plug-in returns.
TEST(PluginCallbackTrampoline, CallsThePluginWithTheSixWordRecord)
{
    // Static because the member functions of a local class cannot use the automatic variables of
    // the enclosing function. render() records its argument and the number of calls here for the
    // checks below.
    static PluginRenderRecord seen;
    static u32 calls;
    struct Plugin {
        static u64 render(const PluginRenderRecord *record)
        {
            seen = *record;
            ++calls;
            return 0x5eed;
        }
    };
    alignas(16) u8 data[128] = {};
    // The command data begins with the function, and its three words follow. The four are copied
    // into a raw, aligned byte buffer because the trampoline takes its data as bytes.
    const PluginCallbackData head{Plugin::render, 0x1111, 0x2222, 0x3333};
    std::memcpy(data, &head, sizeof head);
    int device_context = 0;
    // Each argument and data word has its own value, so two words that changed places would be
    // noticed. The result 0x5eed can come only from render(), which shows that its return value is
    // passed through.
    EXPECT_EQ(plugin_callback_trampoline(&device_context, 7, 9, data), 0x5eedu);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(seen.device_context, u64(reinterpret_cast<uintptr_t>(&device_context)));
    EXPECT_EQ(seen.reserved0, 7u);
    EXPECT_EQ(seen.reserved1, 9u);
    EXPECT_EQ(seen.plugin_data, 0x1111u);
    EXPECT_EQ(seen.render_target, 0x2222u);
    EXPECT_EQ(seen.depth_stencil, 0x3333u);

    // Without a function the trampoline returns 0 and calls nothing. The other words are not 0, so
    // it must be the null function that decides this, and the count stays at 1.
    const PluginCallbackData none{nullptr, 1, 2, 3};
    std::memcpy(data, &none, sizeof none);
    EXPECT_EQ(plugin_callback_trampoline(&device_context, 0, 0, data), 0u);
    EXPECT_EQ(calls, 1u);
}

TEST_F(ModifierParseTest, FindGlobalLightKeys)
{
    auto *m = parse<FindGlobalLightModifier>(
        R"(type = "find_global_light" write_found = "sun_found" write_color = "sun_color" write_direction = "sun_dir"
           write_shadows_enabled = "sun_shadows" write_shadow_depth_bias = "sun_bias")",
        MODIFIER_FIND_GLOBAL_LIGHT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->write_found, id("sun_found"));
    EXPECT_EQ(m->write_color, id("sun_color"));
    EXPECT_EQ(m->write_direction, id("sun_dir"));
    EXPECT_EQ(m->write_shadows_enabled, id("sun_shadows"));
    EXPECT_EQ(m->write_shadow_depth_bias, id("sun_bias"));

    // An output that is not named, or is given as a number, has the id 0; the modifier is still
    // added and the remaining name is read as usual.
    auto *partial = parse<FindGlobalLightModifier>(R"(type = "find_global_light" write_found = 1 write_color = "c")",
                                                   MODIFIER_FIND_GLOBAL_LIGHT);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->write_found, 0u);
    EXPECT_EQ(partial->write_color, id("c"));
    EXPECT_EQ(partial->write_direction, 0u);
    EXPECT_EQ(partial->write_shadows_enabled, 0u);
    EXPECT_EQ(partial->write_shadow_depth_bias, 0u);
}

TEST_F(ModifierParseTest, AddAtlasTextureKeys)
{
    test::RenderConfigBlob settings(R"(s = {shadow_atlas_size = [2048, 1024] empty = {}})");
    // Has to come before the parses, which look up size_from_render_setting while they read the
    // entry.
    load_render_settings(settings["s"]);
    struct Case {
        const char *texture;
        // A texture without sizes is 4 by 4 with one mip level; cases name only what differs.
        u32 width = 4, height = 4, mips = 1;
        u32 format = PIXEL_FORMAT_UNKNOWN;
        // The name behind sizes[0].variable: the texture's own name with "_size" added.
        const char *variable = "icons_size";
    };
    // For "shadow_atlas" the setting [2048, 1024] replaces the width of 8 and supplies the height.
    // Where the setting cannot be used, the entry's own numbers stand, and a missing one keeps its
    // default: width = 64 with the setting "empty" gives 64 by 4. A width of 2.5 or a height of
    // "8" has the wrong kind and leaves 4.
    const Case cases[] = {
        {.texture = R"(name = "icons")"},
        {.texture = R"(name = "icons" width = 256 height = 128 mip_levels = 3 format = "R8G8B8A8")",
         .width = 256,
         .height = 128,
         .mips = 3,
         .format = 0},
        // A keyword textures lack gives 0; a format of another kind keeps UNKNOWN.
        {.texture = R"(name = "icons" format = "DEPTH16")", .format = 0},
        {.texture = R"(name = "icons" format = 3 width = 2.5 height = "8")"},
        {.texture = R"(name = "shadow_atlas" width = 8 size_from_render_setting = "shadow_atlas_size")",
         .width = 2048,
         .height = 1024,
         .variable = "shadow_atlas_size"},
        // A setting that does not exist, or is nil, leaves width and height.
        {.texture = R"(name = "icons" width = 64 height = 32 size_from_render_setting = "no_such_setting")",
         .width = 64,
         .height = 32},
        {.texture = R"(name = "icons" width = 64 size_from_render_setting = "empty")", .width = 64},
    };
    for (const Case &c : cases) {
        auto *m = parse<AddAtlasTextureModifier>(
            std::string(R"(type = "add_atlas_texture" texture = {)") + c.texture + "}", MODIFIER_ADD_ATLAS_TEXTURE);
        ASSERT_NE(m, nullptr) << c.texture;
        EXPECT_EQ(m->core.width, c.width) << c.texture;
        EXPECT_EQ(m->core.height, c.height) << c.texture;
        EXPECT_EQ(m->core.mip_levels, c.mips) << c.texture;
        EXPECT_EQ(m->core.format, c.format) << c.texture;
        // These three do not depend on the entry: each texture is two-dimensional, updatable and
        // has a single layer.
        EXPECT_EQ(m->core.image_type, u32(TEXTURE_2D));
        EXPECT_EQ(m->core.updatable, 1u);
        EXPECT_EQ(m->core.layers, 1u);
        ASSERT_EQ(m->sizes.size(), 1u) << c.texture;
        // The size record repeats the final width and height, after the render setting has been
        // applied, so it must agree with core.
        EXPECT_EQ(m->sizes[0].width, c.width) << c.texture;
        EXPECT_EQ(m->sizes[0].height, c.height) << c.texture;
        EXPECT_EQ(m->sizes[0].variable, id(c.variable)) << c.texture;
    }
    // Without a resource context no atlas texture is made, so none is entered in the global set.
    EXPECT_EQ(global_resources.size(), 0u);

    // The size variable's name is built whole however long the texture's name is.
    const std::string long_name(5000, 'n');
    auto *m = parse<AddAtlasTextureModifier>(R"(type = "add_atlas_texture" texture = {name = ")" + long_name + "\"}",
                                             MODIFIER_ADD_ATLAS_TEXTURE);
    ASSERT_NE(m, nullptr);
    // The id is computed from the whole name, so a name cut short anywhere in its 5005 characters
    // would lose the "_size" ending and give another id.
    EXPECT_EQ(m->sizes[0].variable, id((long_name + "_size").c_str()));
}

} // namespace modifier_parse_test
} // namespace ironfern
