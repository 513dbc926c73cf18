// Cameras and lights of a unit read and changed through flow nodes: the selection by object slot or unit, the first
// or last object answering, writers changing every object, moves by the world's frame time, and slots holding the
// pointer of an object whose unit is gone.
#include "render_nodes_fixture.h"

#include "flow_nodes/application_nodes.h"
#include "flow_nodes/render_node_objects.h"
#include "scene/local_transform.h"
#include "render/mesh_object.h"
#include "writers/flow_node_types.h"

namespace ironfern::test {
namespace {

namespace cam = camera_node_types;
namespace lit = light_node_types;

using CameraNodesTest = RenderNodesTest;
using LightNodesTest = RenderNodesTest;

// Runs single camera and light nodes on the fixture's world and compares the slots they write and
// the objects they change with the unit's own cameras, lights and scene graph. Each test builds a
// node with a slot list, writes its inputs, runs it by trigger or pull, and then reads outputs or
// checks that it fired. Other tests ask the object lookups behind these nodes directly, and
// destroy, park or respawn units between calls to see that a remembered answer does not outlive
// its object. Pointers and handles are copied before a unit is destroyed, because the unit cannot
// be read afterwards.
Vector3 local_position(const Unit &unit, u32 node)
{
    return unit.scene_graph.local[node].position;
}

TEST_F(CameraNodesTest, AConnectedNullCameraWinsOverTheUnitAndTwoCamerasAnswerFirstAndChangeBoth)
{
    // The object slot is connected but nothing is written to it, so it holds a null camera. That
    // selects no camera at all, even though the unit slot names a unit with two.
    FlowNodeRig::Flow &null_get = single(cam::GET_CAMERA_NEAR_RANGE, {UNIT_AT, OBJECT_AT, OUT_AT});
    // The 9 shows that the getter writes 0 when it has no camera, instead of leaving the slot as
    // it was.
    write_at(null_get, OUT_AT, 9.0f);
    run(null_get, FLOW_PULLED);
    EXPECT_EQ(read_at<f32>(null_get, OUT_AT), 0.0f);
    FlowNodeRig::Flow &null_set = single(cam::SET_CAMERA_NEAR_RANGE, {UNIT_AT, OBJECT_AT, VALUE_AT});
    write_at(null_set, VALUE_AT, 7.0f);
    run(null_set);
    // The setter fires even though it had nothing to change, and both cameras keep their values.
    EXPECT_TRUE(fired());
    EXPECT_EQ(unit->cameras[0]->near_range, 0.5f);
    EXPECT_EQ(unit->cameras[1]->near_range, 2.0f);

    // Leaving the object slot unconnected is what hands the choice to the unit. The getter then
    // answers with the first camera, 0.5, not the second, 2.0.
    FlowNodeRig::Flow &get = single(cam::GET_CAMERA_NEAR_RANGE, {UNIT_AT, NOT_CONNECTED, OUT_AT});
    run(get, FLOW_PULLED);
    EXPECT_EQ(read_at<f32>(get, OUT_AT), 0.5f);
    FlowNodeRig::Flow &set = single(cam::SET_CAMERA_NEAR_RANGE, {UNIT_AT, NOT_CONNECTED, VALUE_AT});
    write_at(set, VALUE_AT, 7.0f);
    run(set);
    EXPECT_TRUE(fired());
    EXPECT_EQ(unit->cameras[0]->near_range, 7.0f);
    EXPECT_EQ(unit->cameras[1]->near_range, 7.0f);

    // One camera given directly: only it changes.
    FlowNodeRig::Flow &one = single(cam::SET_CAMERA_FAR_RANGE, {UNIT_AT, OBJECT_AT, VALUE_AT});
    write_at(one, OBJECT_AT, unit->cameras[1]);
    write_at(one, VALUE_AT, 60.0f);
    run(one);
    EXPECT_EQ(unit->cameras[0]->far_range, 100.0f);
    EXPECT_EQ(unit->cameras[1]->far_range, 60.0f);
}

// The node answers bit for bit as the camera's own call, also when the answer's slot is the point's.
TEST_F(CameraNodesTest, WorldToScreenAnswersAsTheCameraAndMayWriteOverItsPoint)
{
    const Camera &camera = *unit->cameras[0];
    u32 w = 0, h = 0;
    // Screen coordinates depend on the window size, so the expected answer has to use the flow's
    // resolution to match exactly.
    flow_window_resolution(w, h);
    // Elements 12 to 14 of the pose are the camera's position. The point at the eye itself is
    // included as the degenerate case.
    const Vector3 eye{camera.world_pose().m[12], camera.world_pose().m[13], camera.world_pose().m[14]};
    const Vector3 points[] = {{0.5f, 0.25f, 10.0f}, {-3.0f, 40.0f, -7.0f}, eye, {eye.x + 1.0f, eye.y, eye.z + 1e-9f}};
    for (const bool over_point : {false, true}) {
        const u32 screen_at = over_point ? VALUE_AT : OUT_AT;
        FlowNodeRig::Flow &flow =
            single(cam::CAMERA_WORLD_TO_SCREEN, {UNIT_AT, NOT_CONNECTED, VALUE_AT, screen_at, SECOND_AT});
        for (const Vector3 &point : points) {
            // Written anew for each point, because in the second pass the node's answer has
            // replaced the previous point in the same slot.
            write_at(flow, VALUE_AT, point);
            run(flow);
            f32 depth = 0.0f;
            const Vector3 screen = camera.world_to_screen(point, f32(w), f32(h), &depth);
            const Vector3 got = read_at<Vector3>(flow, screen_at);
            const f32 got_depth = read_at<f32>(flow, SECOND_AT);
            // Bytes are compared instead of values: a NaN never equals itself as a float, and 0
            // and -0 would pass as equal.
            EXPECT_EQ(std::memcmp(&got, &screen, sizeof screen), 0) << point.x << " " << over_point;
            EXPECT_EQ(std::memcmp(&got_depth, &depth, 4), 0) << point.x << " " << over_point;
        }
    }
}

TEST_F(CameraNodesTest, DepthZeroGivesTheCameraPositionAndNoDirection)
{
    const Matrix4x4 pose = unit->cameras[0]->world_pose();
    FlowNodeRig::Flow &point = single(cam::CAMERA_SCREEN_TO_WORLD, {UNIT_AT, NOT_CONNECTED, VALUE_AT, SECOND_AT, OUT_AT});
    // The depth slot is connected and left unwritten, which is the zero depth of this test. The
    // answer is then the camera's own position.
    write_at(point, VALUE_AT, Vector3{640, 360, 0});
    run(point, FLOW_PULLED);
    const Vector3 at = read_at<Vector3>(point, OUT_AT);
    EXPECT_EQ(at.x, pose.m[12]);
    EXPECT_EQ(at.y, pose.m[13]);
    EXPECT_EQ(at.z, pose.m[14]);

    FlowNodeRig::Flow &direction =
        single(cam::CAMERA_SCREEN_TO_WORLD_DIRECTION, {UNIT_AT, NOT_CONNECTED, VALUE_AT, SECOND_AT, OUT_AT});
    // At depth zero the point coincides with the camera, so there is no direction between them.
    // The 9s prove that the node writes the zero vector and does not simply skip the slot.
    write_at(direction, OUT_AT, Vector3{9, 9, 9});
    run(direction, FLOW_PULLED);
    EXPECT_EQ(read_at<Vector3>(direction, OUT_AT).x, 0.0f);
    EXPECT_EQ(read_at<Vector3>(direction, OUT_AT).y, 0.0f);
    EXPECT_EQ(read_at<Vector3>(direction, OUT_AT).z, 0.0f);

    // Without the depth the projection writes nothing.
    FlowNodeRig::Flow &partial = single(cam::CAMERA_SCREEN_TO_WORLD, {UNIT_AT, NOT_CONNECTED, VALUE_AT, NOT_CONNECTED, OUT_AT});
    write_at(partial, OUT_AT, Vector3{9, 9, 9});
    run(partial, FLOW_PULLED);
    EXPECT_EQ(read_at<Vector3>(partial, OUT_AT).x, 9.0f);
}

TEST_F(CameraNodesTest, TranslateMovesByVelocityTimesTheFrameTimeOnlyForALiveUnit)
{
    // The frame time becomes 0.5, so a velocity of 1 along x moves a node by 1 * 0.5 = 0.5.
    world->advance_time(0.5f);
    // Nodes 1 and 2 are stored at indices 0 and 1, hence the node - 1 below.
    const Vector3 before[2] = {local_position(*unit, 1), local_position(*unit, 2)};
    // The third slot stays unconnected and only the velocity in the fourth is given. With no
    // camera named, both of the unit's cameras move.
    FlowNodeRig::Flow &move = single(cam::TRANSLATE_CAMERA, {UNIT_AT, NOT_CONNECTED, NOT_CONNECTED, VALUE_AT});
    write_at(move, VALUE_AT, Vector3{1, 0, 0});
    run(move);
    EXPECT_TRUE(fired());
    for (u32 node : {1u, 2u}) {
        EXPECT_FLOAT_EQ(local_position(*unit, node).x, before[node - 1].x + 0.5f) << node;
        EXPECT_EQ(local_position(*unit, node).y, before[node - 1].y) << node;
    }

    Unit *gone = spawn();
    // The handle is taken while the unit lives and then used after it is gone. The node still
    // fires, but moves nothing: the fixture's unit stays at the 0.5 of the first run.
    const UnitHandle handle = gone->handle;
    world->destroy_unit(gone);
    write_at(move, UNIT_AT, handle);
    run(move);
    EXPECT_TRUE(fired());
    EXPECT_FLOAT_EQ(local_position(*unit, 1).x, before[0].x + 0.5f);
}

TEST_F(CameraNodesTest, NoCameraLeavesInsideAndDistanceZeroAndAnUnconnectedDistanceIsNotWritten)
{
    FlowNodeRig::Flow &none = single(cam::IS_INSIDE_CAMERA_FRUSTUM, {UNIT_AT, OBJECT_AT, VALUE_AT, OUT_AT, OUT_AT + 4});
    write_at(none, VALUE_AT, Vector3{0, 0, 0});
    // Both outputs start with values other than 0, so that a node without a camera is seen to
    // write them.
    write_at(none, OUT_AT, 1u);
    write_at(none, OUT_AT + 4, 9.0f);
    run(none, FLOW_PULLED);
    EXPECT_EQ(read_at<u32>(none, OUT_AT), 0u);
    EXPECT_EQ(read_at<f32>(none, OUT_AT + 4), 0.0f);

    // The distance slot is the node's last: with fewer slots it is simply not there.
    FlowNodeRig::Flow &short_node = single(cam::IS_INSIDE_CAMERA_FRUSTUM, {UNIT_AT, NOT_CONNECTED, VALUE_AT, OUT_AT});
    write_at(short_node, VALUE_AT, Vector3{0, 0, 0});
    write_at(short_node, OUT_AT + 4, 9.0f);
    run(short_node, FLOW_PULLED);
    EXPECT_EQ(read_at<f32>(short_node, OUT_AT + 4), 9.0f);
    FlowNodeRig::Flow &screen = single(cam::CAMERA_WORLD_TO_SCREEN, {UNIT_AT, NOT_CONNECTED, VALUE_AT, OUT_AT});
    write_at(screen, VALUE_AT, Vector3{0, 10, 0});
    // The screen position takes 12 bytes, so OUT_AT + 12 is the first byte after it, where a depth
    // could be written by mistake.
    write_at(screen, OUT_AT + 12, 9.0f);
    run(screen, FLOW_PULLED);
    EXPECT_EQ(read_at<f32>(screen, OUT_AT + 12), 9.0f);
}

// Pointers kept in slots after their unit went: every camera and light node takes them as null.
TEST_F(CameraNodesTest, ObjectsOfADestroyedUnitCountAsNull)
{
    Unit *gone = spawn();
    // Only the addresses are kept. After the destruction they are written to slots as they are and
    // must not be followed.
    Camera *camera = gone->cameras[0];
    Light *light = gone->lights[0];
    world->destroy_unit(gone);

    FlowNodeRig::Flow &set = single(cam::SET_CAMERA_NEAR_RANGE, {UNIT_AT, OBJECT_AT, VALUE_AT});
    write_at(set, OBJECT_AT, camera);
    write_at(set, VALUE_AT, 3.0f);
    run(set);
    EXPECT_TRUE(fired());
    FlowNodeRig::Flow &get = single(cam::GET_CAMERA_WORLD_POSITION, {UNIT_AT, OBJECT_AT, OUT_AT});
    write_at(get, OBJECT_AT, camera);
    // A world position from a camera that counts as null must be written as zero, over the 9s.
    write_at(get, OUT_AT, Vector3{9, 9, 9});
    run(get, FLOW_PULLED);
    EXPECT_EQ(read_at<Vector3>(get, OUT_AT).x, 0.0f);

    FlowNodeRig::Flow &move = single(lit::MOVE_LIGHT, {UNIT_AT, OBJECT_AT, VALUE_AT});
    write_at(move, OBJECT_AT, light);
    write_at(move, VALUE_AT, Vector3{1, 0, 0});
    run(move);
    EXPECT_TRUE(fired());
    FlowNodeRig::Flow &intensity = single(lit::GET_LIGHT_INTENSITY, {UNIT_AT, OBJECT_AT, OUT_AT});
    write_at(intensity, OBJECT_AT, light);
    run(intensity, FLOW_PULLED);
    EXPECT_EQ(read_at<f32>(intensity, OUT_AT), 0.0f);
}

// The plain answer to an object check: whether one of the world's listed units holds the object.
bool held_by_a_unit(const World &world, RenderObjectKind kind, const void *pointer)
{
    // Searches every unit on each call and compares addresses only, so the pointer may be one that
    // was already freed. That makes it a slow but independent reference for the remembered
    // lookups. Empty entries for units, lights and meshes are skipped before they are read.
    for (u32 i = 0; i < world.unit_count(); ++i) {
        const Unit *unit = world.unit(i);
        if (!unit)
            continue;
        for (const Camera *camera : unit->cameras)
            if (kind == RenderObjectKind::CAMERA && camera == pointer)
                return true;
        // A material can belong to a light as well as to a mesh, so both places count.
        for (const Light *light : unit->lights)
            if ((kind == RenderObjectKind::LIGHT && light == pointer) ||
                (kind == RenderObjectKind::MATERIAL && light && light->material == pointer))
                return true;
        for (const UnitMesh &entry : unit->meshes) {
            if (kind == RenderObjectKind::MESH && entry.mesh == pointer)
                return true;
            if (kind == RenderObjectKind::MATERIAL && entry.mesh)
                for (const Material *material : entry.mesh->materials)
                    if (material == pointer)
                        return true;
        }
    }
    return false;
}

const void *live_object(const FlowInstance *instance, RenderObjectKind kind, const void *pointer)
{
    // Brings the four typed lookups under one signature, so one test body can go through all
    // kinds. Each gives the pointer back while its object lives and null afterwards.
    switch (kind) {
    case RenderObjectKind::CAMERA:
        return live_camera(instance, pointer);
    case RenderObjectKind::LIGHT:
        return live_light(instance, pointer);
    case RenderObjectKind::MESH:
        return live_mesh(instance, pointer);
    case RenderObjectKind::MATERIAL:
        return live_material(instance, pointer);
    }
    return nullptr;
}

// Checks are remembered between runs: an object found once counts as null as soon as its unit goes or its material
// is replaced, and while units come and go (a new object may take a freed address) every answer is the world's.
TEST_F(CameraNodesTest, AnObjectFoundOnceCountsAsNullOnceItGoesAndAnswersFollowUnitsComingAndGoing)
{
    using Kind = RenderObjectKind;
    using Pick = const void *(*)(const Unit &);
    struct Case {
        Kind kind;
        IdString64 unit;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        Pick object;
    };
    const Case cases[] = {
        {Kind::CAMERA, LAMP, [](const Unit &u) -> const void * { return u.cameras[1]; }},
        {Kind::LIGHT, LAMP, [](const Unit &u) -> const void * { return u.lights[1]; }},
        {Kind::MESH, CRATE, [](const Unit &u) -> const void * { return u.meshes[0].mesh; }},
        {Kind::MATERIAL, CRATE, [](const Unit &u) -> const void * { return u.meshes[0].mesh->materials[0]; }},
    };
    // This flow is never evaluated here. Only its instance is handed to the lookups.
    const FlowInstance *instance = &single(lit::GET_LIGHT_INTENSITY, {UNIT_AT, OBJECT_AT, OUT_AT}).instance;
    auto spawn_one = [this](IdString64 name) {
        return world->spawn_unit(name, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    };
    for (const Case &c : cases) {
        const u32 kind = u32(c.kind);
        Unit *owner = spawn_one(c.unit);
        const void *pointer = c.object(*owner);
        EXPECT_EQ(live_object(instance, c.kind, pointer), pointer) << kind;
        // Asked twice on purpose: the second call can be answered from what the first one
        // remembered. The null answer after the destruction is repeated for the same reason.
        EXPECT_EQ(live_object(instance, c.kind, pointer), pointer) << kind;
        world->destroy_unit(owner);
        EXPECT_EQ(live_object(instance, c.kind, pointer), nullptr) << kind;
        EXPECT_EQ(live_object(instance, c.kind, pointer), nullptr) << kind;
        std::vector<Unit *> kept;
        // Rounds 0, 3, 6 and 9 keep their unit and the other eight destroy it at once, so the
        // world grows while addresses are freed and taken again.
        for (u32 round = 0; round < 12; ++round) {
            Unit *next = spawn_one(c.unit);
            // A new object may lie at the old address, and then the pointer counts as live again.
            // The expected answer therefore comes from the search and is not simply null.
            const bool held = held_by_a_unit(*world, c.kind, pointer);
            EXPECT_EQ(live_object(instance, c.kind, pointer), held ? pointer : nullptr) << kind << " " << round;
            if (round % 3 == 0)
                kept.push_back(next);
            else
                world->destroy_unit(next);
            const bool still = held_by_a_unit(*world, c.kind, pointer);
            EXPECT_EQ(live_object(instance, c.kind, pointer), still ? pointer : nullptr) << kind << " " << round;
        }
        // With the kept units gone as well, no unit holds the address in any of the cases.
        for (Unit *gone : kept)
            world->destroy_unit(gone);
        EXPECT_EQ(live_object(instance, c.kind, pointer), nullptr) << kind;
    }

    // A mesh material the unit replaces: the world counts it as gone (the new one often takes its address).
    Unit *crate = spawn_one(CRATE);
    const void *material = crate->meshes[0].mesh->materials[0];
    EXPECT_EQ(live_material(instance, material), material);
    // The counter has to change when a material is replaced, although no unit goes away.
    const u64 removed = world->render_objects_removed();
    crate->set_material(IdString32::from_id(0x100), nullptr);
    EXPECT_NE(world->render_objects_removed(), removed);
    EXPECT_EQ(live_material(instance, material) != nullptr, held_by_a_unit(*world, Kind::MATERIAL, material));
    // Replacing a material must not cost the mesh its place: it is still found after the counter
    // has changed.
    EXPECT_EQ(live_mesh(instance, crate->meshes[0].mesh), crate->meshes[0].mesh);
}

// Nodes that name one unit run after run remember its lights and cameras: once the unit goes, or is parked in a pool,
// its handle reaches nothing, and a unit spawned afterwards is left alone.
TEST_F(LightNodesTest, NodesThatNamedAUnitLeaveItAloneOnceItGoesOrIsParked)
{
    for (const bool parked : {false, true}) {
        Unit *owner = spawn();
        // The flows are built for the owner instead of the fixture's unit, since this unit is the
        // one to go.
        FlowNodeRig::Flow &set = single(lit::SET_LIGHT_INTENSITY, {UNIT_AT, NOT_CONNECTED, VALUE_AT}, owner);
        FlowNodeRig::Flow &near = single(cam::GET_CAMERA_NEAR_RANGE, {UNIT_AT, NOT_CONNECTED, OUT_AT}, owner);
        write_at(set, VALUE_AT, 7.0f);
        // The second run can use what the first one remembered of the unit's objects, which is the
        // state the rest of the test needs.
        for (u32 i = 0; i < 2; ++i) {
            run(set);
            run(near, FLOW_PULLED);
        }
        EXPECT_EQ(owner->lights[1]->description.intensity, 7.0f);
        EXPECT_EQ(read_at<f32>(near, OUT_AT), 0.5f);

        if (parked)
            world->remove_pooled_unit(owner);
        else
            world->destroy_unit(owner);
        Unit *next = spawn();
        // A new value, different from the 7 written before and from the lights' own 2 and 5, so
        // any light the old handle still reached would show it.
        write_at(set, VALUE_AT, 3.0f);
        run(set);
        EXPECT_TRUE(fired()) << parked;
        run(near, FLOW_PULLED);
        EXPECT_EQ(read_at<f32>(near, OUT_AT), 0.0f) << parked;
        EXPECT_EQ(next->lights[0]->description.intensity, 2.0f) << parked;
        EXPECT_EQ(next->lights[1]->description.intensity, 5.0f) << parked;
        if (parked) {
            // The parked unit's light keeps the 7 of the earlier runs, so the 3 did not reach it
            // either.
            EXPECT_EQ(owner->lights[1]->description.intensity, 7.0f);
            // A parked unit is no longer covered by destroy_unit, so the test ends its life
            // through the pool's own call.
            world->destroy_pooled_unit(owner);
        }
    }
}

TEST_F(LightNodesTest, GettersReadTheFirstLightAndTheColourAndFalloffsTheLast)
{
    FlowNodeRig::Flow &intensity = single(lit::GET_LIGHT_INTENSITY, {UNIT_AT, NOT_CONNECTED, OUT_AT});
    run(intensity, FLOW_PULLED);
    // The first light has intensity 2 and the second 5, so this tells which one answered.
    EXPECT_EQ(read_at<f32>(intensity, OUT_AT), 2.0f);
    FlowNodeRig::Flow &color = single(lit::GET_LIGHT_COLOR, {UNIT_AT, NOT_CONNECTED, OUT_AT});
    run(color, FLOW_PULLED);
    // Red 0 and blue 1 are the colour of the last light, not the first.
    EXPECT_EQ(read_at<Vector3>(color, OUT_AT).x, 0.0f);
    EXPECT_EQ(read_at<Vector3>(color, OUT_AT).z, 1.0f);

    FlowNodeRig::Flow &rotation = single(lit::GET_LIGHT_WORLD_ROTATION, {UNIT_AT, OBJECT_AT, OUT_AT});
    // The object slot holds null, so there is no light to read. The node must replace these
    // numbers with the identity rotation.
    write_at(rotation, OUT_AT, Quaternion{1, 2, 3, 4});
    run(rotation, FLOW_PULLED);
    const Quaternion q = read_at<Quaternion>(rotation, OUT_AT);
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);
}

TEST_F(LightNodesTest, SettersChangeEveryLightAndUnconnectedValuesDisableOrLeaveAlone)
{
    // The value is unconnected, and for this node that means off, not unchanged.
    FlowNodeRig::Flow &enabled = single(lit::SET_LIGHT_ENABLED, {UNIT_AT, NOT_CONNECTED, NOT_CONNECTED});
    run(enabled);
    EXPECT_TRUE(fired());
    EXPECT_FALSE(unit->lights[0]->is_enabled());
    EXPECT_FALSE(unit->lights[1]->is_enabled());

    FlowNodeRig::Flow &type = single(lit::SET_LIGHT_TYPE, {UNIT_AT, NOT_CONNECTED, VALUE_AT});
    write_at(type, VALUE_AT, 2);
    run(type);
    EXPECT_EQ(unit->lights[0]->description.type, 2u);
    // A type of 7 is out of range and becomes 0 on both lights, where the valid 2 was taken as it
    // is.
    write_at(type, VALUE_AT, 7);
    run(type);
    EXPECT_TRUE(fired());
    EXPECT_EQ(unit->lights[0]->description.type, 0u);
    EXPECT_EQ(unit->lights[1]->description.type, 0u);
    FlowNodeRig::Flow &no_type = single(lit::SET_LIGHT_TYPE, {UNIT_AT, NOT_CONNECTED, NOT_CONNECTED});
    // Set by hand to a value other than 0, so that leaving the type alone can be told from
    // resetting it.
    unit->lights[1]->description.type = 3;
    run(no_type);
    EXPECT_TRUE(fired());
    EXPECT_EQ(unit->lights[1]->description.type, 3u);

    // The directional light keeps its falloff; the omni light takes it.
    FlowNodeRig::Flow &falloff = single(lit::SET_LIGHT_FALLOFF_END, {UNIT_AT, NOT_CONNECTED, VALUE_AT});
    write_at(falloff, VALUE_AT, 20.0f);
    run(falloff);
    EXPECT_EQ(unit->lights[0]->description.falloff_end, 20.0f);
    EXPECT_EQ(unit->lights[1]->description.falloff_end, 9.0f);

    FlowNodeRig::Flow &no_intensity = single(lit::SET_LIGHT_INTENSITY, {UNIT_AT, NOT_CONNECTED, NOT_CONNECTED});
    run(no_intensity);
    EXPECT_TRUE(fired());
    EXPECT_EQ(unit->lights[0]->description.intensity, 2.0f);

    FlowNodeRig::Flow &shadows = single(lit::SET_LIGHT_CASTS_SHADOWS, {UNIT_AT, OBJECT_AT, VALUE_AT});
    // The object slot names the second light, so only that one gets the flag, which is bit 0.
    write_at(shadows, OBJECT_AT, unit->lights[1]);
    write_at(shadows, VALUE_AT, 1u);
    run(shadows);
    EXPECT_EQ(unit->lights[0]->description.flags & 1u, 0u);
    EXPECT_EQ(unit->lights[1]->description.flags & 1u, 1u);
}

TEST_F(LightNodesTest, MovesNeedTheUnitAndAddOffsetAndVelocityTimesTheFrameTime)
{
    // With a frame time of 0.5 the offset (1, 0, 0) and the velocity (0, 2, 0) add up to 1 along x
    // and 2 * 0.5 = 1 along y. The offset is not scaled by time.
    world->advance_time(0.5f);
    const Vector3 before[2] = {local_position(*unit, 1), local_position(*unit, 2)};
    FlowNodeRig::Flow &move = single(lit::MOVE_LIGHT, {UNIT_AT, NOT_CONNECTED, VALUE_AT, SECOND_AT});
    write_at(move, VALUE_AT, Vector3{1, 0, 0});
    write_at(move, SECOND_AT, Vector3{0, 2, 0});
    run(move);
    EXPECT_TRUE(fired());
    for (u32 node : {1u, 2u}) {
        EXPECT_FLOAT_EQ(local_position(*unit, node).x, before[node - 1].x + 1.0f) << node;
        EXPECT_FLOAT_EQ(local_position(*unit, node).y, before[node - 1].y + 1.0f) << node;
        EXPECT_FLOAT_EQ(local_position(*unit, node).z, before[node - 1].z) << node;
        // The dirty bits lie one above the node index, so nodes 1 and 2 are bits 2 and 3. The move
        // has to set them along with the position.
        EXPECT_TRUE(unit->scene_graph.dirty.test(node + 1)) << node;
    }

    // A light given without its unit stays where it is.
    FlowNodeRig::Flow &place = single(lit::SET_LIGHT_LOCAL_POSITION, {NOT_CONNECTED, OBJECT_AT, VALUE_AT});
    write_at(place, OBJECT_AT, unit->lights[0]);
    write_at(place, VALUE_AT, Vector3{7, 7, 7});
    run(place);
    EXPECT_TRUE(fired());
    // Still the 1 from the move before: the light pointer is valid, but without the unit its node
    // is not placed, though the output fires.
    EXPECT_FLOAT_EQ(local_position(*unit, 1).x, before[0].x + 1.0f);
}

} // namespace
} // namespace ironfern::test

