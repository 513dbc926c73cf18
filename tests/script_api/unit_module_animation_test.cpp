// The Unit module's animation functions over a booted game whose "units/walker" has bones (root, arm, hand) and
// a blender: a crossfaded clip moving a bone node after World.update, mode names both ways, bone levels of detail,
// merge options, curve values, the root pose the blender wants, the bones list, and a unit without a blender or a
// state machine answering empty values with a warning naming the function.
#include "animation/animation_blender.h"
#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/simple_animation_player.h"
#include "plugin/unit_c_api_animation.h"
#include "unit_script_fixture.h"
#include "writers/animation_writer.h"

#include <algorithm>
#include <string>

namespace ironfern::application_test {
namespace unit_module_animation_test {

inline const IdString64 WALKER("units/walker");
inline const IdString64 WALKER_BONES("units/walker_bones");
inline const IdString64 WAVE("anims/wave");
inline const IdString64 STRIDE("anims/stride");

const u32 OBJECT = IdString32("light").id;
const u32 CURVE = IdString32("intensity").id;

// Bone names, then the LOD table: level 0 animates 2 bones, level 1 claims 9 of the 3 there are.
std::vector<u8> walker_bones()
{
    const u32 words[] = {3, 2, IdString32("root").id, IdString32("arm").id, IdString32("hand").id, 2, 9};
    std::vector<u8> bytes(sizeof words);
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

// One second: the arm held at (5, 0, 0) and curve (light, intensity, 0) at 0.25.
std::vector<u8> wave_clip()
{
    test::AnimationClipDesc clip = test::animation_clip(3, 1.0f);
    clip.position_keys = {{1, 0.0f, {5.0f, 0.0f, 0.0f}}, {1, 1.0f, {5.0f, 0.0f, 0.0f}}};
    clip.bones[1].position = {5.0f, 0.0f, 0.0f};
    clip.curve_keys = {curve_key(OBJECT, CURVE, 0)};
    clip.curve_initial = {0.25f};
    clip.curve_key_values = {{0, 0.0f, 0.25f}, {0, 1.0f, 0.25f}};
    return test::write_animation_clip(clip);
}

// Two seconds: the root bone walks 4 units along x.
std::vector<u8> stride_clip()
{
    test::AnimationClipDesc clip = test::animation_clip(3, 2.0f);
    clip.position_keys = {{0, 0.0f, {0.0f, 0.0f, 0.0f}}, {0, 2.0f, {4.0f, 0.0f, 0.0f}}};
    return test::write_animation_clip(clip);
}

class AnimationScript : public UnitScript {
public:
    void boot_walker()
    {
        test::UnitResourceDesc walker = chain_unit(3, 0, 2.0f);
        walker.has_bones = 1;
        walker.bones_resource = WALKER_BONES.id;
        // Simple animations of the same clip: "wave" maps bone i to node i; "broken" names a node past the graph.
        walker.simple_animation_data = wave_clip();
        walker.simple_animation_groups = {{IdString32("wave").id, {0, 1, 2}}, {IdString32("broken").id, {0, 9, 2}}};
        std::sort(walker.simple_animation_groups.begin(), walker.simple_animation_groups.end(),
                  [](const test::UnitNamedList &a, const test::UnitNamedList &b) { return a.name < b.name; });
        boot_units(EMPTY_BOOT_SCRIPT, false,
                   {{UnitResource::RESOURCE_TYPE, WALKER.id, test::write_unit_resource(walker).bytes},
                    {BonesResource::RESOURCE_TYPE, WALKER_BONES.id, walker_bones()},
                    {AnimationResource::RESOURCE_TYPE, WAVE.id, wave_clip()},
                    {AnimationResource::RESOURCE_TYPE, STRIDE.id, stride_clip()}});
        run("w = Application.new_world() u = World.spawn_unit(w, 'units/walker') "
            "crate = World.spawn_unit(w, 'units/crate')");
    }
    AnimationBlender &blender() { return *unit("u")->blender; }
    f64 number(const char *global)
    {
        lua_getglobal(state, global);
        const f64 value = lua_tonumber(state, -1);
        lua_pop(state, 1);
        return value;
    }
};

TEST(UnitModuleAnimation, CrossfadedClipMovesTheBoneNodeAfterTheWorldUpdates)
{
    AnimationScript s;
    s.boot_walker();
    ASSERT_EQ(s.run("return Unit.has_animation_blender(u), Unit.has_animation_blender(crate)"), "true,false");
    // Only a unit and a name: layer 0, no blend time, looping; ids count from 1.
    EXPECT_EQ(s.run("return Unit.crossfade_animation(u, 'anims/wave'), Unit.is_crossfading_animation(u)"), "1,false");
    const BlendLayer &first = s.blender().layers()[0];
    EXPECT_EQ(first.id, 0u);
    EXPECT_EQ(first.animations[0].mode, u32(BLEND_NORMAL));
    EXPECT_EQ(s.run("return Unit.local_position(u, 2)"), s.run("return Vector3(2, 0, 0)"));
    s.run("World.update(w, 0.25)");
    EXPECT_EQ(s.run("local p = Unit.local_position(u, 2) return p.x, p.y, p.z"), "5,0,0");

    // A second layer (script index 2) with a blend time fades; an offset is told by its exact name only.
    EXPECT_EQ(s.run("return Unit.crossfade_animation(u, IdString64('anims/stride'), 2, 0.5, false, 'offset'), "
                    "Unit.is_crossfading_animation(u)"),
              "2,true");
    EXPECT_EQ(s.blender().layers()[1].id, 1u);
    EXPECT_EQ(s.blender().layers()[1].animations[0].mode, u32(BLEND_OFFSET));
    EXPECT_EQ(s.run("return Unit.crossfade_animation(u, 'anims/stride', 3, 0, true, 'offsets')"), "3");
    EXPECT_EQ(s.blender().layers()[2].animations[0].mode, u32(BLEND_NORMAL));

    // Time and speed reach the crossfade of that id.
    s.run("Unit.crossfade_animation_set_speed(u, 2, 0.5) Unit.crossfade_animation_set_time(u, 2, 5, true) "
          "Unit.crossfade_animation_set_time(u, 3, 0.75) World.update(w, 0)");
    const BlendAnimation *stride = s.blender().find(2);
    ASSERT_NE(stride, nullptr);
    EXPECT_EQ(stride->speed, 0.5f);
    EXPECT_DOUBLE_EQ(s.blender().time_and_loops(2).time, 2.0) << "clamped to the clip's length";
    EXPECT_DOUBLE_EQ(s.blender().time_and_loops(3).time, 0.75);

    // Lengths by name, not by unit; a clip that is not loaded gives nothing and says so.
    EXPECT_EQ(s.run("return Unit.animation_get_length('anims/stride'), Unit.animation_get_length(IdString64('anims/wave'))"),
              "2,1");
    Warnings warnings("Lua");
    EXPECT_EQ(s.run("return select('#', Unit.crossfade_animation(u, 'anims/missing')), "
                    "select('#', Unit.animation_get_length('anims/missing'))"),
              "0,0");
    ASSERT_EQ(warnings.texts.size(), 2u);
    EXPECT_NE(warnings.texts[0].find("Unit.crossfade_animation: animation `anims/missing`"), std::string::npos);
    EXPECT_NE(warnings.texts[1].find("Unit.animation_get_length"), std::string::npos);
}

TEST(UnitModuleAnimation, ModeNamesRoundTripAndAnythingElseIsIgnore)
{
    AnimationScript s;
    s.boot_walker();
    struct Case {
        const char *root, *bone;
        u32 value;
    };
    const Case cases[] = {
        {"ignore", "ignore", 0},
        {"delta_position", "position", 1},
        {"delta_rotation", "rotation", 2},
        {"delta_position_and_rotation", "position_and_rotation", 3},
        {"delta_scale", "scale", 4},
        {"delta_position_and_scale", "position_and_scale", 5},
        {"delta_rotation_and_scale", "rotation_and_scale", 6},
        {"delta_transform", "transform", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(s.run(std::string("Unit.set_animation_root_mode(u, '") + c.root + "') Unit.set_animation_bone_mode(u, '" +
                        c.bone + "') return Unit.animation_root_mode(u), Unit.animation_bone_mode(u)"),
                  std::string(c.root) + "," + c.bone);
        EXPECT_EQ(s.blender().root_mode, c.value);
        EXPECT_EQ(s.blender().bone_mode, c.value);
    }
    // Near misses: other case, a longer word, a root name as a bone mode, an embedded zero, no string at all.
    const char *const misses[] = {"'Delta_transform'", "'transforms'", "'delta_scale'", "'scale\\0x'", "''", "7", "nil"};
    for (const char *miss : misses) {
        SCOPED_TRACE(miss);
        s.run("Unit.set_animation_root_mode(u, 'delta_transform') Unit.set_animation_bone_mode(u, 'transform')");
        EXPECT_EQ(s.run(std::string("Unit.set_animation_bone_mode(u, ") + miss +
                        ") return Unit.animation_bone_mode(u)"),
                  "ignore");
    }
    EXPECT_EQ(s.run("Unit.set_animation_root_mode(u, 'position') return Unit.animation_root_mode(u)"), "ignore");
}

TEST(UnitModuleAnimation, BonesLevelsOfDetailAndMergeOptionsReachTheBlender)
{
    AnimationScript s;
    s.boot_walker();
    struct Case {
        const char *lod;
        u32 bones;
    };
    const Case cases[] = {
        {"0", 2}, // the table's first level
        {"1", 3}, // a level naming more bones than there are animates them all, no more
        {"2", 0}, // past the table
        {"-1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lod);
        s.run(std::string("Unit.set_bones_lod(u, ") + c.lod + ")");
        EXPECT_EQ(s.blender().bones_lod, c.bones);
    }

    // Only the keys given change; the unit and its blender keep the same three.
    Unit *u = s.unit("u");
    s.run("Unit.set_animation_merge_options(u, 'max_start_time', 0.5, 'clock_fidelity', 0.75)");
    s.run("Unit.set_animation_merge_options(u, 'max_drift', 0.125, 'unknown', 9, 'max_start_time')");
    EXPECT_EQ(u->max_start_time, 0.5f);
    EXPECT_EQ(u->max_drift, 0.125f);
    EXPECT_EQ(u->clock_fidelity, 0.75f);
    EXPECT_EQ(s.blender().settings.max_start_time, 0.5f);
    EXPECT_EQ(s.blender().settings.max_drift, 0.125f);
    EXPECT_EQ(s.blender().settings.clock_fidelity, 0.75f);
    // A unit without a blender keeps them all the same.
    s.run("Unit.set_animation_merge_options(crate, 'max_drift', 3)");
    EXPECT_EQ(s.unit("crate")->max_drift, 3.0f);
}

TEST(UnitModuleAnimation, CurveValuesAndTheWantedRootPoseFollowTheLastUpdate)
{
    AnimationScript s;
    s.boot_walker();
    s.run("Unit.crossfade_animation(u, 'anims/wave') World.update(w, 0.5)");
    EXPECT_EQ(s.run("return Unit.animation_get_curve_value(u, 'light', 'intensity')"), "true,0.25");
    EXPECT_EQ(s.run("return Unit.animation_get_curve_value(u, ironfern.IdString32('light'), 'intensity', 0)"),
              "true,0.25");
    EXPECT_EQ(s.run("return Unit.animation_get_curve_value(u, 'light', 'intensity', 1)"), "false,0");
    EXPECT_EQ(s.run("return Unit.animation_get_curve_value(u, 'light', 'colour', 'x')"), "false,0");

    // Under "ignore" the root node stays where it was and the wanted pose adds the frame's root motion.
    s.run("Unit.crossfade_animation(u, 'anims/stride') World.update(w, 0.5) World.update(w, 0.5)");
    Unit *u = s.unit("u");
    const Vector3 delta = s.blender().accumulator.positions()[0];
    ASSERT_GT(delta.x, 0.1f) << "the walking clip moved the root bone";
    EXPECT_EQ(s.run("local p = Unit.local_position(u, 1) return p.x, p.y, p.z"), "0,0,0");
    u->scene_graph.local[0].position = {1.0f, 2.0f, 3.0f};
    s.run("x, y, z = Vector3.to_elements(Matrix4x4.translation(Unit.animation_wanted_root_pose(u)))");
    EXPECT_FLOAT_EQ(s.number("x"), 1.0f + delta.x);
    EXPECT_FLOAT_EQ(s.number("y"), 2.0f);
    EXPECT_FLOAT_EQ(s.number("z"), 3.0f);
    // Any other mode: the node took the motion already, so its pose is the answer.
    s.run("Unit.set_animation_root_mode(u, 'delta_position')");
    EXPECT_EQ(s.run("return Unit.animation_wanted_root_pose(u)"), s.run("return Unit.local_pose(u, 1)"));
}

TEST(UnitModuleAnimation, SimpleAnimationsPlayAGroupOntoItsNodesUntilStopped)
{
    AnimationScript s;
    s.boot_walker();
    SimpleAnimationPlayer &player = *s.world("w")->simple_animation_player();
    const SceneGraph &graph = s.unit("u")->scene_graph;
    Warnings warnings("Lua");
    s.run("Unit.play_simple_animation(u, nil, 0.5, true, 2, 'wave') World.update(w, 0.125)");
    EXPECT_TRUE(warnings.texts.empty());
    ASSERT_TRUE(player.has_unit(graph));
    const SimpleAnimationSlot &slot = player.slot(0);
    EXPECT_EQ(slot.options.from, 0.0f) << "not given: the clip's start";
    EXPECT_EQ(slot.options.to, 0.5f);
    EXPECT_TRUE(slot.options.loop);
    EXPECT_EQ(slot.options.speed, 2.0f);
    EXPECT_EQ(s.run("local p = Unit.local_position(u, 2) return p.x, p.y, p.z"), "5,0,0");

    s.run("Unit.stop_simple_animation(u, 'wave')");
    EXPECT_FALSE(player.has_unit(graph));

    // A group the unit lacks (none given is group 0), and one whose map leaves the graph: nothing plays.
    struct Case {
        const char *call, *warning;
    };
    const Case cases[] = {
        {"Unit.play_simple_animation(u, 0, 1, false, 1, 'missing')", "Unit.play_simple_animation"},
        {"Unit.play_simple_animation(u)", "Unit.play_simple_animation"},
        {"Unit.play_simple_animation(u, 0, 1, false, 1, 'broken')", "Unit.play_simple_animation"},
        {"Unit.stop_simple_animation(u, 'missing')", "Unit.stop_simple_animation"},
        {"Unit.play_simple_animation(crate, 0, 1, false, 1, 'wave')", "Unit.play_simple_animation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        warnings.texts.clear();
        s.run(c.call);
        EXPECT_FALSE(player.has_unit(graph));
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_EQ(warnings.texts[0].rfind(std::string(c.warning) + ":", 0), 0u) << warnings.texts[0];
    }
}

TEST(UnitModuleAnimation, BonesListsTheBoneNamesInOrder)
{
    AnimationScript s;
    s.boot_walker();
    EXPECT_EQ(s.run("local b = Unit.bones(u) local IdString32 = ironfern.IdString32 "
                    "return #b, IdString32.equal(b[1], IdString32('root')), IdString32.equal(b[2], 'arm'), "
                    "IdString32.equal(b[3], 'hand'), Unit.node(u, b[2])"),
              "3,true,true,true,2");
    EXPECT_EQ(s.run("return #Unit.bones(crate)"), "0");
}

TEST(UnitModuleAnimation, AUnitWithoutBlenderOrStateMachineAnswersEmptyAndSaysWhy)
{
    AnimationScript s;
    s.boot_walker();
    Warnings warnings("Lua");
    struct Case {
        const char *call;
        const char *result;
        const char *warning; // the function named, or null for a plain answer
    };
    const Case cases[] = {
        {"Unit.crossfade_animation(crate, 'anims/wave')", "", "Unit.crossfade_animation"},
        {"Unit.is_crossfading_animation(crate)", "false", nullptr},
        {"Unit.animation_root_mode(crate)", "", "Unit.animation_root_mode"},
        {"Unit.set_animation_bone_mode(crate, 'transform')", "", "Unit.set_animation_bone_mode"},
        {"Unit.animation_wanted_root_pose(crate)", "", "Unit.animation_wanted_root_pose"},
        {"Unit.animation_get_curve_value(crate, 'light', 'intensity')", "false,0", "Unit.animation_get_curve_value"},
        {"Unit.has_animation_state_machine(u)", "false", nullptr},
        {"Unit.has_animation_event(u, 'jump')", "false", nullptr},
        {"Unit.animation_find_variable(u, 'speed')", "0", nullptr},
        {"Unit.animation_has_constraint_target(u, 'aim')", "false", nullptr},
        {"Unit.animation_get_variable(u, 1)", "", "Unit.animation_get_variable"},
        {"Unit.animation_set_constraint_target(u, 1, Vector3(1, 2, 3))", "", "Unit.animation_set_constraint_target"},
        {"Unit.animation_get_state(u)", "", "Unit.animation_get_state"},
        {"Unit.animation_event(u, 'jump', 1, 2)", "", "Unit.animation_event"},
        {"Unit.animation_layer_info(u, 1)", "", "Unit.animation_layer_info"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        warnings.texts.clear();
        EXPECT_EQ(s.run(std::string("return ") + c.call), c.result);
        if (!c.warning) {
            EXPECT_TRUE(warnings.texts.empty());
            continue;
        }
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_EQ(warnings.texts[0].rfind(std::string(c.warning) + ":", 0), 0u) << warnings.texts[0];
    }

    // A destroyed unit: every function answers nothing, without a word; the C API's empty values.
    const UnitHandle dead = s.unit("u")->handle;
    warnings.texts.clear();
    EXPECT_EQ(s.run("World.destroy_unit(w, u) return select('#', Unit.has_animation_blender(u)), "
                    "select('#', Unit.crossfade_animation(u, 'anims/wave')), select('#', Unit.bones(u)), "
                    "select('#', Unit.animation_get_state(u))"),
              "0,0,0,0");
    EXPECT_TRUE(warnings.texts.empty());
    EXPECT_EQ(unit_c_api_bones(dead).count, 0u);
    EXPECT_EQ(unit_c_api_crossfade_animation(dead, WAVE.id, nullptr, 0, 0.0f, true, false), 0u);
    EXPECT_EQ(unit_c_api_animation_get_state(dead).count, 0u);
    EXPECT_EQ(unit_c_api_animation_find_variable(dead, 1, nullptr), -1);
    Matrix4x4 pose;
    EXPECT_FALSE(unit_c_api_animation_wanted_root_pose(dead, &pose));
    EXPECT_FALSE(unit_c_api_set_animation_merge_options(dead, 1, 2, 3));
}

} // namespace unit_module_animation_test
} // namespace ironfern::application_test
