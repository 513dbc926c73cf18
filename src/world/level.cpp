// Building, loading and tearing down a level. The resource passed LevelResource::validate when it loaded, so record
// counts, offsets and unit indices inside it are trusted here; what the block cannot promise (another resource
// being loaded, the nesting of levels) is checked.
#include "world/level.h"

#include "entity/entity_manager.h"
#include "entity/entity_resource.h"
#include "entity/entity_spawner.h"
#include "entity/flow_component.h"
#include "entity/transform_component.h"
#include "flow/flow_resource.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/unaligned_read.h"
#include "particles/particle_world.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/physics_properties.h"
#include "physics/physics_world.h"
#include "physics/shape_info.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/material_resource.h"
#include "resource/resource_manager.h"
#include "scene/matrix_product.h"
#include "scene/unit_manager.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_scape.h"
#include "world/flow_input_listeners.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {
namespace level_detail {

// Turns a validated level block into live world content in two phases, and takes it down again in
// one. The constructor lays out the flow's data and builds the nested levels without spawning
// anything; load then spawns the content, nested levels first, leaving background units to a later
// call. Records are filtered by the same object-set test, and survivors are placed through the
// level's pose. Unit handles, effect ids, actors and group ids are stored as they are made,
// because retire works from them. The flow data must stay at one address from construction on,
// since sub-flows, listeners, units and entities are given pointers into it.
const char CATEGORY[] = "Level";
// The physics material of trigger shapes (IdString32 "default") and the resource name their actors carry.
constexpr u32 DEFAULT_MATERIAL = 0xf2760503u;
constexpr u64 TRIGGER_RESOURCE_NAME = 0x338af087e0cfdb5cull;

// The name is hashed on the first call and kept, so the per-slot material lookups do not hash it
// again.
u64 material_type()
{
    static const u64 type = IdString64("material").id;
    return type;
}

// A missing set list contains nothing. The filter depends on this: without an ignored list, a
// record whose sets are all unselected is dropped.
bool selected_contains(const LevelObjectSets *sets, u32 name)
{
    return sets && sets->has(name);
}

} // namespace level_detail

namespace lvd = level_detail;

// Decides in three steps: no selection, or a record in no set, passes; one selected set is enough
// to pass; otherwise the record passes only if all its sets are ignored. With sets {A, B} and C
// selected, ignoring {A} fails because of B, while ignoring {A, B} passes.
bool passes_object_set_filter(const LevelObjectSetList &sets, const LevelObjectSets *selected,
                              const LevelObjectSets *ignored)
{
    if (!selected || sets.count == 0)
        return true;
    for (u32 i = 0; i < sets.count; ++i)
        if (selected->has(sets.ids[i]))
            return true;
    for (u32 i = 0; i < sets.count; ++i)
        if (!lvd::selected_contains(ignored, sets.ids[i]))
            return false;
    return true;
}

// Scale applies first, then rotation, then translation, then the parent. With no rotation, scale
// (2, 1, 1) and position (5, 0, 0), the point (1, 0, 0) goes to (7, 0, 0) in the parent's space.
Matrix4x4 level_record_pose(const Vector3 &position, const Quaternion &rotation, const Vector3 &scale,
                            const Matrix4x4 &parent)
{
    const Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
    const f32 s[3] = {scale.x, scale.y, scale.z};
    Matrix4x4 local = Matrix4x4::identity();
    // Points are row vectors here: each row is the image of one axis, so the scale multiplies
    // whole rows, and the translation sits in elements 12 to 14. Scaling columns instead would
    // shear rotated objects under uneven scale.
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c)
            local.m[4 * row + c] = r.m[3 * row + c] * s[row];
    local.m[12] = position.x;
    local.m[13] = position.y;
    local.m[14] = position.z;
    return matrix_product(local, parent);
}

