// The clustered shading modifier: its settings and buffers, which lights it gathers, the records and shadow records it
// uploads, the lists lights land in, the shader constants and bindings, its place in the resource generators, and what
// it leaves out when the formats run out of room.
#include "clustered_shading_rig.h"
#include "foundation/hash_map.h"
#include "foundation/memory.h"
#include "render/atlased_shadow_mapping.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_set.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <array>

namespace ironfern {
namespace clustered_shading_test {

using test::ClusterRig;
using test::omni_light;
using test::spot_light;

u32 id(const char *name)
{
    return IdString32(name).id;
}

// Copies the value out, so the offset need not be aligned for T. There is no bounds check: tests
// assert the upload's size before they read from it.
template <class T> T at(const std::vector<u8> &bytes, u32 offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

// Buffer creations and releases appear as packets in the resource context, so their kinds, in list
// order, show what was created and released and in which sequence.
std::vector<u32> resource_packet_kinds(const RenderResourceContext &resources)
{
    std::vector<u32> out;
    for (const RenderPacket *p = resources.first_packet(); p; p = p->next)
        out.push_back(p->kind);
    return out;
}

// Per list, the references of every cluster added up.
std::array<u32, CLUSTER_LIST_COUNT> list_totals(const ClusterRig &rig)
{
    // These are references, not lights: one light listed in ten clusters adds ten.
    std::array<u32, CLUSTER_LIST_COUNT> totals{};
    const std::vector<u8> cd = rig.uploaded("cd");
    for (u32 c = 0; c < cd.size() / 8; ++c)
        for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
            totals[l] += rig.entry(cd, c).counts[l];
    return totals;
}

// Checks parsing alone, without a run: first the grid and depth with their defaults and limits,
// then the names, the formats and the created buffers.
TEST(ClusteredShading, SettingsGiveTheGridTheDepthTheNamesAndOneBufferPerContent)
{
    // A width of 0 is raised to 1 and a height of 1000 cut to 256, while the text "many" leaves
    // the default 2. In the last case `buffers` is a single object instead of an array, so its
    // width of 8 is ignored, and the text depth falls back to 10000.
    const struct {
        const char *settings;
        u32 grid[3];
        f32 depth;
    } cases[] = {
        {R"(buffers = [{name = "cd" content = "cluster_data"}])", {2, 2, 2}, 10000.0f},
        {R"(cluster_max_depth = 500 buffers = [{name = "cd" content = "cluster_data" width = 0 height = 1000
            layers = "many"}])",
         {1, 256, 2}, 500.0f},
        {R"(cluster_max_depth = 250.5 buffers = [{name = "cd" content = "cluster_data" width = 32 height = 18
            layers = 32}])",
         {32, 18, 32}, 250.5f},
        {R"(cluster_max_depth = "far" buffers = {name = "cd" content = "cluster_data" width = 8})", {2, 2, 2},
         10000.0f},
    };
    for (const auto &c : cases) {
        ClusterRig rig;
        rig.parse(c.settings);
        const ClusteredShading &m = *rig.modifier;
        EXPECT_EQ(m.type(), u32(MODIFIER_CLUSTERED_SHADING));
        EXPECT_EQ((std::vector<u32>{m.columns, m.rows, m.slices}), std::vector<u32>(c.grid, c.grid + 3)) << c.settings;
        EXPECT_EQ(m.cluster_max_depth, c.depth) << c.settings;
    }

    ClusterRig rig;
    // The extra `more` array declares another cluster_data buffer outside `buffers`. It must be
    // ignored, so cluster_data keeps the name "cd" and just four creations are recorded.
    rig.parse(std::string(test::FOUR_BUFFERS) +
              R"( atlased_shadow_mapping_modifier = "atlas" registry_name = "clustered"
                  more = [{name = "x" content = "cluster_data"}])");
    const ClusteredShading &m = *rig.modifier;
    EXPECT_EQ(m.atlas_name, id("atlas"));
    EXPECT_EQ(m.registry_name, id("clustered"));
    const u32 names[] = {id("cd"), id("li"), id("ld"), id("ls")};
    const u32 formats[] = {BUFFER_R32G32UINT, BUFFER_R16UINT, BUFFER_R32G32B32A32F, BUFFER_R32G32B32A32F};
    // `names` and `formats` follow the order of the modifier's content indices, so a new or moved
    // content needs both tables changed.
    for (u32 c = 0; c < ClusteredShading::CONTENTS; ++c) {
        EXPECT_EQ(m.buffers[c].name, names[c]);
        EXPECT_EQ(m.buffers[c].description.element_format, formats[c]);
        EXPECT_EQ(m.buffers[c].description.updatable, 2u);
        // Parsing creates the buffers without any bytes; their contents arrive with a run that has
        // lights.
        EXPECT_EQ(m.buffers[c].description.size, 0u);
        // The top byte of a handle is its resource type and the low 24 bits its index, where all
        // ones means that none was assigned.
        EXPECT_EQ(m.buffers[c].description.handle >> 24, u32(HANDLE_RAW_BUFFER));
        EXPECT_NE(m.buffers[c].description.handle & 0xffffff, 0xffffffu);
    }
    EXPECT_EQ(resource_packet_kinds(*rig.resources), std::vector<u32>(4, CREATE_RAW_BUFFER));
}

