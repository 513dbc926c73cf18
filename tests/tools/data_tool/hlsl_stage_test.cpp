// Shader library stages written in HLSL: compiled into the Vulkan device's container with the signatures and
// resources the HLSL declares, refused with the HLSL's file and line and the library's, and kept in a cache that
// an unchanged shader is taken from and a changed include is compiled again for.
#include "hlsl_stage.h"
#include "shader_library_source.h"

#include "platform/vulkan/vulkan_shader_container.h"
#include "support/run_program.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace hlsl_stage_test {

// Builds shader libraries from small HLSL texts written to a temporary folder, then checks the
// compiled bytes, the error text or the compile counts. One byte vector carries each library
// through: it goes into compile_shader_library_source as source text and comes back as compiled
// data, or unchanged when the build is refused. The first test cuts the containers out of that
// data, reads them and compares sorted names with what the shader text declares. The cache tests
// keep nothing in memory between builds: each build has a new HlslCompiler or a new process, so
// only the cache folder links them, and their steps depend on the order they run in.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

void put(const test::TempDirectory &dir, const std::string &name, const std::string &text)
{
    // Makes the parent folders first, so a name such as shaders/include/common.hlsli can be the
    // first file in its folder. Folders that already exist are no error, which lets the cache
    // tests call this again to change a file.
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    dir.write(name, text);
}

// Every container in the compiled library, in the order the stages were written (each is a byte string: its u32
// length stands before it).
std::vector<std::vector<u8>> containers_in(const std::vector<u8> &library)
{
    // Finds containers by their magic and not by parsing the library, so the layout around them
    // doesn't matter here.
    std::vector<std::vector<u8>> out;
    // Starts at 4 because the length is read from the four bytes before the magic; the upper bound
    // keeps the four compared bytes inside the library.
    for (size_t i = 4; i + 4 <= library.size(); ++i) {
        if (std::memcmp(library.data() + i, SHADER_CONTAINER_MAGIC, 4) != 0)
            continue;
        u32 length = 0;
        // Copied bytewise because a container may start at an offset that isn't aligned for a u32.
        std::memcpy(&length, library.data() + i - 4, 4);
        // The length counts from the magic, so it may be at most what is left from i. A longer one
        // is skipped, which keeps the copied range inside the library.
        if (length <= library.size() - i)
            out.emplace_back(library.begin() + i64(i), library.begin() + i64(i + length));
    }
    return out;
}

// Declares b1 outside the main shader, so finding b1 among the vertex stage's resources also shows
// that the include was followed.
const char *const COMMON = R"(
cbuffer Camera : register(b1) { float4x4 view_projection; };
)";

// Each entry point uses its own share of the declarations: vs_main reads b0 and b1, ps_main reads
// b2, t3 and s1. The uv enters as TEXCOORD0 and leaves as TEXCOORD1, so swapped input and output
// lists would show. SCALE isn't defined here; each stage has to get it from the library's defines.
const char *const LIT = R"(
#include "include/common.hlsli"
cbuffer Object : register(b0) { float4x4 world; };
cbuffer Light : register(b2) { float4 direction; float4 colour; float4 ambient; };
Texture2D diffuse : register(t3);
SamplerState linear_clamp : register(s1);
struct VsIn { float3 position : POSITION; float3 normal : NORMAL; float2 uv : TEXCOORD0; };
struct VsOut { float4 position : SV_Position; float3 normal : NORMAL; float2 uv : TEXCOORD1; };
VsOut vs_main(VsIn v)
{
    VsOut o;
    o.position = mul(mul(float4(v.position, 1), world), view_projection);
    o.normal = mul(float4(v.normal, 0), world).xyz;
    o.uv = v.uv * SCALE;
    return o;
}
float4 ps_main(VsOut p) : SV_Target0
{
    const float lit = saturate(dot(normalize(p.normal), -direction.xyz));
    return diffuse.Sample(linear_clamp, p.uv) * (colour * lit + ambient);
}
)";

// The hlsl paths are relative to the library's own folder. The pixel stage needs SCALE too,
// although ps_main doesn't use it, because the compiler goes through vs_main in the same file; its
// define without a value must therefore still give something that can stand after the
// multiplication sign.
const char *const LIBRARY = R"(
templates = {
    lit = {
        data_size = 16
        passes = [{
            layer = "opaque"
            stages = {
                vertex = {hlsl = "lit.hlsl" entry_point = "vs_main" profile = "vs_5_0" defines = ["SCALE=2"]}
                pixel = {hlsl = "lit.hlsl" entry_point = "ps_main" profile = "ps_5_0" defines = ["SCALE"]}
            }
        }]
    }
}
shaders = {lit = {opaque = [{template = "lit"}]}}
)";

