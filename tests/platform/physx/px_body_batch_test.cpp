// Passes over many bodies at once: readings and pushes equal to the single calls, and the shape stamp that tells a
// reader when figures kept from a body's shapes went stale.
#include "physx_fixture.h"

#include <cstring>
#include <functional>
#include <utility>

namespace ironfern::test {
namespace {

using PxBodyBatchTest = PhysxTest;

bool same_bits(const PxVec3 &a, const PxVec3 &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(PxBodyBatchTest, ReadingsAndPushesMatchTheSingleCalls)
{
    make_scene();
    // Twin scenes of the same bodies: the batch pushes the first's, addForceAtPos the second's.
    PxSceneDesc desc(physics->getTolerancesScale());
    desc.filterShader = PxDefaultSimulationFilterShader;
    desc.cpuDispatcher = dispatcher;
    PxScene *twin_scene = physics->createScene(desc);
    ASSERT_NE(twin_scene, nullptr);
    std::vector<PxRigidDynamic *> batch, single;
    for (PxScene *into : {scene, twin_scene}) {
        std::swap(scene, into);
        scene->setGravity(PxVec3(0, 0, 0));
        PxRigidDynamic *ball = add_dynamic(PxSphereGeometry(0.5f), PxVec3(0, 3, 0));
        PxRigidDynamic *box = add_dynamic(PxBoxGeometry(1.0f, 0.5f, 0.25f), PxVec3(10, 0, 0));
        // The centre of mass off the actor's origin and the actor turned: the lever comes from the centre of mass.
        box->setCMassLocalPose(PxTransform(PxVec3(0.3f, -0.2f, 0.1f)));
        box->setGlobalPose(PxTransform(PxVec3(10, 0, 0), PxQuat(0.6f, PxVec3(0, 0, 1))));
        box->setLinearVelocity(PxVec3(1, 2, 3));
        PxRigidDynamic *sleeper = add_dynamic(PxSphereGeometry(0.5f), PxVec3(20, 0, 0));
        sleeper->putToSleep();
        (batch.empty() ? batch : single) = {ball, box, sleeper};
        std::swap(scene, into);
    }
    batch.push_back(nullptr);

    PxRigidBodyReading readings[4];
    PxRigidBodyExt::readBodies(batch.data(), 4, readings);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits(readings[i].cmass_position, batch[i]->getCMassGlobalPosition())) << i;
        EXPECT_TRUE(same_bits(readings[i].linear_velocity, batch[i]->getLinearVelocity())) << i;
        EXPECT_EQ(readings[i].mass, batch[i]->getMass()) << i;
        EXPECT_NE(readings[i].shape_stamp, 0u) << i;
    }
    EXPECT_EQ(readings[3].mass, 0.0f);
    EXPECT_EQ(readings[3].shape_stamp, 0u);

    const PxVec3 forces[4] = {{100, 0, 0}, {-30, 50, 20}, {100, 0, 0}, {1, 1, 1}};
    PxVec3 points[4];
    for (int i = 0; i < 3; ++i)
        points[i] = batch[i]->getCMassGlobalPosition() + PxVec3(0.2f, -0.4f, 0.7f);
    PxRigidBodyExt::addForcesAtPos(batch.data(), forces, points, 4);
    for (int i = 0; i < 3; ++i)
        if (!single[i]->isSleeping())
            PxRigidBodyExt::addForceAtPos(*single[i], forces[i], points[i], PxForceMode::eFORCE, false);
    for (PxScene *s : {scene, twin_scene})
        for (int i = 0; i < 3; ++i) {
            s->simulate(1.0f / 60.0f);
            s->fetchResults(true);
        }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits(batch[i]->getLinearVelocity(), single[i]->getLinearVelocity())) << i;
        EXPECT_TRUE(same_bits(batch[i]->getAngularVelocity(), single[i]->getAngularVelocity())) << i;
    }
    EXPECT_GT(batch[1]->getAngularVelocity().magnitude(), 0.0f) << "the push turned the box";
    EXPECT_TRUE(batch[2]->isSleeping()) << "a sleeping body is not pushed";
    EXPECT_EQ(batch[2]->getLinearVelocity().magnitude(), 0.0f);

    // A kinematic body in the batch is refused with the single call's report.
    PxRigidDynamic *kinematic = add_dynamic(PxSphereGeometry(0.5f), PxVec3(0, -50, 0));
    kinematic->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, true);
    PxRigidDynamic *one[1] = {kinematic};
    errors.reports.clear();
    PxRigidBodyExt::addForcesAtPos(one, forces, points, 1);
    EXPECT_TRUE(errors.any_containing("kinematic"));
    for (PxRigidBody *body : single)
        twin_scene->removeActor(*body);
    twin_scene->release();
}

TEST_F(PxBodyBatchTest, TheShapeStampChangesWithTheShapesOnly)
{
    make_scene();
    PxRigidDynamic *body = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(0, 0, 0));
    PxRigidDynamic *other = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(5, 0, 0));
    auto stamp = [](PxRigidDynamic *b) {
        PxRigidBodyReading reading;
        PxRigidBodyExt::readBodies(&b, 1, &reading);
        return reading.shape_stamp;
    };
    EXPECT_NE(stamp(body), stamp(other));
    PxShape *shape = nullptr;
    body->getShapes(&shape, 1);
    struct Change {
        const char *name;
        bool changes;
        std::function<void()> apply;
    };
    PxShape *added = nullptr;
    const Change changes[] = {
        {"a step", false, [&] { step(); }},
        {"a velocity", false, [&] { body->setLinearVelocity(PxVec3(1, 0, 0)); }},
        {"a simulation filter", true, [&] { shape->setSimulationFilterData(PxFilterData(2, 2, 0, 0)); }},
        {"a geometry", true, [&] { shape->setGeometry(PxBoxGeometry(1.0f, 0.5f, 0.5f)); }},
        {"an attached shape", true, [&] { added = body->createShape(PxSphereGeometry(0.2f), *material); }},
        {"a detached shape", true, [&] { body->detachShape(*added); }},
    };
    for (const Change &change : changes) {
        const PxU64 before = stamp(body);
        change.apply();
        EXPECT_EQ(stamp(body) != before, change.changes) << change.name;
    }
}

} // namespace
} // namespace ironfern::test