// Follows the packets through parsing and two explicit releases, where a second release of the
// same buffer would show as an additional packet.
TEST(ClusteredShading, BuffersAreReleasedOnceEachAndAContentDeclaredTwiceReleasesItsFirstBuffer)
{
    ClusterRig rig;
    rig.parse(R"(buffers = [{name = "a" content = "light_data"} {name = "b" content = "light_data"}
                            {name = "c" content = "colour_grading"} {content = "light_index"}])");
    const u32 created = CREATE_RAW_BUFFER, released = RELEASE_RAW_BUFFER;
    // In order: "a" is created, then released when "b" claims the same content, then "b" is
    // created. The unknown content of "c" adds nothing, and the unnamed light_index buffer adds
    // the last creation.
    EXPECT_EQ(resource_packet_kinds(*rig.resources), (std::vector<u32>{created, released, created, created}));
    EXPECT_EQ(rig.modifier->buffers[ClusteredShading::LIGHT_DATA].name, id("b"));
    // The light_index buffer has a resource but no name: nothing can bind it, and nothing releases it twice.
    rig.modifier->release_buffers(rig.resources);
    // The two calls together may add a single release packet, so the first call has to leave the
    // modifier in a state where the second finds nothing to do.
    rig.modifier->release_buffers(rig.resources);
    EXPECT_EQ(resource_packet_kinds(*rig.resources),
              (std::vector<u32>{created, released, created, created, released}));
}

// A run that gathers no light must still write cs_active as 0, so that shaders do not go by
// cluster lists from an earlier run, yet it uploads nothing and sets none of the grid constants.
TEST(ClusteredShading, WithoutVisibleLightsOnlyCsActiveIsWritten)
{
    ClusterRig rig;
    rig.parse(test::FOUR_BUFFERS);
    // The light is listed by the world but has no intensity, so this covers a list whose lights
    // are all rejected rather than an empty list.
    rig.add(omni_light(4), {0, 10, 0}).description.intensity = 0;
    rig.run();
    EXPECT_EQ(rig.update_count(), 0u);
    const void *active = rig.variables.find_value(SHADER_VARIABLE_BOOLEAN, id("cs_active"));
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(*static_cast<const u32 *>(active), 0u);
    // A negative result from find() means that the variable was never set.
    EXPECT_LT(rig.variables.find(SHADER_VARIABLE_VECTOR4, id("cs_cluster_sizes")), 0);

    // The buffers keep what the last run with lights gave them.
    rig.lights.back()->description.intensity = 1;
    rig.run();
    // The first run recorded no updates, so all four come from this one, one for each declared
    // buffer.
    EXPECT_EQ(rig.update_count(), 4u);
    EXPECT_EQ(*static_cast<const u32 *>(rig.variables.find_value(SHADER_VARIABLE_BOOLEAN, id("cs_active"))), 1u);
}

