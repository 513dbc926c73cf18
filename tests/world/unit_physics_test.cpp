// A unit's physics objects and the write-back of simulated poses: without a physics world (nothing is made, names
// are still found), and with a recording physics world that hands out actors, a vehicle, joints and movers whose
// state and poses the test sets. SceneGraph::set_local_rotation and the two pose-change tests are checked on plain
// graphs against an independent oracle.
#include "world/unit.h"

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/joint.h"
#include "physics/physics_sdk.h"
#include "support/inert_physics_world.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/unit_physics_data.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/scene_graph_update_kernels.h"
#include "scene/unit_manager.h"
#include "support/log_lines.h"
#include "support/unit_resource_fixture.h"
#include "world/world.h"
#include "writers/physx_collection_writer.h"
#include "writers/unit_physics_data_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace unit_physics_test {

using namespace test;

// The ids are distinct from one another, so a name can't match the wrong actor, joint or mover.
// They reach the log through std::to_string, so they show there in decimal: BODY, 0x3001, is
// logged as 12289.
const u32 BODY = 0x3001, WHEEL_ACTOR = 0x3002, EXTRA = 0x5001, JOINT_A = 0x8001, JOINT_B = 0x8002, MOVER_A = 0x9001,
          MOVER_B = 0x9002, NODE_ROOT = 0x1001;

// An Actor pointer given out by the recording world really points at one of these. A test casts it
// back with fake() and writes state and pose directly, which takes the place of a simulation step.
struct FakeActor {
    u32 name;
    ActorState state;
    RigidPose pose;
    bool unit_actor;
};
// What a Mover pointer of the recording world points at. The position changes only through
// place_mover, so a test can tell a position that was carried over from one that was set at
// creation.
struct FakeMover {
    u32 name;
    Vector3 position;
};
// Has no content: only the address of the world's single instance is used, as a non-null Vehicle
// pointer.
struct FakeVehicle {};

// Hands out actors, a vehicle, joints and movers and writes every call into a log.
class RecordingPhysicsWorld : public InertPhysicsWorld {
public:
    explicit RecordingPhysicsWorld(Allocator &allocator) : InertPhysicsWorld(allocator) {}

    // The bytes are ignored. The returned data points straight into data_actors, so a test fills
    // that vector before it spawns a unit and must not resize it while a unit still uses the
    // records. With no records set, the count is 0.
    UnitPhysicsData *instantiate_physics_data(const Array<u8> &, u64) override
    {
        log.push_back("instantiate_physics_data");
        data.actors = data_actors.data();
        data.actor_count = u32(data_actors.size());
        return &data;
    }
    void destroy_physics_data(UnitPhysicsData *) override { log.push_back("destroy_physics_data"); }
    Actor *create_resource_actor(const UnitActorTemplate &d, const Matrix4x4 &world, Level *, Unit *, SceneGraph &,
                                 i32 node, u64) override
    {
        // A name without an entry starts as a simulated, awake actor. The count check comes first
        // because operator[] alone would insert an empty state for an unknown name and hand that
        // out instead of the default.
        log.push_back("create_actor " + std::to_string(d.name));
        ActorState state = states.count(d.name) ? states[d.name] : ActorState{true, false, false, -1};
        state.node = node;
        // The deque matters: push_back on it leaves references to the existing elements valid, and
        // the pointer handed out is the address of the element. A vector could move its elements
        // and leave the units with dangling actors.
        actors.push_back({d.name, state, pose_of(world), false});
        return reinterpret_cast<Actor *>(&actors.back());
    }
    Actor *create_unit_actor(UnitPhysicsData &d, u32 record, SceneGraph &graph, Level *, Unit *) override
    {
        // The record is used as an index unchecked, and so is its node in the graph below. The
        // caller must have refused a node outside the graph before it comes here.
        const UnitPhysicsActor &r = d.actors[record];
        log.push_back("create_unit_actor " + std::to_string(r.name));
        ActorState state = states.count(r.name) ? states[r.name] : ActorState{true, false, false, -1};
        state.node = r.node;
        // The pose comes from the node's current world matrix, while a resource actor is placed by
        // the matrix passed in by its caller.
        actors.push_back({r.name, state, pose_of(graph.world[state.node]), true});
        return reinterpret_cast<Actor *>(&actors.back());
    }
    // Only the call is logged; the entry stays in the deque, so its name can still be read and a
    // second release of the same actor would show up as a second line instead of a crash.
    void destroy_actor(Actor *a) override { log.push_back("destroy_actor " + std::to_string(fake(a)->name)); }
    void destroy_unit_actor(Actor *a) override
    {
        log.push_back("destroy_unit_actor " + std::to_string(fake(a)->name));
    }
    ActorState actor_state(const Actor *a) const override { return fake(a)->state; }
    RigidPose actor_pose(const Actor *a) const override { return fake(a)->pose; }
    void set_actor_kinematic(Actor *a, bool kinematic) override { fake(a)->state.kinematic = kinematic; }
    void set_actor_velocity(Actor *a, const Vector3 &linear, const Vector3 &) override
    {
        log.push_back("velocity " + std::to_string(fake(a)->name) + " " + std::to_string(linear.x));
    }
    void set_initial_velocity(UnitPhysicsData &, u32 record, const Matrix4x4 &frame, bool) override
    {
        // Logs the record's index and the x translation of the frame, which is enough to tell
        // which node the frame was taken from.
        log.push_back("initial velocity " + std::to_string(record) + " from x " + std::to_string(frame.m[12]));
    }

    Vehicle *create_vehicle(Actor *chassis, const UnitActorTemplate *, const VehicleDescription &, const Matrix4x4 &,
                            Level *, Unit *, SceneGraph &, u64) override
    {
        // A null chassis is logged as 0, which is none of the test ids.
        log.push_back("create_vehicle " + std::to_string(chassis ? fake(chassis)->name : 0));
        return reinterpret_cast<Vehicle *>(&vehicle_object);
    }
    void destroy_vehicle(Vehicle *) override { log.push_back("destroy_vehicle"); }
    RigidPose vehicle_pose(const Vehicle *) const override { return chassis_pose; }
    i32 vehicle_chassis_node(const Vehicle *) const override { return chassis_node; }
    // Lends out the vector's own storage, so chassis_bindings must not be changed while a caller
    // is still walking the bindings.
    u32 vehicle_chassis_bindings(const Vehicle *, const NodeBinding *&out) const override
    {
        out = chassis_bindings.data();
        return u32(chassis_bindings.size());
    }

    Joint *create_unit_joint(const JointTemplate &d, Actor *first, Actor *second) override
    {
        // An end without an actor is logged as 0, so a joint from the body to nothing reads as its
        // name, the body's name and 0.
        log.push_back("create_joint " + std::to_string(d.name) + " " + std::to_string(first ? fake(first)->name : 0) +
                      " " + std::to_string(second ? fake(second)->name : 0));
        // The description is copied as it arrives, after the unit has placed its frames and
        // applied overrides. Tests read the result from joint_copies, and the copy's address
        // serves as the Joint, so the name is still there when the joint is destroyed.
        joint_copies.push_back(d);
        return reinterpret_cast<Joint *>(&joint_copies.back());
    }
    void destroy_joint(Joint *j) override
    {
        log.push_back("destroy_joint " + std::to_string(reinterpret_cast<JointTemplate *>(j)->name));
    }

    Mover *create_mover(const MoverTemplate &d, const Vector3 &position, Unit *) override
    {
        // Creation writes no log line, unlike activation, deactivation and destruction. A test
        // that needs to know where a mover was made asks for its position.
        movers.push_back({d.name, position});
        return reinterpret_cast<Mover *>(&movers.back());
    }
    void destroy_mover(Mover *m) override { log.push_back("destroy_mover " + std::to_string(mover(m)->name)); }
    Vector3 mover_position(const Mover *m) const override { return mover(m)->position; }
    void place_mover(Mover *m, const Vector3 &p) override { mover(m)->position = p; }
    void activate_mover(Mover *m) override { log.push_back("activate " + std::to_string(mover(m)->name)); }
    void deactivate_mover(Mover *m) override { log.push_back("deactivate " + std::to_string(mover(m)->name)); }

