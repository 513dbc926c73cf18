// One rigid actor of a physics world: the engine's record beside the simulation's body, which points back to it
// through its user data. The physics world owns the record from create_actor to destroy_actor (records live in
// its ActorPool and are reused); outside physics the record is only reached through a pointer kept by its creator
// or through a PhysicsHandle. The actor component fills the entity binding right after creation, on the main
// thread, and the world reads it when it pushes kinematic poses and writes simulated ones back. Main thread only.
// With physics off no actor is ever made.
#pragma once

#include "foundation/math_types.h"
#include "physics/physics_handle.h"

namespace ironfern {

class EntityPoses;
class Level;
class PhysicsWorld;
class SceneGraph;
class PxRigidActor;
class ShapeInfo;
class Unit;

struct Actor {
    static constexpr u32 TAG = 0x1cc84619u;
    static constexpr i32 NOT_LISTED = -1;
    static constexpr u32 NO_EVENT = 0xffffffffu;
    // Indices of event_ids.
    enum EventSlot : u32 { CONTACT_BEGIN, CONTACT_PERSIST, CONTACT_END, TRIGGER_ENTER, TRIGGER_LEAVE };

    u32 tag = TAG; // 0 while the record is free
    PhysicsWorld *world = nullptr;
    u32 name = 0; // IdString32
    // The unit node the actor follows (unit actors only).
    SceneGraph *scene_graph = nullptr;
    i32 node = -1;
    Level *level = nullptr;
    Unit *unit = nullptr;
    // Either the transform (bound to the entity's transform) or the scene-graph component (bound to node_index of
    // the entity's graph) is set; both null for actors that follow no entity.
    EntityPoses *transform_component = nullptr;
    EntityPoses *scene_graph_component = nullptr;
    u32 entity = 0;
    u32 node_index = 0;
    Vector3 scale = {1.0f, 1.0f, 1.0f};
    i32 awake_index = NOT_LISTED;
    i32 kinematic_index = NOT_LISTED;
    u32 unique_id = PhysicsHandle::NO_ID;
    u32 event_ids[5] = {NO_EVENT, NO_EVENT, NO_EVENT, NO_EVENT, NO_EVENT};
    // Trigger events go to the level's flow rather than the unit's.
    u8 level_owned = 0;
    // Set by whatever teleports the followed node: the next kinematic push sets the pose rather than a target.
    u8 teleport = 0;
    // The continuous-detection state to restore when the actor stops being kinematic.
    u8 remembered_ccd = 0;
    Actor *next_free = nullptr;
    PxRigidActor *rigid = nullptr;
    u8 collision_enabled = 1;
    u8 scene_query_enabled = 1;
    u8 contact_response_enabled = 1;
    ShapeInfo *shape_info = nullptr;
    // The unit resource (IdString64) named in messages; 0 without one.
    u64 resource_name = 0;

    // Each switch sets its simulation flag on every shape to (b and the shape info's answer for that shape);
    // asking for the current state does nothing.
    void set_collision_enabled(bool enabled);
    void set_scene_query_enabled(bool enabled);
    void set_contact_response_enabled(bool enabled);
    bool is_collision_enabled() const { return collision_enabled != 0; }
    bool is_scene_query_enabled() const { return scene_query_enabled != 0; }
    void set_kinematic(bool kinematic);
    // Replaces every sample of the actor's first height-field shape (rows x columns PxHeightFieldSample records,
    // row by row) and lets the simulation see the new heights; the field keeps its description and never shrinks
    // its bounds. A sample count other than the field's is refused with a warning ("Physics"); an actor without a
    // height field is left alone.
    void update_height_field(const void *samples, u32 sample_count);
    // Where the body's centre of mass is in the world: its mass frame's origin through the actor's pose. A static
    // actor's is its position; an actor without a simulated actor answers the origin.
    Vector3 world_center_of_mass() const;

    // Pushes on the simulated body, waking it; an actor that is not a dynamic body is left alone, and a kinematic
    // one is refused by the body. Positions are world positions.
    void add_impulse_at(const Vector3 &impulse, const Vector3 &position);
    // A velocity change at the centre of mass, or at a world point (as the impulse velocity x mass there).
    void add_velocity(const Vector3 &velocity);
    void add_velocity_at(const Vector3 &velocity, const Vector3 &position);
    // A body of the given mass and velocity strikes the actor and sticks to it: the actor's velocity changes by
    // velocity x mass / (its mass + mass). A sum of masses of 0 changes nothing.
    void push(const Vector3 &velocity, f32 mass);
};

// The point local_center of a body posed at (rotation, position). The rotation counts as its unit quaternion, so a
// pose whose quaternion drifted off unit length (or was given scaled) moves the point as the rotation it stands for.
Vector3 posed_point(const Quaternion &rotation, const Vector3 &position, const Vector3 &local_center);

} // namespace ironfern
