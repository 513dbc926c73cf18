// Level-of-detail objects on both sides of the thread boundary: the game side's messages and when it posts none,
// the render side built from a description and the unit's meshes, linking, the choice of steps by screen size
// (against an independent projection of the cube's corners) or by a forced step, and the render world's LOD branch
// (culling sets joined, visibility and bounds messages, destruction).
#include "render/lod_object.h"

#include "foundation/static_allocator.h"
#include "foundation/threading_fixture.h"
#include "recording_render_device.h"
#include "render/mesh_object.h"
#include "render/render_data_commands.h"
#include "render/render_lod_object.h"
#include "render/render_mesh_object.h"
#include "render/render_object_lookup.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "render/unit_templates.h"
#include "scene/scene_graph.h"
#include "support/log_lines.h"
#include "support/state_reflection_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ironfern {
namespace lod_object_test {

using test::DecodedMessage;

// Gives a float's bit pattern, so float arguments can be compared exactly with the raw words of a
// message; bits(-4) is 0xC0800000. The copy avoids reading a float through an integer pointer.
u32 bits(f32 v)
{
    u32 w;
    std::memcpy(&w, &v, 4);
    return w;
}

// Dense index = handle + 100; handle 99 names nothing.
class OffsetLookup final : public RenderObjectLookup {
public:
    // Knows a single object, the graph, and gives null for any other handle, so linking can be
    // tested without a render world.
    RenderObject *object_by_handle(u32 handle) const override { return handle == graph_handle ? graph : nullptr; }
    // The offset makes an index differ from its handle, so a reference that linking failed to
    // convert is visible: handle 10 has to become 110.
    u32 index_by_handle(u32 handle) const override { return handle == 99 ? NO_INDEX : handle + 100; }
    u32 graph_handle = 0xffffffffu;
    RenderObject *graph = nullptr;
};

// A view-projection whose y column is (0, a, 0, 0) and whose w column gives every corner w + 0.0001 == 1 exactly,
// so that an object of radius 1 at the origin has screen size a.
Matrix4x4 exact_projection(f32 a)
{
    // Starts from all zeros, so x, z and the rest of the w column add nothing. The corners at y =
    // 1 and y = -1 land on a and -a, and half that span is a.
    Matrix4x4 vp{};
    vp.m[5] = a;
    vp.m[15] = 1.0f - 0.0001f;
    return vp;
}

// Holds a render world, the stream now being filled, and storage that keeps descriptions and
// meshes alive for the whole test. A test opens a stream, calls setters on objects linked to slot,
// and passes that stream to apply.
class LODObjectTest : public test::ThreadingTest {
protected:
    LODObjectTest() { world.proxy = &proxy; }
    // Streams are released here, while frame_memory, which was passed to each acquire, is still
    // alive.
    ~LODObjectTest() override
    {
        for (StateReflectionStream *s : lent)
            world.release_state_stream(s);
    }

    // Also redirects slot, so objects linked to it post into the new stream. It must be called
    // before the setters whose messages belong to that frame.
    StateReflectionStream &stream()
    {
        StateReflectionStream *s = world.acquire_state_stream(frame++, &frame_memory);
        lent.push_back(s);
        slot = s;
        return *s;
    }
    // Applies a stream without opening another. Until stream() is called again, slot still points
    // at the one just applied.
    void apply(StateReflectionStream &s) { world.update(0, 0, &s, nullptr, nullptr, device, nullptr, 0, commands, false); }

    // A description of steps {upper, lower, mesh indices}, flags and radius 1 around the origin.
    LODDescription &description(std::vector<std::tuple<f32, f32, std::vector<u32>>> steps, u32 flags = 0x1)
    {
        // Each description is allocated on its own, so references returned earlier stay valid when
        // the vector grows.
        descriptions.push_back(std::make_unique<LODDescription>(m_locked));
        LODDescription &d = *descriptions.back();
        d.name = 0x51;
        // Node 1 is used, so a graph attached to such an object needs at least two nodes.
        d.node = 1;
        d.culling_flags = flags;
        // The order is min x, y, z, then max x, y, z, then the radius. The different extents per
        // axis let a mixed-up component show.
        const f32 volume[7] = {-1, -2, -3, 1, 2, 3, 1};
        std::memcpy(d.bounding_volume, volume, sizeof volume);
        d.steps.resize(u32(steps.size()));
        for (u32 i = 0; i < steps.size(); ++i) {
            d.steps[i].upper_bound = std::get<0>(steps[i]);
            d.steps[i].lower_bound = std::get<1>(steps[i]);
            for (u32 m : std::get<2>(steps[i]))
                d.steps[i].meshes.push_back(m);
        }
        return d;
    }

