// Joints of the simulated world: unit joints from templates, the rewrites for actor scaling and for baked units,
// breaking the joints between two actors, and the joint set's end with the world.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/actor_template.h"
#include "physics/joint.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "simulation_scope.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace ironfern {
namespace joint_test {

// The two finite ends of f32. As a template's cone LOWEST leaves the joint without one, while
// LARGEST is a drive force limit that the unit conversion has to pass over instead of multiplying
// by 0.001.
constexpr f32 LOWEST = -3.4028235e38f;
constexpr f32 LARGEST = 3.4028235e38f;

u32 bits(f32 v)
{
    u32 b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Gives each test a fresh world from the scope's sdk. Joints and actors that a test leaves behind
// go with that world in the destructor, so a test that destroys the world itself has to null the
// pointer first.
class JointTest : public ::testing::Test, protected test::SimulationScope {
protected:
    // The cast is unchecked and relies on this sdk making a SimulatedPhysicsWorld; the tests need
    // that type for joint_count, allocator and the like.
    JointTest() { world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, nullptr)); }
    ~JointTest() override
    {
        // Null after the test that ends the world on its own; without the check that world would
        // be destroyed twice.
        if (world)
            sdk->destroy_world(world);
    }

    // A dynamic 1 m box of 1000 kg at the position.
    Actor *box(const Vector3 &at)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        ShapeDescription shape;
        shape.kind = SHAPE_BOX;
        // Half extents, so 0.5 gives edges of 1 m and a volume of 1 cubic metre, which the density
        // of 1000 turns into 1000 kg.
        shape.geometry.values[0] = shape.geometry.values[1] = shape.geometry.values[2] = 0.5f;
        shape.material.density = 1000.0f;
        description.shapes.push_back(shape);
        description.actor_template.flags = 0x01;
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = at.x;
        pose.m[13] = at.y;
        pose.m[14] = at.z;
        // Taken from the world's own allocator and handed to create_actor; the fixture keeps no
        // pointer to it and does not free it.
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0u);
        return world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
    }

    // A joint frame that is only moved, not turned: the translation sits in elements 12 to 14 and
    // the axes stay those of the identity.
    static Matrix4x4 at(const Vector3 &p)
    {
        Matrix4x4 m = Matrix4x4::identity();
        m.m[12] = p.x;
        m.m[13] = p.y;
        m.m[14] = p.z;
        return m;
    }

    // Both ends get the same axes but different anchors, (1, 2, 3) and (4, 5, 6), so swapped ends
    // show up. The nines stand in places that must not be read; using one would spoil a frame and
    // fail the pose checks.
    static JointTemplate joint_template(u32 kind, f32 cone)
    {
        // Zeroed first, so flags are 0 and the template's own anchors and axes count until a test
        // sets a global flag.
        JointTemplate t{};
        const f32 values[JOINT_VALUE_COUNT] = {
            0,  1, 0, 0,  1, 0, // x axes: along y
            -1, 0, 0, -1, 0, 0, // y axes: along -x
            9,  9, 9,           // not read
            1,  2, 3, 4,  5, 6, // anchors
            9,  9, 9, 9,        // not read
        };
        std::memcpy(t.values, values, sizeof(values));
        t.kind = kind;
        // The cone travels as raw bits in the extra word, which is why callers can pass LOWEST
        // through it unchanged.
        t.extra = bits(cone);
        return t;
    }

    SimulatedPhysicsWorld *world = nullptr;
};

