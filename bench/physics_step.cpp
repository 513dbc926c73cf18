// One physics step of a busy scene in the engine world against the same bodies in a bare Bullet world, in one run.
// The scene: a static box ground carrying 10 stacks of 10 one-metre boxes and a pile of 1,000 such boxes dropped from
// a 10 x 10 x 10 lattice, stepped 600 times at 1/60 s with one substep a frame.
//   engine:      SimulatedPhysicsWorld::update over actors made by create_actor, no contact event ids;
//   bare Bullet: btDiscreteDynamicsWorld with the same broadphase (btDbvtBroadphase), solver
//                (btSequentialImpulseConstraintSolver), iteration count and material, CCD off, stepped by
//                stepSimulation(1/60, 0); its bodies rub and fall asleep as the engine's do (the contact's combined
//                friction and the sleeping thresholds; Bullet's own defaults differ and are timed too, no goal);
//   engine with contact ids on every box: what recording the contacts costs (no goal);
//   engine, asynchronous: the same world with async_timestep on (the step runs on the dispatcher's one worker); the
//                main thread's time inside update only, with a busy wait of 1.5x the bare Bullet step between updates
//                standing in for the rest of the frame (goal: at most 0.2x the bare Bullet step, the step really
//                overlapped); then with 5x the engine step between updates, which leaves only the main
//                thread's own work in update (no goal). Beside it, one worker's floor: the step's cost is far from
//                even (the frames where the pile falls cost several times the mean), so the main thread waits in
//                each frame whose step outlasts the other work; the floor averages, over the synchronous run's
//                frames, each step's excess over 1.5x the bare step, which no overlap on one worker can beat.
// Before timing, the scene with contact ids is stepped 300 frames synchronously and asynchronously: the poses after
// the last fetch must be equal bit for bit and every contact begin and end of the synchronous run must arrive in the
// asynchronous one at most one frame later (printed; the run fails otherwise).
// Each side is built and run --rounds times (5 by default) in turn, so a change of load meets both; each round's
// figures and ratios are printed, then the median ms per step of each side, the median of the rounds' ratios
// (engine / bare Bullet, goal <= 1.2), the same ratio by the stepping thread's processor time (steadier when other
// processes share the machine) and the solver settings of both.
// Wind: 1,000 boxes and spheres drifting at 1 m/s without gravity, far apart, in a steady 10 m/s wind sampled by a
// stand-in field. Two engine worlds step side by side, one with apply_wind before each update and one without; the
// wind's own cost is the median over frames of their difference in each frame. The anchor, measured the same way:
// two bare Bullet worlds of the same bodies stepped side by side, one with the same drag forces computed and applied
// by a plain loop of btRigidBody::applyForce before each step; its cost is the difference per frame too, so both
// sides count what Bullet spends integrating the turn the forces give the bodies (the loop alone is printed beside
// it). Goal: the wind's cost <= 1.5x the anchor's; the same ratio by the thread's processor time is printed beside
// it. --wind runs only this column; --pile only the pile scene's columns; --async only the asynchronous column (with
// the bare Bullet step it is measured against).
#include "foundation/memory.h"
#include "foundation/job_manager.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/physics_world_settings.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_scope.h"
#include "physics/vector_field_sampler.h"
#include "physics_step_joints.h"
#include "platform/physx/px_scene_internal.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using namespace ironfern;

constexpr int kSteps = 600;
constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kHalf = 0.5f;
constexpr f32 kFriction = 0.5f;
constexpr f32 kRestitution = 0.0f;
constexpr f32 kGravity = -9.82f;

// ms of processor time the calling thread has used: unlike the wall clock, it leaves out the time other processes of
// a loaded machine hold the processor (what they evict from the caches still counts).
double thread_cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// The body positions of the scene: the stacks first, then the lattice of the pile above them.
std::vector<Vector3> scene_positions()
{
    std::vector<Vector3> out;
    for (int stack = 0; stack < 10; ++stack)
        for (int level = 0; level < 10; ++level)
            out.push_back({-30.0f + 6.0f * f32(stack), -20.0f, kHalf + 1.0f * f32(level)});
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            for (int k = 0; k < 10; ++k)
                out.push_back({-6.75f + 1.5f * f32(i), 5.0f + 1.5f * f32(j), 3.0f + 1.5f * f32(k)});
    return out;
}

