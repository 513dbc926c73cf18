// A world's physics: the interface units, components, levels, scripts and plug-ins reach every physical object
// through. The world owns one through the SDK (none with physics off: the world then skips every physics step);
// SimulatedPhysicsWorld is the implementation. A virtual destructor, then the world's 48 operations in their
// canonical order, then what the engine needs beyond them. Main thread.
// Event records: {u32 payload size, u32 tag, payload}; tags and payload offsets below.
//
// Where the code's form of an operation differs from its canonical one:
//   destroy                            the destructor
//   instantiate_physics_data           takes the unit's physics bytes and resource name, answers UnitPhysicsData
//   remove_unit_actor                  answers the library actor, which stays the unit data's
//   create_joint                       kind and the two actors with their frames; a null actor is the world
//   events                             the buffer as an Array<u8> of records
//   create_clothing, destroy_clothing  a Clothing record; no Linux build has clothing
//   draw_debug_lines                   takes the render world's proxy the lines go to
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "physics/physics_handle.h"
#include "scene/rigid_pose.h"

#include <type_traits>

namespace ironfern {

class ActorPool;
class ApexRenderer;
struct Clothing;
class Joint;
class Level;
class MeshObject;
class Mover;
class MoverPool;
class PxRigidActor;
class RenderWorldProxy;
class SceneGraph;
class ShapeInfo;
class Unit;
class Vehicle;
struct Actor;
struct ActorDescription;
struct CollisionFilter;
struct UnitActorTemplate;
struct JointTemplate;
struct MoverTemplate;
struct OverlapResult;
struct OverlapShape;
struct ParticleRaycastHit;
struct QueryFilter;
struct Ray;
struct RaycastCache;
struct RaycastResult;
struct SweepDescription;
struct SweepResult;
struct VectorField;
class VectorFieldSampler;
struct VehicleDescription;

// What the write-back needs of an actor: only a dynamic body with its kinematic flag off is simulated.
struct ActorState {
    bool dynamic = false;
    bool kinematic = false;
    bool sleeping = false;
    i32 node = -1; // the scene-graph node the actor follows
};

// One actor record of a unit's physics data: the extra actors the physics world instantiates for a unit.
struct UnitPhysicsActor {
    u32 name;
    i32 node; // index of the scene-graph node the actor is placed at
    bool create_at_spawn;
};

// The unit's view of its instantiated physics data; owned by the physics world, released through it.
struct UnitPhysicsData {
    const UnitPhysicsActor *actors = nullptr;
    u32 actor_count = 0;
    Matrix4x4 reference_transform = Matrix4x4::identity();
};

// A node that follows the chassis or a wheel: 1 full pose, 2 position only, 3 rotation only.
struct NodeBinding {
    u32 node;
    u32 mode;
};

// What an actor's events reach: its unit and level (either may be null) and its flow event slots, each a packed
// flow node reference (node in the high 16 bits, event in the low 16), -1 when none.
struct PhysicsEventActor {
    Unit *unit = nullptr;
    Level *level = nullptr;
    i32 contact_slots[3] = {-1, -1, -1}; // by contact phase
    i32 trigger_slots[2] = {-1, -1};     // by trigger kind
};

struct PhysicsEventMover {
    Unit *unit = nullptr;
    i32 mover_slot = -1;          // a mover event
    i32 mover_to_mover_slot = -1; // a mover-to-mover event
};

class PhysicsWorld {
public:
    static constexpr f32 MIN_ACTOR_MASS = 1e-6f;
    static constexpr f32 MAX_ACTOR_MASS = 1e7f;
    static constexpr f32 MIN_ACTOR_INERTIA = 1e-9f;
    static constexpr f32 MAX_ACTOR_INERTIA = 1e12f;
    static constexpr u32 WAKE_TAG = 0x4f266880u;
    static constexpr u32 CONTACT_TAG = 0x9e1f9efdu;
    static constexpr u32 TRIGGER_TAG = 0x7dc7cfbau;
    static constexpr u32 MOVER_TAG = 0x96723fa7u;
    static constexpr u32 MOVER_TO_MOVER_TAG = 0x76d70f80u;
    static constexpr u32 REFERENCE_SIZE = 16;

    PhysicsWorld() = default;
    virtual ~PhysicsWorld() = default;
    PhysicsWorld(const PhysicsWorld &) = delete;
    PhysicsWorld &operator=(const PhysicsWorld &) = delete;

    // Appends one record {size, type, data} to buffer, which grows to the larger of what is needed and twice its
    // capacity plus 10: what every post_event does.
    static void append_event(Array<u8> &buffer, const void *data, u32 type, u32 size);

    // The frame, in this order: update(dt); units write their actors' poses; write_actor_poses();
    // update_kinematic_actors() (actors whose collision is off teleport to their nodes); render_debug(); later the
    // world runs dispatch_query_callbacks(), reads events() and empties it.
    virtual void update(f32 dt) = 0;
    virtual void update_kinematic_actors() = 0;
    // Moves the transforms and scene-graph nodes bound to simulated actors to the actors' poses.
    virtual void write_actor_poses() = 0;
    // The scene's debug visualisation, unless the time step is asynchronous (update draws it then).
    virtual void render_debug() = 0;
    virtual void update_clothing(f32 dt) = 0;
    virtual void set_gravity(const Vector3 &gravity) = 0;
    virtual void dispatch_query_callbacks() = 0;