TEST_F(JointTest, UnitJointsTakeTheirFramesFromTheTemplateAndASphericalOneItsCone)
{
    Actor *a = box({0, 0, 5});
    Actor *b = box({2, 0, 5});
    struct Case {
        u32 kind;
        f32 cone;
        bool has_cone;
    };
    // Two spherical rows differ in the cone alone. The revolute and D6 rows carry one as well, but
    // the cone checks below are skipped for them, so those rows test type and frames.
    const Case cases[] = {{JOINT_SPHERICAL, 0.5f, true},
                          {JOINT_SPHERICAL, LOWEST, false},
                          {JOINT_REVOLUTE, 0.5f, false},
                          {JOINT_D6, 0.5f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        Joint *joint = world->create_unit_joint(joint_template(c.kind, c.cone), a, b);
        ASSERT_NE(joint, nullptr);
        EXPECT_EQ(joint->tag, Joint::TAG);
        // userData is the way back from the PhysX joint to its record, so it has to point at the
        // record and not at the actor or the world.
        EXPECT_EQ(joint->joint->userData, joint);
        // PhysX numbers its joint types from 256, and the kinds follow the same order: kind 0,
        // spherical, has to report 256.
        EXPECT_EQ(u32(joint->joint->getConcreteType()), 256 + c.kind);
        // x along y and y along -x: a quarter turn about z.
        const PxTransform second = joint->joint->getLocalPose(PxJointActorIndex::eACTOR1);
        EXPECT_EQ(second.p, PxVec3(4, 5, 6));
        EXPECT_EQ(joint->joint->getLocalPose(PxJointActorIndex::eACTOR0).p, PxVec3(1, 2, 3));
        const PxVec3 x = second.q.rotate({1, 0, 0});
        // Two directions are enough to pin the rotation: x has to land on y while z stays where it
        // was. A frame built with the wrong handedness would turn z over.
        EXPECT_NEAR(x.y, 1.0f, 1e-6f);
        EXPECT_NEAR(second.q.rotate({0, 0, 1}).z, 1.0f, 1e-6f);
        if (PxSphericalJoint *s = joint->joint->is<PxSphericalJoint>()) {
            const PxJointLimitCone cone = s->getLimitCone();
            // Compares two truths, so it also fails when a cone of 0.5 appears for the LOWEST row,
            // where the angles must be something else.
            EXPECT_EQ(cone.yAngle == 0.5f && cone.zAngle == 0.5f, c.has_cone);
            if (c.has_cone) {
                EXPECT_EQ(cone.contactDistance, 0.01f);
                EXPECT_EQ(cone.bounceThreshold, 0.5f);
                EXPECT_EQ(cone.restitution, 0.0f);
            }
            // Holds with a cone too: the limit is stored on the joint, but its flag stays off, so
            // the solver does not enforce it.
            EXPECT_FALSE(s->getSphericalJointFlags().isSet(PxSphericalJointFlag::eLIMIT_ENABLED));
        }
        world->destroy_joint(joint);
    }
    EXPECT_EQ(world->joint_count(), 0u);
    world->destroy_actor(a);
    world->destroy_actor(b);
}

TEST_F(JointTest, AGlobalAnchorAndAxisPlaceBothEndsInTheirActorsSpace)
{
    Actor *a = box({0, 0, 5});
    Actor *b = box({2, 0, 5});
    JointTemplate t = joint_template(JOINT_REVOLUTE, 0.0f);
    // With a at (0, 0, 5) and b at (2, 0, 5), the world point (1, 0, 5) is (1, 0, 0) seen from a
    // and (-1, 0, 0) seen from b.
    t.global_anchor = {1, 0, 5};
    t.global_axis = {0, 0, 3}; // any length: only its direction counts
    struct Case {
        u32 flags;
        PxVec3 first_anchor, second_anchor, x_axis;
    };
    // The two flags work independently: whichever is missing leaves that part to the template. The
    // actors are not turned, so a global axis along z reads as (0, 0, 1) in both of their spaces.
    const Case cases[] = {
        {0, {1, 2, 3}, {4, 5, 6}, {0, 1, 0}},                                              // the template's
        {JOINT_GLOBAL_ANCHOR, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}},                           // anchors only
        {JOINT_GLOBAL_AXIS, {1, 2, 3}, {4, 5, 6}, {0, 0, 1}},                              // axes only
        {JOINT_GLOBAL_ANCHOR | JOINT_GLOBAL_AXIS, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}},       // both
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        t.flags = c.flags;
        Joint *joint = world->create_unit_joint(t, a, b);
        ASSERT_NE(joint, nullptr);
        const PxTransform first = joint->joint->getLocalPose(PxJointActorIndex::eACTOR0);
        const PxTransform second = joint->joint->getLocalPose(PxJointActorIndex::eACTOR1);
        const PxVec3 found[4] = {first.p, second.p, first.q.rotate({1, 0, 0}), second.q.rotate({1, 0, 0})};
        const PxVec3 expected[4] = {c.first_anchor, c.second_anchor, c.x_axis, c.x_axis};
        for (int v = 0; v < 4; ++v)
            EXPECT_LT((found[v] - expected[v]).magnitude(), 1e-5f) << v;
        world->destroy_joint(joint);
    }
    // A world end takes the global values as they are; an axis of no length turns nothing, an axis against x turns
    // half round.
    const struct {
        // Both are edge cases of turning one direction onto another. A zero axis cannot be
        // normalised, so the template's x along y stays; an axis opposite to x has a zero cross
        // product with it, which yields no axis to turn about.
        Vector3 axis;
        PxVec3 x_axis;
    } axes[] = {{{0, 0, 0}, {0, 1, 0}}, {{-2, 0, 0}, {-1, 0, 0}}};
    for (const auto &c : axes) {
        t.flags = JOINT_GLOBAL_ANCHOR | JOINT_GLOBAL_AXIS;
        t.global_axis = c.axis;
        Joint *joint = world->create_unit_joint(t, a, nullptr);
        ASSERT_NE(joint, nullptr);
        // Without a second actor this pose is in world space, so the anchor must come out as
        // exactly (1, 0, 5), with no actor position taken off.
        const PxTransform world_end = joint->joint->getLocalPose(PxJointActorIndex::eACTOR1);
        EXPECT_EQ(world_end.p, PxVec3(1, 0, 5));
        const PxVec3 x = world_end.q.rotate({1, 0, 0});
        EXPECT_NEAR(x.x, c.x_axis.x, 1e-5f);
        EXPECT_NEAR(x.y, c.x_axis.y, 1e-5f);
        EXPECT_NEAR(x.z, c.x_axis.z, 1e-5f);
        world->destroy_joint(joint);
    }
    world->destroy_actor(a);
    world->destroy_actor(b);
}

