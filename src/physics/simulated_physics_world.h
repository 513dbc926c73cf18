// The physics side of one game world with a simulation behind it: one scene with the engine's collision filter,
// the actor records (ActorPool) and the lists that tie simulated bodies to nodes (awake actors are written back,
// kinematic actors follow their nodes), the event buffer the simulation fills during each fetch, the material
// cache, the actors the world owns for scripts, and the fixed-step clock. Made and destroyed by
// SimulatedPhysicsSdk; everything it allocates comes from its locked "physics_world" proxy (allocator()).
// Main thread; the library runs filter callbacks on its threads during simulate and the event recorder inside the
// fetch, on the main thread. With an asynchronous time step the last substep of a frame is simulated while the
// frame goes on and fetched by the next update(), by anything that writes the scene or releases an actor, or by
// destruction; meanwhile actor poses and sleep answer what they were when that substep began, so the write-back of
// such a frame shows the substep before it. A world without it steps on the calling thread (its scene's dispatcher
// has no worker). Frame order: as PhysicsWorld says.
#pragma once

#include "foundation/hash_map.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/actor_pool.h"
#include "physics/clothing.h"
#include "physics/fixed_steps.h"
#include "physics/mover_pool.h"
#include "physics/physics_properties.h"
#include "physics/physics_world.h"
#include "physics/physics_world_settings.h"
#include "physics/wind_drag.h"
#include "platform/physx/px_rigid_body_ext.h"
#include "platform/physx/px_types.h"

namespace ironfern {

class EngineFilterCallback;
struct LineObject;
class LineObjects;
class PxMaterial;
class PxRigidActor;
class PxRigidBody;
class PxRigidDynamic;
class PxScene;
struct PendingQuery;
class SimulatedPhysicsSdk;
class SimulationEventRecorder;
class PxRigidActor;
class SharedCollectionRegistry;
struct UnitPhysicsInstance;
class PxVehicleDrivableSurfaceToTireFrictionPairs;
class VehiclePool;
struct VehicleQuery;

namespace simulated_physics_world_detail {

// The proxy must exist before the members that allocate from it.
struct OwnAllocator {
    ProxyAllocator proxy{"physics_world", *default_allocator(), 1};
};

// Materials are shared by value: the four floats compared as floats, the modes exactly.
struct MaterialKeyHash {
    static u32 hash(const PhysicsMaterial &m);
    static bool equal(const PhysicsMaterial &a, const PhysicsMaterial &b)
    {
        return a.dynamic_friction == b.dynamic_friction && a.static_friction == b.static_friction &&
               a.restitution == b.restitution && a.density == b.density &&
               a.friction_combine_mode == b.friction_combine_mode &&
               a.restitution_combine_mode == b.restitution_combine_mode;
    }
};

} // namespace simulated_physics_world_detail

class SimulatedPhysicsWorld final : private simulated_physics_world_detail::OwnAllocator, public PhysicsWorld {
public:
    // Colours of the actors the debug drawing shows.
    static constexpr u32 KINEMATIC_AWAKE_COLOUR = 0xff00ff00u;
    static constexpr u32 KINEMATIC_SLEEPING_COLOUR = 0xff006400u;
    static constexpr u32 DYNAMIC_AWAKE_COLOUR = 0xffffff00u;
    static constexpr u32 DYNAMIC_SLEEPING_COLOUR = 0xff646400u;
    static constexpr u32 OTHER_ACTOR_COLOUR = 0xffffffffu;
    // The colour of an actor by kind and sleep.
    static u32 debug_colour(const PxRigidActor &actor);

    SimulatedPhysicsWorld(SimulatedPhysicsSdk &sdk, LineObjects &lines, const PhysicsWorldSettings &settings);
    ~SimulatedPhysicsWorld() override;

    // The frame.
    void update(f32 dt) override;
    void update_kinematic_actors() override;
    void render_debug() override;
    void write_actor_poses() override;
    // Whether a step runs while the frame goes on (asynchronous time step, between update and the next fetch).
    bool simulation_in_flight() const { return m_in_flight; }