struct Element {
    const char *semantic;
    u8 index;
};

// Joins each semantic with its index, so NORMAL written without a number becomes NORMAL0. The name
// is built from pointer and length and needs no terminator. Sorting makes the comparison
// independent of the order in the container, so expected lists must be sorted too.
std::vector<std::string> elements(const ShaderSignatureElement *list, u32 count)
{
    std::vector<std::string> out;
    for (u32 i = 0; i < count; ++i)
        out.push_back(std::string(list[i].semantic, list[i].semantic_length) + std::to_string(list[i].semantic_index));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> resources(const ShaderContainer &c)
{
    // Indexed by the numeric value of the resource's kind: 0 gives b, 1 to 3 give t, 4 gives s, 5
    // to 7 give u. If the kinds are reordered or extended, this table must change with them, as
    // the lookup has no range check.
    static const char CLASS[] = {'b', 't', 't', 't', 's', 'u', 'u', 'u'};
    std::vector<std::string> out;
    for (u32 i = 0; i < c.resource_count; ++i)
        out.push_back(CLASS[u32(c.resources[i].kind)] + std::to_string(c.resources[i].register_index));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HlslStage, TwoStagesCompileToContainersOfWhatTheHlslDeclares)
{
    test::TempDirectory dir;
    put(dir, "shaders/lit.hlsl", LIT);
    put(dir, "shaders/include/common.hlsli", COMMON);
    std::vector<u8> bytes = bytes_of(LIBRARY);
    ASSERT_TRUE(compile_shader_library_source("shaders/lit.shader_library", dir.path(), bytes));
    const std::vector<std::vector<u8>> found = containers_in(bytes);
    // Must be an ASSERT, since the loop below indexes found[0] and found[1].
    ASSERT_EQ(found.size(), 2u);
    struct Expected {
        ShaderStage stage;
        const char *entry;
        std::vector<std::string> inputs, outputs, resources;
    };
    // Stands in the library's stage order, vertex first, because entry i is compared with
    // container i. The resources are those each entry point uses, not all the file declares: the
    // vertex stage has no b2 although Light is in the same source.
    const Expected expected[] = {
        {ShaderStage::vertex, "vs_main", {"NORMAL0", "POSITION0", "TEXCOORD0"}, {"NORMAL0", "TEXCOORD1"}, {"b0", "b1"}},
        {ShaderStage::pixel, "ps_main", {"NORMAL0", "TEXCOORD1"}, {"SV_TARGET0"}, {"b2", "s1", "t3"}},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].entry);
        ShaderContainer c;
        const char *why = nullptr;
        ASSERT_TRUE(read_shader_container(found[i].data(), found[i].size(), &c, &why)) << why;
        EXPECT_EQ(c.stage, expected[i].stage);
        EXPECT_EQ(std::string(c.entry_point, c.entry_point_length), expected[i].entry);
        std::vector<std::string> inputs = elements(c.inputs, c.input_count);
        // The position a vertex shader writes is the rasteriser's, not a signature element the next stage reads.
        std::vector<std::string> outputs = elements(c.outputs, c.output_count);
        outputs.erase(std::remove(outputs.begin(), outputs.end(), "SV_Position0"), outputs.end());
        // The pixel stage takes the whole VsOut, position included, so the name is dropped from
        // the inputs as well. Where it isn't listed, the erase does nothing.
        inputs.erase(std::remove(inputs.begin(), inputs.end(), "SV_Position0"), inputs.end());
        EXPECT_EQ(inputs, expected[i].inputs);
        EXPECT_EQ(outputs, expected[i].outputs);
        EXPECT_EQ(resources(c), expected[i].resources);
    }
}

struct Refused {
    const char *what;
    const char *stage; // the vertex stage's members, on the library's fourth line
    // Each text must occur somewhere in the captured error output; their order isn't checked.
    std::vector<const char *> messages;
};

