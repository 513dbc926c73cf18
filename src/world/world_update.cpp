// One frame of a world: the animation step, the update callbacks and the scene step. Only units on the update lists
// take part; pruning drops at most 20 units per list and frame once nothing keeps them there. Scene graphs are
// updated by jobs in three runs (animated, physics, then linked units in two waves by link depth) and the deeper
// linked units one by one on this thread, so each graph reads parents already final this frame. Every job is
// waited for before the step goes on; the list removals below happen only between jobs, on the main thread.
#include "world/world.h"

#include "animation/animation_blender_system.h"
#include "animation/animation_player.h"
#include "animation/animation_state_machine_set.h"
#include "animation/simple_animation_player.h"
#include "entity/actor_component.h"
#include "entity/animation_blender_component.h"
#include "entity/animation_state_machine_component.h"
#include "entity/component_manager_base.h"
#include "entity/flow_component.h"
#include "entity/render_data_component.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "world/flow_input_listeners.h"
#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_registry.h"
#include "gui/gui_world.h"
#include "particles/particle_world.h"
#include "particles/vector_field_system.h"
#include "physics/physics_world.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "sound/sonella_world_interface.h"
#include "terrain/scatter_system.h"
#include "terrain/terrain_decoration.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/tag_component.h"
#include "world/unit.h"
#include "world/unit_component.h"
#include "world/update_scratch.h"
#include "world/world_reflection.h"

#include <algorithm>

