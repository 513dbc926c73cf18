// The global light a find_global_light run picks from a world's lights, and what it writes into the run's variable
// block: a recording block stands in for the shader system's.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/find_global_light_modifier.h"
#include "render/render_scene_graph.h"
#include "scene/scene_graph.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace find_global_light_test {

// Checks which light choose_global_light picks from a list of pointers, and what
// FindGlobalLightModifier::run then writes for it. The fixture gives the modifier one name id for
// each value it can write, and run writes into a RecordingBlock, which keeps the writes in order.
// Tests compare the block as a map from name id to components, and count the raw writes where a
// repeated write would matter. Names go through IdString32 here as well, so both sides of a
// comparison use the same ids.
u32 id(const char *name)
{
    return IdString32(name).id;
}

// Records each write by name id, in order.
struct RecordingBlock {
    void set_scalar_by_name(u32 name, f32 value) { writes.push_back({name, {value}}); }
    void set_vector3_by_name(u32 name, Vector3 v) { writes.push_back({name, {v.x, v.y, v.z}}); }

    // A later write to a name replaces an earlier one in the map, so a value written twice shows
    // only in the size of writes.
    std::map<u32, std::vector<f32>> values() const
    {
        std::map<u32, std::vector<f32>> out;
        for (const auto &w : writes)
            out[w.first] = w.second;
        return out;
    }
    std::vector<std::pair<u32, std::vector<f32>>> writes;
};

// Render lights are render objects (not copyable): tests keep them where they are made.
struct Light : RenderLight {
    // Type and flags are all the choice table varies; the other description fields and the pose
    // keep their defaults until a test sets them.
    Light(u32 type, u32 flags)
    {
        description.type = type;
        description.flags = flags;
    }
};

constexpr u32 DIRECTIONAL = RenderLight::TYPE_DIRECTIONAL;
constexpr u32 SHADOWS = RenderLight::CASTS_SHADOWS;
constexpr u32 DISABLED = RenderLight::DISABLED;
constexpr u32 BAKED = RenderLight::BAKED;

TEST(FindGlobalLight, ChoiceTable)
{
    struct Case {
        const char *what;
        std::vector<std::pair<u32, u32>> lights; // type, flags
        // Index into lights of the expected choice, or -1 when the answer must be null.
        i32 chosen;
    };
    const Case cases[] = {
        {"a disabled caster beside an enabled non-caster", {{DIRECTIONAL, SHADOWS | DISABLED}, {DIRECTIONAL, 0}}, 1},
        {"two enabled, the second casting shadows", {{DIRECTIONAL, 0}, {DIRECTIONAL, SHADOWS}}, 1},
        {"two enabled casters: the first", {{DIRECTIONAL, SHADOWS}, {DIRECTIONAL, SHADOWS}}, 0},
        {"a baked caster is never chosen", {{DIRECTIONAL, SHADOWS | BAKED}}, -1},
        {"a baked caster beside an enabled non-caster", {{DIRECTIONAL, SHADOWS | BAKED}, {DIRECTIONAL, 0}}, 1},
        {"only omni, spot and box lights", {{0, SHADOWS}, {1, SHADOWS}, {2, SHADOWS}}, -1},
        {"a spot caster before a directional non-caster", {{1, SHADOWS}, {DIRECTIONAL, 0}}, 1},
        {"no lights", {}, -1},
    };
    for (const Case &c : cases) {
        // Each light has its own heap block, so the pointers in list stay valid while this vector
        // grows.
        std::vector<std::unique_ptr<Light>> lights;
        std::vector<const RenderLight *> list;
        for (const auto &[type, flags] : c.lights) {
            lights.push_back(std::make_unique<Light>(type, flags));
            list.push_back(lights.back().get());
        }
        const RenderLight *chosen = choose_global_light(list.data(), u32(list.size()));
        // Compares addresses, so picking the other of two equal casters fails: in the third case
        // the answer must be list[0], not list[1].
        EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : list[c.chosen]) << c.what;
    }
    // Empty slots of the list are skipped.
    Light sun(DIRECTIONAL, 0);
    const RenderLight *with_gap[] = {nullptr, &sun};
    EXPECT_EQ(choose_global_light(with_gap, 2), &sun);
}

class FindGlobalLightRun : public ::testing::Test {
protected:
    FindGlobalLightRun()
    {
        modifier.write_found = id("found");
        modifier.write_color = id("color");
        modifier.write_direction = id("direction");
        modifier.write_shadows_enabled = id("shadows");
        modifier.write_shadow_depth_bias = id("bias");
    }
    // Hands back the recording by value, so each call starts with an empty block and carries
    // nothing over from an earlier run.
    RecordingBlock run(std::vector<const RenderLight *> lights)
    {
        RecordingBlock block;
        modifier.run(lights.data(), u32(lights.size()), &block);
        return block;
    }
    FindGlobalLightModifier modifier;
};