// Needs a validated resource that stays loaded for the level's lifetime, since the block is read
// in place through m_resource. Nothing is spawned here, so the world can finish its own
// bookkeeping before it calls load.
Level::Level(Allocator &allocator, const void *resource, const FlowCallbackContext &source, World &world,
             const Matrix4x4 &pose, u64 id, const Level *parent)
    : m_allocator(&allocator), m_parent(parent), m_resource(resource), m_world(&world), m_pose(pose),
      m_inverse_pose(Matrix4x4::inverse(pose)), m_script_data(allocator), m_trigger_actors(allocator),
      m_flow_data(allocator), m_flow_context(allocator), m_unit_handles(allocator), m_unit_indices(allocator),
      m_volume_units(allocator), m_particle_effects(allocator), m_nested_levels(allocator), m_id(id),
      m_entity_ids(allocator)
{
    static u32 s_next_serial = 0;
    // Serial 0 is never handed out: when the counter wraps from 0xffffffff to 0, the second
    // increment makes it 1.
    m_serial = ++s_next_serial ? s_next_serial : ++s_next_serial;
    const LevelHeader &h = LevelResource::header(resource);
    // The owner, world and script state are inherited from the source, but the level pointer is
    // this level's own. A nested level gets its parent's context as source, so these values pass
    // down the whole tree.
    m_flow_context.owner = source.owner;
    m_flow_context.world = source.world;
    m_flow_context.level = this;
    m_flow_context.lua_state = source.lua_state;
    // One slot per unit record, background units included. A slot keeps NO_UNIT_HANDLE until its
    // unit is spawned, which is how collect_unspawned_unit_indices recognises it.
    m_unit_handles.resize(h.unit_count);
    for (UnitHandle &handle : m_unit_handles)
        handle = NO_UNIT_HANDLE;

    // The flow's instance data: the defaults copied to the front, the sub-flows' data laid out behind them and
    // bound to this level.
    const auto &flow = *reinterpret_cast<const FlowResource *>(static_cast<const u8 *>(resource) + h.flow);
    const u32 flow_size = flow.instance_template_size();
    ResourceManager *resources = world.resource_manager();
    const bool subflows = flow.subflow_count() && resources;
    // Resolving comes before the resize because it yields the size the sub-flows need. The array
    // is then sized once: growing it later could move the data away from the pointers given out
    // below.
    const u32 subflow_size = subflows ? FlowResource::resolve_subflows(flow, *resources) : 0;
    m_flow_data.resize(flow_size + subflow_size);
    std::memcpy(m_flow_data.data(), static_cast<const u8 *>(resource) + h.flow_data, flow_size);
    // A template smaller than the parent link has no full header, and clearing one would write
    // into the sub-flow data or past the end of the array.
    if (flow_size >= FlowResource::PARENT_LINK_SIZE)
        clear_flow_data_header(m_flow_data.data());
    if (subflows) {
        u8 *cursor = m_flow_data.data() + flow_size;
        FlowResource::layout_subflow_data(flow, cursor, m_flow_data.data());
        FlowResource::bind_subflow_data(flow, m_flow_data.data(), &m_flow_context, nullptr);
    }
    // Registered after the sub-flows are laid out and bound, because the listeners also file the
    // nodes of the direct sub-flows with their instances.
    if (FlowInputListeners *listeners = world.flow_input_listeners())
        listeners->register_nodes(flow_instance());

    u64 navigation_size = 0;
    const void *navigation = LevelResource::navigation_data(resource, navigation_size);
    // Only a refusal's message needs the name, and looking it up walks the loaded levels.
    const bool has_navigation = navigation != NavigationMeshData::empty();
    m_navigation_mesh.construct(allocator, pose, navigation, navigation_size, has_navigation ? name_text() : "");

    // Left until last because children take this level's flow context, pose and id in their own
    // constructors.
    build_nested_levels();
}

