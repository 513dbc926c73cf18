// The keys of the fullscreen_pass, generate_mips and compute_kernel modifiers, one table of entries per type, read
// through the generator's entry parser as the render configuration reaches it.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/compute_kernel_modifier.h"
#include "render/draw_record.h"
#include "render/fullscreen_pass_modifier.h"
#include "render/generate_mips_modifier.h"
#include "render/render_globals.h"
#include "render/resource_generator.h"
#include "render/shader_manager.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace modifier_parse_test {

u32 id(const char *name) { return name && *name ? IdString32(name).id : 0; }

std::vector<u32> ids(std::initializer_list<const char *> names)
{
    std::vector<u32> out;
    for (const char *n : names)
        out.push_back(id(n));
    return out;
}

std::vector<u32> as_vector(const Array<u32> &a) { return std::vector<u32>(a.begin(), a.end()); }

class LoggedWarnings {
public:
    LoggedWarnings() { set_log_sink(record, this); }
    ~LoggedWarnings() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Warning)
            static_cast<LoggedWarnings *>(user)->texts.push_back(std::string(category) + ": " + text);
    }
};

class ModifierParseTest : public ::testing::Test {
protected:
    ModifierParseTest() { render_globals_init(); }
    ~ModifierParseTest() override { render_globals_shutdown(); }

    // Parses {members} as one modifier entry of generator "g"; the modifier stays in the generator.
    template <class T> T *parse(const std::string &members, u32 type)
    {
        blobs.push_back(std::make_unique<test::RenderConfigBlob>("e = {" + members + "}"));
        ModifierParseArgs args;
        args.shader_manager = &shaders;
        args.generator_name = "g";
        const u32 before = generator.modifiers().size();
        ResourceGenerator::parse_modifier(generator, generator.modifiers(), (*blobs.back())["e"], args);
        EXPECT_EQ(generator.modifiers().size(), before + 1) << members;
        if (generator.modifiers().size() != before + 1)
            return nullptr;
        Modifier *m = generator.modifiers().back();
        EXPECT_EQ(m->type(), type) << members;
        return m->type() == type ? static_cast<T *>(m) : nullptr;
    }

    std::vector<std::unique_ptr<test::RenderConfigBlob>> blobs; // outlive the modifiers' views
    test::TestAllocator backing{"modifiers"};
    ResourceGenerator generator{backing};
    ShaderManager shaders;
};

TEST_F(ModifierParseTest, FullscreenPassKeys)
{
    struct Case {
        const char *members;
        u32 material = 0;
        u32 shader_state = SHADER_INSTANCE_UNBOUND;
        bool respect_dest = true, respect_src = true;
        bool rect = false;
        FullscreenRect quad = {0, 0, 1, 1};
        u32 clear_flags = 0;
        u32 instances = 0;
        std::vector<u32> input = {}, uav = {}, output = {};
        u32 depth = 0;
    };
    const Case cases[] = {
        // Neither material nor dest_rect: the shader is bound (missing here), the quad covers the destination.
        {.members = R"(shader = "blit")", .shader_state = SHADER_INSTANCE_MISSING},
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
        LoggedWarnings warnings;
        auto *m = parse<FullscreenPassModifier>(std::string(R"(type = "fullscreen_pass" )") + c.members,
                                                MODIFIER_FULLSCREEN_PASS);
        ASSERT_NE(m, nullptr) << c.members;
        EXPECT_EQ(m->material, c.material) << c.members;
        EXPECT_EQ(m->shader.state, c.shader_state) << c.members;
        ASSERT_EQ(warnings.texts.size(), c.shader_state == SHADER_INSTANCE_MISSING ? 1u : 0u) << c.members;
        if (!warnings.texts.empty()) {
            EXPECT_EQ(warnings.texts[0].rfind("Shaders: Can't find shader: `", 0), 0u) << warnings.texts[0];
        }
        EXPECT_EQ(m->description.respect_dest_viewport, c.respect_dest) << c.members;
        EXPECT_EQ(m->description.respect_src_viewport, c.respect_src) << c.members;
        EXPECT_EQ(m->has_dest_rect, c.rect) << c.members;
        EXPECT_TRUE(m->pass_state.initialized) << c.members;
        EXPECT_EQ(m->pass_state.rect.x, c.quad.x) << c.members;
        EXPECT_EQ(m->pass_state.rect.y, c.quad.y) << c.members;
        EXPECT_EQ(m->pass_state.rect.width, c.quad.width) << c.members;
        EXPECT_EQ(m->pass_state.rect.height, c.quad.height) << c.members;
        EXPECT_EQ(m->pass_state.vertex_buffer, FullscreenPassState::NO_VERTEX_BUFFER) << c.members;
        EXPECT_EQ(m->description.clear_flags, c.clear_flags) << c.members;
        EXPECT_EQ(m->instances, c.instances) << c.members;
        EXPECT_EQ(as_vector(m->input), c.input) << c.members;
        EXPECT_EQ(as_vector(m->uav), c.uav) << c.members;
        EXPECT_EQ(as_vector(m->output), c.output) << c.members;
        EXPECT_EQ(m->description.depth_stencil_target, c.depth) << c.members;
        // The description's lists are the modifier's arrays; the run's fields start at 0.
        EXPECT_EQ(m->description.inputs, m->input.data());
        EXPECT_EQ(m->description.input_count, m->input.size());
        EXPECT_EQ(m->description.outputs, m->output.data());
        EXPECT_EQ(m->description.output_count, m->output.size());
        EXPECT_EQ(m->description.uavs, m->uav.data());
        EXPECT_EQ(m->description.uav_count, m->uav.size());
        EXPECT_EQ(m->description.material, nullptr);
        EXPECT_EQ(m->description.output_mip_level, 0u);
        EXPECT_EQ(m->description.instance_count, 0u);
    }
}