TEST_F(JointTest, KindsOutsideTheSixAndUnusableFramesMakeNothing)
{
    Actor *a = box({0, 0, 5});
    // The allocator's total before any refused call; comparing with it later shows whether a
    // refusal left a joint record behind.
    const u64 before = world->allocator().total_allocated();
    test::LogLines log;
    // 6 is the first value past the last kind, and 0xffffffff would pass a signed upper-bound
    // check as -1. Two kinds through two calls give the four errors counted below.
    for (u32 kind : {6u, 0xffffffffu}) {
        EXPECT_EQ(world->create_joint(kind, a, at({0, 0, 0}), nullptr, at({0, 0, 5})), nullptr);
        EXPECT_EQ(world->create_unit_joint(joint_template(kind, 0.5f), a, nullptr), nullptr);
    }
    EXPECT_EQ(log.errors.front(), "Physics: Unknown joint kind 6");
    EXPECT_EQ(log.errors.size(), 4u);
    log.clear();
    EXPECT_EQ(world->allocator().total_allocated(), before);
    EXPECT_EQ(world->joint_count(), 0u);
    // A refused joint must not leave a constraint on the body either, which the world's own count
    // would not show.
    EXPECT_EQ(a->rigid->getNbConstraints(), 0u);
    // Neither side an actor, or frames that are not numbers: the layer refuses, nothing is kept.
    EXPECT_EQ(world->create_joint(JOINT_FIXED, nullptr, at({0, 0, 0}), nullptr, at({0, 0, 0})), nullptr);
    JointTemplate broken = joint_template(JOINT_SPHERICAL, 0.5f);
    // One bad word is enough: a NaN in the first x axis makes that frame unusable, although the
    // anchors and the other end are fine.
    broken.values[0] = bits(std::nanf(""));
    EXPECT_EQ(world->create_unit_joint(broken, a, nullptr), nullptr);
    EXPECT_EQ(log.errors.back(), "Physics: A joint of kind 0 has frames that are not finite");
    EXPECT_EQ(world->allocator().total_allocated(), before);
    world->destroy_actor(a);
}

