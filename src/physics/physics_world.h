// A world's physics simulation, as the engine has it with physics off: the SDK never makes one (a world then has
// none and skips every physics step). What worlds and units need of it is declared here: stepping, kinematic
// targets, scene-query callbacks, particle raycasts, actors made from descriptions, units' actors, joints, movers and
// vehicle (made: null), the event buffer the simulation fills, and the resolution of the 16-byte actor and mover
// references ({pointer, unique id}) its records carry. A reference that does not resolve (its object is gone)
// answers false. The physics subsystem that replaces this keeps these names. Main thread; the world owns it through
// the SDK.
// Event records: {u32 payload size, u32 tag, payload}; tags and payload offsets below.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "physics/physics_handle.h"
#include "scene/rigid_pose.h"

namespace ironfern {

class Cloth;
class Joint;
class Level;
class Mover;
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
struct ParticleRaycastHit;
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
struct VehicleNodeBinding {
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

    explicit PhysicsWorld(Allocator &allocator) : m_allocator(&allocator), m_events(allocator) {}
    virtual ~PhysicsWorld() = default;
    PhysicsWorld(const PhysicsWorld &) = delete;
    PhysicsWorld &operator=(const PhysicsWorld &) = delete;

    virtual void step(f32 /*dt*/) {}
    virtual void push_kinematic_targets() {}
    virtual void end_frame() {}
    virtual void deliver_scene_query_callbacks() {}
    // reference: 16 bytes of a record.
    virtual bool resolve_actor(const u8 * /*reference*/, PhysicsEventActor & /*out*/) const { return false; }
    virtual bool resolve_mover(const u8 * /*reference*/, PhysicsEventMover & /*out*/) const { return false; }
    virtual bool particle_raycast(const Vector3 & /*start*/, const Vector3 & /*end*/, u32 /*filter*/,
                                  ParticleRaycastHit & /*out*/)
    {
        return false;
    }
    // Downward raycasts fill the particle grid of request with the given spacing.
    virtual void fill_height_grid(u64 /*request*/, f32 /*spacing*/) {}

    // A new actor at pose (its shapes placed relative to it), or null: always null with physics off. With an actor
    // the actor owns shape_info (made from allocator()); without one the caller keeps it. level, unit, actor and
    // resource name name the owner for messages and events; component actors have none.
    // Limits of a dynamic actor: a template mass other than 0 lies within [MIN_ACTOR_MASS, MAX_ACTOR_MASS] kg and
    // each component of a template inertia within [MIN_ACTOR_INERTIA, MAX_ACTOR_INERTIA] kg m^2; outside them (or
    // not finite) the actor is refused with an error ("Physics") giving the value and the range, and nothing is
    // made. The heaviest body that rests on static ground is MAX_ACTOR_MASS: above about 1.4e7 kg the simulation
    // takes a body for an immovable one and drops its ground contacts. A template that gives an inertia sets only
    // the inertia (the mass stays the library's default), so a heavy mass with a light body's inertia rests as that
    // inertia's body. A mesh shape whose mesh was not made refuses the actor (null, no message: the unit resource
    // reported the mesh when it failed).
    virtual Actor *create_actor(const ActorDescription & /*description*/, ShapeInfo * /*shape_info*/,
                                const Matrix4x4 & /*pose*/, Level * /*level*/, Unit * /*unit*/, u32 /*actor_name*/,
                                u64 /*resource_name*/)
    {
        return nullptr;
    }
    // Unit physics objects. Without a simulation nothing is made (null) and nothing is ever released; the
    // physics subsystem overrides them. Names are {object name, unit resource name} for its messages.
    virtual UnitPhysicsData *create_unit_physics_data(const Array<u8> & /*data*/, u64 /*unit_name*/)
    {
        return nullptr;
    }
    virtual void release_unit_physics_data(UnitPhysicsData * /*data*/) {}
    // A unit resource's actor at its node (node_world), bound to that node of graph.
    virtual Actor *create_resource_actor(const UnitActorTemplate & /*description*/, const Matrix4x4 & /*node_world*/,
                                         Level * /*level*/, Unit * /*unit*/, SceneGraph & /*graph*/, i32 /*node*/,
                                         u64 /*unit_name*/)
    {
        return nullptr;
    }
    virtual Actor *create_unit_actor(UnitPhysicsData & /*data*/, u32 /*record*/, SceneGraph & /*graph*/,
                                     Level * /*level*/, Unit * /*unit*/)
    {
        return nullptr;
    }
    virtual void destroy_actor(Actor * /*actor*/) {}
    // Moves the transforms and scene-graph nodes bound to simulated actors to the actors' poses.
    virtual void write_actor_poses() {}
    // Where the ShapeInfo objects handed to create_actor come from.
    Allocator &allocator() { return *m_allocator; }
    // Resets the scale of the actor's shapes before releasing it.
    virtual void destroy_unit_actor(Actor * /*actor*/) {}
    virtual ActorState actor_state(const Actor * /*actor*/) const { return {}; }
    virtual RigidPose actor_pose(const Actor * /*actor*/) const { return {{0, 0, 0, 1}, {0, 0, 0}}; }
    virtual void set_actor_kinematic(Actor * /*actor*/, bool /*kinematic*/) {}
    virtual void set_actor_velocity(Actor * /*actor*/, const Vector3 & /*linear*/, const Vector3 & /*angular*/) {}
    virtual void set_initial_velocity(UnitPhysicsData & /*data*/, u32 /*record*/, const Matrix4x4 & /*frame*/,
                                      bool /*flag*/)
    {
    }

