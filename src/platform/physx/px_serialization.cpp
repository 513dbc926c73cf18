/*
 * Rebuilds a collection of physics objects from a binary block, releasing what was made if any
 * part of the block is refused. createCollectionFromBinary() hands a new collection to a
 * CollectionReader, which checks the header, then gives each record its own cursor and passes it
 * to the method for its kind. Ids in a record are looked up at once, first in the growing
 * collection and then in the caller's external one, so materials and meshes must come before the
 * actors that use them, and actors before their joints. The first failure stores its reason in the
 * reader and false travels back to the entry point, which reports it.
 */
#include "platform/physx/px_serialization.h"

#include "platform/physx/px_actor.h"
#include "platform/physx/px_joint.h"
#include "platform/physx/px_physics.h"
#include "platform/physx/px_report_internal.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace ironfern {

namespace {

// Four 32-bit words: magic, version, record count and the number of bytes after the header. It
// must stay equal to the size of the array read() copies them into.
constexpr PxU32 kCollectionHeaderSize = 16;
// Kind and payload size, 4 bytes each, then an 8-byte id. The payload size does not include these
// 16 bytes.
constexpr PxU32 kCollectionRecordHeaderSize = 16;
// Also the length of the pointer array in shape(), so the count is checked against it before
// anything is stored there.
constexpr PxU32 kMaxShapeMaterials = 128;
// The smallest shape: id, type, flags, pose, two filters, a plane's empty geometry, a count and one material.
constexpr PxU32 kMinShapeSize = 8 + 4 + 4 + 28 + 16 + 16 + 4 + 8;
// Flag words are read as 32 bits but cast to PxU8 when applied. A bit outside these masks refuses
// the data, so the cast never drops one: body flags of 0x10 fail against 0x0f instead of turning
// into 0.
constexpr PxU32 kKnownShapeFlags = 0x1f;
constexpr PxU32 kKnownActorFlags = 0x0f;
constexpr PxU32 kKnownBodyFlags = 0x0f;

// Bounded little-endian reads over the bytes of one record.
struct CollectionCursor {
    // The next unread byte. It never passes end, since bytes() checks the room first and read()
    // cuts each record to its payload.
    const PxU8 *at;
    const PxU8 *end;

    PxU64 left() const { return PxU64(end - at); }
    bool bytes(void *out, PxU32 count)
    {
        // A read that does not fit fails without moving the cursor or touching the output.
        if (left() < count)
            return false;
        // Copied instead of read through a cast pointer, because a value may start at any
        // alignment within the block.
        std::memcpy(out, at, count);
        at += count;
        return true;
    }
    bool word(PxU32 &out) { return bytes(&out, 4); }
    bool id(PxU64 &out) { return bytes(&out, 8); }
    // NaN and infinity are refused here, so the range checks further on can use plain comparisons;
    // a NaN would pass a test such as value < 0. The output has already been overwritten when this
    // returns false.
    bool real(PxReal &out) { return bytes(&out, 4) && std::isfinite(out); }
    bool vec3(PxVec3 &out) { return real(out.x) && real(out.y) && real(out.z); }
    // A rotation that is not of unit length is refused, not normalized.
    bool quat(PxQuat &out) { return real(out.x) && real(out.y) && real(out.z) && real(out.w) && out.isUnit(); }
    // The rotation comes first in the data, then the position: 16 + 12 = 28 bytes.
    bool pose(PxTransform &out) { return quat(out.q) && vec3(out.p); }
    bool filter(PxFilterData &out) { return word(out.word0) && word(out.word1) && word(out.word2) && word(out.word3); }
};

// Reads one block into one collection. It does not undo finished records when a later one fails;
// the caller releases whatever the collection lists by then. For that to work, each method must
// either list the object it made or release it before returning false.
class CollectionReader {
public:
    CollectionReader(PxPhysics &physics, PxCollection &collection, const PxCollection *external)
        : m_physics(physics), m_collection(collection), m_external(external)
    {}

