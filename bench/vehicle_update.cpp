// update_vehicles per substep for 100 four-wheel cars on a static box ground, against Bullet's btRaycastVehicle
// with the same chassis, wheels and suspensions, in one run.
//   engine:  SimulatedPhysicsWorld::update_vehicles (smoothed inputs, one batch of suspension rays, the drive line
//            and tires of every car); the scene's simulate and fetch follow, untimed;
//   anchor:  btRaycastVehicle::updateVehicle of every car (its rays, suspension, friction and engine force) in a
//            btDiscreteDynamicsWorld; stepSimulation follows, untimed.
// The cars: 1000 kg, a 2 x 4 x 0.6 m box, wheels of radius 0.4 at (+-1, +-1.5, -0.3), 0.3 m compression and 0.1 m
// droop, springs of 35,000 N/m and dampers of 4,500 N s/m; a 10 x 10 grid 8 m apart, full throttle after a second
// of settling, 600 substeps of 1/60 s. Each side is built and run --rounds times (3 by default) in turn; the median
// ms per substep is printed with the ratio (engine / anchor, goal <= 1.5: the drive line does more than the
// anchor's).
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/actor_template.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_scope.h"
#include "physics/vehicle.h"
#include "physics/vehicle_description.h"
#include "physics/vehicle_description_view.h"
#include "platform/physx/px_scene.h"
#include "scene/scene_graph.h"

#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ironfern;

// The program builds the same fleet twice, once in the engine's world and once in a Bullet world,
// and times only the vehicle update of each. main alternates engine_run and bullet_run; both
// return the mean milliseconds a substep took, and the medians of those means are compared. The
// constants and car_place, wheel_x and wheel_y feed both sides, so a change there keeps the two
// fleets alike. Each run makes and tears down its own world, while the engine rounds share one
// SimulationScope.
constexpr int kCars = 100;
// One simulated second without throttle: the cars start slightly above the ground and must come to
// rest on their springs before timing begins.
constexpr int kSettle = 60;
constexpr int kSteps = 600;
constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kMass = 1000.0f;
constexpr f32 kRadius = 0.4f;
constexpr f32 kSpring = 35000.0f;
constexpr f32 kDamper = 4500.0f;
constexpr f32 kCompression = 0.3f;
constexpr f32 kDroop = 0.1f;
// This id must agree in three places: the description's a_word, node 0 of the scene graph and
// shape 0 of the actor template.
constexpr u32 kChassis = 0xc0000001u;

using Clock = std::chrono::steady_clock;

// Copies the representation with memcpy, since reading a float through a u32 pointer breaks the
// aliasing rules; 1.0f gives 0x3f800000.
u32 bits(f32 v)
{
    u32 w;
    std::memcpy(&w, &v, 4);
    return w;
}

// Writes as many consecutive words as the list has values, so the destination must have room for
// them. Integer literals in a list become floats first: 6 is stored as 0x40c00000, not as the
// integer 6.
void put(u32 *words, std::initializer_list<f32> values)
{
    for (f32 v : values)
        *words++ = bits(v);
}

// Column i % 10 and row i / 10, centred on the origin: car 23 stands at (-12, -20). At z = 0.8 the
// wheel centres are at 0.5 and the wheel bottoms 0.1 m above the ground.
Vector3 car_place(int i)
{
    return {-36.0f + 8.0f * f32(i % 10), -36.0f + 8.0f * f32(i / 10), 0.8f};
}

// Wheels 0 and 2 are at x = -1, wheels 1 and 3 at x = 1. With wheel_y this gives the order front
// pair, then rear pair, which the tests on i < 2 rely on.
f32 wheel_x(u32 i)
{
    return (i & 1u) ? 1.0f : -1.0f;
}

f32 wheel_y(u32 i)
{
    return i < 2 ? 1.5f : -1.5f;
}