    // Unit physics data and instance actors. A unit's data is its resource's baked collection made live in this
    // world (null for bytes that do not hold physics data, with an error naming the unit); its actors are placed
    // at their nodes, scaled to them, by create_unit_actor (null without a rigid actor or without shapes) and
    // taken out again, unscaled, by remove_unit_actor, which hands back the library's actor: it stays the data's.
    // Names are {object name, unit resource name} for messages.
    virtual UnitPhysicsData *instantiate_physics_data(const Array<u8> &data, u64 unit_name) = 0;
    virtual void destroy_physics_data(UnitPhysicsData *data) = 0;
    virtual Actor *create_unit_actor(UnitPhysicsData &data, u32 record, SceneGraph &graph, Level *level,
                                     Unit *unit) = 0;
    virtual PxRigidActor *remove_unit_actor(Actor *actor) = 0;
    // Only a dynamic body that is not kinematic moves; flag wakes it.
    virtual void set_initial_velocity(UnitPhysicsData &data, u32 record, const Matrix4x4 &frame, bool flag) = 0;
    // The joints joining the two actors, in either order, break in the next step.
    virtual void break_joints_between_data_actors(PxRigidActor *a, PxRigidActor *b) = 0;
    virtual void break_joints_between(Actor *a, Actor *b) = 0;

    // A new actor at pose (its shapes placed relative to it), or null. With an actor the actor owns shape_info
    // (made from allocator()); without one the caller keeps it. level, unit, actor and resource name name the owner
    // for messages and events; component actors have none.
    // Limits of a dynamic actor: a template mass other than 0 lies within [MIN_ACTOR_MASS, MAX_ACTOR_MASS] kg and
    // each component of a template inertia within [MIN_ACTOR_INERTIA, MAX_ACTOR_INERTIA] kg m^2; outside them (or
    // not finite) the actor is refused with an error ("Physics") giving the value and the range, and nothing is
    // made. The heaviest body that rests on static ground is MAX_ACTOR_MASS: above about 1.4e7 kg the simulation
    // takes a body for an immovable one and drops its ground contacts. A template that gives an inertia sets only
    // the inertia (the mass stays the library's default), so a heavy mass with a light body's inertia rests as that
    // inertia's body. A mesh shape whose mesh was not made refuses the actor (null, no message: the unit resource
    // reported the mesh when it failed).
    virtual Actor *create_actor(const ActorDescription &description, ShapeInfo *shape_info, const Matrix4x4 &pose,
                                Level *level, Unit *unit, u32 actor_name, u64 resource_name) = 0;
    virtual Vehicle *create_vehicle(Actor *chassis, const UnitActorTemplate *chassis_description,
                                    const VehicleDescription &description, const Matrix4x4 &node_world, Level *level,
                                    Unit *unit, SceneGraph &graph, u64 unit_name) = 0;
    virtual void destroy_actor(Actor *actor) = 0;
    virtual void destroy_vehicle(Vehicle *vehicle) = 0;
    // The actors a script spawned outside any unit: the world releases them when it goes. Removing an actor that
    // is not listed changes nothing.
    virtual void add_world_actor(Actor *actor) = 0;
    virtual void remove_world_actor(Actor *actor) = 0;
    // The engine bits (62 and 63) of each shape's filter words are kept.
    virtual void set_actor_collision_filter(Actor *actor, const CollisionFilter &filter) = 0;
    // Grows when a static actor goes or changes its filter: movers refresh what they cached of static geometry.
    virtual u32 static_change_count() const = 0;
    // Joints. The world keeps every joint it makes until destroy_joint or its own destruction; a null actor is the
    // world. destroy_joint ignores records this world does not hold. A unit joint's description is a copy whose
    // frames of world-anchored ends are already in world space.
    virtual Joint *create_joint(u32 kind, Actor *first, const Matrix4x4 &first_frame, Actor *second,
                                const Matrix4x4 &second_frame) = 0;
    virtual Joint *create_unit_joint(const JointTemplate &description, Actor *first, Actor *second) = 0;
    virtual void destroy_joint(Joint *joint) = 0;
    virtual Mover *create_mover(const MoverTemplate &description, const Vector3 &position, Unit *unit) = 0;
    virtual void destroy_mover(Mover *mover) = 0;
    // Clothing needs an APEX scene, which no Linux build has: none is made (null) and clothing_renderer() is null,
    // so units skip their clothing tables.
    virtual Clothing *create_clothing(const u8 *clothing_table, u32 entry, SceneGraph &graph, MeshObject *mesh) = 0;
    virtual void destroy_clothing(Clothing *cloth) = 0;
    // Hands the scene, ray and overlap line objects, in that order, to the render side.
    virtual void draw_debug_lines(RenderWorldProxy &render_world) = 0;
    virtual void set_actor_kinematic(Actor *actor, bool kinematic) = 0;
    // Scene queries: results carry handles, never library pointers.
    virtual void raycast_closest(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                                 RaycastResult &result) = 0;
    virtual void raycast_any(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                             RaycastResult &result) = 0;
    virtual void raycast_all(const Ray &ray, const QueryFilter &filter, RaycastCache &cache,
                             RaycastResult &result) = 0;
    virtual void overlap_any(const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result) = 0;
    virtual void overlap_all(const OverlapShape &shape, const QueryFilter &filter, OverlapResult &result) = 0;
    virtual void sweep(const SweepDescription &description, const QueryFilter &filter, SweepResult &result) = 0;
    // Records of the last step; the world's dispatch empties it. Written by the simulation and by whatever the
    // dispatched flow does to actors.
    virtual Array<u8> &events() = 0;
    virtual ActorPool &actor_pool() = 0;
    virtual MoverPool &mover_pool() = 0;
    virtual void set_debug_draw(bool enabled) = 0;
    virtual void set_debug_observer(const Matrix4x4 &pose) = 0;
    // Where everything of the world comes from, the ShapeInfo objects handed to create_actor included.
    virtual Allocator &allocator() = 0;
    virtual void apply_wind(const VectorField &field, const CollisionFilter &filter) = 0;
    virtual void set_observer(const Matrix4x4 &pose) = 0;
    // Appends one record to events() (append_event).
    virtual void post_event(const void *data, u32 type, u32 size) = 0;
    virtual ApexRenderer *clothing_renderer() = 0;
    // The vehicle surface materials and the vehicle friction pairs, made once.
    virtual void refresh_materials() = 0;