    // False with what() telling why.
    bool read(const PxU8 *data, PxU32 size);
    const char *what() const { return m_what; }

private:
    // Returns false so that callers can write return fail(...) or put it at the end of an ||
    // chain. The pointer is stored, not the text, so messages must outlive the reader; string
    // literals do.
    bool fail(const char *what)
    {
        m_what = what;
        return false;
    }
    // Null when the id is unknown and also when it belongs to an object of another type. The
    // collection being read wins over the external one, and a wrong type found there does not lead
    // to a second lookup.
    template <class T> T *resolve(PxU64 id) const
    {
        PxBase *object = m_collection.find(id);
        if (!object && m_external)
            object = m_external->find(id);
        return object ? object->is<T>() : nullptr;
    }
    // Lists a new object under its id; false (the object left to the caller, unlisted) when the id is taken or
    // there is no memory for it.
    bool keep(PxBase &object, PxU64 id)
    {
        // read() has already checked a record's own id, but shapes are listed while their actor's
        // record is still being read. A shape using its actor's id is therefore caught here, when
        // the actor itself is listed.
        if (id != PX_SERIAL_OBJECT_ID_INVALID && m_collection.find(id))
            return fail("two objects with one serial id");
        // The growth of the count is what shows that add() really listed the object.
        const PxU32 before = m_collection.getNbObjects();
        m_collection.add(object);
        if (m_collection.getNbObjects() != before + 1)
            return fail("no memory");
        // An object without a valid id is still listed, but no later record can refer to it.
        if (id != PX_SERIAL_OBJECT_ID_INVALID)
            m_collection.addId(object, id);
        return true;
    }
    bool material(CollectionCursor &in, PxU64 id);
    bool mesh(PxU32 kind, CollectionCursor &in, PxU64 id);
    bool actor(PxU32 kind, CollectionCursor &in, PxU64 id);
    bool body(PxRigidDynamic &body, CollectionCursor &in, PxReal &out_mass, PxVec3 &out_inertia,
              PxTransform &out_mass_pose);
    bool shape(PxRigidActor &actor, CollectionCursor &in);
    bool geometry(PxU32 type, CollectionCursor &in, PxGeometryHolder &out);
    bool joint(CollectionCursor &in, PxU64 id);
    // The kind's own values; false (with what()) for values out of range.
    bool joint_values(PxJoint &joint, CollectionCursor &in);