// The car the vehicle tests drive: four wheels, a limited-slip four-wheel drive, first gear, no smoothing delay.
void describe(VehicleDescription &d)
{
    d.flag = 1;
    d.header[0] = 0x5eed0001u;
    d.header[1] = 0xac7002u;
    d.header[2] = VEHICLE_WHEELED;
    d.header[3] = TANK_STANDARD;
    d.a_word = kChassis;
    put(d.a_block, {0, 0, 0, kMass, 0, 0, 0});
    put(d.a_tail_words, {1.0f / 12.0f, 1.0f});
    put(d.a_tail, {0, 0, 0, 1, 1, 1});
    put(d.b, {500.0f, 600.0f, 0.15f, 2.0f, 0.35f});
    put(d.c + 1, {0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f});
    put(d.words_1, {4.0f, 0.5f});
    for (f32 r : {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f})
        d.list.push_back(bits(r));
    put(d.words_2, {10.0f, 1.0f});
    put(d.d, {6, 6, 6, 2.5f, 2.5f, 7, 7, 8, 8});
    put(d.e, {10, 10, 10, 5, 5, 9, 9, 11, 11});
    for (f32 v : {0.0f, 0.75f, 30.0f, 0.125f})
        d.pairs.push_back(bits(v));
    d.parts.resize(4);
    for (u32 i = 0; i < 4; ++i) {
        VehiclePart &part = d.parts[i];
        // Wheel ids count up from 0xd0000000. engine_run gives the same ids to graph nodes and
        // template shapes 1 to 4, so part i belongs to node i + 1.
        part.first = 0xd0000000u + i;
        put(part.words + 1, {wheel_x(i), wheel_y(i), -0.3f, 20.0f, 0.0f, 1.0f, 0, 0, 0, 1500.0f});
        part.flag = 1;
        put(part.after_flag, {4000.0f, i < 2 ? 0.6f : 0.0f, 0.25f});
        put(part.block + 1, {2.0f, 17.9f, 1000.0f, 0.0f, 0.0f, -0.3f});
        // The suspension figures come from the shared constants, which bullet_run also turns into
        // its tuning.
        put(part.tail, {kCompression, kDroop, kSpring, kDamper, 0.0f, 0, 0, 0, 0, 0, -1, 0, 0, -0.3f});
    }
}

