/*
 * Checks the name tables of renderers, shader profiles and platforms, then the registries that the
 * render globals share behind free functions. The table test needs no set-up, while the registry
 * tests run on a fixture and find the globals already initialized and empty when they start. The
 * later ones fill one registry through its setters or loaders and read it back through the
 * matching lookups, with repeated keys among the input. Logged messages are captured and compared
 * where debug states are involved.
 */
#include "render/render_globals.h"
#include "render/texture_atlas_registry.h"

#include "foundation/id_string.h"
#include "render/renderer_names.h"
#include "render_config_fixture.h"

#include <algorithm>

namespace ironfern::render_test {
namespace {

TEST(RendererNamesTest, NameTables)
{
    // Matching is exact in case: "D3D11" gives 0 but "d3d11" gives -1, as do an empty and a null
    // name.
    struct Renderer {
        const char *text;
        i32 index;
    } const renderers[] = {{"D3D11", 0}, {"GL", 1},   {"XB1", 2},     {"XONE", -1}, {"GNM", 3},
                           {"METAL", 4}, {"D3D12", 5}, {"d3d11", -1}, {"", -1},     {nullptr, -1}};
    for (const Renderer &r : renderers)
        EXPECT_EQ(renderer_from_name(r.text), r.index) << (r.text ? r.text : "null");
    // Index 2 is looked up as "XB1" but named "XONE", so feeding renderer_name(2) back into
    // renderer_from_name gives -1.
    EXPECT_STREQ(renderer_name(2), "XONE");
    EXPECT_STREQ(renderer_define(2), "RENDERER_XONE");
    // The count is the first index past the table; it answers null for a name and, for the profile
    // ids below, 0.
    EXPECT_EQ(renderer_name(RENDERER_COUNT), nullptr);

    EXPECT_EQ(shader_model_from_name("D3D_SM_5_0"), 2);
    EXPECT_EQ(shader_model_from_name("d3d_sm_5_0"), -1);
    // Indices do not rise with the version: GLES_2_0 is 7 while GLES_3_0 is 6.
    EXPECT_EQ(shader_model_from_name("GLES_2_0"), 7);
    EXPECT_STREQ(shader_profile_name(6), "GLES_3_0");
    EXPECT_STREQ(shader_profile_define(0), "PROFILE_D3D_SM_3_0");
    EXPECT_EQ(shader_profile_id(2), id("D3D_SM_5_0"));
    EXPECT_EQ(renderer_id(5), id("D3D12"));
    EXPECT_EQ(shader_profile_id(SHADER_PROFILE_COUNT), 0u);

    EXPECT_STREQ(platform_define_name("win32"), "PLATFORM_WIN32");
    EXPECT_STREQ(platform_define_name("linux"), "PLATFORM_LINUX");
    EXPECT_EQ(platform_define_name("win64"), nullptr);
    // The results index the renderer table above: xb1 gets 0 (D3D11) and not 2, ios gets 4
    // (METAL), ps4 gets 3 (GNM). The capital W makes "Win32" unknown, hence -1.
    EXPECT_EQ(default_renderer_of_platform("uwp"), 0);
    EXPECT_EQ(default_renderer_of_platform("xb1"), 0);
    EXPECT_EQ(default_renderer_of_platform("ios"), 4);
    EXPECT_EQ(default_renderer_of_platform("ps4"), 3);
    EXPECT_EQ(default_renderer_of_platform("Win32"), -1);
}

class RenderGlobalsRegistryTest : public RenderGlobalsTest {};

TEST_F(RenderGlobalsRegistryTest, CreatedEmptyAndNested)
{
    EXPECT_TRUE(render_globals_initialized());
    EXPECT_EQ(render_settings().size(), 0u);
    EXPECT_EQ(render_caps().size(), 0u);
    EXPECT_TRUE(render_globals_shader_profiles().empty());
    EXPECT_TRUE(render_globals_shader_pass_flags().names().empty());
    ASSERT_NE(render_globals_texture_atlas_registry(), nullptr);
    EXPECT_EQ(render_globals_texture_atlas_registry()->atlas_count(), 0u);
    EXPECT_TRUE(render_globals_missing_material_is_error());
    // An inner pair leaves the registries alive.
    render_globals_init();
    render_settings().add(id("kept"));
    render_globals_shutdown();
    EXPECT_TRUE(render_settings().has(id("kept")));
}

TEST_F(RenderGlobalsRegistryTest, LoadMergeAndCaps)
{
    Blob a("s = { x = 1 }");
    Blob b("s = { y = 2 }");
    load_render_settings(a["s"]);
    // Merging keeps x and adds y, giving two entries; the load after it replaces the whole set, so
    // y alone remains.
    merge_render_settings(b["s"]);
    EXPECT_EQ(render_settings().size(), 2u);
    load_render_settings(b["s"]);
    EXPECT_EQ(render_settings().size(), 1u);
    EXPECT_FALSE(render_settings().has(id("x")));
    load_render_caps(a["s"]);
    load_render_caps(a["s"]);
    EXPECT_EQ(render_caps().size(), 1u);
}

TEST_F(RenderGlobalsRegistryTest, FallbacksAndMipDropsKeepTheLastValue)
{
    const u32 missing_shader = id("missing_shader");
    EXPECT_EQ(render_globals_fallback_resource(missing_shader), 0u);
    render_globals_set_fallback_resource(missing_shader, id("first"));
    // An unrelated key set between the two writes shows that replacing one entry leaves its
    // neighbour intact.
    render_globals_set_fallback_resource(7, 70);
    render_globals_set_fallback_resource(missing_shader, id("second"));
    EXPECT_EQ(render_globals_fallback_resource(missing_shader), id("second"));
    EXPECT_EQ(render_globals_fallback_resource(7), 70u);

    // Keys go in unsorted and include the largest u32, whose drop is 4294967295 % 7 = 3. Category
    // 3 also starts at 3 before it is overwritten with -2.
    for (u32 category : {5u, 1u, 0xffffffffu, 3u})
        render_globals_set_texture_mip_drop(category, i32(category % 7));
    render_globals_set_texture_mip_drop(3, -2);
    EXPECT_EQ(render_globals_texture_mip_drop(3), -2);
    EXPECT_EQ(render_globals_texture_mip_drop(5), 5);
    EXPECT_EQ(render_globals_texture_mip_drop(0xffffffffu), i32(0xffffffffu % 7));
    // Category 4 was never set, and an unset category reads as no drop.
    EXPECT_EQ(render_globals_texture_mip_drop(4), 0);
}

TEST_F(RenderGlobalsRegistryTest, DebugStates)
{
    render_globals_register_debug_state("debug_draw_lights", "Enable/disable light debug drawing");
    render_globals_register_debug_state("debug_draw_culling", "Enable/disable culling debug drawing");
    render_globals_register_debug_state("debug_draw_light_cluster_rects", "");
    render_globals_set_debug_state(id("debug_draw_lights"), true);
    // Registering a known name again must neither reset its value, still true, nor replace its
    // description.
    render_globals_register_debug_state("debug_draw_lights", "another description");
    EXPECT_TRUE(render_globals_debug_state(id("debug_draw_lights")));
    EXPECT_FALSE(render_globals_debug_state(id("debug_draw_culling")));
    EXPECT_TRUE(messages(LogLevel::Info).empty());

    Array<char> listing(*default_allocator());
    // Text already in the array shows that listing appends and does not clear.
    listing.append_cstring("before\n");
    render_globals_list_debug_states(listing);
    std::string text(listing.data(), listing.size());
    // One line per state, in id order; the first description kept.
    struct Line {
        u32 id;
        std::string text;
    };
    std::vector<Line> lines = {
        {id("debug_draw_lights"), "renderer set `debug_draw_lights` <BOOL>- Enable/disable light debug drawing\n"},
        {id("debug_draw_culling"),
         "renderer set `debug_draw_culling` <BOOL>- Enable/disable culling debug drawing\n"},
        {id("debug_draw_light_cluster_rects"), "renderer set `debug_draw_light_cluster_rects` <BOOL>- \n"},
    };
    // Ids are hashes, so their order cannot be read off the names; the expected lines are sorted
    // the same way.
    std::sort(lines.begin(), lines.end(), [](const Line &a, const Line &b) { return a.id < b.id; });
    std::string expected = "before\n";
    for (const Line &l : lines)
        expected += l.text;
    EXPECT_EQ(text, expected);

    EXPECT_FALSE(render_globals_debug_state(id("debug_draw_nothing")));
    render_globals_set_debug_state(id("debug_draw_nothing"), true);
    // The message repeats the listing, so the 7 characters of "before\n" are cut off. It is
    // expected twice: once for the failed lookup and once for the failed set.
    const std::string message =
        "RenderGlobals: Couldn't find matching debug state! Please use one of the following:\n" +
        expected.substr(7);
    EXPECT_EQ(messages(LogLevel::Info), (std::vector<std::string>{message, message}));
    // The failed set must not have created the state. This lookup comes after the message check
    // because it would log again.
    EXPECT_FALSE(render_globals_debug_state(id("debug_draw_nothing")));
}

} // namespace
} // namespace ironfern::render_test
