// A read-only view of a unit resource's baked physics: one blob holding two serialized collections (the objects
// instances of the unit share, and the unit's own actors, shapes and joints) and the tables that tie them to the
// unit. All offsets are u32 byte offsets from the blob's first byte; the last 128 bytes are the trailer:
//   0-7 unused; 8, 12 shared collection {offset, size}; 16-79 reference pose (Matrix4x4 of the physics relative to
//   the unit's reference node); 80, 84 own collection {offset, size}; then {offset, count} of the actor records (72
//   bytes), joint records (68), shape records (16), shape overrides (8) and material overrides (8).
// The blob comes from outside: set() checks every region, table and joint list against the bytes before the
// trailer and refuses the whole blob (an error naming the unit resource) when one does not fit; the view then holds
// nothing. Records are copied out on each access (the blob need not be aligned). The blob must outlive the view.
// Any thread once set.
//   UnitPhysicsDataView view;  if (view.set(blob, size, unit_name)) for (u32 i = 0; i < view.actor_count(); ++i) ...
#pragma once

#include "foundation/id_string.h"
#include "foundation/math_types.h"

namespace ironfern {

struct UnitPhysicsActorRecord {
    static constexpr u32 CREATE_AT_SPAWN = 0x1;

    // Serial id of the rigid actor in the own collection.
    u32 serial_id;
    u32 name;
    i32 node;
    u32 flags;
    // Both in the node's frame.
    Vector3 linear_velocity;
    Vector3 angular_velocity;
    // The actor's joints: joint_count u32 joint indices at joint_list_offset.
    u32 joint_list_offset;
    u32 joint_count;
    // Contact begin, persist and end, trigger enter and leave.
    u32 event_ids[5];
};

struct UnitPhysicsJointRecord {
    // Relative to the reference pose.
    Matrix4x4 frame;
    u32 serial_id;
};

struct UnitPhysicsShapeRecord {
    static constexpr u32 TRIGGER = 0x1;
    static constexpr u32 SIMULATION = 0x2;
    static constexpr u32 SCENE_QUERY = 0x4;

    u32 actor;
    u32 shape;
    u32 serial_id;
    u32 flags;
};

struct UnitPhysicsShapeOverride {
    u32 shape_serial_id;
    // 0: none.
    u32 shape_template;
};

struct UnitPhysicsMaterialOverride {
    // A material of the shared collection.
    u32 material_serial_id;
    u32 material;
};

struct UnitPhysicsBytes {
    const u8 *data = nullptr;
    u32 size = 0;
};

class UnitPhysicsDataView {
public:
    static constexpr u32 TRAILER_SIZE = 128;
    static constexpr u32 ACTOR_RECORD_SIZE = 72;
    static constexpr u32 JOINT_RECORD_SIZE = 68;
    static constexpr u32 SHAPE_RECORD_SIZE = 16;
    static constexpr u32 OVERRIDE_SIZE = 8;

    // An empty blob (size 0) is no physics data: true, and nothing is set. False, with an error naming the unit
    // resource, for a blob that does not hold its trailer or whose regions run past the bytes before it.
    bool set(const u8 *blob, u32 size, u64 unit_name);
    // The view holds a blob's tables.
    bool is_set() const { return m_blob != nullptr; }

    UnitPhysicsBytes shared_collection() const { return region(m_shared); }
    UnitPhysicsBytes own_collection() const { return region(m_own); }
    const Matrix4x4 &reference_pose() const { return m_reference_pose; }

    u32 actor_count() const { return m_tables[ACTORS].count; }
    UnitPhysicsActorRecord actor(u32 index) const;
    // Joint index k of the actor's list (k below its joint count).
    u32 actor_joint(const UnitPhysicsActorRecord &actor, u32 k) const;
    // The first actor record of that name; -1 when none (and without data).
    i32 find_actor_index(IdString32 name) const;

    u32 joint_count() const { return m_tables[JOINTS].count; }
    UnitPhysicsJointRecord joint(u32 index) const;

    u32 shape_record_count() const { return m_tables[SHAPES].count; }
    UnitPhysicsShapeRecord shape_record(u32 index) const;
    // The record of (actor, shape) by a lower-bound search over the records, which are sorted by (actor, shape);
    // -1 when there is none.
    i32 find_shape_record(u32 actor, u32 shape) const;

    u32 shape_override_count() const { return m_tables[SHAPE_OVERRIDES].count; }
    UnitPhysicsShapeOverride shape_override(u32 index) const;
    // The template name of the first override of that shape; 0 when none.
    u32 shape_override_template(u32 shape_serial_id) const;

    u32 material_override_count() const { return m_tables[MATERIAL_OVERRIDES].count; }
    UnitPhysicsMaterialOverride material_override(u32 index) const;

private:
    enum Table : u32 { ACTORS, JOINTS, SHAPES, SHAPE_OVERRIDES, MATERIAL_OVERRIDES, TABLE_COUNT };
    struct Region {
        u32 offset = 0;
        u32 size = 0;
    };
    struct TableRegion {
        u32 offset = 0;
        u32 count = 0;
    };

    UnitPhysicsBytes region(Region r) const { return {m_blob ? m_blob + r.offset : nullptr, r.size}; }
    u32 word(u32 offset) const;
    const u8 *record(Table table, u32 index, u32 size) const;

    const u8 *m_blob = nullptr;
    u32 m_size = 0;
    Region m_shared;
    Region m_own;
    TableRegion m_tables[TABLE_COUNT];
    Matrix4x4 m_reference_pose = Matrix4x4::identity();
};

// The unit's reference node, which the physics data's reference pose is relative to: the first scene-graph node
// of this name, else the root node (0).
inline constexpr u32 PHYSICS_REFERENCE_NODE_NAME = 0x7f30e61cu;
u32 physics_reference_node(const IdString32 *node_names, u32 node_count);

} // namespace ironfern
