/*
 * Answers lookups of physics vocabulary by 32-bit name, from the tables of one PhysicsProperties
 * object or from built-in defaults. The sorted tables are searched by halving through find_named,
 * while the tire type list is scanned because its order carries meaning. The member lookups log a
 * missing material, shape template or actor template and hand back a default. The free functions
 * of the same names first fetch the global instance and fall back silently when there is none.
 * Nothing here changes a table, and the references and pointers given out point into the tables or
 * at constants, so those into a table last only as long as its instance.
 */
#include "physics/physics_properties.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/physics_sdk.h"

namespace ironfern {

namespace {

constexpr const char *PROPERTIES_CATEGORY = "PhysicsProperties";

// Needs the table ascending by name, compared as unsigned; in an unsorted table an entry that is
// present can be missed. An empty table gives null at once.
template <class T> const T *find_named(const Array<NamedPhysicsEntry<T>> &table, u32 name)
{
    // The candidates are the half-open range [low, high). With names 3, 7, 9 and a search for 9,
    // middle is 1 (7, too small), low becomes 2, and middle 2 hits.
    u32 low = 0, high = table.size();
    while (low < high) {
        // Written as a distance from low because low + high could wrap in 32 bits.
        const u32 middle = low + (high - low) / 2;
        const u32 at = table[middle].name;
        if (at == name)
            return &table[middle].value;
        if (name < at)
            high = middle;
        else
            low = middle + 1;
    }
    return nullptr;
}

const char *properties_name_text(u32 name)
{
    // The name is already an id, so from_id wraps it and nothing is hashed again.
    return format_id32(IdString32::from_id(name));
}

// These live as long as the process, which lets the lookups return references even when no
// instance exists. Callers may compare addresses with the default_ functions to recognise a
// fallback.
const PhysicsMaterial DEFAULT_MATERIAL{};
const ShapeTemplate DEFAULT_SHAPE_TEMPLATE{};
const ActorTemplate DEFAULT_ACTOR_TEMPLATE{};

} // namespace

const PhysicsMaterial &default_physics_material()
{
    return DEFAULT_MATERIAL;
}
const ShapeTemplate &default_shape_template()
{
    return DEFAULT_SHAPE_TEMPLATE;
}
const ActorTemplate &default_actor_template()
{
    return DEFAULT_ACTOR_TEMPLATE;
}

CombineMode combine_mode(u32 stored)
{
    // The range test comes before the cast so that no value outside the enumerators gets out: 1
    // gives COMBINE_MIN, 7 gives COMBINE_MAX.
    return stored < COMBINE_MAX ? CombineMode(stored) : COMBINE_MAX;
}

const PhysicsMaterial &PhysicsProperties::material_template(u32 name) const
{
    if (const PhysicsMaterial *found = find_named(materials, name))
        return *found;
    log_error(PROPERTIES_CATEGORY,
              format_message("Material template `%s` does not exist, substituting a default one. You can "
                             "tweak behavior by adding this missing material in `global.physics_properties` "
                             "file.",
                             properties_name_text(name)));
    return DEFAULT_MATERIAL;
}

const ShapeTemplate &PhysicsProperties::shape_template(u32 name) const
{
    if (const ShapeTemplate *found = find_named(shape_templates, name))
        return *found;
    // Only a warning, where a missing material or actor template is logged as an error; the
    // fallback works the same way.
    log_warning(PROPERTIES_CATEGORY,
                format_message("Shape template `%s` does not exist, substituting a default one. You can "
                               "tweak behavior by adding this missing shape in `global.physics_properties` "
                               "file.",
                               properties_name_text(name)));
    return DEFAULT_SHAPE_TEMPLATE;
}

const ActorTemplate &PhysicsProperties::actor_template(u32 name) const
{
    if (const ActorTemplate *found = find_named(actor_templates, name))
        return *found;
    log_error(PROPERTIES_CATEGORY,
              format_message("Actor template `%s` does not exist, substituting a default one. You can tweak "
                             "behavior by adding this missing actor in `global.physics_properties` file.",
                             properties_name_text(name)));
    return DEFAULT_ACTOR_TEMPLATE;
}

const CollisionFilter *PhysicsProperties::find_collision_filter(u32 name) const
{
    return find_named(collision_filters, name);
}

// Repeats the halving search of find_named because the key is tire_type and the answer is a slice
// of the shared value array: first 6 and count 3 give a pointer to values 6 to 8.
const f32 *PhysicsProperties::find_tire_friction(u32 tire_type, u32 *out_count) const
{
    u32 low = 0, high = tire_friction_tables.size();
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const TireFrictionTable &table = tire_friction_tables[middle];
        if (table.tire_type == tire_type) {
            if (out_count)
                *out_count = table.count;
            // A table of no values is still found.
            static const f32 NO_VALUES = 0.0f;
            // data() may be null when no table holds a value. The address of NO_VALUES then keeps
            // "found, count 0" distinct from the null of a miss, and it must not be read as a
            // friction value.
            const f32 *values = tire_friction_values.data();
            return values ? values + table.first : &NO_VALUES;
        }
        if (tire_type < table.tire_type)
            high = middle;
        else
            low = middle + 1;
    }
    // The count is written on a miss too, so a loop over it runs zero times.
    if (out_count)
        *out_count = 0;
    return nullptr;
}

u32 PhysicsProperties::tire_type_index(u32 tire_type) const
{
    // The list keeps its stored order, so it can't be halved. An answer of 0 means either the
    // first type or no match.
    for (u32 i = 0; i < tire_types.size(); ++i)
        if (tire_types[i] == tire_type)
            return i;
    return 0;
}

const PhysicsProperties *physics_properties()
{
    // The cast is unchecked: whatever was set as the global instance must really be a
    // PhysicsProperties.
    return static_cast<const PhysicsProperties *>(global_physics_properties());
}

const PhysicsMaterial &material_template(u32 name)
{
    const PhysicsProperties *p = physics_properties();
    // Both arms are const lvalues of one type, so the result is a reference to the entry or the
    // default, not to a temporary copy.
    return p ? p->material_template(name) : DEFAULT_MATERIAL;
}

const ShapeTemplate &shape_template(u32 name)
{
    const PhysicsProperties *p = physics_properties();
    return p ? p->shape_template(name) : DEFAULT_SHAPE_TEMPLATE;
}

const ActorTemplate &actor_template(u32 name)
{
    const PhysicsProperties *p = physics_properties();
    return p ? p->actor_template(name) : DEFAULT_ACTOR_TEMPLATE;
}

const CollisionFilter *find_collision_filter(u32 name)
{
    const PhysicsProperties *p = physics_properties();
    return p ? p->find_collision_filter(name) : nullptr;
}

} // namespace ironfern
