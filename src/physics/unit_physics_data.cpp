/*
 * Reads a unit's physics data in place from a byte blob whose trailer, at the very end, locates
 * two collections and five tables. Calling set checks those ranges and the joint lists once; the
 * accessors then index without any check of their own, so callers must stay below the counts. The
 * view keeps the blob's pointer rather than a copy, so the blob has to outlive it.
 */
#include "physics/unit_physics_data.h"

#include "foundation/log.h"
#include "foundation/unaligned_read.h"

#include <cstring>

namespace ironfern {
namespace unit_physics_data_detail {

// Offsets within the trailer. Regions and tables are pairs of 32-bit words, offset first, so table
// 2 is read at 88 + 16 = 104.
constexpr u32 TRAILER_SHARED = 8;
constexpr u32 TRAILER_REFERENCE_POSE = 16;
constexpr u32 TRAILER_OWN = 80;
constexpr u32 TRAILER_TABLES = 88;

const char *const TABLE_NAMES[] = {"actor records", "joint records", "shape records", "shape overrides",
                                   "material overrides"};
// Indexed together with TABLE_NAMES and the trailer's tables, so all three must keep the same
// order.
const u32 RECORD_SIZES[] = {UnitPhysicsDataView::ACTOR_RECORD_SIZE, UnitPhysicsDataView::JOINT_RECORD_SIZE,
                            UnitPhysicsDataView::SHAPE_RECORD_SIZE, UnitPhysicsDataView::OVERRIDE_SIZE,
                            UnitPhysicsDataView::OVERRIDE_SIZE};

bool fits(u32 offset, u64 bytes, u32 limit)
{
    // The sum is taken in 64 bits because 32 would wrap: offset 0xFFFFFFF0 plus 0x20 would become
    // 0x10 and pass.
    return u64(offset) + bytes <= limit;
}

} // namespace unit_physics_data_detail

namespace upd = unit_physics_data_detail;

bool UnitPhysicsDataView::set(const u8 *blob, u32 size, u64 unit_name)
{
    *this = UnitPhysicsDataView();
    // No data is a valid state: the view stays at its defaults and the call succeeds.
    if (size == 0)
        return true;
    const char *error = nullptr;
    // Everything the trailer points at lies before it.
    const u32 body = size >= TRAILER_SIZE ? size - TRAILER_SIZE : 0;
    const u8 *trailer = blob + body;
    Region shared, own;
    TableRegion tables[TABLE_COUNT];
    if (!blob || size < TRAILER_SIZE) {
        error = format_message("%u bytes cannot hold the %u-byte trailer", size, TRAILER_SIZE);
    } else {
        shared = {read_u32(trailer + upd::TRAILER_SHARED), read_u32(trailer + upd::TRAILER_SHARED + 4)};
        own = {read_u32(trailer + upd::TRAILER_OWN), read_u32(trailer + upd::TRAILER_OWN + 4)};
        for (u32 t = 0; t < TABLE_COUNT; ++t)
            tables[t] = {read_u32(trailer + upd::TRAILER_TABLES + 8 * t),
                         read_u32(trailer + upd::TRAILER_TABLES + 8 * t + 4)};
        if (!upd::fits(shared.offset, shared.size, body))
            error = "the shared collection runs past the data";
        else if (!upd::fits(own.offset, own.size, body))
            error = "the unit's own collection runs past the data";
        for (u32 t = 0; t < TABLE_COUNT && !error; ++t)
            if (!upd::fits(tables[t].offset, u64(tables[t].count) * upd::RECORD_SIZES[t], body))
                error = format_message("the %s run past the data", upd::TABLE_NAMES[t]);
    }
    // The members are filled before the joint lists are checked, because actor, actor_joint and
    // the counts read through them. A failure below resets the whole view again.
    if (!error) {
        m_blob = blob;
        m_size = size;
        m_shared = shared;
        m_own = own;
        std::memcpy(m_tables, tables, sizeof(m_tables));
        std::memcpy(m_reference_pose.m, trailer + upd::TRAILER_REFERENCE_POSE, sizeof(m_reference_pose.m));
        // The joint lists are read by index: each must lie in the data and name joints that exist.
        for (u32 i = 0; i < actor_count() && !error; ++i) {
            const UnitPhysicsActorRecord a = actor(i);
            if (!upd::fits(a.joint_list_offset, u64(a.joint_count) * 4, body)) {
                error = format_message("the joint list of actor record %u runs past the data", i);
                break;
            }
            // The break leaves only this loop; the outer one stops on its error test.
            for (u32 k = 0; k < a.joint_count; ++k)
                if (actor_joint(a, k) >= joint_count()) {
                    error = format_message("actor record %u names joint %u of %u", i, actor_joint(a, k), joint_count());
                    break;
                }
        }
    }
    if (!error)
        return true;
    log_error("Physics", format_message("The physics data of unit `%s` is refused: %s",
                                        format_id64(IdString64::from_id(unit_name)), error));
    *this = UnitPhysicsDataView();
    return false;
}

u32 UnitPhysicsDataView::word(u32 offset) const
{
    return read_u32(m_blob + offset);
}

const u8 *UnitPhysicsDataView::record(Table table, u32 index, u32 size) const
{
    return m_blob + m_tables[table].offset + u64(index) * size;
}

UnitPhysicsActorRecord UnitPhysicsDataView::actor(u32 index) const
{
    // The struct is four bytes shorter than the stored record, so the record's last four bytes are
    // not loaded. Copying with memcpy also works at any alignment of the blob.
    static_assert(sizeof(UnitPhysicsActorRecord) == ACTOR_RECORD_SIZE - 4);
    UnitPhysicsActorRecord r;
    std::memcpy(&r, record(ACTORS, index, ACTOR_RECORD_SIZE), sizeof(r));
    return r;
}

u32 UnitPhysicsDataView::actor_joint(const UnitPhysicsActorRecord &actor, u32 k) const
{
    return word(actor.joint_list_offset + 4 * k);
}

i32 UnitPhysicsDataView::find_actor_index(IdString32 name) const
{
    // Compares the name word at byte 4 of each record without copying the record; the first match
    // wins.
    for (u32 i = 0; i < actor_count(); ++i)
        if (word(m_tables[ACTORS].offset + i * ACTOR_RECORD_SIZE + 4) == name.id)
            return i32(i);
    return -1;
}

UnitPhysicsJointRecord UnitPhysicsDataView::joint(u32 index) const
{
    static_assert(sizeof(UnitPhysicsJointRecord) == JOINT_RECORD_SIZE);
    UnitPhysicsJointRecord r;
    std::memcpy(&r, record(JOINTS, index, JOINT_RECORD_SIZE), sizeof(r));
    return r;
}

UnitPhysicsShapeRecord UnitPhysicsDataView::shape_record(u32 index) const
{
    static_assert(sizeof(UnitPhysicsShapeRecord) == SHAPE_RECORD_SIZE);
    UnitPhysicsShapeRecord r;
    std::memcpy(&r, record(SHAPES, index, SHAPE_RECORD_SIZE), sizeof(r));
    return r;
}

i32 UnitPhysicsDataView::find_shape_record(u32 actor, u32 shape) const
{
    // Binary search for the first record not below (actor, shape), which needs the table sorted by
    // actor, then shape; set does not check that order. With (0,0), (0,2), (1,0), a search for
    // (0,1) ends at index 1, finds (0,2) there and returns -1.
    u32 low = 0, high = shape_record_count();
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        const UnitPhysicsShapeRecord r = shape_record(middle);
        if (r.actor < actor || (r.actor == actor && r.shape < shape))
            low = middle + 1;
        else
            high = middle;
    }
    // Reached when the table is empty or every record sorts lower; reading at low would then run
    // past the table.
    if (low == shape_record_count())
        return -1;
    const UnitPhysicsShapeRecord r = shape_record(low);
    return r.actor == actor && r.shape == shape ? i32(low) : -1;
}

