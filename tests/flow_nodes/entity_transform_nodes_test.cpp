// The pose and unit nodes on a world's transform and unit components: linked entities keep their world rotation and
// scale when moved in world space, scaled world matrices give unit rotations, and missing entities and components
// are named in the log.
#include "entity/transform_component.h"
#include "support/log_lines.h"

#include "entity_world_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ironfern::test {
namespace entity_transform_nodes_test {

namespace types = entity_node_types;

// The entity takes bytes 40 to 43 and the value starts at 44. The largest value used here, a
// 16-byte quaternion, ends at 60, so it fits in the 64-byte template. Raise TEMPLATE if a wider
// value is ever run.
constexpr u32 SUBJECT_AT = 40, VALUE_AT = 44, TEMPLATE = 64;

class EntityTransformNodesTest : public ::testing::Test, public EntityWorldFixture {
protected:
    // An unchecked downcast: it holds as long as the world files a TransformComponent under
    // TRANSFORM_COMPONENT.
    TransformComponent &pose() { return static_cast<TransformComponent &>(transforms()); }

    // Node 0 of the type, its output event 0 to a probe.
    FlowNodeRig::Flow &node(u32 type)
    {
        FlowDesc desc;
        FlowNodeDesc n, probe;
        n.type = type;
        n.slots = {SUBJECT_AT, VALUE_AT};
        // Output 0 leads to input 0 of node 1, the probe, so a call recorded by the rig means the
        // node under test fired.
        n.output_events = {{flow_reference(1, 0)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        desc.nodes = {n, probe};
        desc.instance_template.assign(TEMPLATE, 0);
        return load(desc);
    }
    // Triggers node 0 with this entity and value, and answers whether its output fired. Slot 1 is
    // an input for writers and the result for readers, so for a reader the value passed is just a
    // filler that the result must replace.
    template <class T> bool run(FlowNodeRig::Flow &flow, Entity entity, const T &value)
    {
        std::memcpy(flow.instance.instance_data + SUBJECT_AT, &entity, 4);
        std::memcpy(flow.instance.instance_data + VALUE_AT, &value, sizeof value);
        // Without this, a probe call left from an earlier node would count as this run's event.
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, 0));
        return !rig.calls.empty();
    }
    // Reads slot 1 back: a reader's result, or a writer's input as the run left it. T must match
    // the width the node uses there.
    template <class T> static T value(const FlowNodeRig::Flow &flow)
    {
        T out;
        std::memcpy(&out, flow.instance.instance_data + VALUE_AT, sizeof out);
        return out;
    }
    // Makes an entity whose transform has instance id 0, the id the tests pass to lookup.
    Entity placed(const LocalTransform &local)
    {
        const Entity entity = entity_manager()->create(world);
        const u32 at = transforms().create(entity, 0);
        pose().local(at) = local;
        // The local pose was written straight into the component, so the world matrix has to be
        // brought up to date by hand.
        pose().update_world_transforms(at);
        return entity;
    }
};

TEST_F(EntityTransformNodesTest, WorldPositionOfALinkedEntityKeepsItsWorldRotationAndScale)
{
    LocalTransform parent_pose = LocalTransform::identity();
    // A quarter turn about z. With the scale of 2 and the offset of 10, a world position handed to
    // the child unconverted would land elsewhere.
    parent_pose.rotation = Matrix3x3::from_quaternion({0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)});
    parent_pose.position = {10.0f, 0.0f, 0.0f};
    parent_pose.scale = {2.0f, 2.0f, 2.0f};
    const Entity parent = placed(parent_pose);
    LocalTransform child_pose = LocalTransform::identity();
    child_pose.position = {1.0f, 0.0f, 0.0f};
    const Entity child = placed(LocalTransform::identity());
    const u32 c = transforms().lookup(child, 0);
    // Linking gives the child child_pose as its local pose under the parent, in place of the
    // identity it was placed with.
    ASSERT_TRUE(pose().link(c, transforms().lookup(parent, 0), child_pose));
    // A copy, because the node is about to change the matrix that world(c) refers to.
    const Matrix4x4 before = pose().world(c);

    FlowNodeRig::Flow &set = node(types::SET_ENTITY_WORLD_POSITION);
    // From the parent at x 10, the target is (-7, 4, 5) away. Undoing the quarter turn and the
    // scale of 2 makes the local y 3.5 in size, where it was 0, and the last check of the local
    // pose relies on that.
    EXPECT_TRUE(run(set, child, Vector3{3.0f, 4.0f, 5.0f}));
    const Matrix4x4 &after = pose().world(c);
    EXPECT_NEAR(after.m[12], 3.0f, 1e-4f);
    EXPECT_NEAR(after.m[13], 4.0f, 1e-4f);
    EXPECT_NEAR(after.m[14], 5.0f, 1e-4f);
    // Elements 12 to 14 hold the translation, and the twelve before them hold the scaled axes,
    // which the move must leave alone.
    for (u32 i = 0; i < 12; ++i)
        EXPECT_NEAR(after.m[i], before.m[i], 1e-4f) << i;
    // The local pose is what puts it there under the parent.
    EXPECT_GT(std::fabs(pose().local(c).position.y - child_pose.position.y), 0.1f);

    FlowNodeRig::Flow &get = node(types::GET_ENTITY_WORLD_POSITION);
    // The nines differ from the expected position, so a reader that wrote nothing would fail.
    run(get, child, Vector3{9.0f, 9.0f, 9.0f});
    EXPECT_NEAR(value<Vector3>(get).x, 3.0f, 1e-4f);
    EXPECT_NEAR(value<Vector3>(get).z, 5.0f, 1e-4f);
}