// The simulation library started as the physics tests start it: a job manager, and line lists that are never drawn.
using Engine = test::SimulationScope;

Actor *engine_box(SimulatedPhysicsWorld &world, const Vector3 &at, const Vector3 &half, bool dynamic, bool events)
{
    TempAllocator scratch;
    ActorDescription description(scratch);
    PhysicsMaterial material;
    material.static_friction = kFriction;
    material.dynamic_friction = kFriction;
    material.restitution = kRestitution;
    description.add_box_shape(half, material, ShapeTemplate{});
    description.actor_template.flags = dynamic ? 0x01 : 0x00;
    description.actor_template.linear_damping = 0.0f;
    description.actor_template.angular_damping = 0.0f;
    if (events)
        for (u32 k = 0; k < 3; ++k)
            description.event_ids[k] = 0x10001 + k;
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = at.x;
    pose.m[13] = at.y;
    pose.m[14] = at.z;
    ShapeInfo *info = world.allocator().make_new<FixedShapeInfo>(0);
    Actor *actor = world.create_actor(description, info, pose, nullptr, nullptr, 0, 0);
    if (!actor) {
        world.allocator().make_delete(info);
        std::fprintf(stderr, "create_actor refused a box\n");
        std::exit(1);
    }
    return actor;
}

SimulatedPhysicsWorld *engine_world(Engine &engine, bool events, bool async, std::vector<Actor *> *out_actors = nullptr)
{
    PhysicsWorldSettings settings;
    settings.step_frequency = 60;
    settings.max_substeps = 1;
    settings.async_timestep = async ? 1 : 0;
    settings.swept_integration = 0;
    auto *world = static_cast<SimulatedPhysicsWorld *>(engine.sdk->create_world(engine.lines, &settings));
    Actor *ground = engine_box(*world, {0, 0, -kHalf}, {60.0f, 60.0f, kHalf}, false, false);
    if (out_actors)
        out_actors->push_back(ground);
    for (const Vector3 &at : scene_positions()) {
        Actor *box = engine_box(*world, at, {kHalf, kHalf, kHalf}, true, events);
        if (out_actors)
            out_actors->push_back(box);
    }
    return world;
}

// ms per step of the engine world over the scene; out_info: the solver settings of its Bullet world; out_cpu_ms: the
// stepping thread's processor time per step (a synchronous world steps on the calling thread).
double run_engine(Engine &engine, bool events, btContactSolverInfo &out_info, double *out_cpu_ms = nullptr,
                  std::vector<double> *out_frame_ms = nullptr)
{
    SimulatedPhysicsWorld *world = engine_world(engine, events, false);
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
        const auto frame_start = std::chrono::steady_clock::now();
        world->update(kDt);
        if (out_frame_ms)
            out_frame_ms->push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame_start).count());
        world->write_actor_poses();
        world->render_debug();
        world->events().clear();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (out_cpu_ms)
        *out_cpu_ms = (thread_cpu_ms() - cpu_start) / kSteps;
    if (std::getenv("BENCH_PHYSICS_HEIGHTS")) {
        double z = 0;
        world->actor_pool().for_each_live([&](Actor &a) { z += world->actor_pose(&a).position.z; });
        std::printf("engine mean z %f\n", z / 1101);
    }
    out_info = static_cast<px_detail::SceneImpl *>(world->scene())->bullet_world().getSolverInfo();
    engine.sdk->destroy_world(world);
    return ms / kSteps;
}

// The engine's bodies fall asleep below 0.1 m/s and 0.1 rad/s and combine the frictions of a contact by their
// average; Bullet's defaults are 0.8 m/s, 1 rad/s and the product.
constexpr btScalar kEngineSleepLinear = 0.1f, kEngineSleepAngular = 0.1f;