    // Actors.
    Actor *create_actor(const ActorDescription &description, ShapeInfo *shape_info, const Matrix4x4 &pose, Level *level,
                        Unit *unit, u32 actor_name, u64 resource_name) override;
    // The actor follows node of graph.
    Actor *create_resource_actor(const UnitActorTemplate &description, const Matrix4x4 &node_world, Level *level,
                                 Unit *unit, SceneGraph &graph, i32 node, u64 unit_name) override;
    void destroy_actor(Actor *actor) override;
    void destroy_unit_actor(Actor *actor) override;
    ActorState actor_state(const Actor *actor) const override;
    RigidPose actor_pose(const Actor *actor) const override;
    void set_actor_kinematic(Actor *actor, bool kinematic) override;
    void set_actor_velocity(Actor *actor, const Vector3 &linear, const Vector3 &angular) override;
    void set_actor_collision_filter(Actor *actor, const CollisionFilter &filter) override;
    void add_world_actor(Actor *actor) override;
    void remove_world_actor(Actor *actor) override;
    PhysicsHandle actor_handle(Actor *actor) override { return m_actors.handle(actor); }
    Actor *resolve_actor_handle(const PhysicsHandle &handle) const override { return m_actors.resolve(handle); }
    bool resolve_actor(const u8 *reference, PhysicsEventActor &out) const override;

    // The scene.
    void set_gravity(const Vector3 &gravity) override;
    Array<u8> &events() override { return m_events; }
    void post_event(const void *data, u32 type, u32 size) override { append_event(m_events, data, type, size); }
    Allocator &allocator() override { return proxy; }
    u32 static_change_count() const override { return m_static_changes; }
    void set_debug_draw(bool enabled) override { m_debug_draw = enabled; }
    void set_debug_observer(const Matrix4x4 &pose) override { m_debug_observer = pose; }
    // A force for every substep of the next update, held by the body the handle resolves to now (nothing happens for
    // a handle that resolves to none, and an actor destroyed before the update takes its forces along); it acts in
    // each substep that begins with the body awake. A step in flight is fetched first.
    void queue_force(const PhysicsHandle &actor, const Vector3 &force, const Vector3 &point);
    struct QueuedForce {
        PhysicsHandle actor;
        Vector3 force;
        Vector3 point;
    };
    // What the next update applies in each substep; emptied by it.
    const Array<QueuedForce> &queued_forces() const { return m_forces; }

private:
    // queue_force with the body already looked up, not yet handed to it; hold_queued_forces hands over the forces
    // from first on, which scale_queued_forces may scale before (those from first to end).
    void queue_force(const PhysicsHandle &actor, PxRigidDynamic *body, const Vector3 &force, const Vector3 &point)
    {
        m_forces.push_back({actor, force, point});
        m_force_bodies.push_back(body);
        m_force_values.push_back(PxVec3(force.x, force.y, force.z));
        m_force_points.push_back(PxVec3(point.x, point.y, point.z));
    }
    void scale_queued_forces(u32 first, u32 end, f32 scale);
    void hold_queued_forces(u32 first);

public:

    // The shared material of these values, made on first use.
    PxMaterial *get_material(const PhysicsMaterial &material);

    ActorPool &actor_pool() override { return m_actors; }
    u32 removed_actor_count() const { return m_removed_actors; }
    u32 material_count() const { return m_materials.size(); }
    const Matrix4x4 &debug_observer() const { return m_debug_observer; }
    PxScene *scene() const { return m_scene; }
    const PhysicsWorldSettings &settings() const { return m_settings; }
    f32 last_step() const { return m_steps.step; }
    f32 accumulator() const { return m_steps.accumulator; }
    LineObject *scene_lines() const { return m_scene_lines; }
    u32 awake_count() const { return m_awake.size(); }
    u32 kinematic_count() const { return m_kinematic.size(); }