    virtual Vehicle *create_vehicle(Actor * /*chassis*/, const UnitActorTemplate * /*chassis_description*/,
                                    const VehicleDescription & /*description*/, const Matrix4x4 & /*node_world*/,
                                    Level * /*level*/, Unit * /*unit*/, SceneGraph & /*graph*/, u64 /*unit_name*/)
    {
        return nullptr;
    }
    virtual void destroy_vehicle(Vehicle * /*vehicle*/) {}
    virtual RigidPose vehicle_pose(const Vehicle * /*vehicle*/) const { return {{0, 0, 0, 1}, {0, 0, 0}}; }
    virtual i32 vehicle_chassis_node(const Vehicle * /*vehicle*/) const { return -1; }
    virtual u32 vehicle_chassis_bindings(const Vehicle * /*vehicle*/, const VehicleNodeBinding *& /*out*/) const
    {
        return 0;
    }
    virtual u32 vehicle_wheel_count(const Vehicle * /*vehicle*/) const { return 0; }
    // False when the simulation has no pose for the wheel this frame.
    virtual bool vehicle_wheel_pose(const Vehicle * /*vehicle*/, u32 /*wheel*/, RigidPose & /*out*/) const
    {
        return false;
    }
    virtual i32 vehicle_wheel_node(const Vehicle * /*vehicle*/, u32 /*wheel*/) const { return -1; }
    virtual u32 vehicle_wheel_bindings(const Vehicle * /*vehicle*/, u32 /*wheel*/,
                                       const VehicleNodeBinding *& /*out*/) const
    {
        return 0;
    }

    // description: a copy whose frames of world-anchored ends are already in world space.
    virtual Joint *create_unit_joint(const JointTemplate & /*description*/, Actor * /*first*/, Actor * /*second*/)
    {
        return nullptr;
    }
    virtual void destroy_joint(Joint * /*joint*/) {}
    virtual bool joint_broken(const Joint * /*joint*/) const { return false; }

    virtual Mover *create_mover(const MoverTemplate & /*description*/, const Vector3 & /*position*/, Unit * /*unit*/)
    {
        return nullptr;
    }
    virtual void destroy_mover(Mover * /*mover*/) {}
    virtual Vector3 mover_position(const Mover * /*mover*/) const { return {0, 0, 0}; }
    // Places the mover and zeroes its pending displacement.
    virtual void place_mover(Mover * /*mover*/, const Vector3 & /*position*/) {}
    // The set of active movers: adding one already there and removing one absent change nothing.
    virtual void activate_mover(Mover * /*mover*/) {}
    virtual void deactivate_mover(Mover * /*mover*/) {}

    // Clothing needs an APEX scene, which no Linux build has: none is made.
    virtual bool has_apex_scene() const { return false; }
    virtual void destroy_clothing(Cloth * /*cloth*/) {}

    // Records of the last step; the world's dispatch empties it. Written by the simulation and by whatever the
    // dispatched flow does to actors.
    Array<u8> &event_buffer() { return m_events; }
    // Appends one record {size, type, data}; the buffer grows to the larger of what is needed and twice its
    // capacity plus 10.
    void post_event(const void *data, u32 type, u32 size);

    // Scene-wide settings and the actor operations of scripts and plug-ins. With physics off there is no actor to
    // act on and nothing changes.
    virtual void set_gravity(const Vector3 & /*gravity*/) {}
    // The actors a script spawned outside any unit: the world releases them when it goes. Removing an actor that
    // is not listed changes nothing.
    virtual void add_world_actor(Actor * /*actor*/) {}
    virtual void remove_world_actor(Actor * /*actor*/) {}
    // The engine bits (62 and 63) of each shape's filter words are kept.
    virtual void set_actor_collision_filter(Actor * /*actor*/, const CollisionFilter & /*filter*/) {}
    // Grows when a static actor goes or changes its filter: movers refresh what they cached of static geometry.
    virtual u32 static_change_count() const { return 0; }
    virtual void set_debug_draw(bool /*enabled*/) {}
    virtual void set_debug_observer(const Matrix4x4 & /*pose*/) {}
    // The only form in which an actor leaves physics; a null actor gives the null handle.
    virtual PhysicsHandle actor_handle(Actor * /*actor*/) { return {}; }
    virtual Actor *resolve_actor_handle(const PhysicsHandle & /*handle*/) const { return nullptr; }

private:
    Allocator *m_allocator;
    Array<u8> m_events;
};

} // namespace ironfern