// ms per step of bare Bullet over the same bodies. same_bodies: the bodies sleep and rub as the engine's do (the
// anchor); otherwise with Bullet's defaults (the friction product of 0.25 and its sleeping thresholds).
double run_bullet(btContactSolverInfo &out_info, bool same_bodies = true, double *out_cpu_ms = nullptr)
{
    const btScalar friction = same_bodies ? btSqrt(kFriction) : kFriction; // the product is then kFriction
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, 0, kGravity));
    btBoxShape ground_shape(btVector3(60.0f, 60.0f, kHalf));
    btBoxShape box_shape(btVector3(kHalf, kHalf, kHalf));
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    btRigidBody::btRigidBodyConstructionInfo ground_info(0.0f, nullptr, &ground_shape);
    ground_info.m_startWorldTransform.setOrigin(btVector3(0, 0, -kHalf));
    ground_info.m_friction = friction;
    ground_info.m_restitution = kRestitution;
    bodies.push_back(std::make_unique<btRigidBody>(ground_info));
    const btScalar mass = 1000.0f * 8.0f * kHalf * kHalf * kHalf;
    btVector3 inertia;
    box_shape.calculateLocalInertia(mass, inertia);
    for (const Vector3 &at : scene_positions()) {
        btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, &box_shape, inertia);
        info.m_startWorldTransform.setOrigin(btVector3(at.x, at.y, at.z));
        info.m_friction = friction;
        info.m_restitution = kRestitution;
        bodies.push_back(std::make_unique<btRigidBody>(info));
        if (same_bodies)
            bodies.back()->setSleepingThresholds(kEngineSleepLinear, kEngineSleepAngular);
    }
    for (auto &body : bodies)
        world.addRigidBody(body.get());
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i)
        world.stepSimulation(kDt, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (out_cpu_ms)
        *out_cpu_ms = (thread_cpu_ms() - cpu_start) / kSteps;
    out_info = world.getSolverInfo();
    if (std::getenv("BENCH_PHYSICS_HEIGHTS")) {
        double z = 0;
        for (auto &body : bodies)
            z += body->getWorldTransform().getOrigin().z();
        std::printf("bullet mean z %f\n", z / 1101);
    }
    for (auto &body : bodies)
        world.removeRigidBody(body.get());
    return ms / kSteps;
}

// The main thread's ms inside update per step with the asynchronous step, the rest of the frame standing in as a
// busy wait of frame_ms between updates.
double run_engine_async(Engine &engine, double frame_ms)
{
    SimulatedPhysicsWorld *world = engine_world(engine, false, true);
    using clock = std::chrono::steady_clock;
    const auto frame = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::milli>(frame_ms));
    clock::duration inside{};
    for (int i = 0; i < kSteps; ++i) {
        const auto start = clock::now();
        world->update(kDt);
        inside += clock::now() - start;
        world->write_actor_poses();
        world->render_debug();
        world->events().clear();
        for (const auto until = clock::now() + frame; clock::now() < until;) {
        }
    }
    engine.sdk->destroy_world(world);
    return std::chrono::duration<double, std::milli>(inside).count() / kSteps;
}

// A contact event as both runs can compare it: the two boxes by creation order, and the kind.
using ContactKey = std::tuple<u32, u32, u32>;
struct AgreementRun {
    std::vector<RigidPose> poses;
    std::vector<std::vector<ContactKey>> contacts; // by frame
};

AgreementRun run_for_agreement(Engine &engine, bool async, int frames)
{
    std::vector<Actor *> actors;
    SimulatedPhysicsWorld *world = engine_world(engine, true, async, &actors);
    std::map<const void *, u32> index;
    for (u32 i = 0; i < actors.size(); ++i)
        index[actors[i]] = i;
    AgreementRun run;
    auto collect = [&] {
        std::vector<ContactKey> frame;
        for (const test::PhysicsEventRecord &r : test::take_physics_events(*world)) {
            if (r.tag != PhysicsWorld::CONTACT_TAG || r.u32_at(72) == 1)
                continue;
            const void *a, *b;
            std::memcpy(&a, r.payload.data(), sizeof a);
            std::memcpy(&b, r.payload.data() + 16, sizeof b);
            const u32 ia = index.at(a), ib = index.at(b);
            frame.emplace_back(std::min(ia, ib), std::max(ia, ib), r.u32_at(72));
        }
        run.contacts.push_back(std::move(frame));
    };
    for (int f = 0; f < frames; ++f) {
        world->update(kDt);
        world->write_actor_poses();
        world->update_kinematic_actors();
        world->render_debug();
        collect();
    }
    world->update(0.0f); // fetches the step in flight: no time, no substep
    collect();
    for (Actor *a : actors)
        run.poses.push_back(world->actor_pose(a));
    engine.sdk->destroy_world(world);
    return run;
}

