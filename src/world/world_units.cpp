// Spawning, destroying, pooling and linking a world's units, and the update lists they stand on. A unit keeps its
// position on each list, so joining and leaving cost constant time: leaving moves the list's last unit into the
// freed position. The unit list keeps spawn order: a unit knows its position in it, and leaving empties that entry,
// which the next read of the list (or a spawn into a list mostly made of holes) closes in one pass. A unit or a unit
// of another world given to these operations is ignored with a warning; scripts and plug-ins can hand over any unit.
#include "world/world.h"

#include "animation/animation_blender_system.h"
#include "animation/animation_state_machine_set.h"
#include "animation/bones_resource.h"
#include "entity/entity_resource_loader.h"
#include "entity/entity_spawner.h"
#include "entity/transform_component.h"
#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "particles/particle_world.h"
#include "render/baked_lighting.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "world/unit.h"
#include "world/world_unit_lookup.h"

namespace ironfern {
namespace world_units_detail {

const char CATEGORY[] = "Unit";

u64 material_type()
{
    static const u64 type = IdString64("material").id;
    return type;
}

// Asks for a unit's memory all at once, for writing, before it is torn down: a unit destroyed is usually cold (a
// level's teardown reaches each unit once), and its lines then arrive together rather than one after another as
// destruction reaches each member. The block is taken with the allocator's records on both sides of it, which the
// free reads, and the first line of the node block, where the node block's free links it. A prefetch never faults.
void prefetch_unit(const Unit &unit)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(&unit) - 64;
    for (uintptr_t line = 0; line < sizeof(Unit) + 128; line += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(begin + line), 1, 3);
    __builtin_prefetch(unit.scene_graph.local, 1, 3);
}

UnitLookupKeys lookup_keys(const Unit &unit)
{
    return {Unit::resource_name(&unit), unit.name, unit.id()};
}

} // namespace world_units_detail

namespace wud = world_units_detail;

// --- Update lists ------------------------------------------------------------------------------------------------

Array<Unit *> &World::update_list(u32 list)
{
    switch (list) {
    case Unit::ANIMATED_LIST: return m_animated_units;
    case Unit::PHYSICS_LIST: return m_physics_units;
    case Unit::LINKED_LIST: return m_linked_units;
    default: return m_rescaled_units;
    }
}

u32 World::update_list_size(u32 list) const
{
    return const_cast<World *>(this)->update_list(list).size();
}

Unit *World::update_list_unit(u32 list, u32 i) const
{
    return const_cast<World *>(this)->update_list(list)[i];
}

void World::append_to_update_list(u32 list, Unit *unit)
{
    Array<Unit *> &units = update_list(list);
    units.push_back(unit);
    unit->set_list_position(list, units.size() - 1);
}

void World::remove_from_update_list(u32 list, Unit *unit)
{
    const u32 index = unit->list_position(list);
    if (index == Unit::NOT_LISTED)
        return;
    check_list_removal();
    Array<Unit *> &units = update_list(list);
    Unit *last = units.back();
    units[index] = last;
    last->set_list_position(list, index);
    units.pop_back();
    unit->set_list_position(list, Unit::NOT_LISTED);
}

void World::remove_from_update_lists(Unit *unit)
{
    // Animated, physics, rescaled, linked: the order the lists are named in.
    remove_from_update_list(Unit::ANIMATED_LIST, unit);
    remove_from_update_list(Unit::PHYSICS_LIST, unit);
    remove_from_update_list(Unit::RESCALED_LIST, unit);
    remove_from_update_list(Unit::LINKED_LIST, unit);
}

void World::queue_unit_update(Unit *unit, u32 frames)
{
    if (!is_own_unit(unit, "queue_unit_update"))
        return;
    unit->set_moving(frames);
    // Appends may come from jobs: test without the lock, then again under it.
    if (unit->list_position(Unit::ANIMATED_LIST) != Unit::NOT_LISTED)
        return;
    m_update_lock.enter();
    if (unit->list_position(Unit::ANIMATED_LIST) == Unit::NOT_LISTED)
        append_to_update_list(Unit::ANIMATED_LIST, unit);
    m_update_lock.leave();
}

