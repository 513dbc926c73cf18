// Writes the physics data blob of unit resources: the shared and the unit's own collection bytes (taken as they
// are), the actor records with their joint lists, the joint, shape and override records, and the 128-byte trailer
// that gives each region's offset and size or count, with the reference pose. Regions start on 16-byte boundaries
// in the order above. Plain functions, any thread.
//   UnitPhysicsDataDesc d;  d.actors.push_back({.name = IdString32("door").id});  write_unit_physics_data(d);
#pragma once

#include "foundation/types.h"

#include <array>
#include <vector>

namespace ironfern::test {

struct UnitPhysicsActorDesc {
    u32 serial_id = 0, name = 0;
    i32 node = 0;
    u32 flags = 1;
    std::array<f32, 3> linear_velocity = {}, angular_velocity = {};
    std::vector<u32> joints = {};
    std::array<u32, 5> event_ids = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
};

struct UnitPhysicsJointDesc {
    std::array<f32, 16> frame = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u32 serial_id = 0;
};

struct UnitPhysicsShapeDesc {
    u32 actor = 0, shape = 0, serial_id = 0, flags = 0;
};

struct UnitPhysicsDataDesc {
    std::vector<u8> shared_collection, own_collection;
    std::array<f32, 16> reference_pose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::vector<UnitPhysicsActorDesc> actors;
    std::vector<UnitPhysicsJointDesc> joints;
    // Written as given: the reader expects them sorted by (actor, shape).
    std::vector<UnitPhysicsShapeDesc> shapes;
    // {shape serial id, shape template name} and {material serial id, material name}.
    std::vector<std::pair<u32, u32>> shape_overrides, material_overrides;
};

// Offsets of the trailer's fields from the blob's end.
inline constexpr u32 UNIT_PHYSICS_TRAILER_SIZE = 128;
enum UnitPhysicsTrailerField : u32 {
    TRAILER_SHARED_OFFSET = 8,
    TRAILER_OWN_OFFSET = 80,
    TRAILER_ACTORS_OFFSET = 88,
    TRAILER_JOINTS_OFFSET = 96,
    TRAILER_SHAPES_OFFSET = 104,
    TRAILER_SHAPE_OVERRIDES_OFFSET = 112,
    TRAILER_MATERIAL_OVERRIDES_OFFSET = 120,
};

std::vector<u8> write_unit_physics_data(const UnitPhysicsDataDesc &desc);

} // namespace ironfern::test