// Prints whether the asynchronous run agrees with the synchronous one; false when it does not.
bool check_agreement(Engine &engine)
{
    constexpr int kFrames = 300;
    const AgreementRun sync = run_for_agreement(engine, false, kFrames);
    const AgreementRun async = run_for_agreement(engine, true, kFrames);
    u32 differing = 0;
    for (std::size_t i = 0; i < sync.poses.size(); ++i)
        differing += std::memcmp(&sync.poses[i], &async.poses[i], sizeof(RigidPose)) != 0;
    std::vector<std::vector<ContactKey>> unmatched = async.contacts;
    u32 events = 0, arrived = 0, late = 0;
    for (std::size_t f = 0; f < sync.contacts.size(); ++f) {
        for (const ContactKey &key : sync.contacts[f]) {
            ++events;
            for (std::size_t g = f; g <= f + 1 && g < unmatched.size(); ++g) {
                auto at = std::find(unmatched[g].begin(), unmatched[g].end(), key);
                if (at != unmatched[g].end()) {
                    unmatched[g].erase(at);
                    ++arrived;
                    late += g > f;
                    break;
                }
            }
        }
    }
    std::printf("agreement, %d frames of the scene with contact ids: poses after the last fetch differing bit for bit: "
                "%u of %zu; contact begin and end events of the synchronous run arriving in the asynchronous one "
                "within one frame: %u of %u (%u a frame later)\n",
                kFrames, differing, sync.poses.size(), arrived, events, late);
    return differing == 0 && arrived == events;
}

// The wind column.
constexpr int kWindSteps = 300;
constexpr u32 kWindBodies = 1000;
constexpr f32 kWindSpeed = 10.0f;
constexpr f32 kDrift = 1.0f;

struct SteadyWind final : VectorFieldSampler {
    void evaluate(const VectorField *, const Vector3 &, const Vector3 &, const Vector4 *, u32 n,
                  Vector4 *out) const override
    {
        for (u32 i = 0; i < n; ++i)
            out[i] = {kWindSpeed, 0.0f, 0.0f, 0.0f};
    }
};

Vector3 wind_position(u32 i)
{
    return {4.0f * f32(i % 10), 4.0f * f32(i / 10 % 10), 4.0f * f32(i / 100)};
}

