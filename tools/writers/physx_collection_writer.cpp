/*
 * Encodes each object into a local payload, which record() then frames with its kind, length and
 * id and appends to m_body. The length is known by that point, so nothing has to be patched
 * afterwards. bytes() puts the header in front of a copy of the body and leaves the writer as it
 * was, so more records may be added and bytes() called again. Ids and references are written as
 * given, without a check that they exist or are unique.
 */
#include "writers/physx_collection_writer.h"

#include <cstring>

namespace ironfern::test {

namespace {

// Lands in the output as the bytes 49 46 50 43, lowest first.
constexpr u32 MAGIC = 0x43504649u;
constexpr u32 VERSION = 1;

template <class T> void put(std::vector<u8> &out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

void put_floats(std::vector<u8> &out, const f32 *values, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        put(out, values[i]);
}

void put_pose(std::vector<u8> &out, const CollectionPose &pose)
{
    put_floats(out, pose.rotation, 4);
    put_floats(out, pose.position, 3);
}

void put_shape(std::vector<u8> &out, const CollectionShape &shape)
{
    put(out, shape.id);
    put(out, shape.geometry);
    put(out, shape.flags);
    put_pose(out, shape.local_pose);
    for (u32 word : shape.simulation_filter)
        put(out, word);
    for (u32 word : shape.query_filter)
        put(out, word);
    // The bytes written here depend on the geometry kind put earlier: sphere 4, plane 0, capsule
    // 8, box 12, convex and triangles 8 + 12 + 16 = 36, heights 8 + 12 = 20. An unknown kind adds
    // none, and the material count follows directly.
    switch (shape.geometry) {
    case COLLECTION_SPHERE: put_floats(out, shape.values, 1); break;
    case COLLECTION_PLANE: break;
    case COLLECTION_CAPSULE: put_floats(out, shape.values, 2); break;
    case COLLECTION_BOX: put_floats(out, shape.values, 3); break;
    case COLLECTION_CONVEX:
    case COLLECTION_TRIANGLES:
        put(out, shape.mesh);
        put_floats(out, shape.mesh_scale, 3);
        put_floats(out, shape.mesh_rotation, 4);
        break;
    case COLLECTION_HEIGHTS:
        put(out, shape.mesh);
        put_floats(out, shape.values, 3);
        break;
    default: break;
    }
    put(out, u32(shape.materials.size()));
    for (u64 material : shape.materials)
        put(out, material);
}

} // namespace

CollectionShape collection_sphere_shape(u64 id, f32 radius, u64 material)
{
    CollectionShape shape;
    shape.id = id;
    shape.geometry = COLLECTION_SPHERE;
    shape.values[0] = radius;
    shape.materials = {material};
    return shape;
}

CollectionShape collection_box_shape(u64 id, const f32 (&half_extents)[3], u64 material)
{
    CollectionShape shape;
    shape.id = id;
    shape.geometry = COLLECTION_BOX;
    // The parameter is a reference to an array of exactly three floats, so the source is as long
    // as values.
    std::memcpy(shape.values, half_extents, sizeof(shape.values));
    shape.materials = {material};
    return shape;
}

CollectionShape collection_mesh_shape(u64 id, u32 geometry, u64 mesh, u64 material)
{
    CollectionShape shape;
    shape.id = id;
    shape.geometry = geometry;
    shape.mesh = mesh;
    // Height fields take their scales from values, which start at zero; the other mesh kinds use
    // mesh_scale, which already defaults to 1.
    if (geometry == COLLECTION_HEIGHTS)
        shape.values[0] = shape.values[1] = shape.values[2] = 1.0f;
    shape.materials = {material};
    return shape;
}

void PhysxCollectionWriter::material(u64 id, f32 static_friction, f32 dynamic_friction, f32 restitution,
                                     u32 friction_combine, u32 restitution_combine)
{
    std::vector<u8> payload;
    put(payload, static_friction);
    put(payload, dynamic_friction);
    put(payload, restitution);
    put(payload, friction_combine);
    put(payload, restitution_combine);
    record(COLLECTION_MATERIAL, id, payload);
}

void PhysxCollectionWriter::mesh(u32 kind, u64 id, const std::vector<u8> &cooked)
{
    record(kind, id, cooked);
}

u32 collection_bits(f32 value)
{
    u32 bits;
    // Copies the bit pattern instead of converting the number: 1.0f gives 0x3f800000, where a cast
    // would give 1.
    std::memcpy(&bits, &value, 4);
    return bits;
}

void PhysxCollectionWriter::joint(u64 id, const CollectionJoint &joint)
{
    std::vector<u8> payload;
    put(payload, joint.type);
    put(payload, joint.actors[0]);
    put(payload, joint.actors[1]);
    put_pose(payload, joint.frames[0]);
    put_pose(payload, joint.frames[1]);
    put(payload, joint.break_force);
    put(payload, joint.break_torque);
    put(payload, joint.constraint_flags);
    // No count goes before the values; the record's payload length is what bounds them.
    for (u32 word : joint.values)
        put(payload, word);
    record(COLLECTION_JOINT, id, payload);
}

void PhysxCollectionWriter::actor(u64 id, const CollectionActor &actor)
{
    std::vector<u8> payload;
    put_pose(payload, actor.pose);
    // A static actor goes straight from its pose to the shape count. The same flag picks the
    // record kind below, and the two must agree because the payload itself does not say which form
    // it has.
    if (actor.dynamic) {
        put(payload, actor.actor_flags);
        put(payload, actor.body_flags);
        put(payload, actor.mass);
        put_floats(payload, actor.inertia, 3);
        put_pose(payload, actor.mass_pose);
        put(payload, actor.linear_damping);
        put(payload, actor.angular_damping);
    }
    put(payload, u32(actor.shapes.size()));
    for (const CollectionShape &shape : actor.shapes)
        put_shape(payload, shape);
    record(actor.dynamic ? COLLECTION_RIGID_DYNAMIC : COLLECTION_RIGID_STATIC, id, payload);
}

void PhysxCollectionWriter::record(u32 kind, u64 id, const std::vector<u8> &payload)
{
    put(m_body, kind);
    // Counts the payload alone, not the 16 bytes of kind, size and id: a material has a payload of
    // 20 and adds 36 bytes to the body.
    put(m_body, u32(payload.size()));
    put(m_body, id);
    m_body.insert(m_body.end(), payload.begin(), payload.end());
    ++m_records;
}

std::vector<u8> PhysxCollectionWriter::bytes() const
{
    std::vector<u8> out;
    put(out, MAGIC);
    put(out, VERSION);
    put(out, m_records);
    put(out, u32(m_body.size()));
    out.insert(out.end(), m_body.begin(), m_body.end());
    return out;
}

} // namespace ironfern::test