    // Unit meshes with the given handles (-1: no render side).
    Array<MeshObject *> &unit_meshes(std::vector<i32> handles)
    {
        // Every call appends to the same list and returns all of it, so mesh indices in a
        // description count from the first mesh the test made.
        for (i32 h : handles) {
            meshes.push_back(std::make_unique<MeshObject>(m_locked));
            meshes.back()->handle = h;
            mesh_list.push_back(meshes.back().get());
        }
        return mesh_list;
    }

    // Copies the result into a std::vector so that it can be compared with a literal list, order
    // and repeats included.
    std::vector<u32> select(const RenderLODObject &r, const Matrix4x4 &vp, f32 k)
    {
        Array<u32> out(m_locked);
        r.select_meshes(vp, out, k);
        return std::vector<u32>(out.begin(), out.end());
    }

    RenderWorldProxy proxy;
    RenderWorld world{nullptr, nullptr, nullptr};
    StaticAllocator frame_memory{"frame", m_locked, 0x10000, 1};
    std::vector<StateReflectionStream *> lent;
    // Objects hold the address of this pointer, so redirecting it moves all of them to the next
    // frame's stream at once.
    StateReflectionStream *slot = nullptr;
    u32 frame = 0;
    test::RecordingRenderDevice device;
    RenderDataCommands commands;
    std::vector<std::unique_ptr<LODDescription>> descriptions;
    std::vector<std::unique_ptr<MeshObject>> meshes;
    Array<MeshObject *> mesh_list{m_locked};
};

// --- Game side ----------------------------------------------------------------------------------------------------

TEST_F(LODObjectTest, EachSetterPostsItsMessageToItsListAndNothingWithoutAStream)
{
    StateReflectionStream &s = stream();
    // Three steps make 2 the last valid static select, so the select case below is posted
    // unchanged.
    LODObject lod(description({{1, 0, {}}, {0.5f, 0, {}}, {0.1f, 0, {}}}, 0x13));
    lod.handle = 20;
    lod.stream_link = &slot;
    SceneGraph graph(2, m_locked);
    graph.render_handle = 7;
    struct Case {
        const char *name;
        void (*operation)(LODObject &, const SceneGraph &);
        u32 sub_operation;
        // Visibility is expected on the create list, while the other setters post to update list
        // 0.
        const char *list;
        u32 size;
        std::vector<std::pair<u32, u32>> words; // offset, value
    };
    const Case cases[] = {
        {"hide", [](LODObject &o, const SceneGraph &) { o.set_visibility(0); }, 0, "create", 40, {{32, 0x13}, {36, 0}}},
        {"show", [](LODObject &o, const SceneGraph &) { o.set_visibility(1); }, 0, "create", 40, {{32, 0x13}, {36, 1}}},
        {"select", [](LODObject &o, const SceneGraph &) { o.set_static_select(2); }, 1, "update 0", 36, {{32, 2}}},
        {"select none", [](LODObject &o, const SceneGraph &) { o.set_static_select(-1); }, 1, "update 0", 36,
         {{32, 0xffffffffu}}},
        {"bounds",
         [](LODObject &o, const SceneGraph &) {
             // The seven floats fill bytes 32 to 59 of a 60-byte message: min from 32, max from
             // 44, radius at 56. The words checked are the ends of each corner and the radius.
             o.set_bounding_volume({-4, -5, -6}, {4, 5, 6}, 9);
         },
         2, "update 0", 60, {{32, bits(-4)}, {40, bits(-6)}, {44, bits(4)}, {52, bits(6)}, {56, bits(9)}}},
        {"node", [](LODObject &o, const SceneGraph &g) { o.set_orientation_node(g, 1); }, 3, "update 0", 40,
         {{32, 7}, {36, 1}}},
    };
    for (const Case &c : cases) {
        // Each case starts from an emptied stream, so exactly one decoded message can be expected.
        // The frame memory has to be attached again after the reset.
        s.reset();
        s.attach(&frame_memory);
        c.operation(lod, graph);
        const std::vector<DecodedMessage> out = test::decode_stream(s);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].type_id(), u32(RENDER_OBJECT_TYPE_LOD_OBJECT)) << c.name;
        EXPECT_EQ(out[0].handle(), 20u) << c.name;
        EXPECT_EQ(out[0].sub_operation(), c.sub_operation) << c.name;
        EXPECT_EQ(out[0].list, c.list) << c.name;
        EXPECT_EQ(out[0].size(), c.size) << c.name;
        for (const auto &[offset, value] : c.words)
            EXPECT_EQ(out[0].u32_at(offset), value) << c.name << " at " << offset;
    }
    // The case above sent radius 9, yet this copy still has the description's 1, so it does not
    // show what the render side now uses.
    EXPECT_EQ(lod.bounding_volume[6], 1.0f) << "the game side's copy stays";

    // Not registered, or registered by a disabled proxy (no stream link), or with no record yet: nothing at all.
    s.reset();
    s.attach(&frame_memory);
    LODObject unregistered(*descriptions.back());
    // A handle alone is not enough: this object gets handle 21 but keeps a null stream link.
    LODObject unlinked(*descriptions.back());
    unlinked.handle = 21;
    // Stands for a valid link whose stream pointer is still null, so a setter has to check both
    // levels.
    StateReflectionStream *none = nullptr;
    LODObject no_record(*descriptions.back());
    no_record.handle = 22;
    no_record.stream_link = &none;
    for (LODObject *o : {&unregistered, &unlinked, &no_record})
        for (const Case &c : cases)
            c.operation(*o, graph);
    EXPECT_TRUE(test::decode_stream(s).empty());

    RenderWorldProxy disabled;
    disabled.create_lod_object(unlinked, mesh_list);
    disabled.create_lod_object(unregistered, mesh_list);
    // Checked on the object whose handle was not set by hand: a disabled proxy hands out no handle
    // and sets no link.
    EXPECT_EQ(unregistered.handle, 0);
    EXPECT_EQ(unregistered.stream_link, nullptr);
}