void World::queue_physics_rebuild(Unit *unit)
{
    if (!is_own_unit(unit, "queue_physics_rebuild"))
        return;
    if (unit->list_position(Unit::RESCALED_LIST) != Unit::NOT_LISTED)
        return;
    m_update_lock.enter();
    if (unit->list_position(Unit::RESCALED_LIST) == Unit::NOT_LISTED)
        append_to_update_list(Unit::RESCALED_LIST, unit);
    m_update_lock.leave();
}

bool World::is_own_unit(const Unit *unit, const char *operation) const
{
    if (!unit) {
        log_warning(wud::CATEGORY, format_message("%s: no unit given; ignored", operation));
        return false;
    }
    if (&unit->world() != this) {
        log_warning(wud::CATEGORY, format_message("%s: unit `%s` belongs to another world; ignored", operation,
                                                  format_id64(Unit::resource_name(unit))));
        return false;
    }
    return true;
}

// --- Spawning ----------------------------------------------------------------------------------------------------

Unit *World::spawn_unit(IdString64 resource_name, IdString64 material_name, const Matrix4x4 &pose, u32 override_count,
                        const OrientationOverride *overrides, bool fire_events, IdString64 unit_name)
{
    if (!accepts_spawn("unit", resource_name))
        return nullptr;
    const UnitResource *resource =
        m_resource_manager
            ? static_cast<const UnitResource *>(m_resource_manager->get(UnitResource::RESOURCE_TYPE, resource_name.id))
            : nullptr;
    if (!resource) {
        log_error(wud::CATEGORY, format_message("Cannot spawn unit `%s`: no unit resource of that name is loaded",
                                                format_id64(resource_name)));
        return nullptr;
    }
    return spawn_unit_from_resource(resource, material_name, pose, override_count, overrides, fire_events, unit_name);
}

Unit *World::spawn_unit_at_pose(IdString64 resource_name, const Matrix4x4 &pose)
{
    return spawn_unit(resource_name, IdString64(), pose, 0, nullptr, true, IdString64());
}

Unit *World::spawn_unit_from_resource(const UnitResource *resource, IdString64 material_name, const Matrix4x4 &pose,
                                      u32 override_count, const OrientationOverride *overrides, bool fire_events,
                                      IdString64 unit_name)
{
    if (!resource) {
        log_error(wud::CATEGORY, "Cannot spawn a unit without a unit resource");
        return nullptr;
    }
    if (!accepts_spawn("unit", IdString64::from_id(resource->name)))
        return nullptr;

    // 1. The material: the resource's default only when it is loaded; a name given is the resource manager's to
    // resolve, fallback included.
    const void *material = nullptr;
    if (m_resource_manager) {
        if (material_name.id == 0) {
            if (resource->default_material != 0 &&
                m_resource_manager->can_get(wud::material_type(), resource->default_material))
                material = m_resource_manager->get(wud::material_type(), resource->default_material);
        } else {
            material = m_resource_manager->get(wud::material_type(), material_name.id);
        }
    }

    // 2 to 5.
    // The unit's flow data lives behind it in its block (make_delete in free_unit returns both).
    static_assert(alignof(Unit) <= 16);
    constexpr u64 FLOW_DATA_OFFSET = (sizeof(Unit) + 15) & ~u64(15);
    const u32 flow_bytes = Unit::flow_data_bytes(*resource);
    MemoryBlock block = m_unit_allocator.allocate(FLOW_DATA_OFFSET + flow_bytes, 16);
    if (!block.pointer)
        allocation_failed(m_unit_allocator, FLOW_DATA_OFFSET + flow_bytes, 16);
    Unit *unit = new (block.pointer) Unit(m_resource_manager, *resource, material, m_flow_context, *this, pose,
                                          override_count, overrides, unit_name,
                                          static_cast<u8 *>(block.pointer) + FLOW_DATA_OFFSET);
    append_to_units(unit);
    if (m_unit_lookup)
        m_unit_lookup->add_unit(unit, wud::lookup_keys(*unit));
    if (unit->needs_update() & 1u)
        queue_unit_update(unit, 1);

    // 6.
    if (fire_events)
        trigger_unit_spawned(&unit, 1);
    return unit;
}

