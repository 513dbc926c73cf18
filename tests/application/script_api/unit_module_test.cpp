// The Unit script module over a booted game with two unit resources: identity, nodes by name and script index,
// local / world / delta transforms, the writes' dirty marks, copying locals between graphs of different sizes, the
// name hash, data, flow without a flow, and a destroyed unit answering nothing anywhere.
#include "foundation/murmur_hash.h"
#include "physics/actor.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "plugin/unit_c_api.h"
#include "support/flow_node_rig.h"
#include "unit_script_fixture.h"

#include <bit>
#include <string>

namespace ironfern::application_test {
namespace unit_module_test {

// Drives the Unit Lua functions from short scripts and compares what they return, joined by commas
// into one string, with the expected text. Each test boots its own UnitScript with boot_units
// before it runs a script. Globals such as w and u outlive a single run, so later scripts use them
// again and s.unit or s.world fetches the native object behind them for direct checks. Tests that
// expect warnings collect the Lua ones and clear the list before each case, so the counts belong
// to one call.
TEST(UnitModule, IdentityOfAScriptSpawnedUnit)
{
    UnitScript s;
    s.boot_units();
    // The unit was spawned straight into the world, so level and id come back as nil, and each nil
    // keeps its place in the joined string. is_a takes the resource as a plain name or as an
    // IdString64; the last value shows that another resource's name is refused.
    EXPECT_EQ(
        s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
              "return Unit.alive(u), Unit.alive(nil), rawequal(Unit.world(u), w), Unit.level(u), Unit.id(u), "
              "Unit.is_a(u, 'units/crate'), Unit.is_a(u, IdString64('units/crate')), Unit.is_a(u, 'units/small')"),
        "true,false,true,nil,nil,true,true,false");
    // The debug name here is the formatted 64-bit id of the resource, not the text 'units/crate'.
    EXPECT_EQ(s.run("return Unit.debug_name(u)"), format_id64(CRATE));
    EXPECT_EQ(s.run("return Unit.ANIMATION_OVERRIDE_PERCENT_SYNC"), "0");
    Unit *u = s.unit("u");
    // Read once up front, because both deadlines below are counted from the same world frame.
    const u32 frame = s.world("w")->frame();
    EXPECT_EQ(s.run("Unit.set_moving(u, 3)"), "");
    EXPECT_EQ(u->moving_until_frame, frame + 3);
    EXPECT_EQ(s.run("Unit.set_moving(u, nil)"), "");
    // With nil the unit counts as moving for one frame. The deadline drops from frame + 3 to frame
    // + 1, so set_moving replaces the old value and does not keep the later one.
    EXPECT_EQ(u->moving_until_frame, frame + 1);
}

TEST(UnitModule, NameHashIsSixteenBytesThatHashToTheResourceName)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate')");
    lua_State *L = s.state;
    // The script gets a raw 16-byte string that begins with a fixed seven-character prefix. is_a
    // accepts it in place of the readable name because it hashes to the same id.
    ASSERT_EQ(s.run("h = Unit.name_hash(u) return #h, h:sub(1, 7), Unit.is_a(u, h)"), "16,#IDPRE_,true");
    lua_getglobal(L, "h");
    size_t length = 0;
    // The pointer belongs to the Lua string, so the value stays on the stack until the hash has
    // been computed. The explicit length makes the hash cover all 16 bytes whatever they hold.
    const char *h = lua_tolstring(L, -1, &length);
    EXPECT_EQ(murmur_hash_64(h, i32(length), 0), CRATE.id);
    lua_pop(L, 1);

