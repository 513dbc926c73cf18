// A world's construction and destruction orders and its small operations. Every part is made from the "world"
// proxy and nulled as it is destroyed, so a later step (and anything a destructor calls back into) finds an absent
// system rather than a freed one.
#include "world/world.h"

#include "animation/animation_blender_system.h"
#include "animation/animation_state_machine_set.h"
#include "animation/simple_animation_player.h"
#include "entity/actor_component.h"
#include "entity/animation_blender_component.h"
#include "entity/animation_state_machine_component.h"
#include "entity/component_manager.h"
#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "entity/mesh_component.h"
#include "entity/render_data_component.h"
#include "foundation/temp_allocator.h"
#include "entity/scene_graph_component.h"
#include "entity/script_component_manager.h"
#include "entity/transform_component.h"
#include "world/flow_input_listeners.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "gui/gui_world.h"
#include "particles/particle_world.h"
#include "particles/vector_field_system.h"
#include "physics/physics_sdk.h"
#include "physics/physics_world.h"
#include "render/baked_lighting.h"
#include "render/shading_environment.h"
#include "render/shading_environment_mapping.h"
#include "render/shading_environment_resource.h"
#include "render/shader_variable_block.h"
#include "render/line_object_manager.h"
#include "render/render_world_proxy.h"
#include "render/viewport.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "script/script_value.h"
#include "sound/sonella_world_interface.h"
#include "terrain/scatter_system.h"
#include "terrain/terrain_decoration.h"
#include "world/flow_component_manager.h"
#include "world/tag_component.h"
#include "world/unit.h"
#include "world/unit_component.h"
#include "world/world_unit_lookup.h"