namespace ironfern {
namespace world_update_detail {

constexpr u32 PRUNE_PER_FRAME = 20;

void fire_node_event(void *, const FlowInstance &instance, u32 node)
{
    if (World *world = instance.context ? instance.context->world : nullptr) {
        const World::FlowRunScope running(*world);
        FlowInstance::node_event(instance, node);
        return;
    }
    FlowInstance::node_event(instance, node);
}
void run_unit_event(void *, Unit &unit, u32 event_id)
{
    unit.flow_event(event_id);
}
void run_unit_physics_event(void *, Unit &unit, u32 slot, const PhysicsFlowCallbackRecord &record)
{
    unit.physics_flow_callback(slot, record);
}
// A level's trigger slot holds the node in its high 16 bits and the event in its low 16; the level's flow takes the
// node and event the other way round.
void run_level_physics_event(void *, Level &level, u32 slot, const PhysicsFlowCallbackRecord &record)
{
    level.set_node_variable(slot >> 16, 0, record.payload);
    level.node_event((slot >> 16) | (slot << 16));
}

// The two clean-up steps every storage-based component manager runs once per frame.
void sweep_component(ComponentManager *manager)
{
    if (!manager)
        return;
    ComponentManagerBase *base = static_cast<ComponentManagerBase *>(manager);
    base->collect_dead_instances();
    base->gc_step();
}

struct DepthEntry {
    u32 depth;
    Unit *unit;
};

// Stable order is not needed: equal depths may come in any order.
void sort_by_depth(Array<Unit *> &units, Allocator &scratch)
{
    Array<DepthEntry> entries(scratch);
    entries.resize(units.size());
    for (u32 i = 0; i < units.size(); ++i)
        entries[i] = {World::link_depth(*units[i]), units[i]};
    std::sort(entries.begin(), entries.end(),
              [](const DepthEntry &a, const DepthEntry &b) { return a.depth < b.depth; });
    for (u32 i = 0; i < units.size(); ++i)
        units[i] = entries[i].unit;
}

// The unit's set in an array sized at the start of the step, made big enough for its graph; null when the unit
// joined the list after the array was sized.
BitArray *set_for(Array<BitArray> &sets, u32 position, const SceneGraph &graph)
{
    if (position >= sets.size())
        return nullptr;
    BitArray &set = sets[position];
    const u32 bits = BitArray::bits_for_nodes(graph.node_count);
    if (set.bit_count() < bits)
        set.resize(bits);
    return &set;
}

// Counts one running update for as long as it lives.
struct UpdateDepth {
    u32 &depth;
    explicit UpdateDepth(u32 &d) : depth(d) { ++depth; }
    ~UpdateDepth() { --depth; }
    UpdateDepth(const UpdateDepth &) = delete;
    UpdateDepth &operator=(const UpdateDepth &) = delete;
};

} // namespace world_update_detail

namespace wup = world_update_detail;

WorldFlowActions default_world_flow_actions()
{
    return {wup::fire_node_event, wup::run_unit_event, wup::run_unit_physics_event, wup::run_level_physics_event,
            nullptr};
}

void World::set_flow_actions(const WorldFlowActions &actions)
{
    const WorldFlowActions defaults = default_world_flow_actions();
    m_flow_actions = actions;
    if (!m_flow_actions.node_event)
        m_flow_actions.node_event = defaults.node_event;
    if (!m_flow_actions.unit_event)
        m_flow_actions.unit_event = defaults.unit_event;
    if (!m_flow_actions.unit_physics_event)
        m_flow_actions.unit_physics_event = defaults.unit_physics_event;
    if (!m_flow_actions.level_physics_event)
        m_flow_actions.level_physics_event = defaults.level_physics_event;
    m_flow_events.set_action(m_flow_actions.node_event, m_flow_actions.user);
}

void World::queue_flow_event(f32 delay, const FlowInstance &instance, u32 node)
{
    m_flow_events.queue(m_time, delay, instance, node);
}

u32 World::link_depth(const Unit &unit)
{
    u32 depth = 0;
    for (const Unit *u = unit.parent; u; u = u->parent)
        ++depth;
    return depth;
}

void World::check_list_removal() const
{
    IRONFERN_ASSERT(is_main_thread(true) && !m_jobs_running, "World",
                    "update lists lose units only on the main thread while no job of the world runs");
}

// --- The frame ---------------------------------------------------------------------------------------------------

bool World::refuses_nested_update(const char *call) const
{
    if (m_update_depth == 0)
        return false;
    log_error("World", format_message("World::%s: the world is already updating; nothing done", call));
    return true;
}

void World::update(f32 dt, f32 frame_dt)
{
    if (refuses_nested_update("update"))
        return;
    const wup::UpdateDepth depth(m_update_depth);
    animation_step(dt, nullptr);
    // By position: a callback may add or remove callbacks.
    for (u32 i = 0; i < m_update_callbacks.size(); ++i)
        m_update_callbacks[i](this, dt);
    scene_step(dt, frame_dt);
}

void World::update_animations(f32 dt, f32, const AnimationClipCallback *clip_callback)
{
    if (refuses_nested_update("update_animations"))
        return;
    const wup::UpdateDepth depth(m_update_depth);
    animation_step(dt, clip_callback);
}

void World::update_scene(f32 dt, f32 frame_dt)
{
    if (refuses_nested_update("update_scene"))
        return;
    const wup::UpdateDepth depth(m_update_depth);
    scene_step(dt, frame_dt);
}

void World::animation_step(f32 dt, const AnimationClipCallback *clip_callback)
{
    // 1.
    ++m_frame;
    m_delta_time = dt;
    m_time += dt;
    // 2 to 6.
    if (m_animation_state_machines)
        m_animation_state_machines->update(dt);
    // Events the blenders collected last frame reach the units' flow with the state machines' events.
    if (m_animation_blender && m_animation_state_machines)
        m_animation_blender->emit_events(m_animation_state_machines->event_buffer());
    if (m_simple_animation_player)
        m_simple_animation_player->update(dt);
    m_animation_players.update(clip_callback);
    if (m_animation_blender)
        m_animation_blender->update(dt);
    if (m_simple_animation_player)
        m_simple_animation_player->write_poses();
    // 7.
    dispatch_state_machine_events();
    // 8. The state machines first, so the blenders see this frame's transitions.
    if (ComponentManager *machines = m_component_managers[ANIMATION_STATE_MACHINE_COMPONENT])
        static_cast<AnimationStateMachineComponent *>(machines)->update(dt);
    if (ComponentManager *blenders = m_component_managers[ANIMATION_BLENDER_COMPONENT])
        static_cast<AnimationBlenderComponent *>(blenders)->update(dt);
}

void World::scene_step(f32 dt, f32 frame_dt)
{
    const bool rendering = is_render_enabled();
    // 1.
    if (!rendering)
        m_render_world->discard_pending_reflection();
    // 2.
    if (m_scatter_system)
        m_scatter_system->update(dt);
    if (m_vector_fields)
        m_vector_fields->update(dt);
    // 3 to 5.
    update_components();
    TempAllocator2048 scratch_memory;
    UpdateScratch scratch(scratch_memory);
    classify_linked_units(scratch);
    run_scene_graph_jobs(scratch);
    // 6 to 9.
    rebuild_queued_physics();
    if (m_physics_world)
        step_physics(dt, scratch);
    if (rendering)
        reflect_units(scratch);
    prune_update_lists();
    // 10. Stories move after the GUI and sound; the nodes they write reach world matrices next frame.
    if (m_gui_world)
        m_gui_world->update(dt, frame_dt);
    if (m_sound_world)
        m_sound_world->update(frame_dt);
    if (m_storyteller) {
        m_storyteller->update(dt);
        m_storyteller->apply();
    }
    // 11.
    update_debug_lines();
    // 12 to 14.
    if (m_physics_world) {
        m_physics_world->dispatch_query_callbacks();
        dispatch_physics_events(*m_physics_world);
    }
    if (m_flow_input_listeners)
        m_flow_input_listeners->update();
    if (m_particle_world) {
        Array<u8> requests(scratch_memory);
        m_particle_world->take_requests(requests);
        process_particle_requests(requests.data(), requests.size());
    }
    // 15 to 17.
    update_flow_timers();
    if (m_terrain_decoration)
        m_terrain_decoration->update();
    m_scene_delta_time = dt;
}

void World::update_components()
{
    if (ComponentManager *transforms = m_component_managers[TRANSFORM_COMPONENT])
        static_cast<TransformComponent *>(transforms)->update();
    if (ComponentManager *scene_graphs = m_component_managers[SCENE_GRAPH_COMPONENT])
        static_cast<SceneGraphComponent *>(scene_graphs)->update();
    wup::sweep_component(m_component_managers[ANIMATION_BLENDER_COMPONENT]);
    // Without this sweep the state machines of dead entities would never be destroyed. It runs after the
    // blender's, so it may meet a state machine whose blender went first.
    wup::sweep_component(m_component_managers[ANIMATION_STATE_MACHINE_COMPONENT]);
    if (ComponentManager *tags = m_component_managers[TAG_COMPONENT])
        static_cast<TagComponentInterface *>(tags)->gc_step();
    if (ComponentManager *units = m_component_managers[UNIT_COMPONENT]) {
        static_cast<UnitComponent *>(units)->reflect_moved_units();
        static_cast<UnitComponent *>(units)->update();
    }
    if (ComponentManager *flows = m_component_managers[FLOW_COMPONENT])
        static_cast<FlowComponent *>(flows)->update();
    if (ComponentManager *render_data = m_component_managers[RENDER_DATA_COMPONENT])
        static_cast<RenderDataComponent *>(render_data)->update();
}

void World::unlink_collected(Unit *unit)
{
    remove_from_update_list(Unit::LINKED_LIST, unit);
    unit->scene_graph.unlink_from_graph();
    unit->set_parent(nullptr);
}

void World::classify_linked_units(UpdateScratch &scratch)
{
    Allocator &memory = scratch.linked_by_depth.allocator();
    // 1.
    Array<Unit *> orphans(memory);
    for (Unit *unit : m_linked_units) {
        if (!unit->parent) {
            orphans.push_back(unit);
            continue;
        }
        for (const Unit *ancestor = unit->parent; ancestor; ancestor = ancestor->parent) {
            const bool on_physics = ancestor->list_position(Unit::PHYSICS_LIST) != Unit::NOT_LISTED;
            const bool simulated = ancestor->list_position(Unit::ANIMATED_LIST) != Unit::NOT_LISTED &&
                                   ancestor->has_dynamic_actor();
            if (on_physics || simulated) {
                scratch.physics_linked.push_back(unit);
                break;
            }
        }
    }
    // 2.
    for (Unit *unit : orphans)
        unlink_collected(unit);
    // 3 and 4.
    scratch.linked_by_depth.assign(m_linked_units);
    scratch.linked_changes.resize(m_linked_units.size());
    wup::sort_by_depth(scratch.linked_by_depth, memory);
    wup::sort_by_depth(scratch.physics_linked, memory);
    // 5.
    scratch.wave1_end = scratch.wave2_end = 0;
    for (u32 p = 1; p <= scratch.linked_by_depth.size(); ++p) {
        const u32 depth = link_depth(*scratch.linked_by_depth[p - 1]);
        if (depth <= 1)
            scratch.wave1_end = p;
        if (depth <= 2)
            scratch.wave2_end = p;
    }
}

void World::run_scene_graph_jobs(UpdateScratch &scratch)
{
    Allocator &memory = scratch.linked_by_depth.allocator();
    Array<SceneGraph *> graphs(memory);
    auto graphs_of = [&graphs](const Array<Unit *> &units) {
        graphs.resize(units.size());
        for (u32 i = 0; i < units.size(); ++i)
            graphs[i] = &units[i]->scene_graph;
    };
    Array<LinkedSceneGraph> linked(memory);
    linked.resize(scratch.wave2_end);
    for (u32 p = 0; p < scratch.wave2_end; ++p) {
        Unit *unit = scratch.linked_by_depth[p];
        linked[p] = {&unit->scene_graph, unit->list_position(Unit::LINKED_LIST)};
    }

    m_jobs_running = true;
    // 1 and 2. The physics list's last-world matrices were saved with the animated list's or are not needed.
    graphs_of(m_animated_units);
    m_scene_graph_jobs.run(graphs.data(), graphs.size(), scratch.animated_changes, false);
    graphs_of(m_physics_units);
    m_scene_graph_jobs.run(graphs.data(), graphs.size(), scratch.physics_changes, true);
    // 3 and 4. Two waves: parents of link depth 0 and 1 are final before depth 2 reads them.
    m_scene_graph_jobs.run_linked(linked.data(), scratch.wave1_end, scratch.linked_changes);
    m_scene_graph_jobs.run_linked(linked.data() + scratch.wave1_end, scratch.wave2_end - scratch.wave1_end,
                                  scratch.linked_changes);
    m_jobs_running = false;

    // 5. Deeper chains are rare: one by one here, parents first.
    for (u32 p = scratch.wave2_end; p < scratch.linked_by_depth.size(); ++p) {
        Unit *unit = scratch.linked_by_depth[p];
        if (BitArray *set = wup::set_for(scratch.linked_changes, unit->list_position(Unit::LINKED_LIST),
                                         unit->scene_graph))
            unit->scene_graph.update(set);
    }
}

void World::rebuild_queued_physics()
{
    for (Unit *unit : m_rescaled_units)
        unit->rebuild_physics();
    for (Unit *unit : m_rescaled_units)
        unit->set_list_position(Unit::RESCALED_LIST, Unit::NOT_LISTED);
    check_list_removal();
    m_rescaled_units.clear();
}

void World::step_physics(f32 dt, UpdateScratch &scratch)
{
    PhysicsWorld &physics = *m_physics_world;
    // 1.
    physics.update(dt);
    // 2.
    for (Unit *unit : m_animated_units)
        unit->update_from_actors(
            wup::set_for(scratch.animated_changes, unit->list_position(Unit::ANIMATED_LIST), unit->scene_graph));
    for (Unit *unit : m_physics_units)
        unit->update_from_actors(
            wup::set_for(scratch.physics_changes, unit->list_position(Unit::PHYSICS_LIST), unit->scene_graph));
    for (Unit *unit : scratch.linked_by_depth)
        unit->update_from_actors(
            wup::set_for(scratch.linked_changes, unit->list_position(Unit::LINKED_LIST), unit->scene_graph));
    // 3. Linked units below a unit that physics moved follow it.
    for (Unit *unit : scratch.physics_linked)
        if (BitArray *set = wup::set_for(scratch.linked_changes, unit->list_position(Unit::LINKED_LIST),
                                         unit->scene_graph))
            unit->scene_graph.update(set);
    // 4.
    if (ComponentManager *actors = m_component_managers[ACTOR_COMPONENT])
        static_cast<ActorComponent *>(actors)->write_actor_poses();
    // 5.
    physics.update_kinematic_actors();
    physics.render_debug();
}

void World::reflect_units(const UpdateScratch &scratch)
{
    // 1. A unit on several lists is written once.
    TempAllocator scratch_memory;
    Array<Unit *> units(scratch_memory);
    units.grow(m_animated_units.size() + m_physics_units.size() + m_linked_units.size());
    for (const Array<Unit *> *list : {&m_animated_units, &m_physics_units, &m_linked_units})
        for (Unit *unit : *list)
            units.push_back(unit);
    std::sort(units.begin(), units.end());
    const u32 count = u32(std::unique(units.begin(), units.end()) - units.begin());
    if (count == 0)
        return;
    // 2 to 4.
    MessageList *lists = m_render_world->reserve_update_lists(world_reflection_job_count(count));
    if (!lists)
        return;
    m_jobs_running = true;
    run_world_reflection(*m_job_manager, m_reflection_job, units.data(), count, scratch, lists);
    m_jobs_running = false;
}

void World::prune_update_lists()
{
    auto prune = [this](Array<Unit *> &list, u32 &cursor, u32 which, u32 bit) {
        const u32 n = list.size() < wup::PRUNE_PER_FRAME ? list.size() : wup::PRUNE_PER_FRAME;
        for (u32 k = 0; k < n && list.size() != 0; ++k) {
            Unit *unit = list[cursor % list.size()];
            if (unit->needs_update() & bit)
                ++cursor;
            else
                remove_from_update_list(which, unit);
        }
    };
    prune(m_animated_units, m_animated_cursor, Unit::ANIMATED_LIST, 1u);
    prune(m_physics_units, m_physics_cursor, Unit::PHYSICS_LIST, 2u);
}

void World::update_unit(Unit *unit)
{
    if (!is_own_unit(unit, "update_unit"))
        return;
    TempAllocator scratch;
    BitArray changed(scratch);
    changed.resize(BitArray::bits_for_nodes(unit->scene_graph.node_count));
    unit->scene_graph.update(&changed);
    if (MessageList *list = m_render_world->last_update_list()) {
        Array<u32> nodes(scratch);
        StateReflectionStream::write_changed_world_transforms(*list, unit->scene_graph, changed, nodes);
    }
}

void World::queue_physics_unit(Unit *unit)
{
    if (!is_own_unit(unit, "queue_physics_unit"))
        return;
    if (unit->list_position(Unit::PHYSICS_LIST) != Unit::NOT_LISTED)
        return;
    m_update_lock.enter();
    if (unit->list_position(Unit::PHYSICS_LIST) == Unit::NOT_LISTED)
        append_to_update_list(Unit::PHYSICS_LIST, unit);
    m_update_lock.leave();
}

} // namespace ironfern