    // Any name, including ones whose first try has a zero byte: no zero byte, the hash comes back.
    u32 raised = 0;
    // Both ends of the 64-bit range, the top bit alone, and the ids of the two real resources.
    const u64 names[] = {0ull, 1ull, ~0ull, 0x8000000000000000ull, CRATE.id, SMALL.id, 0x0123456789abcdefull};
    for (u64 name : names) {
        char bytes[16];
        ASSERT_TRUE(make_name_hash_string(name, bytes));
        for (char b : bytes)
            EXPECT_NE(b, 0);
        EXPECT_EQ(murmur_hash_64(bytes, 16, 0), name);
        // bytes[7] is the character right after the seven-byte prefix. It is '!' when the first
        // try worked, so any other character counts as a name that needed a further try.
        raised += bytes[7] != '!';
    }
    // Runs only if none of the names above needed a later character. The multiply and add wrap
    // modulo 2^64 and give the same sequence on every run, and the search stops at the first name
    // that raises the count.
    u64 name = 1;
    for (u32 i = 0; i < 2000 && raised == 0; ++i, name = name * 6364136223846793005ull + 1442695040888963407ull) {
        char bytes[16];
        ASSERT_TRUE(make_name_hash_string(name, bytes));
        ASSERT_EQ(murmur_hash_64(bytes, 16, 0), name);
        raised += bytes[7] != '!';
    }
    EXPECT_GT(raised, 0u) << "some name needs a later character";
}

TEST(UnitModule, NodesByNameAndScriptIndex)
{
    UnitScript s;
    s.boot_units();
    // Script indices start at 1, so 0 can mean "no such node": 'arm' is 2 and 'missing' is 0.
    // select('#') counts returned values, which shows that the root's parent is no value at all
    // and not a nil. Node 3 hangs under node 2.
    EXPECT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
                    "return Unit.node(u, 'arm'), Unit.node(u, 'missing'), Unit.has_node(u, 'hand'), "
                    "Unit.has_node(u, 'missing'), Unit.num_scene_graph_items(u), "
                    "select('#', Unit.scene_graph_parent(u, 1)), Unit.scene_graph_parent(u, 3)"),
              "2,0,true,false,3,0,2");
    // Detached with nil (no parent any more), linked again under the root keeping the world pose.
    EXPECT_EQ(s.run("Unit.scene_graph_link(u, 3, nil) return select('#', Unit.scene_graph_parent(u, 3))"), "0");
    EXPECT_EQ(s.run("Unit.scene_graph_link(u, 3, 1) return Unit.scene_graph_parent(u, 3)"), "1");
    EXPECT_EQ(s.run("return Vector3.to_string(Unit.world_position(u, 3))"), "(2, 0, 0)");
}

TEST(UnitModule, LocalWritesReadBackMarkTheNodeDirtyAndShowInTheWorldAfterAnUpdate)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate')");
    Unit *u = s.unit("u");
    u->scene_graph.update();
    // Cleared after an update so that the bits tested below can only come from the script's
    // writes.
    u->scene_graph.dirty.clear_all();
    const u32 frame = s.world("w")->frame();
    // A half turn about z gives a quaternion whose z is sin(pi / 2) = 1. The sign is dropped
    // because q and -q are the same rotation, and adding 0.5 before floor rounds away float error.
    EXPECT_EQ(s.run("Unit.set_local_position(u, 2, Vector3(1, 2, 3)) Unit.set_local_scale(u, 2, Vector3(2, 2, 2)) "
                    "Unit.set_local_rotation(u, 2, Quaternion(Vector3(0, 0, 1), math.pi)) "
                    "local r = Unit.local_rotation(u, 2) "
                    "return Vector3.to_string(Unit.local_position(u, 2)), Vector3.to_string(Unit.local_scale(u, 2)), "
                    "math.floor(math.abs(ironfern.Vector4.z(r)) + 0.5)"),
              "(1, 2, 3),(2, 2, 2),1");
    // Bit 0 is set along with the node's own bit. The bits follow the script index, so script node
    // 2 is bit 2 although its pose sits at local[1]. Node 3 is a child of the written node, yet
    // its bit stays clear.
    EXPECT_TRUE(u->scene_graph.dirty.test(0));
    EXPECT_TRUE(u->scene_graph.dirty.test(2));
    EXPECT_FALSE(u->scene_graph.dirty.test(3));
    // A local write also counts as movement, and keeps the unit moving until five frames after the
    // current one.
    EXPECT_EQ(u->moving_until_frame, frame + 5);
    // The world matrix changes only with an update.
    EXPECT_EQ(s.run("return Vector3.to_string(Unit.world_position(u, 2))"), "(2, 0, 0)");
    u->scene_graph.update();
    EXPECT_EQ(s.run("return Vector3.to_string(Unit.world_position(u, 2))"), "(1, 2, 3)");

    // A pose written whole reads back whole; the teleport form writes the same.
    EXPECT_EQ(s.run("Unit.teleport_local_pose(u, 3, Matrix4x4.from_translation(Vector3(0, 0, 4))) "
                    "return Matrix4x4.to_elements(Unit.local_pose(u, 3))"),
              "1,0,0,0,1,0,0,0,1,0,0,4");
    EXPECT_EQ(s.run("Unit.teleport_local_position(u, 3, Vector3(5, 0, 0)) "
                    "return Vector3.to_string(Unit.local_position(u, 3))"),
              "(5, 0, 0)");
}

