/*
 * Turns a stored byte stream into a PhysicsProperties object and destroys it again on unload. The
 * load callback makes an empty object and passes it to read_physics_properties, which reads the
 * tables one after another in their fixed stored order. Before each table's storage is sized,
 * read_count compares the announced count with the bytes left. The first failure stops the reading
 * with a static error text, and the load callback then logs it, deletes the partly filled object
 * and answers null.
 */
#include "physics/physics_properties_loader.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/physics_properties.h"
#include "resource/stream_reader.h"

namespace ironfern {
namespace physics_properties_loader_detail {

// Stored widths with the name included: a material is 4 + 6 * 4 = 28. They differ from the sizes
// in memory, where padding before the u64 words can make a 24-byte shape template entry larger, so
// records are read field by field. Changing the fields read in a loop means changing its width
// here.
constexpr u32 MATERIAL_BYTES = 28;
constexpr u32 SHAPE_TEMPLATE_BYTES = 24;
constexpr u32 ACTOR_TEMPLATE_BYTES = 36;
constexpr u32 FILTER_BYTES = 20;
constexpr u32 NAME_BYTES = 4;
// The name and value count only, which is the least a table can take; the values are checked
// separately for each table.
constexpr u32 FRICTION_TABLE_HEADER_BYTES = 8;

// A count whose records of width bytes the stream still holds.
bool read_count(StreamReader &reader, u32 width, u32 &out_count)
{
    out_count = reader.read_u32();
    // The product is taken in 64 bits: a count of 0x40000000 with width 4 would wrap to 0 in 32
    // bits and pass. A failed read is refused first, since its count means nothing.
    return !reader.failed() && u64(out_count) * width <= reader.remaining();
}

CollisionFilter read_filter(StreamReader &reader)
{
    CollisionFilter filter;
    filter.is = reader.read_u64();
    filter.collides_with = reader.read_u64();
    return filter;
}

} // namespace physics_properties_loader_detail

namespace ppl = physics_properties_loader_detail;

// On false the tables read before the failure stay filled, so the caller has to discard out as a
// whole.
bool read_physics_properties(StreamReader &reader, PhysicsProperties &out, const char *&out_error)
{
    // The value is dropped, but the read is needed to bring the stream to the first count.
    reader.read_u32();
    u32 n = 0;
    if (!ppl::read_count(reader, ppl::MATERIAL_BYTES, n)) {
        out_error = "the materials run past the data";
        return false;
    }
    // The count has passed read_count, so the room asked for is bounded by the stream: 280 bytes
    // left allow at most 10 materials.
    out.materials.grow(n);
    for (u32 i = 0; i < n; ++i) {
        NamedPhysicsEntry<PhysicsMaterial> entry;
        entry.name = reader.read_u32();
        entry.value.dynamic_friction = reader.read_f32();
        entry.value.static_friction = reader.read_f32();
        entry.value.restitution = reader.read_f32();
        entry.value.density = reader.read_f32();
        entry.value.friction_combine_mode = reader.read_u32();
        entry.value.restitution_combine_mode = reader.read_u32();
        // Appending keeps the stored order, which find_named relies on being ascending by name.
        out.materials.push_back(entry);
    }
    if (!ppl::read_count(reader, ppl::SHAPE_TEMPLATE_BYTES, n)) {
        out_error = "the shape templates run past the data";
        return false;
    }
    out.shape_templates.grow(n);
    for (u32 i = 0; i < n; ++i) {
        NamedPhysicsEntry<ShapeTemplate> entry;
        entry.name = reader.read_u32();
        entry.value.flags = reader.read_u32();
        entry.value.filter = ppl::read_filter(reader);
        out.shape_templates.push_back(entry);
    }
    if (!ppl::read_count(reader, ppl::ACTOR_TEMPLATE_BYTES, n)) {
        out_error = "the actor templates run past the data";
        return false;
    }
    out.actor_templates.grow(n);
    for (u32 i = 0; i < n; ++i) {
        NamedPhysicsEntry<ActorTemplate> entry;
        entry.name = reader.read_u32();
        entry.value.flags = reader.read_u32();
        entry.value.mass = reader.read_f32();
        entry.value.minimum_inertia_ratio = reader.read_f32();
        entry.value.inertia.x = reader.read_f32();
        entry.value.inertia.y = reader.read_f32();
        entry.value.inertia.z = reader.read_f32();
        entry.value.linear_damping = reader.read_f32();
        entry.value.angular_damping = reader.read_f32();
        out.actor_templates.push_back(entry);
    }
    if (!ppl::read_count(reader, ppl::FILTER_BYTES, n)) {
        out_error = "the collision filters run past the data";
        return false;
    }
    out.collision_filters.grow(n);
    for (u32 i = 0; i < n; ++i) {
        NamedPhysicsEntry<CollisionFilter> entry;
        entry.name = reader.read_u32();
        entry.value = ppl::read_filter(reader);
        out.collision_filters.push_back(entry);
    }
    // Both lists have the same layout, surface materials first. The order of this pair is the
    // stored order and must not be swapped.
    for (Array<u32> *names : {&out.surface_materials, &out.tire_types}) {
        if (!ppl::read_count(reader, ppl::NAME_BYTES, n)) {
            out_error = names == &out.tire_types ? "the tire types run past the data"
                                                 : "the surface materials run past the data";
            return false;
        }
        // The names are copied as raw bytes straight into the array, so the machine's byte order
        // must match the stored little-endian one. An empty list skips the copy, as its data
        // pointer may be null.
        names->resize(n);
        if (n)
            reader.read_bytes(names->data(), n * ppl::NAME_BYTES);
    }
    if (!ppl::read_count(reader, ppl::FRICTION_TABLE_HEADER_BYTES, n)) {
        out_error = "the tire friction tables run past the data";
        return false;
    }
    out.tire_friction_tables.grow(n);
    for (u32 i = 0; i < n; ++i) {
        TireFrictionTable table;
        table.tire_type = reader.read_u32();
        // Checked inside the loop because each table's values follow its own header; the check
        // before the loop covered the headers alone.
        if (!ppl::read_count(reader, sizeof(f32), table.count)) {
            out_error = "a tire friction table runs past the data";
            return false;
        }
        // The values of all tables share one array, and first is its size before this table is
        // added: tables of 3 and 2 values get first 0 and 3. It has to be taken before the resize.
        table.first = out.tire_friction_values.size();
        out.tire_friction_values.resize(table.first + table.count);
        if (table.count)
            reader.read_bytes(out.tire_friction_values.data() + table.first, table.count * u32(sizeof(f32)));
        out.tire_friction_tables.push_back(table);
    }
    // The single record reads above are not checked one by one; this test covers them before the
    // tables are accepted.
    if (reader.failed()) {
        out_error = "the data ends early";
        return false;
    }
    return true;
}

void *physics_properties_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    // The allocator serves both the object and its arrays, and unload must be given the same one.
    // The name is used only in the error message.
    PhysicsProperties *properties = allocator.make_new<PhysicsProperties>(allocator);
    const char *error = nullptr;
    if (!read_physics_properties(reader, *properties, error)) {
        log_error("PhysicsProperties", format_message("Physics properties `%s` are damaged: %s",
                                                      format_id64(IdString64::from_id(name)), error));
        allocator.make_delete(properties);
        return nullptr;
    }
    return properties;
}

void physics_properties_unload(void *, void *resource, Allocator &allocator, void *)
{
    allocator.make_delete(static_cast<PhysicsProperties *>(resource));
}

} // namespace ironfern
