// The node types that push, teleport, damp, wake and read the physics actors of units, set the world's gravity,
// drive and read a unit's mover, cast rays into the world's physics scene, and bring the physics world's contact,
// trigger and mover events into flows. An actor or mover slot holds a bare pointer that may outlive its object: every
// node checks it against the live objects of the flow's physics world first and takes a dead one as null. Main
// thread only, as every node, between physics steps.
#pragma once

#include "foundation/types.h"

namespace ironfern {

namespace physics_node_types {
// Actions on the actors of a unit or on one actor.
inline constexpr u32 ADD_ACTOR_IMPULSE = 0x171240f3u;
inline constexpr u32 ADD_ACTOR_TORQUE_IMPULSE = 0x12082e4au;
inline constexpr u32 ADD_ACTOR_VELOCITY = 0xc602e777u;
inline constexpr u32 PUSH_ACTOR = 0x3ff64993u;
inline constexpr u32 SET_ACTOR_VELOCITY = 0x1caf676eu;
inline constexpr u32 SET_ACTOR_ANGULAR_VELOCITY = 0xd860f51au;
inline constexpr u32 SET_ACTOR_LINEAR_DAMPING = 0x7fc5117fu;
inline constexpr u32 SET_ACTOR_ANGULAR_DAMPING = 0x51bca0dbu;
inline constexpr u32 TELEPORT_ACTOR_POSITION = 0x96528a6eu;
inline constexpr u32 TELEPORT_ACTOR_ROTATION = 0x1365d3cbu;
inline constexpr u32 SET_ACTOR_COLLISION_ENABLED = 0xc6e3bbdfu;
inline constexpr u32 PUT_ACTOR_TO_SLEEP = 0xe99a6665u;
inline constexpr u32 WAKE_ACTOR_UP = 0x2d174044u;
inline constexpr u32 SET_PHYSICS_GRAVITY = 0xa720a98eu;
// Queries of one actor.
inline constexpr u32 GET_ACTOR_POSITION = 0x6bb3dd1fu;
inline constexpr u32 GET_ACTOR_ROTATION = 0x4454ab7eu;
inline constexpr u32 GET_ACTOR_VELOCITY = 0xc2a4849bu;
inline constexpr u32 GET_ACTOR_ANGULAR_VELOCITY = 0x3c9b0337u;
inline constexpr u32 GET_ACTOR_CENTER_OF_MASS = 0x90b21612u;
inline constexpr u32 GET_ACTOR_LINEAR_DAMPING = 0xe597cc18u;
inline constexpr u32 GET_ACTOR_ANGULAR_DAMPING = 0x2bf5bebeu;
inline constexpr u32 GET_ACTOR_UNIT = 0xe69dff1au;
inline constexpr u32 IS_ACTOR_COLLISION_ENABLED = 0x67750a47u;
inline constexpr u32 IS_ACTOR_DYNAMIC = 0xf9426428u;
inline constexpr u32 IS_ACTOR_STATIC = 0x86f20af7u;
inline constexpr u32 IS_ACTOR_KINEMATIC = 0xb748e75fu;
inline constexpr u32 IS_ACTOR_PHYSICAL = 0xa05dda34u;
inline constexpr u32 IS_ACTOR_SLEEPING = 0x670f35e5u;
// Movers.
inline constexpr u32 MOVE_MOVER = 0xb052dff6u;
inline constexpr u32 SET_MOVER_POSITION = 0x96ac323au;
inline constexpr u32 SET_MOVER_MAX_SLOPE_ANGLE = 0x922b0accu;
inline constexpr u32 GET_MOVER_POSITION = 0xa851e8b5u;
inline constexpr u32 GET_MOVER_CENTER = 0xecc504c7u;
inline constexpr u32 GET_MOVER_RADIUS = 0x984491a4u;
inline constexpr u32 GET_MOVER_MAX_SLOPE_ANGLE = 0x90979938u;
inline constexpr u32 GET_MOVER_COLLISIONS = 0x3da04615u;
inline constexpr u32 GET_MOVER_STANDING_FRAMES = 0x3c9a9f79u;
inline constexpr u32 GET_MOVER_FLYING_FRAMES = 0x97acda35u;
inline constexpr u32 GET_MOVER_COLLIDING_ACTOR = 0x692b567bu;
inline constexpr u32 GET_MOVER_UNIT = 0x4220a0c9u;
// Ray casts.
inline constexpr u32 PHYSICS_RAYCAST = 0x3b0dc043u;
// Physics events.
inline constexpr u32 ACTOR_CONTACT = 0xecacaaf1u;
inline constexpr u32 ACTOR_TRIGGER = 0x5873fc78u;
inline constexpr u32 MOVER_HIT_ACTOR = 0x1a2faec0u;
inline constexpr u32 MOVER_HIT_MOVER = 0x1e5d4f9au;
inline constexpr u32 LEVEL_TRIGGER_VOLUME = 0xb78d5aa4u;
} // namespace physics_node_types

// Installs the callbacks of every type above in the node-type table.
void register_physics_nodes();
// Nothing to undo: the table goes as a whole.
void unregister_physics_nodes();

// The parts of the registration, one per source file.
void register_physics_actor_nodes();
void register_physics_mover_nodes();
void register_physics_event_nodes();

} // namespace ironfern