TEST(UnitModule, NodesOutsideTheGraphAndMathValuesOfAnotherKindDoNothingWithAWarning)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate')");
    Warnings warnings("Lua");
    // Functions that read a node and take only the unit and the node index, so one call pattern
    // fits them all.
    static const char *const readers[] = {"local_position", "local_rotation", "local_scale",       "local_pose",
                                          "world_position", "world_rotation", "world_pose",        "delta_position",
                                          "delta_rotation", "delta_pose",     "scene_graph_parent"};
    // The graph has nodes 1 to 3. The bad indices are one below, one above, a negative, a number
    // far too large for an integer, and NaN.
    for (const char *name : readers)
        for (const char *node : {"0", "4", "-1", "1e30", "0/0"}) {
            SCOPED_TRACE(std::string(name) + " " + node);
            warnings.texts.clear();
            // The answer must be no value at all, since a returned nil would count as 1.
            EXPECT_EQ(s.run(std::string("return select('#', Unit.") + name + "(u, " + node + "))"), "0");
            EXPECT_EQ(warnings.texts.size(), 1u);
        }
    // Covers a node outside the graph, a value of the wrong kind for position, rotation, pose and
    // scale, and a link whose parent or child index does not exist.
    static const char *const writes[] = {"Unit.set_local_position(u, 4, Vector3(1, 1, 1))",
                                         "Unit.set_local_position(u, 2, 5)",
                                         "Unit.set_local_position(u, 2, Quaternion.identity())",
                                         "Unit.set_local_rotation(u, 2, Vector3(1, 1, 1))",
                                         "Unit.set_local_pose(u, 2, Vector3(1, 1, 1))",
                                         "Unit.teleport_local_scale(u, 2, nil)",
                                         "Unit.scene_graph_link(u, 2, 9)",
                                         "Unit.scene_graph_link(u, 0, 1)"};
    for (const char *call : writes) {
        SCOPED_TRACE(call);
        warnings.texts.clear();
        // The read-back is in the same script as the bad call, so it is reached only if that call
        // returns without raising a Lua error. Node 2 must keep its spawned position, scale and
        // parent.
        EXPECT_EQ(s.run(std::string(call) + " return Vector3.to_string(Unit.local_position(u, 2)), "
                                            "Vector3.to_string(Unit.local_scale(u, 2)), Unit.scene_graph_parent(u, 2)"),
                  "(2, 0, 0),(1, 1, 1),1");
        EXPECT_EQ(warnings.texts.size(), 1u);
    }
}

