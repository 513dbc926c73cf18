/*
 * Serialises a PhysicsPropertiesDesc into one growing byte vector, a field at a time. The sequence
 * of put calls is the layout, and the type of each argument sets its width, so changing a field's
 * type in the header changes the format as surely as reordering the calls here.
 */
#include "writers/physics_properties_writer.h"

#include <cstring>

namespace ironfern::test {
namespace {

// Appends the value's own bytes with no alignment before it. T is deduced, which is why counts are
// cast to u32: a bare size_t would take sizeof(size_t) bytes.
template <class T> void put(std::vector<u8> &out, T value)
{
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

} // namespace

std::vector<u8> write_physics_properties(const PhysicsPropertiesDesc &desc)
{
    std::vector<u8> out;
    put(out, desc.version);
    put(out, u32(desc.materials.size()));
    for (const PhysicsMaterialDesc &m : desc.materials) {
        put(out, m.name);
        put(out, m.dynamic_friction);
        put(out, m.static_friction);
        put(out, m.restitution);
        put(out, m.density);
        put(out, m.friction_combine_mode);
        put(out, m.restitution_combine_mode);
    }
    put(out, u32(desc.shape_templates.size()));
    for (const ShapeTemplateDesc &s : desc.shape_templates) {
        put(out, s.name);
        put(out, s.flags);
        put(out, s.is);
        put(out, s.collides_with);
    }
    put(out, u32(desc.actor_templates.size()));
    for (const ActorTemplateDesc &a : desc.actor_templates) {
        put(out, a.name);
        put(out, a.flags);
        put(out, a.mass);
        put(out, a.minimum_inertia_ratio);
        for (f32 v : a.inertia)
            put(out, v);
        put(out, a.linear_damping);
        put(out, a.angular_damping);
    }
    put(out, u32(desc.collision_filters.size()));
    for (const CollisionFilterDesc &f : desc.collision_filters) {
        // A record takes 4 + 8 + 8 = 20 bytes; the u64 masks follow the name without a gap.
        put(out, f.name);
        put(out, f.is);
        put(out, f.collides_with);
    }
    for (const std::vector<u32> *names : {&desc.surface_materials, &desc.tire_types}) {
        put(out, u32(names->size()));
        for (u32 name : *names)
            put(out, name);
    }
    put(out, u32(desc.tire_friction_tables.size()));
    for (const TireFrictionDesc &t : desc.tire_friction_tables) {
        put(out, t.tire_type);
        // Each table has its own count, so lengths may differ; an empty one writes just a zero.
        put(out, u32(t.friction.size()));
        for (f32 v : t.friction)
            put(out, v);
    }
    return out;
}

} // namespace ironfern::test