    // Unit physics data and instance actors. A unit's data is its resource's baked collection made live in this
    // world (null for bytes that do not hold physics data, with an error naming the unit); its actors are placed at
    // their nodes, scaled to them, by create_unit_actor (null without a rigid actor or without shapes) and taken out
    // again, unscaled, by remove_unit_actor, which hands back the library's actor: it stays the data's.
    // destroy_unit_actor removes instance actors that way and destroys any other actor. Releasing the data takes
    // out what is still placed.
    UnitPhysicsData *instantiate_physics_data(const Array<u8> &blob, u64 unit_name) override;
    void destroy_physics_data(UnitPhysicsData *data) override;
    Actor *create_unit_actor(UnitPhysicsData &data, u32 record, SceneGraph &graph, Level *level, Unit *unit) override;
    PxRigidActor *remove_unit_actor(Actor *actor) override;
    // Only a dynamic body that is not kinematic moves; flag wakes it.
    void set_initial_velocity(UnitPhysicsData &data, u32 record, const Matrix4x4 &frame, bool flag) override;
    u32 unit_physics_data_count() const { return m_unit_data.size(); }

    // For the event recorder, inside the fetch.
    void add_awake(Actor &actor);
    void remove_awake(Actor &actor);

private:
    // Ends a simulation in flight (blocking fetch); the event recorder runs inside it.
    void finish_simulation();
    // Takes the record out of the world and the scene; the library's actor is left to the caller.
    void detach_actor(Actor &actor);
    void add_kinematic(Actor &actor);
    void remove_kinematic(Actor &actor);
    // False (with the warning) when the node's matrix is not usable.
    bool node_world(const Actor &actor, Matrix4x4 &out) const;
    // The render buffer, then the actors and movers as the switches ask.
    void draw_visualisation();
    // Unit physics data and instance actors: the data still alive when the world goes.
    void release_all_unit_physics_data();

    SimulatedPhysicsSdk *m_sdk;
    ActorPool m_actors;
    Array<Actor *> m_awake;
    // Beside m_awake, in its order, for the passes over every awake body each frame: each actor's body (null for
    // an actor that is not one), and what the wind keeps of it.
    struct AwakeWind {
        // The figures of the body's shapes with drag, in shape order, read when its shape stamp was stamp (0: not
        // yet); a count above WIND_SHAPES means more shapes than fit, read every time.
        static constexpr u32 WIND_SHAPES = 2;
        u64 stamp = 0;
        u32 count = 0;
        WindShape shapes[WIND_SHAPES];
        PhysicsHandle handle; // taken the first time the wind pushes the body
    };
    Array<PxRigidDynamic *> m_awake_bodies{proxy};
    Array<AwakeWind> m_awake_wind{proxy};
    // The wind's scratch, kept so that a frame of wind allocates nothing once the awake list has stopped growing: the
    // readings of the awake bodies, their centres of mass and the wind sampled there.
    Array<PxRigidBodyReading> m_wind_readings{proxy};
    Array<Vector4> m_wind_positions{proxy};
    Array<Vector4> m_wind_samples{proxy};
    Array<Actor *> m_kinematic;
    LineObjects *m_lines;
    LineObject *m_scene_lines = nullptr;
    LineObject *m_ray_lines = nullptr;
    LineObject *m_overlap_lines = nullptr;
    bool m_debug_draw = false;
    Matrix4x4 m_debug_observer = Matrix4x4::identity();
    u32 m_static_changes = 0;
    u32 m_removed_actors = 0;
    Array<QueuedForce> m_forces;
    // Beside m_forces: each force's body, looked up when it was queued, and the force as its body holds it for the
    // substeps of the next update (which then drops what the bodies hold).
    Array<PxRigidDynamic *> m_force_bodies{proxy};
    Array<PxVec3> m_force_values{proxy};
    Array<PxVec3> m_force_points{proxy};
    FixedSteps m_steps;
    bool m_in_flight = false;
    PxScene *m_scene = nullptr;
    HashMap<PhysicsMaterial, PxMaterial *, simulated_physics_world_detail::MaterialKeyHash> m_materials;
    Array<Actor *> m_world_actors;
    EngineFilterCallback *m_filter_callback = nullptr;
    SimulationEventRecorder *m_event_recorder = nullptr;
    PhysicsWorldSettings m_settings;
    // Unit physics data and instance actors: made with the first unit data (the library may be missing).
    SharedCollectionRegistry *m_unit_collections = nullptr;
    Array<UnitPhysicsInstance *> m_unit_data{proxy};