// An entity value carries a handle laid out as a unit's: read as a unit it names whatever unit has that handle.
// Every such value, and a parent node of another kind, does nothing and says so, naming the function.
TEST(UnitModule, AValueOfAnotherKindWhereAUnitOrAParentNodeIsExpectedDoesNothingWithAWarning)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') v = World.spawn_unit(w, 'units/crate')");
    // The value holds the handle of the live unit u. A function that looked only at the handle
    // would act on u, and the checks after each case would then see the change.
    lua_pushlightuserdata(s.state, entity_script_value(s.unit("u")->handle));
    lua_setglobal(s.state, "e");
    struct Case {
        const char *call, *function;
    };
    // function is the name the warning has to start with. Besides the entity value, the list has a
    // plain string given as the unit and wrong kinds given as the parent. The parent '1' is
    // refused although Lua could convert it to a number.
    static const Case cases[] = {
        {"World.destroy_unit(w, e)", "World.destroy_unit"},
        {"World.link_unit(w, e, v)", "World.link_unit"},
        {"World.link_unit(w, v, 1, e, 2)", "World.link_unit"},
        {"World.unlink_unit(w, e)", "World.unlink_unit"},
        {"World.update_unit(w, e)", "World.update_unit"},
        {"return Unit.alive(e)", "Unit.alive"},
        {"Unit.set_local_position(e, 2, Vector3(7, 7, 7))", "Unit.set_local_position"},
        {"Unit.teleport_local_pose(e, 2, Matrix4x4.identity())", "Unit.teleport_local_pose"},
        {"Unit.set_data(e, 'hp', 1)", "Unit.set_data"},
        {"Unit.scene_graph_link(e, 3)", "Unit.scene_graph_link"},
        {"Unit.copy_scene_graph_local_from(v, e)", "Unit.copy_scene_graph_local_from"},
        {"Unit.crossfade_animation(e, 'anims/none')", "Unit.crossfade_animation"},
        {"Unit.animation_find_variable(e, 'speed')", "Unit.animation_find_variable"},
        {"Unit.set_local_position('u', 2, Vector3(7, 7, 7))", "Unit.set_local_position"},
        {"Unit.scene_graph_link(u, 3, 'x')", "Unit.scene_graph_link"},
        {"Unit.scene_graph_link(u, 3, '1')", "Unit.scene_graph_link"},
        {"Unit.scene_graph_link(u, 3, true)", "Unit.scene_graph_link"},
        {"Unit.scene_graph_link(u, 3, {})", "Unit.scene_graph_link"},
    };
    Warnings warnings("Lua");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        warnings.texts.clear();
        const std::string answer = s.run(c.call);
        // Unit.alive is the one call here that returns something, and it must say false. The
        // others return nothing, which reads as an empty string.
        EXPECT_TRUE(answer == "" || answer == "false") << answer;
        // All cases share these two units, so each call must leave both exactly as they were
        // spawned, or the cases after it would fail too.
        EXPECT_EQ(s.run("return Unit.alive(u), World.num_units(w), Unit.scene_graph_parent(u, 3), "
                        "Vector3.to_string(Unit.local_position(u, 2)), Unit.has_data(u, 'hp'), "
                        "Vector3.to_string(Unit.local_position(v, 2))"),
                  "true,2,2,(2, 0, 0),false,(2, 0, 0)");
        ASSERT_NE(s.unit("u"), nullptr);
        EXPECT_EQ(s.unit("u")->parent, nullptr);
        EXPECT_EQ(s.unit("v")->parent, nullptr);
        // Has to stop the test on a wrong count, because the next line indexes the first warning.
        ASSERT_EQ(warnings.texts.size(), 1u);
        // rfind with position 0 can match only at the start of the text, so this is a prefix test,
        // for example for "World.link_unit: argument ".
        EXPECT_EQ(warnings.texts[0].rfind(std::string(c.function) + ": argument ", 0), 0u) << warnings.texts[0];
    }
    // The parent may still be given as nothing, nil or a number.
    EXPECT_EQ(s.run("Unit.scene_graph_link(u, 3, 1) local a = Unit.scene_graph_parent(u, 3) "
                    "Unit.scene_graph_link(u, 3, nil) return a, Unit.scene_graph_parent(u, 3)"),
              "1");
}

TEST(UnitModule, GettersTakeTheirArgumentsAsLuaConvertsThem)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
          "Unit.set_local_position(u, 2, Vector3(1, 2, 3))");
    Warnings warnings("Lua");
    // unit and node are pieces of Lua source pasted into the call. answer is the position expected
    // from node 2, or "none" when the getter must give nothing.
    struct Case {
        const char *unit, *node, *answer;
        size_t warnings;
    };
    // A numeric string is converted, and 2.75 is cut down to 2 instead of being rounded to 3. A
    // nil unit is quietly ignored, while a unit argument of any other wrong kind listed here costs
    // one warning.
    static const Case cases[] = {
        {"u", "2", "(1, 2, 3)", 0}, {"u", "'2'", "(1, 2, 3)", 0}, {"u", "2.75", "(1, 2, 3)", 0},
        {"u", "'x'", "none", 1},    {"u", "nil", "none", 1},      {"u", "{}", "none", 1},
        {"nil", "2", "none", 0},    {"5", "2", "none", 1},        {"{}", "2", "none", 1},
        {"'u'", "2", "none", 1},
    };
    for (const Case &c : cases)
        for (const char *getter : {"local_position", "world_pose"}) {
            SCOPED_TRACE(std::string(getter) + "(" + c.unit + ", " + c.node + ")");
            warnings.texts.clear();
            // Storing the result in a local turns "no value" into nil, so one test serves both
            // getters whether they give a vector or a matrix.
            const std::string answer = s.run(std::string("local p = Unit.") + getter + "(" + c.unit + ", " + c.node +
                                             ") return p and 'some' or 'none'");
            EXPECT_EQ(answer, std::string(c.answer) == "none" ? "none" : "some");
            EXPECT_EQ(warnings.texts.size(), c.warnings);
        }
    // A second pass compares the actual position, which only local_position returns as a vector.
    // Cases that give nothing are left out because there is no vector to print.
    for (const Case &c : cases) {
        if (std::string(c.answer) == "none")
            continue;
        EXPECT_EQ(s.run(std::string("return Vector3.to_string(Unit.local_position(") + c.unit + ", " + c.node + "))"),
                  c.answer);
    }
}