    // The const is cast away so that the const queries and the tests can share one accessor. The
    // cast is valid only for pointers this world handed out; for any other address it would read
    // unrelated memory.
    static FakeActor *fake(const Actor *a) { return reinterpret_cast<FakeActor *>(const_cast<Actor *>(a)); }
    static FakeMover *mover(const Mover *m) { return reinterpret_cast<FakeMover *>(const_cast<Mover *>(m)); }
    // The translation sits in elements 12 to 14 of the matrix. A rigid pose has no place for
    // scale, so whoever writes a pose back into a node has to get the scale from somewhere else.
    static RigidPose pose_of(const Matrix4x4 &m) { return {Matrix4x4::rotation(m), {m.m[12], m.m[13], m.m[14]}}; }

    std::vector<std::string> log;
    std::map<u32, ActorState> states;
    std::vector<UnitPhysicsActor> data_actors;
    // There is one instance for the whole world, so units that are alive together share the same
    // records.
    UnitPhysicsData data;
    std::deque<FakeActor> actors;
    std::deque<FakeMover> movers;
    std::deque<JointTemplate> joint_copies;
    FakeVehicle vehicle_object;
    // No turn, at the origin: the quaternion's components are ordered x, y, z, w, so the last one
    // is 1.
    RigidPose chassis_pose = {{0, 0, 0, 1}, {0, 0, 0}};
    i32 chassis_node = 0;
    std::vector<NodeBinding> chassis_bindings;
};

// Owns the world it creates and keeps it reachable through the world member, which is how a test
// gets at the log after a World has asked for its physics.
class RecordingPhysicsSdk : public PhysicsSdk {
public:
    RecordingPhysicsSdk(JobManager &jobs, Allocator &allocator)
        : PhysicsSdk(jobs, PhysicsSdkConfig{}), m_allocator(allocator)
    {
    }
    // A second call replaces the unique_ptr's content and frees the first recording world, so one
    // SDK serves one World at a time.
    PhysicsWorld *create_world(LineObjects &, const void *) override
    {
        world = std::make_unique<RecordingPhysicsWorld>(m_allocator);
        return world.get();
    }
    // Does nothing because the unique_ptr owns the world. It lives on until the SDK itself goes or
    // creates another.
    void destroy_world(PhysicsWorld *) override {}
    std::unique_ptr<RecordingPhysicsWorld> world;

private:
    Allocator &m_allocator;
};

UnitActorDesc actor(u32 name, u32 node, bool at_spawn = true)
{
    UnitActorDesc a;
    a.name = name;
    a.node = node;
    // This flag decides whether the actor is made when the unit spawns. With 0 the unit keeps a
    // null slot for it until create_actor is called with its index.
    a.enabled = at_spawn ? 1 : 0;
    return a;
}

// Three nodes (root, a child of it, a child of that) with two actors, two joints (one anchored to the world), two
// movers and a vehicle on the first actor.
UnitResourceDesc physical_unit()
{
    UnitResourceDesc unit = scene_graph_only_unit();
    // The second actor is not made at spawn, so a test sees both a filled and an empty slot, and
    // the second joint names an actor that exists in the resource but not yet in the world.
    unit.actors = {actor(BODY, 1), actor(WHEEL_ACTOR, 2, false)};
    UnitJointDesc a;
    a.name = JOINT_A;
    a.first_actor = BODY;
    // Name 0 ties this end to the world instead of to an actor, and that makes its frame subject
    // to placement by the unit's root.
    a.second_actor = 0;
    // The second end's frame: x axis (0, 1, 0), y axis (-1, 0, 0), anchor (1, 2, 3).
    const f32 x_axis[3] = {0, 1, 0}, y_axis[3] = {-1, 0, 0}, anchor[3] = {1, 2, 3};
    // The values are stored as 32-bit words, so floats go in and come out as raw bits through
    // memcpy; an assignment would convert the number instead. Index 1 of the offset tables selects
    // the joint's second end.
    std::memcpy(&a.values[JOINT_X_AXIS[1]], x_axis, sizeof(x_axis));
    std::memcpy(&a.values[JOINT_Y_AXIS[1]], y_axis, sizeof(y_axis));
    std::memcpy(&a.values[JOINT_ANCHOR[1]], anchor, sizeof(anchor));
    // Copying the first joint gives both the same frame, so they differ only in their name and in
    // what the second end is attached to.
    UnitJointDesc b = a;
    b.name = JOINT_B;
    b.second_actor = WHEEL_ACTOR;
    unit.joints = {a, b};
    // The order counts: the first mover becomes the current one at spawn, the second stays
    // inactive.
    unit.movers = {{MOVER_A, {}}, {MOVER_B, {}}};
    UnitVehicleDesc vehicle;
    // The first word is the vehicle's own name, the one that appears in warnings. The second names
    // the chassis actor, which is looked up among the unit's actors.
    vehicle.header = {0x7701, BODY, 0, 0};
    vehicle.a_word = NODE_ROOT;
    unit.vehicles.push_back(vehicle);
    unit.physics_data = std::vector<u8>(16, 0xab);
    return unit;
}

Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    // Vectors are rows here, multiplied from the left, so the translation occupies the last row,
    // elements 12 to 14.
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// Rotation about z by a radians as a quaternion and as a pose.
Quaternion about_z(f32 a)
{
    // A quaternion holds half the angle. For a turn of 1 radian this gives z = sin 0.5 = 0.479 and
    // w = cos 0.5 = 0.878.
    return {0, 0, std::sin(a / 2), std::cos(a / 2)};
}

// Builds what a World needs and spawns units through the real resource reader. A test calls
// make_world once, then spawn. The destructor takes things down in the reverse direction: the
// world with its units, then the resources the units were made from, then the unit manager.
class UnitPhysicsTest : public ::testing::Test {
protected:
    UnitPhysicsTest() { create_unit_manager(); }
    ~UnitPhysicsTest() override
    {
        // A test or a derived fixture may already have deleted the world, and sets the pointer to
        // null when it has.
        if (world)
            default_allocator()->make_delete(world);
        for (UnitResource *r : resources)
            resource_allocator.make_delete(r);
        destroy_unit_manager();
    }
    // To be called at most once per fixture unless the previous world was deleted, since the
    // pointer is simply overwritten. The same SDK objects stay members of the fixture and so
    // outlive a world deleted in its destructor.
    void make_world(bool with_physics)
    {
        PhysicsSdk *sdk = with_physics ? static_cast<PhysicsSdk *>(&recording_sdk) : &off_sdk;
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, sdk, nullptr,
                                                     nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    // Valid only after make_world(true): until the World asks the SDK for its physics, the pointer
    // is empty.
    RecordingPhysicsWorld &physics() { return *recording_sdk.world; }
    UnitResource *resource(const UnitResourceDesc &desc, u64 name = 0x11)
    {
        // The description is written out and read back, so a test unit passes through the same
        // reader as any other resource and a description the reader refuses fails here, with its
        // error text.
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *unit = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        // EXPECT is used because gtest's ASSERT macros return without a value, which does not
        // compile in a function that returns a pointer.
        EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
        unit->name = name;
        resources.push_back(unit);
        return unit;
    }
    Unit *spawn(const UnitResourceDesc &desc, const Matrix4x4 &pose = Matrix4x4::identity())
    {
        return world->spawn_unit_from_resource(resource(desc), IdString64(), pose, 0, nullptr, false, IdString64());
    }

    // Members are constructed in the order declared and destroyed in reverse, and the later ones
    // refer to the earlier: the pool needs the registry, the job manager the pool, both SDKs the
    // job manager, and the recording SDK also its allocator. Reordering them would leave
    // references to objects not yet built or already gone.
    ProxyAllocator thread_allocator{"unit_physics_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    ProxyAllocator physics_allocator{"unit_physics_test_physics", *default_allocator(), 1};
    // The plain SDK class, which stands for physics being switched off: a World made with it
    // leaves its units without physics objects.
    PhysicsSdk off_sdk{job_manager, PhysicsSdkConfig{}};
    RecordingPhysicsSdk recording_sdk{job_manager, physics_allocator};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"unit_physics_test_resources", *default_allocator(), 1};
    std::vector<UnitResource *> resources;
    World *world = nullptr;
};

// The live arrays are empty here, so the indices found below can only come from the resource's own
// descriptions.
TEST_F(UnitPhysicsTest, WithoutPhysicsNothingIsMadeAndNamesAreStillFound)
{
    make_world(false);
    Unit *unit = spawn(physical_unit());
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->actors.size(), 0u);
    EXPECT_EQ(unit->joints.size(), 0u);
    EXPECT_EQ(unit->movers.size(), 0u);
    EXPECT_EQ(unit->cloths.size(), 0u);
    EXPECT_EQ(unit->vehicle, nullptr);
    EXPECT_EQ(unit->current_mover, nullptr);
    EXPECT_EQ(unit->physics_data, nullptr);
    EXPECT_FALSE(unit->has_dynamic_actor());
    // Bit 1, value 2, reports awake simulated actors. Bit 0 is masked out because it depends on
    // moving frames, which this test does not control.
    EXPECT_EQ(unit->needs_update() & 2u, 0u);

    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(BODY)), 0u);
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(WHEEL_ACTOR)), 1u);
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(EXTRA)), Unit::NOT_FOUND);
    // Joint lookups answer with a signed index and -1 for an unknown name, while actors, movers
    // and cloths use Unit::NOT_FOUND.
    EXPECT_EQ(unit->find_joint_index(IdString32::from_id(JOINT_B)), 1);
    EXPECT_EQ(unit->find_joint_index(IdString32::from_id(0x8fff)), -1);
    EXPECT_EQ(unit->num_movers(), 2u);
    EXPECT_EQ(unit->find_mover_index(IdString32::from_id(MOVER_B)), 1u);
    EXPECT_EQ(unit->find_mover_index(IdString32::from_id(0x9fff)), Unit::NOT_FOUND);
    EXPECT_EQ(unit->find_cloth_index(IdString32::from_id(0x1)), Unit::NOT_FOUND);

    // Every operation is harmless.
    EXPECT_EQ(unit->create_actor(0, 1.0f), nullptr);
    EXPECT_EQ(unit->create_vehicle(), nullptr);
    EXPECT_EQ(unit->create_joint(0), nullptr);
    unit->set_mover(nullptr);
    unit->rebuild_physics();
    unit->destroy_physics();
    unit->destroy_physics();
    unit->update_from_actors(nullptr);
    EXPECT_EQ(unit->actors.size(), 0u);
}