// Each case changes one property of a light that would otherwise be gathered, so a wrong result
// points at one condition. The two accepted edge cases are a falloff that starts where it ends and
// a light that casts shadows without an atlas.
TEST(ClusteredShading, OnlyPlainLiveOmniAndSpotLightsAreGathered)
{
    ClusterRig rig;
    rig.parse(test::FOUR_BUFFERS);
    // Only the address is used, to give a light a non-null material; nothing may read through the
    // pointer.
    u32 dummy_material = 0;
    const struct {
        const char *what;
        LightDescription light;
        bool gathered;
    } cases[] = {
        {"omni", omni_light(4), true},
        {"spot", spot_light(4, 1.0f), true},
        {"box", [] { LightDescription d = omni_light(4); d.type = LIGHT_TYPE_BOX; return d; }(), false},
        {"directional", [] { LightDescription d = omni_light(4); d.type = LIGHT_TYPE_DIRECTIONAL; return d; }(), false},
        {"material", omni_light(4), false},
        {"disabled", [] { LightDescription d = omni_light(4); d.flags = LIGHT_DISABLED; return d; }(), false},
        {"baked", [] { LightDescription d = omni_light(4); d.flags = LIGHT_BAKED; return d; }(), false},
        {"dark", [] { LightDescription d = omni_light(4); d.intensity = 0; return d; }(), false},
        {"black", [] { LightDescription d = omni_light(4); d.color[0] = d.color[1] = d.color[2] = 0; return d; }(),
         false},
        {"inverted", [] { LightDescription d = omni_light(3); d.falloff_start = 5; return d; }(), false},
        {"no reach", omni_light(0), false},
        {"falloff start = end", [] { LightDescription d = omni_light(3); d.falloff_start = 3; return d; }(), true},
        {"casts shadows", [] { LightDescription d = spot_light(6, 0.5f); d.flags = LIGHT_CASTS_SHADOWS; return d; }(),
         true},
    };
    // The positions of the accepted lights in the visible list, which equal the case numbers
    // because every case adds one light: 0, 1, 11 and 12.
    std::vector<u32> expected;
    for (u32 i = 0; i < std::size(cases); ++i) {
        RenderLight &light = rig.add(cases[i].light, {0, 10, 0});
        if (std::string(cases[i].what) == "material")
            light.material = reinterpret_cast<RenderMaterial *>(&dummy_material);
        if (cases[i].gathered)
            expected.push_back(i);
    }
    // A null entry in the visible list has to be skipped, not followed.
    rig.world.visible_lights.push_back(nullptr);
    rig.run();
    EXPECT_EQ(std::vector<u32>(rig.modifier->light_indices.begin(), rig.modifier->light_indices.end()), expected);
    ASSERT_EQ(rig.modifier->lights.size(), expected.size());
    // `lights` and `light_indices` run in parallel: entry i of one is the light whose visible
    // position is entry i of the other.
    for (u32 i = 0; i < expected.size(); ++i)
        EXPECT_EQ(rig.modifier->lights[i], rig.lights[expected[i]].get());
    EXPECT_EQ(rig.uploaded("ld").size(), 64 * expected.size());
    // Room for six shadow records of 80 bytes is uploaded per light, even for spot lights and
    // without an atlas, so the size depends on the number of lights alone: 4 × 480 = 1920 bytes
    // here.
    EXPECT_EQ(rig.uploaded("ls").size(), 480 * expected.size());
    EXPECT_EQ(rig.uploaded("cd").size(), 16u * 9 * 24 * 8);
}

// Pins the 64-byte layout of a light record byte for byte, once for an omni light and once for a
// spot light, because the two use bytes 48 to 59 differently.
TEST(ClusteredShading, LightRecordsCarryPoseColourFalloffAndSpotTerms)
{
    ClusterRig rig;
    rig.parse(test::FOUR_BUFFERS);
    LightDescription omni = omni_light(6);
    omni.color[0] = 0.5f;
    omni.color[1] = 0.25f;
    omni.color[2] = 2.0f;
    omni.intensity = 4;
    omni.falloff_start = 6; // start = end: the inverse range stays finite
    omni.slot = 9;
    rig.add(omni, {1, 20, 2});
    LightDescription spot = spot_light(8, 1.2f);
    spot.spot_angle_start = 0.6f;
    spot.falloff_start = 2;
    rig.add(spot, {-3, 15, 1}, {0, 0.6f, -0.8f});
    rig.run();
    const std::vector<u8> ld = rig.uploaded("ld");
    ASSERT_EQ(ld.size(), 128u);
    // The forward axis is spread over the last float of each group of four: indices 3, 7 and 11.
    // Colour is multiplied by intensity, 0.5 × 4 = 2. Index 8 is the falloff start and index 9 the
    // inverse of the falloff's length, held at 10000 when that length is 0.
    const f32 omni_floats[] = {1, 20, 2, 0, 2, 1, 8, 1, 6, 10000, 1, 0};
    for (u32 k = 0; k < 12; ++k)
        EXPECT_FLOAT_EQ(at<f32>(ld, 4 * k), omni_floats[k]) << k;
    // An omni light keeps six 16-bit shadow record indices here, one per cube face, with -1 for a
    // face without a shadow. Its slot follows at byte 60.
    for (u32 face = 0; face < 6; ++face)
        EXPECT_EQ(at<i16>(ld, 48 + 2 * face), -1);
    EXPECT_EQ(at<i16>(ld, 60), 9);
    EXPECT_EQ(at<i16>(ld, 62), -1);

    // The record uses half angles, 0.3 and 0.6 for full angles of 0.6 and 1.2. The scale is about
    // 7.69 and the offset about -6.35, so cos(angle) × scale + offset is 1 at the inner cone and 0
    // at the outer one.
    const f32 scale = 1.0f / (std::cos(0.3f) - std::cos(0.6f));
    const f32 spot_floats[] = {-3, 15, 1, 0, 1, 1, 1, 0.6f, 2, 1.0f / 6, 1, -0.8f, scale, -scale * std::cos(0.6f)};
    // The tolerance is relative plus a small absolute part, without which the entries expected to
    // be 0 would have to match exactly.
    for (u32 k = 0; k < 14; ++k)
        EXPECT_NEAR(at<f32>(ld, 64 + 4 * k), spot_floats[k], 1e-5f * std::fabs(spot_floats[k]) + 1e-6f) << k;
    EXPECT_EQ(at<u32>(ld, 64 + 56), 0u);
    // This light was given no slot of its own, and 255 is what its record then carries.
    EXPECT_EQ(at<i16>(ld, 64 + 60), 255);
    EXPECT_EQ(at<i16>(ld, 64 + 62), -1);
}