    // Beyond the 48: what units, components, particles and the world's event reader need.
    // Resolves the 16 bytes of a record's actor or mover reference (the world's event reader); a reference that
    // does not resolve (its object is gone) answers false.
    virtual bool resolve_actor(const u8 *reference, PhysicsEventActor &out) const = 0;
    virtual bool resolve_mover(const u8 *reference, PhysicsEventMover &out) const = 0;
    // Particle collision: one ray, and downward rays filling the particle grid of request with the given spacing.
    virtual bool particle_raycast(const Vector3 &start, const Vector3 &end, u32 filter, ParticleRaycastHit &out) = 0;
    virtual void fill_height_grid(u64 request, f32 spacing) = 0;
    // A unit resource's actor at its node (node_world), bound to that node of graph (the unit's spawn).
    virtual Actor *create_resource_actor(const UnitActorTemplate &description, const Matrix4x4 &node_world,
                                         Level *level, Unit *unit, SceneGraph &graph, i32 node, u64 unit_name) = 0;
    // The unit's release of its actors: instance actors leave as remove_unit_actor takes them (unscaled), any
    // other actor is destroyed.
    virtual void destroy_unit_actor(Actor *actor) = 0;
    // What units read of their actors for the write-back and what they set for scripts.
    virtual ActorState actor_state(const Actor *actor) const = 0;
    virtual RigidPose actor_pose(const Actor *actor) const = 0;
    virtual void set_actor_velocity(Actor *actor, const Vector3 &linear, const Vector3 &angular) = 0;
    // What units read of their vehicles to move the chassis and wheel nodes.
    virtual RigidPose vehicle_pose(const Vehicle *vehicle) const = 0;
    virtual i32 vehicle_chassis_node(const Vehicle *vehicle) const = 0;
    virtual u32 vehicle_chassis_bindings(const Vehicle *vehicle, const NodeBinding *&out) const = 0;
    virtual u32 vehicle_wheel_count(const Vehicle *vehicle) const = 0;
    // False when the simulation has no pose for the wheel this frame.
    virtual bool vehicle_wheel_pose(const Vehicle *vehicle, u32 wheel, RigidPose &out) const = 0;
    virtual i32 vehicle_wheel_node(const Vehicle *vehicle, u32 wheel) const = 0;
    virtual u32 vehicle_wheel_bindings(const Vehicle *vehicle, u32 wheel, const NodeBinding *&out) const = 0;
    // Units drop broken joints.
    virtual bool joint_broken(const Joint *joint) const = 0;
    // Units' movers. place_mover zeroes the pending displacement. The set of active movers: adding one already
    // there and removing one absent change nothing.
    virtual Vector3 mover_position(const Mover *mover) const = 0;
    virtual void place_mover(Mover *mover, const Vector3 &position) = 0;
    virtual void activate_mover(Mover *mover) = 0;
    virtual void deactivate_mover(Mover *mover) = 0;
    // The only form in which an actor leaves physics (scripts, plug-ins); a null actor gives the null handle.
    virtual PhysicsHandle actor_handle(Actor *actor) = 0;
    virtual Actor *resolve_actor_handle(const PhysicsHandle &handle) const = 0;
    // Where apply_wind samples its fields; without one (null) wind moves nothing. Not owned: it outlives the world.
    virtual void set_vector_field_sampler(VectorFieldSampler *) {}
};

static_assert(std::is_abstract_v<PhysicsWorld>);

} // namespace ironfern