TEST(HlslStage, RefusedStagesNameTheHlslAndTheLibrarysFileAndLineAndWriteNothing)
{
    // Every case breaks one thing in the vertex stage, and the other files stay valid, so the
    // message can only come from that.
    const Refused cases[] = {
        {"a syntax error",
         R"(hlsl = "broken.hlsl" entry_point = "vs_main" profile = "vs_5_0")",
         {"data_tool: shaders/broken.hlsl:3: error: ",
          "data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.hlsl: "
          "\"shaders/broken.hlsl\" did not compile"}},
        {"a missing entry point",
         R"(hlsl = "good.hlsl" entry_point = "nowhere" profile = "vs_5_0")",
         {"nowhere", "data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.hlsl: "
                     "\"shaders/good.hlsl\" did not compile"}},
        {"an include outside the source folder",
         R"(hlsl = "escapes.hlsl" entry_point = "vs_main" profile = "vs_5_0")",
         {"data_tool: shaders/escapes.hlsl:2: error: ", "lies outside the source folder",
          "data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.hlsl: "}},
        {"a file outside the source folder",
         R"(hlsl = "../../outside.hlsl" entry_point = "vs_main" profile = "vs_5_0")",
         {"data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.hlsl: "
          "\"../outside.hlsl\" lies outside the source folder"}},
        {"an unknown profile",
         R"(hlsl = "good.hlsl" entry_point = "vs_main" profile = "vs_6_0")",
         {"data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.profile: \"vs_6_0\" is not "
          "a profile (vs_5_0, ps_5_0, cs_5_0, gs_5_0, hs_5_0, ds_5_0)"}},
        {"a profile for another stage",
         R"(hlsl = "good.hlsl" entry_point = "vs_main" profile = "ps_5_0")",
         {"data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.profile: \"ps_5_0\" is not "
          "a profile for this stage"}},
        {"a define without a name",
         R"(hlsl = "good.hlsl" entry_point = "vs_main" profile = "vs_5_0" defines = ["=1"])",
         {"data_tool: shaders/bad.shader_library:4: templates.t.passes[0].stages.vertex.defines[0]: a define is"}},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDirectory dir;
        // Exists and would compile, so the two cases that reach for it are refused for where it
        // lies, not for being missing or broken.
        put(dir, "outside.hlsl", "float4 vs_main() : SV_Position { return 0; }\n");
        put(dir, "game/shaders/good.hlsl", "float4 vs_main() : SV_Position { return 0; }\n");
        put(dir, "game/shaders/broken.hlsl", "float4 vs_main() : SV_Position\n{\n    return 0 +;\n}\n");
        put(dir, "game/shaders/escapes.hlsl", "\n#include \"../../outside.hlsl\"\n");
        const std::string source = std::string("templates = {t = {data_size = 16 passes = [{stages = {\n\n\n") +
                                   "vertex = {" + c.stage + "}}}]}}";
        std::vector<u8> bytes = bytes_of(source);
        const std::vector<u8> before = bytes;
        HlslCompiler compiler(dir / "game", dir / "cache");
        testing::internal::CaptureStderr();
        // EXPECT and not ASSERT, so a failure still reaches the call below that ends the capture.
        EXPECT_FALSE(
            compile_shader_library_source("shaders/bad.shader_library", dir / "game", bytes, nullptr, &compiler));
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char *message : c.messages)
            EXPECT_NE(err.find(message), std::string::npos) << message << "\n" << err;
        EXPECT_EQ(bytes, before);
        std::error_code ignored;
        // Neither making the compiler nor a refused stage may create the cache folder.
        EXPECT_FALSE(std::filesystem::exists(dir / "cache", ignored));
    }
}

