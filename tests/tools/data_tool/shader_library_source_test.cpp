// Shader library and group sources compiled by the data tool: the source of the writers' rich library gives the
// writer's very bytes (byte code from a file and declared test byte code alike), and every refused source names the
// file, the line and the key.
#include "shader_library_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/shader_resource.h"
#include "support/shader_library_fixture.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace shader_library_source_test {

// Makes the buffer that the library, group and shader compilers read as source and overwrite with
// their result.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

// The rich library of shader_library_fixture.h, as source. The geometry stage's byte code comes from a file.
const char *const RICH = R"source(
library_word = 65261
templates = {
    lit = {
        data_size = 160
        bindings = [
            {name = "material" kind = 0 slot = 0}
            {name = "camera" kind = 1 slot = 24}
            {name = "diffuse" kind = 3 slot = 48}
            {name = "output" kind = 5 slot = 52}
        ]
        constant_buffers = [
            {size = 80 base = 64
             variables = [{name = "tint" type = "vector4" offset = 0}
                          {name = "weights" type = "scalar_array" count = 4 offset = 16 stride = 16}]}
            {size = 64 variables = [{name = "view" type = "matrix4x4" offset = 0}]}
        ]
        pass_key_mode = 1
        passes = [
            {
                layer = "opaque"  merge = true  flag = "shadow_caster"  word = 7
                instance_variables = [{source = 0 destination = 0 size = 64} {source = 64 destination = 64 size = 16}]
                instance_stride = 80  buffer_handle_offset = 12  first_element_offsets = [4 8]
                render_states = [{key = 25 value = 5} {key = 26 variable = "alpha"}]
                samplers = [{name = "s_diffuse" settings = [{key = 3 value = 1} {key = 4 kind = 2}]}]
                stages = {
                    vertex = {test_byte_code = "lit_vs"
                              constant_buffers = [{binding = "material" size = 80 slot = 0}
                                                  {binding = 1 size = 64 slot = 1}]}
                    domain = {test_byte_code = "lit_ds"}
                    hull = {test_byte_code = "lit_hs"}
                    geometry = {byte_code = "code/lit_gs.bin"}
                    pixel = {test_byte_code = "lit_ps"
                             resources = [{binding = "diffuse" slot = 0 sampler = "s_diffuse"}]
                             samplers = [{sampler = "s_diffuse" slot = 0}]
                             unordered_access = [{binding = "output" slot = 1}]}
                }
                stream_output = [{semantic = "POSITION" count = 4}
                                 {semantic = "TEXCOORD" index = 1 count = 2 slot = 3}]
                instance_multiplier = 2
            }
            {
                layer = "transparent"
                stages = {compute = {test_byte_code = "lit_cs" unordered_access = [{binding = "output" slot = 0}]}}
            }
        ]
    }
    unlit = {
        data_size = 48
        bindings = [{name = "global" kind = 1 slot = 0}]
        constant_buffers = [{size = 16 base = 32 variables = [{name = "time" type = "scalar" offset = 0}]}]
        passes = [{
            merge = true  instance_stride = 32  instance_variables = [{source = 32 destination = 0 size = 16}]
            stages = {vertex = {test_byte_code = "unlit_vs"}
                      pixel = {test_byte_code = "unlit_ps" constant_buffers = [{binding = 0 size = 16 slot = 2}]}}
        }]
    }
}
shaders = {
    lit = {
        opaque = [{template = "lit" condition = "render_setting(ssao)"} {template = "unlit"}]
        transparent = [{template = "lit" condition = "!render_cap(low_end)"}]
    }
    unlit = {opaque = [{template = "unlit"}]}
}
)source";