// A cloth table: {count, string area offset, entries {name offset, mesh}}, then the NUL-terminated names.
std::vector<u8> cloth_table(const std::vector<std::string> &names, u32 declared_count)
{
    std::vector<u8> out;
    auto word = [&out](u32 v) {
        // Words are written lowest byte first: 24 becomes 24, 0, 0, 0.
        for (int k = 0; k < 4; ++k)
            out.push_back(u8(v >> (8 * k)));
    };
    // The names start after an 8 byte header and 8 bytes per entry, so two names put them at
    // offset 24. This uses the real number of names, not the declared one, so a false count leaves
    // the layout intact.
    const u32 strings = 8 + 8 * u32(names.size());
    word(declared_count);
    word(strings);
    u32 at = 0;
    for (u32 i = 0; i < names.size(); ++i) {
        word(at);
        word(0x3300 + i);
        // One more than the length, for the NUL. With "cape" and "hood" the name offsets are 0 and
        // 5, both counted from the start of the names.
        at += u32(names[i].size()) + 1;
    }
    for (const std::string &name : names)
        out.insert(out.end(), name.c_str(), name.c_str() + name.size() + 1);
    return out;
}

// Clothing is never made on this platform, but the cloth table still names the cloths: the search grows the array
// to the table (null entries) and trusts only what the table's bytes hold.
TEST_F(UnitPhysicsTest, ClothsAreFoundByTheirTablesNamesWithoutAnyClothMade)
{
    // A physics world is present, so the null cloths below are not merely the result of physics
    // being switched off.
    make_world(true);
    const u32 cape = IdString32("cape").id, hood = IdString32("hood").id, none = IdString32("boots").id;
    struct Case {
        const char *what;
        std::vector<u8> table;
        u32 name;
        u32 index;
        // The size the array must have after the lookup. It follows the entries that fit in the
        // table's bytes, even where the name itself is not found.
        u32 cloths;
    };
    std::vector<u8> unterminated = cloth_table({"cape", "hood"}, 2);
    unterminated.pop_back(); // "hood" loses its NUL
    std::vector<u8> far_name = cloth_table({"cape", "hood"}, 2);
    // Entry 1 starts at byte 16, after the header and one 8 byte entry. Its name offset changes
    // from 5 to 255, which makes 24 + 255 = 279 in a table of 34 bytes.
    far_name[8 + 8] = 0xff; // the second name's offset points past the bytes
    // A declared count is cut to what fits: 34 bytes less the 8 byte header leave 26, or three
    // whole entries of 8, however large the count. An unreadable name only fails to match; its
    // entry still counts towards the array.
    const Case cases[] = {
        {"first of two of a name", cloth_table({"cape", "hood", "cape"}, 3), cape, 0, 3},
        {"later entry", cloth_table({"cape", "hood", "cape"}, 3), hood, 1, 3},
        {"absent name", cloth_table({"cape", "hood"}, 2), none, Unit::NOT_FOUND, 2},
        {"no table", {}, cape, Unit::NOT_FOUND, 0},
        {"header cut short", {2, 0, 0, 0, 8}, cape, Unit::NOT_FOUND, 0},
        // 34 bytes: room for three entries after the header, the last made of the names' bytes.
        {"count past the bytes", cloth_table({"cape", "hood"}, 1000), hood, 1, 3},
        {"name without its end", unterminated, hood, Unit::NOT_FOUND, 2},
        {"name past the bytes", far_name, hood, Unit::NOT_FOUND, 2},
    };
    for (const Case &c : cases) {
        UnitResourceDesc desc = scene_graph_only_unit();
        desc.cloth_data = c.table;
        Unit *unit = spawn(desc);
        ASSERT_NE(unit, nullptr) << c.what;
        // Spawning leaves the array empty; it is the first lookup that grows it.
        EXPECT_EQ(unit->cloths.size(), 0u) << c.what;
        EXPECT_EQ(unit->find_cloth_index(IdString32::from_id(c.name)), c.index) << c.what;
        ASSERT_EQ(unit->cloths.size(), c.cloths) << c.what;
        for (Clothing *cloth : unit->cloths)
            EXPECT_EQ(cloth, nullptr) << c.what;
        // Asking again neither grows nor changes the answer.
        EXPECT_EQ(unit->find_cloth_index(IdString32::from_id(c.name)), c.index) << c.what;
        EXPECT_EQ(unit->cloths.size(), c.cloths) << c.what;
        // The null entries are dropped too, so a later lookup starts from an empty array again.
        unit->destroy_physics();
        EXPECT_EQ(unit->cloths.size(), 0u) << c.what;
        world->destroy_unit(unit);
    }
}

TEST_F(UnitPhysicsTest, NeedsUpdateTakesMovingFramesAndAParentsBitZero)
{
    make_world(false);
    Unit *parent = spawn(scene_graph_only_unit());
    Unit *child = spawn(scene_graph_only_unit());
    ASSERT_TRUE(parent && child);
    child->set_parent(parent);
    // The world must have passed frame 0 for the rows below. At frame 0, "frame - 1" would wrap to
    // 4294967295 and count as still moving, and a stored 0 would equal the current frame.
    const u32 frame = world->frame();
    struct Case {
        const char *what;
        // The last frame in which a unit counts as moving, that frame included. The value is set
        // on parent and child separately, so a row shows whose movement raised the bit.
        u32 parent_until, child_until, expected;
    } cases[] = {
        {"moving until this frame", 0, frame, 1},
        {"moving until a later frame", 0, frame + 3, 1},
        {"moving ended last frame", 0, frame - 1, 0},
        {"a parent's bit 0", frame, 0, 1},
        {"neither", 0, 0, 0},
    };
    for (const Case &c : cases) {
        parent->moving_until_frame = c.parent_until;
        child->moving_until_frame = c.child_until;
        // The whole result is compared, so a stray bit 1 would fail as well. These units have no
        // actors that could set it.
        EXPECT_EQ(child->needs_update(), c.expected) << c.what;
    }
    child->set_parent(nullptr);
}