void World::spawn_entity(u32 &out_entity, IdString64 resource_name, const Matrix4x4 &pose)
{
    out_entity = 0;
    if (!accepts_spawn("entity", resource_name))
        return;
    const void *resource =
        m_resource_manager ? m_resource_manager->get(ENTITY_RESOURCE_TYPE, resource_name.id) : nullptr;
    if (!resource || !m_entity_spawner) {
        log_error("Entity", format_message("Cannot spawn entity `%s`: no entity resource of that name is loaded",
                                           format_id64(resource_name)));
        return;
    }
    TempAllocator scratch;
    Array<u32> entities(scratch);
    // The pose is set from the spawn callback, before the spawn completes, so that the actors made at completion
    // start where the entity stands.
    struct Placement {
        World *world;
        const Matrix4x4 *pose;
    } placement = {this, &pose};
    const EntitySpawnCallback place_root = [](const Entity *spawned, u32 count, const u32 *, void *context) {
        const auto &p = *static_cast<const Placement *>(context);
        auto *transforms = static_cast<TransformComponent *>(p.world->m_component_managers[TRANSFORM_COMPONENT]);
        if (const u32 t = count && transforms ? transforms->lookup(spawned[0], 0) : 0) {
            transforms->local(t) = LocalTransform::from_matrix(*p.pose);
            transforms->update_world_transforms(t);
        }
    };
    out_entity = m_entity_spawner->spawn(resource, entity_resource_extent(resource), this, nullptr, m_spawn_context,
                                         entities, place_root, &placement, format_id64(resource_name));
    // A transform that a component made only as the spawn completed takes the pose now.
    if (out_entity)
        place_root(&out_entity, 1, nullptr, &placement);
}

// --- Destroying --------------------------------------------------------------------------------------------------

void World::append_to_units(Unit *unit)
{
    // A list mostly made of holes is closed before it grows, so spawning and destroying without ever reading the
    // list keeps it no larger than twice the live units.
    if (!m_being_destroyed && m_unit_holes > 32 && m_unit_holes * 2 > m_units.size())
        compact_units();
    unit->world_list_index = m_units.size();
    m_units.push_back(unit);
    note_render_objects_added();
}

void World::erase_from_units(Unit *unit)
{
    const u32 i = unit->world_list_index;
    unit->world_list_index = Unit::NOT_LISTED;
    if (i >= m_units.size() || m_units[i] != unit)
        return;
    m_units[i] = nullptr;
    note_render_objects_removed();
    // While the world tears its units down it walks this list: the entry is only emptied.
    if (m_being_destroyed)
        return;
    ++m_unit_holes;
    // Holes at the end need no compaction: destroying in reverse spawn order never leaves any.
    while (!m_units.empty() && !m_units.back()) {
        m_units.pop_back();
        --m_unit_holes;
    }
}

void World::compact_units() const
{
    if (m_unit_holes == 0 || m_being_destroyed)
        return;
    u32 kept = 0;
    for (u32 i = 0; i < m_units.size(); ++i) {
        Unit *unit = m_units[i];
        if (!unit)
            continue;
        unit->world_list_index = kept;
        m_units[kept++] = unit;
    }
    m_units.resize(kept);
    m_unit_holes = 0;
}

void World::free_unit(Unit *unit)
{
    if (m_flow_run_depth == 0) {
        m_unit_allocator.make_delete(unit);
        return;
    }
    unit->retire();
    m_retired_units.push_back(unit);
}