TEST_F(JointTest, ScalingMovesTheActorsSideAndScalesLengthsOnlyOnTheFirstSide)
{
    Actor *a = box({0, 0, 5});
    Actor *b = box({3, 0, 5});
    Joint *ab = world->create_joint(JOINT_DISTANCE, a, at({1, 1, 1}), b, at({-1, -1, -1}));
    auto *d = static_cast<PxDistanceJoint *>(ab->joint);
    d->setMaxDistance(1.0f);
    d->setMinDistance(0.5f);
    d->setStiffness(10.0f);
    d->setDamping(3.0f);
    const Vector3 scale = {2, 2, 2}; // k = 2^0.5
    // The scale's product is 8 and k is its sixth root, 2^0.5. Stiffness goes by k^2, 10 to 20,
    // and damping by k^3, 3 to about 8.49. Since b is the second side, only its anchor moves and
    // the distances stay.
    scale_actor_joints(*b->rigid, scale);
    EXPECT_EQ(d->getMaxDistance(), 1.0f);
    EXPECT_EQ(d->getMinDistance(), 0.5f);
    EXPECT_EQ(d->getLocalPose(PxJointActorIndex::eACTOR1).p, PxVec3(-2, -2, -2));
    EXPECT_EQ(d->getLocalPose(PxJointActorIndex::eACTOR0).p, PxVec3(1, 1, 1));
    EXPECT_NEAR(d->getStiffness(), 20.0f, 1e-4f);
    EXPECT_NEAR(d->getDamping(), 3.0f * std::pow(2.0f, 1.5f), 1e-4f);
    // Now the first side: the distances double along with a's anchor. A joint whose two actors are
    // both scaled thus has its lengths scaled once, not twice.
    scale_actor_joints(*a->rigid, scale);
    EXPECT_NEAR(d->getMaxDistance(), 2.0f, 1e-5f);
    EXPECT_NEAR(d->getMinDistance(), 1.0f, 1e-5f);
    EXPECT_EQ(d->getLocalPose(PxJointActorIndex::eACTOR0).p, PxVec3(2, 2, 2));

    // A mirrored, non-uniform scale: k = |-1 * 4 * 2|^(1/6), so k^2 = 2.
    Joint *prismatic = world->create_joint(JOINT_PRISMATIC, a, at({0, 0, 0}), nullptr, at({0, 0, 5}));
    auto *p = static_cast<PxPrismaticJoint *>(prismatic->joint);
    PxJointLinearLimitPair limit(-1.0f, 3.0f);
    limit.stiffness = 1e-7f; // too small to touch
    limit.damping = 4.0f;
    p->setLimit(limit);
    // Rewrites every joint on a, so ab changes again as well; its values are not looked at after
    // this. The limit's damping goes by k^3, from 4 to about 11.3.
    scale_actor_joints(*a->rigid, {-1, 4, 2});
    EXPECT_NEAR(p->getLimit().lower, -1.0f, 1e-6f); // |sx| = 1
    EXPECT_EQ(p->getLimit().stiffness, 1e-7f);
    EXPECT_NEAR(p->getLimit().damping, 4.0f * std::pow(2.0f, 1.5f), 1e-4f);
    // The product is 1, so k leaves springs alone, but |sx| = 3 still stretches the limit from
    // -1..3 to -3..9.
    scale_actor_joints(*a->rigid, {3, 1, 1.0f / 3.0f}); // k = 1: only the limit's ends, by |sx|
    EXPECT_NEAR(p->getLimit().upper, 9.0f, 1e-5f);
    EXPECT_NEAR(p->getLimit().lower, -3.0f, 1e-5f);
    world->destroy_joint(prismatic);
    world->destroy_joint(ab);
    world->destroy_actor(a);
    world->destroy_actor(b);
}