// Builds one child per record that can be built, recursing through the child's constructor. A
// record that is too deep, missing or cyclic is logged and skipped, and the rest of the level
// still loads.
void Level::build_nested_levels()
{
    const LevelHeader &h = LevelResource::header(m_resource);
    if (h.nested_level_count == 0)
        return;
    // Counts the ancestors, so a root level has depth 0 and a child would have depth + 1. If the
    // limit were 4, a level at depth 2 could still build a child at depth 3, but that child could
    // build none: four levels in a chain, root included.
    u32 depth = 0;
    for (const Level *p = m_parent; p; p = p->m_parent)
        ++depth;
    ResourceManager *resources = m_world->resource_manager();
    const auto *records =
        reinterpret_cast<const LevelNestedLevelRecord *>(static_cast<const u8 *>(m_resource) + h.nested_levels);
    // Skipped records leave no gap, so a position in m_nested_levels is not a record index.
    m_nested_levels.grow(h.nested_level_count);
    for (u32 i = 0; i < h.nested_level_count; ++i) {
        const LevelNestedLevelRecord &record = records[i];
        const IdString64 name = IdString64::from_id(record.resource);
        if (depth + 1 >= MAX_NESTING_DEPTH) {
            log_error(lvd::CATEGORY, format_message("Nested level `%s` is not loaded: levels nest deeper than %u",
                                                    format_id64(name), MAX_NESTING_DEPTH));
            continue;
        }
        const void *nested = resources ? resources->get(LevelResource::RESOURCE_TYPE, record.resource) : nullptr;
        if (!nested) {
            log_error(lvd::CATEGORY, format_message("Nested level `%s` is not loaded: no level resource of that name",
                                                    format_id64(name)));
            continue;
        }
        // A level inside itself (directly or further down) would nest without end; each copy of it would also
        // spawn every copy below it.
        bool cycle = nested == m_resource;
        // Compares block addresses along the chain of parents only. The same level nested twice
        // side by side is therefore allowed, while one that reaches itself through another level
        // is caught.
        for (const Level *p = m_parent; p && !cycle; p = p->m_parent)
            cycle = nested == p->m_resource;
        if (cycle) {
            log_error(lvd::CATEGORY, format_message("Nested level `%s` is not loaded: it contains itself",
                                                    format_id64(name)));
            continue;
        }
        const Matrix4x4 pose = level_record_pose(record.position, record.rotation, record.scale, m_pose);
        // Mixing the parent's id into the record's keeps copies of one level apart. In a level
        // with id 0x10, record 0x03 gives the child id 0x13, and a unit with record id 0x01 inside
        // it gets 0x12.
        Level *level = m_allocator->make_new<Level>(*m_allocator, nested, m_flow_context, *m_world, pose,
                                                    record.id ^ m_id, this);
        m_nested_levels.push_back(level);
    }
}

// The result is a view, not a copy: it points at the level's own data and context and is valid
// only while the level lives.
FlowInstance Level::flow_instance()
{
    FlowInstance instance;
    instance.resource = reinterpret_cast<const FlowResource *>(static_cast<const u8 *>(m_resource) +
                                                           LevelResource::header(m_resource).flow);
    instance.instance_data = m_flow_data.data();
    instance.context = &m_flow_context;
    return instance;
}

// Expects a constructed level and runs once per level. Each nested level is loaded completely
// before this one spawns anything of its own, and the same selected and ignored sets apply all the
// way down.
void Level::load(const LevelObjectSets *selected, const LevelObjectSets *ignored)
{
    for (Level *nested : m_nested_levels)
        nested->load(selected, ignored);
    const LevelHeader &h = LevelResource::header(m_resource);
    read_script_data_block(LevelResource::data(m_resource), &m_script_data);
    // Background units are the tail of the unit table. With 10 units of which 3 are background,
    // this spawns 0 to 6 and spawn_background_units later spawns 7 to 9.
    if (h.unit_count - h.background_unit_count != 0)
        spawn_units(0, h.unit_count - h.background_unit_count, selected, ignored);
    spawn_level_unit(selected);
    spawn_volume_units(selected);
    spawn_triggers(selected, ignored);

    // A slot holds either a running effect's id or one of two markers, so all markers are set
    // before anything starts. A filtered effect keeps its own marker so that
    // spawn_particle_effects passes over it.
    m_particle_effects.resize(h.particle_effect_count);
    for (u32 i = 0; i < h.particle_effect_count; ++i) {
        const LevelObjectSetList sets = LevelResource::object_sets_of(m_resource, LevelObjectSetKind::ParticleEffect, i);
        m_particle_effects[i] = passes_object_set_filter(sets, selected, ignored) ? EFFECT_NOT_RUNNING : EFFECT_FILTERED;
    }
    spawn_particle_effects();

    // Scatter hands its data to a system that takes none yet; the level keeps no id of it.
    m_scatter_id = NO_ID;
    add_sound_scape_group(selected, ignored);
    spawn_entities();
}