void World::free_retired()
{
    // Freeing runs no flow or callback: the units and levels were taken out of play when they were retired. The
    // flows may have queued events after that.
    for (u32 i = 0; i < m_retired_units.size(); ++i) {
        remove_unit_flow_events(m_retired_units[i]);
        m_unit_allocator.make_delete(m_retired_units[i]);
    }
    m_retired_units.clear();
    for (u32 i = 0; i < m_retired_levels.size(); ++i) {
        m_flow_events.remove_level(m_retired_levels[i]);
        m_allocator.make_delete(m_retired_levels[i]);
    }
    m_retired_levels.clear();
}

void World::destroy_unit(Unit *unit)
{
    if (!is_own_unit(unit, "destroy_unit"))
        return;
    wud::prefetch_unit(*unit);
    // A flow or plug-in reacting to the unspawned notice may destroy the unit again.
    if (unit->destroying)
        return;
    unit->destroying = true;
    if (m_particle_world)
        m_particle_world->remove_unit(unit->scene_graph);
    if (m_baked_lighting)
        m_baked_lighting->remove_unit(unit);
    erase_from_units(unit);
    if (m_unit_lookup)
        m_unit_lookup->remove_unit(unit, wud::lookup_keys(*unit));
    remove_from_update_lists(unit);
    free_unit(unit);
}

void World::remove_pooled_unit(Unit *unit)
{
    if (!is_own_unit(unit, "remove_pooled_unit") || unit->destroying)
        return;
    // The pool's own bookkeeping: parking a parked unit would free its (already freed) handle again.
    IRONFERN_ASSERT(unit->tag != 0, "Unit", "remove_pooled_unit: the unit is already parked");
    if (unit->tag == 0)
        return;
    if (m_baked_lighting)
        m_baked_lighting->remove_unit(unit);
    erase_from_units(unit);
    remove_from_update_lists(unit);
    unit->pool_unspawn();
}

void World::add_pooled_unit(Unit *unit, const Matrix4x4 &pose)
{
    if (!is_own_unit(unit, "add_pooled_unit") || unit->destroying || !accepts_spawn("unit", Unit::resource_name(unit)))
        return;
    // A live unit re-added would stand twice in the unit list and hold two handles.
    IRONFERN_ASSERT(unit->tag == 0, "Unit", "add_pooled_unit: the unit is live, not parked");
    if (unit->tag != 0)
        return;
    unit->pool_respawn(pose);
    append_to_units(unit);
    queue_unit_update(unit, 1);
}

void World::destroy_pooled_unit(Unit *unit)
{
    if (!unit)
        return;
    if (!is_own_unit(unit, "destroy_pooled_unit") || unit->destroying)
        return;
    // A live unit freed here would stay in the unit and update lists: it takes the full destruction instead.
    IRONFERN_ASSERT(unit->tag == 0, "Unit", "destroy_pooled_unit: the unit is live, not parked");
    if (unit->tag != 0) {
        destroy_unit(unit);
        return;
    }
    unit->destroying = true;
    // A parked unit is still in the lookup; it must not outlive its memory there.
    if (m_unit_lookup)
        m_unit_lookup->remove_unit(unit, wud::lookup_keys(*unit));
    free_unit(unit);
}

void World::destroy_all_units()
{
    // The update lists are dropped first: units are not taken out one by one, and a destructor that unlinks a
    // child must not move a unit already freed within a list.
    for (u32 list = 0; list < Unit::UPDATE_LIST_COUNT; ++list) {
        Array<Unit *> &units = update_list(list);
        for (Unit *unit : units)
            unit->update_list_index[list] = Unit::NOT_LISTED;
        units.clear();
    }
    // Spawn order; an entry emptied by a destroy from a callback is skipped.
    for (u32 i = 0; i < m_units.size(); ++i) {
        Unit *unit = m_units[i];
        if (!unit)
            continue;
        m_units[i] = nullptr;
        unit->world_list_index = Unit::NOT_LISTED;
        unit->destroying = true;
        free_unit(unit);
    }
    m_units.clear();
    m_unit_holes = 0;
    note_render_objects_removed();
}

// --- Links -------------------------------------------------------------------------------------------------------