TEST(UnitModule, CopyingLocalsTakesTheSmallerCountAndNeverTheRoot)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() crate = World.spawn_unit(w, 'units/crate', Vector3(9, 9, 9)) "
          "small = World.spawn_unit(w, 'units/small')");
    Unit *crate = s.unit("crate");
    // Script node 3 is local[2]. The small unit has no such node, so this value must survive the
    // copy.
    crate->scene_graph.local[2].position = {3, 3, 3};
    // The crate has three nodes and the small unit two, so only node 2 is copied. The root keeps
    // its spawn position (9, 9, 9), node 2 takes the small unit's (0, 7, 0), and node 3 keeps (3,
    // 3, 3).
    EXPECT_EQ(
        s.run("Unit.copy_scene_graph_local_from(crate, small) return "
              "Vector3.to_string(Unit.local_position(crate, 1)), Vector3.to_string(Unit.local_position(crate, 2)), "
              "Vector3.to_string(Unit.local_position(crate, 3))"),
        "(9, 9, 9),(0, 7, 0),(3, 3, 3)");
    EXPECT_TRUE(crate->scene_graph.dirty.test(2));
    // After the first copy both units hold the same position in node 2, so a new value is needed
    // to see the copy in the other direction.
    s.run("Unit.set_local_position(crate, 2, Vector3(4, 0, 0))");
    // Now the source is the larger graph. The copy has to end at the small unit's two nodes, and
    // its root stays at (0, 0, 0) instead of taking the crate's (9, 9, 9).
    EXPECT_EQ(
        s.run("Unit.copy_scene_graph_local_from(small, crate) return "
              "Vector3.to_string(Unit.local_position(small, 1)), Vector3.to_string(Unit.local_position(small, 2))"),
        "(0, 0, 0),(4, 0, 0)");
}

TEST(UnitModule, DeltaPositionIsZeroFirstThenTheLastFramesMotionInTheNodesOldFrame)
{
    UnitScript s;
    s.boot_units();
    s.run("w = Application.new_world() "
          "u = World.spawn_unit(w, 'units/crate', Quaternion(Vector3(0, 0, 1), math.pi / 2))");
    Unit *u = s.unit("u");
    // With no earlier frame to compare with, the first read answers a zero motion and an identity
    // pose.
    EXPECT_EQ(s.run("return Vector3.to_string(Unit.delta_position(u, 1)), "
                    "Matrix4x4.to_elements(Unit.delta_pose(u, 1))"),
              "(0, 0, 0),1,0,0,0,1,0,0,0,1,0,0,0");
    // The previous world poses must exist by now, as the motion below is measured against them.
    ASSERT_NE(u->scene_graph.last_world, nullptr);
    // The root moves by 1 along world x; in its old frame (turned a quarter about z) that is -1 along y.
    s.run("Unit.set_local_position(u, 1, Vector3(1, 0, 0))");
    // The write changes only the local pose. The update carries it into the world pose, and the
    // delta is taken from that.
    u->scene_graph.update();
    // x and y are rounded to thousandths because the quarter turn leaves small float errors. z is
    // compared as it is, since a turn about z does not touch it.
    EXPECT_EQ(s.run("local d = Unit.delta_position(u, 1) "
                    "return math.floor(ironfern.Vector3.x(d) * 1000 + 0.5) / 1000, "
                    "math.floor(ironfern.Vector3.y(d) * 1000 + 0.5) / 1000, ironfern.Vector3.z(d)"),
              "0,-1,0");
}