SimulatedPhysicsWorld *wind_world(Engine &engine, SteadyWind &wind)
{
    PhysicsWorldSettings settings;
    settings.step_frequency = 60;
    settings.max_substeps = 1;
    settings.swept_integration = 0;
    auto *world = static_cast<SimulatedPhysicsWorld *>(engine.sdk->create_world(engine.lines, &settings));
    world->set_gravity({0.0f, 0.0f, 0.0f});
    world->set_vector_field_sampler(&wind);
    for (u32 i = 0; i < kWindBodies; ++i) {
        TempAllocator scratch;
        ActorDescription description(scratch);
        if (i % 2)
            description.add_sphere_shape(kHalf, PhysicsMaterial{}, ShapeTemplate{});
        else
            description.add_box_shape({kHalf, kHalf, kHalf}, PhysicsMaterial{}, ShapeTemplate{});
        description.actor_template.flags = 0x01;
        description.actor_template.linear_damping = 0.0f;
        Matrix4x4 pose = Matrix4x4::identity();
        const Vector3 at = wind_position(i);
        pose.m[12] = at.x;
        pose.m[13] = at.y;
        pose.m[14] = at.z;
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0);
        Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0, 0);
        if (!actor) {
            std::fprintf(stderr, "create_actor refused a wind body\n");
            std::exit(1);
        }
        world->set_actor_velocity(actor, {kDrift, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
    }
    return world;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct WindTimes {
    double windless_ms;
    double wind_ms;
    double cost_ms; // the median over frames of each frame's difference (a frame the machine's load hit counts once)
    double cpu_cost_ms; // the same by the thread's processor time
};

// ms per frame of update alone and of apply_wind plus update, over twin worlds stepped in turn.
WindTimes run_engine_wind(Engine &engine)
{
    SteadyWind wind;
    SimulatedPhysicsWorld *blown = wind_world(engine, wind);
    SimulatedPhysicsWorld *calm = wind_world(engine, wind);
    static const int field_stand_in = 0;
    const VectorField &field = *reinterpret_cast<const VectorField *>(&field_stand_in);
    const CollisionFilter filter;
    using clock = std::chrono::steady_clock;
    clock::duration blown_time{}, calm_time{};
    std::vector<double> differences, cpu_differences;
    for (int i = 0; i < kWindSteps; ++i) {
        const double c0 = thread_cpu_ms();
        const auto t0 = clock::now();
        blown->apply_wind(field, filter);
        blown->update(kDt);
        const auto t1 = clock::now();
        const double c1 = thread_cpu_ms();
        calm->update(kDt);
        const auto t2 = clock::now();
        const double c2 = thread_cpu_ms();
        blown_time += t1 - t0;
        calm_time += t2 - t1;
        differences.push_back(std::chrono::duration<double, std::milli>((t1 - t0) - (t2 - t1)).count());
        cpu_differences.push_back((c1 - c0) - (c2 - c1));
        blown->events().clear();
        calm->events().clear();
    }
    if (blown->awake_count() != kWindBodies || calm->awake_count() != kWindBodies)
        std::fprintf(stderr, "wind bodies fell asleep: %u and %u awake\n", blown->awake_count(), calm->awake_count());
    engine.sdk->destroy_world(blown);
    engine.sdk->destroy_world(calm);
    return {std::chrono::duration<double, std::milli>(calm_time).count() / kWindSteps,
            std::chrono::duration<double, std::milli>(blown_time).count() / kWindSteps, median(differences),
            median(cpu_differences)};
}

struct AnchorTimes {
    double loop_ms;  // the drag loop alone
    double cost_ms;  // the loop and its world's step, less the windless world's step (median over frames)
    double cpu_cost_ms; // the same by the thread's processor time
};

// The drag forces computed and applied by a plain loop in bare Bullet, next to the same world without them.
AnchorTimes run_bullet_wind()
{
    struct Drag {
        btScalar coefficient, area, height, mass;
    };
    const btScalar pi = 3.14159265358979f, side = 2.0f * kHalf;
    const Drag box_drag = {1.0f, side * side, side * 0.5f, 1000.0f * side * side * side};
    const Drag sphere_drag = {0.47f, pi * kHalf * kHalf, kHalf, 1000.0f * 4.0f / 3.0f * pi * kHalf * kHalf * kHalf};
    btBoxShape box_shape(btVector3(kHalf, kHalf, kHalf));
    btSphereShape sphere_shape(kHalf);
    struct BareWorld {
        btDefaultCollisionConfiguration configuration;
        btCollisionDispatcher dispatcher{&configuration};
        btDbvtBroadphase broadphase;
        btSequentialImpulseConstraintSolver solver;
        btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
        std::vector<std::unique_ptr<btRigidBody>> bodies;
        std::vector<Drag> drags;
        ~BareWorld()
        {
            for (auto &body : bodies)
                world.removeRigidBody(body.get());
        }
    };
    auto make = [&] {
        auto bare = std::make_unique<BareWorld>();
        bare->world.setGravity(btVector3(0, 0, 0));
        for (u32 i = 0; i < kWindBodies; ++i) {
            const Drag &drag = i % 2 ? sphere_drag : box_drag;
            btCollisionShape *shape = i % 2 ? static_cast<btCollisionShape *>(&sphere_shape) : &box_shape;
            btVector3 inertia;
            shape->calculateLocalInertia(drag.mass, inertia);
            btRigidBody::btRigidBodyConstructionInfo info(drag.mass, nullptr, shape, inertia);
            const Vector3 at = wind_position(i);
            info.m_startWorldTransform.setOrigin(btVector3(at.x, at.y, at.z));
            bare->bodies.push_back(std::make_unique<btRigidBody>(info));
            bare->bodies.back()->setLinearVelocity(btVector3(kDrift, 0, 0));
            bare->drags.push_back(drag);
            bare->world.addRigidBody(bare->bodies.back().get());
        }
        return bare;
    };
    const std::unique_ptr<BareWorld> blown = make(), calm = make();
    using clock = std::chrono::steady_clock;
    clock::duration loop{};
    std::vector<double> differences, cpu_differences;
    const btScalar frame = 1.0f / 60.0f;
    for (int i = 0; i < kWindSteps; ++i) {
        const double c0 = thread_cpu_ms();
        const auto t0 = clock::now();
        for (u32 b = 0; b < kWindBodies; ++b) {
            btRigidBody &body = *blown->bodies[b];
            const Drag &drag = blown->drags[b];
            const btVector3 relative = btVector3(kWindSpeed, 0, 0) - body.getLinearVelocity();
            const btScalar speed = relative.length();
            if (speed == 0.0f)
                continue;
            btScalar force = drag.area * 1.225f * drag.coefficient * speed * speed * 0.5f;
            const btScalar limit = frame * force / drag.mass;
            if (speed < limit)
                force *= speed / limit;
            body.applyForce(relative * (force / speed), btVector3(0, 0, drag.height * 0.5f));
        }
        const auto t1 = clock::now();
        blown->world.stepSimulation(kDt, 0);
        const auto t2 = clock::now();
        const double c2 = thread_cpu_ms();
        calm->world.stepSimulation(kDt, 0);
        const auto t3 = clock::now();
        const double c3 = thread_cpu_ms();
        loop += t1 - t0;
        differences.push_back(std::chrono::duration<double, std::milli>((t2 - t0) - (t3 - t2)).count());
        cpu_differences.push_back((c2 - c0) - (c3 - c2));
    }
    return {std::chrono::duration<double, std::milli>(loop).count() / kWindSteps, median(differences),
            median(cpu_differences)};
}

void print_joint_column(Engine &engine, int rounds)
{
    const bench::JointColumn joints = bench::run_joint_column(engine, rounds);
    std::printf("joints: 20 chains of 50 links (spherical with soft cone limits, D6 with slerp drives), %d steps; "
                "%d passes per joint, %d contact iterations on both sides\n",
                kSteps, joints.joint_passes, joints.contact_passes);
    std::printf("physics layer  %8.3f ms/step\n", joints.layer_ms);
    std::printf("bare Bullet    %8.3f ms/step\n", joints.bullet_ms);
    std::printf("ratio layer / bare Bullet (joints): %.3f (goal <= 1.2)\n", joints.layer_ms / joints.bullet_ms);
}

// The least main-thread time per update any overlap of the step on one worker can reach: in each frame the step's
// excess over the other work between updates (the step's cost is far from even: the frames where the pile falls
// cost several times the mean).
double one_worker_floor_ms(const std::vector<double> &frame_ms, double other_work_ms)
{
    double excess = 0.0;
    for (double ms : frame_ms)
        excess += std::max(0.0, ms - other_work_ms);
    return frame_ms.empty() ? 0.0 : excess / double(frame_ms.size());
}

// The asynchronous column alone: each round the engine's synchronous step, the bare step, and the asynchronous update
// with 1.5x the bare step and 5x the engine step of other work between updates.
bool print_async_column(Engine &engine, int rounds)
{
    const bool agree = check_agreement(engine);
    std::vector<double> engine_ms, bullet_ms, async_ms, async_own_ms, ratios, floor_ratios, frame_ms;
    for (int r = 0; r < rounds; ++r) {
        btContactSolverInfo info;
        frame_ms.clear();
        engine_ms.push_back(run_engine(engine, false, info, nullptr, &frame_ms));
        bullet_ms.push_back(run_bullet(info, true));
        floor_ratios.push_back(one_worker_floor_ms(frame_ms, 1.5 * bullet_ms.back()) / bullet_ms.back());
        async_ms.push_back(run_engine_async(engine, 1.5 * bullet_ms.back()));
        async_own_ms.push_back(run_engine_async(engine, 5.0 * engine_ms.back()));
        ratios.push_back(async_ms.back() / bullet_ms.back());
        std::printf("async round %d: engine %.3f, bare Bullet %.3f ms/step; asynchronous update %.3f ms (ratio %.3f, "
                    "one worker's floor %.3f), with 5x the engine step between updates %.3f ms\n",
                    r + 1, engine_ms.back(), bullet_ms.back(), async_ms.back(), ratios.back(), floor_ratios.back(),
                    async_own_ms.back());
    }
    std::printf("one worker's floor (each frame's synchronous step beyond 1.5x the bare step, averaged): %.3f of the "
                "bare step, the median of %d rounds\n",
                median(floor_ratios), rounds);
    std::printf("ratio asynchronous update / bare Bullet step: %.3f, the median of %d rounds' ratios (goal <= 0.2); "
                "with 5x the engine step of other work %.3f of the bare step (no goal)\n",
                median(ratios), rounds, median(async_own_ms) / median(bullet_ms));
    return agree;
}

// Each round runs the engine's twin worlds and then the bare ones; the ratio of each round is printed (the load of a
// shared machine moves both sides of one round alike), then the medians.
void print_wind_column(Engine &engine, int rounds)
{
    std::vector<double> calm_ms, blown_ms, cost_ms, loop_ms, anchor_ms, ratios, cpu_ratios;
    for (int r = 0; r < rounds; ++r) {
        const WindTimes wind = run_engine_wind(engine);
        const AnchorTimes anchor = run_bullet_wind();
        calm_ms.push_back(wind.windless_ms);
        blown_ms.push_back(wind.wind_ms);
        cost_ms.push_back(wind.cost_ms);
        loop_ms.push_back(anchor.loop_ms);
        anchor_ms.push_back(anchor.cost_ms);
        ratios.push_back(cost_ms.back() / anchor_ms.back());
        cpu_ratios.push_back(wind.cpu_cost_ms / anchor.cpu_cost_ms);
        std::printf("wind round %d: the wind's own cost %.4f ms/frame, the anchor's %.4f ms/frame (loop alone %.4f): "
                    "ratio %.3f\n",
                    r + 1, cost_ms.back(), anchor_ms.back(), loop_ms.back(), ratios.back());
    }
    std::printf("wind: %u boxes and spheres drifting in a 10 m/s wind, %d frames; update alone %8.3f ms, apply_wind "
                "and update %8.3f ms, the wind's own cost %8.4f ms/frame\n",
                kWindBodies, kWindSteps, median(calm_ms), median(blown_ms), median(cost_ms));
    std::printf("bare Bullet drag loop of applyForce and its step, less the windless step (the anchor) %8.4f ms/frame "
                "(the loop alone %8.4f ms/frame)\n",
                median(anchor_ms), median(loop_ms));
    const double ratio = median(ratios);
    std::printf("ratio wind cost / anchor: %.3f, median of %d rounds (goal <= 1.5)\n", ratio, rounds);
    std::printf("the same ratio by the thread's processor time (steadier on a loaded machine): %.3f\n",
                median(cpu_ratios));
}

} // namespace

