/*
 * Tracks each object by id through an entry that says where its data sits: a slot of the
 * structure-of-arrays store while active, or an index into the parked records while hidden. Both
 * sides remove by moving their last element into the gap, so each removal also corrects the entry
 * of the object that moved. World matrices arrive per scene graph: the row's id list is walked,
 * unchanged nodes are skipped, and poses go straight into parked records or in batches into the
 * store.
 */
#include "render/cullable_objects.h"

#include "foundation/assert.h"
#include "foundation/float4.h"
#include "render/render_scene_graph.h"

#include <cstring>

namespace ironfern {

namespace {

// Selects the fourth lane alone, so that select takes it from the first operand and xyz from the
// second.
const u32 W_LANE[4] = {0, 0, 0, 0xffffffffu};

// The xyz of each axis row made a unit vector (zero below 1e-4), fourth values and the translation row kept.
Matrix4x4 normalized_axes(const Matrix4x4 &m)
{
    Matrix4x4 out;
    const float4 keep_w = float4::load_bits(W_LANE);
    for (u32 r = 0; r < 3; ++r) {
        const float4 row = float4::load_unaligned(m.m + 4 * r);
        alignas(16) f32 squares[4];
        (row * row).store(squares);
        const float4 length = sqrt(float4::splat(squares[0] + squares[1] + squares[2]));
        // A length of zero makes the division yield values that are not numbers; select discards
        // them for zero. An axis of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
        const float4 unit = select(cmp_lt(length, float4::splat(1e-4f)), float4::zero(), row / length);
        select(keep_w, row, unit).store_unaligned(out.m + 4 * r);
    }
    std::memcpy(out.m + 12, m.m + 12, 4 * sizeof(f32));
    return out;
}

} // namespace

// The proxy allocator is the first member declared, so it is built before the arrays that use it
// and destroyed after them.
CullableObjects::CullableObjects(Allocator &backing)
    : m_allocator("CullableObjects", backing), m_store(m_allocator), m_parked(m_allocator), m_entries(m_allocator),
      m_by_scene_graph(m_allocator)
{}

void CullableObjects::release_memory()
{
    m_store.release_memory();
    m_parked.set_capacity(0);
    m_entries.set_capacity(0);
    m_by_scene_graph.set_capacity(0);
}

// Checks the range only. Removal leaves the entry in place, so a removed id still passes, and
// keeping to live ids is the caller's duty.
bool CullableObjects::known(u32 id) const
{
    IRONFERN_ASSERT(id < m_entries.size(), "CullableObjects", "an object id this set never added");
    return id < m_entries.size();
}

void CullableObjects::add(const CullableObject &record, CullingAttachment attachment)
{
    const u32 id = record.id;
    // Either would wrap the growth of its array to nothing.
    IRONFERN_ASSERT(id != 0xffffffffu, "CullableObjects", "an object id past the entries an array can hold");
    IRONFERN_ASSERT(attachment.scene_graph != 0xffffffffu, "CullableObjects", "a scene-graph row of -1");
    if (id == 0xffffffffu || attachment.scene_graph == 0xffffffffu)
        return;
    // Ids may arrive with gaps. With 3 entries and id 7 the array grows to 8, and entries 3 to 7
    // are zeroed so that the skipped ids do not hold garbage.
    if (id >= m_entries.size()) {
        const u32 old = m_entries.size();
        m_entries.resize(id + 1);
        std::memset(static_cast<void *>(m_entries.data() + old), 0, u64(id + 1 - old) * sizeof(CullingEntry));
    }
    // The store appends at its live count, so the slot has to be read before add_obb raises that
    // count.
    m_entries[id] = {m_store.live_count(), attachment.node, attachment.scene_graph, 1};
    CullableObject active = record;
    active.flags |= CULLING_FLAG_ACTIVE;
    m_store.add_obb(active);

    if (attachment.scene_graph >= m_by_scene_graph.size())
        m_by_scene_graph.resize(attachment.scene_graph + 1);
    m_by_scene_graph[attachment.scene_graph].push_back(id);
}

// After the store's removal, the id found at slot is that of the object moved in from the end.
// With 5 live objects, removing slot 1 brings the object of slot 4 there and its entry is set to
// 1. When the last slot was removed, slot equals the new live count and nothing moved.
void CullableObjects::remove_active(u32 slot)
{
    m_store.remove(slot);
    if (slot < m_store.live_count())
        m_entries[m_store.ids()[slot]].slot = slot;
}

// Needs at least one parked record, since the last index is the size minus one.
void CullableObjects::remove_parked(u32 slot)
{
    const u32 last = m_parked.size() - 1;
    if (slot != last) {
        m_parked[slot] = m_parked[last];
        m_entries[m_parked[slot].id].slot = slot;
    }
    m_parked.pop_back();
}

void CullableObjects::remove(u32 id)
{
    if (!known(id))
        return;
    const CullingEntry &entry = m_entries[id];
    if (entry.active)
        remove_active(entry.slot);
    else
        remove_parked(entry.slot);

    // The id stands once in its list, so the search ends at the first match. Filling the gap from
    // the back changes the list's order, which matters only to how well write_poses can form
    // groups of four.
    if (entry.scene_graph < m_by_scene_graph.size()) {
        Array<u32> &list = m_by_scene_graph[entry.scene_graph];
        for (u32 k = 0; k < list.size(); ++k)
            if (list[k] == id) {
                list[k] = list.back();
                list.pop_back();
                break;
            }
    }
}

void CullableObjects::set_visible(u32 id, bool visible)
{
    if (!known(id))
        return;
    // This reference stays valid throughout, because moving an object between store and parked
    // never resizes the entries.
    CullingEntry &entry = m_entries[id];
    if (u8(visible) == entry.active)
        return;
    if (visible) {
        // Copied out first, as remove_parked may overwrite this position with the last record. The
        // entry's slot must keep the parked index until that call is done, and only then take the
        // new store slot.
        CullableObject record = m_parked[entry.slot];
        record.flags |= CULLING_FLAG_ACTIVE;
        m_store.add_obb(record);
        remove_parked(entry.slot);
        entry.slot = m_store.live_count() - 1;
    } else {
        CullableObject record = m_store.get(entry.slot);
        record.flags &= u8(~CULLING_FLAG_ACTIVE);
        m_parked.push_back(record);
        // Uses the old store slot, so entry.slot changes to the parked index only afterwards.
        remove_active(entry.slot);
        entry.slot = m_parked.size() - 1;
    }
    entry.active = u8(visible);
}

void CullableObjects::set_flags(u32 id, u32 flags)
{
    if (!known(id))
        return;
    const CullingEntry &entry = m_entries[id];
    // Bit 0 comes from the entry and not from the caller: flags 0x5 on a parked object store 0x4,
    // and flags 0x4 on an active one store 0x5.
    const u8 byte = u8((flags & 0xfe) | entry.active);
    if (entry.active)
        m_store.flags()[entry.slot] = byte;
    else
        m_parked[entry.slot].flags = byte;
}

void CullableObjects::set_bounds(u32 id, const Vector4 &min, const Vector4 &max)
{
    if (!known(id))
        return;
    const CullingEntry &entry = m_entries[id];
    if (entry.active) {
        m_store.set_bounds(entry.slot, min, max);
    } else {
        // A parked record has no sphere to refresh; add_obb derives one when the object is shown
        // again.
        m_parked[entry.slot].min = min;
        m_parked[entry.slot].max = max;
    }
}

void CullableObjects::write_poses(const u32 *slots, const Matrix4x4 *const *poses, u32 count)
{
    for (u32 k = 0; k < count;) {
        const u32 slot = slots[k];
        // The remaining count is tested before the next three slots are read. Slots 8, 9, 10, 11,
        // 13 become one group and one single write, while 5, 6, 7, 8 are written singly because 5
        // is no multiple of four.
        if ((slot & 3) == 0 && count - k >= 4 && slots[k + 1] == slot + 1 && slots[k + 2] == slot + 2 &&
            slots[k + 3] == slot + 3) {
            m_store.set_poses4(slot, poses + k);
            k += 4;
        } else {
            m_store.set_pose(slot, *poses[k]);
            ++k;
        }
    }
}

template <bool NORMALIZE>
void CullableObjects::apply_world_matrices(const Array<u32> &list, const Matrix4x4 *world, u32 node_count,
                                           const u32 *bits)
{
    // The active objects' poses are gathered a few at a time: four in consecutive slots from a multiple of four (a
    // unit's objects, added together) are written as one group.
    constexpr u32 BATCH = 32;
    u32 slots[BATCH];
    const Matrix4x4 *poses[BATCH];
    // The poses point into this buffer when normalizing, so an element may be reused only after
    // write_poses has consumed the batch. Without normalizing, the poses point into world and one
    // unused element suffices.
    Matrix4x4 normalized[NORMALIZE ? BATCH : 1];
    u32 count = 0;
    const CullingEntry *entries = m_entries.data();
    for (u32 id : list) {
        const CullingEntry &entry = entries[id];
        // A node the graph does not have (or a node index of -1) has no matrix to take.
        if (entry.node >= node_count)
            continue;
        // Bit 0 is the summary bit, so node 40 has bit 41: word 1, bit 9. The range check above
        // also keeps a node of -1 from wrapping to bit 0 here.
        const u32 bit = entry.node + 1;
        if (!((bits[bit >> 5] >> (bit & 31)) & 1u))
            continue;
        if (!entry.active) {
            m_parked[entry.slot].pose = NORMALIZE ? normalized_axes(world[entry.node]) : world[entry.node];
            continue;
        }
        if (NORMALIZE) {
            normalized[count] = normalized_axes(world[entry.node]);
            poses[count] = &normalized[count];
        } else {
            poses[count] = &world[entry.node];
        }
        slots[count] = entry.slot;
        if (++count == BATCH) {
            write_poses(slots, poses, count);
            count = 0;
        }
    }
    // Writes the last, partly filled batch; a count of 0 does nothing.
    write_poses(slots, poses, count);
}

void CullableObjects::update_transforms(u32 row, const RenderSceneGraph &graph, bool normalize)
{
    update_transforms(row, graph.current.data(), graph.current.size(), graph.changed, normalize);
}

void CullableObjects::update_transforms(u32 row, const Matrix4x4 *world, u32 node_count, const BitArray &changed,
                                        bool normalize)
{
    // The bit count is tested before word 0 is read, and it also keeps the subtraction of the
    // summary bit below from wrapping.
    if (row >= m_by_scene_graph.size() || changed.bit_count() == 0 || !(changed.words()[0] & 1u))
        return;
    // Nodes past the bits have no changed bit to read.
    const u32 nodes = node_count < changed.bit_count() - 1 ? node_count : changed.bit_count() - 1;
    if (normalize)
        apply_world_matrices<true>(m_by_scene_graph[row], world, nodes, changed.words());
    else
        apply_world_matrices<false>(m_by_scene_graph[row], world, nodes, changed.words());
}

} // namespace ironfern