// The id is reset first, so each early return leaves the level without a group and retire has
// nothing to remove.
void Level::add_sound_scape_group(const LevelObjectSets *selected, const LevelObjectSets *ignored)
{
    m_sound_scape_id = NO_ID;
    u64 size = 0;
    const u8 *data = LevelResource::sound_scape_data(m_resource, size);
    SonellaWorldInterface *sound = m_world->sound_world();
    SoundScape *scape = sound ? sound->sound_scape() : nullptr;
    if (!data || !scape)
        return;
    // The data is checked before its count is read, since that count sizes the mask and drives the
    // loop below.
    if (const char *fault = sound_scape_group_fault(data, size, *sound)) {
        log_error("Sonella", format_message("Level `%s`: %s; its sound scape is not added", name_text(), fault));
        return;
    }
    const u32 count = read_u32(data);
    TempAllocator scratch;
    Array<u8> mask(scratch);
    // One byte per source in data order, 1 for a source that passes the filter. Filtered sources
    // stay in the data, so the indices of the others do not shift.
    mask.resize(count);
    for (u32 i = 0; i < count; ++i)
        mask[i] = passes_object_set_filter(LevelResource::object_sets_of(m_resource, LevelObjectSetKind::SoundItem, i),
                                           selected, ignored)
                      ? 1
                      : 0;
    m_sound_scape_id = scape->add_group(m_pose, data, mask.data());
    log_info("Sonella", format_message("Level `%s`: %u sound-scape sources; the world's scape holds %u", name_text(),
                                       count, scape->source_count()));
}

// The level is passed as owner, which lets retire destroy the entities without a list of handles.
// Placement and flow bindings are done in on_entities_spawned, which gets the level back through
// its context argument.
void Level::spawn_entities()
{
    u64 size = 0;
    const u8 *data = LevelResource::entity_data(m_resource, size);
    EntitySpawner *spawner = m_world->entity_spawner();
    if (!data || !spawner)
        return;
    TempAllocator scratch;
    Array<u32> handles(scratch);
    // The spawner checks the data within the bytes the block holds from it on, and refuses it (logged) otherwise.
    spawner->spawn(data, size, this, &m_entity_ids, nullptr, handles, &Level::on_entities_spawned, this,
                   format_message("entities of level %016llx", static_cast<unsigned long long>(m_id)));
}

// Moves the new entities from level space into the world, then connects them with the level's
// flow. The entities array is in the order of the entity data, which is what lets bindings name an
// entity by index.
void Level::on_entities_spawned(const Entity *entities, u32 count, const u32 *parents, void *context)
{
    Level &level = *static_cast<Level *>(context);
    auto *transforms =
        static_cast<TransformComponent *>(level.m_world->component_manager(World::TRANSFORM_COMPONENT));
    if (transforms) {
        for (u32 i = 0; i < count; ++i) {
            // Only roots are multiplied by the level's pose. Children follow when their root's
            // world transforms are updated, so moving them here as well would apply the pose
            // twice.
            if (parents[i] != NO_PARENT)
                continue;
            // Index 0 means the entity has no transform component, and it is left where it is.
            const u32 t = transforms->lookup(entities[i], 0);
            if (t == 0)
                continue;
            // A root has no parent, so its new world matrix can be stored as its local transform.
            // The update must follow, or the root and its children would keep their old world
            // matrices.
            transforms->local(t) = LocalTransform::from_matrix(matrix_product(transforms->world(t), level.m_pose));
            transforms->update_world_transforms(t);
        }
    }
    const LevelHeader &h = LevelResource::header(level.m_resource);
    const auto *bindings = reinterpret_cast<const LevelEntityFlowBinding *>(
        static_cast<const u8 *>(level.m_resource) + h.entity_flow_bindings);
    auto *flows = static_cast<FlowComponent *>(level.m_world->component_manager(World::FLOW_COMPONENT));
    const FlowInstance level_flow = level.flow_instance();
    for (u32 b = 0; b < h.entity_flow_binding_count; ++b) {
        // The binding names an entity by its place in the entity data, which the level block does not check.
        if (bindings[b].entity_index >= count)
            continue;
        const Entity entity = entities[bindings[b].entity_index];
        FlowInstance::set_node_variable(level_flow, bindings[b].flow_node, ENTITY_VALUE_TYPE,
                                        &entities[bindings[b].entity_index]);
        // The entity's flows call back into the level's flow at the bound node.
        if (flows)
            for (u32 i = flows->first_instance(entity); i != 0; i = flows->next_instance(i))
                flows->set_parent_flow(i, level_flow.resource, level_flow.instance_data, level_flow.context,
                                       bindings[b].flow_node);
    }
}

