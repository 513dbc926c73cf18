// A world's baked lighting: the one "baked_lighting" resource mapped onto the world at a time, converted into
// per-unit blocks (texture names resolved to the loaded texture resources), and the units registered with it. A
// registered unit whose level id has a block gets it applied (material textures and two-component values on its
// named meshes, and two render-data records on each mesh with textures); unmapping takes the data off again.
// Units switch it off whole (script data 0x4e8fdc14 -> "enabled") or per mesh (the sub-object of the mesh's name ->
// 0x1d3deacf); a missing or non-boolean switch is on. A removed unit keeps what was applied to it, and so do the
// units when the world goes. Made and destroyed by its world, from the world's allocator; main thread only. No
// messages: ids without a block, missing meshes and switched-off meshes are skipped; a resource the resource manager
// cannot give maps nothing.
//     baked.add_unit(unit);  baked.map(IdString64("levels/yard"));  ...  baked.unmap();
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/instance_counter.h"
#include "render/baked_lighting_unit.h"

namespace ironfern {

class RenderInterface;

class BakedLighting : public InstanceCounter<BakedLighting> {
public:
    // Render data the records post: the id every lit mesh gets with its constant, and the id of the mesh's value.
    static constexpr u32 LIT_ID = 0x463d0e96u;
    static constexpr u32 LIT_VALUE = 0x0ec30e5bu;
    static constexpr u32 MESH_VALUE_ID = 0x125320a4u;
    static constexpr u32 NO_BLOCK = 0xffffffffu;

    // render_interface (null: no resources can be had) leads to the resource manager.
    BakedLighting(Allocator &allocator, RenderInterface *render_interface);
    BakedLighting(const BakedLighting &) = delete;
    BakedLighting &operator=(const BakedLighting &) = delete;

    // Registers the unit (not one with id 0, nor one already registered) and applies its block when it has one.
    void add_unit(BakedLightingUnit *unit);
    // Forgets the unit (the last one takes its place); what was applied stays.
    void remove_unit(BakedLightingUnit *unit);
    // Unmaps what is mapped, then converts the resource's blocks and applies them to every registered unit that has
    // one, in registration order. A later block of the same id replaces an earlier one.
    void map(IdString64 resource_name);
    // Takes every block off the registered units (textures to none, values to (0, 0), render data cleared) and
    // forgets the resource.
    void unmap();
    // After a material of the unit changed: its block again, when it has one.
    void reapply_unit(BakedLightingUnit *unit);
    // The step the others share: block is a byte offset into the applied data.
    void apply(BakedLightingUnit &unit, u32 block, bool clear);

    u64 mapped_resource() const { return m_mapped; }
    u32 unit_count() const { return m_units.size(); }
    // The block offset of a unit id, NO_BLOCK for none.
    u32 block_of(u64 unit_id) const;

private:
    // Appends the unit block at offset of the file as a converted block; returns its offset in the applied data.
    u32 convert_block(const u8 *file, u64 size, u64 offset, u64 &out_end);
    const u8 *applied() const { return reinterpret_cast<const u8 *>(m_applied.data()); }

    RenderInterface *m_render_interface;
    // Bytes in u64 words, so that the texture pointers in it lie on 8-byte boundaries.
    Array<u64> m_applied;
    u64 m_applied_size = 0;
    HashMap<u64, u32, U64MurmurKeyHash> m_unit_map;
    Array<BakedLightingUnit *> m_units;
    u64 m_mapped = 0;
};

} // namespace ironfern
