// The game's shared physics vocabulary: named materials, shape templates and actor templates, looked up by their
// IdString32 names in one global instance (set_global_physics_properties). A name that is missing never fails: the
// lookup logs it ("PhysicsProperties") and answers a process-wide default. The tables belong to the resource and
// are read-only once made; lookups run on the main thread. With physics off nothing reads the stored resource as
// this type: only the actor component, which exists only beside a physics world, calls physics_properties(); the
// physics subsystem that replaces this (with the "physics_properties" loader) keeps these names.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

struct PhysicsMaterial {
    f32 dynamic_friction = 0.1f;
    f32 static_friction = 0.1f;
    f32 restitution = 0.2f;
    // Used when an actor's mass comes from its shapes.
    f32 density = 1000.0f;
    u32 friction_combine_mode = 0;
    u32 restitution_combine_mode = 0;
};
static_assert(sizeof(PhysicsMaterial) == 24);

struct CollisionFilter {
    u64 is = 1;
    u64 collides_with = 0x3fffffffffffffffull;
};

// Bits of a shape's flags word.
enum ShapeFlagBits : u32 {
    SHAPE_NOT_SIMULATED = 0x01,
    SHAPE_NO_CONTACT_RESPONSE = 0x04,
    SHAPE_NOT_QUERIED = 0x08,
    SHAPE_CCD = 0x10,
    SHAPE_TRIGGER = 0x20,
};

struct ShapeTemplate {
    u32 flags = 0;
    CollisionFilter filter;
};

struct ActorTemplate {
    // 0x01 dynamic, 0x02 kinematic, 0x04 collision off, 0x08 contact response off, 0x10 no gravity.
    u32 flags = 0;
    // 0: the shapes' densities decide.
    f32 mass = 0.0f;
    f32 minimum_inertia_ratio = 0.1f;
    Vector3 inertia = {0.0f, 0.0f, 0.0f};
    f32 linear_damping = 0.01f;
    f32 angular_damping = 0.05f;
};
static_assert(sizeof(ActorTemplate) == 32);

template <class T> struct NamedPhysicsEntry {
    u32 name;
    T value;
};

class PhysicsProperties {
public:
    explicit PhysicsProperties(Allocator &allocator)
        : materials(allocator), shape_templates(allocator), actor_templates(allocator)
    {}

    // Halving searches over names ascending as unsigned; a miss logs and answers the default.
    const PhysicsMaterial &material_template(u32 name) const;
    const ShapeTemplate &shape_template(u32 name) const;
    const ActorTemplate &actor_template(u32 name) const;

    // Sorted ascending by name, names unique.
    Array<NamedPhysicsEntry<PhysicsMaterial>> materials;
    Array<NamedPhysicsEntry<ShapeTemplate>> shape_templates;
    Array<NamedPhysicsEntry<ActorTemplate>> actor_templates;
};

const PhysicsMaterial &default_physics_material();
const ShapeTemplate &default_shape_template();
const ActorTemplate &default_actor_template();

// The global instance, or null when none is set.
const PhysicsProperties *physics_properties();

// Lookups through the global instance; without one every name answers its default, with no message.
const PhysicsMaterial &material_template(u32 name);
const ShapeTemplate &shape_template(u32 name);
const ActorTemplate &actor_template(u32 name);

} // namespace ironfern
