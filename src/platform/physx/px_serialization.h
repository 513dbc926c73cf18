// Serialized collections: the layer's own binary format for ready-made objects (materials, convex and triangle
// meshes, height fields, rigid statics and dynamics with their shapes, joints), read into a new PxCollection. Nothing
// of another format is read: bytes without our magic and version, truncated or inconsistent bytes are refused whole
// (null, one eINVALID_PARAMETER report naming the resource, nothing left alive). Little-endian:
//   header   u32 magic 0x43504649 ("IFPC"), u32 version 1, u32 record count, u32 bytes after the header (exact)
//   record   u32 kind, u32 payload bytes, u64 serial id (0: none; else unique in the stream), payload
//   kinds    1 material {f32 static friction, f32 dynamic friction, f32 restitution, u32 friction combine mode,
//              u32 restitution combine mode}
//            2 convex mesh, 3 triangle mesh, 4 height field {the cooked bytes (px_cooked_format.h), whole payload}
//            5 rigid static {pose, u32 shape count, shapes}
//            6 rigid dynamic {pose, u32 actor flags, u32 rigid body flags, f32 mass, vec3 mass-space inertia,
//              pose of the centre of mass, f32 linear damping, f32 angular damping, u32 shape count, shapes}
//            7 joint {u32 joint type (PxJointConcreteType), u64 first actor id, u64 second actor id (0: the world;
//              not both), first frame pose, second frame pose, f32 break force, f32 break torque, u32 constraint
//              flags (eBROKEN not allowed), the type's values}
//   joint    limit {restitution, bounce threshold, stiffness, damping, contact distance}
//            spherical {limit, y angle, z angle, u32 flags}; revolute {limit, lower, upper, drive velocity, drive
//            force limit, u32 flags}; prismatic {limit, lower, upper, u32 flags}; fixed {};
//            distance {minimum, maximum, tolerance, stiffness, damping, u32 flags};
//            D6 {6 x u32 motion, linear limit {limit, value}, twist {limit, lower, upper}, swing {limit, y angle,
//            z angle}, 6 x drive {stiffness, damping, force limit, u32 flags}, drive pose, vec3 linear drive
//            velocity, vec3 angular drive velocity}
//            Values must be what the joint's setters accept; flags only the type's own bits.
//   pose     quaternion x, y, z, w (unit), position x, y, z
//   shape    u64 serial id, u32 geometry type (PxGeometryType), u32 shape flags (PxShapeFlag), local pose,
//            simulation filter data (4 u32), query filter data (4 u32), geometry, u32 material count (1..128),
//            material count x u64 material id
//   geometry sphere {radius}; plane {}; capsule {radius, half height}; box {half extents};
//            convex and triangle mesh {u64 mesh id, vec3 scale, quaternion scale rotation};
//            height field {u64 height field id, height scale, row scale, column scale}
// A reference (material or mesh id) names an object of an earlier record or, failing that, an object of the
// collection of external references; it must be of the kind the reference asks for. Main thread.
#pragma once

#include "platform/physx/px_collection.h"

namespace ironfern {

class PxPhysics;

constexpr PxU32 kPxCollectionMagic = 0x43504649u; // "IFPC"
constexpr PxU32 kPxCollectionVersion = 1;

struct PxCollectionRecordKind {
    enum Enum : PxU32 {
        eMATERIAL = 1,
        eCONVEX_MESH = 2,
        eTRIANGLE_MESH = 3,
        eHEIGHT_FIELD = 4,
        eRIGID_STATIC = 5,
        eRIGID_DYNAMIC = 6,
        eJOINT = 7,
    };
};

// What deserialization makes objects with: the physics object it was created from.
class PxSerializationRegistry {
public:
    PxPhysics &getPhysics() const { return *m_physics; }
    void release();

private:
    friend class PxSerialization;
    explicit PxSerializationRegistry(PxPhysics &physics) : m_physics(&physics) {}
    ~PxSerializationRegistry() = default;
    PxSerializationRegistry(const PxSerializationRegistry &) = delete;
    PxSerializationRegistry &operator=(const PxSerializationRegistry &) = delete;
    PxPhysics *m_physics;
};

class PxSerialization {
public:
    // Null (reported) without memory.
    static PxSerializationRegistry *createSerializationRegistry(PxPhysics &physics);
    // A new collection of the objects of size bytes at data, or null. The objects are owned by the caller
    // (PxCollectionExt::releaseObjects) and do not refer to the bytes afterwards. resource names the data in the
    // report (null: "collection").
    static PxCollection *createCollectionFromBinary(const void *data, PxU32 size, PxSerializationRegistry &registry,
                                                    const PxCollection *external_references = nullptr,
                                                    const char *resource = nullptr);
};

} // namespace ironfern