namespace ironfern::test {
namespace {

// Every camera, light, mesh, material and particle type run with the objects of a destroyed unit in all its slots
// (each slot's bytes the gone camera, light, mesh and material pointers over and over): none follows them.
TEST_F(CameraNodesTest, NoNodeFollowsTheObjectsOfADestroyedUnitInAnySlot)
{
    Unit *crate = world->spawn_unit(CRATE, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    Unit *lamp = spawn();
    // All four pointers are read before the units are destroyed. The mesh and the material come
    // from the crate, the camera and the light from the lamp.
    const void *gone[] = {lamp->cameras[0], lamp->lights[0], crate->meshes[0].mesh, crate->meshes[0].mesh->materials[0]};
    world->destroy_unit(crate);
    world->destroy_unit(lamp);
    bool on = false;
    u32 types = 0;
    for (const FlowNodeType &type : flow_node_types()) {
        // Once the name is met this stays true, so the loop covers that type and everything after
        // it. The choice of types therefore depends on the order of the table.
        on = on || type.name == "GetCameraFarRange";
        if (!on)
            continue;
        ++types;
        for (const void *pointer : gone) {
            // One slot for each input and output, 8 bytes apart from offset 40, so that every slot
            // begins at a whole pointer.
            std::vector<u32> slots;
            for (u32 i = 0; i < type.inputs.size() + type.outputs.size(); ++i)
                slots.push_back(40 + 8 * i);
            FlowNodeRig::Flow &flow = single(type.id, slots);
            // Filled beyond the slots up to byte 400, so a value wider than 8 bytes also consists
            // of the old pointer.
            for (u32 at = 40; at + 8 <= 400; at += 8)
                write_at(flow, at, pointer);
            // Triggers inputs 0 to 2 and the pull, whether or not the type has that many inputs.
            // There is no check on the results: coming through without touching the freed objects
            // is the point.
            for (u32 input : {0u, 1u, 2u, u32(FLOW_PULLED)})
                run(flow, input);
        }
    }
    // Guards the selection above, since a renamed first type or a changed order would quietly
    // leave types out. Adding a type behind the starting one means raising this count.
    EXPECT_EQ(types, 48u);
}

} // namespace
} // namespace ironfern::test