TEST(UnitModule, DataAndFlowWithoutAFlow)
{
    UnitScript s;
    s.boot_units();
    // Both units come from the same resource, so 'hp' missing on v shows that script data belongs
    // to the single unit.
    EXPECT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
                    "v = World.spawn_unit(w, 'units/crate') Unit.set_data(u, 'hp', 12) "
                    "return Unit.get_data(u, 'hp'), Unit.has_data(u, 'hp'), Unit.has_data(v, 'hp')"),
              "12,true,false");
    // On a unit without a flow the event and the write do nothing, and reading the variable gives
    // no value instead of the 3 just passed in.
    EXPECT_EQ(s.run("Unit.flow_event(u, 'go') Unit.set_flow_variable(u, 'speed', 3) "
                    "return select('#', Unit.flow_variable(u, 'speed'))"),
              "0");
}

TEST(UnitModule, FlowEventRunsTheUnitsFlow)
{
    // Made before the application, so the node-type table it finds holds the probe, and gone after it.
    test::FlowNodeRig rig;
    UnitScript s;
    test::FlowDesc flow;
    test::FlowNodeDesc probe;
    probe.type = test::FLOW_PROBE;
    probe.output_events = {{}};
    flow.nodes = {probe};
    // Ties the event name 'open' to flow_reference(0, 4). The same 0 and 4 appear in the call the
    // probe is expected to record.
    flow.externals = {{IdString32("open").id, test::flow_reference(0, 4)}};
    flow.instance_template.assign(48, 0);
    test::UnitResourceDesc door = chain_unit(1, 0, 0.0f);
    door.flow_resource = test::write_flow(flow).bytes;
    // The unit's flow data has the same 48 zero bytes as the flow's instance template, so the two
    // agree in size.
    door.flow_data.assign(48, 0);
    // The door is handed over as an extra resource, keyed by type and hashed name, so that the
    // script can spawn it as 'units/door'.
    s.boot_units(EMPTY_BOOT_SCRIPT, false,
                 {{UnitResource::RESOURCE_TYPE, IdString64("units/door").id, test::write_unit_resource(door).bytes}});
    s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/door')");
    // Drops whatever the probe recorded during the spawn, leaving only the calls caused by the
    // events below.
    rig.calls.clear();
    s.run("Unit.flow_event(u, 'open') Unit.flow_event(u, 'unknown')");
    // Two events are sent but one call is expected, because 'unknown' has no entry among the
    // flow's externals.
    EXPECT_EQ(rig.calls, (std::vector<test::FlowProbeCall>{{'e', 0, 4}}));
}