TEST_F(EntityTransformNodesTest, ScaledWorldMatricesGiveUnitRotationsAndLocalPosesRoundTrip)
{
    LocalTransform scaled = LocalTransform::identity();
    const Quaternion turn{0.0f, std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)};
    scaled.rotation = Matrix3x3::from_quaternion(turn);
    scaled.scale = {2.0f, 2.0f, 2.0f};
    const Entity entity = placed(scaled);
    FlowNodeRig::Flow &world_rotation = node(types::GET_ENTITY_WORLD_ROTATION);
    run(world_rotation, entity, Quaternion{});
    const Quaternion q = value<Quaternion>(world_rotation);
    // The matrix's axes have length 2, so the scale must be divided out before the conversion for
    // the quaternion to come out with length 1.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f);
    // The absolute value is taken because q and -q are the same rotation.
    EXPECT_NEAR(std::fabs(q.y), std::sqrt(0.5f), 1e-5f);

    // Local writers keep the other parts of the pose; the readers give back what was written.
    FlowNodeRig::Flow &set_position = node(types::SET_ENTITY_LOCAL_POSITION);
    EXPECT_TRUE(run(set_position, entity, Vector3{1.0f, 2.0f, 3.0f}));
    FlowNodeRig::Flow &set_rotation = node(types::SET_ENTITY_LOCAL_ROTATION);
    const Quaternion half{0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)};
    EXPECT_TRUE(run(set_rotation, entity, half));
    const u32 at = transforms().lookup(entity, 0);
    EXPECT_EQ(pose().local(at).scale.x, 2.0f);
    // The entity has no parent, so its world y is the local y of 2. It also shows that the
    // position outlived the rotation write and that the writers refresh the world matrix
    // themselves.
    EXPECT_NEAR(pose().world(at).m[13], 2.0f, 1e-5f);
    FlowNodeRig::Flow &get_position = node(types::GET_ENTITY_LOCAL_POSITION);
    run(get_position, entity, Vector3{});
    EXPECT_EQ(value<Vector3>(get_position).z, 3.0f);
    FlowNodeRig::Flow &get_rotation = node(types::GET_ENTITY_LOCAL_ROTATION);
    run(get_rotation, entity, Quaternion{});
    // The same rotation, whatever the sign the conversion picks.
    const Quaternion back = value<Quaternion>(get_rotation);
    EXPECT_NEAR(std::fabs(back.z * half.z + back.w * half.w), 1.0f, 1e-5f);
    // World rotation set keeps the world position.
    FlowNodeRig::Flow &set_world_rotation = node(types::SET_ENTITY_WORLD_ROTATION);
    EXPECT_TRUE(run(set_world_rotation, entity, Quaternion::identity()));
    EXPECT_NEAR(pose().world(at).m[12], 1.0f, 1e-5f);
    // With no rotation left, the first element is the x scale alone, so 2 shows that the scale was
    // kept too.
    EXPECT_NEAR(pose().world(at).m[0], 2.0f, 1e-5f);
}

TEST_F(EntityTransformNodesTest, MissingEntitiesTransformsAndUnitsAreNamed)
{
    LogLines log;
    const Entity bare = entity_manager()->create(world);
    struct Case {
        u32 type;
        Entity entity;
        const char *error;
        bool fires;
    };
    // No case fires: a failed writer withholds its event, so the flow does not go on as if the
    // write had happened.
    const Case cases[] = {
        {types::GET_ENTITY_LOCAL_POSITION, NO_ENTITY, "Trying to get local position on invalid entity", false},
        {types::GET_ENTITY_WORLD_ROTATION, bare, "Trying to get world rotation on entity with no transform component",
         false},
        {types::SET_ENTITY_WORLD_POSITION, NO_ENTITY, "Trying to set world position on invalid entity", false},
        {types::SET_ENTITY_LOCAL_ROTATION, bare, "Trying to set local rotation on entity with no transform component",
         false},
        {types::GET_ENTITY_UNIT, NO_ENTITY, "Trying to get unit on invalid entity", false},
        {types::GET_ENTITY_UNIT, bare, "Trying to get unit on entity with no unit component", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        FlowNodeRig::Flow &flow = node(c.type);
        EXPECT_EQ(run(flow, c.entity, Quaternion{7.0f, 7.0f, 7.0f, 7.0f}), c.fires);
        // An assertion that stops the test, since the next line indexes the first error.
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0], std::string("Flow: ") + c.error);
        // A reader's slot 1 holds its default (x is 0 for positions and rotations); a writer's input stays.
        const bool reader = c.type != types::SET_ENTITY_WORLD_POSITION && c.type != types::SET_ENTITY_LOCAL_ROTATION;
        // The unit reader's result is a u32 read here as a float; zero bits read as 0.0 either
        // way.
        EXPECT_EQ(value<Vector3>(flow).x, reader ? 0.0f : 7.0f);
    }
    // A unit component without a unit gives 0.
    const u32 unit_instance = world->component_manager(World::UNIT_COMPONENT)->create(bare, 0);
    // Instance 0 stands for no component, which would turn this into the case already covered
    // above.
    ASSERT_NE(unit_instance, 0u);
    log.clear();
    FlowNodeRig::Flow &unit = node(types::GET_ENTITY_UNIT);
    // The 77 must be overwritten with 0, and unlike a missing component this is no error.
    run(unit, bare, 77u);
    EXPECT_EQ(value<u32>(unit), 0u);
    EXPECT_TRUE(log.errors.empty());
}

} // namespace entity_transform_nodes_test
} // namespace ironfern::test
