// Passes over many bodies at once: readings equal to the single calls, forces held for every step equal to the single
// call made before each step, and the shape stamp that tells a reader when figures kept from a body's shapes went
// stale.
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

TEST_F(PxBodyBatchTest, ReadingsAndHeldForcesMatchTheSingleCalls)
{
    make_scene();
    // Twin scenes of the same bodies: the first's hold their forces, the second's get addForceAtPos before each step.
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
        PxRigidDynamic *pair = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(0, -10, 0));
        (batch.empty() ? batch : single) = {ball, box, sleeper, pair};
        std::swap(scene, into);
    }
    batch.push_back(nullptr);

    PxRigidBodyReading readings[5];
    PxRigidBodyExt::readBodies(batch.data(), 5, readings);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(same_bits(readings[i].cmass_position, batch[i]->getCMassGlobalPosition())) << i;
        EXPECT_TRUE(same_bits(readings[i].linear_velocity, batch[i]->getLinearVelocity())) << i;
        EXPECT_EQ(readings[i].mass, batch[i]->getMass()) << i;
        EXPECT_NE(readings[i].shape_stamp, 0u) << i;
    }
    EXPECT_EQ(readings[4].mass, 0.0f);
    EXPECT_EQ(readings[4].shape_stamp, 0u);

    // The last body takes two forces at different points, the null body one that goes nowhere.
    PxRigidDynamic *held[6] = {batch[0], batch[1], batch[2], batch[3], batch[3], nullptr};
    PxRigidDynamic *pushed[5] = {single[0], single[1], single[2], single[3], single[3]};
    const PxVec3 forces[6] = {{100, 0, 0}, {-30, 50, 20}, {100, 0, 0}, {0, 80, 0}, {40, 0, -60}, {1, 1, 1}};
    PxVec3 points[6];
    for (int i = 0; i < 5; ++i)
        points[i] = held[i]->getCMassGlobalPosition() + PxVec3(0.2f, -0.4f, 0.7f) * PxReal(i % 2 ? -1 : 1);
    PxRigidBodyExt::holdForcesAtPos(held, forces, points, 6);
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < 5; ++i)
            if (!pushed[i]->isSleeping())
                PxRigidBodyExt::addForceAtPos(*pushed[i], forces[i], points[i], PxForceMode::eFORCE, false);
        for (PxScene *each : {scene, twin_scene}) {
            each->simulate(1.0f / 60.0f);
            each->fetchResults(true);
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_bits(batch[i]->getLinearVelocity(), single[i]->getLinearVelocity())) << i;
        EXPECT_TRUE(same_bits(batch[i]->getAngularVelocity(), single[i]->getAngularVelocity())) << i;
    }
    // Two forces on one body: their moments are summed about one point, so the last bits may differ.
    EXPECT_TRUE(same_bits(batch[3]->getLinearVelocity(), single[3]->getLinearVelocity()));
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(batch[3]->getAngularVelocity()[axis], single[3]->getAngularVelocity()[axis], 1e-5f) << axis;
    EXPECT_GT(batch[3]->getAngularVelocity().magnitude(), 0.0f) << "the pair of forces turned the box";
    EXPECT_GT(batch[1]->getAngularVelocity().magnitude(), 0.0f) << "the push turned the box";
    EXPECT_TRUE(batch[2]->isSleeping()) << "a sleeping body is not pushed";
    EXPECT_EQ(batch[2]->getLinearVelocity().magnitude(), 0.0f);

    // Dropped, the forces act no more; held again, they act until dropped again, but not on a body that left the
    // scene and came back.
    PxRigidBodyExt::dropHeldForces(*scene);
    const PxVec3 before = batch[0]->getLinearVelocity();
    step();
    EXPECT_TRUE(same_bits(batch[0]->getLinearVelocity(), before));
    PxRigidBodyExt::holdForcesAtPos(held, forces, points, 1);
    scene->removeActor(*batch[0]);
    scene->addActor(*batch[0]);
    step();
    EXPECT_TRUE(same_bits(batch[0]->getLinearVelocity(), before)) << "leaving the scene dropped the force";

    // A kinematic body is refused with a report.
    PxRigidDynamic *kinematic = add_dynamic(PxSphereGeometry(0.5f), PxVec3(0, -50, 0));
    kinematic->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, true);
    PxRigidDynamic *one[1] = {kinematic};
    errors.reports.clear();
    PxRigidBodyExt::holdForcesAtPos(one, forces, points, 1);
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