// An atlas of three lights in visible order: a spot light, an omni light and an omni light with slot 7.
struct ThreeLightAtlas {
    // The spot light owns view 0, the omni light views 1 to 6 and the slotted light views 7 to 12.
    // Each matrix and bias carries its view's number, so a test can tell from an uploaded record
    // which view it came from.
    ThreeLightAtlas()
    {
        for (u32 v = 0; v < 13; ++v) {
            views[v].world_to_atlas = Matrix4x4::identity();
            views[v].world_to_atlas.m[3] = f32(v);
            views[v].depth_bias = 0.5f + f32(v);
            views[v].active = v != 1 && v != 2; // the middle light's faces 0 and 1
        }
        atlas.width = 4096;
        atlas.height = 2048;
        // The atlas points into this object's own arrays: changes to them made after construction
        // reach the modifier, and the object must live until the run is over.
        atlas.first_view = first_view;
        atlas.first_view_count = 3;
        atlas.views = views;
        atlas.view_count = 13;
    }
    u32 first_view[3] = {0, 1, 7};
    ShadowView views[13] = {};
    ClusterAtlas atlas;
};

// Runs the same three shadow casters under several settings, with and without an atlas, and checks
// both the indices in the light records and the lists the lights land in.
TEST(ClusteredShading, ShadowRecordsFollowTheAtlasTheSettingsAndTheLightsSlot)
{
    // An explicit false for forward lights wins over a true for deferred ones; with the forward
    // setting absent, the deferred one decides. A 1 in place of a boolean must not turn shadows
    // off. Without an atlas the settings make no difference.
    const struct {
        const char *settings;
        bool with_atlas;
        bool shadows;
    } cases[] = {
        {"forward_local_lights_cast_shadows = true", true, true},
        {"deferred_local_lights_cast_shadows = true", true, true},
        {"forward_local_lights_cast_shadows = false deferred_local_lights_cast_shadows = true", true, false},
        {"forward_local_lights_cast_shadows = 1 deferred_local_lights_cast_shadows = true", true, true},
        {"", true, false},
        {"forward_local_lights_cast_shadows = true", false, false},
    };
    for (const auto &c : cases) {
        ClusterRig rig;
        // Loaded once the rig's constructor has set up the render globals, and ahead of parsing
        // and running, so that the whole case sees its own settings.
        test::RenderConfigBlob settings(std::string("s = {") + c.settings + "}");
        load_render_settings(settings["s"]);
        rig.parse(test::FOUR_BUFFERS);
        LightDescription spot = spot_light(8, 1.0f);
        spot.flags = LIGHT_CASTS_SHADOWS;
        LightDescription omni = omni_light(3);
        omni.flags = LIGHT_CASTS_SHADOWS;
        LightDescription slotted = omni;
        slotted.slot = 7;
        rig.add(spot, {0, 5, 0});
        rig.add(omni, {2, 12, 0});
        rig.add(slotted, {-2, 12, 0});
        ThreeLightAtlas a;
        rig.run(c.with_atlas ? &a.atlas : nullptr);
        SCOPED_TRACE(c.settings);

        const std::vector<u8> ld = rig.uploaded("ld"), ls = rig.uploaded("ls");
        ASSERT_EQ(ld.size(), 3u * 64);
        ASSERT_EQ(ls.size(), 3u * 480);
        const std::vector<i16> none(6, -1);
        std::vector<i16> omni_faces(6), slotted_faces(6);
        // Light records are 64 bytes and the face indices start at byte 48, so these are the faces
        // of records 1 and 2.
        std::memcpy(omni_faces.data(), ld.data() + 64 + 48, 12);
        std::memcpy(slotted_faces.data(), ld.data() + 128 + 48, 12);
        const std::array<u32, CLUSTER_LIST_COUNT> totals = list_totals(rig);
        EXPECT_GT(totals[CLUSTER_LIST_OMNI_WITH_SLOT], 0u); // shadowed or not
        if (!c.shadows) {
            EXPECT_EQ(at<i16>(ld, 62), -1);
            EXPECT_EQ(omni_faces, none);
            EXPECT_EQ(slotted_faces, none);
            EXPECT_GT(totals[CLUSTER_LIST_SPOT], 0u);
            EXPECT_GT(totals[CLUSTER_LIST_OMNI], 0u);
            EXPECT_EQ(totals[CLUSTER_LIST_SPOT_SHADOWED] + totals[CLUSTER_LIST_OMNI_SHADOWED], 0u);
            continue;
        }
        EXPECT_EQ(at<i16>(ld, 62), 0);
        // Shadow records are numbered without gaps over the active views. The spot light takes
        // record 0; the omni light's faces 0 and 1 are inactive and get -1, so its faces 2 to 5
        // take records 1 to 4, and the slotted light goes on from 5.
        EXPECT_EQ(omni_faces, (std::vector<i16>{-1, -1, 1, 2, 3, 4}));
        EXPECT_EQ(slotted_faces, (std::vector<i16>{5, 6, 7, 8, 9, 10}));
        // The slotted light counts in the with-slot list whether shadowed or not, so with shadows
        // on, neither unshadowed list may hold anything.
        EXPECT_EQ(totals[CLUSTER_LIST_SPOT] + totals[CLUSTER_LIST_OMNI], 0u);
        EXPECT_GT(totals[CLUSTER_LIST_SPOT_SHADOWED], 0u);
        EXPECT_GT(totals[CLUSTER_LIST_OMNI_SHADOWED], 0u);
        // Record r holds the matrix and bias of the view it came from.
        const u32 view_of_record[] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // A shadow record is 80 bytes: the matrix in its stored order, which puts m[3] at byte 12,
        // then the depth bias at byte 64. The eleven records fill 880 of the 1440 uploaded bytes.
        for (u32 r = 0; r < std::size(view_of_record); ++r) {
            EXPECT_EQ(at<f32>(ls, 80 * r + 12), f32(view_of_record[r])) << r;
            EXPECT_EQ(at<f32>(ls, 80 * r + 64), 0.5f + f32(view_of_record[r])) << r;
        }
        const f32 *size =
            static_cast<const f32 *>(rig.variables.find_value(SHADER_VARIABLE_VECTOR4, id("cs_shadow_atlas_size")));
        ASSERT_NE(size, nullptr);
        EXPECT_EQ(std::vector<f32>(size, size + 4), (std::vector<f32>{4096, 2048, 0, 0}));
    }
}

