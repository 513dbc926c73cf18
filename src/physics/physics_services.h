// What plug-ins read of an actor's collision shapes (the ten physics services of the engine API's unit table, slots
// 13 to 22), the ray test against one actor's shapes that the C API's terrain material query uses, and
// pose_to_matrix, the library pose as an engine matrix. A service takes an actor and a 0-based index into its
// shape list; an index past the list, a null actor or a shape of another kind answers false (or 0) and writes
// nothing. Pointers in ShapeMeshData stay valid while the shape's mesh lives. Main thread.
#pragma once

#include "foundation/math_types.h"

#include <cstddef>

namespace ironfern {

struct Actor;
struct PxTransform;

// Row-vector matrix of a library pose: rows 0-2 the rotated axes (a quaternion that is not of unit length is
// normalised; a zero one gives the identity), row 3 the position.
Matrix4x4 pose_to_matrix(const PxTransform &pose);

struct SphereShapeRecord {
    Matrix4x4 world;
    f32 radius;
};
struct CapsuleShapeRecord {
    Matrix4x4 world;
    f32 radius;
    f32 half_height;
};
struct BoxShapeRecord {
    Matrix4x4 world;
    f32 half_extents[3];
};
// transform maps the stored (unscaled) vertices to the world: vertex * mesh scale * shape world matrix. Packed to
// 4 bytes: plug-ins read 92 bytes.
#pragma pack(push, 4)
struct ShapeMeshData {
    const void *indices;
    u32 primitive_count; // triangles, or hull polygons
    u32 index_size;      // 1 for hulls (byte indices), 2 or 4 for triangle meshes
    const void *vertices;
    u32 vertex_stride;
    Matrix4x4 transform;
};
#pragma pack(pop)
struct HeightFieldShapeRecord {
    u32 rows;
    u32 columns;
    f32 row_scale;
    f32 column_scale;
};

static_assert(sizeof(SphereShapeRecord) == 68 && offsetof(SphereShapeRecord, radius) == 64);
static_assert(sizeof(CapsuleShapeRecord) == 72 && offsetof(CapsuleShapeRecord, half_height) == 68);
static_assert(sizeof(BoxShapeRecord) == 76 && offsetof(BoxShapeRecord, half_extents) == 64);
static_assert(sizeof(ShapeMeshData) == 92);
static_assert(offsetof(ShapeMeshData, primitive_count) == 8 && offsetof(ShapeMeshData, index_size) == 12 &&
              offsetof(ShapeMeshData, vertices) == 16 && offsetof(ShapeMeshData, vertex_stride) == 24 &&
              offsetof(ShapeMeshData, transform) == 28);
static_assert(sizeof(HeightFieldShapeRecord) == 16 && offsetof(HeightFieldShapeRecord, column_scale) == 12);

// The library's geometry type of the shape (0 sphere, 1 plane, 2 capsule, 3 box, 4 convex mesh, 5 triangle mesh,
// 6 height field); 0 past the list.
int shape_geometry_type(const Actor *actor, u32 shape);
int sphere_shape(const Actor *actor, u32 shape, SphereShapeRecord *out);
int capsule_shape(const Actor *actor, u32 shape, CapsuleShapeRecord *out);
int box_shape(const Actor *actor, u32 shape, BoxShapeRecord *out);
int triangle_mesh_shape(const Actor *actor, u32 shape, ShapeMeshData *out);
int convex_mesh_shape(const Actor *actor, u32 shape, ShapeMeshData *out);
u32 convex_polygon_vertex_count(const Actor *actor, u32 shape, u32 polygon);
u32 convex_polygon_index_base(const Actor *actor, u32 shape, u32 polygon);
int height_field_shape(const Actor *actor, u32 shape, HeightFieldShapeRecord *out);
// The world position of the field's sample point at fractional row and column.
int height_field_point(const Actor *actor, u32 shape, f32 row, f32 column, Vector3 *out);

struct ActorRaycastResult {
    bool hit = false;
    f32 distance = 0.0f;
    Vector3 normal{0.0f, 0.0f, 0.0f};
    u32 material_index = 0xffffffffu; // of the hit triangle of a triangle mesh or height field
};
// The nearest hit of the ray on the actor's shapes (a tie keeps the earlier shape); without one, out is
// {false, max_distance, 0, 0xffffffff}.
void raycast_actor(const Actor &actor, ActorRaycastResult &out, const Vector3 &origin, const Vector3 &direction,
                   f32 max_distance);

} // namespace ironfern
