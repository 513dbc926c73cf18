// A physics world for tests that does nothing: every operation answers as for a missing object (null, false, no
// hit, nothing made) and the event buffer is a plain buffer. Test doubles derive from it and override what their
// test watches. Main thread, tests only.
#pragma once

#include "foundation/array.h"
#include "physics/actor_pool.h"
#include "physics/mover_pool.h"
#include "physics/physics_world.h"

namespace ironfern::test {

// Stands in for the physics world by overriding its operations with empty bodies or fixed answers,
// so code that takes a PhysicsWorld runs without a simulation. The creating calls return null and
// the destroying calls are empty, so the two sides match and no object changes hands. The working
// state is an event buffer and two pools, built on the allocator passed in and returned by
// reference. Events travel one real path: post_event appends to the buffer and events() exposes
// it. No method here empties that buffer, update included, so events pile up until the caller
// clears them.
class InertPhysicsWorld : public PhysicsWorld {
public:
    // The allocator is kept by pointer and also handed to the buffer and both pools, so it has to
    // outlive this world.
    explicit InertPhysicsWorld(Allocator &allocator)
        : m_allocator(&allocator), m_events(allocator), m_actor_pool(allocator), m_mover_pool(allocator)
    {
    }

    void update(f32) override {}
    void update_kinematic_actors() override {}
    void write_actor_poses() override {}
    void render_debug() override {}
    void update_clothing(f32) override {}
    void set_gravity(const Vector3 &) override {}
    void dispatch_query_callbacks() override {}
    // Null here means a caller has no UnitPhysicsData to pass to the calls below that take it by
    // reference, so it must check before dereferencing.
    UnitPhysicsData *instantiate_physics_data(const Array<u8> &, u64) override { return nullptr; }
    void destroy_physics_data(UnitPhysicsData *) override {}
    Actor *create_unit_actor(UnitPhysicsData &, u32, SceneGraph &, Level *, Unit *) override { return nullptr; }
    PxRigidActor *remove_unit_actor(Actor *) override { return nullptr; }
    void set_initial_velocity(UnitPhysicsData &, u32, const Matrix4x4 &, bool) override {}
    void break_joints_between_data_actors(PxRigidActor *, PxRigidActor *) override {}
    void break_joints_between(Actor *, Actor *) override {}
    Actor *create_actor(const ActorDescription &, ShapeInfo *, const Matrix4x4 &, Level *, Unit *, u32, u64) override
    {
        return nullptr;
    }
    Vehicle *create_vehicle(Actor *, const UnitActorTemplate *, const VehicleDescription &, const Matrix4x4 &, Level *,
                            Unit *, SceneGraph &, u64) override
    {
        return nullptr;
    }
    // Empty because the create calls hand out nothing. A double that overrides a create call to
    // return a real object needs the matching destroy override too, or that object is never
    // released.
    void destroy_actor(Actor *) override {}
    void destroy_vehicle(Vehicle *) override {}
    void add_world_actor(Actor *) override {}
    void remove_world_actor(Actor *) override {}
    void set_actor_collision_filter(Actor *, const CollisionFilter &) override {}
    // A constant count means a caller comparing it with an earlier value sees no change.
    u32 static_change_count() const override { return 0; }
    Joint *create_joint(u32, Actor *, const Matrix4x4 &, Actor *, const Matrix4x4 &) override { return nullptr; }
    Joint *create_unit_joint(const JointTemplate &, Actor *, Actor *) override { return nullptr; }
    void destroy_joint(Joint *) override {}
    Mover *create_mover(const MoverTemplate &, const Vector3 &, Unit *) override { return nullptr; }
    void destroy_mover(Mover *) override {}
    Clothing *create_clothing(const u8 *, u32, SceneGraph &, MeshObject *) override { return nullptr; }
    void destroy_clothing(Clothing *) override {}
    void draw_debug_lines(RenderWorldProxy &) override {}
    void set_actor_kinematic(Actor *, bool) override {}
    // The queries leave the result argument exactly as the caller passed it, so a reused result
    // still holds its earlier contents.
    void raycast_closest(const Ray &, const QueryFilter &, RaycastCache &, RaycastResult &) override {}
    void raycast_any(const Ray &, const QueryFilter &, RaycastCache &, RaycastResult &) override {}
    void raycast_all(const Ray &, const QueryFilter &, RaycastCache &, RaycastResult &) override {}
    void overlap_any(const OverlapShape &, const QueryFilter &, OverlapResult &) override {}
    void overlap_all(const OverlapShape &, const QueryFilter &, OverlapResult &) override {}
    void sweep(const SweepDescription &, const QueryFilter &, SweepResult &) override {}
    // The return type is a reference, so null is no option here or for the pools; real, initially
    // empty members are returned instead.
    Array<u8> &events() override { return m_events; }
    ActorPool &actor_pool() override { return m_actor_pool; }
    MoverPool &mover_pool() override { return m_mover_pool; }
    void set_debug_draw(bool) override {}
    void set_debug_observer(const Matrix4x4 &) override {}
    Allocator &allocator() override { return *m_allocator; }
    void apply_wind(const VectorField &, const CollisionFilter &) override {}
    void set_observer(const Matrix4x4 &) override {}
    // The one operation with an effect: the event goes through the shared append_event, so a test
    // can read it back from events() in the normal layout.
    void post_event(const void *data, u32 type, u32 size) override { append_event(m_events, data, type, size); }
    ApexRenderer *clothing_renderer() override { return nullptr; }
    void refresh_materials() override {}