// The view count has to bound every lookup on its own, as a light's first view may lie so close to
// the end that its later faces have no view.
TEST(ClusteredShading, AnAtlasThatSaysTooLittleGivesNoShadowInsteadOfAStrayRead)
{
    ClusterRig rig;
    test::RenderConfigBlob settings("s = {forward_local_lights_cast_shadows = true}");
    load_render_settings(settings["s"]);
    rig.parse(test::FOUR_BUFFERS);
    LightDescription omni = omni_light(3);
    omni.flags = LIGHT_CASTS_SHADOWS;
    rig.add(omni, {0, 10, 0});
    rig.add(omni, {0, 12, 0});
    ThreeLightAtlas a;
    a.first_view[1] = 10; // its six views would run past the thirteen
    a.atlas.first_view_count = 2;
    a.atlas.view_count = 13;
    a.views[12].active = false;
    rig.run(&a.atlas);
    const std::vector<u8> ld = rig.uploaded("ld");
    ASSERT_EQ(ld.size(), 128u);
    // The first light uses views 0 to 5. Views 1 and 2 are inactive, so faces 0, 3, 4 and 5 take
    // records 0 to 3.
    EXPECT_EQ(at<i16>(ld, 48), 0);
    EXPECT_EQ(at<i16>(ld, 50), -1);
    const std::vector<i16> second{at<i16>(ld, 112), at<i16>(ld, 114), at<i16>(ld, 116), at<i16>(ld, 118)};
    // The second light's faces start at view 10. Views 10 and 11 take records 4 and 5, view 12 is
    // switched off, and view 13 lies past the end; both of the latter give -1.
    EXPECT_EQ(second, (std::vector<i16>{4, 5, -1, -1}));
}