namespace ironfern {
namespace world_detail {

const char CATEGORY[] = "World";

// One trace function serves all worlds of the process; null means that nothing is traced.
WorldTraceFunction g_trace = nullptr;
void *g_trace_user = nullptr;

// Each Array's storage goes back to the world's allocator before the allocator's leak check.
template <class T> void free_storage(Array<T> &array)
{
    // Setting the capacity to 0 gives the memory back at once, where merely emptying the array
    // could keep it.
    array.set_capacity(0);
}

} // namespace world_detail

namespace wd = world_detail;

void set_world_trace(WorldTraceFunction function, void *user)
{
    wd::g_trace = function;
    wd::g_trace_user = user;
}

// Called with made true after a part is created and false after it is destroyed, so a listener can
// follow both orders by the parts' names.
void World::trace(const char *part, bool made) const
{
    if (wd::g_trace)
        wd::g_trace(wd::g_trace_user, part, made);
}

// Takes the member by reference and nulls it before the delete, so code that the destructor calls
// back into reads null. An absent system returns early and leaves no trace entry.
template <class T> void World::destroy_system(T *&system, const char *trace_name)
{
    if (!system)
        return;
    T *going = system;
    system = nullptr;
    m_allocator.make_delete(going);
    trace(trace_name, false);
}

// An empty slot passes through without effect, so the destructor can name each slot whether or not
// this world filled it. The outside holders of the pointer are told first, while the manager still
// exists.
void World::destroy_component_manager(ComponentSlot slot, const char *trace_name)
{
    // The application's registry outlives the world: it must never answer for a manager freed here. The spawner,
    // which would tell it, may be gone already.
    if (m_spawn_context && m_component_managers[slot])
        m_spawn_context->remove_manager(m_component_managers[slot]);
    // Scripts may keep the manager's userdata past the world: it must reach nothing once the manager is freed.
    if (m_component_managers[slot] && m_lua_state && LuaEnvironment::is_live_state(m_lua_state))
        forget_object_userdata(m_lua_state, m_component_managers[slot]);
    destroy_system(m_component_managers[slot], trace_name);
}

// Registers only what exists. The constructor can therefore list its managers in one fixed order,
// and a slot left null, such as the actor manager without physics, is passed over with no trace
// entry.
void World::register_with_spawner(ComponentManager *manager, const char *trace_name)
{
    if (!manager || !m_entity_spawner)
        return;
    m_entity_spawner->add_component_manager(manager);
    trace(trace_name, true);
}

// Members are initialised in their declaration order, whatever the order written here, so
// m_allocator has to be declared before the unit allocator and the lists that draw on it. Most
// collaborators are kept as plain pointers and have to outlive the world. The body then builds
// each part after the parts its constructor is given; moving a step up would hand over a null
// pointer.
World::World(ResourceManager *resource_manager, JobManager &job_manager, RenderWorldProxy &render_world,
             Application *application, PhysicsSdk *physics_sdk, SonellaSystem *sound_system,
             InputManager *input_manager, LuaEnvironment *lua_environment, const WorldConfig &config,
             ComponentManager *debug_name_components, ComponentManager *data_components,
             EntityComponentRegistry *spawn_context)
    // 1. The allocators and what the world is given.
    : m_allocator("world", *default_allocator(), 1), m_unit_allocator("units", m_allocator, 1),
      m_lua_environment(lua_environment), m_lua_state(lua_environment ? lua_environment->state() : nullptr),
      m_resource_manager(resource_manager), m_job_manager(&job_manager), m_render_world(&render_world),
      m_config(config),
      // 2. The scene-graph jobs, then the update lock.
      m_scene_graph_jobs(job_manager), m_update_lock(CriticalSection::DEFAULT_SPIN_COUNT),
      // 3. The lists, fields and collaborators kept as given.
      m_animated_units(m_allocator), m_physics_units(m_allocator), m_rescaled_units(m_allocator),
      m_linked_units(m_allocator), m_levels(m_allocator), m_units(m_allocator),
      m_reflection_job("world_reflection_job"), m_update_callbacks(m_allocator), m_line_object_owners(m_allocator),
      m_animation_players(job_manager), m_physics_sdk(physics_sdk), m_viewports(m_allocator),
      m_shading_environments(m_allocator), m_navigation_meshes(m_allocator), m_camera_pose(Matrix4x4::identity()), m_flow_context(m_allocator),
      m_input_manager(input_manager),
      m_spawn_context(spawn_context), m_sound_system(sound_system)
{
    trace("allocators", true);
    m_flow_events.set_action(m_flow_actions.node_event, m_flow_actions.user);
    // Made by hand, so the destructor has to release its Lua references and delete it before the
    // leak check.
    m_script_data = m_allocator.make_new<PropertyBlob>(m_allocator);
    m_flow_context.owner = application;
    m_flow_context.world = this;
    m_flow_context.lua_state = m_lua_state;
    trace("lists", true);

    // 4. Debug-line managers and the built-in line objects.
    m_line_managers[DEFAULT_LINES] = m_allocator.make_new<LineObjectManager>(m_allocator, false, 0.95f, 0u);
    m_line_managers[SECOND_LINES] =
        m_allocator.make_new<LineObjectManager>(m_allocator, false, 1.0f, SECOND_LINE_SHADER);
    m_line_managers[OVERLAY_LINES] =
        m_allocator.make_new<LineObjectManager>(m_allocator, true, 0.0f, SECOND_LINE_SHADER);
    // Two of the built-in line objects come from the default manager and one from the overlay
    // manager; the destructor must return each to the manager that made it.
    m_frame_lines = m_line_managers[DEFAULT_LINES]->create_line_object();
    m_permanent_lines = m_line_managers[DEFAULT_LINES]->create_line_object();
    m_overlay_frame_lines = m_line_managers[OVERLAY_LINES]->create_line_object();
    trace("line_managers", true);

    // 5. The render side of the lines, only when the world renders; the reflection job's kernel comes with the
    // world's update and is set only then as well.
    if (is_render_enabled()) {
        for (LineObjectManager *manager : m_line_managers)
            m_render_world->create_line_objects(*manager);
        trace("line_managers_registered", true);
    }

    // 6. Physics.
    if (!m_config.disable_physics && m_physics_sdk) {
        // The physics world is handed the default line manager, which therefore has to exist first
        // and be destroyed later; the destructor keeps to this by ending physics before the debug
        // lines.
        m_physics_world = m_physics_sdk->create_world(*m_line_managers[DEFAULT_LINES], m_config.physics_settings());
        // The creation may yield null. The world then runs as one without physics: no wind sampler
        // is set and no actor component is made.
        if (m_physics_world)
            m_physics_world->set_vector_field_sampler(&m_wind);
        trace("physics_world", true);
    }

    // 7. Animation.
    m_simple_animation_player = m_allocator.make_new<SimpleAnimationPlayer>(job_manager, m_animation_players);
    trace("simple_animation_player", true);
    m_animation_blender = m_allocator.make_new<AnimationBlenderSystem>(job_manager, m_animation_players);
    trace("animation_blender", true);
    m_animation_state_machines = m_allocator.make_new<AnimationStateMachineSet>(resource_manager);
    trace("animation_state_machines", true);

    // 8. Particles, registered with the render side.
    m_particle_world = m_allocator.make_new<ParticleWorld>(resource_manager, job_manager, render_world);
    // Registration gives the particle world its render side, which the destructor removes through
    // render_handle before deleting the object.
    m_render_world->create_particle_world(*m_particle_world);
    trace("particle_world", true);

    // 9. Sound, GUI, the storyteller.
    m_sound_world = m_allocator.make_new<SonellaWorldInterface>(sound_system, m_config.disable_sound != 0);
    trace("sound_world", true);
    m_gui_world = m_allocator.make_new<GuiWorld>(render_world, resource_manager, job_manager);
    trace("gui_world", true);
    create_storyteller();
    trace("storyteller", true);

    // 10. Flow input, baked lighting, scatter, vector fields, terrain decoration.
    m_flow_input_listeners = m_allocator.make_new<FlowInputListeners>(*this, input_manager);
    trace("flow_input_listeners", true);
    m_baked_lighting = m_allocator.make_new<BakedLighting>(m_allocator, m_render_world->render_interface());
    trace("baked_lighting", true);
    m_scatter_system = m_allocator.make_new<ScatterSystem>(*this);
    trace("scatter_system", true);
    // Holds to the same order as physics: it is given the default line manager and is destroyed
    // before that manager.
    m_vector_fields = m_allocator.make_new<VectorFieldSystem>(*this, *m_line_managers[DEFAULT_LINES]);
    trace("vector_fields", true);
    m_terrain_decoration = m_allocator.make_new<TerrainDecoration>(*this);
    trace("terrain_decoration", true);

    // 11. The world's own component managers come with their components; their slots stay null until then, and
    // the actor manager stays null for good in a world without a physics world.
    auto *transforms = m_allocator.make_new<TransformComponent>(render_world, m_allocator);
    m_component_managers[TRANSFORM_COMPONENT] = transforms;
    trace("transform_component", true);
    auto *scene_graphs = m_allocator.make_new<SceneGraphComponent>(render_world, resource_manager, *transforms,
                                                                   m_allocator);
    m_component_managers[SCENE_GRAPH_COMPONENT] = scene_graphs;
    trace("scene_graph_component", true);
    auto *units = m_allocator.make_new<UnitComponent>(*this, render_world, transforms, m_allocator);
    m_component_managers[UNIT_COMPONENT] = units;
    trace("unit_component", true);
    // The managers refer to each other in a circle. The transforms had to be made first, so they
    // learn of the other two only now, before anything can be spawned.
    transforms->set_scene_graph_component(scene_graphs);
    transforms->set_unit_component(units);
    m_component_managers[FLOW_COMPONENT] = m_allocator.make_new<FlowComponentManager>(*this, resource_manager,
                                                                                      m_allocator);
    trace("flow_component", true);
    m_component_managers[MESH_COMPONENT] =
        m_allocator.make_new<MeshComponent>(render_world, resource_manager, *transforms, scene_graphs, m_allocator);
    trace("mesh_component", true);
    // The actor manager takes the physics world by reference, so it can be made only when there is
    // one, and it is destroyed several steps before physics.
    if (m_physics_world) {
        m_component_managers[ACTOR_COMPONENT] = m_allocator.make_new<ActorComponent>(
            resource_manager, *m_physics_world, *transforms, scene_graphs, m_allocator);
        trace("actor_component", true);
    }
    // Kept in a local as well, because the state machine manager made next needs the blender
    // manager by its real type.
    auto *blenders = m_allocator.make_new<AnimationBlenderComponent>(resource_manager, m_animation_players,
                                                                     *transforms, scene_graphs, m_allocator);
    m_component_managers[ANIMATION_BLENDER_COMPONENT] = blenders;
    trace("animation_blender_component", true);
    m_component_managers[ANIMATION_STATE_MACHINE_COMPONENT] =
        m_allocator.make_new<AnimationStateMachineComponent>(resource_manager, scene_graphs, *blenders, m_allocator);
    trace("animation_state_machine_component", true);
    m_component_managers[TAG_COMPONENT] = create_tag_component(m_allocator);
    trace("tag_component", true);
    m_component_managers[RENDER_DATA_COMPONENT] =
        m_allocator.make_new<RenderDataComponent>(&render_world, transforms, m_allocator);
    trace("render_data_component", true);
    // Scripts need the world's Lua state: a world without one has no script component.
    if (lua_environment) {
        m_component_managers[SCRIPT_COMPONENT] =
            m_allocator.make_new<ScriptComponentManager>(*this, *lua_environment, m_allocator);
        trace("script_component", true);
    }

    // 12. The spawner and the managers it spawns into, in this order.
    m_entity_spawner = create_entity_spawner(m_allocator, spawn_context);
    trace("entity_spawner", true);
    // The debug-name and data managers are handed in from outside. They are registered but put in
    // no slot, so the world's destructor does not free them.
    register_with_spawner(debug_name_components, "register debug_name");
    register_with_spawner(data_components, "register data");
    register_with_spawner(m_component_managers[TRANSFORM_COMPONENT], "register transform");
    register_with_spawner(m_component_managers[SCENE_GRAPH_COMPONENT], "register scene_graph");
    register_with_spawner(m_component_managers[UNIT_COMPONENT], "register unit");
    register_with_spawner(m_component_managers[FLOW_COMPONENT], "register flow");
    register_with_spawner(m_component_managers[MESH_COMPONENT], "register mesh");
    register_with_spawner(m_component_managers[ACTOR_COMPONENT], "register actor");
    register_with_spawner(m_component_managers[ANIMATION_BLENDER_COMPONENT], "register animation_blender");
    register_with_spawner(m_component_managers[ANIMATION_STATE_MACHINE_COMPONENT], "register animation_state_machine");
    register_with_spawner(m_component_managers[TAG_COMPONENT], "register tag");
    register_with_spawner(m_component_managers[RENDER_DATA_COMPONENT], "register render_data");
    register_with_spawner(m_component_managers[SCRIPT_COMPONENT], "register script");

    // 13. The unit lookup.
    m_unit_lookup = create_world_unit_lookup(m_allocator);
    trace("unit_lookup", true);
}

// A unit that goes away may still be named in two places: the flow events and the component flows
// whose callers lie in its flow data. Both are cleaned here. With a null unit only the first call
// is made.
void World::remove_unit_flow_events(Unit *unit)
{
    m_flow_events.remove_unit(unit);
    if (unit)
        unlink_component_flows(unit->flow_data(), unit->flow_data_size());
}

// Callers are recognised by address: a block of 64 bytes starting at address 1000 gives the bounds
// 1000 and 1064. Without a block, or once the flow manager is destroyed, nothing is done. The
// destructor frees that manager after the levels and units, so their flows can still be unlinked.
void World::unlink_component_flows(const u8 *begin, u64 size)
{
    if (auto *flows = static_cast<FlowComponentManager *>(m_component_managers[FLOW_COMPONENT]); flows && begin)
        flows->unlink_callers_in(begin, begin + size);
}

// The content goes first, while the systems it uses still exist; then the managers, the systems,
// physics and the lines; the lists' storage goes last. Within that, a part that was given another
// is generally freed before it, so a step should not be moved without checking what the
// constructor passed to whom. The trace calls report the order actually taken.
World::~World()
{
    // From here on nothing may be spawned into the world: the walks below would miss it.
    m_being_destroyed = true;

    // 1. The unit component manager.
    destroy_component_manager(UNIT_COMPONENT, "unit_component");

    // 2. Levels, in load order, from a detached list so that a destructor removing a level changes nothing here.
    destroy_all_levels();
    trace("levels", false);

    // 3. Entities owned by the world: their destroy callbacks run while every component manager is still there.
    if (EntityManager *entities = entity_manager())
        entities->destroy_entities_of_owner(this);
    trace("entities", false);

    // 4. Units in spawn order: a unit's destructor fires callbacks that may destroy other units (their entries are
    // emptied, not erased, while the walk runs) or ask to spawn (refused above).
    destroy_all_units();
    // Comes after the walk over the units. The two retired lists give back their storage here,
    // ahead of the leak check like the lists in step 13.
    free_retired();
    m_retired_units.set_capacity(0);
    m_retired_levels.set_capacity(0);
    trace("units", false);

    // 5. The lookup, the tag store, the spawner, then the component managers.
    if (m_unit_lookup) {
        // Written out because the lookup has its own destroy function, but in the same order as
        // destroy_system: the member is nulled before the object goes.
        WorldUnitLookup *lookup = m_unit_lookup;
        m_unit_lookup = nullptr;
        destroy_world_unit_lookup(lookup, m_allocator);
        trace("unit_lookup", false);
    }
    destroy_component_manager(TAG_COMPONENT, "tag_component");
    if (m_entity_spawner) {
        // Once the member is null, register_component_manager and unregister_component_manager
        // have no effect, so a late call from a destructor does no harm.
        EntitySpawner *spawner = m_entity_spawner;
        m_entity_spawner = nullptr;
        destroy_entity_spawner(m_allocator, spawner);
        trace("entity_spawner", false);
    }
    // The state machine manager holds the blender manager, so it goes first.
    destroy_component_manager(ANIMATION_STATE_MACHINE_COMPONENT, "animation_state_machine_component");
    destroy_component_manager(ANIMATION_BLENDER_COMPONENT, "animation_blender_component");
    destroy_component_manager(SCENE_GRAPH_COMPONENT, "scene_graph_component");
    destroy_component_manager(MESH_COMPONENT, "mesh_component");
    destroy_component_manager(ACTOR_COMPONENT, "actor_component");
    // Comes after the scene-graph, mesh, actor and blender managers, which were all given the
    // transforms by reference.
    destroy_component_manager(TRANSFORM_COMPONENT, "transform_component");
    destroy_component_manager(SCRIPT_COMPONENT, "script_component");
    destroy_component_manager(FLOW_COMPONENT, "flow_component");
    destroy_component_manager(RENDER_DATA_COMPONENT, "render_data_component");

    // 6. Merged navigation meshes, newest first.
    if (!m_navigation_meshes.empty()) {
        // The loop ends only because destroy_navigation_mesh takes the mesh it is given off the
        // list.
        while (!m_navigation_meshes.empty())
            destroy_navigation_mesh(m_navigation_meshes.back());
        trace("navigation_meshes", false);
    }

    // 7. Viewports, then shading environments, newest first.
    while (!m_viewports.empty())
        destroy_viewport(m_viewports.back());
    // Like the viewport loop above, this relies on the destroy function removing the entry. Taking
    // the last one each time means the removal moves no other entry, which gives the newest-first
    // order.
    while (!m_shading_environments.empty())
        destroy_shading_environment(m_shading_environments.back());

    // 8. The per-world systems.
    destroy_system(m_baked_lighting, "baked_lighting");
    destroy_system(m_gui_world, "gui_world");
    destroy_system(m_sound_world, "sound_world");
    destroy_storyteller();
    trace("storyteller", false);
    destroy_system(m_flow_input_listeners, "flow_input_listeners");
    destroy_system(m_scatter_system, "scatter_system");
    destroy_system(m_vector_fields, "vector_fields");
    destroy_system(m_terrain_decoration, "terrain_decoration");

    // 9. The particle world, its render side first.
    if (m_particle_world) {
        // The handle is stored in the particle world, so it must be read before the object is
        // deleted.
        m_render_world->destroy_object(m_particle_world->render_handle);
        destroy_system(m_particle_world, "particle_world");
    }

    // 10. Physics. The renderer would be made to finish first, as it may still read the physics world's debug
    // state; there is no renderer thread while the render side is disabled.
    if (m_physics_world) {
        // The physics world was made by the SDK and goes back to it rather than to the world's
        // allocator. A physics world exists only if an SDK was given, so the SDK pointer needs no
        // test.
        PhysicsWorld *physics_world = m_physics_world;
        m_physics_world = nullptr;
        m_physics_sdk->destroy_world(physics_world);
        trace("physics_world", false);
    }

    // 11. Debug lines; script-made line objects still listed go with their managers.
    if (LineObjectManager *manager = m_line_managers[DEFAULT_LINES]) {
        manager->destroy_line_object(m_frame_lines);
        manager->destroy_line_object(m_permanent_lines);
        m_frame_lines = m_permanent_lines = nullptr;
        // The render side is removed while the manager still exists. This also runs in a world
        // that does not render, where the constructor registered no manager, so the call has to
        // accept that case.
        manager->destroy_render_side(*m_render_world);
        destroy_system(m_line_managers[DEFAULT_LINES], "default_line_manager");
    }
    // No built-in line object was made from this manager, so there is none to return.
    if (LineObjectManager *manager = m_line_managers[SECOND_LINES]) {
        manager->destroy_render_side(*m_render_world);
        destroy_system(m_line_managers[SECOND_LINES], "second_line_manager");
    }
    if (LineObjectManager *manager = m_line_managers[OVERLAY_LINES]) {
        manager->destroy_line_object(m_overlay_frame_lines);
        m_overlay_frame_lines = nullptr;
        manager->destroy_render_side(*m_render_world);
        destroy_system(m_line_managers[OVERLAY_LINES], "overlay_line_manager");
    }

    // 12. Animation.
    destroy_system(m_simple_animation_player, "simple_animation_player");
    destroy_system(m_animation_blender, "animation_blender");
    destroy_system(m_animation_state_machines, "animation_state_machines");

    // 13. Lua references, the flow context and the storage of every list and map. A script may still hold the
    // world's userdata: it must stop reaching this address before the memory is reused.
    if (m_lua_state && LuaEnvironment::is_live_state(m_lua_state))
        forget_object_userdata(m_lua_state, this);
    // Releases the reference held so far and leaves the world with none; it needs the Lua state to
    // be live, which the function checks itself.
    set_flow_callback_object(FlowCallbackContext::NO_LUA_REFERENCE);
    if (m_script_data) {
        // The references are stored inside the blob, so they have to be released before it is
        // deleted.
        release_script_data_lua_refs(*m_script_data);
        m_allocator.make_delete(m_script_data);
        m_script_data = nullptr;
    }
    FlowContext::destroy(m_flow_context);
    m_flow_events.free_storage();
    // The arrays would free their storage in their own destructors, but those run after this body
    // and so after report_leaks, which would then count the storage as leaked.
    wd::free_storage(m_navigation_meshes);
    wd::free_storage(m_shading_environments);
    wd::free_storage(m_viewports);
    {
        // The map is emptied by trading its storage with a local empty map, which frees it at the
        // end of this block, still ahead of the leak check.
        HashMap<u64, LineObjectManager *, U64KeyHash> empty(m_allocator);
        m_line_object_owners.swap(empty);
    }
    wd::free_storage(m_update_callbacks);
    wd::free_storage(m_units);
    wd::free_storage(m_levels);
    wd::free_storage(m_animated_units);
    wd::free_storage(m_physics_units);
    wd::free_storage(m_rescaled_units);
    wd::free_storage(m_linked_units);
    trace("lists", false);

    // 14. The lock and the allocators go with the object; whatever they still hold is a leak.
    report_leaks();
    trace("allocators", false);
}

// Runs while the world's members still exist, so memory that a member would free only in its own
// destructor is counted. It only logs; the blocks are not freed here.
void World::report_leaks() const
{
    // The unit allocator draws on the world's allocator, so blocks left in it may show up again in
    // the second entry.
    const ProxyAllocator *allocators[] = {&m_unit_allocator, &m_allocator};
    for (const ProxyAllocator *allocator : allocators) {
        if (allocator->live_blocks() == 0)
            continue;
        log_error(wd::CATEGORY, format_message("A destroyed world leaves %llu blocks (%llu bytes) in allocator `%s`",
                                               (unsigned long long)allocator->live_blocks(),
                                               (unsigned long long)allocator->bytes_in_use(), allocator->name()));
    }
}

// Needs both the world's own setting and the proxy's. The proxy is asked at each call, so the
// answer can change during the world's life.
bool World::is_render_enabled() const
{
    return !m_config.disable_rendering && m_render_world->rendering_enabled();
}

f32 World::take_time_since_render()
{
    m_render_delta_time = m_time - m_time_at_last_render;
    m_time_at_last_render = m_time_at_last_render + m_render_delta_time;
    return m_time_at_last_render;
}

void World::set_flow_callback_object(i32 reference)
{
    // The old reference is released only while its Lua state is live, since the state may have
    // been closed before the world. NO_LUA_REFERENCE marks that there is nothing to release.
    if (m_flow_callback_object != FlowCallbackContext::NO_LUA_REFERENCE && m_lua_state &&
        LuaEnvironment::is_live_state(m_lua_state))
        LuaEnvironment::from_state(m_lua_state)->release_reference(m_flow_callback_object);
    m_flow_callback_object = reference;
}

// Adding a callback that is already listed changes nothing, so one remove is enough to undo
// several adds.
void World::add_update_callback(WorldUpdateCallback callback)
{
    for (WorldUpdateCallback present : m_update_callbacks)
        if (present == callback)
            return;
    m_update_callbacks.push_back(callback);
}

// The later entries move down by one, which keeps the order of the rest: removing A from A, B, C
// gives B, C, C and then B, C once the last is dropped. An unknown callback is ignored without a
// warning.
void World::remove_update_callback(WorldUpdateCallback callback)
{
    for (u32 i = 0; i < m_update_callbacks.size(); ++i) {
        if (m_update_callbacks[i] != callback)
            continue;
        for (u32 j = i + 1; j < m_update_callbacks.size(); ++j)
            m_update_callbacks[j - 1] = m_update_callbacks[j];
        m_update_callbacks.pop_back();
        return;
    }
}

// The world owns the viewport and destroys it at the latest in its own destructor; the caller
// gives it back through destroy_viewport and must not delete it.
Viewport *World::create_viewport(const ViewportTemplate &viewport_template)
{
    Viewport *viewport = m_allocator.make_new<Viewport>(m_allocator, viewport_template);
    m_render_world->create_viewport(*viewport);
    m_viewports.push_back(viewport);
    return viewport;
}

// Only a pointer found in the list is touched, so a viewport of another world, or one already
// destroyed, is not read or freed but reported.
void World::destroy_viewport(Viewport *viewport)
{
    for (u32 i = 0; i < m_viewports.size(); ++i) {
        if (m_viewports[i] != viewport)
            continue;
        // The last entry fills the gap, so the order is not kept: removing A from A, B, C leaves
        // C, B. For the last entry itself this is a harmless self-assignment.
        m_viewports[i] = m_viewports.back();
        m_viewports.pop_back();
        // Handle and script data are read from the viewport, so both steps have to come before the
        // delete.
        m_render_world->destroy_object(u32(viewport->handle));
        release_script_data_lua_refs(viewport->data);
        m_allocator.make_delete(viewport);
        return;
    }
    log_warning(wd::CATEGORY, "destroy_viewport: the viewport is not one of this world's; ignored");
}

// The environment is made and listed even without a resource manager; set_resource is then given
// null. The world keeps ownership until destroy_shading_environment or its own destructor.
ShadingEnvironment *World::create_shading_environment(u64 resource_name)
{
    auto *environment = m_allocator.make_new<ShadingEnvironment>(m_allocator);
    const auto *resource = m_resource_manager ? static_cast<const ShadingEnvironmentResource *>(m_resource_manager->get(
                                                    SHADING_ENVIRONMENT_RESOURCE_TYPE, resource_name))
                                              : nullptr;
    environment->set_resource(resource, *m_render_world, m_resource_manager);
    m_shading_environments.push_back(environment);
    return environment;
}

// Gives an existing environment another resource while its address stays the same. Null, name 0 or
// a world without a resource manager returns silently; an environment that is not in the list gets
// a warning and is not touched.
void World::set_shading_environment(ShadingEnvironment *environment, u64 resource_name)
{
    if (!environment || resource_name == 0 || !m_resource_manager)
        return;
    for (ShadingEnvironment *listed : m_shading_environments) {
        if (listed != environment)
            continue;
        const auto *resource = static_cast<const ShadingEnvironmentResource *>(
            m_resource_manager->get(SHADING_ENVIRONMENT_RESOURCE_TYPE, resource_name));
        environment->set_resource(resource, *m_render_world, m_resource_manager);
        return;
    }
    log_warning(wd::CATEGORY, "set_shading_environment: the shading environment is not one of this world's; ignored");
}

// As with viewports, an unlisted pointer is only reported. The environment is unregistered from
// the render side before it is deleted, and the last entry takes its place, so the list order may
// change.
void World::destroy_shading_environment(ShadingEnvironment *environment)
{
    for (u32 i = 0; i < m_shading_environments.size(); ++i) {
        if (m_shading_environments[i] != environment)
            continue;
        environment->unregister(*m_render_world);
        m_allocator.make_delete(environment);
        m_shading_environments[i] = m_shading_environments.back();
        m_shading_environments.pop_back();
        return;
    }
    log_warning(wd::CATEGORY,
                "destroy_shading_environment: the shading environment is not one of this world's; ignored");
}

// Collects the entities of the world itself and then those of each level in list order, the same
// owners that owns_entity accepts. All calls share one array, so entities_of_owner has to append
// to it. Without an entity manager the array is left as it was.
void World::entities(Array<u32> &out_entities) const
{
    EntityManager *manager = entity_manager();
    if (!manager)
        return;
    manager->entities_of_owner(const_cast<World *>(this), out_entities);
    for (Level *level : m_levels)
        manager->entities_of_owner(level, out_entities);
}

namespace world_detail {

// The render data component's properties, read for the shading-environment fill.
class RenderDataProperties final : public ShadingPropertySource {
public:
    // Keeps only a pointer, so the component must outlive this object; the one use below builds it
    // on the stack for a single call.
    explicit RenderDataProperties(RenderDataComponent &component) : m_component(&component) {}
    PropertyValue property(u32 instance, u32 key, Allocator &scratch) override
    {
        return m_component->get_property(instance, key, scratch);
    }

private:
    RenderDataComponent *m_component;
};

} // namespace world_detail

// Narrows the render data in three steps: the instances with the shading-environment tag, then
// those whose entity belongs to this world or its levels, then the row of each. The block gets all
// the rows in one call.
void World::apply_shading_environment_mappings(ShaderVariableBlock &block)
{
    auto *render_data = static_cast<RenderDataComponent *>(m_component_managers[RENDER_DATA_COMPONENT]);
    if (!render_data || !m_resource_manager)
        return;
    TempAllocator scratch;
    Array<EntityValuePair> tagged(scratch);
    render_data->instances_with_tag(SHADING_ENVIRONMENT_RENDER_DATA, tagged);
    Array<u32> rows(scratch);
    for (const EntityValuePair &pair : tagged) {
        // The tag search is not limited by owner, so entities that belong elsewhere are dropped
        // here.
        if (!owns_entity(pair.entity))
            continue;
        // Row 0 stands for no instance, so such a pair is left out.
        const u32 instance = render_data->lookup(pair.entity, pair.value);
        if (instance != 0)
            rows.push_back(instance);
    }
    // With nothing to apply the block keeps the values it came with.
    if (rows.empty())
        return;
    wd::RenderDataProperties properties(*render_data);
    block.apply_environment_mappings(*m_resource_manager, properties, rows.data(), rows.size());
}

// An owner is an untyped address, compared first with this world and then with each of its levels.
// A missing entity manager or an entity without an owner counts as not owned.
bool World::owns_entity(u32 entity) const
{
    EntityManager *manager = entity_manager();
    void *owner = manager ? manager->owner(entity) : nullptr;
    if (!owner)
        return false;
    if (owner == this)
        return true;
    for (Level *level : m_levels)
        if (owner == level)
            return true;
    return false;
}

// For managers made outside the world: the spawner learns of them, but no slot is filled, so the
// world does not free them.
void World::register_component_manager(ComponentManager *manager)
{
    if (manager && m_entity_spawner)
        m_entity_spawner->add_component_manager(manager);
}

// The counterpart for such managers. After the destructor has destroyed the spawner it does
// nothing, so a manager that is taken out late needs no check of its own.
void World::unregister_component_manager(ComponentManager *manager)
{
    if (manager && m_entity_spawner)
        m_entity_spawner->remove_component_manager(manager);
}

// The destructor raises the flag as its first act, so a spawn asked for by a callback during
// destruction is refused with an error. Callers have to test the result before they create
// anything.
bool World::accepts_spawn(const char *kind, IdString64 name) const
{
    if (!m_being_destroyed)
        return true;
    // A null kind is printed as an empty string, because %s must not be given a null pointer.
    log_error(wd::CATEGORY, format_message("Cannot spawn %s `%s`: the world is being destroyed", kind ? kind : "",
                                           format_id64(name)));
    return false;
}

} // namespace ironfern
