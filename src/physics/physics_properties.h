// The game's shared physics vocabulary: named materials, shape templates, actor templates and collision filters,
// and the vehicle tables (surface materials, tire types, one friction table per tire type), looked up by their
// IdString32 names in one global instance (set_global_physics_properties, set at boot and cleared at shutdown).
// A missing material or template never fails: the lookup logs it ("PhysicsProperties") and answers a process-wide
// default; a missing filter or friction table answers null and the caller decides. The tables belong to the
// "physics_properties" resource (physics_properties_loader.h) and are read-only once loaded: any thread may look up.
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

// Materials combine their friction and restitution with the other shape's by a stored mode; any value past 2 is the
// maximum.
enum CombineMode : u32 {
    COMBINE_AVERAGE = 0,
    COMBINE_MIN = 1,
    COMBINE_MULTIPLY = 2,
    COMBINE_MAX = 3,
};
CombineMode combine_mode(u32 stored);

// Bits 0 to 61 are the game's collision types: two shapes may touch when the is word of either shares one with the
// collides_with word of the other. Bits 62 and 63 of is and bit 62 of collides_with belong to the engine, which
// derives them from a shape's flags for its simulation filter.
struct CollisionFilter {
    u64 is = 1;
    u64 collides_with = 0x3fffffffffffffffull;
};
static_assert(sizeof(CollisionFilter) == 16);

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

// One friction value per vehicle surface material, in the surface list's order: values [first, first + count) of
// the friction value table.
struct TireFrictionTable {
    u32 tire_type;
    u32 first;
    u32 count;
};

class PhysicsProperties {
public:
    explicit PhysicsProperties(Allocator &allocator)
        : materials(allocator), shape_templates(allocator), actor_templates(allocator), collision_filters(allocator),
          surface_materials(allocator), tire_types(allocator), tire_friction_tables(allocator),
          tire_friction_values(allocator)
    {}

    // Halving searches over names ascending as unsigned; a miss logs and answers the default.
    const PhysicsMaterial &material_template(u32 name) const;
    const ShapeTemplate &shape_template(u32 name) const;
    const ActorTemplate &actor_template(u32 name) const;
    // Halving searches too; null on a miss, with no message.
    const CollisionFilter *find_collision_filter(u32 name) const;
    // The tire type's friction values (out_count of them, one per surface material), or null.
    const f32 *find_tire_friction(u32 tire_type, u32 *out_count = nullptr) const;

    // The names at a position of the surface and tire type lists; the index must be below the list's size.
    u32 surface_material(u32 index) const { return surface_materials[index]; }
    u32 tire_type(u32 index) const { return tire_types[index]; }
    // The position of the first match in the tire type list; 0 when there is none.
    u32 tire_type_index(u32 tire_type) const;

    // Sorted ascending by name, names unique.
    Array<NamedPhysicsEntry<PhysicsMaterial>> materials;
    Array<NamedPhysicsEntry<ShapeTemplate>> shape_templates;
    Array<NamedPhysicsEntry<ActorTemplate>> actor_templates;
    Array<NamedPhysicsEntry<CollisionFilter>> collision_filters;
    // As stored: the position is the surface type and the tire type index.
    Array<u32> surface_materials;
    Array<u32> tire_types;
    // Sorted ascending by tire type name.
    Array<TireFrictionTable> tire_friction_tables;
    Array<f32> tire_friction_values;
};

const PhysicsMaterial &default_physics_material();
const ShapeTemplate &default_shape_template();
const ActorTemplate &default_actor_template();

// The global instance, or null when none is set.
const PhysicsProperties *physics_properties();

// Lookups through the global instance; without one every name answers its default (null for a filter), with no
// message.
const PhysicsMaterial &material_template(u32 name);
const ShapeTemplate &shape_template(u32 name);
const ActorTemplate &actor_template(u32 name);
const CollisionFilter *find_collision_filter(u32 name);

} // namespace ironfern