// Checks the values with which a shader turns a pixel and a depth into a cluster index, and that
// each buffer is bound under its configured name.
TEST(ClusteredShading, ConstantsDescribeTheGridAndBindTheBuffers)
{
    ClusterRig rig;
    rig.parse(std::string(test::FOUR_BUFFERS) + " cluster_max_depth = 100 registry_name = \"clustered\"");
    rig.add(omni_light(4), {0, 10, 0});
    rig.run();
    const ShaderVariableBlock &v = rig.variables;
    auto vec = [&](u32 type, const char *name, u32 n) {
        const f32 *p = static_cast<const f32 *>(v.find_value(type, id(name)));
        // A variable that was not set gives an empty vector, so the comparison fails with a
        // message instead of reading through null.
        return p ? std::vector<f32>(p, p + n) : std::vector<f32>{};
    };
    // Factors from pixels to tiles and from depth to slices: pixel column 800 × 0.01 is tile 8,
    // and depth 50 × 0.24 is slice 12.
    EXPECT_EQ(vec(SHADER_VARIABLE_VECTOR4, "cs_cluster_size_in_pixels", 4),
              (std::vector<f32>{16.0f / 1600, 9.0f / 900, 24.0f / 100, 0}));
    EXPECT_EQ(vec(SHADER_VARIABLE_VECTOR2, "cs_cluster_max_depth_inv_max_depth", 2), (std::vector<f32>{100, 0.01f}));
    // The strides of the cluster index, columns and columns × rows. Tile 3, row 2, slice 1 is
    // cluster 3 + 2 × 16 + 144 = 179.
    EXPECT_EQ(vec(SHADER_VARIABLE_VECTOR4, "cs_cluster_sizes", 4), (std::vector<f32>{16, 144, 0, 0}));
    EXPECT_EQ(vec(SHADER_VARIABLE_VECTOR4, "cs_shadow_atlas_size", 4), (std::vector<f32>{0, 0, 0, 0}));
    const std::vector<f32> view_proj = vec(SHADER_VARIABLE_MATRIX4X4, "cs_camera_view_proj", 16);
    ASSERT_EQ(view_proj.size(), 16u);
    // The shader matrix is the transpose of the engine's, hence the swapped indices on the left.
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(view_proj[4 * c + r], rig.camera.projection.m[4 * r + c]); // view is the identity
    for (const ClusterBuffer &b : rig.modifier->buffers) {
        const i32 slot = v.find_resource(b.name);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(v.resources()[u32(slot)].handle, b.description.handle);
    }
    // parse() is given no registry, so it is the run that enters the modifier under its registry
    // name. The entry is the modifier's own address and does not keep it alive.
    ASSERT_TRUE(rig.registry.has(id("clustered")));
    EXPECT_EQ(rig.registry.value(rig.registry.find(id("clustered"))), rig.modifier.get());
}

// With light_data and light_shadow_matrices undeclared, the run must still build and upload the
// cluster lists, and must not bind an unassigned handle in place of the two absent buffers.
TEST(ClusteredShading, AContentTheConfigurationLeavesOutIsNeitherUpdatedNorBound)
{
    ClusterRig rig;
    rig.parse(R"(buffers = [{name = "cd" content = "cluster_data" width = 16 height = 9 layers = 24}
                            {name = "li" content = "light_index"}])");
    rig.add(omni_light(4), {0, 10, 0});
    rig.add(spot_light(6, 1), {0, 10, 0});
    rig.run();
    EXPECT_EQ(rig.update_count(), 2u);
    EXPECT_FALSE(rig.uploaded("li").empty());
    EXPECT_EQ(rig.variables.resources().size(), 2u);
    for (const ShaderResourceEntry &e : rig.variables.resources())
        EXPECT_NE(e.handle & 0xffffff, 0xffffffu);
}