TEST_F(LODObjectTest, AStaticSelectPastTheStepsIsWarnedAboutAndPostedAsScreenSize)
{
    StateReflectionStream &s = stream();
    LODObject lod(description({{1, 0.5f, {}}, {0.5f, 0.1f, {}}, {0.1f, 0, {}}}));
    lod.handle = 3;
    lod.stream_link = &slot;
    // With three steps the valid ones are 0 to 2, so 7 is far past the end, 3 is the first invalid
    // step, and -2 is a negative other than the reserved -1.
    for (i32 step : {7, 3, -2}) {
        s.reset();
        s.attach(&frame_memory);
        // Created anew for each step, so the one warning expected belongs to this call.
        test::LogLines log;
        lod.set_static_select(step);
        ASSERT_EQ(log.warnings.size(), 1u) << step;
        EXPECT_NE(log.warnings[0].find("LODObject: Step " + std::to_string(step) + " is not one of the 3 steps"),
                  std::string::npos)
            << log.warnings[0];
        const std::vector<DecodedMessage> out = test::decode_stream(s);
        ASSERT_EQ(out.size(), 1u);
        // An invalid step is still posted, as -1, so the render side goes back to choosing by
        // screen size and does not keep an earlier forced step.
        EXPECT_EQ(out[0].u32_at(32), 0xffffffffu);
    }
}

// --- Render side --------------------------------------------------------------------------------------------------