    PxPhysics &m_physics;
    PxCollection &m_collection;
    // May be null, and is only searched: the objects in it are neither changed nor released here.
    const PxCollection *m_external;
    const char *m_what = "";
};

// Checks the header against the real size before trusting any count in it, then walks the records.
// The block must be used up exactly, both within each record and as a whole.
bool CollectionReader::read(const PxU8 *data, PxU32 size)
{
    PxU32 header[4];
    if (!data || size < kCollectionHeaderSize)
        return fail("shorter than a header");
    std::memcpy(header, data, sizeof(header));
    if (header[0] != kPxCollectionMagic)
        return fail("not a serialized collection of this engine");
    if (header[1] != kPxCollectionVersion)
        return fail("unknown version");
    // The size test above keeps this subtraction from wrapping below zero.
    if (header[3] != size - kCollectionHeaderSize)
        return fail("its size does not match its header (truncated?)");
    // Each record needs at least its 16-byte header, so 40 bytes after the main header allow at
    // most 2 records (40 / 16). This bounds the loop before it starts.
    if (header[2] > header[3] / kCollectionRecordHeaderSize)
        return fail("more records than its bytes can hold");
    CollectionCursor in{data + kCollectionHeaderSize, data + size};
    for (PxU32 r = 0; r < header[2]; ++r) {
        PxU32 kind, payload;
        PxU64 id;
        if (!in.word(kind) || !in.word(payload) || !in.id(id))
            return fail("truncated record header");
        if (payload > in.left())
            return fail("a record runs past the end");
        if (id != PX_SERIAL_OBJECT_ID_INVALID && m_collection.find(id))
            return fail("two objects with one serial id");
        // The record gets a cursor ending at its own payload, so a bad count inside it cannot read
        // into the next record. The outer cursor steps over the payload at once, however much of
        // it the method consumes.
        CollectionCursor record{in.at, in.at + payload};
        in.at += payload;
        bool made = false;
        switch (kind) {
        case PxCollectionRecordKind::eMATERIAL: made = material(record, id); break;
        case PxCollectionRecordKind::eCONVEX_MESH:
        case PxCollectionRecordKind::eTRIANGLE_MESH:
        case PxCollectionRecordKind::eHEIGHT_FIELD: made = mesh(kind, record, id); break;
        case PxCollectionRecordKind::eRIGID_STATIC:
        case PxCollectionRecordKind::eRIGID_DYNAMIC: made = actor(kind, record, id); break;
        case PxCollectionRecordKind::eJOINT: made = joint(record, id); break;
        default: return fail("unknown record kind");
        }
        // The method has already set the reason; another fail() here would overwrite it.
        if (!made)
            return false;
        if (record.left() != 0)
            return fail("a record is longer than its contents");
    }
    if (in.left() != 0)
        return fail("bytes after the last record");
    return true;
}

// Expects 20 bytes: three reals and two combine modes. The values are checked before the material
// is created, so only a failed keep() needs a release.
bool CollectionReader::material(CollectionCursor &in, PxU64 id)
{
    PxReal static_friction, dynamic_friction, restitution;
    PxU32 friction_mode, restitution_mode;
    if (!in.real(static_friction) || !in.real(dynamic_friction) || !in.real(restitution) || !in.word(friction_mode) ||
        !in.word(restitution_mode))
        return fail("bad material record");
    if (static_friction < 0.0f || dynamic_friction < 0.0f || restitution < 0.0f || restitution > 1.0f ||
        friction_mode > PxCombineMode::eMAX || restitution_mode > PxCombineMode::eMAX)
        return fail("material values out of range");
    PxMaterial *made = m_physics.createMaterial(static_friction, dynamic_friction, restitution);
    if (!made)
        return fail("a material could not be made");
    made->setFrictionCombineMode(PxCombineMode::Enum(friction_mode));
    made->setRestitutionCombineMode(PxCombineMode::Enum(restitution_mode));
    if (!keep(*made, id)) {
        made->release();
        return false;
    }
    return true;
}

// Passes the whole payload to the physics object's own mesh loader. read() sends just three kinds
// here, so the last else means a height field.
bool CollectionReader::mesh(PxU32 kind, CollectionCursor &in, PxU64 id)
{
    PxDefaultMemoryInputData stream(in.at, PxU32(in.left()));
    PxBase *made = nullptr;
    if (kind == PxCollectionRecordKind::eCONVEX_MESH)
        made = m_physics.createConvexMesh(stream);
    else if (kind == PxCollectionRecordKind::eTRIANGLE_MESH)
        made = m_physics.createTriangleMesh(stream);
    else
        made = m_physics.createHeightField(stream);
    if (!made)
        return fail("its cooked mesh bytes are refused");
    // The cooked bytes must fill the record: anything after them is not ours.
    if (stream.tell() != stream.getLength()) {
        made->release();
        return fail("a mesh record is longer than its cooked bytes");
    }
    // The stream kept its own position and left the cursor at the start. Moving it to the end
    // tells read() that the record was consumed.
    in.at = in.end;
    if (!keep(*made, id)) {
        made->release();
        return false;
    }
    return true;
}

// Reads the part of an actor record that only dynamic bodies have. Flags and damping are applied
// right away, while mass, inertia and mass pose go back to actor(), which sets them after the
// shapes. Zero mass or inertia is accepted; negative values are not.
bool CollectionReader::body(PxRigidDynamic &body, CollectionCursor &in, PxReal &out_mass, PxVec3 &out_inertia,
                            PxTransform &out_mass_pose)
{
    PxU32 actor_flags, body_flags;
    PxReal linear_damping, angular_damping;
    if (!in.word(actor_flags) || !in.word(body_flags) || !in.real(out_mass) || !in.vec3(out_inertia) ||
        !in.pose(out_mass_pose) || !in.real(linear_damping) || !in.real(angular_damping))
        return fail("bad rigid dynamic record");
    if ((actor_flags & ~kKnownActorFlags) || (body_flags & ~kKnownBodyFlags))
        return fail("unknown actor or body flags");
    if (out_mass < 0.0f || out_inertia.x < 0.0f || out_inertia.y < 0.0f || out_inertia.z < 0.0f ||
        linear_damping < 0.0f || angular_damping < 0.0f)
        return fail("negative mass, inertia or damping");
    body.setActorFlags(PxActorFlags(PxU8(actor_flags)));
    // Kinematic before the shapes: mesh shapes may simulate only on a kinematic body.
    body.setRigidBodyFlags(PxRigidBodyFlags(PxU8(body_flags)));
    body.setLinearDamping(linear_damping);
    body.setAngularDamping(angular_damping);
    return true;
}

namespace {

// The five values that every kind of limit starts with. The caller reads the limit's own values
// next and then calls isValid() on the whole.
bool read_limit(CollectionCursor &in, PxJointLimitParameters &out)
{
    return in.real(out.restitution) && in.real(out.bounceThreshold) && in.real(out.stiffness) && in.real(out.damping) &&
           in.real(out.contactDistance);
}

// Tests the full 32-bit word before narrowing it to 16 bits. With known = 1, the word 0x10001 is
// refused; narrowed first, it would have passed as 1.
bool read_flags(CollectionCursor &in, PxU32 known, PxU16 &out)
{
    PxU32 bits;
    if (!in.word(bits) || (bits & ~known) != 0)
        return false;
    out = static_cast<PxU16>(bits);
    return true;
}

} // namespace

// Reads the part common to all joints, creates the joint by type, then lets joint_values() read
// the rest of the record into it.
bool CollectionReader::joint(CollectionCursor &in, PxU64 id)
{
    PxU32 type;
    PxU64 actor_ids[2];
    PxTransform frames[2];
    PxReal break_force, break_torque;
    PxU16 constraint_flags;
    if (!in.word(type) || !in.id(actor_ids[0]) || !in.id(actor_ids[1]) || !in.pose(frames[0]) || !in.pose(frames[1]) ||
        !in.real(break_force) || !in.real(break_torque) ||
        !read_flags(in,
                    PxConstraintFlag::ePROJECT_TO_ACTOR0 | PxConstraintFlag::ePROJECT_TO_ACTOR1 |
                        PxConstraintFlag::eCOLLISION_ENABLED | PxConstraintFlag::eVISUALIZATION,
                    constraint_flags))
        return fail("bad joint record");
    PxRigidActor *actors[2] = {nullptr, nullptr};
    // An invalid id is allowed and leaves that side null. Any other id must resolve to a rigid
    // actor, so a missing actor is not silently turned into a null one.
    for (int i = 0; i < 2; ++i)
        if (actor_ids[i] != PX_SERIAL_OBJECT_ID_INVALID && !(actors[i] = resolve<PxRigidActor>(actor_ids[i])))
            return fail("a joint names an actor that is not there");
    PxJoint *made = nullptr;
    switch (type) {
    case PxJointConcreteType::eSPHERICAL:
        made = PxSphericalJointCreate(m_physics, actors[0], frames[0], actors[1], frames[1]);
        break;
    case PxJointConcreteType::eREVOLUTE:
        made = PxRevoluteJointCreate(m_physics, actors[0], frames[0], actors[1], frames[1]);
        break;
    case PxJointConcreteType::ePRISMATIC:
        made = PxPrismaticJointCreate(m_physics, actors[0], frames[0], actors[1], frames[1]);
        break;
    case PxJointConcreteType::eFIXED:
        made = PxFixedJointCreate(m_physics, actors[0], frames[0], actors[1], frames[1]);
        break;
    case PxJointConcreteType::eDISTANCE:
        made = PxDistanceJointCreate(m_physics, actors[0], frames[0], actors[1], frames[1]);
        break;
    case PxJointConcreteType::eD6: made = PxD6JointCreate(m_physics, actors[0], frames[0], actors[1], frames[1]); break;
    default: return fail("unknown joint type");
    }
    if (!made)
        return fail("a joint could not be made");
    made->setBreakForce(break_force, break_torque);
    made->setConstraintFlags(PxConstraintFlags(constraint_flags));
    // The order matters: a joint is listed only once its values are accepted, so releasing it here
    // leaves no entry for it in the collection.
    if (!joint_values(*made, in) || !keep(*made, id)) {
        made->release();
        return false;
    }
    return true;
}

// The branch follows the type of the joint just created, and the order of reads in it is the
// record's layout. Each branch reads and checks everything before its first setter. A fixed joint
// matches no branch and has no values, so any bytes left in its record make read() refuse it.
bool CollectionReader::joint_values(PxJoint &joint, CollectionCursor &in)
{
    PxU16 flags = 0;
    if (PxSphericalJoint *j = joint.is<PxSphericalJoint>()) {
        // The zeros are placeholders; the reads below overwrite them before isValid() looks at the
        // limit.
        PxJointLimitCone cone(0.0f, 0.0f);
        if (!read_limit(in, cone) || !in.real(cone.yAngle) || !in.real(cone.zAngle) ||
            !read_flags(in, PxSphericalJointFlag::eLIMIT_ENABLED, flags) || !cone.isValid())
            return fail("bad spherical joint values");
        j->setLimitCone(cone);
        j->setSphericalJointFlags(PxSphericalJointFlags(flags));
    } else if (PxRevoluteJoint *j = joint.is<PxRevoluteJoint>()) {
        PxJointAngularLimitPair limit(0.0f, 0.0f);
        PxReal velocity, force_limit;
        if (!read_limit(in, limit) || !in.real(limit.lower) || !in.real(limit.upper) || !in.real(velocity) ||
            !in.real(force_limit) ||
            !read_flags(in,
                        PxRevoluteJointFlag::eLIMIT_ENABLED | PxRevoluteJointFlag::eDRIVE_ENABLED |
                            PxRevoluteJointFlag::eDRIVE_FREESPIN,
                        flags) ||
            !limit.isValid() || force_limit < 0.0f)
            return fail("bad revolute joint values");
        j->setLimit(limit);
        j->setDriveVelocity(velocity);
        j->setDriveForceLimit(force_limit);
        j->setRevoluteJointFlags(PxRevoluteJointFlags(flags));
    } else if (PxPrismaticJoint *j = joint.is<PxPrismaticJoint>()) {
        PxJointLinearLimitPair limit(0.0f, 0.0f);
        if (!read_limit(in, limit) || !in.real(limit.lower) || !in.real(limit.upper) ||
            !read_flags(in, PxPrismaticJointFlag::eLIMIT_ENABLED, flags) || !limit.isValid())
            return fail("bad prismatic joint values");
        j->setLimit(limit);
        j->setPrismaticJointFlags(PxPrismaticJointFlags(flags));
    } else if (PxDistanceJoint *j = joint.is<PxDistanceJoint>()) {
        PxReal v[5]; // minimum, maximum, tolerance, stiffness, damping
        for (PxReal &value : v)
            if (!in.real(value) || value < 0.0f)
                return fail("bad distance joint values");
        if (!read_flags(in,
                        PxDistanceJointFlag::eMAX_DISTANCE_ENABLED | PxDistanceJointFlag::eMIN_DISTANCE_ENABLED |
                            PxDistanceJointFlag::eSPRING_ENABLED,
                        flags))
            return fail("bad distance joint flags");
        j->setMinDistance(v[0]);
        j->setMaxDistance(v[1]);
        j->setTolerance(v[2]);
        j->setStiffness(v[3]);
        j->setDamping(v[4]);
        j->setDistanceJointFlags(PxDistanceJointFlags(flags));
    } else if (PxD6Joint *j = joint.is<PxD6Joint>()) {
        // One word per axis, checked against the highest motion before being cast to the enum
        // further down.
        PxU32 motions[PxD6Axis::eCOUNT];
        for (PxU32 &m : motions)
            if (!in.word(m) || m > PxD6Motion::eFREE)
                return fail("bad D6 joint motion");
        PxJointLinearLimit linear(0.0f);
        PxJointAngularLimitPair twist(0.0f, 0.0f);
        PxJointLimitCone swing(0.0f, 0.0f);
        // Three limits in a row, each made of the five common values and then its own: one for
        // linear, two for twist, two for swing.
        if (!read_limit(in, linear) || !in.real(linear.value) || !linear.isValid() || !read_limit(in, twist) ||
            !in.real(twist.lower) || !in.real(twist.upper) || !twist.isValid() || !read_limit(in, swing) ||
            !in.real(swing.yAngle) || !in.real(swing.zAngle) || !swing.isValid())
            return fail("bad D6 joint limits");
        PxD6JointDrive drives[PxD6Drive::eCOUNT];
        for (PxD6JointDrive &d : drives) {
            PxU16 drive_flags = 0;
            if (!in.real(d.stiffness) || !in.real(d.damping) || !in.real(d.forceLimit) ||
                !read_flags(in, PxD6JointDriveFlag::eACCELERATION, drive_flags) || !d.isValid())
                return fail("bad D6 joint drive");
            d.flags = PxD6JointDriveFlags(drive_flags);
        }
        PxTransform drive_pose;
        PxVec3 linear_velocity, angular_velocity;
        if (!in.pose(drive_pose) || !in.vec3(linear_velocity) || !in.vec3(angular_velocity))
            return fail("bad D6 joint drive target");
        // Reached only when the whole D6 layout has been read and accepted.
        for (PxU32 a = 0; a < PxD6Axis::eCOUNT; ++a)
            j->setMotion(PxD6Axis::Enum(a), PxD6Motion::Enum(motions[a]));
        j->setLinearLimit(linear);
        j->setTwistLimit(twist);
        j->setSwingLimit(swing);
        for (PxU32 d = 0; d < PxD6Drive::eCOUNT; ++d)
            j->setDrive(PxD6Drive::Enum(d), drives[d]);
        j->setDrivePosition(drive_pose);
        j->setDriveVelocity(linear_velocity, angular_velocity);
    }
    return true;
}

// Reads the pose, the body values if dynamic, a shape count and the shapes. The actor is created
// early because shapes are made on it, so each later failure must come through the cleanup at the
// end instead of returning directly.
bool CollectionReader::actor(PxU32 kind, CollectionCursor &in, PxU64 id)
{
    PxTransform pose;
    if (!in.pose(pose))
        return fail("bad actor pose");
    const bool dynamic = kind == PxCollectionRecordKind::eRIGID_DYNAMIC;
    PxRigidActor *made = dynamic ? static_cast<PxRigidActor *>(m_physics.createRigidDynamic(pose))
                                 : static_cast<PxRigidActor *>(m_physics.createRigidStatic(pose));
    if (!made)
        return fail("an actor could not be made");
    PxReal mass = 0.0f;
    PxVec3 inertia;
    PxTransform mass_pose;
    PxU32 shape_count = 0;
    // Each fail() returns false, so it sets the reason and leaves the chain false. A static actor
    // skips body(). With 200 bytes left, at most 2 shapes pass the last test, since the smallest
    // takes 88.
    bool ok = (!dynamic || body(*made->is<PxRigidDynamic>(), in, mass, inertia, mass_pose)) &&
              (in.word(shape_count) || fail("bad shape count")) &&
              (shape_count <= in.left() / kMinShapeSize || fail("more shapes than the record can hold"));
    for (PxU32 s = 0; ok && s < shape_count; ++s)
        ok = shape(*made, in);
    if (ok && dynamic) {
        // After the shapes, so that nothing recomputes what the data says.
        PxRigidDynamic &body = *made->is<PxRigidDynamic>();
        body.setCMassLocalPose(mass_pose);
        body.setMass(mass);
        body.setMassSpaceInertiaTensor(inertia);
    }
    // The actor is listed last, after its shapes, so on failure it is not in the collection
    // itself.
    ok = ok && keep(*made, id);
    // Shapes accepted before the failure are already listed. Releasing the actor first would leave
    // the collection with pointers to destroyed shapes, which the caller's cleanup would then
    // visit.
    if (!ok) {
        // Its shapes go with it; they must not stay listed.
        const PxU32 shapes = made->getNbShapes();
        for (PxU32 s = 0; s < shapes; ++s) {
            PxShape *shape = nullptr;
            made->getShapes(&shape, 1, s);
            if (shape)
                m_collection.remove(*shape);
        }
        made->release();
    }
    return ok;
}

// Reads the values that belong to the type and stores the geometry only once it is valid. On
// failure the reason is set and the holder is left as it was.
bool CollectionReader::geometry(PxU32 type, CollectionCursor &in, PxGeometryHolder &out)
{
    switch (type) {
    case PxGeometryType::eSPHERE: {
        PxSphereGeometry g;
        if (!in.real(g.radius) || !g.isValid())
            return fail("bad sphere");
        out.storeAny(g);
        return true;
    }
    // A plane has no values in the data; its placement comes from the shape's local pose.
    case PxGeometryType::ePLANE: out.storeAny(PxPlaneGeometry()); return true;
    case PxGeometryType::eCAPSULE: {
        PxCapsuleGeometry g;
        if (!in.real(g.radius) || !in.real(g.halfHeight) || !g.isValid())
            return fail("bad capsule");
        out.storeAny(g);
        return true;
    }
    case PxGeometryType::eBOX: {
        PxBoxGeometry g;
        if (!in.vec3(g.halfExtents) || !g.isValid())
            return fail("bad box");
        out.storeAny(g);
        return true;
    }
    case PxGeometryType::eCONVEXMESH:
    case PxGeometryType::eTRIANGLEMESH: {
        PxU64 mesh;
        PxMeshScale scale;
        if (!in.id(mesh) || !in.vec3(scale.scale) || !in.quat(scale.rotation))
            return fail("bad mesh geometry");
        if (type == PxGeometryType::eCONVEXMESH) {
            // resolve() may give null here. It is not tested separately, because isValid() refuses
            // a missing mesh as well as a bad scale.
            PxConvexMeshGeometry g(resolve<PxConvexMesh>(mesh), scale);
            if (!g.isValid())
                return fail("a shape's convex mesh is missing or its scale is bad");
            out.storeAny(g);
        } else {
            PxTriangleMeshGeometry g(resolve<PxTriangleMesh>(mesh), scale);
            if (!g.isValid())
                return fail("a shape's triangle mesh is missing or its scale is bad");
            out.storeAny(g);
        }
        return true;
    }
    case PxGeometryType::eHEIGHTFIELD: {
        PxU64 field;
        PxHeightFieldGeometry g;
        if (!in.id(field) || !in.real(g.heightScale) || !in.real(g.rowScale) || !in.real(g.columnScale))
            return fail("bad height field geometry");
        g.heightField = resolve<PxHeightField>(field);
        if (!g.isValid())
            return fail("a shape's height field is missing or its scales are bad");
        out.storeAny(g);
        return true;
    }
    default: return fail("unknown geometry type");
    }
}

// Reads one shape and creates it on the actor. Once created it belongs to the actor, so a failure
// after that point releases nothing here and leaves the cleanup to actor().
bool CollectionReader::shape(PxRigidActor &actor, CollectionCursor &in)
{
    PxU64 id;
    PxU32 type, flags, material_count;
    PxTransform local_pose;
    PxFilterData simulation, query;
    if (!in.id(id) || !in.word(type) || !in.word(flags) || !in.pose(local_pose) || !in.filter(simulation) ||
        !in.filter(query))
        return fail("bad shape");
    // A shape cannot be both a simulation shape and a trigger, so that pair is refused along with
    // unknown bits.
    if ((flags & ~kKnownShapeFlags) ||
        ((flags & PxShapeFlag::eSIMULATION_SHAPE) && (flags & PxShapeFlag::eTRIGGER_SHAPE)))
        return fail("bad shape flags");
    PxGeometryHolder holder;
    // geometry() has set the reason already, so its false is passed on unchanged.
    if (!geometry(type, in, holder))
        return false;
    // At least one material is needed, at most 128, and no more than the bytes left can hold: 24
    // bytes allow 3 ids. That is why the id reads in the loop below need no check of their own.
    if (!in.word(material_count) || material_count == 0 || material_count > kMaxShapeMaterials ||
        material_count > in.left() / 8)
        return fail("bad material count");
    PxMaterial *materials[kMaxShapeMaterials];
    for (PxU32 m = 0; m < material_count; ++m) {
        PxU64 material;
        in.id(material);
        materials[m] = resolve<PxMaterial>(material);
        if (!materials[m])
            return fail("a shape's material is missing");
    }
    PxShape *made = actor.createShape(holder.any(), materials, PxU16(material_count), PxShapeFlags(PxU8(flags)));
    if (!made)
        return fail("a shape could not be made");
    made->setLocalPose(local_pose);
    made->setSimulationFilterData(simulation);
    made->setQueryFilterData(query);
    // A shape left out of the collection still goes with its actor.
    return keep(*made, id);
}

} // namespace

