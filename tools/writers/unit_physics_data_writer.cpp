/*
 * Builds the blob front to back in one byte vector, noting the offset of each region as it is
 * opened, then appends a zeroed trailer and patches those offsets in. The joint lists must come
 * before the actor records, because a record stores the absolute offset of its list. Offsets count
 * from the blob's start, and nothing is sorted or checked on the way.
 */
#include "writers/unit_physics_data_writer.h"

#include <cstring>

namespace ironfern::test {
namespace {

template <class T> void put(std::vector<u8> &out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Overwrites bytes that already exist and does not grow the vector, so out must reach at +
// sizeof(T) beforehand.
template <class T> void put_at(std::vector<u8> &out, size_t at, T value)
{
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// Zero-pads to the next multiple of 16 and returns the new size, which is the next region's
// offset: 20 bytes become 32, while 32 stay 32.
u32 align(std::vector<u8> &out)
{
    out.resize((out.size() + 15) & ~size_t(15), 0);
    return u32(out.size());
}

} // namespace

std::vector<u8> write_unit_physics_data(const UnitPhysicsDataDesc &desc)
{
    std::vector<u8> out;
    const u32 shared = align(out);
    out.insert(out.end(), desc.shared_collection.begin(), desc.shared_collection.end());
    const u32 own = align(out);
    out.insert(out.end(), desc.own_collection.begin(), desc.own_collection.end());

    std::vector<u32> joint_lists;
    const u32 lists = align(out);
    for (const UnitPhysicsActorDesc &a : desc.actors) {
        joint_lists.push_back(u32(out.size()));
        for (u32 j : a.joints)
            put(out, j);
    }
    const u32 actors = align(out);
    for (size_t i = 0; i < desc.actors.size(); ++i) {
        const UnitPhysicsActorDesc &a = desc.actors[i];
        put(out, a.serial_id);
        put(out, a.name);
        put(out, a.node);
        put(out, a.flags);
        for (f32 v : a.linear_velocity)
            put(out, v);
        for (f32 v : a.angular_velocity)
            put(out, v);
        // An actor without joints points at the start of the list region, not at wherever the
        // previous actor's list ended.
        put(out, a.joints.empty() ? lists : joint_lists[i]);
        put(out, u32(a.joints.size()));
        for (u32 e : a.event_ids)
            put(out, e);
        // This zero word completes a 72-byte record: 16 bytes of words, 24 of velocities, 8 for
        // the list, 20 of event ids and 4 here.
        put(out, u32(0));
    }
    const u32 joints = align(out);
    for (const UnitPhysicsJointDesc &j : desc.joints) {
        for (f32 v : j.frame)
            put(out, v);
        put(out, j.serial_id);
    }
    const u32 shapes = align(out);
    for (const UnitPhysicsShapeDesc &s : desc.shapes) {
        put(out, s.actor);
        put(out, s.shape);
        put(out, s.serial_id);
        put(out, s.flags);
    }
    const u32 shape_overrides = align(out);
    for (const auto &[serial_id, name] : desc.shape_overrides) {
        put(out, serial_id);
        put(out, name);
    }
    const u32 material_overrides = align(out);
    for (const auto &[serial_id, name] : desc.material_overrides) {
        put(out, serial_id);
        put(out, name);
    }

    const size_t trailer = align(out);
    out.resize(trailer + UNIT_PHYSICS_TRAILER_SIZE, 0);
    auto pair = [&](u32 field, u32 first, u32 second) {
        put_at(out, trailer + field, first);
        put_at(out, trailer + field + 4, second);
    };
    pair(TRAILER_SHARED_OFFSET, shared, u32(desc.shared_collection.size()));
    // The pose fills trailer bytes 16 to 79, exactly between the shared pair at 8 and the own pair
    // at 80.
    for (u32 k = 0; k < 16; ++k)
        put_at(out, trailer + 16 + 4 * k, desc.reference_pose[k]);
    pair(TRAILER_OWN_OFFSET, own, u32(desc.own_collection.size()));
    pair(TRAILER_ACTORS_OFFSET, actors, u32(desc.actors.size()));
    pair(TRAILER_JOINTS_OFFSET, joints, u32(desc.joints.size()));
    pair(TRAILER_SHAPES_OFFSET, shapes, u32(desc.shapes.size()));
    pair(TRAILER_SHAPE_OVERRIDES_OFFSET, shape_overrides, u32(desc.shape_overrides.size()));
    pair(TRAILER_MATERIAL_OVERRIDES_OFFSET, material_overrides, u32(desc.material_overrides.size()));
    return out;
}

} // namespace ironfern::test