TEST(HlslStage, TheCacheCompilesOnlyWhatChangedSinceTheLastBuild)
{
    test::TempDirectory dir;
    const std::string game = dir / "game";
    put(dir, "game/shaders/lit.hlsl", LIT);
    put(dir, "game/shaders/include/common.hlsli", COMMON);
    put(dir, "game/shaders/plain.hlsl",
        "float4 vs_main() : SV_Position { return 0; }\n"
        "float4 ps_main() : SV_Target { return 1; }\n");
    put(dir, "game/shaders/lit.shader_library", LIBRARY);
    const std::string plain = R"(
templates = {plain = {data_size = 16 passes = [{stages = {
    vertex = {hlsl = "plain.hlsl" entry_point = "vs_main" profile = "vs_5_0"}
    pixel = {hlsl = "plain.hlsl" entry_point = "ps_main" profile = "ps_5_0"}}}]}}
)";
    struct Build {
        std::vector<u8> lit, plain;
        u32 compiled, from_cache;
    };
    auto build = [&]() {
        // A new compiler for each build starts both counts at zero, so anything taken from the
        // cache must have come from disk.
        HlslCompiler compiler(game, dir / "out/shader_cache");
        Build out{bytes_of(LIBRARY), bytes_of(plain), 0, 0};
        EXPECT_TRUE(compile_shader_library_source("shaders/lit.shader_library", game, out.lit, nullptr, &compiler));
        EXPECT_TRUE(compile_shader_library_source("shaders/plain.shader_library", game, out.plain, nullptr, &compiler));
        out.compiled = compiler.compiled();
        out.from_cache = compiler.from_cache();
        return out;
    };
    const Build cold = build();
    // Two stages of lit and two of plain.
    EXPECT_EQ(cold.compiled, 4u);
    EXPECT_EQ(cold.from_cache, 0u);
    const Build warm = build();
    EXPECT_EQ(warm.compiled, 0u);
    EXPECT_EQ(warm.from_cache, 4u);
    EXPECT_EQ(warm.lit, cold.lit);
    EXPECT_EQ(warm.plain, cold.plain);
    // An include that changed compiles again just the stages that read it (both of lit's).
    put(dir, "game/shaders/include/common.hlsli", std::string(COMMON) + "// touched\n");
    const Build touched = build();
    // Only a comment was added to the include, yet both stages compile again: the cache goes by
    // the include file, not by what it compiles to. The two plain stages include nothing and are
    // still taken from the cache.
    EXPECT_EQ(touched.compiled, 2u);
    EXPECT_EQ(touched.from_cache, 2u);
    // A different define is a different shader.
    put(dir, "game/shaders/lit.shader_library", LIBRARY);
    HlslCompiler compiler(game, dir / "out/shader_cache");
    std::string changed = LIBRARY;
    // Changes the vertex stage's define only. The pixel stage's bare SCALE stays as it was, so one
    // stage compiles and the other comes from the cache.
    changed.replace(changed.find("SCALE=2"), 7, "SCALE=3");
    std::vector<u8> bytes = bytes_of(changed);
    EXPECT_TRUE(compile_shader_library_source("shaders/lit.shader_library", game, bytes, nullptr, &compiler));
    EXPECT_EQ(compiler.compiled(), 1u);
    EXPECT_NE(bytes, cold.lit);
    // A damaged entry is compiled again, never taken.
    for (const auto &entry : std::filesystem::directory_iterator(dir / "out/shader_cache"))
        std::filesystem::resize_file(entry.path(), 20);
    const Build damaged = build();
    EXPECT_EQ(damaged.compiled, 4u);
    // Equal to the cold build although the include has changed since, because the added line is a
    // comment and leaves the compiled bytes the same.
    EXPECT_EQ(damaged.lit, cold.lit);
}

// The sample's HLSL shaders as a build of the whole game meets them: compiled once, then taken from the cache beside
// the data; a touched include compiles again the shaders that read it, and a broken shader fails the build with no
// data written but the cache.
TEST(HlslStage, TheSamplesShadersCompileOnceIntoTheirData)
{
    test::TempDirectory dir;
    // Works on a copy, since the steps below edit the shaders.
    std::filesystem::copy(SAMPLE_HELLO, dir / "game", std::filesystem::copy_options::recursive);
    const std::vector<std::string> build = {DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "database"};
    // These totals, and the 2 and 8 below, follow from the sample's own shaders; adding a stage
    // there means changing them here.
    const char *const summaries[] = {"shaders: 10 compiled, 0 from the cache", "shaders: 0 compiled, 10 from the cache"};
    for (const char *summary : summaries) {
        const test::RunResult result = test::run_program(build, dir.path());
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.out.find(summary), std::string::npos) << result.out;
    }
    put(dir, "game/shaders/lighting.hlsli", dir.read("game/shaders/lighting.hlsli") + "// touched\n");
    test::RunResult result = test::run_program(build, dir.path());
    EXPECT_NE(result.out.find("shaders: 2 compiled, 8 from the cache"), std::string::npos) << result.out;

    put(dir, "game/shaders/copy.hlsl", dir.read("game/shaders/copy.hlsl") + "float4 broken() { return; }\n");
    // Builds into a new folder with an empty cache of its own. The database folder already holds
    // data from the earlier builds and couldn't show that a failed build writes none.
    result = test::run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "bundles"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("data_tool: shaders/copy.hlsl:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("data_tool: shaders/vulkan.shader_library:"), std::string::npos) << result.err;
    // What did compile is kept for the next build, and nothing else is written.
    for (const auto &entry : std::filesystem::directory_iterator(dir / "bundles"))
        EXPECT_EQ(entry.path().filename(), "shader_cache");
}

} // namespace hlsl_stage_test
} // namespace ironfern::data_tool
