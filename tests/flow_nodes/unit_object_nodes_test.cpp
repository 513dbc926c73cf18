// Unit objects, script data and node transforms reached through flow nodes on a unit of a world.
#include "unit_nodes_fixture.h"

#include "foundation/id_string.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "scene/local_transform.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_data.h"
#include "support/mesh_geometry_fixture.h"

#include <cmath>

#include <lua.hpp>

namespace ironfern::test {
namespace {

namespace object_types = unit_node_types;

const IdString64 LAMP("units/lamp");

// Gives each test one live unit with a scene graph only: no actors, meshes, lights or cameras. A
// test wires a node with single, fills its slots, evaluates it with run and then checks fired or
// reads the output slots back.
class UnitObjectNodesTest : public UnitNodesTest {
protected:
    UnitObjectNodesTest()
    {
        load({{LAMP.id, scene_graph_only_unit()}});
        unit = world->spawn_unit(LAMP, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    }
    // Node 0 of the type with the slots (the unit at 40), output 0 to a probe.
    FlowNodeRig::Flow &single(u32 type, std::vector<u32> slots, u32 data = 400)
    {
        // The size of the instance data is a parameter because some tests place slots beyond the
        // default 400 bytes. The slots must fit, since the reads and writes by offset check no
        // bounds.
        FlowDesc desc;
        FlowNodeDesc node, probe;
        node.type = type;
        node.slots = std::move(slots);
        node.output_events = {{flow_reference(1, 0)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        desc.nodes = {node, probe};
        desc.instance_template.assign(data, 0);
        FlowNodeRig::Flow &flow = world_flow(desc);
        write_at(flow, 40, unit->handle);
        return flow;
    }
    // Writes a string slot, cut to fit and always terminated, because the string is zeroed first
    // and its last byte is never copied over.
    static void text(FlowNodeRig::Flow &flow, u32 offset, const char *value)
    {
        FlowString string{};
        std::strncpy(string.text, value, sizeof string.text - 1);
        write_at(flow, offset, string);
    }
    // Clears the recorded calls first, so that fired speaks of this evaluation alone. Input 0
    // triggers the node, while FLOW_PULLED asks it for its data.
    void run(FlowNodeRig::Flow &flow, u32 input = 0)
    {
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, input));
    }
    // True for exactly one call, into input 0 of the probe. A missing call and a repeated one both
    // fail.
    bool fired() const { return rig.calls == std::vector<FlowProbeCall>{{'t', 1, 0}}; }
    Unit *unit = nullptr;
};

TEST_F(UnitObjectNodesTest, ObjectGettersWriteNullForWhatTheUnitLacksAndARaycastMissLeavesItsDefaults)
{
    // An actor by index or name, a light or camera without a name, a mesh by name: the unit has none.
    for (auto [type, slots, out] : {std::tuple{object_types::GET_ACTOR, std::vector<u32>{40, 44, 48, 184}, 184u},
                                    std::tuple{object_types::GET_LIGHT, std::vector<u32>{40, FLOW_WRITER_UNCONNECTED, 184}, 184u},
                                    std::tuple{object_types::GET_CAMERA, std::vector<u32>{40, FLOW_WRITER_UNCONNECTED, 184}, 184u},
                                    std::tuple{object_types::GET_MESH, std::vector<u32>{40, 48, 184}, 184u},
                                    std::tuple{object_types::GET_CURRENT_MOVER, std::vector<u32>{40, 184}, 184u}}) {
        SCOPED_TRACE(type);
        FlowNodeRig::Flow &flow = single(type, slots);
        // All rows share one data layout: index at 44, name at 48, result at 184. A row without an
        // index or name slot has nothing pointing at those bytes.
        write_at(flow, 44, 1.0f);
        text(flow, 48, "body");
        // The marker shows that the node writes null itself; in zeroed data an untouched slot
        // would look the same.
        write_at(flow, out, u64(0xdeadbeef));
        run(flow, FLOW_PULLED);
        EXPECT_EQ(read_at<u64>(flow, out), 0u);
    }
    FlowNodeRig::Flow &count = single(object_types::GET_ACTOR_COUNT, {40, 44});
    // Preset to a wrong count for the same reason.
    write_at(count, 44, 9.0f);
    run(count, FLOW_PULLED);
    EXPECT_EQ(read_at<f32>(count, 44), 0.0f);

    // Slots 40 to 72 are inputs: unit, start, direction, length and whether hidden meshes count.
    // Slots 76 to 104 are outputs: hit, distance, normal, mesh and material. The outputs are
    // filled with non-zero values below, so a miss has to reset each of them.
    FlowNodeRig::Flow &ray = single(object_types::UNIT_MESH_RAYCAST, {40, 44, 56, 68, 72, 76, 80, 84, 96, 104});
    write_at(ray, 56, Vector3{0, 0, -1});
    write_at(ray, 68, 10.0f);
    write_at(ray, 76, 1u);
    write_at(ray, 80, 3.0f);
    write_at(ray, 84, Vector3{1, 1, 1});
    write_at(ray, 96, u64(5));
    write_at(ray, 104, FlowId64{0, 0, 77});
    run(ray);
    // The output fires on a miss too, so a flow must read the hit slot to tell the results apart.
    EXPECT_TRUE(fired());
    EXPECT_EQ(read_at<u32>(ray, 76), 0u);
    EXPECT_EQ(read_at<f32>(ray, 80), 0.0f);
    EXPECT_EQ(read_at<Vector3>(ray, 84).x, 0.0f);
    EXPECT_EQ(read_at<u64>(ray, 96), 0u);
    const FlowId64 material = read_at<FlowId64>(ray, 104);
    // The miss turns the unhashed 77 into a zero id that is marked as hashed.
    EXPECT_EQ(material.hashed, 1u);
    EXPECT_EQ(material.id, 0u);
}

TEST_F(UnitObjectNodesTest, MeshRaycastHitsTheNearestMeshInWorldSpaceAndNamesItsMaterial)
{
    // A box of half size 1 on the unit's root, scaled by 2 and lifted to z = 5: its top face lies at z = 7.
    MeshGeometry geometry(*default_allocator());
    fill_box(geometry, 1, false);
    geometry.batches.push_back({0, 0, 12, 0});
    MeshObject mesh(*default_allocator());
    mesh.geometry = &geometry;
    mesh.flags = 1;
    Material paint(*default_allocator());
    // The name has bits in both halves. The node is expected to report only the upper half, so the
    // 0x1234 must be gone from the result.
    paint.name = (u64(IdString32("paint").id) << 32) | 0x1234u;
    mesh.materials.push_back(&paint);
    // The mesh is a local put straight into the unit's list, so it has to be taken out again
    // before the test ends.
    unit->meshes.push_back({&mesh, false});
    // Sets the world pose directly and leaves the local pose alone. The scale of 2 is on the
    // diagonal and the lift of 5 in the last four values.
    unit->scene_graph.world[0] = {{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 5, 1}};

    struct Case {
        const char *what;
        u8 visibility;
        u32 include_hidden;
        f32 length;
        bool hit;
    };
    // The ray starts at z = 20 and the top face lies at 5 + 2 * 1 = 7, so a hit needs a length of
    // 13. With 12.9 the ray ends at z = 7.1, just above the face.
    for (const Case &c : {Case{"visible", 255, 0, 100, true}, Case{"hidden", 0, 0, 100, false},
                          Case{"hidden but asked for", 0, 1, 100, true}, Case{"too short", 255, 0, 12.9f, false}}) {
        SCOPED_TRACE(c.what);
        mesh.visibility = c.visibility;
        FlowNodeRig::Flow &ray = single(object_types::UNIT_MESH_RAYCAST, {40, 44, 56, 68, 72, 76, 80, 84, 96, 104});
        write_at(ray, 44, Vector3{0.1f, 0.2f, 20});
        // x = 0.1 and y = 0.2 lie well inside the scaled box, which reaches from -2 to 2, and off
        // the diagonals of the face.
        write_at(ray, 56, Vector3{0, 0, -1});
        write_at(ray, 68, c.length);
        write_at(ray, 72, c.include_hidden);
        run(ray);
        EXPECT_TRUE(fired());
        EXPECT_EQ(read_at<u32>(ray, 76), c.hit ? 1u : 0u);
        // Tells world distance from mesh distance: in the mesh's own space the ray runs from (20 -
        // 5) / 2 = 7.5 down to 1, which is 6.5, and only the scale of 2 makes it 13.
        EXPECT_NEAR(read_at<f32>(ray, 80), c.hit ? 13.0f : 0.0f, 1e-5f);
        // The normal must come back with length 1, not stretched by the scale.
        EXPECT_NEAR(read_at<Vector3>(ray, 84).z, c.hit ? 1.0f : 0.0f, 1e-6f);
        EXPECT_EQ(read_at<u64>(ray, 96), c.hit ? u64(&mesh) : 0u);
        EXPECT_EQ(read_at<FlowId64>(ray, 104).id, c.hit ? u64(IdString32("paint").id) << 32 : 0u);
    }
    // Removes the mesh added above, so that the unit does not keep a pointer to a local.
    unit->meshes.resize(unit->meshes.size() - 1);
    // The material is declared after the mesh and is destroyed first, so the mesh lets go of it
    // here.
    mesh.materials.clear();
}

TEST_F(UnitObjectNodesTest, ActionsOnALiveUnitFireAndTextsNameItsIdAndResource)
{
    // The unit has no actor or mover called missing, yet each action still fires its output: a
    // live unit is enough.
    for (u32 type : {object_types::CREATE_ACTOR, object_types::DESTROY_ACTOR, object_types::SET_MOVER}) {
        FlowNodeRig::Flow &flow = single(type, {40, 48});
        text(flow, 48, "missing");
        run(flow);
        EXPECT_TRUE(fired()) << type;
    }
    // Visibility with group id 0 applies to the whole unit; without the visible slot nothing happens.
    FlowNodeRig::Flow &visible = single(object_types::SET_VISIBILITY, {40, 44, 60});
    // Slot 60 stays zero, which is still a connected value, so the node acts on it and fires.
    write_at(visible, 44, FlowId64{1, 0, 0});
    run(visible);
    EXPECT_TRUE(fired());
    FlowNodeRig::Flow &unset = single(object_types::SET_VISIBILITY, {40, 44, FLOW_WRITER_UNCONNECTED});
    run(unset);
    EXPECT_TRUE(rig.calls.empty());

    FlowNodeRig::Flow &name = single(object_types::GET_UNIT_RESOURCE_NAME, {40, 44});
    run(name, FLOW_PULLED);
    // A string slot keeps its text 4 bytes in, so the string at 44 is read from 48.
    EXPECT_STREQ(reinterpret_cast<const char *>(name.instance.instance_data + 48), format_id64(LAMP));
    world->destroy_unit(unit);
    // The same flow is pulled again with a handle that is now stale. The name from the first pull
    // must be replaced by an empty text.
    run(name, FLOW_PULLED);
    EXPECT_STREQ(reinterpret_cast<const char *>(name.instance.instance_data + 48), "");
}

TEST_F(UnitObjectNodesTest, ScriptDataWrittenByFlowKeepsTheScriptCodesAndReadsBackOnlyAsItsOwnKind)
{
    // Pairs each setter with its getter and the type code that the record must carry. A quaternion
    // is stored under the Vector4 code.
    struct Kind {
        u32 setter, getter, code;
    } kinds[] = {
        {object_types::SET_UNIT_DATA_BOOL, object_types::GET_UNIT_DATA_BOOL, u32(ScriptDataType::Boolean)},
        {object_types::SET_UNIT_DATA_NUMBER, object_types::GET_UNIT_DATA_NUMBER, u32(ScriptDataType::Number)},
        {object_types::SET_UNIT_DATA_STRING, object_types::GET_UNIT_DATA_STRING, u32(ScriptDataType::String)},
        {object_types::SET_UNIT_DATA_VECTOR3, object_types::GET_UNIT_DATA_VECTOR3, u32(ScriptDataType::Vector3)},
        {object_types::SET_UNIT_DATA_QUATERNION, object_types::GET_UNIT_DATA_QUATERNION, u32(ScriptDataType::Vector4)},
        {object_types::SET_UNIT_DATA_ID, object_types::GET_UNIT_DATA_ID, u32(ScriptDataType::IdString64)},
    };
    // Each pass writes the same key, so from the second one on a value of another kind has to
    // replace the record.
    for (u32 i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(i);
        FlowNodeRig::Flow &set = single(kinds[i].setter, {40, 44, 184});
        text(set, 44, "key");
        const Vector3 v{1, 2, 3};
        const Quaternion q{0, 0, 0.5f, 0.5f};
        // The case numbers are row numbers of the table above, here and in the second switch, so
        // reordering the table means changing both.
        switch (i) {
        case 0: write_at(set, 184, 1u); break;
        case 1: write_at(set, 184, 2.5f); break;
        case 2: text(set, 184, "hello"); break;
        case 3: write_at(set, 184, v); break;
        case 4: write_at(set, 184, q); break;
        default: write_at(set, 184, FlowId64{1, 0, 0x1234567890ull}); break;
        }
        run(set);
        EXPECT_TRUE(fired());
        const PropertyBlob &blob = unit->script_data();
        const u32 record = blob.find(PropertyBlob::ROOT, IdString32("key").id);
        // Stops the test here, because the record is used as an offset in the next check.
        ASSERT_NE(record, PropertyBlob::END);
        EXPECT_EQ(blob.record_type(record), kinds[i].code);
        // Every getter: its own kind reads the value, the others their default.
        for (u32 j = 0; j < std::size(kinds); ++j) {
            // The output at 320 is filled for 132 bytes up to 452, which does not fit the default
            // 400, hence the 480.
            FlowNodeRig::Flow &get = single(kinds[j].getter, {40, 44, 320}, 480);
            text(get, 44, "key");
            // Filled with a pattern so that a default counts only if the getter wrote it.
            std::memset(get.instance.instance_data + 320, 0xee, 132);
            run(get, FLOW_PULLED);
            const u8 *out = get.instance.instance_data + 320;
            const bool own = i == j;
            switch (j) {
            case 0: EXPECT_EQ(read_at<u32>(get, 320), own ? 1u : 0u); break;
            case 1: EXPECT_EQ(read_at<f32>(get, 320), own ? 2.5f : 0.0f); break;
            case 2: EXPECT_STREQ(reinterpret_cast<const char *>(out + 4), own ? "hello" : ""); break;
            case 3: EXPECT_EQ(read_at<Vector3>(get, 320).z, own ? 3.0f : 0.0f); break;
            // The default is the identity with w = 1, not zeros. The stored w of 0.5 keeps the two
            // apart.
            case 4: EXPECT_EQ(read_at<Quaternion>(get, 320).w, own ? 0.5f : 1.0f); break;
            default: EXPECT_EQ(read_at<FlowId64>(get, 320).id, own ? 0x1234567890ull : 0u); break;
            }
        }
    }
}

// Lua takes plain function pointers, so the lambdas below cannot capture the unit's data and reach
// it through this global.
PropertyBlob *g_script_blob = nullptr;

TEST_F(UnitObjectNodesTest, ScriptsReadWhatFlowWritesAndFlowReadsWhatScriptsWrite)
{
    // A script state of the test's own; the fixture's world runs without one.
    LuaEnvironment *environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
    lua_State *state = environment->state();
    // Flow nodes and scripts now work on the same blob, so neither side has to copy values to the
    // other.
    g_script_blob = &unit->script_data();
    lua_register(state, "get_data", [](lua_State *L) { return script_get_data(*g_script_blob, LuaStack{L, 0, 0}); });
    lua_register(state, "set_data", [](lua_State *L) { return script_set_data(*g_script_blob, LuaStack{L, 0, 0}); });
    FlowNodeRig::Flow &set_bool = single(object_types::SET_UNIT_DATA_BOOL, {40, 44, 184});
    FlowNodeRig::Flow &set_number = single(object_types::SET_UNIT_DATA_NUMBER, {40, 44, 184});
    FlowNodeRig::Flow &set_string = single(object_types::SET_UNIT_DATA_STRING, {40, 44, 184});
    text(set_bool, 44, "b");
    write_at(set_bool, 184, 1u);
    text(set_number, 44, "n");
    write_at(set_number, 184, 2.5f);
    text(set_string, 44, "s");
    text(set_string, 184, "hello");
    for (FlowNodeRig::Flow *flow : {&set_bool, &set_number, &set_string})
        run(*flow);
    // Runs after the three setters. The script first asserts what flow wrote, then stores values
    // under new keys for the getters. A failed assert gives a non-zero result and leaves its
    // message on top of the stack.
    ASSERT_EQ(luaL_dostring(state, "assert(get_data('b') == true and get_data('n') == 2.5 and get_data('s') == 'hello')\n"
                                   "set_data('b2', false) set_data('n2', -4) set_data('s2', 'from lua')"),
              0)
        << lua_tostring(state, -1);
    FlowNodeRig::Flow &get_bool = single(object_types::GET_UNIT_DATA_BOOL, {40, 44, 184});
    FlowNodeRig::Flow &get_number = single(object_types::GET_UNIT_DATA_NUMBER, {40, 44, 184});
    FlowNodeRig::Flow &get_string = single(object_types::GET_UNIT_DATA_STRING, {40, 44, 184});
    text(get_bool, 44, "b2");
    // Preset to 1 because the expected false reads as 0, which untouched data would also show.
    write_at(get_bool, 184, 1u);
    text(get_number, 44, "n2");
    text(get_string, 44, "s2");
    for (FlowNodeRig::Flow *flow : {&get_bool, &get_number, &get_string})
        run(*flow, FLOW_PULLED);
    EXPECT_EQ(read_at<u32>(get_bool, 184), 0u);
    EXPECT_EQ(read_at<f32>(get_number, 184), -4.0f);
    EXPECT_STREQ(reinterpret_cast<const char *>(get_string.instance.instance_data + 188), "from lua");
    // Cleared before the environment goes, as the registered functions are the only users of the
    // global.
    g_script_blob = nullptr;
    default_allocator()->make_delete(environment);
}

TEST_F(UnitObjectNodesTest, NodeTransformsMoveRotateScaleAndPlaceTheUnit)
{
    // Sets a frame time of half a second, which scales the velocities given to the move and rotate
    // nodes below.
    world->advance_time(0.5f);
    // A node name the unit lacks addresses the root.
    const FlowId64 missing{1, 0, u64(0x9999) << 32};
    // Slot 60 is a fixed offset and slot 72 a velocity. The offset applies in full, z = 1, and the
    // velocity for half a second, x = 1 * 0.5 = 0.5.
    FlowNodeRig::Flow &move = single(object_types::MOVE_NODE, {40, 44, 60, 72, FLOW_WRITER_UNCONNECTED});
    write_at(move, 44, missing);
    write_at(move, 60, Vector3{0, 0, 1});
    write_at(move, 72, Vector3{1, 0, 0});
    run(move);
    EXPECT_TRUE(fired());
    const Vector3 p = unit->scene_graph.local[0].position;
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 0.0f);
    EXPECT_FLOAT_EQ(p.z, 1.0f);