TEST(ShaderLibrarySource, TheRichLibrarysSourceCompilesToTheWritersBytes)
{
    test::TempDirectory dir;
    // The source asks for code/lit_gs.bin and the file is written under shaders/, because a
    // byte-code path is taken from the directory of the library's source. Without this file the
    // geometry stage could not be compiled.
    ASSERT_TRUE(
        test::write_whole_file(dir / "shaders/code/lit_gs.bin", test::sbc1_bytecode(ShaderStage::geometry, "lit_gs")));
    std::vector<u8> bytes = bytes_of(RICH);
    // Receives the plain names met in the source, next to the compiled bytes.
    std::vector<std::string> names;
    ASSERT_TRUE(compile_shader_library_source("shaders/rich.shader_library", dir.path(), bytes, &names));
    const std::vector<u8> written = test::write_shader_library(test::rich_shader_library());
    // Finds the first position where the two results differ, which says more on a failure than two
    // unequal vectors would.
    size_t first = 0;
    while (first < bytes.size() && first < written.size() && bytes[first] == written[first])
        ++first;
    // Where the bytes part, if they do.
    EXPECT_EQ(first, written.size());
    // Needed besides the check above: if the compiled bytes went on past the end of the written
    // ones, first would still equal written.size().
    EXPECT_EQ(bytes.size(), written.size());
    // A sample from different places of the source: templates, a layer, a pass flag, a sampler and
    // a shader variable.
    for (const char *name : {"lit", "unlit", "opaque", "shadow_caster", "s_diffuse", "tint"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    // The group compiler learns which libraries exist from the function it is given. This one says
    // yes to every name, so shaders/other passes although the test never creates it. The compiled
    // ids keep the order of the list.
    std::vector<u8> group = bytes_of("libraries = [\"shaders/rich\", \"shaders/other\"]");
    ASSERT_TRUE(compile_shader_library_group_source(
        "shaders/all.shader_library_group", [](const std::string &) { return true; }, group));
    EXPECT_EQ(group, test::write_shader_library_group({IdString64("shaders/rich").id, IdString64("shaders/other").id}));
}

// Holds plain pointers and owns no text, so a source that is built at run time must be kept in a
// string that outlives the table.
struct Refused {
    const char *source;
    const char *message;
};

const char *const ONE_PASS = R"(
templates = {
    t = {
        data_size = 16
        passes = [{stages = {vertex = {test_byte_code = "vs"}}}]
    }
}
)";

TEST(ShaderLibrarySource, RefusedSourcesNameTheFileTheLineAndTheKey)
{
    const std::string eight_passes =
        std::string("templates = {t = {data_size = 16 passes = [\n") + "{} {} {} {} {} {} {}\n{}]}}";
    const Refused cases[] = {
        {"templates = {t = {data_size = 16}}\nshaders = {s = {opaque = [\n{template = \"u\"}]}}",
         "bad.shader_library:3: shaders.s.opaque[0].template: the library has no template \"u\""},
        {"templates = {t = {data_size = 16}}\nshaders = {s = {opaque = [{template = \"t\"\ncondition = \"a(( \"}]}}",
         "bad.shader_library:3: shaders.s.opaque[0].condition: "},
        {"templates = {t = {data_size = 16 passes = [{stages = {\nvertex = {byte_code = \"missing.bin\"}}}]}}",
         "bad.shader_library:2: templates.t.passes[0].stages.vertex.byte_code: cannot read the byte-code file"},
        {"templates = {t = {data_size = 16 passes = [{stages = {\nvertex = {byte_code = \".\"}}}]}}",
         "bad.shader_library:2: templates.t.passes[0].stages.vertex.byte_code: cannot read the byte-code file"},
        {eight_passes.c_str(), "bad.shader_library:3: templates.t.passes[7]: a template has at most 7 passes"},
        {"templates = {t = {data_size = 16 passes = [{stages = {vertex = {}}}]}}",
         "bad.shader_library:1: templates.t.passes[0].stages.vertex: a stage has one of \"byte_code\""},
        {"templates = {t = {\ndata_size = -1}}", "bad.shader_library:2: templates.t.data_size: not a whole number"},
        {"templates = {t = {data_size = 16\nbindings = [{name = \"b\" kind = 0 slot = 12}]\n"
         "constant_buffers = [{size = 4}]}}",
         "bad.shader_library:1: templates: the engine would refuse the library: template #ID["},
        {"templates = {t = {data_size = 16 passes = [{stages = {vertex = {test_byte_code = \"vs\"\n"
         "constant_buffers = [{binding = \"nope\" size = 16 slot = 0}]}}}]}}",
         "bad.shader_library:2: templates.t.passes[0].stages.vertex.constant_buffers[0].binding: the template has no "
         "binding named \"nope\""},
        {"templates = {t = {data_size = 16 colour = 1}}", "templates.t.colour: unknown key"},
        {"shaders = {s = {opaque = {template = \"t\"}}}",
         "bad.shader_library:1: shaders.s.opaque: a layer is a list of candidates"},
    };
    for (const Refused &c : cases) {
        // Adds the source of the current case to any failure reported within this pass of the
        // loop.
        SCOPED_TRACE(c.source);
        // A new, empty directory for each case, so no byte-code file can be found by chance.
        test::TempDirectory dir;
        std::vector<u8> bytes = bytes_of(c.source);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_shader_library_source("bad.shader_library", dir.path(), bytes));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    {
        // The one-pass library compiles; its group must name libraries the tree has.
        test::TempDirectory dir;
        std::vector<u8> bytes = bytes_of(ONE_PASS);
        // A library with templates and no shaders is accepted, so shaders is not a required key.
        EXPECT_TRUE(compile_shader_library_source("good.shader_library", dir.path(), bytes));
        std::vector<u8> group = bytes_of("libraries = [\n\"good\"\n\"gone\"]");
        testing::internal::CaptureStderr();
        // The function knows the library "good" alone, which makes "gone" the first name to be
        // refused.
        EXPECT_FALSE(compile_shader_library_group_source(
            "bad.shader_library_group", [](const std::string &name) { return name == "good"; }, group));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("bad.shader_library_group:3: libraries[1]: there is no shader library \"gone\""),
                  std::string::npos)
            << err;
    }
}