TEST_F(ModifierParseTest, GenerateMipsKeys)
{
    struct Case {
        const char *members;
        bool by_modifiers;
        u32 render_target, first, end;
        std::vector<u32> nested_types;
    };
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
        std::vector<u32> types;
        for (const Modifier *n : m->modifiers)
            types.push_back(n->type());
        EXPECT_EQ(types, c.nested_types) << c.members;
    }
}

TEST_F(ModifierParseTest, ComputeKernelKeys)
{
    struct Case {
        const char *members;
        u32 material;
        u32 shader_state;
        std::vector<u32> input, uav;
        u32 dividers[3];
        u8 queue;
        u32 warnings;
    };
    const Case cases[] = {
        {R"(material = "m" shader = "cs")", id("m"), SHADER_INSTANCE_UNBOUND, {}, {}, {1, 1, 1}, 0, 0},
        {R"(shader = "cs" input = ["a", "b"] uav = ["u"])", 0, SHADER_INSTANCE_MISSING, ids({"a", "b"}), ids({"u"}),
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
        ASSERT_NE(m->job, nullptr);
        EXPECT_EQ(m->job->compute, c.queue) << c.members;
        EXPECT_EQ(m->job->handle_count, 0u);
        EXPECT_EQ(m->job->size, DrawRecord::HEADER_SIZE);
        EXPECT_EQ(warnings.texts.size(), c.warnings) << c.members;
    }
    LoggedWarnings warnings;
    parse<ComputeKernelModifier>(R"(type = "compute_kernel" thread_count_divider = [4, 0, 0])", MODIFIER_COMPUTE_KERNEL);
    ASSERT_EQ(warnings.texts.size(), 2u);
    EXPECT_EQ(warnings.texts[0], "ResourceGenerator: A compute_kernel of generator \"g\" has 0 as element 1 of "
                                 "thread_count_divider, which would divide by zero; 1 is used");
}

TEST_F(ModifierParseTest, ComputeKernelKeepsThreadCountsAsTheEntrysViews)
{
    auto *m = parse<ComputeKernelModifier>(
        R"(type = "compute_kernel" thread_count_x = 64 thread_count_y = "half_res" thread_count_z = 1.5)",
        MODIFIER_COMPUTE_KERNEL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->thread_counts[0].blob_type(), ConfigBlobType::Integer);
    EXPECT_EQ(m->thread_counts[0].int_value(0), 64);
    EXPECT_EQ(m->thread_counts[1].blob_type(), ConfigBlobType::String);
    EXPECT_STREQ(m->thread_counts[1].string_value(), "half_res");
    EXPECT_EQ(m->thread_counts[2].blob_type(), ConfigBlobType::Float);

    auto *bare = parse<ComputeKernelModifier>(R"(type = "compute_kernel")", MODIFIER_COMPUTE_KERNEL);
    ASSERT_NE(bare, nullptr);
    for (const ConstConfigValue &count : bare->thread_counts)
        EXPECT_TRUE(count.is_nil());
}

} // namespace modifier_parse_test
} // namespace ironfern
