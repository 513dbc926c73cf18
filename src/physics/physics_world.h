// A world's physics simulation, as the engine has it with physics off: the SDK never makes one (a world then has
// none and skips every physics step). What the world needs of it is declared here so the frame and the event
// bridge are written against it: stepping, kinematic targets, scene-query callbacks, particle raycasts, the event
// buffer the simulation fills, actors made from descriptions, and the resolution of the 16-byte actor and mover
// references ({pointer, unique id}) its records carry. A reference that does not resolve (its object is gone) answers
// false. The physics subsystem that replaces this keeps these names. Main thread; the world owns it through the SDK.
// Event records: {u32 payload size, u32 tag, payload}; tags and payload offsets below.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

class Level;
class ShapeInfo;
struct Actor;
struct ActorDescription;
class Unit;
struct ParticleRaycastHit;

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
    virtual Actor *create_actor(const ActorDescription & /*description*/, ShapeInfo * /*shape_info*/,
                                const Matrix4x4 & /*pose*/, Level * /*level*/, Unit * /*unit*/, u32 /*actor_name*/,
                                u64 /*resource_name*/)
    {
        return nullptr;
    }
    virtual void destroy_actor(Actor * /*actor*/) {}
    // Moves the transforms and scene-graph nodes bound to simulated actors to the actors' poses.
    virtual void write_actor_poses() {}
    // Where the ShapeInfo objects handed to create_actor come from.
    Allocator &allocator() { return *m_allocator; }

    // Records of the last step; the world's dispatch empties it. Written by the simulation and by whatever the
    // dispatched flow does to actors.
    Array<u8> &event_buffer() { return m_events; }

private:
    Allocator *m_allocator;
    Array<u8> m_events;
};

} // namespace ironfern
