// Writes serialized physics collections, the object streams that unit physics data carry, for tests, fuzz seeds and
// the data tool. An encoder of its own, independent of the reader in src/platform/physx/px_serialization.cpp: the
// layout is restated here. Little-endian throughout:
//   header   u32 magic 0x43504649 ("IFPC"), u32 version 1, u32 record count, u32 bytes after the header
//   record   u32 kind, u32 payload bytes, u64 serial id (0: none), payload
// Records are written in the order they are added; a reference to an id not written before resolves through the
// collection of external references when read. Plain values, any thread.
//   PhysxCollectionWriter w;
//   w.material(1, 0.5f, 0.5f, 0.1f);
//   CollectionActor box; box.dynamic = true; box.shapes.push_back(collection_box_shape(10, {1, 1, 1}, 1));
//   w.actor(7, box);
//   std::vector<u8> bytes = w.bytes();
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

// Record kinds.
enum CollectionRecordKind : u32 {
    COLLECTION_MATERIAL = 1,
    COLLECTION_CONVEX_MESH = 2,
    COLLECTION_TRIANGLE_MESH = 3,
    COLLECTION_HEIGHT_FIELD = 4,
    COLLECTION_RIGID_STATIC = 5,
    COLLECTION_RIGID_DYNAMIC = 6,
    COLLECTION_JOINT = 7,
};

// Geometry kinds of a shape record (the layer's geometry type numbers).
enum CollectionGeometry : u32 {
    COLLECTION_SPHERE = 0,
    COLLECTION_PLANE = 1,
    COLLECTION_CAPSULE = 2,
    COLLECTION_BOX = 3,
    COLLECTION_CONVEX = 4,
    COLLECTION_TRIANGLES = 5,
    COLLECTION_HEIGHTS = 6,
};

// Rotation x, y, z, w then position.
struct CollectionPose {
    f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 position[3] = {0.0f, 0.0f, 0.0f};
};

struct CollectionShape {
    u64 id = 0;
    u32 geometry = COLLECTION_SPHERE;
    // The layer's shape flags: 1 simulation, 2 scene query, 4 trigger, 8 visualisation.
    u32 flags = 1 | 2 | 8;
    CollectionPose local_pose;
    u32 simulation_filter[4] = {};
    u32 query_filter[4] = {};
    // Sphere {radius}; capsule {radius, half height}; box {half extents}; height field {height, row, column scale}.
    f32 values[3] = {};
    // Mesh kinds: the mesh or height field, its scale and scale rotation.
    u64 mesh = 0;
    f32 mesh_scale[3] = {1.0f, 1.0f, 1.0f};
    f32 mesh_rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::vector<u64> materials;
};

struct CollectionActor {
    bool dynamic = false;
    CollectionPose pose;
    // Dynamic actors only.
    u32 actor_flags = 0; // 2 disable gravity, 4 send sleep notifies
    u32 body_flags = 0;  // 1 kinematic, 2 CCD
    f32 mass = 1.0f;
    f32 inertia[3] = {1.0f, 1.0f, 1.0f};
    CollectionPose mass_pose;
    f32 linear_damping = 0.0f;
    f32 angular_damping = 0.05f;
    std::vector<CollectionShape> shapes;
};

// Joint types: 256 spherical, 257 revolute, 258 prismatic, 259 fixed, 260 distance, 261 D6.
struct CollectionJoint {
    u32 type = 259;
    u64 actors[2] = {0, 0}; // 0: the world
    CollectionPose frames[2];
    f32 break_force = 3.4028235e38f;
    f32 break_torque = 3.4028235e38f;
    u32 constraint_flags = 0;
    // The type's values in the reader's order, floats as their bits (collection_bits).
    std::vector<u32> values;
};

u32 collection_bits(f32 value);

CollectionShape collection_sphere_shape(u64 id, f32 radius, u64 material);
CollectionShape collection_box_shape(u64 id, const f32 (&half_extents)[3], u64 material);
CollectionShape collection_mesh_shape(u64 id, u32 geometry, u64 mesh, u64 material);

class PhysxCollectionWriter {
public:
    // Combine modes: 0 average, 1 min, 2 multiply, 3 max.
    void material(u64 id, f32 static_friction, f32 dynamic_friction, f32 restitution, u32 friction_combine = 0,
                  u32 restitution_combine = 0);
    // kind: COLLECTION_CONVEX_MESH, COLLECTION_TRIANGLE_MESH or COLLECTION_HEIGHT_FIELD; cooked in the layer's
    // cooked-mesh format.
    void mesh(u32 kind, u64 id, const std::vector<u8> &cooked);
    void actor(u64 id, const CollectionActor &actor);
    void joint(u64 id, const CollectionJoint &joint);
    // Any record as given, for kinds the others do not write and for hostile inputs.
    void record(u32 kind, u64 id, const std::vector<u8> &payload);

    std::vector<u8> bytes() const;

private:
    u32 m_records = 0;
    std::vector<u8> m_body;
};

} // namespace ironfern::test