    // The fixed rotation first, then the angular velocity times the frame time.
    FlowNodeRig::Flow &rotate = single(object_types::ROTATE_NODE, {40, 44, 60, 76, FLOW_WRITER_UNCONNECTED});
    // A node name sits in the upper half of the 64-bit id, hence the shift. 0x1002 is the unit's
    // second node, local[1].
    write_at(rotate, 44, FlowId64{1, 0, u64(0x1002) << 32});
    const Quaternion fixed = Quaternion::from_euler_degrees({90, 0, 0});
    write_at(rotate, 60, fixed);
    // 90 degrees per second over half a second makes the 45 degrees used for the expected matrix.
    write_at(rotate, 76, Vector3{0, 0, 90});
    run(rotate);
    const Matrix3x3 q = Matrix3x3::from_quaternion(fixed);
    const Matrix3x3 e = Matrix3x3::from_quaternion(Quaternion::from_euler_degrees({0, 0, 45}));
    const Matrix3x3 &r = unit->scene_graph.local[1].rotation;
    // Compares with the product e * q, written out term by term. Turns about different axes do not
    // commute, so a swapped order would fail here.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            f32 expected = 0;
            for (int k = 0; k < 3; ++k)
                expected += e.m[3 * row + k] * q.m[3 * k + column];
            EXPECT_NEAR(r.m[3 * row + column], expected, 1e-6f) << row << column;
        }

