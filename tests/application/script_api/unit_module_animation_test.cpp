// The Unit module's animation functions over a booted game whose "units/walker" has bones (root, arm, hand) and
// a blender: a crossfaded clip moving a bone node after World.update, mode names both ways, bone levels of detail,
// merge options, curve values, the root pose the blender wants, the bones list, a unit without a blender or a
// state machine answering empty values with a warning naming the function, and what the world's animation callback
// may change.
#include "animation/animation_blender.h"
#include "animation/simple_animation_player.h"
#include "animation_script_fixture.h"
#include "plugin/unit_c_api_animation.h"

#include <algorithm>
#include <string>

namespace ironfern::application_test {
namespace unit_module_animation_test {

TEST(UnitModuleAnimation, CrossfadedClipMovesTheBoneNodeAfterTheWorldUpdates)
{
    AnimationScript s;
    s.boot_walker(false);
    ASSERT_EQ(s.run("return Unit.has_animation_blender(u), Unit.has_animation_blender(crate)"), "true,false");
    // Only a unit and a name: an integer id, layer 0, no blend time, looping.
    EXPECT_EQ(s.run("a = Unit.crossfade_animation(u, 'anims/wave') return math.floor(a) == a, "
                    "Unit.is_crossfading_animation(u)"),
              "true,false");
    const BlendLayer &first = s.blender().layers()[0];
    EXPECT_EQ(first.id, 0u);
    EXPECT_EQ(first.animations[0].mode, u32(BLEND_NORMAL));
    EXPECT_TRUE(s.blender().players().state(first.animations[0].players[0]).looping);
    EXPECT_EQ(s.run("return Unit.local_position(u, 2)"), s.run("return Vector3(2, 0, 0)"));
    s.run("World.update(w, 0.25)");
    EXPECT_EQ(s.run("local p = Unit.local_position(u, 2) return p.x, p.y, p.z"), "5,0,0");

    // A second layer (script index 2) with a blend time fades; an offset is told by its exact name only.
    EXPECT_EQ(s.run("b = Unit.crossfade_animation(u, IdString64('anims/stride'), 2, 0.5, false, 'offset') "
                    "return b - a, Unit.is_crossfading_animation(u)"),
              "1,true");
    EXPECT_EQ(s.blender().layers()[1].id, 1u);
    EXPECT_EQ(s.blender().layers()[1].animations[0].mode, u32(BLEND_OFFSET));
    EXPECT_FALSE(s.blender().players().state(s.blender().layers()[1].animations[0].players[0]).looping);
    EXPECT_EQ(s.run("c = Unit.crossfade_animation(u, 'anims/stride', 3, 0, true, 'offsets') return c - a"), "2");
    EXPECT_EQ(s.blender().layers()[2].animations[0].mode, u32(BLEND_NORMAL));

    // Time and speed reach the crossfade of that id.
    s.run("Unit.crossfade_animation_set_speed(u, b, 0.5) Unit.crossfade_animation_set_time(u, b, 5, true) "
          "Unit.crossfade_animation_set_time(u, c, 0.75) World.update(w, 0)");
    const u32 b = u32(s.number("b")), c = u32(s.number("c"));
    const BlendAnimation *stride = s.blender().find(b);
    ASSERT_NE(stride, nullptr);
    EXPECT_EQ(stride->speed, 0.5f);
    EXPECT_DOUBLE_EQ(s.blender().time_and_loops(b).time, 2.0) << "clamped to the clip's length";
    EXPECT_DOUBLE_EQ(s.blender().time_and_loops(c).time, 0.75);

    // Lengths by name, not by unit; a clip that is not loaded gives nothing and says so.
    EXPECT_EQ(
        s.run("return Unit.animation_get_length('anims/stride'), Unit.animation_get_length(IdString64('anims/wave'))"),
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
    s.boot_walker(false);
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
        EXPECT_EQ(s.run(std::string("Unit.set_animation_root_mode(u, '") + c.root +
                        "') Unit.set_animation_bone_mode(u, '" + c.bone +
                        "') return Unit.animation_root_mode(u), Unit.animation_bone_mode(u)"),
                  std::string(c.root) + "," + c.bone);
        EXPECT_EQ(s.blender().root_mode, c.value);
        EXPECT_EQ(s.blender().bone_mode, c.value);
    }
    // Near misses: other case, a longer word, a root name as a bone mode, an embedded zero, no string at all.
    const char *const misses[] = {
        "'Delta_transform'", "'transforms'", "'delta_scale'", "'scale\\0x'", "''", "7", "nil"};
    for (const char *miss : misses) {
        SCOPED_TRACE(miss);
        s.run("Unit.set_animation_root_mode(u, 'delta_transform') Unit.set_animation_bone_mode(u, 'transform')");
        EXPECT_EQ(
            s.run(std::string("Unit.set_animation_bone_mode(u, ") + miss + ") return Unit.animation_bone_mode(u)"),
            "ignore");
    }
    EXPECT_EQ(s.run("Unit.set_animation_root_mode(u, 'position') return Unit.animation_root_mode(u)"), "ignore");
}

TEST(UnitModuleAnimation, BonesLevelsOfDetailAndMergeOptionsReachTheBlender)
{
    AnimationScript s;
    s.boot_walker(false);
    struct Case {
        const char *lod;
        u32 bones;
    };
    const Case cases[] = {
        {"0", 2}, // the table's first level
        {"1", 3},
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
    s.boot_walker(false);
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
    s.boot_walker(false);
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

TEST(UnitModuleAnimation, StateMachineEventsVariablesTargetsStatesAndSeeds)
{
    AnimationScript s;
    s.boot_walker();
    Warnings warnings("Lua");
    ASSERT_EQ(s.run("return Unit.has_animation_state_machine(u), Unit.has_animation_state_machine(crate)"),
              "true,false");
    // States are plain numbers; a layer without one gives nil.
    EXPECT_EQ(s.run("return Unit.animation_get_state(u)"), "0,nil");
    EXPECT_EQ(s.run("return Unit.has_animation_event(u, 'jump'), Unit.has_animation_event(u, 'fly')"), "true,false");
    // The first parameter pair is the phase the new clip starts at (0.75 of 2 s); the second is ignored.
    EXPECT_EQ(s.run("Unit.animation_event(u, 'jump', 0, 0.75, 0, 0.25) return Unit.animation_get_state(u)"), "1,nil");
    EXPECT_EQ(s.run("return Unit.animation_layer_info(u, 1)"), "1.5,2");
    // Back at once; a state the layer lacks leaves it alone, as nil does.
    EXPECT_EQ(s.run("Unit.animation_set_state(u, 0, 0) return Unit.animation_get_state(u)"), "0,0");
    EXPECT_EQ(s.run("Unit.animation_set_state(u, 7, nil) return Unit.animation_get_state(u)"), "0,0");
    EXPECT_EQ(s.run("Unit.animation_event(u, 'jump') return Unit.animation_get_state(u)"), "1,0");

    // Variables and constraint targets by script index.
    EXPECT_EQ(s.run("return Unit.animation_find_variable(u, 'lean'), Unit.animation_has_variable(u, 'lean'), "
                    "Unit.animation_find_variable(u, 'missing'), Unit.animation_has_variable(u, 'missing')"),
              "2,true,0,false");
    EXPECT_EQ(s.run("Unit.animation_set_variable(u, 2, 0.75) return Unit.animation_get_variable(u, 2), "
                    "Unit.animation_get_variable(u, 1)"),
              "0.75,1");
    EXPECT_EQ(s.run("return Unit.animation_find_constraint_target(u, 'aim'), "
                    "Unit.animation_has_constraint_target(u, 'nose')"),
              "1,false");
    EXPECT_EQ(s.run("return Matrix4x4.translation(Unit.animation_get_constraint_target(u, 1))"),
              s.run("return Vector3(1, 2, 3)"));
    // A position keeps the rotation; a rotation keeps the position; a matrix replaces both.
    s.run("q = Quaternion(Vector3(0, 0, 1), math.pi / 2) Unit.animation_set_constraint_target(u, 1, q) "
          "Unit.animation_set_constraint_target(u, 1, Vector3(4, 5, 6))");
    const Matrix4x4 *target = unit_c_api_animation_get_constraint_target(s.unit("u")->handle, 0);
    ASSERT_NE(target, nullptr);
    const Matrix3x3 turned = Matrix3x3::from_quaternion(Quaternion{0.0f, 0.0f, 0.70710677f, 0.70710677f});
    const f32 expected[16] = {turned.m[0], turned.m[1], turned.m[2], 0, turned.m[3], turned.m[4], turned.m[5], 0,
                              turned.m[6], turned.m[7], turned.m[8], 0, 4,           5,           6,           1};
    for (u32 i = 0; i < 16; ++i)
        EXPECT_NEAR(target->m[i], expected[i], 1e-6f) << i;
    s.run("Unit.animation_set_constraint_target(u, 1, Matrix4x4.identity())");
    EXPECT_EQ(s.run("return Unit.animation_get_constraint_target(u, 1)"), s.run("return Matrix4x4.identity()"));

    EXPECT_EQ(s.run("Unit.animation_set_seeds(u, 7, 4294967295) return Unit.animation_get_seeds(u)"), "7,4294967295");
    EXPECT_TRUE(warnings.texts.empty());

    // Indices outside the machine's lists: nothing, with a warning naming the function.
    const char *const outside[] = {"Unit.animation_get_variable(u, 3)", "Unit.animation_set_variable(u, 0, 1)",
                                   "Unit.animation_get_constraint_target(u, 2)",
                                   "Unit.animation_set_constraint_target(u, 2, Vector3(1, 1, 1))",
                                   "Unit.animation_layer_info(u, 3)"};
    for (const char *call : outside) {
        SCOPED_TRACE(call);
        warnings.texts.clear();
        EXPECT_EQ(s.run(std::string("return ") + call), "");
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_EQ(warnings.texts[0].rfind(std::string(call).substr(0, std::string(call).find('(')) + ":", 0), 0u)
            << warnings.texts[0];
    }
}

TEST(UnitModuleAnimation, StateMachinesAreReplacedAndStateListsStopAtThirtyTwo)
{
    AnimationScript s;
    s.boot_walker();
    EXPECT_EQ(s.run("Unit.disable_animation_state_machine(u) a = Unit.has_animation_state_machine(u) "
                    "Unit.enable_animation_state_machine(u) return a, Unit.has_animation_state_machine(u)"),
              "false,true");
    {
        Warnings warnings("Lua");
        EXPECT_EQ(s.run("Unit.set_animation_state_machine(u, 'machines/missing') "
                        "return Unit.has_animation_state_machine(u)"),
                  "false");
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_EQ(warnings.texts[0].rfind("Unit.set_animation_state_machine:", 0), 0u);
    }
    s.run("Unit.set_animation_state_machine(u, IdString64('machines/wide'))");
    const AnimationStateRecord states = unit_c_api_animation_get_state(s.unit("u")->handle);
    EXPECT_EQ(states.count, 34u);
    EXPECT_EQ(s.run("return select('#', Unit.animation_get_state(u)), select('#', Unit.animation_get_seeds(u))"),
              "32,32");
    // More than 32 values: the first 32 are used, with a warning.
    std::string seeds;
    for (u32 i = 1; i <= 33; ++i)
        seeds += ", " + std::to_string(i);
    const Array<u32> &stored = s.unit("u")->anim_state_machine->seeds();
    const u32 last = stored[32];
    Warnings warnings("Lua");
    s.run("Unit.animation_set_seeds(u" + seeds + ")");
    EXPECT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(stored[0], 1u);
    EXPECT_EQ(stored[31], 32u);
    EXPECT_EQ(stored[32], last);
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
    s.boot_walker(false);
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

// The callback runs once the clips are sampled: it may destroy animated units, start clips, spawn and release
// another world; it may not release or update its own world, and its errors reach the caller after the update.
TEST(UnitModuleAnimation, TheAnimationCallbackMayChangeUnitsAndClipsAndItsErrorsReachTheCaller)
{
    AnimationScript s;
    s.boot_walker(false);
    s.run("Unit.crossfade_animation(u, 'anims/wave') others = {} "
          "for i = 1, 4 do local o = World.spawn_unit(w, 'units/walker') Unit.disable_animation_state_machine(o) "
          "Unit.crossfade_animation(o, 'anims/stride') others[i] = o end "
          "w2 = Application.new_world() called = 0");
    World *world = s.world("w");
    struct Case {
        const char *body;
        const char *error; // text the caller's error holds, or null
    };
    const Case cases[] = {
        {"World.destroy_unit(w, others[1]) World.destroy_unit(w, others[2])", nullptr},
        {"Unit.crossfade_animation(u, 'anims/stride', 1, 0.5) Unit.crossfade_animation(others[3], 'anims/wave')",
         nullptr},
        {"local n = World.spawn_unit(w, 'units/walker') Unit.disable_animation_state_machine(n) "
         "Unit.crossfade_animation(n, 'anims/wave')",
         nullptr},
        {"Application.release_world(w2)", nullptr},
        {"Application.release_world(w)", "Application.release_world: the world is updating"},
        {"World.update(w, 0.1)", "World.update: the world is already updating"},
        {"World.update_animations_with_callback(w, 0.1, function() end)",
         "World.update_animations_with_callback: the world is already updating"},
        {"error('boom')", "boom"},
        {"World.destroy_unit(w, u) World.destroy_unit(w, others[3])", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        const f32 time = world->time();
        const std::string answer = s.run(std::string("World.update_animations_with_callback(w, 0.125, function() "
                                                     "called = called + 1 ") +
                                         c.body + " end)");
        if (c.error)
            EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
        else
            EXPECT_EQ(answer, "");
        EXPECT_EQ(s.world("w"), world);
        EXPECT_EQ(world->time(), time + 0.125f) << "the update went on to its end";
        EXPECT_EQ(s.run("return called"), std::to_string(&c - cases + 1));
        EXPECT_EQ(s.run("World.update(w, 0.125) return World.num_units(w) > 0"), "true");
    }
    EXPECT_EQ(s.run("return #Application.worlds(), Unit.alive(u), Unit.alive(others[4])"), "1,false,true");

    // Anything but a function (or a value with __call) is refused before the world is touched.
    for (const char *callback : {"", ", nil", ", 5", ", {}", ", 'f'"}) {
        SCOPED_TRACE(callback);
        const f32 time = world->time();
        EXPECT_NE(s.run(std::string("World.update_animations_with_callback(w, 0.125") + callback + ")")
                      .find("World.update_animations_with_callback: argument 3 is a"),
                  std::string::npos);
        EXPECT_EQ(world->time(), time);
    }
    EXPECT_EQ(s.run("local hits = 0 local callable = setmetatable({}, { __call = function() hits = hits + 1 end }) "
                    "World.update_animations_with_callback(w, 0.125, callable) return hits"),
              "1");
}

} // namespace unit_module_animation_test
} // namespace ironfern::application_test
