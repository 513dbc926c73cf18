// Writes "physics_properties" resources: a u32 version, then the materials, shape templates, actor templates,
// collision filters, surface material names, tire type names and tire friction tables, each table a u32 count and
// its packed records, in the order given (the data compiler sorts the named tables ascending by name; tests may
// not). Plain functions, any thread.
//   PhysicsPropertiesDesc d;  d.materials.push_back({IdString32("ice").id});  write_physics_properties(d);
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

struct PhysicsMaterialDesc {
    u32 name = 0;
    f32 dynamic_friction = 0.1f, static_friction = 0.1f, restitution = 0.2f, density = 1000.0f;
    u32 friction_combine_mode = 0, restitution_combine_mode = 0;
};

struct ShapeTemplateDesc {
    u32 name = 0, flags = 0;
    u64 is = 1, collides_with = 0x3fffffffffffffffull;
};

struct ActorTemplateDesc {
    u32 name = 0, flags = 0;
    f32 mass = 0.0f, minimum_inertia_ratio = 0.1f;
    f32 inertia[3] = {0.0f, 0.0f, 0.0f};
    f32 linear_damping = 0.01f, angular_damping = 0.05f;
};

struct CollisionFilterDesc {
    u32 name = 0;
    u64 is = 0, collides_with = 0;
};

struct TireFrictionDesc {
    u32 tire_type = 0;
    std::vector<f32> friction;
};

struct PhysicsPropertiesDesc {
    u32 version = 12;
    std::vector<PhysicsMaterialDesc> materials;
    std::vector<ShapeTemplateDesc> shape_templates;
    std::vector<ActorTemplateDesc> actor_templates;
    std::vector<CollisionFilterDesc> collision_filters;
    std::vector<u32> surface_materials;
    std::vector<u32> tire_types;
    std::vector<TireFrictionDesc> tire_friction_tables;
};

std::vector<u8> write_physics_properties(const PhysicsPropertiesDesc &desc);

} // namespace ironfern::test