// The registry is built in a block from the engine's own allocator, so it must be given back
// through release() and not with delete. Returns null, after a report, when there is no memory.
PxSerializationRegistry *PxSerialization::createSerializationRegistry(PxPhysics &physics)
{
    void *block = px_detail::allocate(sizeof(PxSerializationRegistry), "PxSerializationRegistry");
    if (!block) {
        PX_REPORT(PxErrorCode::eOUT_OF_MEMORY, "PxSerialization: no memory for a registry");
        return nullptr;
    }
    return new (block) PxSerializationRegistry(physics);
}

// Mirrors the creation: destructor first, then the raw block. The registry must not be used after
// this call.
void PxSerializationRegistry::release()
{
    this->~PxSerializationRegistry();
    px_detail::deallocate(this);
}

// On success the caller receives the collection. On failure the result is null and the reason is
// reported under the resource name, or as "collection" when none is given. Null data is allowed
// and is refused like any other bad block.
PxCollection *PxSerialization::createCollectionFromBinary(const void *data, PxU32 size,
                                                          PxSerializationRegistry &registry,
                                                          const PxCollection *external_references, const char *resource)
{
    PxCollection *collection = PxCreateCollection();
    if (!collection)
        return nullptr;
    CollectionReader reader(registry.getPhysics(), *collection, external_references);
    if (reader.read(static_cast<const PxU8 *>(data), size))
        return collection;
    // The objects go first, because the collection is the list used to find them.
    PxCollectionExt::releaseObjects(*collection);
    collection->release();
    // The reason is still readable although the collection is gone, since what() returns a string
    // literal.
    PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "Serialized collection `%s` refused: %s.",
              resource ? resource : "collection", reader.what());
    return nullptr;
}

} // namespace ironfern
