// The joint column: 20 chains of 50 links hanging from the world, released from the horizontal, stepped 600 times at
// 1/60 s. Ten chains are spherical joints with soft cone limits (0.3 rad, stiffness 200, damping 20, on), ten are
// D6 joints with the angular axes free and a slerp drive (stiffness 100, damping 10) towards the straight chain.
// Links are 0.4 x 0.2 x 0.2 m boxes of 1000 kg/m^3, 0.5 m apart; chains 2 m apart so they never touch, and nothing
// sleeps.
//   layer:       the physics layer's joints (PxSphericalJointCreate, PxD6JointCreate) on bodies in an engine
//                world's scene, stepped by simulate and fetchResults;
//   bare Bullet: btGeneric6DofSpring2Constraint between the same bodies in a btDiscreteDynamicsWorld with the same
//                solver passes per joint (the layer's for position count 4), the same contact iteration count and
//                the same stop error correction on linear axes; the soft cones as a Bullet spring on each free swing
//                axis (one row each, as the layer's spring past the limit), the drives as Bullet springs on the three
//                angular axes (one row each, as the layer's drive).
// With BENCH_PHYSICS_HEIGHTS set, each side prints its links' mean height and how many are awake at the end.
#include "physics_step_joints.h"

#include "physics/physics_world_settings.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_scope.h"
#include "platform/physx/px_scene_internal.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ironfern::bench {
namespace joint_column_detail {

constexpr int kChains = 20;
constexpr int kLinks = 50;
constexpr int kSteps = 600;
constexpr float kDt = 1.0f / 60.0f;
constexpr float kSpacing = 0.5f;
constexpr float kHalf[3] = {0.2f, 0.1f, 0.1f};
constexpr float kDensity = 1000.0f;
constexpr float kConeAngle = 0.3f;
constexpr float kConeStiffness = 200.0f, kConeDamping = 20.0f;
constexpr float kDriveStiffness = 100.0f, kDriveDamping = 10.0f;
constexpr float kLinearErp = 0.8f;

float link_x(int link)
{
    return kSpacing * float(link) + kSpacing / 2;
}
float chain_y(int chain)
{
    return 2.0f * float(chain);
}
constexpr float kHeight = 100.0f;

double run_layer(test::SimulationScope &engine, int &out_contact_passes)
{
    PhysicsWorldSettings settings;
    settings.step_frequency = 60;
    settings.max_substeps = 1;
    auto *world = static_cast<SimulatedPhysicsWorld *>(engine.sdk->create_world(engine.lines, &settings));
    PxScene &scene = *world->scene();
    PxPhysics &physics = scene.getPhysics();
    PxMaterial *material = physics.createMaterial(0.5f, 0.5f, 0.0f);
    std::vector<PxRigidDynamic *> bodies;
    std::vector<PxJoint *> joints;
    for (int chain = 0; chain < kChains; ++chain) {
        const bool spherical = chain % 2 == 0;
        PxRigidActor *previous = nullptr;
        PxTransform previous_frame(PxVec3(0, chain_y(chain), kHeight));
        for (int link = 0; link < kLinks; ++link) {
            PxRigidDynamic *body = physics.createRigidDynamic(PxTransform(PxVec3(link_x(link), chain_y(chain), kHeight)));
            body->createShape(PxBoxGeometry(kHalf[0], kHalf[1], kHalf[2]), *material);
            PxRigidBodyExt::updateMassAndInertia(*body, kDensity);
            body->setSleepThreshold(0.0f);
            scene.addActor(*body);
            bodies.push_back(body);
            const PxTransform frame(PxVec3(-kSpacing / 2, 0, 0));
            if (spherical) {
                PxSphericalJoint *j = PxSphericalJointCreate(physics, previous, previous_frame, body, frame);
                PxJointLimitCone cone(kConeAngle, kConeAngle, 0.01f);
                cone.stiffness = kConeStiffness;
                cone.damping = kConeDamping;
                j->setLimitCone(cone);
                j->setSphericalJointFlag(PxSphericalJointFlag::eLIMIT_ENABLED, true);
                joints.push_back(j);
            } else {
                PxD6Joint *j = PxD6JointCreate(physics, previous, previous_frame, body, frame);
                for (PxD6Axis::Enum axis : {PxD6Axis::eTWIST, PxD6Axis::eSWING1, PxD6Axis::eSWING2})
                    j->setMotion(axis, PxD6Motion::eFREE);
                j->setDrive(PxD6Drive::eSLERP, PxD6JointDrive(kDriveStiffness, kDriveDamping, 3.4028235e38f));
                joints.push_back(j);
            }
            previous = body;
            previous_frame = PxTransform(PxVec3(kSpacing / 2, 0, 0));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
        scene.simulate(kDt);
        scene.fetchResults(true);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out_contact_passes = static_cast<px_detail::SceneImpl &>(scene).bullet_world().getSolverInfo().m_numIterations;
    if (std::getenv("BENCH_PHYSICS_HEIGHTS")) {
        double z = 0;
        int awake = 0;
        for (PxRigidDynamic *b : bodies) {
            z += b->getGlobalPose().p.z;
            awake += !b->isSleeping();
        }
        std::printf("layer chains: mean z %f, %d of %zu awake\n", z / double(bodies.size()), awake, bodies.size());
    }
    for (PxJoint *j : joints)
        j->release();
    for (PxRigidDynamic *b : bodies)
        b->release();
    material->release();
    engine.sdk->destroy_world(world);
    return ms / kSteps;
}

double run_bullet(int joint_passes, int contact_passes)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, 0, -9.82f));
    world.getSolverInfo().m_numIterations = contact_passes;
    btBoxShape shape(btVector3(kHalf[0], kHalf[1], kHalf[2]));
    const btScalar mass = kDensity * 8.0f * kHalf[0] * kHalf[1] * kHalf[2];
    btVector3 inertia;
    shape.calculateLocalInertia(mass, inertia);
    btRigidBody fixed(0.0f, nullptr, nullptr);
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btGeneric6DofSpring2Constraint>> constraints;
    for (int chain = 0; chain < kChains; ++chain) {
        const bool spherical = chain % 2 == 0;
        btRigidBody *previous = &fixed;
        btTransform previous_frame(btQuaternion::getIdentity(), btVector3(0, chain_y(chain), kHeight));
        for (int link = 0; link < kLinks; ++link) {
            btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, &shape, inertia);
            info.m_startWorldTransform.setOrigin(btVector3(link_x(link), chain_y(chain), kHeight));
            info.m_friction = 0.5f;
            info.m_angularDamping = 0.05f;
            bodies.push_back(std::make_unique<btRigidBody>(info));
            btRigidBody *body = bodies.back().get();
            body->setActivationState(DISABLE_DEACTIVATION);
            world.addRigidBody(body);
            const btTransform frame(btQuaternion::getIdentity(), btVector3(-kSpacing / 2, 0, 0));
            auto c = std::make_unique<btGeneric6DofSpring2Constraint>(*previous, *body, previous_frame, frame, RO_XYZ);
            for (int axis = 0; axis < 3; ++axis) {
                c->setLimit(axis, 0, 0);
                c->setParam(BT_CONSTRAINT_STOP_ERP, kLinearErp, axis);
            }
            c->setLimit(3, 1, -1);
            for (int axis = 4; axis < 6; ++axis) {
                c->setLimit(axis, 1, -1);
                if (spherical) {
                    c->enableSpring(axis, true);
                    c->setStiffness(axis, kConeStiffness);
                    c->setDamping(axis, kConeDamping);
                }
            }
            if (!spherical) {
                for (int axis = 3; axis < 6; ++axis) {
                    c->enableSpring(axis, true);
                    c->setStiffness(axis, kDriveStiffness);
                    c->setDamping(axis, kDriveDamping);
                }
            }
            c->setOverrideNumSolverIterations(joint_passes);
            world.addConstraint(c.get(), true);
            constraints.push_back(std::move(c));
            previous = body;
            previous_frame = btTransform(btQuaternion::getIdentity(), btVector3(kSpacing / 2, 0, 0));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i)
        world.stepSimulation(kDt, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (std::getenv("BENCH_PHYSICS_HEIGHTS")) {
        double z = 0;
        int awake = 0;
        for (auto &b : bodies) {
            z += b->getWorldTransform().getOrigin().z();
            awake += b->isActive();
        }
        std::printf("bullet chains: mean z %f, %d of %zu awake\n", z / double(bodies.size()), awake, bodies.size());
    }
    for (auto &c : constraints)
        world.removeConstraint(c.get());
    for (auto &b : bodies)
        world.removeRigidBody(b.get());
    return ms / kSteps;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace joint_column_detail

JointColumn run_joint_column(test::SimulationScope &engine, int rounds)
{
    namespace d = joint_column_detail;
    JointColumn out;
    out.joint_passes = int(PX_JOINT_PASSES_PER_ITERATION * 4);
    std::vector<double> layer, bullet;
    for (int r = 0; r < rounds; ++r) {
        layer.push_back(d::run_layer(engine, out.contact_passes));
        bullet.push_back(d::run_bullet(out.joint_passes, out.contact_passes));
    }
    out.layer_ms = d::median(layer);
    out.bullet_ms = d::median(bullet);
    return out;
}

} // namespace ironfern::bench