// Builds the ground and the cars, runs 660 substeps, times the last 600 and destroys the world
// again. A car that cannot be created ends the program, because a smaller fleet would give a
// misleading time.
double engine_run(test::SimulationScope &scope)
{
    auto *world = static_cast<SimulatedPhysicsWorld *>(scope.sdk->create_world(scope.lines, nullptr));
    TempAllocator scratch;
    {
        ActorDescription ground(scratch);
        ground.add_box_shape({300.0f, 300.0f, 0.5f}, PhysicsMaterial{}, ShapeTemplate{});
        Matrix4x4 pose = Matrix4x4::identity();
        // The box is 0.5 m high on each side of its centre, so lowering it by 0.5 puts its top at
        // z = 0, as on the Bullet side.
        pose.m[14] = -0.5f;
        world->create_actor(ground, world->allocator().make_new<FixedShapeInfo>(0u), pose, nullptr, nullptr, 1, 0);
    }
    VehicleDescription description(scope.allocator);
    describe(description);
    // Graphs and templates are handed over by address. Holding them through unique_ptr keeps those
    // addresses fixed while the vectors grow, and they live until after the vehicles are
    // destroyed.
    std::vector<std::unique_ptr<SceneGraph>> graphs;
    std::vector<std::unique_ptr<UnitActorTemplate>> templates;
    std::vector<Vehicle *> cars;
    for (int c = 0; c < kCars; ++c) {
        auto graph = std::make_unique<SceneGraph>(5, scope.allocator);
        auto actor_template = std::make_unique<UnitActorTemplate>(scope.allocator);
        actor_template->shapes.resize(5);
        ActorDescription d(scratch);
        ShapeTemplate body;
        body.filter.is = 2;
        // Copied after the filter is set, so the wheels carry the chassis' filter and differ only
        // in their flags.
        ShapeTemplate wheel = body;
        wheel.flags = SHAPE_NOT_SIMULATED;
        d.add_box_shape({1.0f, 2.0f, 0.3f}, PhysicsMaterial{}, body);
        // Index 0 is the chassis and 1 to 4 are the wheels. The box was added before the loop, so
        // the order of the actor's shapes matches the template entries: i = 1 is the first sphere
        // and has id 0xd0000000.
        for (u32 i = 0; i < 5; ++i) {
            graph->names[i] = IdString32::from_id(i == 0 ? kChassis : 0xd0000000u + i - 1);
            graph->world[i] = Matrix4x4::identity();
            actor_template->shapes[i].shape_value = i == 0 ? kChassis : 0xd0000000u + i - 1;
            if (i > 0)
                d.add_sphere_shape(kRadius, PhysicsMaterial{}, wheel);
        }
        d.actor_template.flags = 0x01u;
        const Vector3 at = car_place(c);
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = at.x, pose.m[13] = at.y, pose.m[14] = at.z;
        Actor *actor = world->create_actor(d, world->allocator().make_new<FixedShapeInfo>(0u), pose, nullptr, nullptr,
                                           0xac7002u, 0x1234);
        Vehicle *vehicle = world->create_vehicle(actor, actor_template.get(), description, pose, nullptr, nullptr,
                                                 *graph, 0x1234);
        if (!vehicle) {
            std::fprintf(stderr, "engine car %d was not created\n", c);
            std::exit(1);
        }
        vehicle->set_input_smoothing_enabled(false);
        cars.push_back(vehicle);
        graphs.push_back(std::move(graph));
        templates.push_back(std::move(actor_template));
    }
    PxScene &scene = *world->scene();
    double timed = 0.0;
    for (int step = 0; step < kSettle + kSteps; ++step) {
        // The throttle is set once, before the clock is read, so the first timed substep already
        // runs with it and the calls are not counted.
        if (step == kSettle)
            for (Vehicle *vehicle : cars)
                vehicle->set_accelerator(1.0f);
        const auto t0 = Clock::now();
        world->update_vehicles(kDt);
        const auto t1 = Clock::now();
        if (step >= kSettle)
            timed += std::chrono::duration<double, std::milli>(t1 - t0).count();
        // fetchResults(true) blocks until the step is finished, so the next update_vehicles does
        // not meet a running simulation.
        scene.simulate(kDt);
        scene.fetchResults(true);
    }
    f32 speed = 0.0f;
    for (Vehicle *vehicle : cars)
        speed += vehicle->forward_speed() / f32(kCars);
    for (Vehicle *vehicle : cars)
        world->destroy_vehicle(vehicle);
    scope.sdk->destroy_world(world);
    static bool told = false;
    if (!told)
        std::printf("engine: mean forward speed after %d substeps at full throttle %.2f m/s\n", kSteps, double(speed));
    told = true;
    // The sum covers kSteps updates of the whole fleet: 300 ms in total would be 0.5 ms per
    // substep for 100 cars.
    return timed / kSteps;
}