TEST(ShaderLibrarySource, AShaderSourceCompilesToABlobForItsConfigurationsWithOneShader)
{
    test::TempDirectory dir;
    // Two candidates use the same template, the first with a condition and the second without, so
    // the two forms can be told apart after reading. The text ends before compatible_with, which
    // each use below adds or leaves out.
    const std::string body = std::string(ONE_PASS) +
                             "shaders = { glow = { default = [{template = \"t\" condition = \"1\"} {template = \"t\"}] } }\n";
    std::vector<u8> bytes = bytes_of(body + "compatible_with = [\"forward\", \"deferred\"]\n");
    ASSERT_TRUE(compile_shader_source("shaders/glow.shader", dir.path(), bytes));
    // Set when the blob is refused and printed by the assertion that follows.
    const char *why = nullptr;
    ShaderResource *blob = read_shader_blob(*default_allocator(), bytes.data(), u32(bytes.size()), 0, why);
    ASSERT_NE(blob, nullptr) << why;
    EXPECT_EQ(blob->shader_name, IdString32("glow").id);
    ASSERT_EQ(blob->templates.size(), 1u);
    // The source has one shader with one layer, so both are found at index 0.
    const ShaderLayerDesc &layer = blob->selectors[0].layers[0];
    EXPECT_EQ(layer.layer_name, IdString32("default").id);
    ASSERT_EQ(layer.candidates.size(), 2u);
    // The first candidate's condition was compiled into something, while the one without a
    // condition keeps an empty list.
    EXPECT_FALSE(layer.candidates[0].condition.empty());
    EXPECT_TRUE(layer.candidates[1].condition.empty());
    u64 second;
    // The 32-bit number at byte 28 of the blob is the offset of the list of 64-bit configuration
    // ids. Adding 8 steps over "forward" to the second id. The bytes are copied out, so the read
    // needs no alignment to 8.
    std::memcpy(&second, bytes.data() + *reinterpret_cast<const u32 *>(bytes.data() + 28) + 8, 8);
    EXPECT_EQ(second, IdString64("deferred").id);
    // The blob that was read belongs to the test and is released here.
    destroy_shader_resource(blob);

    // Unlike Refused, this holds its source as a string, because the texts are joined from parts
    // and would otherwise be gone once the table is built.
    struct Case {
        std::string source;
        const char *message;
    };
    const Case cases[] = {
        {body + "\n", "bad.shader:1: compatible_with: a shader lists the render configurations it is for"},
        {body + "compatible_with = [\n4]", "bad.shader:10: compatible_with[0]: not a render configuration's name"},
        {std::string(ONE_PASS) + "shaders = { a = { default = [{template = \"t\"}] }\n"
                                 "b = { default = [{template = \"t\"}] } }\ncompatible_with = [\"f\"]",
         "a shader resource holds exactly one shader, not 2"},
    };
    for (const Case &c : cases) {
        // Copied afresh for each case, as the compiler works on the buffer itself.
        std::vector<u8> refused = bytes_of(c.source);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_shader_source("bad.shader", dir.path(), refused));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace shader_library_source_test
} // namespace ironfern::data_tool