TEST_F(JointTest, D6DrivesScaleAndConvertByTheirKind)
{
    Actor *a = box({0, 0, 5});
    Actor *b = box({3, 0, 5});
    Joint *joint = world->create_joint(JOINT_D6, a, at({0, 0, 0}), b, at({0, 0, 0}));
    auto *d6 = static_cast<PxD6Joint *>(joint->joint);
    // One drive of each sort: linear with an unlimited force, angular with a force limit, and
    // angular by acceleration, which is what the last argument of true selects.
    d6->setDrive(PxD6Drive::eX, PxD6JointDrive(5000.0f, 40.0f, LARGEST));
    d6->setDrive(PxD6Drive::eSWING, PxD6JointDrive(5000.0f, 40.0f, 100.0f));
    d6->setDrive(PxD6Drive::eSLERP, PxD6JointDrive(5000.0f, 40.0f, 100.0f, true));
    PxJointAngularLimitPair twist(-1.0f, 1.0f);
    twist.stiffness = 2000.0f;
    twist.damping = 7.0f;
    d6->setTwistLimit(twist);

    // Baked units: stiffness and force limits of non-acceleration drives by 0.001, once per joint.
    convert_joint_units(*d6, *b->rigid, nullptr); // not the first actor: left for the first one's call
    EXPECT_EQ(d6->getDrive(PxD6Drive::eX).stiffness, 5000.0f);
    // From the first actor the conversion takes hold: 5000 becomes 5 and a force limit of 100
    // becomes 0.1. Damping, the LARGEST force limit and the acceleration drive keep their values.
    convert_joint_units(*d6, *a->rigid, nullptr);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eX).stiffness, 5.0f, 1e-5f);
    EXPECT_EQ(d6->getDrive(PxD6Drive::eX).damping, 40.0f);
    EXPECT_EQ(d6->getDrive(PxD6Drive::eX).forceLimit, LARGEST);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eSWING).forceLimit, 0.1f, 1e-7f);
    EXPECT_EQ(d6->getDrive(PxD6Drive::eSLERP).stiffness, 5000.0f);
    EXPECT_NEAR(d6->getTwistLimit().stiffness, 2.0f, 1e-6f);
    EXPECT_EQ(d6->getTwistLimit().damping, 7.0f);

    // Scaling by 4 (k = 2): linear drives by k^2, angular by k^4, acceleration drives by 1/k (damping by k).
    scale_actor_joints(*a->rigid, {4, 4, 4});
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eX).stiffness, 20.0f, 1e-4f);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eX).damping, 320.0f, 1e-3f);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eSWING).stiffness, 80.0f, 1e-3f);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eSLERP).stiffness, 2500.0f, 1e-2f);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eSLERP).forceLimit, 50.0f, 1e-4f);
    EXPECT_NEAR(d6->getDrive(PxD6Drive::eSLERP).damping, 80.0f, 1e-4f);
    EXPECT_NEAR(d6->getTwistLimit().stiffness, 32.0f, 1e-4f);
    EXPECT_NEAR(d6->getTwistLimit().damping, 56.0f, 1e-4f);
    // Instance joints are rewritten the same way; objects that are not joints are left alone.
    convert_joint_units(*a->rigid, *a->rigid, nullptr);
    world->destroy_joint(joint);
    world->destroy_actor(a);
    world->destroy_actor(b);
}