// The level unit sits at the level's own pose and is kept in m_level_unit rather than in the unit
// table's handles. Its object sets are applied to the unit as a whole after the spawn, so it is
// not filtered out like a unit record.
void Level::spawn_level_unit(const LevelObjectSets *selected)
{
    // A level without level-unit data still has an empty level-unit resource, and so a level unit.
    const UnitResource *resource = LevelResource::level_unit(m_resource);
    if (!resource)
        return;
    Unit *unit = m_world->spawn_unit_from_resource(resource, IdString64::from_id(LEVEL_UNIT_MATERIAL), m_pose, 0,
                                                   nullptr, true, IdString64());
    if (!unit)
        return;
    adopt_unit(*unit);
    unit->apply_object_sets(selected);
    m_level_unit = unit->handle;
}

void Level::spawn_volume_units(const LevelObjectSets *selected)
{
    const LevelHeader &h = LevelResource::header(m_resource);
    if (h.volume_unit_count == 0)
        return;
    m_volume_units.grow(h.volume_unit_count);
    for (u32 i = 0; i < h.volume_unit_count; ++i) {
        Unit *unit = m_world->spawn_unit_from_resource(LevelResource::volume_unit(m_resource, i),
                                                       IdString64::from_id(VOLUME_UNIT_MATERIAL), m_pose, 0, nullptr,
                                                       true, IdString64());
        if (unit) {
            adopt_unit(*unit);
            unit->apply_object_sets(selected);
        }
        // A failed spawn still takes a slot, so position i keeps matching volume record i.
        m_volume_units.push_back(unit ? unit->handle : NO_UNIT_HANDLE);
    }
}

// Makes one box-shaped actor per trigger that passes the filter and links it to its flow node both
// ways: the event ids lead from a contact to the node, and the node's variable holds the actor.
void Level::spawn_triggers(const LevelObjectSets *selected, const LevelObjectSets *ignored)
{
    // Trigger actors live in the physics world; a world without one has nowhere to put them.
    PhysicsWorld *physics = m_world->physics_world();
    const LevelHeader &h = LevelResource::header(m_resource);
    if (!physics || h.trigger_count == 0)
        return;
    const auto *records =
        reinterpret_cast<const LevelTriggerRecord *>(static_cast<const u8 *>(m_resource) + h.triggers);
    m_trigger_actors.grow(h.trigger_count);
    for (u32 i = 0; i < h.trigger_count; ++i) {
        if (!passes_object_set_filter(LevelResource::object_sets_of(m_resource, LevelObjectSetKind::Trigger, i),
                                      selected, ignored))
            continue;
        const LevelTriggerRecord &record = records[i];
        const ShapeTemplate &shape = shape_template(record.shape_template);
        TempAllocator scratch;
        ActorDescription description(scratch);
        description.actor_template = actor_template(record.actor_template);
        description.add_box_shape(record.half_extents, material_template(lvd::DEFAULT_MATERIAL), shape);
        // The node number goes in the upper 16 bits and the low bits tell enter (0) from leave
        // (1). Node 5 gives 0x50000 and 0x50001. A node number above 0xffff would lose its high
        // bits.
        description.event_ids[Actor::TRIGGER_ENTER] = record.flow_node << 16;
        description.event_ids[Actor::TRIGGER_LEAVE] = (record.flow_node << 16) + 1;
        // Allocated from the physics world's allocator, because the actor takes it over on
        // success; on failure it has to be freed through that same allocator.
        ShapeInfo *shape_info = physics->allocator().make_new<FixedShapeInfo>(shape.flags);
        Actor *actor = physics->create_actor(description, shape_info, matrix_product(record.pose, m_pose), this,
                                             nullptr, record.shape_template, lvd::TRIGGER_RESOURCE_NAME);
        if (!actor) {
            // Without an actor the shape information stays the caller's.
            physics->allocator().make_delete(shape_info);
            log_warning(lvd::CATEGORY, format_message("Level `%s`: the physics world made no actor for trigger %u",
                                                      name_text(), i));
            continue;
        }
        actor->level_owned = 1;
        m_trigger_actors.push_back(actor);
        FlowInstance::set_node_variable(flow_instance(), record.flow_node, TRIGGER_ACTOR_VALUE_TYPE, actor);
    }
}

// Both links are needed: one is the unit's own level pointer, the other is what its flow's context
// reports as the level.
void Level::adopt_unit(Unit &unit)
{
    unit.level = this;
    unit.flow_context.level = this;
}

