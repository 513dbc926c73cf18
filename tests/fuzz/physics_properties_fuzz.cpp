// The "physics_properties" resource (game data and mods). The input is the resource's bytes, loaded through the
// type's load callback as the loader thread does: a load it accepts never announced more records than the input
// holds, every friction table lies in the friction values, every stored name answers its lookup without reading
// outside the tables (the data compiler sorts the names; hostile data need not), and the unload frees every block (the
// checked allocator fails on a leak).
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "physics/physics_properties.h"
#include "physics/physics_properties_loader.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

IRONFERN_FUZZ_TARGET(physics_properties)
{
    using namespace ironfern;
    constexpr const char *NAME = "physics_properties";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = physics_properties_load(nullptr, 0xf0, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const PhysicsProperties &p = *static_cast<const PhysicsProperties *>(loaded);
    const u64 stored = 4 + 7 * 4 + 28ull * p.materials.size() + 24ull * p.shape_templates.size() +
                       36ull * p.actor_templates.size() + 20ull * p.collision_filters.size() +
                       4ull * p.surface_materials.size() + 4ull * p.tire_types.size() +
                       8ull * p.tire_friction_tables.size() + 4ull * p.tire_friction_values.size();
    FUZZ_CHECK(NAME, stored <= size);
    for (const TireFrictionTable &t : p.tire_friction_tables) {
        FUZZ_CHECK(NAME, u64(t.first) + t.count <= p.tire_friction_values.size());
        u32 count = 0;
        const f32 *values = p.find_tire_friction(t.tire_type, &count);
        // Unsorted or repeated names may find another table, or none, but never values outside the tables.
        const f32 *begin = p.tire_friction_values.data();
        FUZZ_CHECK(NAME, count == 0 || (values >= begin && values + count <= begin + p.tire_friction_values.size()));
    }
    for (const auto &e : p.materials)
        p.material_template(e.name);
    for (const auto &e : p.shape_templates)
        p.shape_template(e.name);
    for (const auto &e : p.actor_templates)
        p.actor_template(e.name);
    for (const auto &e : p.collision_filters)
        p.find_collision_filter(e.name);
    for (u32 i = 0; i < p.tire_types.size(); ++i)
        FUZZ_CHECK(NAME, p.tire_type_index(p.tire_type(i)) <= i);
    physics_properties_unload(nullptr, loaded, allocator, nullptr);
}