TEST_F(UnitPhysicsTest, WithPhysicsObjectsAreMadeInOrderAndPhysicsDataActorsFollowTheResources)
{
    make_world(true);
    ASSERT_NE(recording_sdk.world, nullptr);
    // The physics data repeats the first resource name: the resource's actor wins the lookup.
    physics().data_actors = {{BODY, 1, true}, {EXTRA, 2, false}};
    Unit *unit = spawn(physical_unit());
    ASSERT_NE(unit, nullptr);
    // Resource actors come first and the records of the physics data follow: two of each make
    // four, and record r sits at index 2 + r.
    ASSERT_EQ(unit->actors.size(), 4u);
    EXPECT_NE(unit->actors[0], nullptr);
    EXPECT_EQ(unit->actors[1], nullptr); // not made at spawn
    EXPECT_NE(unit->actors[2], nullptr);
    // Its record is marked as not made at spawn, yet the slot exists, so the name can be found and
    // the actor created later.
    EXPECT_EQ(unit->actors[3], nullptr);
    // BODY stands at index 0 and again at index 2. The lookup must give the lower index, as other
    // objects refer to the resource's actor by this name.
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(BODY)), 0u);
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(WHEEL_ACTOR)), 1u);
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(EXTRA)), 3u);
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(0x3fff)), Unit::NOT_FOUND);

    // Made on demand, and the same actor the next time.
    Actor *extra = unit->create_actor(3, 0.0f);
    ASSERT_NE(extra, nullptr);
    // A filled slot is returned as it is. Making another actor would overwrite the pointer and the
    // first could never be destroyed.
    EXPECT_EQ(unit->create_actor(3, 1.0f), extra);
    // Four actors occupy indices 0 to 3, so 4 is the first index out of range and has to be
    // refused before it reaches the physics world.
    EXPECT_EQ(unit->create_actor(4, 1.0f), nullptr);

    // The second joint's actor was not made at spawn: it joins the body to nothing.
    const std::vector<std::string> expected_joints = {"create_joint " + std::to_string(JOINT_A) + " " +
                                                          std::to_string(BODY) + " 0",
                                                      "create_joint " + std::to_string(JOINT_B) + " " +
                                                          std::to_string(BODY) + " 0"};
    std::vector<std::string> joints;
    // rfind with position 0 can only match at the start of the line, so this picks lines beginning
    // with the text.
    for (const std::string &line : physics().log)
        if (line.rfind("create_joint", 0) == 0)
            joints.push_back(line);
    EXPECT_EQ(joints, expected_joints);
    ASSERT_EQ(unit->joints.size(), 2u);
    EXPECT_NE(unit->vehicle, nullptr);
    EXPECT_EQ(unit->create_vehicle(), nullptr); // it has one already
    ASSERT_EQ(unit->movers.size(), 2u);
    EXPECT_EQ(unit->current_mover, unit->movers[0]);
}

TEST_F(UnitPhysicsTest, AWorldAnchoredJointFrameIsPlacedByTheRoot)
{
    make_world(true);
    Matrix4x4 turned = translation(10, 20, 30);
    // Row 0 becomes (0, 1, 0) and row 1 becomes (-1, 0, 0): the x axis now points along y and the
    // y axis along negative x, while the translation from the line above stays.
    turned.m[0] = 0;
    turned.m[1] = 1;
    turned.m[4] = -1;
    turned.m[5] = 0;
    Unit *unit = spawn(physical_unit(), turned);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(physics().joint_copies.size(), 2u);
    // The anchor moves with the root and turns with it; the axes, being directions, only turn. The root is turned
    // a quarter about z: (x, y) becomes (-y, x).
    const JointTemplate &copy = physics().joint_copies[0];
    // The anchor (1, 2, 3) turns to (-2, 1, 3) and adding the root's (10, 20, 30) gives (8, 21,
    // 33). The x axis (0, 1, 0) turns to (-1, 0, 0) and the y axis (-1, 0, 0) to (0, -1, 0), both
    // without the translation.
    const struct {
        u32 at;
        f32 expected[3];
    } cases[] = {{JOINT_ANCHOR[1], {8, 21, 33}}, {JOINT_X_AXIS[1], {-1, 0, 0}}, {JOINT_Y_AXIS[1], {0, -1, 0}}};
    for (const auto &c : cases) {
        f32 value[3];
        std::memcpy(value, &copy.values[c.at], sizeof(value));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(value[k], c.expected[k], 1e-5f) << c.at << " " << k;
    }
    // The first end, anchored to an actor, is left as stored.
    for (u32 at : {JOINT_ANCHOR[0], JOINT_X_AXIS[0], JOINT_Y_AXIS[0]})
        EXPECT_EQ(copy.values[at], 0u) << at;
}

// A custom joint starts from one of the unit's descriptions and replaces what the overrides give.
// The caller receives it; the unit does not add it to its own joints.
TEST_F(UnitPhysicsTest, ACustomJointCopiesItsDescriptionWithTheGivenValuesFlagged)
{
    make_world(true);
    Unit *unit = spawn(physical_unit(), translation(10, 20, 30));
    ASSERT_NE(unit, nullptr);
    // Two joints were made at spawn. The later counts are taken relative to this, so only custom
    // joints are counted.
    const size_t made = physics().joint_copies.size();
    Joint *const kept = unit->joints[0];
    const Vector3 anchor = {7, 8, 9}, global_anchor = {1, 1, 1}, global_axis = {0, 0, 2};
    struct Case {
        // Null means the value is not given, and then the description's own stays. The overrides
        // carry pointers, so the vectors declared above have to live until the joint has been
        // made.
        const Vector3 *anchor, *global_anchor, *global_axis;
        u32 flags;
    };
    const Case cases[] = {{nullptr, nullptr, &global_axis, JOINT_GLOBAL_AXIS},
                          {&anchor, &global_anchor, nullptr, JOINT_GLOBAL_ANCHOR},
                          {&anchor, &global_anchor, &global_axis, JOINT_GLOBAL_ANCHOR | JOINT_GLOBAL_AXIS}};
    for (const Case &c : cases) {
        JointOverrides overrides;
        overrides.anchors[0] = c.anchor;
        overrides.global_anchor = c.global_anchor;
        overrides.global_axis = c.global_axis;
        ASSERT_NE(unit->create_custom_joint(0, overrides), nullptr);
        const JointTemplate &copy = physics().joint_copies.back();
        // Only the global anchor and the global axis raise a flag. The anchor given in the second
        // and third rows replaces the stored one without leaving a mark here.
        EXPECT_EQ(copy.flags, c.flags);
        f32 first_anchor[3];
        std::memcpy(first_anchor, &copy.values[JOINT_ANCHOR[0]], sizeof(first_anchor));
        // Without an override the first end keeps its stored anchor, which is zero in this unit.
        EXPECT_EQ(first_anchor[0], c.anchor ? 7.0f : 0.0f);
        if (c.global_anchor)
            EXPECT_EQ(copy.global_anchor.x, 1.0f);
        if (c.global_axis)
            EXPECT_EQ(copy.global_axis.z, 2.0f);
        // The end on the world is still placed by the root, as for the unit's own joint.
        f32 world_anchor[3];
        std::memcpy(world_anchor, &copy.values[JOINT_ANCHOR[1]], sizeof(world_anchor));
        // The stored anchor x of 1 plus the root's 10. The root is only moved, not turned, so the
        // other axes add nothing.
        EXPECT_EQ(world_anchor[0], 11.0f);
    }
    EXPECT_EQ(physics().joint_copies.size(), made + 3);
    EXPECT_EQ(unit->joints[0], kept) << "the unit keeps only its own joints";
    // Descriptions the unit lacks and actors that are no live actors of the world make nothing.
    EXPECT_EQ(unit->create_custom_joint(2, {}), nullptr);
    JointOverrides foreign;
    // The address belongs to no actor of the world. It must be refused before the joint request
    // goes out, because the recording world would cast it to one of its own actors and read a name
    // from it.
    u32 not_an_actor[32] = {};
    foreign.actors[1] = reinterpret_cast<Actor *>(not_an_actor);
    LogLines log;
    EXPECT_EQ(unit->create_custom_joint(0, foreign), nullptr);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "Unit: A custom joint is not created: an actor given is not one of the world's");
    // The refused requests reached the physics world neither time: the count is still the three
    // from the loop.
    EXPECT_EQ(physics().joint_copies.size(), made + 3);
}

