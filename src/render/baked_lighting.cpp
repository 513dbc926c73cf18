/*
 * Puts the baked textures and vectors of one mapped resource on the meshes of registered units.
 * map copies the resource into m_applied, replacing texture names with pointers, and indexes the
 * copy by unit id; apply walks a unit's block there and writes to the mesh materials. Units may
 * register before or after map: map covers those present and add_unit the later ones. unmap runs
 * the same walk with clear set, so it needs the copy until the last unit is done. Registered units
 * are held by plain pointer and have to be removed before they are destroyed.
 */
#include "render/baked_lighting.h"

#include "foundation/property_blob.h"
#include "render/baked_lighting_resource.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "render/render_config_conditions.h"
#include "render/render_interface.h"
#include "render/texture_resource.h"
#include "resource/resource_manager.h"

#include <cstdint>
#include <cstring>

namespace ironfern {

namespace baked_lighting_detail {

// Script-data keys of the switches: the unit's table, its "enabled", and a mesh table's own switch.
constexpr u32 SWITCHES = 0x4e8fdc14u;
constexpr u32 UNIT_ENABLED = 0xf298010fu;
constexpr u32 MESH_ENABLED = 0x1d3deacfu;
constexpr u32 BOOLEAN_TYPE = 1;
// Marks a texture entry whose name became a resource pointer.
constexpr u32 RESOLVED_FLAG = 0x80000000u;

// Copies the bytes, so offset need not be aligned for T. Nothing is bounds-checked: the caller
// guarantees sizeof(T) bytes there.
template <class T> T read_at(const u8 *bytes, u64 offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Off only for a boolean stored false; anything else (absent, another type) is on.
bool switch_on(const PropertyBlob &blob, u32 table, u32 key)
{
    if (table == PropertyBlob::END)
        return true;
    const u32 record = blob.find(table, key);
    if (record == PropertyBlob::END || blob.record_type(record) != BOOLEAN_TYPE || blob.record_size(record) < 4)
        return true;
    return read_at<u32>(static_cast<const u8 *>(blob.record_value(record)), 0) != 0;
}

u32 lit_value(const u32 *, u32, void *) { return BakedLighting::LIT_VALUE; }
// data is the number itself, packed into a pointer by apply, and not an address to follow.
u32 mesh_value(const u32 *, u32, void *data) { return u32(reinterpret_cast<std::uintptr_t>(data)); }

} // namespace baked_lighting_detail

BakedLighting::BakedLighting(Allocator &allocator, RenderInterface *render_interface)
    : m_render_interface(render_interface), m_applied(allocator), m_unit_map(allocator),
      m_units(allocator)
{
}

// Gives a byte offset into the converted copy. The first block converted sits at offset 0, so a
// missing unit needs NO_BLOCK rather than 0.
u32 BakedLighting::block_of(u64 unit_id) const
{
    const u32 slot = m_unit_map.find(unit_id);
    return slot == m_unit_map.END ? NO_BLOCK : m_unit_map.value(slot);
}

void BakedLighting::add_unit(BakedLightingUnit *unit)
{
    if (!unit || unit->baked_lighting_id() == 0)
        return;
    // remove_unit takes out one entry, so a unit listed twice would leave a stale pointer behind.
    for (BakedLightingUnit *u : m_units)
        if (u == unit)
            return;
    m_units.push_back(unit);
    const u32 block = block_of(unit->baked_lighting_id());
    if (block != NO_BLOCK)
        apply(*unit, block, false);
}

void BakedLighting::remove_unit(BakedLightingUnit *unit)
{
    if (!unit || unit->baked_lighting_id() == 0)
        return;
    for (u32 i = 0; i < m_units.size(); ++i)
        if (m_units[i] == unit) {
            m_units[i] = m_units.back();
            m_units.pop_back();
            return;
        }
}

void BakedLighting::reapply_unit(BakedLightingUnit *unit)
{
    if (!unit || unit->baked_lighting_id() == 0)
        return;
    const u32 block = block_of(unit->baked_lighting_id());
    if (block != NO_BLOCK)
        apply(*unit, block, false);
}

u32 BakedLighting::convert_block(const u8 *file, u64 size, u64 offset, u64 &out_end)
{
    // Words are zeroed as they are added, so the padding of the converted block is zero.
    const auto append = [&](const void *bytes, u64 n, u64 alignment) {
        // With 20 bytes used and an alignment of 8, 8 new bytes start at 24 and need (24 + 8 + 7)
        // / 8 = 4 words. An offset is returned rather than a pointer because a later resize can
        // move the array.
        const u64 start = baked_lighting_align(m_applied_size, alignment);
        const u64 words = (start + n + 7) / 8;
        const u32 old_words = m_applied.size();
        if (words > old_words) {
            m_applied.resize(u32(words));
            for (u32 w = old_words; w < m_applied.size(); ++w)
                m_applied[w] = 0;
        }
        std::memcpy(reinterpret_cast<u8 *>(m_applied.data()) + start, bytes, n);
        m_applied_size = start + n;
        return start;
    };
    // The unit id in the first 8 bytes is left out of the copy, so a converted block opens with
    // its mesh count.
    const u32 mesh_count = baked_lighting_detail::read_at<u32>(file, offset + 8);
    const u32 block = u32(append(file + offset + 8, 8, 8)); // mesh count, reserved word
    offset += 16;
    for (u32 m = 0; m < mesh_count; ++m) {
        // The resource was checked whole as it loaded; should a record still run past, the meshes end there (apply
        // stops at the same place).
        BakedLightingMeshView view{};
        if (!baked_lighting_mesh_at(file, size, offset, view))
            break;
        append(&view.header, sizeof view.header, 8);
        for (u32 t = 0; t < view.header.texture_count; ++t) {
            BakedLightingTexture entry = baked_lighting_detail::read_at<BakedLightingTexture>(
                file, view.textures + u64(t) * sizeof(BakedLightingTexture));
            ResourceManager *manager = m_render_interface ? m_render_interface->resource_manager() : nullptr;
            const void *texture = manager ? get_texture_resource(entry.texture, *manager) : nullptr;
            // The pointer takes the name's place in the same field, so the entry keeps its size
            // and baked_lighting_mesh_at can read the copy as it reads the file. With no manager
            // the pointer is null and the flag is set all the same.
            entry.flags |= baked_lighting_detail::RESOLVED_FLAG;
            entry.texture = u64(reinterpret_cast<std::uintptr_t>(texture));
            append(&entry, sizeof entry, 8);
        }
        if (view.header.vector_count) {
            const u64 n = u64(view.header.vector_count) * sizeof(BakedLightingVector);
            append(file + view.vectors, n, 4);
        }
        offset = view.end;
    }
    out_end = offset;
    return block;
}

void BakedLighting::map(IdString64 name)
{
    const u64 resource_name = name.id;
    // Runs before the new name is looked up, so asking for a resource that cannot be had still
    // ends the old mapping.
    if (m_mapped)
        unmap();
    ResourceManager *manager = m_render_interface ? m_render_interface->resource_manager() : nullptr;
    const void *resource = manager && manager->can_get(BAKED_LIGHTING_RESOURCE_TYPE, resource_name)
                               ? manager->get(BAKED_LIGHTING_RESOURCE_TYPE, resource_name)
                               : nullptr;
    if (!resource)
        return;
    const u8 *file = baked_lighting_resource_bytes(resource);
    const u64 size = baked_lighting_resource_size(resource);
    const u32 units = baked_lighting_detail::read_at<u32>(file, 0);
    // The unit count takes 4 bytes, so the first block is aligned up to 8: its id is at 8 and its
    // mesh count at 16.
    u64 offset = 4;
    for (u32 u = 0; u < units; ++u) {
        offset = baked_lighting_align(offset, 8);
        const u64 id = baked_lighting_detail::read_at<u64>(file, offset);
        const u32 block = convert_block(file, size, offset, offset);
        // If an id occurs twice, the later block wins.
        m_unit_map.get_or_insert(id) = block;
    }
    for (BakedLightingUnit *unit : m_units) {
        const u32 block = block_of(unit->baked_lighting_id());
        if (block != NO_BLOCK)
            apply(*unit, block, false);
    }
    m_mapped = resource_name;
}

void BakedLighting::unmap()
{
    // The blocks name the variables to reset, so this pass has to finish before the copy and the
    // index are emptied.
    for (BakedLightingUnit *unit : m_units) {
        const u32 block = block_of(unit->baked_lighting_id());
        if (block != NO_BLOCK)
            apply(*unit, block, true);
    }
    m_applied.clear();
    m_applied_size = 0;
    m_unit_map.clear();
    m_mapped = 0;
}

void BakedLighting::apply(BakedLightingUnit &unit, u32 block, bool clear)
{
    namespace d = baked_lighting_detail;
    const u8 *bytes = applied();
    const PropertyBlob *script_data = unit.baked_lighting_script_data();
    const u32 switches = script_data ? script_data->find_table(PropertyBlob::ROOT, d::SWITCHES) : PropertyBlob::END;
    // Missing script data or a missing switch table counts as on. A unit switched off turns off
    // its meshes whatever their own switches say.
    const bool unit_on = !script_data || d::switch_on(*script_data, switches, d::UNIT_ENABLED);
    const u32 mesh_count = d::read_at<u32>(bytes, block);
    u64 offset = u64(block) + 8;
    for (u32 m = 0; m < mesh_count; ++m) {
        // The load checked every record; a block that still runs past its bytes applies no further.
        BakedLightingMeshView view{};
        if (!baked_lighting_mesh_at(bytes, m_applied_size, baked_lighting_align(offset, 8), view))
            break;
        // Advanced before the mesh lookup, so a mesh the unit lacks is skipped without losing the
        // place.
        offset = view.end;
        MeshObject *mesh = unit.baked_lighting_mesh(view.header.name);
        if (!mesh)
            continue;
        const u32 mesh_switches =
            script_data && switches != PropertyBlob::END ? script_data->find_table(switches, view.header.name)
                                                         : PropertyBlob::END;
        const bool mesh_on = unit_on && (!script_data || d::switch_on(*script_data, mesh_switches, d::MESH_ENABLED));
        if (view.header.texture_count != 0) {
            // Clearing and switching off both post an empty record list. A mesh without textures
            // posts nothing in either case.
            if (clear || !mesh_on) {
                unit.post_baked_materials(*mesh, nullptr, 0);
            } else {
                const RenderIntrinsic records[2] = {
                    {LIT_ID, d::lit_value, nullptr},
                    {MESH_VALUE_ID, d::mesh_value, reinterpret_cast<void *>(std::uintptr_t(view.header.value))},
                };
                unit.post_baked_materials(*mesh, records, 2);
            }
        }
        // A mesh that is off gets no further, during a clear too: its materials keep the values
        // they hold and are not refreshed here.
        if (!mesh_on)
            continue;
        for (u32 t = 0; t < view.header.texture_count; ++t) {
            const BakedLightingTexture entry =
                d::read_at<BakedLightingTexture>(bytes, view.textures + u64(t) * sizeof(BakedLightingTexture));
            const void *texture = clear ? nullptr : reinterpret_cast<const void *>(std::uintptr_t(entry.texture));
            for (Material *material : mesh->materials)
                if (material)
                    material->set_resource(entry.variable, texture);
        }
        // Clearing writes 0, 0 here and null for the textures above; values from before the map
        // are not restored.
        for (u32 v = 0; v < view.header.vector_count; ++v) {
            const BakedLightingVector entry =
                d::read_at<BakedLightingVector>(bytes, view.vectors + u64(v) * sizeof(BakedLightingVector));
            for (Material *material : mesh->materials)
                if (material)
                    material->set_vector2(entry.variable, clear ? 0.0f : entry.x, clear ? 0.0f : entry.y);
        }
        // Comes after the writes above, once per mesh rather than once per entry.
        unit.refresh_baked_materials(*mesh);
    }
}

} // namespace ironfern