TEST_F(FindGlobalLightRun, WritesTheChosenLight)
{
    Light sun(DIRECTIONAL, SHADOWS);
    sun.description.color[0] = 1;
    sun.description.color[1] = 0.5f;
    sun.description.color[2] = 0;
    sun.description.intensity = 2;
    sun.description.shadow_depth_bias = 0.25f;
    // Free-standing: its own pose, whose y axis (0, 3, 4) normalises to (0, 0.6, 0.8).
    sun.pose.m[4] = 0;
    sun.pose.m[5] = 3;
    sun.pose.m[6] = 4;
    const Light moon(DIRECTIONAL, 0);
    // The moon comes first but casts no shadows, so the sun is picked. Its colour is written
    // multiplied by intensity: 2 × (1, 0.5, 0) = (2, 1, 0).
    const RecordingBlock block = run({&moon, &sun});
    const std::map<u32, std::vector<f32>> expected = {
        {id("found"), {1}},    {id("direction"), {0, 0.6f, 0.8f}}, {id("color"), {2, 1, 0}}, {id("shadows"), {1}},
        {id("bias"), {0.25f}},
    };
    EXPECT_EQ(block.values(), expected);
    // Five names and five writes: none was written twice, which the map alone would hide.
    EXPECT_EQ(block.writes.size(), 5u);

    // A non-caster writes shadows-enabled 0.
    EXPECT_EQ(run({&moon}).values()[id("shadows")], std::vector<f32>{0});
}

TEST_F(FindGlobalLightRun, DirectionComesFromTheNodesWorldMatrixAndAZeroAxisWritesZero)
{
    SceneGraph graph(2);
    graph.world[0] = Matrix4x4::identity();
    graph.world[1] = Matrix4x4::identity();
    // Node 1's y axis becomes (0, 0, -2), which normalises to (0, 0, -1). No pose below points
    // that way, so the result tells which matrix was read.
    graph.world[1].m[4] = 0;
    graph.world[1].m[5] = 0;
    graph.world[1].m[6] = -2;
    RenderSceneGraph render_graph(graph, *default_allocator());

    struct Case {
        const char *what;
        // Node index of the light. The graph has nodes 0 and 1, so 7 is out of range and must fall
        // back to the pose instead of reading past the world matrices.
        i32 node;
        bool attached;
        f32 pose_y[3];
        std::vector<f32> direction;
    };
    const Case cases[] = {
        {"node 1 of the graph", 1, true, {1, 0, 0}, {0, 0, -1}},
        {"free-standing: its pose", RenderLight::FREE_STANDING, true, {1, 0, 0}, {1, 0, 0}},
        {"a node the graph lacks: its pose", 7, true, {0, 2, 0}, {0, 1, 0}},
        {"no scene graph: its pose", 1, false, {0, 0, 5}, {0, 0, 1}},
        {"a zero y axis", RenderLight::FREE_STANDING, false, {0, 0, 0}, {0, 0, 0}},
        {"a y axis shorter than 0.0001", RenderLight::FREE_STANDING, false, {0.00005f, 0, 0}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        Light light(DIRECTIONAL, 0);
        light.node = c.node;
        light.scene_graph = c.attached ? &render_graph : nullptr;
        // Elements 4 to 6 of the matrix are its y axis, the one the direction is taken from.
        for (u32 i = 0; i < 3; ++i)
            light.pose.m[4 + i] = c.pose_y[i];
        EXPECT_EQ(run({&light}).values()[id("direction")], c.direction) << c.what;
    }
}

TEST_F(FindGlobalLightRun, WithoutALightOnlyFoundAndShadowsAreWritten)
{
    const Light baked(DIRECTIONAL, SHADOWS | BAKED);
    const RecordingBlock block = run({&baked});
    // Found and shadows are written as 0 so that a shader can tell there is no light; colour,
    // direction and bias are left untouched in the block.
    const std::map<u32, std::vector<f32>> expected = {{id("found"), {0}}, {id("shadows"), {0}}};
    EXPECT_EQ(block.values(), expected);
}

TEST_F(FindGlobalLightRun, NamesOfZeroAndAMissingBlockWriteNothing)
{
    const Light sun(DIRECTIONAL, SHADOWS);
    const RenderLight *lights[] = {&sun};
    // The block type is spelled out because it can't be deduced from nullptr.
    modifier.run<RecordingBlock>(lights, 1, nullptr); // nothing to write into

    // A modifier with no names set: a name id of 0 turns that write off, although the list holds a
    // light that would be chosen.
    FindGlobalLightModifier bare;
    RecordingBlock block;
    bare.run(lights, 1, &block);
    EXPECT_TRUE(block.writes.empty());
    // With one name set exactly one write appears, so each output is switched on by its own name.
    bare.write_color = id("color");
    bare.run(lights, 1, &block);
    ASSERT_EQ(block.writes.size(), 1u);
    EXPECT_EQ(block.writes[0].first, id("color"));
}

} // namespace find_global_light_test
} // namespace ironfern