TEST_F(UnitPhysicsTest, TwoVehicleDescriptionsGiveNoVehicle)
{
    make_world(true);
    UnitResourceDesc desc = physical_unit();
    // An exact copy, so either description would work alone. What prevents the vehicle is that
    // there are two.
    desc.vehicles.push_back(desc.vehicles[0]);
    Unit *unit = spawn(desc);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->vehicle, nullptr);
    EXPECT_EQ(unit->create_vehicle(), nullptr);
    // The refusal has to happen in the unit, before the physics world is asked for anything, both
    // at spawn and on the explicit request.
    for (const std::string &line : physics().log)
        EXPECT_NE(line.rfind("create_vehicle", 0), 0u) << line;
}

// (A resource actor's node past the graph never gets this far: the unit resource reader refuses it.)
TEST_F(UnitPhysicsTest, MissingJointActorsChassisAndNodesAreSkippedWithAWarning)
{
    make_world(true);
    UnitResourceDesc desc = physical_unit();
    // No actor of the unit has this name, so the joint is not made at all. That differs from an
    // actor that is known but not yet created, where the joint is made with an empty end.
    desc.joints[1].second_actor = 0x3fff;
    desc.vehicles[0].header[1] = 0x3ffe;
    // The graph has three nodes, 0 to 2. The actor has to be dropped before the recording world
    // uses 7 as an index into the world matrices.
    physics().data_actors = {{EXTRA, 7, true}};
    LogLines log;
    Unit *unit = spawn(desc);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->joints.size(), 2u);
    EXPECT_NE(unit->joints[0], nullptr);
    EXPECT_EQ(unit->joints[1], nullptr);
    EXPECT_EQ(unit->vehicle, nullptr);
    // The refused actor keeps its null slot, two from the resource and one from the data, so
    // indices of other records would not shift.
    ASSERT_EQ(unit->actors.size(), 3u);
    EXPECT_EQ(unit->actors[2], nullptr);
    // Looks for a unit warning that contains the part, wherever it stands in the list, so the test
    // depends neither on the order of the warnings nor on their full text.
    auto said = [&](const std::string &part) {
        for (const std::string &line : log.warnings)
            if (line.rfind("Unit: ", 0) == 0 && line.find(part) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(said(std::string("Joint `") + format_id32(IdString32::from_id(JOINT_B)) + "`")) << log.warnings.size();
    EXPECT_TRUE(said(std::string("Vehicle `") + format_id32(IdString32::from_id(0x7701)) + "`"));
    EXPECT_TRUE(said("connected to the scene graph node `7` which doesn't exist"));
    // A later request for the joint is refused the same way, not used as an index.
    EXPECT_EQ(unit->create_joint(1), nullptr);
}

TEST_F(UnitPhysicsTest, DestroyPhysicsReleasesEachObjectOnceAndASecondCallDoesNothing)
{
    make_world(true);
    physics().data_actors = {{EXTRA, 2, true}};
    Unit *unit = spawn(physical_unit());
    ASSERT_NE(unit, nullptr);
    // Spawning has logged its own calls; the list below must hold the release alone.
    physics().log.clear();
    unit->destroy_physics();
    // The comparison fixes the order as well as the calls. The vehicle goes before its chassis
    // actor, the current mover is deactivated before it is destroyed, and the physics data goes
    // last, after the actor made from it. WHEEL_ACTOR was never made and the second mover never
    // active, so neither gets a line for it.
    const std::vector<std::string> expected = {
        "destroy_vehicle",
        "destroy_actor " + std::to_string(BODY),
        "destroy_unit_actor " + std::to_string(EXTRA),
        "destroy_joint " + std::to_string(JOINT_A),
        "destroy_joint " + std::to_string(JOINT_B),
        "deactivate " + std::to_string(MOVER_A),
        "destroy_mover " + std::to_string(MOVER_A),
        "destroy_mover " + std::to_string(MOVER_B),
        "destroy_physics_data",
    };
    EXPECT_EQ(physics().log, expected);
    // The pointers are cleared along with the release, which is what lets the second call find
    // nothing to do.
    EXPECT_EQ(unit->physics_data, nullptr);
    EXPECT_EQ(unit->vehicle, nullptr);
    EXPECT_EQ(unit->current_mover, nullptr);
    physics().log.clear();
    unit->destroy_physics();
    EXPECT_TRUE(physics().log.empty());
    // Destroying the unit (the world does so at its end) releases nothing again either.
    world->destroy_unit(unit);
    EXPECT_TRUE(physics().log.empty());
}

TEST_F(UnitPhysicsTest, InitialVelocitiesTakeTheFrameOfTheReferenceNodeElseOfTheRoot)
{
    make_world(true);
    physics().data_actors = {{EXTRA, 2, true}};
    for (bool named : {true, false}) {
        UnitResourceDesc desc = physical_unit();
        if (named)
            desc.nodes[1].name = PHYSICS_REFERENCE_NODE_NAME;
        Unit *unit = spawn(desc, translation(1, 0, 0));
        ASSERT_NE(unit, nullptr);
        // Written straight into the world matrix, without an update of the graph, so that node 1
        // and the root stand at different places: x is 3 for the one and 1 for the other.
        unit->scene_graph.world[1].m[12] = 3.0f;
        physics().log.clear();
        unit->apply_initial_actor_velocities(true);
        const f32 x = named ? 3.0f : 1.0f;
        ASSERT_EQ(unit->scene_graph.world[0].m[12], 1.0f);
        // One line in total: the physics data holds one record, and the actor from the resource's
        // own list gets no initial velocity here.
        EXPECT_EQ(physics().log, std::vector<std::string>{"initial velocity 0 from x " + std::to_string(x)}) << named;
        world->destroy_unit(unit);
    }
}

TEST_F(UnitPhysicsTest, AReplacedMoverKeepsTheFirstOnesPosition)
{
    make_world(true);
    Unit *unit = spawn(physical_unit(), translation(4, 5, 6));
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->movers.size(), 2u);
    // The first mover stands at the root.
    const Vector3 first = physics().mover_position(unit->movers[0]);
    EXPECT_EQ(first.x, 4.0f);
    EXPECT_EQ(first.y, 5.0f);
    EXPECT_EQ(first.z, 6.0f);
    // Moves the current mover away from the root, so the position found on its replacement can't
    // be the root's.
    physics().place_mover(unit->movers[0], {7, 8, 9});
    physics().log.clear();
    unit->set_mover(unit->movers[1]);
    const Vector3 second = physics().mover_position(unit->movers[1]);
    EXPECT_EQ(second.x, 7.0f);
    EXPECT_EQ(second.y, 8.0f);
    EXPECT_EQ(second.z, 9.0f);
    // The old mover is deactivated before the new one becomes active, so two movers of a unit are
    // never active together.
    const std::vector<std::string> expected = {"deactivate " + std::to_string(MOVER_A),
                                               "activate " + std::to_string(MOVER_B)};
    EXPECT_EQ(physics().log, expected);
    EXPECT_EQ(unit->current_mover, unit->movers[1]);
}