    // On false the output argument is not written, so callers must test the return value before
    // reading it.
    bool resolve_actor(const u8 *, PhysicsEventActor &) const override { return false; }
    bool resolve_mover(const u8 *, PhysicsEventMover &) const override { return false; }
    bool particle_raycast(const Vector3 &, const Vector3 &, u32, ParticleRaycastHit &) override { return false; }
    void fill_height_grid(u64, f32) override {}
    Actor *create_resource_actor(const UnitActorTemplate &, const Matrix4x4 &, Level *, Unit *, SceneGraph &, i32,
                                 u64) override
    {
        return nullptr;
    }
    void destroy_unit_actor(Actor *) override {}
    ActorState actor_state(const Actor *) const override { return {}; }
    // The identity pose: the quaternion has w last, so 0, 0, 0, 1 is no rotation, where four zeros
    // would not be a rotation at all.
    RigidPose actor_pose(const Actor *) const override { return {{0, 0, 0, 1}, {0, 0, 0}}; }
    void set_actor_velocity(Actor *, const Vector3 &, const Vector3 &) override {}
    RigidPose vehicle_pose(const Vehicle *) const override { return {{0, 0, 0, 1}, {0, 0, 0}}; }
    // Minus one stands for no node, since 0 would be a usable index.
    i32 vehicle_chassis_node(const Vehicle *) const override { return -1; }
    // With a count of 0 the pointer reference is left unset, so it must not be read.
    u32 vehicle_chassis_bindings(const Vehicle *, const NodeBinding *&) const override { return 0; }
    u32 vehicle_wheel_count(const Vehicle *) const override { return 0; }
    bool vehicle_wheel_pose(const Vehicle *, u32, RigidPose &) const override { return false; }
    i32 vehicle_wheel_node(const Vehicle *, u32) const override { return -1; }
    u32 vehicle_wheel_bindings(const Vehicle *, u32, const NodeBinding *&) const override { return 0; }
    bool joint_broken(const Joint *) const override { return false; }
    Vector3 mover_position(const Mover *) const override { return {0, 0, 0}; }
    void place_mover(Mover *, const Vector3 &) override {}
    void activate_mover(Mover *) override {}
    void deactivate_mover(Mover *) override {}
    // Handles do not round-trip: whichever actor goes in, the handle is a default one, and
    // resolving it gives null.
    PhysicsHandle actor_handle(Actor *) override { return {}; }
    Actor *resolve_actor_handle(const PhysicsHandle &) const override { return nullptr; }

private:
    Allocator *m_allocator;
    Array<u8> m_events;
    ActorPool m_actor_pool;
    MoverPool m_mover_pool;
};

} // namespace ironfern::test