TEST(UnitModule, ADestroyedUnitAnswersNothingEverywhere)
{
    UnitScript s;
    s.boot_units();
    Warnings warnings("Lua");
    // Walking the whole Unit table means a function added later is tested without a change here.
    // Each gets the dead unit and some plausible arguments, and the names of those that return a
    // value are collected. The empty second field of the answer means none did, and the count of 1
    // is the unit called other.
    EXPECT_EQ(s.run(R"(
        w = Application.new_world()
        local u = World.spawn_unit(w, 'units/crate')
        other = World.spawn_unit(w, 'units/crate')
        World.destroy_unit(w, u)
        local answered = {}
        -- material_id takes a name, not a unit; the landscape names warn at every call.
        local skipped = {alive = true, material_id = true, num_landscapes = true, landscape = true}
        for name, f in pairs(Unit) do
            if type(f) == "function" and not skipped[name] then
                local n = select("#", f(u, 1, Vector3(1, 1, 1)))
                if n ~= 0 then answered[#answered + 1] = name end
            end
        end
        -- The world's functions given the dead unit change nothing either.
        World.destroy_unit(w, u) World.unlink_unit(w, u) World.link_unit(w, u, other) World.link_unit(w, other, u)
        Unit.copy_scene_graph_local_from(other, u)
        return Unit.alive(u), table.concat(answered, " "), World.num_units(w), Unit.alive(other))"),
              "false,,1,true");
    // A destroyed unit is ignored silently, unlike a value of the wrong kind. The message after <<
    // is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(warnings.texts.empty()) << warnings.texts.front();
}

// Properties that make template 0xc1 kinematic and 0xd1 dynamic for as long as they live.
struct BodyProperties {
    // Only fills the templates. The test itself has to make them global with
    // set_global_physics_properties.
    BodyProperties() : properties(*default_allocator())
    {
        ActorTemplate kinematic;
        kinematic.flags = 0x03;
        ActorTemplate dynamic;
        dynamic.flags = 0x01;
        properties.actor_templates.push_back({0xc1, kinematic});
        properties.actor_templates.push_back({0xd1, dynamic});
    }
    // Clears the global pointer before the member it points to is destroyed, so that it is not
    // left dangling.
    ~BodyProperties() { set_global_physics_properties(nullptr); }
    PhysicsProperties properties;
};

TEST(UnitModule, TeleportMarksTheKinematicActorsOfTheUnitAndOfUnitsLinkedBelowIt)
{
    // A kinematic box on the root and a dynamic one on the arm.
    test::UnitResourceDesc body = chain_unit(2, 0, 1.0f);
    test::UnitShapeDesc box;
    box.type = 1;
    // geometry holds u32 words, so each float is stored by its bit pattern and not converted to an
    // integer.
    box.geometry = {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)};
    test::UnitActorDesc kinematic;
    kinematic.name = 0xa1;
    kinematic.actor_template = 0xc1;
    kinematic.shapes = {box};
    // Copies the box and then changes the name, the template and the node. Node numbers in the
    // resource start at 0, so 1 is the arm, which scripts call node 2.
    test::UnitActorDesc dynamic = kinematic;
    dynamic.name = 0xa2;
    dynamic.actor_template = 0xd1;
    dynamic.node = 1;
    body.actors = {kinematic, dynamic};
    const IdString64 BODY("units/body");
    // Declared before the script fixture, so it is destroyed after it and the templates outlive
    // the booted game.
    BodyProperties properties;
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false,
                 {{UnitResource::RESOURCE_TYPE, BODY.id, test::write_unit_resource(body).bytes}});
    // Set before the first spawn, so that templates 0xc1 and 0xd1 can be found when the actors are
    // made.
    set_global_physics_properties(&properties.properties);
    // link_unit takes the child before the parent. The chain is a, then b below it, then c below
    // b, while apart is linked to nothing.
    s.run("w = Application.new_world() "
          "a = World.spawn_unit(w, 'units/body') b = World.spawn_unit(w, 'units/body') "
          "c = World.spawn_unit(w, 'units/body') apart = World.spawn_unit(w, 'units/body') "
          "World.link_unit(w, b, a) World.link_unit(w, c, b)");
    const char *const units[] = {"a", "b", "c", "apart"};
    // Writes two digits per unit in the order a, b, c, apart: first the kinematic actor on the
    // root, then the dynamic one on the arm. "10 " means only the kinematic actor is marked. A
    // missing unit or actor gives "no actors", which fails the comparison without a null being
    // read.
    auto flags = [&]() {
        std::string out;
        for (const char *name : units) {
            Unit *u = s.unit(name);
            if (!u || u->actors.size() != 2 || !u->actors[0] || !u->actors[1])
                return std::string("no actors");
            out += std::to_string(u->actors[0]->teleport) + std::to_string(u->actors[1]->teleport) + " ";
        }
        return out;
    };
    // A plain write moves the root but marks no actor, which sets it apart from the teleport forms
    // below.
    s.run("Unit.set_local_position(a, 1, Vector3(1, 0, 0))");
    EXPECT_EQ(flags(), "00 00 00 00 ");
    // The mark goes down the links and not up: b and its child c are marked, while the parent a
    // and the unlinked unit are not.
    s.run("Unit.teleport_local_position(b, 1, Vector3(1, 0, 0))");
    EXPECT_EQ(flags(), "00 10 10 00 ");
    // The test never clears the marks, so b and c still carry theirs from the step before and a is
    // the new one. The dynamic actors stay at 0 throughout, even though the arm moves with the
    // root.
    s.run("Unit.teleport_local_pose(a, 1, Matrix4x4.identity())");
    EXPECT_EQ(flags(), "10 10 10 00 ");
}

} // namespace unit_module_test
} // namespace ironfern::application_test