UnitPhysicsShapeOverride UnitPhysicsDataView::shape_override(u32 index) const
{
    UnitPhysicsShapeOverride r;
    // Both override tables step by OVERRIDE_SIZE, so neither struct may grow beyond it, or the
    // last record would be read past its table.
    std::memcpy(&r, record(SHAPE_OVERRIDES, index, OVERRIDE_SIZE), sizeof(r));
    return r;
}

u32 UnitPhysicsDataView::shape_override_template(u32 shape_serial_id) const
{
    // A linear scan, so the table needs no order and the first of several matches counts. A result
    // of 0 means no override, which makes a stored template of 0 look the same.
    for (u32 i = 0; i < shape_override_count(); ++i) {
        const UnitPhysicsShapeOverride r = shape_override(i);
        if (r.shape_serial_id == shape_serial_id)
            return r.shape_template;
    }
    return 0;
}

UnitPhysicsMaterialOverride UnitPhysicsDataView::material_override(u32 index) const
{
    UnitPhysicsMaterialOverride r;
    std::memcpy(&r, record(MATERIAL_OVERRIDES, index, OVERRIDE_SIZE), sizeof(r));
    return r;
}

u32 physics_reference_node(const IdString32 *node_names, u32 node_count)
{
    for (u32 i = 0; i < node_count; ++i)
        if (node_names[i].id == PHYSICS_REFERENCE_NODE_NAME)
            return i;
    // The first node stands in when the name is absent. An empty list gives 0 as well, so the
    // result is a usable index only when node_count is above zero.
    return 0;
}

} // namespace ironfern
