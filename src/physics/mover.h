// The character controller of a unit: a capsule that the simulation does not move but that moves on request by
// collide and slide over the scene's geometry (geometry_query.h), with a walkable-slope limit, collision flags for
// the sides, the top and the bottom, the actor it stands on, and contact events for the unit's flow. Movers live
// in their physics world's MoverPool (mover_pool.h); other movers are obstacles only while they are active. The
// position is the foot point, the contact offset below the capsule's lowest point. Main thread.
#pragma once

#include "physics/geometry_query.h"
#include "physics/physics_handle.h"
#include "physics/physics_properties.h"

namespace ironfern {

class SimulatedPhysicsWorld;
class Unit;
struct Actor;
struct MoverTemplate;

// A unit resource's mover record.
struct MoverDescription {
    u32 name = 0; // IdString32
    f32 height = 0.0f;
    f32 radius = 0.0f;
    u32 collision_filter = 0; // IdString32
    f32 slope_cosine = 0.0f;  // of the steepest walkable slope
    u32 actor_contact_event = 0xffffffffu;
    u32 mover_contact_event = 0xffffffffu;

    // The six settings words: height, radius, filter name, slope cosine, the two event ids.
    static MoverDescription from_template(const MoverTemplate &stored);
};

// What a record of the touched geometry names: its kind (TOUCHED_NONE for nothing), origin and object word.
struct TouchedRecordName {
    u32 kind = TOUCHED_NONE;
    PxVec3 origin;
    u64 object = 0;
};

struct MoverMoveResult {
    bool sides = false;
    bool up = false;
    bool down = false;
    bool standing = false; // ended on walkable ground
    PxVec3 position;
    TouchedRecordName ground;
};

// One hit or overlap met during an operation, in the order met.
struct MoverContact {
    static constexpr u32 SHAPE = 1;
    static constexpr u32 MOVER = 3;

    u32 kind = SHAPE;
    PxVec3 point;
    PxVec3 normal;
    PxVec3 direction; // (0, 0, 0) for an overlap
    f32 length = 0.0f;
    u64 object = 0; // the shape, or the other mover's index among the operation's obstacles
};

struct MoverFit {
    bool fits = false;
    Vector3 position = {0, 0, 0};
};

struct MoverSeparation {
    bool separated = false; // the mover overlapped something where it is
    bool resolved = false;  // and the overlap could be removed within the margin
    Vector3 displacement = {0, 0, 0};
    Vector3 position = {0, 0, 0};
    PhysicsHandle actor; // of the shape met first; null when that was no shape
};

class Mover {
public:
    static constexpr u32 TAG = 0xc0fe81e1u;
    static constexpr f32 CONTACT_OFFSET = 0.001f;
    // Event payload sizes.
    static constexpr u32 ACTOR_CONTACT_SIZE = 72;
    static constexpr u32 MOVER_CONTACT_SIZE = 32;

    Mover(SimulatedPhysicsWorld &world, const MoverDescription &description, const Vector3 &position, Unit *unit);
    Mover(const Mover &) = delete;
    Mover &operator=(const Mover &) = delete;