TEST_F(LODObjectTest, ConstructionCopiesTheStepsAndLinkingTurnsHandlesIntoIndices)
{
    SceneGraph graph(2, m_locked);
    graph.render_handle = 5;
    // The numbers in the steps index the unit's meshes. With handles 10, -1, 12 and 99, step 0
    // refers to handles 10 and 12, and step 1 to none, 99 and 10.
    LODObject lod(description({{1, 0.5f, {0, 2}}, {0.5f, 0, {1, 3, 0}}}, 0x3));
    lod.scene_graph = &graph;
    RenderLODObject r(m_locked, lod, unit_meshes({10, -1, 12, 99}));
    EXPECT_EQ(r.type_id, u32(RENDER_OBJECT_TYPE_LOD_OBJECT));
    EXPECT_EQ(r.node, 1u);
    // The render side keeps only the graph's handle at this point; the pointer is filled in by
    // link.
    EXPECT_EQ(r.scene_graph_handle, 5u);
    EXPECT_EQ(r.culling_flags, 0x3u);
    EXPECT_EQ(r.static_select, -1);
    EXPECT_EQ(r.radius, 1.0f);
    EXPECT_EQ(r.bounds_min.y, -2.0f);
    EXPECT_EQ(r.bounds_max.z, 3.0f);
    EXPECT_EQ(r.bounds_max.w, 1.0f);
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_EQ(r.steps[1].upper_bound, 0.5f);
    EXPECT_EQ(r.steps[1].lower_bound, 0.0f);
    // A mesh without a render side keeps its place in the step, so the size is 3 and positions
    // still match the description.
    ASSERT_EQ(r.steps[1].meshes.size(), 3u);
    EXPECT_EQ(r.steps[1].meshes[0].type_id, u32(RENDER_OBJECT_TYPE_MESH));
    EXPECT_EQ(r.steps[0].meshes[1].reference, 12u) << "handles until linked";
    EXPECT_EQ(r.steps[1].meshes[0].reference, LODMeshRef::NONE) << "a mesh without a render side";

    RenderSceneGraph render_graph(graph, m_locked);
    OffsetLookup lookup;
    lookup.graph_handle = 5;
    lookup.graph = &render_graph;
    // Linking turns step 0 into 110 and 112, and step 1 into none, none and 110, since handle 99
    // names no object.
    r.link(lookup);
    EXPECT_EQ(r.scene_graph, &render_graph);
    EXPECT_EQ(r.steps[0].meshes[0].reference, 110u);
    EXPECT_EQ(r.steps[0].meshes[1].reference, 112u);
    EXPECT_EQ(r.steps[1].meshes[1].reference, LODMeshRef::NONE) << "a handle no object has";
    // Step 1 draws mesh 3 (none), mesh 0 and nothing for the meshes without a render side.
    r.static_select = 1;
    EXPECT_EQ(select(r, exact_projection(0.3f), 1.0f), (std::vector<u32>{110}));
}