double bullet_run()
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, 0, -9.82f));
    btBoxShape ground_shape(btVector3(300.0f, 300.0f, 0.5f));
    // Zero mass makes the body static. It has no motion state, so its place is set directly
    // afterwards.
    btRigidBody ground(btRigidBody::btRigidBodyConstructionInfo(
        0.0f, nullptr, &ground_shape, btVector3(0, 0, 0)));
    ground.setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 0, -0.5f)));
    world.addRigidBody(&ground);

    btBoxShape chassis_shape(btVector3(1.0f, 2.0f, 0.3f));
    btVector3 inertia(0, 0, 0);
    chassis_shape.calculateLocalInertia(kMass, inertia);
    btDefaultVehicleRaycaster raycaster(&world);
    btRaycastVehicle::btVehicleTuning tuning;
    // Bullet's spring and damper figures are per kilogram of chassis.
    tuning.m_suspensionStiffness = kSpring / kMass * 4.0f;
    // 4500 / 1000 * 4 = 18. Bullet keeps separate figures for extending and compressing; both get
    // the same value because the description has one damper figure.
    tuning.m_suspensionDamping = kDamper / kMass * 4.0f;
    tuning.m_suspensionCompression = kDamper / kMass * 4.0f;
    // This field is in centimetres: 0.3 m + 0.1 m gives 40.
    tuning.m_maxSuspensionTravelCm = (kCompression + kDroop) * 100.0f;
    tuning.m_frictionSlip = 1.0f;
    // Bullet keeps raw pointers to these objects, so each is allocated on its own. The declaration
    // order matters too: cars are destroyed first, then bodies, then motion states.
    std::vector<std::unique_ptr<btDefaultMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btRaycastVehicle>> cars;
    for (int c = 0; c < kCars; ++c) {
        const Vector3 at = car_place(c);
        states.push_back(std::make_unique<btDefaultMotionState>(
            btTransform(btQuaternion::getIdentity(), btVector3(at.x, at.y, at.z))));
        bodies.push_back(std::make_unique<btRigidBody>(
            btRigidBody::btRigidBodyConstructionInfo(kMass, states.back().get(), &chassis_shape, inertia)));
        btRigidBody &body = *bodies.back();
        // Bullet stops moving a body that has gone to sleep; the chassis must stay awake even
        // while it rests.
        body.setActivationState(DISABLE_DEACTIVATION);
        world.addRigidBody(&body);
        cars.push_back(std::make_unique<btRaycastVehicle>(tuning, &body, &raycaster));
        btRaycastVehicle &car = *cars.back();
        // Right is x, up is z and forward is y, matching wheel_x and wheel_y.
        car.setCoordinateSystem(0, 2, 1);
        // The attachment is raised by the compression, to z = 0, and the rest length is 0.3 + 0.1
        // = 0.4. A fully extended wheel therefore hangs at -0.4, which is 0.1 of droop below -0.3.
        for (u32 i = 0; i < 4; ++i)
            car.addWheel(btVector3(wheel_x(i), wheel_y(i), -0.3f + kCompression), btVector3(0, 0, -1),
                         btVector3(1, 0, 0), kCompression + kDroop, kRadius, tuning, i < 2);
    }
    double timed = 0.0;
    for (int step = 0; step < kSettle + kSteps; ++step) {
        // The force stays on a wheel until it is changed, so one call per wheel lasts for the run:
        // 4 x 1000 N on each car.
        if (step == kSettle)
            for (auto &car : cars)
                for (int i = 0; i < 4; ++i)
                    car->applyEngineForce(1000.0f, i);
        const auto t0 = Clock::now();
        // The cars are not registered with the world as actions, so stepSimulation does not update
        // them a second time.
        for (auto &car : cars)
            car->updateVehicle(kDt);
        const auto t1 = Clock::now();
        if (step >= kSettle)
            timed += std::chrono::duration<double, std::milli>(t1 - t0).count();
        // With 0 as the substep limit Bullet takes exactly one step of kDt instead of collecting
        // time against its fixed step.
        world.stepSimulation(kDt, 0);
    }
    f32 speed = 0.0f;
    for (auto &car : cars)
        speed += car->getCurrentSpeedKmHour() / 3.6f / f32(kCars);
    static bool told = false;
    if (!told)
        std::printf("anchor: mean forward speed after %d substeps at full force %.2f m/s\n", kSteps, double(speed));
    told = true;
    // The bodies are destroyed before the world, which was declared earlier, so they must leave it
    // first or its destructor would reach freed objects.
    for (auto &body : bodies)
        world.removeRigidBody(body.get());
    world.removeRigidBody(&ground);
    return timed / kSteps;
}

// Sorts its own copy. The list must not be empty; with an even count the upper middle value is
// taken, so {1, 2, 3, 4} gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    // The last --rounds= wins and other arguments are ignored. Text that is not a number reads as
    // 0 and is raised to 1, which keeps median's input non-empty.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
    ironfern::memory_startup();
    std::vector<double> engine_ms, anchor_ms;
    {
        auto scope = std::make_unique<ironfern::test::SimulationScope>();
        // Taking turns spreads a drift in machine load or clock speed over both sides instead of
        // one.
        for (int r = 0; r < rounds; ++r) {
            engine_ms.push_back(engine_run(*scope));
            anchor_ms.push_back(bullet_run());
        }
    }
    const double e = median(engine_ms), a = median(anchor_ms);
    std::printf("%d four-wheel cars on a static box ground, %d substeps of 1/60 s; median of %d rounds\n", kCars, kSteps,
                rounds);
    std::printf("update_vehicles:            %.4f ms per substep\n", e);
    std::printf("btRaycastVehicle (anchor):  %.4f ms per substep\n", a);
    std::printf("ratio engine / anchor: %.2f (goal <= 1.5) %s\n", e / a, e / a <= 1.5 ? "met" : "NOT met");
    ironfern::memory_shutdown();
    return 0;
}