TEST_F(UnitPhysicsTest, NeedsUpdateBitOneComesFromAnAwakeSimulatedActorOfTheUnitOrItsParent)
{
    make_world(true);
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = {actor(BODY, 1)};
    Unit *parent = spawn(desc);
    Unit *child = spawn(scene_graph_only_unit());
    ASSERT_TRUE(parent && child);
    child->set_parent(parent);
    // With both set to 0, a frame already past, bit 0 stays clear and the full result can be
    // compared with 2 or 0.
    parent->moving_until_frame = 0;
    child->moving_until_frame = 0;
    FakeActor &body = *RecordingPhysicsWorld::fake(parent->actors[0]);
    struct Case {
        const char *what;
        // In order: simulated at all, kinematic, asleep, node. A kinematic actor counts as not
        // dynamic although its first flag is set.
        ActorState state;
        u32 expected;
        bool dynamic_actor;
    } cases[] = {
        {"awake dynamic", {true, false, false, 1}, 2, true},
        {"asleep dynamic", {true, false, true, 1}, 0, true},
        {"kinematic", {true, true, false, 1}, 0, false},
        {"static", {false, false, false, 1}, 0, false},
    };
    for (const Case &c : cases) {
        body.state = c.state;
        EXPECT_EQ(parent->needs_update(), c.expected) << c.what;
        // The child has no actors of its own, so its bit can only come from the parent.
        EXPECT_EQ(child->needs_update(), c.expected) << c.what << " (child)";
        // Sleep makes no difference here: a sleeping actor is still dynamic, it just gives no
        // reason for an update.
        EXPECT_EQ(parent->has_dynamic_actor(), c.dynamic_actor) << c.what;
    }
    child->set_parent(nullptr);
}

TEST_F(UnitPhysicsTest, OnlyAMovedSimulatedActorMovesItsNodeKeepingTheScale)
{
    make_world(true);
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = {actor(BODY, 1)};
    Matrix4x4 pose = translation(1, 2, 3);
    // The diagonal of the matrix's upper 3 by 3 part, one element per axis.
    for (int i : {0, 5, 10})
        pose.m[i] = 2.0f; // scale 2
    Unit *unit = spawn(desc, pose);
    ASSERT_NE(unit, nullptr);
    SceneGraph &g = unit->scene_graph;
    // Spawning may leave marks, and the checks on dirty below are about update_from_actors alone.
    g.dirty.clear_all();
    FakeActor &body = *RecordingPhysicsWorld::fake(unit->actors[0]);
    const Matrix4x4 world_before = g.world[1];
    const LocalTransform local_before = g.local[1];

    // At rest: reported with the other sign of the same rotation, as a simulation may.
    body.pose = RecordingPhysicsWorld::pose_of(g.world[1]);
    // A quaternion and its negation describe the same turn. A comparison by components would see a
    // large difference and rewrite a resting node in each step.
    body.pose.rotation = {-body.pose.rotation.x, -body.pose.rotation.y, -body.pose.rotation.z, -body.pose.rotation.w};
    unit->update_from_actors(nullptr);
    // Compared byte for byte: even a rewrite with nearly equal values would count as a change and,
    // repeated every step, let the transform drift.
    EXPECT_EQ(std::memcmp(&g.world[1], &world_before, sizeof(Matrix4x4)), 0);
    EXPECT_EQ(std::memcmp(&g.local[1], &local_before, sizeof(LocalTransform)), 0);
    EXPECT_FALSE(g.dirty.any());

    // Moved, but kinematic or static: untouched.
    body.pose = {about_z(0.5f), {9, 9, 9}};
    // Neither kind is moved by the simulation, so the pose must not flow back into the node
    // however far it lies from it.
    for (ActorState state : {ActorState{true, true, false, 1}, ActorState{false, false, false, 1}}) {
        body.state = state;
        unit->update_from_actors(nullptr);
        EXPECT_EQ(std::memcmp(&g.world[1], &world_before, sizeof(Matrix4x4)), 0);
        EXPECT_FALSE(g.dirty.any());
    }

    // Moved and simulated: the node and its child follow; the local scale stays.
    body.state = {true, false, false, 1};
    BitArray changed(*default_allocator());
    // The array needs more bits than nodes: bit 0 stands for the array as a whole and node n has
    // bit n + 1. Nodes 1 and 2 are therefore bits 2 and 3 in the checks below.
    changed.resize(BitArray::bits_for_nodes(g.node_count));
    unit->update_from_actors(&changed);
    EXPECT_FLOAT_EQ(g.world[1].m[12], 9.0f);
    EXPECT_FLOAT_EQ(g.world[1].m[14], 9.0f);
    // The length of row 0 is the node's world scale in x. The pose carries no scale, so the 2 must
    // have been taken from the node.
    EXPECT_NEAR(std::sqrt(g.world[1].m[0] * g.world[1].m[0] + g.world[1].m[1] * g.world[1].m[1]), 2.0f, 1e-5f);
    EXPECT_FALSE(rotation_changed(body.pose, g.world[1]));
    EXPECT_EQ(g.local[1].scale.x, local_before.scale.x);
    EXPECT_EQ(g.local[1].scale.z, local_before.scale.z);
    EXPECT_TRUE(changed.test(2));
    EXPECT_TRUE(changed.test(3)); // the child below it was brought up to date
}

TEST_F(UnitPhysicsTest, VehicleNodesSetOutOfOrderUpdateFirstFromTheLowestChangedNode)
{
    // Node 1 follows the chassis by position only, keeping "its current world rotation": the rotation it has after
    // the nodes set before it are brought up to date. Set after its parent (node 0), it inherits the parent's new
    // turn; set before it, nothing was updated yet and it keeps the old one.
    struct Case {
        const char *what;
        // The first number of a binding is its node. Bound nodes are set in list order and the
        // chassis node after them, so the first row sets nodes 0, 1, 2 and the second sets 1, then
        // 0.
        std::vector<NodeBinding> bindings;
        i32 chassis_node;
        bool inherits_turn;
    } cases[] = {
        {"increasing", {{0, 1}, {1, 2}}, 2, true},
        {"decreasing", {{1, 2}}, 0, false},
    };
    make_world(true);
    for (const Case &c : cases) {
        Unit *unit = spawn(physical_unit());
        ASSERT_NE(unit, nullptr);
        ASSERT_NE(unit->vehicle, nullptr);
        unit->destroy_actor(0); // only the vehicle writes here
        physics().chassis_pose = {about_z(1.0f), {5, 6, 7}};
        physics().chassis_bindings = c.bindings;
        physics().chassis_node = c.chassis_node;
        unit->update_from_actors(nullptr);
        const SceneGraph &g = unit->scene_graph;
        // The position is the chassis's in both rows; only the rotation depends on the order.
        EXPECT_EQ(g.world[1].m[12], 5.0f) << c.what;
        EXPECT_EQ(g.world[1].m[14], 7.0f) << c.what;
        RigidPose turned = physics().chassis_pose;
        // No difference from the chassis pose means that node 1 has taken over the turn.
        EXPECT_EQ(!rotation_changed(turned, g.world[1]), c.inherits_turn) << c.what;
        world->destroy_unit(unit);
    }
}

TEST_F(UnitPhysicsTest, RescalingADynamicUnitQueuesOneRebuildAndMovingARotatedOneNone)
{
    make_world(true);
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = {actor(BODY, 1)};
    // Several angles, because the scale of a turned matrix is recovered from row lengths, and
    // rounding may return slightly more or less than 1.7. Such a difference must not pass for a
    // new scale, or each move would rebuild the physics.
    for (f32 angle : {0.3f, 0.7f, 1.1f, 2.9f}) {
        Matrix4x4 pose = Matrix4x4::identity();
        LocalTransform t = LocalTransform::identity();
        t.rotation = Matrix3x3::from_quaternion(about_z(angle));
        t.scale = {1.7f, 1.7f, 1.7f};
        t.position = {1, 2, 3};
        pose = t.matrix();
        Unit *unit = spawn(desc, pose);
        ASSERT_NE(unit, nullptr);
        ASSERT_TRUE(unit->has_dynamic_actor());
        // Moving the root and a child under the scaled root keeps every scale.
        LocalTransform moved = unit->scene_graph.local[0];
        moved.position = {4, 5, 6};
        unit->set_local(0, moved);
        unit->set_local(1, unit->scene_graph.local[1]);
        // Zero after moves of both the root and a child, so neither path mistakes recomputed
        // scales for changed ones.
        EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 0u) << angle;
        // A new scale rebuilds, once however often it is set.
        moved.scale = {2.5f, 2.5f, 2.5f};
        unit->set_local(0, moved);
        unit->set_local(0, moved);
        // The second identical call finds the unit already queued. Two entries would rebuild its
        // physics twice.
        EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 1u) << angle;
        world->destroy_unit(unit);
        // Destroying the unit takes it off the list; otherwise the next scene step would reach a
        // unit that is gone.
        EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 0u) << angle;
    }
}

