/*
 * Builds the list of shapes and template values an actor is created from, by two routes. The add
 * functions pack their dimensions into a geometry and share one append step, which leaves pose and
 * user value at their defaults. A unit resource's record is read through the plain-field accessors
 * instead and appended directly, since its shapes bring their own pose, user value and material
 * flag.
 */
#include "physics/actor_description.h"

namespace ironfern {

u32 ActorDescription::add_shape(u32 kind, const ShapeGeometry &geometry, const PhysicsMaterial &material,
                                const ShapeTemplate &shape_template)
{
    ShapeDescription shape;
    shape.kind = kind;
    shape.geometry = geometry;
    shape.material = material;
    shape.shape_template = shape_template;
    shapes.push_back(shape);
    return shapes.size() - 1;
}

u32 ActorDescription::add_sphere_shape(f32 radius, const PhysicsMaterial &material, const ShapeTemplate &shape_template)
{
    ShapeGeometry geometry;
    // The two values left at 0 carry no meaning for a sphere; the shape's kind decides how many
    // are read.
    geometry.values[0] = radius;
    return add_shape(SHAPE_SPHERE, geometry, material, shape_template);
}

u32 ActorDescription::add_box_shape(const Vector3 &half_extents, const PhysicsMaterial &material,
                                    const ShapeTemplate &shape_template)
{
    ShapeGeometry geometry;
    geometry.values[0] = half_extents.x;
    geometry.values[1] = half_extents.y;
    geometry.values[2] = half_extents.z;
    return add_shape(SHAPE_BOX, geometry, material, shape_template);
}

u32 ActorDescription::add_capsule_shape(f32 radius, f32 cylinder_length, const PhysicsMaterial &material,
                                        const ShapeTemplate &shape_template)
{
    ShapeGeometry geometry;
    geometry.values[0] = radius;
    // The whole cylinder length goes in here, not half of it, and without the hemispheres: radius
    // 1 and length 4 describe a capsule 6 long.
    geometry.values[1] = cylinder_length;
    return add_shape(SHAPE_CAPSULE, geometry, material, shape_template);
}

u32 ActorDescription::add_mesh_shape(const void *triangle_mesh, const PhysicsMaterial &material,
                                     const ShapeTemplate &shape_template)
{
    ShapeGeometry geometry;
    // Only the pointer is kept, so the mesh must outlive the description's use.
    geometry.mesh = triangle_mesh;
    return add_shape(SHAPE_TRIANGLE_MESH, geometry, material, shape_template);
}

u32 ActorDescription::add_plane_shape(const Vector3 &normal, const PhysicsMaterial &material,
                                      const ShapeTemplate &shape_template)
{
    ShapeGeometry geometry;
    geometry.values[0] = normal.x;
    geometry.values[1] = normal.y;
    geometry.values[2] = normal.z;
    return add_shape(SHAPE_PLANE, geometry, material, shape_template);
}

void describe_resource_actor(const ResourceActorRecord &record, ActorDescription &out)
{
    const ResourceActorFields actor = resource_actor_fields(record);
    // The whole template is replaced here, so the record's own mass can only be applied after
    // this.
    out.actor_template = actor_template(actor.actor_template);
    out.shapes.grow(out.shapes.size() + actor.shape_count);
    for (u32 i = 0; i < actor.shape_count; ++i) {
        const ResourceShapeFields fields = resource_shape_fields(record, i);
        ShapeDescription shape;
        shape.kind = fields.kind;
        for (u32 k = 0; k < 3; ++k)
            shape.geometry.values[k] = fields.values[k];
        shape.geometry.mesh = fields.object;
        shape.geometry.multiple_materials = fields.multiple_materials;
        shape.material = material_template(fields.material);
        shape.shape_template = shape_template(fields.shape_template);
        shape.local_pose = fields.local_pose;
        shape.user_value = fields.user_value;
        out.shapes.push_back(shape);
    }
    // Unlike the shapes, event ids replace what out held.
    for (u32 k = 0; k < 5; ++k)
        out.event_ids[k] = actor.event_ids[k];
    // With a template mass of 10, a record mass of 25 gives 25 and a record mass of 0 leaves 10.
    if (actor.mass != 0.0f)
        out.actor_template.mass = actor.mass;
}

} // namespace ironfern