    // Scene queries.
public:
    void raycast_closest(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                         RaycastResult &result) override;
    void raycast_any(const Ray &ray, const QueryFilter &filter, RaycastCache &cache, RaycastResult &result) override;
    void raycast_all(const Ray &ray, const QueryFilter &filter, RaycastCache &cache, RaycastResult &result) override;
    void overlap_any(const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result) override;
    void overlap_all(const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result) override;
    void sweep(const SweepDescription &description, const QueryFilter &filter, SweepResult &result) override;
    // Hands each pending query to its callback, drawn first under the SDK's query switches; queries issued from
    // a callback wait for the next dispatch. The ray and overlap lines are emptied while their switch is off.
    void dispatch_query_callbacks() override;
    u32 pending_query_count() const { return m_pending.size(); }
    LineObject *ray_lines() const { return m_ray_lines; }
    LineObject *overlap_lines() const { return m_overlap_lines; }

private:
    void raycast_query(u32 mode, const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                       RaycastResult &result);
    void overlap_query(bool all, const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result);
    PendingQuery *add_pending(u32 kind);
    // Without calling their callbacks (the world's destruction).
    void free_pending_queries();
    PhysicsHandle hit_handle(const PxRigidActor *actor);
    void draw_ray_query(const Ray &ray, const RaycastResult &result);
    void draw_overlap_query(const OverlapShape &shape, bool hit);
    Array<PendingQuery *> m_pending{proxy};

    // Movers.
public:
    Mover *create_mover(const MoverTemplate &description, const Vector3 &position, Unit *unit) override;
    void destroy_mover(Mover *mover) override;
    Vector3 mover_position(const Mover *mover) const override;
    void place_mover(Mover *mover, const Vector3 &position) override;
    void activate_mover(Mover *mover) override;
    void deactivate_mover(Mover *mover) override;
    bool resolve_mover(const u8 *reference, PhysicsEventMover &out) const override;
    MoverPool &mover_pool() override { return m_movers; }
    // Pushes the active movers that stand in each other apart; once per step.
    void separate_active_movers(f32 dt);

private:
    MoverPool m_movers{proxy};