// Works in passes over the range [first, end): spawn the units, read their script data, apply
// overrides, bind flows, then announce them. Later passes skip units that were filtered out or
// failed, by their null entry in spawned.
void Level::spawn_units(u32 first, u32 end, const LevelObjectSets *selected, const LevelObjectSets *ignored)
{
    const LevelHeader &h = LevelResource::header(m_resource);
    if (end > h.unit_count)
        end = h.unit_count;
    if (first >= end)
        return;
    TempAllocator scratch;
    Array<Unit *> spawned(scratch);
    // Sized for the whole unit table even when only part is spawned, so the unit indices in
    // override and binding records can be used directly without subtracting first.
    spawned.resize(h.unit_count);
    for (Unit *&unit : spawned)
        unit = nullptr;
    const LevelUnitRecord *records = LevelResource::unit_table(m_resource);
    const u8 *block = static_cast<const u8 *>(m_resource);

    for (u32 i = first; i < end; ++i) {
        if (!passes_object_set_filter(LevelResource::object_sets_of(m_resource, LevelObjectSetKind::Unit, i), selected,
                                      ignored))
            continue;
        const LevelUnitRecord &record = records[i];
        const Matrix4x4 pose = level_record_pose(record.position, record.rotation, record.scale, m_pose);
        const auto *overrides = record.override_count != 0
                                    ? reinterpret_cast<const OrientationOverride *>(block + record.overrides)
                                    : nullptr;
        Unit *unit = m_world->spawn_unit(IdString64::from_id(record.resource), IdString64::from_id(record.material),
                                         pose, record.override_count, overrides, false,
                                         IdString64::from_id(record.name));
        if (!unit)
            continue;
        unit->set_id(record.id ^ m_id);
        adopt_unit(*unit);
        spawned[i] = unit;
        m_unit_handles[i] = unit->handle;
        // Maps the unit's address back to its record index, the reverse of m_unit_handles.
        m_unit_indices.get_or_insert(u64(reinterpret_cast<uintptr_t>(unit))) = i;
    }

    for (u32 i = first; i < end; ++i)
        if (spawned[i])
            if (const u8 *data = LevelResource::unit_data(m_resource, i))
                read_script_data_block(data, &spawned[i]->script_data());

    apply_light_overrides(first, end, spawned.data());
    apply_camera_overrides(first, end, spawned.data());

    ResourceManager *resources = m_world->resource_manager();
    const u8 *cursor = LevelResource::first_material_override(m_resource);
    const u32 override_count = LevelResource::num_material_overrides(m_resource);
    for (u32 o = 0; o < override_count; ++o) {
        // Entries vary in length with their slot count, and reading one moves the cursor to the
        // next. It must therefore happen before the skip below, or the walk would stay on the same
        // entry.
        const LevelMaterialOverride entry = LevelResource::read_material_override(cursor);
        if (entry.unit_index < first || entry.unit_index >= end || !spawned[entry.unit_index])
            continue;
        Unit *unit = spawned[entry.unit_index];
        for (u32 s = 0; s < entry.slot_count; ++s) {
            const LevelMaterialSlot slot = LevelResource::material_slot(entry, s);
            if (!resources || !resources->can_get(lvd::material_type(), slot.material))
                log_warning(lvd::CATEGORY, format_message("Missing material referred to by the unit `%s`",
                                                          format_id64(Unit::resource_name(unit))));
            // The manager's lookup falls back, so the slot is still set (null without a manager: the fallback
            // material).
            const auto *material =
                resources ? static_cast<const MaterialResource *>(resources->get(lvd::material_type(), slot.material))
                          : nullptr;
            unit->set_material(IdString32::from_id(slot.slot), material);
        }
    }

    const auto *bindings = reinterpret_cast<const LevelUnitFlowBinding *>(block + h.unit_flow_bindings);
    for (u32 b = 0; b < h.unit_flow_binding_count; ++b) {
        const LevelUnitFlowBinding &binding = bindings[b];
        if (binding.unit_index < first || binding.unit_index >= end || !spawned[binding.unit_index])
            continue;
        Unit *unit = spawned[binding.unit_index];
        const FlowInstance instance = flow_instance();
        // The link runs both ways: the level's node holds the unit, and the unit's own flow is
        // told to call back into the level's flow at that node.
        FlowInstance::set_node_variable(instance, binding.flow_node, UNIT_VALUE_TYPE, unit);
        // A level's flow has no unit of its own.
        unit->set_flow_callback_context(const_cast<FlowResource *>(instance.resource), instance.instance_data,
                                        instance.context, nullptr, i32(binding.flow_node));
    }

    // Comes last so that whatever reacts to the spawn finds script data, overrides, materials and
    // bindings in place. The range is passed with its null entries.
    trigger_unit_spawned(spawned.data() + first, end - first);
}