// set_local only queues the unit. The actor is destroyed and made again during update_scene, and
// the actor hangs on a child of the node that was rescaled.
TEST_F(UnitPhysicsTest, TheQueuedRebuildRemakesThePhysicsAfterTheSceneStep)
{
    make_world(true);
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = {actor(BODY, 1)};
    Unit *unit = spawn(desc);
    ASSERT_NE(unit, nullptr);
    LocalTransform scaled = unit->scene_graph.local[0];
    scaled.scale = {3, 3, 3};
    unit->set_local(0, scaled);
    // Drops the creation line from spawning, so the one found later belongs to the rebuild.
    physics().log.clear();
    world->update_scene(1.0f / 60, 1.0f / 60);
    const std::vector<std::string> expected = {"destroy_actor " + std::to_string(BODY),
                                               "create_actor " + std::to_string(BODY)};
    std::vector<std::string> actor_calls;
    for (const std::string &line : physics().log)
        if (line.find("_actor ") != std::string::npos)
            actor_calls.push_back(line);
    EXPECT_EQ(actor_calls, expected);
    EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 0u);
}

// --- SceneGraph::set_local_rotation and the pose-change tests ---------------------------------------------------

Matrix4x4 oracle_world(const Quaternion &q, const Vector3 &scale, const Vector3 &position)
{
    // Rotation rows of a unit quaternion, each scaled.
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    // Dividing by the length makes a quaternion of length 2 give the same rotation as its unit
    // form. The length must not be zero. Doubles keep the oracle's own rounding well below the
    // tolerance of the comparison.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    const double a = x / n, b = y / n, c = z / n, d = w / n;
    // Row r is where axis r ends up. A quarter turn about z has c = d = 0.707, so row 0 is (0, 1,
    // 0) and row 1 is (-1, 0, 0).
    const double rows[3][3] = {{1 - 2 * (b * b + c * c), 2 * (a * b + d * c), 2 * (a * c - d * b)},
                               {2 * (a * b - d * c), 1 - 2 * (a * a + c * c), 2 * (b * c + d * a)},
                               {2 * (a * c + d * b), 2 * (b * c - d * a), 1 - 2 * (a * a + b * b)}};
    const double s[3] = {scale.x, scale.y, scale.z};
    Matrix4x4 m = Matrix4x4::identity();
    // Scaling whole rows means the scale applies along the node's own axes, before the rotation.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            m.m[4 * r + k] = f32(rows[r][k] * s[r]);
    m.m[12] = position.x;
    m.m[13] = position.y;
    m.m[14] = position.z;
    return m;
}

// Two nodes: a root with the given world matrix and a kind-1 child of it with local scale (0.5, 1, 2).
struct TwoNodes {
    SceneGraph graph{2};
    explicit TwoNodes(const Matrix4x4 &root_world)
    {
        graph.links[0] = make_link(LINK_ROOT, 0);
        graph.links[1] = make_link(LINK_PARENT, 0);
        graph.names[0] = IdString32::from_id(1);
        graph.names[1] = IdString32::from_id(2);
        graph.local[0] = LocalTransform::from_matrix(root_world);
        graph.world[0] = root_world;
        graph.local[1] = LocalTransform::identity();
        graph.local[1].scale = {0.5f, 1.0f, 2.0f};
        // The child's world matrix below is left at identity and does not match this local. A
        // result that relied on the old world matrix instead of the parent and the local scale
        // would therefore be wrong and visible.
        graph.local[1].position = {7, 7, 7};
        graph.world[1] = Matrix4x4::identity();
        graph.dirty.clear_all();
    }
};

void expect_near(const Matrix4x4 &a, const Matrix4x4 &b, const char *what)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], 1e-4f) << what << " element " << i;
}

TEST(SceneGraphSetLocalRotation, PlacesTheNodeAtItsWorldScaleAndDerivesItsLocal)
{
    const Quaternion turn = about_z(0.8f);
    Matrix4x4 parent = oracle_world(about_z(0.3f), {3, 3, 3}, {1, 2, 3});
    Matrix4x4 flat = parent;
    // Row 2 becomes zero, so the matrix has no inverse and no local can be derived under it. The
    // child's world scale in z becomes 2 * 0 = 0.
    for (int k = 0; k < 3; ++k)
        flat.m[8 + k] = 0.0f; // the up axis squashed to nothing
    struct Case {
        const char *what;
        Matrix4x4 root;
        u32 node;
        Quaternion rotation;
        // The node's world scale. For the child it is the local scale times the parent's: 0.5, 1
        // and 2 times 3 give 1.5, 3 and 6.
        Vector3 expected_scale;
        // False where the parent can't be inverted: the world matrix is still set, but the local
        // must stay as it was.
        bool local_follows;
    } cases[] = {
        {"a root keeps its own scale", parent, 0, turn, {3, 3, 3}, true},
        {"a child takes its parent's scale", parent, 1, turn, {1.5f, 3, 6}, true},
        {"a child of a degenerate parent keeps its local", flat, 1, turn, {1.5f, 3, 0}, false},
        {"a quaternion of length 2 is still a rotation", parent, 1, {0, 0, 0, 2}, {1.5f, 3, 6}, true},
    };
    const Vector3 position = {-4, 5, 0.25f};
    for (const Case &c : cases) {
        TwoNodes nodes(c.root);
        SceneGraph &g = nodes.graph;
        const LocalTransform before = g.local[c.node];
        g.set_local_rotation(c.node, {c.rotation, position});
        expect_near(g.world[c.node], oracle_world(c.rotation, c.expected_scale, position), c.what);
        // Bit 0 says that something is marked, and the node's own bit is its index plus one.
        EXPECT_TRUE(g.dirty.test(0) && g.dirty.test(c.node + 1)) << c.what;
        EXPECT_EQ(g.local[c.node].scale.x, before.scale.x) << c.what;
        EXPECT_EQ(g.local[c.node].scale.z, before.scale.z) << c.what;
        if (!c.local_follows) {
            EXPECT_EQ(std::memcmp(&g.local[c.node], &before, sizeof(before)), 0) << c.what;
            continue;
        }
        // The local, at the kept scale, placed under the parent gives back the new world.
        const Matrix4x4 rebuilt =
            c.node == 0 ? g.local[0].matrix()
                        : [&] {
                              Matrix4x4 out;
                              const Matrix4x4 l = g.local[1].matrix();
                              for (int r = 0; r < 4; ++r)
                                  for (int k = 0; k < 4; ++k) {
                                      double s = 0;
                                      // Local times parent, in that order, because vectors are
                                      // rows. The sum is kept in double so that rounding here does
                                      // not eat into the tolerance.
                                      for (int j = 0; j < 4; ++j)
                                          s += double(l.m[4 * r + j]) * double(g.world[0].m[4 * j + k]);
                                      out.m[4 * r + k] = f32(s);
                                  }
                              return out;
                          }();
        expect_near(rebuilt, g.world[c.node], c.what);
    }
}

TEST(SceneGraphSetLocalRotation, ANodePastTheGraphIsIgnored)
{
    TwoNodes nodes(Matrix4x4::identity());
    // Two nodes have indices 0 and 1, so 2 is the first one outside. The call must return without
    // writing or marking anything.
    nodes.graph.set_local_rotation(2, {{0, 0, 0, 1}, {1, 1, 1}});
    EXPECT_FALSE(nodes.graph.dirty.any());
}