    // An unconnected scale sets zero.
    FlowNodeRig::Flow &scale = single(object_types::SET_NODE_LOCAL_SCALE, {40, FLOW_WRITER_UNCONNECTED, 44});
    // 0x1003 is the third node, local[2].
    write_at(scale, 44, FlowId64{1, 0, u64(0x1003) << 32});
    run(scale);
    EXPECT_EQ(unit->scene_graph.local[2].scale.x, 0.0f);
    EXPECT_EQ(unit->scene_graph.local[2].scale.z, 0.0f);

    // In a world flow the pose is the root's as given.
    FlowNodeRig::Flow &pose = single(object_types::SET_UNIT_WORLD_POSE, {40, 100});
    Matrix4x4 m = Matrix4x4::identity();
    // Elements 12 to 14 hold the translation, so the pose places the unit at (4, 5, 6).
    m.m[12] = 4, m.m[13] = 5, m.m[14] = 6;
    write_at(pose, 100, m);
    run(pose);
    EXPECT_TRUE(fired());
    // The pose replaces the position that the move node left, where y was 0.
    EXPECT_EQ(unit->scene_graph.local[0].position.y, 5.0f);
    // The pose was checked in the local values. The update brings the world poses in line with
    // them before the position is queried.
    FlowNodeRig::Flow &update = single(object_types::UPDATE_UNIT, {40});
    run(update);
    // With the node slot unconnected, the query addresses the root.
    FlowNodeRig::Flow &where = single(object_types::GET_NODE_WORLD_POSITION, {40, FLOW_WRITER_UNCONNECTED, 44});
    run(where, FLOW_PULLED);
    EXPECT_EQ(read_at<Vector3>(where, 44).z, 6.0f);
}

} // namespace
} // namespace ironfern::test
