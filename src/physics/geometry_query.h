// The geometry under a character mover: the scene near one capsule gathered into a compact cache (triangles and
// simple shapes stored relative to a local origin, so that the primitive queries see small coordinates), other
// movers added as capsule obstacles, and the two questions asked of it: how far the capsule can travel
// (sweep_capsule) and which overlap at a position is the deepest (find_deepest_overlap).
// The cache's stream is a flat array of u32 words holding records back to back, each a header {u32 kind, Vector3
// origin, u64 object} and a body fixed by the kind (TOUCHED_RECORD_WORDS gives each record's length). The static
// part of the stream is kept while the region stays the same and the world's static actors do not change; the
// dynamic shapes and the obstacles are gathered again on every refresh. Main thread, inside a mover operation.
#pragma once

#include "foundation/array.h"
#include "platform/physx/px_geometry_query.h"

namespace ironfern {

class PxScene;
class PxShape;

enum TouchedKind : u32 {
    TOUCHED_BOX_OBSTACLE = 0, // never produced
    TOUCHED_MOVER = 1,        // segment start, segment end, radius: world coordinates
    TOUCHED_TRIANGLES = 2,    // u32 count, u32 first triangle
    TOUCHED_BOX = 3,          // centre, half extents, rotation (x, y, z, w)
    TOUCHED_SPHERE = 4,       // centre, radius
    TOUCHED_CAPSULE = 5,      // segment start, segment end, radius
    TOUCHED_NONE = 6,
    TOUCHED_KIND_COUNT = 6,
};

// Header words: kind, origin (3), object (2).
inline constexpr u32 TOUCHED_HEADER_WORDS = 6;
inline constexpr u32 TOUCHED_RECORD_WORDS[TOUCHED_KIND_COUNT] = {TOUCHED_HEADER_WORDS + 10, TOUCHED_HEADER_WORDS + 7,
                                                                 TOUCHED_HEADER_WORDS + 2,  TOUCHED_HEADER_WORDS + 10,
                                                                 TOUCHED_HEADER_WORDS + 4,  TOUCHED_HEADER_WORDS + 7};

// Reads of a record's header.
u32 touched_kind(const u32 *record);
PxVec3 touched_origin(const u32 *record);
u64 touched_object(const u32 *record);
// The body's i-th word as a float.
f32 touched_float(const u32 *record, u32 i);

struct TouchedGeometryCache {
    explicit TouchedGeometryCache(Allocator &allocator) : triangles(allocator), stream(allocator) {}

    static constexpr PxBounds3 EMPTY_BOUNDS = {{3.4028235e38f, 3.4028235e38f, 3.4028235e38f},
                                               {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f}};

    PxBounds3 bounds = EMPTY_BOUNDS;
    Array<PxTriangle> triangles;
    Array<u32> stream;
    u32 static_stream_length = 0;
    u32 static_triangle_count = 0;
    // The world's static-change count when the cache was last validated.
    u32 world_stamp = 0;
};

// Another mover as an obstacle; world coordinates.
struct MoverObstacle {
    PxVec3 start;
    PxVec3 end;
    f32 radius;
};

// How a mover's gathers choose shapes. The pre-filter (may be null) answers false for a shape to leave out.
struct QueryFilterParameters {
    const PxFilterData *filter_data = nullptr;
    PxQueryFilterCallback *filter_callback = nullptr; // always null: the pre-filter below does the engine's test
    bool (*pre_filter)(void *user_data, const PxShape *shape) = nullptr;
    void *pre_filter_user_data = nullptr;
    u16 flags = PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC | PxQueryFlag::ePREFILTER;
};

// The answer of a sweep (distance travelled) or of an overlap (depth). record points into the cache's stream and
// is only good until the stream changes.
struct SweepContact {
    PxVec3 point;
    PxVec3 normal;
    f32 distance = 0.0f;
    const u32 *record = nullptr;
};

// The per-kind functions of the two walks: sweeping the capsule (posed relative to the record's origin) against
// a record, and measuring its penetration into one. An empty entry skips records of that kind.
struct CapsuleSweepTable {
    using Sweep = bool (*)(const TouchedGeometryCache &cache, const u32 *record, const PxCapsuleGeometry &capsule,
                           const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit,
                           u32 &remembered_triangle);
    // point: relative to the record's origin.
    using Penetration = bool (*)(const TouchedGeometryCache &cache, const u32 *record, const PxCapsuleGeometry &capsule,
                                 const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point);
    Sweep sweep[TOUCHED_KIND_COUNT];
    Penetration penetration[TOUCHED_KIND_COUNT];
};
const CapsuleSweepTable &capsule_sweep_table();

// Empties both arrays (freeing their storage), empties the bounds and zeroes the static lengths; the stamp stays.
void reset_touched_geometry(TouchedGeometryCache &cache);

// The box around the capsule at its start centre and at the start centre plus displacement.
PxBounds3 swept_bounds(f32 radius_plus_offset, f32 cylinder_height, const PxVec3 &up, const PxVec3 &start_centre,
                       const PxVec3 &displacement);
// The same box with every half extent multiplied by 1.5.
PxBounds3 enlarged_bounds(const PxBounds3 &bounds);

// Appends a record (and triangles) for every shape of the scene the filter admits that overlaps bounds; flags
// replace the parameters' flags. At most 100 shapes are seen.
void gather_touched_geometry(const PxScene &scene, const PxBounds3 &bounds, const QueryFilterParameters &parameters,
                             u16 flags, TouchedGeometryCache &cache);

// Makes the cache cover query_bounds (gathering the static shapes over enlarged_bounds when it does not) and, when
// the region changed or refresh is set, gathers the dynamic shapes and the obstacles again. True when the stream
// was rebuilt.
bool update_touched_geometry(TouchedGeometryCache &cache, const PxBounds3 &query_bounds, const PxBounds3 &enlarged,
                             bool refresh, const PxScene &scene, const QueryFilterParameters &parameters,
                             const MoverObstacle *obstacles, u32 obstacle_count);

// Sweeps the capsule (radius, cylinder height, axis along up, at centre) along the unit direction up to
// contact.distance; true with the nearest hit in contact (world point). A hit at distance exactly 0 is ignored.
bool sweep_capsule(const TouchedGeometryCache &cache, f32 radius, f32 cylinder_height, const PxVec3 &up,
                   const PxVec3 &centre, const PxVec3 &direction, SweepContact &contact, u32 &remembered_triangle);

// True with the record the capsule penetrates deepest (the first of equal depths): depth in distance, the normal
// the capsule must move along to leave it, a world point.
bool find_deepest_overlap(const TouchedGeometryCache &cache, f32 radius, f32 cylinder_height, const PxVec3 &up,
                          const PxVec3 &centre, SweepContact &contact);


// The rotation carrying +x onto the unit vector by the shortest arc.
PxQuat rotation_from_x(const PxVec3 &to);

} // namespace ironfern