// Whatever the modifier keeps between runs for spot lights must not depend on a projection that
// has since changed.
TEST(ClusteredShading, SpotLightsFollowAChangeOfProjectionBetweenRuns)
{
    // The second run of one modifier, after the field of view changed, lists what a fresh one lists.
    ClusterRig kept, fresh;
    for (ClusterRig *rig : {&kept, &fresh}) {
        rig->parse(test::FOUR_BUFFERS);
        rig->add(spot_light(12, 0.8f), {6, 8, 1}, {0.2f, 0.9f, 0.387298f});
    }
    kept.run();
    // clusters() decodes the latest upload, so the first run's lists have to be copied before the
    // second run.
    const std::vector<std::vector<u32>> before = kept.clusters();
    kept.render_context.reset();
    kept.look(0.5f, 1000.0f, 0.6f, 16.0f / 9.0f, 1600, 900);
    fresh.look(0.5f, 1000.0f, 0.6f, 16.0f / 9.0f, 1600, 900);
    kept.run();
    fresh.run();
    // Shows that the narrower view really moves the light to other clusters; otherwise the
    // comparison with the fresh modifier would pass even with outdated state.
    EXPECT_NE(kept.clusters(), before);
    EXPECT_EQ(kept.clusters(), fresh.clusters());
}

// Builds the modifier from its type name through a generator set instead of by hand, then takes it
// through parsing, running and clearing.
TEST(ClusteredShading, IsTheTypeEightOfResourceGenerators)
{
    render_globals_init();
    test::TestAllocator backing{"generators"};
    TaggedHeap heap{backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    // The heap is set before the resource context is created, in the same order as in ClusterRig.
    device.set_tagged_heap(&heap);
    RenderResourceContext *resources = device.new_resource_context();
    test::RenderConfigBlob config(std::string("g = {g = {modifiers = [{type = \"clustered_shading\" ") +
                                  test::FOUR_BUFFERS + "}]}}");
    ResourceGeneratorSet set(*default_allocator());
    ModifierParseArgs args;
    args.resource_context = resources;
    set.parse(config["g"], args);
    ResourceGenerator *g = set.find(id("g"));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->modifiers().size(), 1u);
    ASSERT_EQ(g->modifiers()[0]->type(), u32(MODIFIER_CLUSTERED_SHADING));
    // A width of 16 instead of the default 2 shows that the generator passed the modifier's own
    // settings on to it.
    EXPECT_EQ(static_cast<ClusteredShading *>(g->modifiers()[0])->columns, 16u);

    // Run through the generator: with a world and a camera, cs_active is written.
    RenderContext render_context(*default_allocator());
    Array<RenderContext *> contexts(*default_allocator());
    contexts.push_back(&render_context);
    RenderWorld world(nullptr, nullptr, nullptr);
    RenderCamera camera;
    ShaderVariableBlock variables(*default_allocator());
    ResourceGeneratorContext context;
    context.render_contexts = &contexts;
    context.render_world = &world;
    context.camera = &camera;
    context.variables = &variables;
    set.run(id("g"), 0, context);
    // The world has no lights, so cs_active is the one thing the run is sure to write, and its
    // presence proves that the modifier ran.
    EXPECT_GE(variables.find(SHADER_VARIABLE_BOOLEAN, id("cs_active")), 0);

    // Clearing records the buffer releases in the resource context, so it has to happen before
    // that context is read here and released further down.
    set.clear({resources, nullptr, nullptr});
    const std::vector<u32> kinds = resource_packet_kinds(*resources);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(RELEASE_RAW_BUFFER)), 4);
    device.release_resource_context(resources);
    render_globals_shutdown();
}