TEST_F(JointTest, BreakingBetweenTwoActorsLeavesTheirOtherJointsWhole)
{
    Actor *a = box({0, 0, 5});
    Actor *b = box({2, 0, 5});
    Actor *c = box({-2, 0, 5});
    // a and b are tied twice, once in each order, so breaking has to look at both sides of a
    // joint. Actor a hangs from the world by top, and c hangs from a.
    Joint *ab = world->create_joint(JOINT_FIXED, a, at({1, 0, 0}), b, at({-1, 0, 0}));
    Joint *ba = world->create_joint(JOINT_SPHERICAL, b, at({-1, 0, 0}), a, at({1, 0, 0}));
    Joint *ac = world->create_joint(JOINT_FIXED, a, at({-1, 0, 0}), c, at({1, 0, 0}));
    Joint *top = world->create_joint(JOINT_FIXED, nullptr, at({0, 0, 5}), a, at({0, 0, 0}));
    ASSERT_TRUE(ab && ba && ac && top);
    EXPECT_EQ(world->joint_count(), 4u);
    world->break_joints_between(b, a);
    // A null actor must not match the empty world side of top; if it did, a and c would fall too.
    world->break_joints_between(a, nullptr);
    // Ten steps are a sixth of a second, in which a body falling freely under earth gravity drops
    // about 0.15 m. That takes b below 4.9, while c, still held through a, stays within 0.05 m.
    for (int i = 0; i < 10; ++i)
        world->update(1.0f / 60.0f);
    EXPECT_TRUE(world->joint_broken(ab));
    EXPECT_TRUE(world->joint_broken(ba));
    EXPECT_FALSE(world->joint_broken(ac));
    EXPECT_FALSE(world->joint_broken(top));
    EXPECT_LT(world->actor_pose(b).position.z, 4.9f);
    EXPECT_NEAR(world->actor_pose(c).position.z, 5.0f, 0.05f);
    // The data-actor form does the same on the bare bodies.
    world->break_joints_between_data_actors(c->rigid, a->rigid);
    world->update(1.0f / 60.0f);
    EXPECT_TRUE(world->joint_broken(ac));
    EXPECT_FALSE(world->joint_broken(top));
    // A broken joint stays in the set until destroyed.
    EXPECT_EQ(world->joint_count(), 4u);
    world->destroy_joint(ab);
    EXPECT_EQ(world->joint_count(), 3u);
    EXPECT_FALSE(world->joint_broken(nullptr));
}

TEST_F(JointTest, DestroyingAnActorOrTheWorldLeavesNoJointDangling)
{
    Actor *a = box({0, 0, 5});
    Actor *b = box({2, 0, 5});
    Joint *ab = world->create_joint(JOINT_REVOLUTE, a, at({1, 0, 0}), b, at({-1, 0, 0}));
    Joint *top = world->create_joint(JOINT_SPHERICAL, nullptr, at({0, 0, 6}), a, at({0, 0, 1}));
    // One step with both joints whole, so that b is destroyed out of a running simulation and not
    // before its first step.
    world->update(1.0f / 60.0f);
    world->destroy_actor(b);
    // Losing an actor counts as breaking, but the record stays: ab is still one of the two joints
    // counted further down.
    EXPECT_TRUE(world->joint_broken(ab));
    EXPECT_FALSE(world->joint_broken(top));
    world->update(1.0f / 60.0f);
    // A record from elsewhere is not this world's to free.
    Joint stranger;
    // The record lives on the stack, so freeing it would corrupt memory. The tag still in place
    // and the count still 2 show that the call left both it and the set alone.
    world->destroy_joint(&stranger);
    EXPECT_EQ(stranger.tag, Joint::TAG);
    EXPECT_EQ(world->joint_count(), 2u);
    // The world goes with both joints and actor a still live.
    sdk->destroy_world(world);
    // Keeps the fixture's destructor from destroying the same world again.
    world = nullptr;
}

} // namespace joint_test
} // namespace ironfern
