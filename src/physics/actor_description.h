// What an actor is made of before the physics world creates it: a list of shapes (kind, geometry, material and
// shape template values, pose relative to the actor) and the actor template values. Built on the fly by whoever
// creates an actor (units, the actor component, levels, scripts) over a caller's allocator, usually a scratch one;
// the physics world copies what it needs. Plain values; any thread may build one.
//   ActorDescription d(scratch);  d.actor_template = actor_template(name);
//   d.add_box_shape({1, 1, 1}, material_template(m), shape_template(s));
#pragma once

#include "physics/actor_description_record.h"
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

    // Each appends a shape at the actor's origin (user value 0) and answers its index.
    u32 add_sphere_shape(f32 radius, const PhysicsMaterial &material, const ShapeTemplate &shape_template);
    u32 add_box_shape(const Vector3 &half_extents, const PhysicsMaterial &material,
                      const ShapeTemplate &shape_template);
    // A capsule along the shape's x axis: the cylinder's length plus two hemispheres of the radius.
    u32 add_capsule_shape(f32 radius, f32 cylinder_length, const PhysicsMaterial &material,
                          const ShapeTemplate &shape_template);
    u32 add_mesh_shape(const void *triangle_mesh, const PhysicsMaterial &material, const ShapeTemplate &shape_template);
    u32 add_plane_shape(const Vector3 &normal, const PhysicsMaterial &material, const ShapeTemplate &shape_template);

    // Contact begin, persist and end, trigger enter and leave.
    u32 event_ids[5] = {NO_EVENT, NO_EVENT, NO_EVENT, NO_EVENT, NO_EVENT};
    Array<ShapeDescription> shapes;
    ActorTemplate actor_template;

private:
    u32 add_shape(u32 kind, const ShapeGeometry &geometry, const PhysicsMaterial &material,
                  const ShapeTemplate &shape_template);
};

// Appends to out (normally empty) what a unit resource's actor record describes: the actor template it names and
// each of its shapes with the material and shape template they name, all looked up in the global properties
// (defaults and messages on a miss), its event ids, and its mass when not 0.
void describe_resource_actor(const ResourceActorRecord &record, ActorDescription &out);

} // namespace ironfern