// Drives three limits: the 8-bit count of a list in a cluster, the 16-bit range of references, and
// the number of lights. Whatever is over a limit is dropped, with one warning for a run however
// many limits it hits.
TEST(ClusteredShading, WhatTheFormatsCannotHoldIsLeftOutWithOneWarningPerRun)
{
    // 300 lights on one block, one light over 70,000 clusters, then 20,000 lights: every write stays inside its
    // buffer (ASan), counts never wrap.
    ClusterRig rig;
    rig.parse(R"(cluster_max_depth = 100 buffers = [
        {name = "cd" content = "cluster_data" width = 64 height = 36 layers = 32}
        {name = "li" content = "light_index"} {name = "ld" content = "light_data"}
        {name = "ls" content = "light_shadow_matrices"}])");
    // The centres lie within 0.06 × 0.04 units at depth 30, so hundreds of lights share a cluster.
    // A count of 300 kept in 8 bits would wrap to 44.
    for (u32 i = 0; i < 300; ++i)
        rig.add(omni_light(0.05f), {0.01f * f32(i % 7), 30, 0.01f * f32(i % 5)});
    // The grid has 64 × 36 × 32 = 73728 clusters, so this light alone asks for more references
    // than a 16-bit offset can reach.
    rig.add(omni_light(500), {0, 0, 0}); // the camera inside: every cluster of every slice
    {
        // The capture is limited to this block, so the second run's warnings are counted by a
        // capture of their own.
        test::LogLines log;
        rig.run();
        EXPECT_EQ(log.warnings.size(), 1u);
        if (!log.warnings.empty()) {
            EXPECT_NE(log.warnings[0].find("past 255"), std::string::npos) << log.warnings[0];
            EXPECT_NE(log.warnings[0].find("past 65535"), std::string::npos) << log.warnings[0];
        }
    }
    const std::vector<u8> cd = rig.uploaded("cd"), li = rig.uploaded("li");
    ASSERT_EQ(cd.size(), 64u * 36 * 32 * 8);
    EXPECT_EQ(li.size(), 2u * CLUSTER_MAX_REFERENCES);
    u32 most = 0;
    for (u32 c = 0; c < 64 * 36 * 32; ++c) {
        const test::ClusterEntry e = rig.entry(cd, c);
        u32 total = 0;
        for (u32 n : e.counts)
            total += n;
        // Each cluster's lists must end within the uploaded references, including clusters whose
        // lights were dropped because the room had run out.
        EXPECT_LE(e.offset + total, CLUSTER_MAX_REFERENCES);
        most = std::max(most, e.counts[CLUSTER_LIST_OMNI]);
    }
    // Exactly 255 shows that the fullest list was filled to the limit, neither wrapped nor cut
    // short earlier.
    EXPECT_EQ(most, 255u);

    // Together with the 301 lights above this makes 20,000. At four elements per light the last
    // would need reference 79996, which does not fit in 16 bits.
    for (u32 i = 0; i < 20000 - 301; ++i)
        rig.add(omni_light(0.5f), {f32(i % 41) - 20, 5 + f32(i % 83), f32(i % 29) - 14});
    test::LogLines log;
    rig.run();
    // The second run warns again, so the warning is held to one per run and not to one per
    // modifier.
    EXPECT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(rig.modifier->lights.size(), ClusteredShading::MAX_LIGHTS);
    EXPECT_EQ(rig.uploaded("ld").size(), 64u * ClusteredShading::MAX_LIGHTS);
    for (const std::vector<u32> &cluster : rig.clusters())
        for (u32 light : cluster)
            ASSERT_LT(light, ClusteredShading::MAX_LIGHTS);
}

// The atlas is the atlased shadow modifier registered under the name; anything else there, or nothing, offers none.
TEST(ClusteredShading, TheAtlasIsTheAtlasedShadowModifierUnderItsName)
{
    Allocator &allocator = *default_allocator();
    AtlasedShadowMapping shadows(allocator);
    // A modifier of another type under a valid name: the type has to be checked before the entry
    // is treated as a shadow modifier.
    Modifier other(MODIFIER_FULLSCREEN_PASS);
    HashMap<u32, Modifier *> registry(allocator);
    registry.get_or_insert(1) = &shadows;
    registry.get_or_insert(2) = &other;
    ResourceGeneratorContext context;
    ClusterAtlas atlas;
    EXPECT_FALSE(find_cluster_atlas(context, 1, atlas)) << "no registry";
    context.modifier_registry = &registry;
    ASSERT_TRUE(find_cluster_atlas(context, 1, atlas));
    // The atlas borrows the shadow modifier's arrays instead of copying them, so it must not be
    // used after that modifier is gone or its arrays have been reallocated.
    EXPECT_EQ(atlas.views, shadows.views().data());
    EXPECT_EQ(atlas.first_view, shadows.first_view().data());
    EXPECT_EQ(atlas.view_count, shadows.views().size());
    // `atlas` still holds the values of the successful lookup, so the return value is what tells a
    // caller whether to use it.
    EXPECT_FALSE(find_cluster_atlas(context, 2, atlas)) << "another kind of modifier";
    EXPECT_FALSE(find_cluster_atlas(context, 3, atlas)) << "nothing under the name";
}

} // namespace clustered_shading_test
} // namespace ironfern