bool World::link_unit(Unit *child, u32 child_node, Unit *parent, u32 parent_node)
{
    if (!is_own_unit(child, "link_unit") || !is_own_unit(parent, "link_unit"))
        return false;
    if (parent->has_ancestor_or_self(child)) {
        log_error(wud::CATEGORY, format_message("link_unit: unit `%s` cannot be linked under itself or one of its "
                                                "descendants; the link is refused",
                                                format_id64(Unit::resource_name(child))));
        return false;
    }
    if (child_node >= child->scene_graph.node_count || parent_node >= parent->scene_graph.node_count) {
        log_error(wud::CATEGORY,
                  format_message("link_unit: node %u of unit `%s` or node %u of unit `%s` does not exist; "
                                 "the link is refused",
                                 child_node, format_id64(Unit::resource_name(child)), parent_node,
                                 format_id64(Unit::resource_name(parent))));
        return false;
    }
    // 1.
    if (child->update_list_index[Unit::LINKED_LIST] == Unit::NOT_LISTED)
        append_to_update_list(Unit::LINKED_LIST, child);
    // A graph reads one parent graph: nodes still linked into another one would index the new parent's array with
    // the old parent's node indices. They stay where they are, as roots.
    if (child->scene_graph.parent_world && child->scene_graph.parent_world != parent->scene_graph.world)
        child->scene_graph.unlink_from_graph();
    // 2 and 3.
    child->scene_graph.local[child_node] = LocalTransform::identity();
    child->scene_graph.mark_dirty(child_node);
    // 4 and 5.
    child->scene_graph.link_to_graph(child_node, parent->scene_graph, parent_node);
    child->set_parent(parent);
    return true;
}

void World::unlink_unit(Unit *unit)
{
    if (!is_own_unit(unit, "unlink_unit"))
        return;
    remove_from_update_list(Unit::LINKED_LIST, unit);
    unit->scene_graph.unlink_from_graph();
    unit->set_parent(nullptr);
}

// --- Animation attachments ---------------------------------------------------------------------------------------

AnimationBlender *World::create_animation_blender(SceneGraph &scene_graph, const void *bones, Unit *unit)
{
    if (!m_animation_blender || !bones)
        return nullptr;
    return m_animation_blender->create(scene_graph, *static_cast<const BonesResource *>(bones), unit);
}

void World::destroy_animation_blender(AnimationBlender *blender)
{
    if (m_animation_blender && blender)
        m_animation_blender->destroy(blender);
}

AnimationStateMachine *World::create_state_machine(const void *state_machine, AnimationBlender *blender, Unit *unit)
{
    if (!m_animation_state_machines || !unit || !m_resource_manager || !state_machine || !blender)
        return nullptr;
    const auto *bones = static_cast<const BonesResource *>(
        m_resource_manager->get(BonesResource::RESOURCE_TYPE, unit->resource().bones_resource));
    const auto *resource = static_cast<const AnimationStateMachineResource *>(state_machine);
    // Blend sets are per bone of the unit: a machine whose sets do not cover the bones is not made.
    if (!bones || !state_machine_fits_bones(*resource, *bones, format_id64(unit->state_machine_id)))
        return nullptr;
    RagdollActors ragdoll;
    ragdoll.owner = unit;
    ragdoll.create = [](void *owner, const Array<IdString32> &dynamic, const Array<IdString32> &kinematic) {
        static_cast<Unit *>(owner)->create_actors_by_name(dynamic, kinematic);
    };
    ragdoll.destroy = [](void *owner, const Array<IdString32> &first, const Array<IdString32> &second) {
        static_cast<Unit *>(owner)->destroy_actors_by_name(first, second);
    };
    return m_animation_state_machines->create(resource, *blender, unit, &unit->scene_graph, bones, ragdoll);
}

void World::destroy_state_machine(AnimationStateMachine *machine)
{
    if (m_animation_state_machines && machine)
        m_animation_state_machines->destroy(machine);
}

} // namespace ironfern