int main(int argc, char **argv)
{
    using namespace ironfern;
    int rounds = 5;
    bool wind_only = false, pile_only = false, async_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        wind_only = wind_only || std::strcmp(argv[i], "--wind") == 0;
        pile_only = pile_only || std::strcmp(argv[i], "--pile") == 0;
        async_only = async_only || std::strcmp(argv[i], "--async") == 0;
    }
    memory_startup();
    auto engine = std::make_unique<Engine>();
    if (wind_only) {
        print_wind_column(*engine, rounds);
        engine.reset();
        memory_shutdown();
        return 0;
    }
    if (async_only) {
        const bool agree = print_async_column(*engine, rounds);
        engine.reset();
        memory_shutdown();
        return agree ? 0 : 1;
    }
    const bool agree = check_agreement(*engine);
    std::vector<double> engine_ms, bullet_ms, defaults_ms, events_ms, async_ms, async_own_ms, cpu_ratios, floor_ratios;
    std::vector<double> frame_ms;
    btContactSolverInfo engine_info, bullet_info;
    for (int r = 0; r < rounds; ++r) {
        double engine_cpu = 0.0, bullet_cpu = 0.0;
        frame_ms.clear();
        engine_ms.push_back(run_engine(*engine, false, engine_info, &engine_cpu, &frame_ms));
        bullet_ms.push_back(run_bullet(bullet_info, true, &bullet_cpu));
        floor_ratios.push_back(one_worker_floor_ms(frame_ms, 1.5 * bullet_ms.back()) / bullet_ms.back());
        cpu_ratios.push_back(engine_cpu / bullet_cpu);
        btContactSolverInfo defaults_info;
        defaults_ms.push_back(run_bullet(defaults_info, false));
        events_ms.push_back(run_engine(*engine, true, engine_info));
        async_ms.push_back(run_engine_async(*engine, 1.5 * bullet_ms.back()));
        async_own_ms.push_back(run_engine_async(*engine, 5.0 * engine_ms.back()));
    }
    // Each round's ratios: the load of a shared machine moves both sides of one round alike.
    std::vector<double> step_ratios, async_ratios;
    for (int r = 0; r < rounds; ++r) {
        step_ratios.push_back(engine_ms[r] / bullet_ms[r]);
        async_ratios.push_back(async_ms[r] / bullet_ms[r]);
        std::printf("round %d: engine %.3f, bare Bullet %.3f, asynchronous update %.3f ms/step: ratios %.3f and %.3f\n",
                    r + 1, engine_ms[r], bullet_ms[r], async_ms[r], step_ratios.back(), async_ratios.back());
    }
    const double e = median(engine_ms), b = median(bullet_ms), c = median(events_ms), a = median(async_ms);
    std::printf("scene: static box ground, 10 stacks of 10 boxes, a pile of 1,000 boxes; %d steps of 1/60 s, one "
                "substep, CCD off; median of %d rounds\n",
                kSteps, rounds);
    for (const auto &[side, info] : {std::pair<const char *, const btContactSolverInfo &>{"engine", engine_info},
                                      std::pair<const char *, const btContactSolverInfo &>{"bare Bullet", bullet_info}})
        std::printf("solver (%s): btSequentialImpulseConstraintSolver, btDbvtBroadphase, %d iterations, erp %.2f, "
                    "erp2 %.2f, split impulse %s (threshold %.3f), warm starting %.2f, solver mode 0x%x\n",
                    side, info.m_numIterations, double(info.m_erp), double(info.m_erp2),
                    info.m_splitImpulse ? "on" : "off", double(info.m_splitImpulsePenetrationThreshold),
                    double(info.m_warmstartingFactor), unsigned(info.m_solverMode));
    std::printf("bodies (both): friction %.2f combined, restitution %.2f, sleeping below %.2f m/s and %.2f rad/s\n",
                double(kFriction), double(kRestitution), double(kEngineSleepLinear), double(kEngineSleepAngular));
    std::printf("engine world   %8.3f ms/step\n", e);
    std::printf("bare Bullet    %8.3f ms/step\n", b);
    std::printf("ratio engine / bare Bullet: %.3f, the median of the rounds' ratios (goal <= 1.2)\n",
                median(step_ratios));
    std::printf("the same ratio by the stepping thread's processor time (steadier on a loaded machine): %.3f\n",
                median(cpu_ratios));
    std::printf("bare Bullet with its own body defaults (friction %.2f combined, sleeping below 0.8 m/s and 1 rad/s): "
                "%8.3f ms/step, ratio engine / it %.3f (no goal)\n",
                double(kFriction * kFriction), median(defaults_ms), e / median(defaults_ms));
    std::printf("engine world with contact ids on every box: %8.3f ms/step (the recording's cost, no goal)\n", c);
    std::printf("engine world, asynchronous step (one worker), main thread inside update with 1.5x the bare step of "
                "other work between updates: %8.3f ms/step\n",
                a);
    std::printf("ratio asynchronous update / bare Bullet step: %.3f, the median of the rounds' ratios (goal <= 0.2)\n",
                median(async_ratios));
    std::printf("one worker's floor for it (each frame's synchronous step beyond 1.5x the bare step, averaged): %.3f "
                "of the bare step\n",
                median(floor_ratios));
    std::printf("the same with 5x the engine step of other work (the step always done by the next update: the main "
                "thread's own work in update): %8.3f ms/step, %.3f of the bare Bullet step (no goal)\n",
                median(async_own_ms), median(async_own_ms) / b);
    if (!pile_only) {
        print_wind_column(*engine, rounds);
        print_joint_column(*engine, rounds);
    }
    engine.reset();
    memory_shutdown();
    return agree ? 0 : 1;
}