// Finds the name by comparing block addresses over the loaded levels, a linear search meant for
// messages only. A block loaded under several names gives the first one listed; with no match the
// level's id is shown instead.
const char *Level::name_text() const
{
    // Only messages need the name, which the block does not hold: the resource manager knows which name it is
    // loaded under.
    ResourceManager *resources = m_world->resource_manager();
    if (resources) {
        TempAllocator scratch;
        Array<u64> names(scratch);
        resources->names_of_type(LevelResource::RESOURCE_TYPE, names);
        for (u64 name : names)
            if (resources->loaded_data(LevelResource::RESOURCE_TYPE, name) == m_resource)
                return format_id64(IdString64::from_id(name));
    }
    return format_message("#ID[%016llx]", static_cast<unsigned long long>(m_id));
}

// The table is a 4-byte count followed by fixed-size entries, so entry 2 starts at 4 + 2 *
// LEVEL_LIGHT_OVERRIDE_SIZE. Entries are copied out with memcpy because they need not be aligned
// for direct access.
void Level::apply_light_overrides(u32 first, u32 end, Unit *const *spawned)
{
    const u8 *table = static_cast<const u8 *>(m_resource) + LevelResource::header(m_resource).light_overrides;
    const u32 count = read_u32(table);
    for (u32 o = 0; o < count; ++o) {
        LevelLightOverride entry;
        std::memcpy(&entry, table + 4 + u64(o) * LEVEL_LIGHT_OVERRIDE_SIZE, sizeof(entry));
        if (entry.unit_index < first || entry.unit_index >= end || !spawned[entry.unit_index])
            continue;
        Unit &unit = *spawned[entry.unit_index];
        const u32 index = unit.find_light_index(IdString32::from_id(entry.light));
        if (index == Unit::NOT_FOUND) {
            log_warning(lvd::CATEGORY,
                        format_message("Level `%s` overrides light `%s` of unit `%s`, which has no light of that "
                                       "name; the override is skipped",
                                       name_text(), format_id32(IdString32::from_id(entry.light)),
                                       format_id64(Unit::resource_name(&unit))));
            continue;
        }
        LightDescription description;
        static_assert(sizeof(description) == sizeof(entry.description));
        std::memcpy(&description, entry.description, sizeof(description));
        Light &light = *unit.lights[index];
        light.set_data(description);
        // A zero material means the override names none, so no material is set beyond the
        // description itself.
        if (description.material != 0)
            unit.set_light_material(light, IdString64::from_id(description.material));
    }
}

// Uses the same layout and skip rules as the light table, with its own entry size.
void Level::apply_camera_overrides(u32 first, u32 end, Unit *const *spawned)
{
    const u8 *table = static_cast<const u8 *>(m_resource) + LevelResource::header(m_resource).camera_overrides;
    const u32 count = read_u32(table);
    for (u32 o = 0; o < count; ++o) {
        LevelCameraOverride entry;
        std::memcpy(&entry, table + 4 + u64(o) * LEVEL_CAMERA_OVERRIDE_SIZE, sizeof(entry));
        if (entry.unit_index < first || entry.unit_index >= end || !spawned[entry.unit_index])
            continue;
        Unit &unit = *spawned[entry.unit_index];
        const u32 index = unit.find_camera_index(IdString32::from_id(entry.camera));
        if (index == Unit::NOT_FOUND) {
            log_warning(lvd::CATEGORY,
                        format_message("Level `%s` overrides camera `%s` of unit `%s`, which has no camera of that "
                                       "name; the override is skipped",
                                       name_text(), format_id32(IdString32::from_id(entry.camera)),
                                       format_id64(Unit::resource_name(&unit))));
            continue;
        }
        Camera &camera = *unit.cameras[index];
        camera.set_range_settings(entry.near_range, entry.far_range, 0.0f, entry.projection_type);
        // The level's field of view makes eye 0 a plain field-of-view projection over the whole view.
        camera.eyes[0] = CameraProjection{entry.vertical_fov, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, 0};
    }
}

// Spawns the tail of the unit table that load left out, as a batch with its own spawn
// announcement. It covers this level's units only and does not walk the nested levels.
void Level::spawn_background_units(const LevelObjectSets *selected, const LevelObjectSets *ignored)
{
    const LevelHeader &h = LevelResource::header(m_resource);
    if (h.background_unit_count != 0)
        spawn_units(h.unit_count - h.background_unit_count, h.unit_count, selected, ignored);
}