    void move(const Vector3 &displacement, f32 dt);
    MoverFit fits_at(const Vector3 &position, f32 margin);
    // The mover stays where it is; the caller applies the answer.
    MoverSeparation separate(f32 margin);
    // Stores the filter and drops both caches.
    void set_collision_filter(const CollisionFilter &filter);
    const CollisionFilter &collision_filter() const { return m_filter; }
    f32 max_slope_angle() const;
    // A change of the cosine below 1e-4 is ignored.
    void set_max_slope_angle(f32 radians);
    f32 radius() const { return m_radius + m_contact_offset; }
    // The capsule's own radius and the skin around it, and the up axis it stands along.
    f32 capsule_radius() const { return m_radius; }
    f32 contact_offset() const { return m_contact_offset; }
    Vector3 up() const { return {m_up.x, m_up.y, m_up.z}; }
    f32 cylinder_height() const { return m_cylinder_height; }
    Vector3 position() const { return {m_position.x, m_position.y, m_position.z}; }
    // Also drops the pending push.
    void set_position(const Vector3 &position);
    Unit *unit() const { return m_unit; }
    bool collides_sides() const { return m_last.sides; }
    bool collides_up() const { return m_last.up; }
    bool collides_down() const { return m_last.down; }
    bool standing() const { return m_standing; }
    u32 standing_frames() const { return m_standing_frames; }
    u32 flying_frames() const { return m_flying_frames; }
    // The actor the last move ended on, or null when none or it is gone.
    Actor *actor_colliding_down() const;
    Vector3 pending_push() const { return {m_push.x, m_push.y, m_push.z}; }
    u32 actor_contact_event() const { return m_actor_contact_event; }
    u32 mover_contact_event() const { return m_mover_contact_event; }
    // The capsule's centre.
    PxVec3 centre() const { return m_position + m_up * (m_radius + m_contact_offset + m_cylinder_height * 0.5f); }
    const TouchedGeometryCache &move_cache() const { return m_move_cache; }

    // For the pool.
    u32 tag = TAG; // 0 once released
    u32 unique_id = PhysicsHandle::NO_ID;
    Mover *next_free = nullptr;
    // Frees the storage of both caches.
    void release_caches();

private:
    friend void separate_movers(Mover *const *movers, u32 count, f32 dt);

    struct Recovery {
        PxVec3 start, end;
        bool overlapped = false;
        bool still_overlapping = true;
        u32 contact_kind = 0;
        u64 object = 0;
    };
    struct Pass {
        u32 hits = 0;
        PxVec3 normal;
        TouchedRecordName record;
        PxVec3 end;
    };
    struct Obstacles {
        const MoverObstacle *capsules = nullptr;
        u32 count = 0;
    };

    void set_up_query(TouchedGeometryCache &cache);
    PxVec3 centre_of(const PxVec3 &foot) const;
    PxVec3 foot_of(const PxVec3 &centre) const;
    bool refresh(TouchedGeometryCache &cache, const PxVec3 &centre, const PxVec3 &displacement, bool force,
                 const Obstacles &obstacles);
    Recovery recover_from_overlap(const PxVec3 &foot, f32 max_distance, TouchedGeometryCache &cache,
                                  const Obstacles &obstacles, Array<MoverContact> *contacts);
    MoverMoveResult move_mover(const PxVec3 &foot, const PxVec3 &displacement, const Obstacles &obstacles,
                               Array<MoverContact> &contacts);
    Pass mover_pass(const PxVec3 &centre, const PxVec3 &displacement, bool slide, u32 &remembered,
                    const Obstacles &obstacles, Array<MoverContact> &contacts);
    PhysicsHandle actor_handle_of_shape(u64 shape) const;
    void post_contact_events(const Array<MoverContact> &contacts, const Mover *const *others);

    SimulatedPhysicsWorld *m_world;
    PxVec3 m_up = {0, 0, 1};
    f32 m_slope_cosine;
    f32 m_contact_offset = CONTACT_OFFSET;
    f32 m_radius;
    f32 m_cylinder_height;
    PxFilterData m_query_filter;
    QueryFilterParameters m_query;
    Unit *m_unit;
    CollisionFilter m_filter;
    TouchedGeometryCache m_move_cache;
    TouchedGeometryCache m_fit_cache;
    u32 m_remembered_triangles[4] = {0, 0, 0, 0}; // up, side, down, steep re-pass
    u32 m_actor_contact_event;
    u32 m_mover_contact_event;
    PxVec3 m_position;
    PxVec3 m_push = {0, 0, 0};
    MoverMoveResult m_last;
    bool m_standing = false;
    u32 m_standing_frames = 0;
    u32 m_flying_frames = 0;
    PhysicsHandle m_ground;
};

// Pushes overlapping movers apart: each pair whose filters meet gets half of min(4 dt, depth) each way across
// the up axis, added to their next moves.
void separate_movers(Mover *const *movers, u32 count, f32 dt);

} // namespace ironfern