TEST_F(LODObjectTest, StepsAreChosenByScreenSizeTimesTheMultiplier)
{
    // Steps (1, 0.5], (0.5, 0.1], (0.1, 0] and (2.5, 1.5]; step i draws mesh i (indices 100 + i once linked).
    LODObject lod(description({{1, 0.5f, {0}}, {0.5f, 0.1f, {1}}, {0.1f, 0, {2}}, {2.5f, 1.5f, {3}}}));
    // Mesh i has handle i, so after linking a drawn index of 100 + i names the step that chose it.
    RenderLODObject r(m_locked, lod, unit_meshes({0, 1, 2, 3}));
    OffsetLookup lookup;
    r.link(lookup);
    // The cases at the exact bound 0.5 depend on this sum rounding back to 1. If it did not, the
    // screen size would be slightly off a and those cases would test nothing.
    ASSERT_EQ(1.0f - 0.0001f + 0.0001f, 1.0f);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        // a is the object's screen size and k the multiplier applied to it.
        f32 a, k;
        std::vector<u32> drawn;
    };
    // The size is limited to 1 before it is multiplied, and a step matches when t is above its
    // lower bound and at most its upper one. So 0.3 x 2 = 0.6 falls in the first step, and 10 x 2
    // gives 1 x 2 = 2, which only the last step holds. A NaN fails both comparisons and draws
    // nothing.
    const Case cases[] = {
        {0.3f, 1, {101}},  // a third of the screen: the second step
        {0.5f, 1, {101}},  // upper bounds are inclusive, lower ones not
        {0.7f, 1, {100}},  //
        {0.05f, 1, {102}}, //
        {0.0f, 1, {}},     // the lowest step's lower bound 0 never matches
        {10.0f, 1, {100}}, // larger than the screen: s = 1
        {10.0f, 2, {103}}, // t = 2
        {0.3f, 2, {100}},  // t = 0.6
        {nan, 1, {}},      //
        {0.3f, nan, {}},   //
    };
    for (const Case &c : cases)
        EXPECT_EQ(select(r, exact_projection(c.a), c.k), c.drawn) << c.a << " x " << c.k;

    // A forced step draws whatever the distance; -1 gives the choice back; a step past the steps is -1.
    const auto message = [&](u32 op, std::vector<u32> words) {
        // The payload starts with the type and the handle, and the arguments follow; the operation
        // is passed separately. The handle is 0 because the message goes straight to the object
        // without a lookup.
        std::vector<u32> payload = {u32(RENDER_OBJECT_TYPE_LOD_OBJECT), 0};
        payload.insert(payload.end(), words.begin(), words.end());
        r.apply_message(op, payload.data(), lookup);
    };
    message(LOD_SET_STATIC_SELECT, {1});
    // Even 0 and NaN, which match no step by size, draw the forced one.
    for (f32 a : {0.0f, 0.7f, 10.0f, nan})
        EXPECT_EQ(select(r, exact_projection(a), 1.0f), (std::vector<u32>{101})) << a;
    message(LOD_SET_STATIC_SELECT, {0xffffffffu});
    EXPECT_EQ(select(r, exact_projection(0.7f), 1.0f), (std::vector<u32>{100}));
    message(LOD_SET_STATIC_SELECT, {7});
    EXPECT_EQ(r.static_select, -1);
    EXPECT_EQ(select(r, exact_projection(0.7f), 1.0f), (std::vector<u32>{100}));

    // Overlapping steps both draw a mesh they share.
    LODObject overlapping(description({{1, 0, {0, 1}}, {1, 0.2f, {1}}}));
    // Uses the mesh list filled above, so meshes 0 and 1 again become indices 100 and 101.
    RenderLODObject o(m_locked, overlapping, mesh_list);
    o.link(lookup);
    // 0.3 lies in both ranges. The first step gives 100 and 101 and the second gives 101 again, so
    // the result is not freed of duplicates.
    EXPECT_EQ(select(o, exact_projection(0.3f), 1.0f), (std::vector<u32>{100, 101, 101}));
    // 0.1 is below the second step's lower bound of 0.2, so only the first step draws.
    EXPECT_EQ(select(o, exact_projection(0.1f), 1.0f), (std::vector<u32>{100, 101}));
}

// The product c W VP written out with every column, for random poses and projections.
TEST_F(LODObjectTest, ScreenSizeEqualsAnIndependentProjectionOfTheCorners)
{
    // The fixed seed gives the same sequence of engine values on each run, so a failing round can
    // be repeated.
    std::mt19937 random(131);
    std::uniform_real_distribution<f32> value(-2.0f, 2.0f);
    u32 compared = 0;
    for (u32 round = 0; round < 50; ++round) {
        Matrix4x4 w{}, vp{};
        for (f32 &x : w.m)
            x = value(random);
        for (f32 &x : vp.m)
            x = value(random);
        // Only this element is fixed. The rest of the w column stays random, so a shortcut that
        // takes the world matrix to be affine would not match.
        w.m[15] = 1.0f;
        // The radius lies between 0.25 and 2.25, so it is never zero.
        const f32 r = 0.25f + std::fabs(value(random));
        std::vector<double> ys;
        for (int sx : {-1, 1})
            for (int sy : {-1, 1})
                for (int sz : {-1, 1}) {
                    // The corner is a row vector multiplied from the left, which is why element j
                    // sums c[k] * m[4 * k + j]. Doubles keep the reference more precise than the
                    // function under test.
                    const double c[4] = {sx * r, sy * r, sz * r, 1.0};
                    double q[4] = {}, p[4] = {};
                    for (int j = 0; j < 4; ++j)
                        for (int k = 0; k < 4; ++k)
                            q[j] += c[k] * w.m[4 * k + j];
                    for (int j = 0; j < 4; ++j)
                        for (int k = 0; k < 4; ++k)
                            p[j] += q[k] * vp.m[4 * k + j];
                    // The small term added to w has to be the same as in the tested function,
                    // since near w = 0 it changes the result noticeably.
                    ys.push_back(p[1] / (p[3] + 0.0001));
                }
        // Projected y runs from -1 to 1 over the screen, so half the span makes a full-height
        // object come out as 1; anything larger is limited to 1.
        double expected = (*std::max_element(ys.begin(), ys.end()) - *std::min_element(ys.begin(), ys.end())) / 2;
        if (expected >= 1.0)
            expected = 1.0;
        // Corners near w = 0 are too sensitive to compare in single precision.
        bool sensitive = false;
        for (double y : ys)
            sensitive = sensitive || std::fabs(y) > 50.0;
        if (sensitive)
            continue;
        EXPECT_NEAR(lod_screen_size(w, vp, r), expected, 1e-5) << round;
        ++compared;
    }
    // Keeps the test from passing with nearly every round skipped: more than half of the 50 must
    // have been compared.
    EXPECT_GT(compared, 25u);
}

