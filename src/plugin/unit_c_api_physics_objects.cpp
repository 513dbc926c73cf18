/*
 * Resolves a unit handle through c_api_unit and passes the request on to that Unit's own lists and
 * methods. Nothing is kept here between calls, so a handle is resolved anew and its null result
 * handled before the unit is touched. Actors, movers and cloths are reached by slot: a find
 * function turns a name into an index, which the other calls check against the list's size before
 * reading the slot. Joints are looked up by name in each call instead, while the vehicle and the
 * current mover are single pointers on the unit. Text parameters serve no lookup here.
 */
#include "plugin/unit_c_api_physics_objects.h"

#include "foundation/id_string.h"
#include "plugin/unit_c_api_render_objects.h"
#include "plugin/world_c_api.h"
#include "world/unit.h"

namespace ironfern {

Actor *unit_c_api_create_actor(UnitHandle unit, u32 index, f32 velocity_factor, const char *)
{
    Unit *u = c_api_unit(unit);
    return u && index < u->actors.size() ? u->create_actor(index, velocity_factor) : nullptr;
}

void unit_c_api_destroy_actor(UnitHandle unit, u32 index, const char *)
{
    Unit *u = c_api_unit(unit);
    // The range test has to come first, since it guards the slot read after it; destroy_actor is
    // reached only for a filled slot.
    if (u && index < u->actors.size() && u->actors[index])
        u->destroy_actor(index);
}

u32 unit_c_api_num_actors(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    return u ? u->actor_count() : 0;
}

i32 unit_c_api_find_actor(UnitHandle unit, u32 name, const char *)
{
    const Unit *u = c_api_unit(unit);
    return u ? i32(u->find_actor_index(IdString32::from_id(name))) : -1;
}

Actor *unit_c_api_actor(UnitHandle unit, u32 index, const char *)
{
    Unit *u = c_api_unit(unit);
    return u && index < u->actors.size() ? u->actors[index] : nullptr;
}

void unit_c_api_apply_initial_actor_velocities(UnitHandle unit, bool flag)
{
    if (Unit *u = c_api_unit(unit))
        u->apply_initial_actor_velocities(flag);
}

void unit_c_api_enable_physics(UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        u->enable_physics();
}

void unit_c_api_terrain_update_height_field(UnitHandle, const Terrain *)
{
    // No terrain heights yet: the terrains made before the terrain subsystem keep no height samples, so there is
    // nothing to hand the unit's actors and their height fields stay as they are.
}

void unit_c_api_disable_physics(UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        u->disable_physics();
}

u32 unit_c_api_num_movers(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    return u ? u->movers.size() : 0;
}

i32 unit_c_api_find_mover(UnitHandle unit, u32 name)
{
    const Unit *u = c_api_unit(unit);
    if (!u)
        return -1;
    // The index is unsigned, so one comparison with the movers made covers both a miss that yields
    // a huge value and a template without a mover. With index 1 and no movers made, 1 < 0 fails
    // and the answer is -1.
    const u32 i = u->find_mover_index(IdString32::from_id(name));
    // The templates may name more movers than a unit without physics made.
    return i < u->movers.size() ? i32(i) : -1;
}

Mover *unit_c_api_set_mover(UnitHandle unit, u32 index)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return nullptr;
    // An index past the list skips the switch, and the mover already current is still answered. A
    // non-null result therefore does not prove that the index was accepted.
    if (index < u->movers.size())
        u->set_mover(u->movers[index]);
    return u->current_mover;
}

void unit_c_api_unset_mover(UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        u->set_mover(nullptr);
}

Mover *unit_c_api_mover(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    return u ? u->current_mover : nullptr;
}

MoverFit unit_c_api_mover_fits_at(UnitHandle unit, u32 index, const Vector3 &position, f32 value)
{
    Unit *u = c_api_unit(unit);
    if (!u || index >= u->movers.size() || !u->movers[index])
        return {};
    return u->movers[index]->fits_at(position, value);
}

Joint *unit_c_api_create_joint(UnitHandle unit, u32 joint_name, const char *)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return nullptr;
    const i32 i = u->find_joint_index(IdString32::from_id(joint_name));
    // The sign is tested before the cast, because -1 as u32 would be 4294967295.
    return i >= 0 ? u->create_joint(u32(i)) : nullptr;
}

void unit_c_api_destroy_joint(UnitHandle unit, u32 joint_name)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return;
    const i32 i = u->find_joint_index(IdString32::from_id(joint_name));
    if (i >= 0)
        u->destroy_joint(u32(i));
}

Joint *unit_c_api_create_custom_joint(UnitHandle unit, u32 joint_name, Actor *actor_1, Actor *actor_2,
                                      const Vector3 *anchor_1, const Vector3 *anchor_2,
                                      const Vector3 *global_anchor, const Vector3 *global_axis)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return nullptr;
    const i32 i = u->find_joint_index(IdString32::from_id(joint_name));
    if (i < 0)
        return nullptr;
    // The numbered parameters 1 and 2 fill elements 0 and 1. Nulls are passed on as they are,
    // meaning the description's own value is kept.
    JointOverrides overrides;
    overrides.actors[0] = actor_1;
    overrides.actors[1] = actor_2;
    overrides.anchors[0] = anchor_1;
    overrides.anchors[1] = anchor_2;
    overrides.global_anchor = global_anchor;
    overrides.global_axis = global_axis;
    return u->create_custom_joint(u32(i), overrides);
}

Vehicle *unit_c_api_create_vehicle(UnitHandle unit)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return nullptr;
    // An existing vehicle is kept, so repeated calls answer the same one. The member is read again
    // afterwards because creation can leave it null.
    if (!u->vehicle)
        u->create_vehicle();
    return u->vehicle;
}

void unit_c_api_destroy_vehicle(UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        u->destroy_vehicle();
}

bool unit_c_api_has_vehicle(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    return u && u->vehicle;
}

Vehicle *unit_c_api_vehicle(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    return u ? u->vehicle : nullptr;
}

Clothing *unit_c_api_create_cloth(UnitHandle unit, u32 index, const char *name_text)
{
    // No cloth can be made; the slot's content is the answer.
    return unit_c_api_cloth(unit, index, name_text);
}

void unit_c_api_destroy_cloth(UnitHandle, u32, const char *)
{
    // No slot ever holds a cloth to release.
}

u32 unit_c_api_num_cloths(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    // Counts slots, not cloths, so it can be above 0 while each slot is empty.
    return u ? u->cloths.size() : 0;
}

i32 unit_c_api_find_cloth(UnitHandle unit, u32 name)
{
    // Not const, unlike the other lookups, because a search by name can change the unit. A count
    // taken before it may be lower than one taken after.
    Unit *u = c_api_unit(unit);
    // The lookup grows the slots to the resource's cloth table.
    return u ? i32(u->find_cloth_index(IdString32::from_id(name))) : -1;
}

Clothing *unit_c_api_cloth(UnitHandle unit, u32 index, const char *)
{
    const Unit *u = c_api_unit(unit);
    return u && index < u->cloths.size() ? u->cloths[index] : nullptr;
}

void unit_c_api_set_cloth_visibility(UnitHandle unit, u32 index, bool visible, u32 context, u32, const char *)
{
    Unit *u = c_api_unit(unit);
    // An empty slot stops here, before the context is turned into a mask.
    if (u && index < u->cloths.size() && u->cloths[index])
        u->set_cloth_state(index, visible, visibility_context_mask(context));
}

} // namespace ironfern