TEST(PoseChangeTests, RotationAndPositionAgainstAWorldMatrix)
{
    const Quaternion q = about_z(0.6f);
    // The matrix carries a scale of 2, which must not make an equal rotation look changed.
    const Matrix4x4 world = oracle_world(q, {2, 2, 2}, {1, 2, 3});
    const Quaternion of_matrix = Matrix4x4::rotation(world);
    const f32 small = 5e-6f; // squared: 2.5e-11, below the threshold
    const f32 large = 2e-5f; // squared: 4e-10, above it
    struct Case {
        const char *what;
        Quaternion rotation;
        bool changed;
    } rotations[] = {
        {"the matrix's own", of_matrix, false},
        {"its negation, the same rotation", {-of_matrix.x, -of_matrix.y, -of_matrix.z, -of_matrix.w}, false},
        {"a difference below 1e-10", {of_matrix.x, of_matrix.y, of_matrix.z + small, of_matrix.w}, false},
        {"a difference above 1e-10", {of_matrix.x, of_matrix.y, of_matrix.z + large, of_matrix.w}, true},
        {"another turn", about_z(0.9f), true},
    };
    for (const Case &c : rotations)
        EXPECT_EQ(rotation_changed({c.rotation, {1, 2, 3}}, world), c.changed) << c.what;

    EXPECT_TRUE(position_unchanged({q, {1, 2, 3}}, world));
    // The next representable value above 3 already counts as a move. Positions are compared
    // exactly, while rotations have a threshold.
    EXPECT_FALSE(position_unchanged({q, {1, 2, std::nextafter(3.0f, 4.0f)}}, world));
    EXPECT_FALSE(position_unchanged({q, {1.5f, 2, 3}}, world));
}

} // namespace unit_physics_test
} // namespace ironfern

namespace ironfern::unit_physics_test {

// Units whose resources carry baked physics, in a world with a simulation behind it.
class UnitPhysicsDataTest : public UnitPhysicsTest {
protected:
    // The world goes before the simulation it was made from.
    ~UnitPhysicsDataTest() override
    {
        // This destructor body runs before simulated_sdk is destroyed. The base fixture's
        // destructor runs after it, when the world's physics would already have lost its SDK.
        if (world)
            default_allocator()->make_delete(world);
        // Tells the base destructor that there is nothing left to delete.
        world = nullptr;
    }
    void make_simulated_world()
    {
        world =
            default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &simulated_sdk, nullptr,
                                                 nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    }
    // The cast holds only for a world from make_simulated_world.
    SimulatedPhysicsWorld &simulation() { return *static_cast<SimulatedPhysicsWorld *>(world->physics_world()); }

    SimulatedPhysicsSdk simulated_sdk{job_manager, PhysicsSdkConfig{}};
};

TEST_F(UnitPhysicsDataTest, ASpawnedUnitPlacesItsDataActorsAtTheirNodesAndReleasesEverythingWithIt)
{
    PhysxCollectionWriter shared;
    // The material lives in the shared collection under id 1, and the box shapes of the unit's own
    // collection refer to it by that id.
    shared.material(1, 0.5f, 0.5f, 0.1f);
    PhysxCollectionWriter own;
    CollectionActor box;
    box.dynamic = true;
    box.mass = 1000.0f;
    box.shapes.push_back(collection_box_shape(11, {0.5f, 0.5f, 0.5f}, 1));
    own.actor(10, box);
    // The second actor reuses the box, but its shape needs an id of its own: 10, 11, 20 and 21 are
    // then distinct within the collection.
    box.shapes[0].id = 21;
    own.actor(20, box);
    UnitPhysicsDataDesc data;
    data.shared_collection = shared.bytes();
    data.own_collection = own.bytes();
    data.actors.resize(2);
    // The serial id links a record to its actor in the collection; name and node are what the unit
    // looks up and places it by.
    data.actors[0].serial_id = 10, data.actors[0].name = EXTRA, data.actors[0].node = 1;
    // Clearing the flags keeps this actor from being made at spawn, while the first record keeps
    // its default flags and is made.
    data.actors[1].serial_id = 20, data.actors[1].name = 0x5002, data.actors[1].node = 2, data.actors[1].flags = 0;
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = {actor(BODY, 0)};
    desc.physics_data = write_unit_physics_data(data);

    make_simulated_world();
    Unit *unit = spawn(desc, translation(10, 0, 0));
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->physics_data, nullptr);
    // One actor from the resource, then the two records, which puts them at indices 1 and 2.
    ASSERT_EQ(unit->actors.size(), 3u);
    ASSERT_NE(unit->actors[1], nullptr);
    EXPECT_EQ(unit->actors[2], nullptr); // not at spawn
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(0x5002)), 2u);
    const RigidPose pose = simulation().actor_pose(unit->actors[1]);
    // Checked against the node and against the number: the root was spawned at x 10, so a pose
    // left where the collection put it would fail.
    EXPECT_FLOAT_EQ(pose.position.x, unit->scene_graph.world[1].m[12]);
    EXPECT_FLOAT_EQ(pose.position.x, 10.0f);
    EXPECT_TRUE(unit->has_dynamic_actor());

    ASSERT_NE(unit->create_actor(2, 0.0f), nullptr);
    unit->destroy_actor(2);
    // The slot is emptied but stays in the array, so the actor can be asked for again.
    EXPECT_EQ(unit->actors[2], nullptr);
    // Destroying an actor leaves the instantiated data in place. It goes with the unit, as the
    // count below shows.
    EXPECT_EQ(simulation().unit_physics_data_count(), 1u);
    world->destroy_unit(unit);
    EXPECT_EQ(simulation().actor_pool().live(), 0u);
    EXPECT_EQ(simulation().unit_physics_data_count(), 0u);
}

} // namespace ironfern::unit_physics_test

namespace ironfern::unit_physics_test {

TEST_F(UnitPhysicsTest, ACookedMeshOfForeignBytesIsNamedInOneErrorAndTheUnitSpawnsWithoutThatActor)
{
    UnitResourceDesc desc = scene_graph_only_unit();
    UnitActorDesc body = actor(BODY, 1);
    UnitShapeDesc box;
    box.type = UNIT_SHAPE_BOX;
    UnitShapeDesc hull;
    hull.type = UNIT_SHAPE_CONVEX_MESH;
    // These bytes are no cooked mesh, so creating the convex mesh fails. The box before it needs
    // no cooked data, which makes the failing shape number 1.
    hull.cooked_data.assign(64, 0x5a);
    body.shapes = {box, hull};
    desc.actors = {body};
    UnitResource *unit = resource(desc, 0x4242);
    SimulatedPhysicsSdk simulation(job_manager, PhysicsSdkConfig{});
    LogLines log;
    // Meshes belong to the resource, not to a unit, so they are made once before any spawn and
    // released at the end of the test with the same SDK.
    unit->create_physics_meshes(simulation);
    ASSERT_EQ(log.errors.size(), 1u);
    // One message has to name the unit, the actor, the shape's index and its kind, so the broken
    // mesh can be found in the source data.
    for (const char *part : {"Physics: ", "#ID[0000000000004242]", "#ID[00003001]", "shape 1", "convex mesh"})
        EXPECT_NE(log.errors[0].find(part), std::string::npos) << log.errors[0] << " lacks " << part;
    // The null object is what later tells the spawn that the shape can't be built.
    EXPECT_EQ(unit->actors[0]->shapes[1].physics_object, nullptr);

    // The unit spawns in a simulated world without that actor: there is nothing left to fall.
    world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &simulation, nullptr,
                                                 nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    // Forgets the mesh error, so the check below shows whether spawning reports the same trouble
    // again.
    log.clear();
    Unit *spawned =
        world->spawn_unit_from_resource(unit, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    ASSERT_NE(spawned, nullptr);
    ASSERT_EQ(spawned->actors.size(), 1u);
    // One unusable shape drops the whole actor, even though its box is valid. The slot remains, so
    // indices still match the resource.
    EXPECT_EQ(spawned->actors[0], nullptr);
    // Reading front() of an empty list would be undefined, but gtest evaluates the streamed
    // message only when the check fails, and then the list has an entry.
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    world->update(1.0f / 60.0f, 1.0f / 60.0f);
    world->destroy_unit(spawned);
    // The SDK is a local of this test and ends with it, so the world must go here and not in the
    // fixture's destructor. The meshes are released after that, when no unit uses them.
    default_allocator()->make_delete(world);
    world = nullptr;
    unit->release_physics_meshes(simulation);
}

} // namespace ironfern::unit_physics_test
