// The physics templates of a unit resource: actors with their shapes, joints and movers. Owned by the UnitResource,
// arrays on its allocator; filled by its reader on the loader thread, then read-only, except that bring-in and
// bring-out (main thread) set and clear a mesh shape's physics object. The meaning of the raw words (joint values,
// mover settings, actor and shape values) belongs to physics; only their order and widths are fixed here.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

// Named apart from physics' templates and shape kinds (physics_properties.h, actor_description.h), which hold the
// values these records name.
enum UnitShapeType : u32 {
    UNIT_SHAPE_SPHERE = 0,
    UNIT_SHAPE_BOX = 1,
    UNIT_SHAPE_CAPSULE = 2,
    UNIT_SHAPE_TRIANGLE_MESH = 3,
    UNIT_SHAPE_CONVEX_MESH = 4,
    UNIT_SHAPE_HEIGHT_FIELD = 5,
};

struct UnitShapeTemplate {
    explicit UnitShapeTemplate(Allocator &allocator) : cooked_data(allocator) {}
    UnitShapeTemplate(UnitShapeTemplate &&) noexcept = default;

    u32 type = 0;
    u32 material = 0;
    u32 shape_template = 0;
    Matrix4x4 local_pose = {};
    // Types 3 to 5; its count is 0 while the mesh object exists (the bytes are kept).
    Array<u8> cooked_data;
    u32 shape_value = 0;
    // Sphere: radius; box: 3 half extents; capsule: 2 values; height field: g1..g5 in field order and the flag.
    u32 geometry[5] = {};
    u8 geometry_flag = 0;
    // The triangle mesh, convex mesh or height field made at bring-in; null otherwise.
    void *physics_object = nullptr;
};

struct UnitActorTemplate {
    explicit UnitActorTemplate(Allocator &allocator) : shapes(allocator) {}
    u32 name = 0;
    u32 actor_template = 0;
    u32 node = 0;
    f32 settings_override = 0.0f;
    Array<UnitShapeTemplate> shapes;
    f32 actor_values[6] = {};
    u8 enabled = 0;
};

inline constexpr u32 JOINT_VALUE_COUNT = 25;
// Bits of a joint template's flags: its global anchor, its global axis is given.
inline constexpr u32 JOINT_GLOBAL_ANCHOR = 1u << 0;
inline constexpr u32 JOINT_GLOBAL_AXIS = 1u << 1;
struct JointTemplate {
    u32 name;
    u32 first_actor;
    u32 second_actor;
    u32 values[JOINT_VALUE_COUNT];
    u32 kind;
    // Only read when kind is 0.
    u32 extra;
    // Not in resources (which read them as 0): a copy made for one joint may place both ends at a world-space
    // anchor and turn both frames' x axes onto a world-space axis, each flagged when given.
    Vector3 global_anchor;
    Vector3 global_axis;
    u32 flags;
};

struct MoverTemplate {
    u32 name;
    u32 settings[6];
};

} // namespace ironfern