// Overwrites the slot with the new effect's id, so the slot must not hold a running effect: its id
// would be lost and retire could not destroy it. Without a particle world the slot keeps its
// marker.
void Level::start_particle_effect(u32 i)
{
    ParticleWorld *particles = m_world->particle_world();
    if (!particles)
        return;
    const auto *records = reinterpret_cast<const LevelParticleEffectRecord *>(
        static_cast<const u8 *>(m_resource) + LevelResource::header(m_resource).particle_effects);
    const LevelParticleEffectRecord &record = records[i];
    const Matrix4x4 pose = level_record_pose(record.position, record.rotation, record.scale, m_pose);
    m_particle_effects[i] = particles->create_particles(IdString64::from_id(record.effect), pose);
}

void Level::spawn_particle_effects()
{
    const auto *records = reinterpret_cast<const LevelParticleEffectRecord *>(
        static_cast<const u8 *>(m_resource) + LevelResource::header(m_resource).particle_effects);
    for (u32 i = 0; i < m_particle_effects.size(); ++i)
        if (m_particle_effects[i] == EFFECT_NOT_RUNNING && records[i].spawn_on_load != 0)
            start_particle_effect(i);
}

// Reports units that were filtered out or failed to spawn, and background units not yet requested.
// It tests the stored handle, not whether the unit is still alive.
void Level::collect_unspawned_unit_indices(HashSet<u32> &out) const
{
    for (u32 i = 0; i < m_unit_handles.size(); ++i)
        if (m_unit_handles[i] == NO_UNIT_HANDLE)
            out.insert(i);
}

// Goes through the handle because the unit may have been destroyed since it was spawned; a stored
// pointer could not tell.
void Level::destroy_unit_if_live(UnitHandle handle)
{
    UnitManager *manager = unit_manager();
    if (Unit *unit = manager ? manager->lookup(handle) : nullptr)
        m_world->destroy_unit(unit);
}

Level::~Level()
{
    if (!retired)
        retire();
    // The context is kept until destruction rather than freed in retire, which still uses it
    // through flow_instance and by way of the nested levels and units it tears down.
    FlowContext::destroy(m_flow_context);
}

// Releases what the level placed in the world while the level object itself stays valid. The flow
// data is still allocated throughout, which the listener removal and the unlinking of component
// flows both need.
void Level::retire()
{
    // Listeners go first, so no input or level event can reach the level's flow while its units
    // and actors are being destroyed.
    if (FlowInputListeners *listeners = m_world->flow_input_listeners())
        listeners->remove_owner(flow_instance());
    // Each child is taken off the list before it is freed, so the list never holds a dead level.
    // Children go in reverse order of building.
    while (!m_nested_levels.empty()) {
        Level *nested = m_nested_levels.back();
        m_nested_levels.pop_back();
        m_world->free_level(nested);
    }
    if (EntityManager *entities = entity_manager())
        entities->destroy_entities_of_owner(this);
    destroy_unit_if_live(m_level_unit);
    for (UnitHandle handle : m_volume_units)
        destroy_unit_if_live(handle);
    for (UnitHandle handle : m_unit_handles)
        destroy_unit_if_live(handle);
    // The physics world outlives the world's levels; its actors may not outlive the level they report to.
    if (PhysicsWorld *physics = m_world->physics_world())
        for (Actor *actor : m_trigger_actors)
            physics->destroy_actor(actor);
    m_trigger_actors.clear();
    if (ParticleWorld *particles = m_world->particle_world())
        for (u32 effect : m_particle_effects)
            if (effect < EFFECT_NOT_RUNNING)
                particles->destroy_particles(effect);
    m_navigation_mesh.destroy();
    // Entity flows this level's flow addressed may outlive it.
    m_world->unlink_component_flows(m_flow_data.data(), m_flow_data.size());
    if (m_sound_scape_id != NO_ID) {
        if (SoundScape *scape = m_world->sound_world() ? m_world->sound_world()->sound_scape() : nullptr)
            scape->remove_group(m_sound_scape_id);
        m_sound_scape_id = NO_ID;
    }
    tag = 0;
    // Tells the destructor that the teardown has been done, so a level retired early is not taken
    // down twice.
    retired = true;
}

} // namespace ironfern