    // Vehicles.
public:
    Vehicle *create_vehicle(Actor *chassis, const UnitActorTemplate *chassis_description,
                            const VehicleDescription &description, const Matrix4x4 &node_world, Level *level,
                            Unit *unit, SceneGraph &graph, u64 unit_name) override;
    void destroy_vehicle(Vehicle *vehicle) override;
    RigidPose vehicle_pose(const Vehicle *vehicle) const override;
    i32 vehicle_chassis_node(const Vehicle *vehicle) const override;
    u32 vehicle_chassis_bindings(const Vehicle *vehicle, const NodeBinding *&out) const override;
    u32 vehicle_wheel_count(const Vehicle *vehicle) const override;
    bool vehicle_wheel_pose(const Vehicle *vehicle, u32 wheel, RigidPose &out) const override;
    i32 vehicle_wheel_node(const Vehicle *vehicle, u32 wheel) const override;
    u32 vehicle_wheel_bindings(const Vehicle *vehicle, u32 wheel, const NodeBinding *&out) const override;
    // A null vehicle gives the null handle.
    PhysicsHandle vehicle_handle(Vehicle *vehicle);
    Vehicle *resolve_vehicle_handle(const PhysicsHandle &handle) const;
    u32 vehicle_count() const { return m_vehicles.size(); }
    // Suspension rays the batch has room for: the wheels of all vehicles at the last creation.
    u32 vehicle_query_entries() const;
    const PxVehicleDrivableSurfaceToTireFrictionPairs *friction_pairs() const { return m_friction_pairs; }
    // Every vehicle surface material into the material cache, then the friction pairs while there are none.
    void refresh_materials() override;
    // Smoothed inputs, the suspension rays and the drives of every vehicle; once per substep, before the scene
    // simulates (public for measuring it alone).
    void update_vehicles(f32 step);

private:
    using MaterialCache = HashMap<PhysicsMaterial, PxMaterial *, simulated_physics_world_detail::MaterialKeyHash>;
    // Friction pairs of every tire type on the vehicle surface materials the cache holds; null (the previous pairs
    // kept) when the cache is empty, else the previous pairs are released.
    static PxVehicleDrivableSurfaceToTireFrictionPairs *
    build_friction_pairs(const MaterialCache &cache, PxVehicleDrivableSurfaceToTireFrictionPairs *previous);
    void rebuild_vehicle_query();
    void destroy_vehicles();

    VehiclePool *m_vehicle_pool = nullptr;
    VehicleQuery *m_vehicle_query = nullptr;
    Array<Vehicle *> m_vehicles{proxy};
    PxVehicleDrivableSurfaceToTireFrictionPairs *m_friction_pairs = nullptr;

public:
    // Joints. The world keeps every joint it makes until destroy_joint or its own destruction; a null actor is the
    // world. destroy_joint ignores records this world does not hold.
    Joint *create_joint(u32 kind, Actor *first, const Matrix4x4 &first_frame, Actor *second,
                        const Matrix4x4 &second_frame) override;
    Joint *create_unit_joint(const JointTemplate &description, Actor *first, Actor *second) override;
    void destroy_joint(Joint *joint) override;
    bool joint_broken(const Joint *joint) const override;
    u32 joint_count() const { return m_joints.size(); }
    // The joints joining the two actors, in either order, break in the next step.
    void break_joints_between(Actor *a, Actor *b) override;
    void break_joints_between_data_actors(PxRigidActor *a, PxRigidActor *b) override;

private:
    Joint *add_joint(Joint *joint);
    void release_joints();
    HashMap<u64, Joint *, U64KeyHash> m_joints{proxy}; // keyed by address

public:
    // Clothing goes to the world's clothing backend; the null one (the only one) makes and draws nothing.
    void update_clothing(f32 dt) override;
    Clothing *create_clothing(const u8 *clothing_table, u32 entry, SceneGraph &graph, MeshObject *mesh) override;
    void destroy_clothing(Clothing *cloth) override;
    void draw_debug_lines(RenderWorldProxy &render_world) override;
    // Drag of each awake body against the field's wind at its centre of mass, queued for the next update; a body
    // whose wind sample is not finite is left alone.
    void apply_wind(const VectorField &field, const CollisionFilter &filter) override;
    void set_vector_field_sampler(VectorFieldSampler *sampler) override { m_wind_sampler = sampler; }
    void set_observer(const Matrix4x4 &pose) override;
    ApexRenderer *clothing_renderer() override;
    // What this world does not simulate yet answers as for a missing object: no hit, nothing drawn.
    bool particle_raycast(const Vector3 &start, const Vector3 &end, u32 filter, ParticleRaycastHit &out) override;
    void fill_height_grid(u64 request, f32 spacing) override;

private:
    Array<u8> m_events{proxy};
    VectorFieldSampler *m_wind_sampler = nullptr;
    NullClothingBackend m_null_clothing;
    ClothingBackend *m_clothing = &m_null_clothing;
    // Drag on the awake bodies (apply_wind's first half).
    void apply_rigid_body_wind(const VectorField &field, const CollisionFilter &filter);
};

} // namespace ironfern
