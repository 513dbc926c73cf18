// The records of a physics world's scene queries (PhysicsWorld::raycast_closest .. sweep): what scripts and
// plug-ins ask and what they get back. Results never carry library pointers: every actor is a PhysicsHandle, null
// for a hit shape that belongs to no engine actor. A query with a callback still runs at once, but writes into a
// pending copy of the caller's record that the world hands to the callback in its next dispatch_query_callbacks;
// the caller's record stays untouched. Main thread.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "physics/physics_handle.h"

namespace ironfern {

class PhysicsWorld;

// The caller's filter. types: 1 static bodies only, 2 dynamic bodies only, anything else both. flags bit 0: rays hit
// both sides of mesh triangles. A shape is met when its filter shares a bit with is (in its collides_with word) or
// with collides_with (in its is word).
struct QueryFilter {
    static constexpr u32 STATIC_ONLY = 1;
    static constexpr u32 DYNAMIC_ONLY = 2;
    static constexpr u16 BOTH_SIDES = 1;
    static constexpr u64 EVERY_TYPE = 0x3fffffffffffffffull;

    u32 types = 0;
    u16 flags = 0;
    u64 is = 0;
    u64 collides_with = EVERY_TYPE;
};

// direction need not be of unit length (the world normalises it); a ray with a zero or non-finite direction, a
// non-finite origin or a negative length hits nothing.
struct Ray {
    Vector3 origin{0.0f, 0.0f, 0.0f};
    Vector3 direction{0.0f, 0.0f, 1.0f};
    f32 length = 3.4028235e38f;
};

struct PhysicsHit {
    Vector3 position{0.0f, 0.0f, 0.0f};
    Vector3 normal{0.0f, 0.0f, 0.0f};
    f32 distance = 0.0f;
    PhysicsHandle actor;
};

struct RaycastResult {
    using Callback = void (*)(PhysicsWorld *, RaycastResult *);
    static constexpr u32 ANY = 0;
    static constexpr u32 CLOSEST = 1;
    static constexpr u32 ALL = 2;

    explicit RaycastResult(Allocator &allocator) : hits(allocator) {}
    // Everything, the hits included (into this record's own array).
    void assign(const RaycastResult &other);

    u64 user = 0;
    Callback callback = nullptr;
    u32 mode = CLOSEST;
    bool hit = false;
    PhysicsHit closest;
    Array<PhysicsHit> hits;
};

// size: a sphere's radius is its largest component; boxes take it as half extents; a capsule stands along the
// pose's y axis with radius max(size.x, size.z) and half height size.y - radius (centre to the end of a cap).
struct OverlapShape {
    static constexpr u32 SPHERE = 0;
    static constexpr u32 AXIS_ALIGNED_BOX = 1;
    static constexpr u32 ORIENTED_BOX = 2;
    static constexpr u32 CAPSULE = 3;

    u32 kind = SPHERE;
    Matrix4x4 pose = Matrix4x4::identity();
    Vector3 size{1.0f, 1.0f, 1.0f};
};

struct OverlapResult {
    using Callback = void (*)(PhysicsWorld *, OverlapResult *);

    explicit OverlapResult(Allocator &allocator) : actors(allocator) {}
    void assign(const OverlapResult &other);

    u64 user = 0;
    Callback callback = nullptr;
    bool hit = false;
    PhysicsHandle first;
    Array<PhysicsHandle> actors;
};

// A sphere (radius at start), a capsule (radius and half_length from the centre to the end of a cap, its axis along
// capsule_rotation's x, at start) or a box (half_extents at box_pose, start unused) moved along direction for
// distance.
struct SweepDescription {
    static constexpr u32 SPHERE = 1;
    static constexpr u32 CAPSULE = 2;
    static constexpr u32 BOX = 3;
    static constexpr u32 INITIAL_OVERLAPS = 1; // flags: shapes overlapped at the start are hits at distance 0

    u32 kind = SPHERE;
    Vector3 start{0.0f, 0.0f, 0.0f};
    Vector3 direction{0.0f, 0.0f, 1.0f};
    f32 distance = 0.0f;
    bool all_hits = false;
    u32 flags = 0;
    f32 radius = 0.0f;
    Quaternion capsule_rotation = Quaternion::identity();
    f32 half_length = 0.0f;
    Vector3 half_extents{0.0f, 0.0f, 0.0f};
    Matrix4x4 box_pose = Matrix4x4::identity();
};

struct SweepResult {
    explicit SweepResult(Allocator &allocator) : hits(allocator) {}

    u32 user = 0; // left alone
    bool hit = false;
    Array<PhysicsHit> hits;
};

// Made {null, 0xffffffff} by the caller and passed to each of its ray casts: it is reset whenever an actor has been
// removed from the world since.
struct RaycastCache {
    void *pointer = nullptr;
    u32 stamp = 0xffffffffu;
};

// A query waiting for its callback, from the world's allocator. Both halves are always there; the unused one keeps
// its defaults.
struct PendingQuery {
    static constexpr u32 RAYCAST = 0;
    static constexpr u32 OVERLAP = 1;

    explicit PendingQuery(Allocator &allocator) : raycast(allocator), overlap(allocator) {}

    u32 kind = RAYCAST;
    Ray ray;
    RaycastResult raycast;
    OverlapShape shape;
    OverlapResult overlap;
    bool drawn = true; // a query refused for its inputs is answered but not drawn
};

} // namespace ironfern