// --- The render world's branch ------------------------------------------------------------------------------------

TEST_F(LODObjectTest, TheRenderWorldLinksTheObjectAndKeepsItsCullingEntries)
{
    SceneGraph graph(2, m_locked);
    // Node 0 stays at the origin and node 1 moves to x = 5, so m[12] of a culling record's pose
    // tells which node it follows.
    graph.world[0] = graph.world[1] = Matrix4x4::identity();
    graph.world[1].m[12] = 5.0f;
    graph.render_handle = 0;
    StateReflectionStream &first = stream();
    first.post_create(0, RENDER_OBJECT_TYPE_SCENE_GRAPH,
                      first.render_allocator->make_new<RenderSceneGraph>(graph, *first.render_allocator));
    // Meshes under handles 1 and 2 (on no set: no flags).
    Array<MeshObject *> &unit = unit_meshes({1, 2});
    for (MeshObject *m : unit)
        first.post_create(u32(m->handle), RENDER_OBJECT_TYPE_MESH,
                          first.render_allocator->make_new<RenderMeshObject>(*first.render_allocator, *m));
    struct Case {
        u32 flags;
        bool viewport, shadow, occluder;
    };
    // Flags 0x1 and 0x2 together put this object into the viewport and shadow caster sets. The
    // other one also has 0x1, but its bit 0x8 keeps it out of every set.
    LODObject shown(description({{1, 0, {0, 1}}}, 0x1 | 0x2));
    LODObject disabled(description({{1, 0, {1}}}, 0x8 | 0x1));
    shown.scene_graph = disabled.scene_graph = &graph;
    for (LODObject *lod : {&shown, &disabled})
        lod->stream_link = &slot;
    // The handles are set by hand and have to match the ones passed to post_create, as the setters
    // later address their messages with them.
    shown.handle = 3;
    disabled.handle = 4;
    first.post_create(3, RENDER_OBJECT_TYPE_LOD_OBJECT,
                      first.render_allocator->make_new<RenderLODObject>(*first.render_allocator, shown, unit));
    first.post_create(4, RENDER_OBJECT_TYPE_LOD_OBJECT,
                      first.render_allocator->make_new<RenderLODObject>(*first.render_allocator, disabled, unit));
    apply(first);
    const u32 index = world.index_by_handle(3);
    // This pointer is used until the objects are destroyed, so the later messages have to change
    // this object in place.
    const auto *r = static_cast<const RenderLODObject *>(world.object_by_handle(3));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->scene_graph, world.object_by_handle(0));
    // Inside the world the references become the dense indices of the meshes, the same numbers
    // culling records carry as id.
    EXPECT_EQ(r->steps[0].meshes[0].reference, world.index_by_handle(1));
    EXPECT_EQ(r->steps[0].meshes[1].reference, world.index_by_handle(2));
    // Only the shown one joins sets: the viewport set and the shadow casters, on node 1.
    EXPECT_EQ(world.viewport_set().store().live_count(), 1u);
    EXPECT_EQ(world.shadow_caster_set().store().live_count(), 1u);
    EXPECT_EQ(world.occluder_set().store().live_count(), 0u);
    // Slot 0 is the right one because the set holds a single live record.
    const CullableObject record = world.viewport_set().store().get(0);
    EXPECT_EQ(record.id, index);
    EXPECT_EQ(record.type_word, u32(RENDER_OBJECT_TYPE_LOD_OBJECT));
    EXPECT_EQ(record.pose.m[12], 5.0f);
    EXPECT_EQ(record.min.z, -3.0f);
    EXPECT_EQ(record.max.y, 2.0f);

    // Hidden, then shown again; the disabled one's messages change no set.
    const auto parked = [&] {
        // Counts the hidden records in the order viewport, shadow casters, occluders.
        return std::vector<u32>{world.viewport_set().parked().size(), world.shadow_caster_set().parked().size(),
                                world.occluder_set().parked().size()};
    };
    // Opened before the setters run, so both messages land in this stream and not in the one
    // already applied.
    StateReflectionStream &hide = stream();
    shown.set_visibility(0);
    disabled.set_visibility(0);
    apply(hide);
    // Hiding moves a record from the live store to the parked list, so it keeps its data and can
    // return when shown.
    EXPECT_EQ(parked(), (std::vector<u32>{1, 1, 0}));
    EXPECT_EQ(world.viewport_set().store().live_count(), 0u);
    StateReflectionStream &show = stream();
    shown.set_visibility(1);
    disabled.set_visibility(1);
    apply(show);
    EXPECT_EQ(parked(), (std::vector<u32>{0, 0, 0}));
    EXPECT_EQ(world.viewport_set().store().live_count(), 1u);

    // Messages 1 to 3 reach the object; new bounds reach its culling entries too.
    SceneGraph other(3, m_locked);
    // This graph has the same render handle as the first, so the object stays on the same render
    // graph and only its node changes.
    other.render_handle = 0;
    StateReflectionStream &change = stream();
    shown.set_static_select(0);
    shown.set_bounding_volume({-7, -7, -7}, {7, 8, 9}, 4);
    shown.set_orientation_node(other, 0);
    apply(change);
    EXPECT_EQ(r->static_select, 0);
    EXPECT_EQ(r->radius, 4.0f);
    EXPECT_EQ(r->bounds_max.z, 9.0f);
    EXPECT_EQ(r->node, 0u);
    EXPECT_EQ(r->scene_graph, world.object_by_handle(0));
    // The stored handle is cleared once it has been turned into a pointer.
    EXPECT_EQ(r->scene_graph_handle, RenderLODObject::NO_SCENE_GRAPH);
    // The new bounds have to reach both sets the object is in, so one corner is checked in each.
    EXPECT_EQ(world.viewport_set().store().get(0).max.y, 8.0f);
    EXPECT_EQ(world.shadow_caster_set().store().get(0).min.x, -7.0f);
    // The culling entries moved to node 0 with the object.
    EXPECT_EQ(world.viewport_set().store().get(0).pose.m[12], 0.0f);
    EXPECT_EQ(world.shadow_caster_set().entries()[index].node, 0u);
    // Moved back while hidden, they stay hidden.
    StateReflectionStream &back = stream();
    shown.set_visibility(0);
    shown.set_orientation_node(graph, 1);
    apply(back);
    EXPECT_EQ(parked(), (std::vector<u32>{1, 1, 0}));
    EXPECT_EQ(world.viewport_set().parked()[0].pose.m[12], 5.0f);
    // Bounds set two frames earlier survive both the hiding and the move to another node.
    EXPECT_EQ(world.viewport_set().parked()[0].max.y, 8.0f);
    EXPECT_EQ(world.viewport_set().entries()[index].node, 1u);

    StateReflectionStream &gone = stream();
    gone.post_destroy(3);
    gone.post_destroy(4);
    apply(gone);
    // The object was hidden when it was destroyed, so its records were parked. Counting live
    // records alone would miss any left behind.
    for (const CullableObjects *set : {&world.viewport_set(), &world.shadow_caster_set(), &world.occluder_set()})
        EXPECT_EQ(set->store().live_count() + set->parked().size(), 0u);
    // No message was ignored, so those sent to the disabled object found their target too,
    // although they changed no set.
    EXPECT_EQ(world.ignored_messages, 0u);
    // Destroying the two objects gives handles 3 and 4 back to the proxy.
    EXPECT_EQ(proxy.free_handle_count(), 2u);
}

} // namespace lod_object_test
} // namespace ironfern
