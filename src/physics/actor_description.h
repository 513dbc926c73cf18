// What an actor is made of before the physics world creates it: a list of shapes (kind, geometry, material and
// shape template values, pose relative to the actor) and the actor template values. Built on the fly by whoever
// creates an actor (units, the actor component, levels, scripts) over a caller's allocator, usually a scratch one;
// the physics world copies what it needs. Plain values; any thread may build one.
#pragma once

#include "physics/physics_properties.h"

namespace ironfern {

enum ShapeKind : u32 {
    SHAPE_SPHERE = 0,
    SHAPE_BOX = 1,
    SHAPE_CAPSULE = 2,
    SHAPE_TRIANGLE_MESH = 3,
    SHAPE_CONVEX_MESH = 4,
    SHAPE_HEIGHT_FIELD = 5,
    SHAPE_PLANE = 6,
};

// By kind: sphere {radius}; box {half extents}; capsule {radius, cylinder length}; plane {normal}; the mesh kinds
// and the height field the simulation's mesh object, the height field also its height, row and column scales.
struct ShapeGeometry {
    f32 values[3] = {0.0f, 0.0f, 0.0f};
    const void *mesh = nullptr;
    u8 multiple_materials = 0;
};

struct ShapeDescription {
    u32 kind = SHAPE_SPHERE;
    ShapeGeometry geometry;
    PhysicsMaterial material;
    ShapeTemplate shape_template;
    Matrix4x4 local_pose = Matrix4x4::identity();
    u32 user_value = 0;
};

struct ActorDescription {
    static constexpr u32 NO_EVENT = 0xffffffffu;

    explicit ActorDescription(Allocator &allocator) : shapes(allocator) {}

    // Contact begin, persist and end, trigger enter and leave.
    u32 event_ids[5] = {NO_EVENT, NO_EVENT, NO_EVENT, NO_EVENT, NO_EVENT};
    Array<ShapeDescription> shapes;
    ActorTemplate actor_template;
};

} // namespace ironfern
