// A World: one simulated scene, owning its units, its levels and one instance of every per-world system (physics,
// sound, particles, GUI, scatter, terrain decoration, vector fields, flow input, animation, debug lines, the entity
// spawner and its component managers). The Application makes it (from its own allocator, after the render side's
// proxy) and destroys it; everything the world owns comes from its locked "world" proxy, units from "units" over it,
// and both are back at zero when the destructor ends (anything left is logged as a leak, category "World").
// Construction and destruction run fixed orders of steps; a system is nulled as it goes, so later steps skip it.
// Once destruction has begun no unit or entity may be spawned into the world (refused with an error).
// Main thread only, apart from jobs of the world's systems, which may allocate from the two locked proxies.
//   World *world = allocator.make_new<World>(resources, jobs, proxy, app, physics, sound, input, lua, config, ...);
#pragma once

#include "animation/animation_player.h"
#include "flow/flow_callback_context.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/job_decl.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/rendered_world.h"
#include "world/scene_graph_update_jobs.h"
#include "world/world_config.h"
#include "world/world_flow_events.h"
#include "world/world_wind.h"

#include <atomic>

struct lua_State;

namespace ironfern {

class AnimationBlenderSystem;
class AnimationStateMachineSet;
class SceneGraph;
class UnitResource;
class AnimationBlender;
struct OrientationOverride;
class AnimationStateMachine;
class Application;
class BakedLighting;
class ComponentManager;
class EntityComponentRegistry;
class EntitySpawner;
class FlowInputListeners;
class GuiWorld;
class InputManager;
class Level;
class NavigationMesh;
class LineObjectManager;
class LuaEnvironment;
class ParticleWorld;
class PhysicsSdk;
class PhysicsWorld;
class PropertyBlob;
class RenderWorldProxy;
class ResourceManager;
class ScatterSystem;
class ShadingEnvironment;
class ShaderVariableBlock;
class SimpleAnimationPlayer;
class SonellaSystem;
class SonellaWorldInterface;
class Storyteller;
class TerrainDecoration;
class Unit;
class VectorFieldSystem;
class Viewport;
class ViewportTemplate;
class WorldUnitLookup;
struct AnimationClipCallback;
struct LineObject;
struct NavigationMeshData;
struct PhysicsFlowCallbackRecord;
struct UpdateScratch;

using WorldUpdateCallback = void (*)(World *world, f32 dt);

// How the world's frame reaches flow graphs. Each action defaults to the flow runtime's own call; a test or tool may
// replace them to observe what fires.
struct WorldFlowActions {
    // A queued flow event fires: FlowInstance::node_event (instance, node reference).
    FlowNodeEventAction node_event;
    // An animation event reaches a live unit: Unit::flow_event.
    void (*unit_event)(void *user, Unit &unit, u32 event_id);
    // A physics event reaches a unit or a level, with the slot's packed node reference.
    void (*unit_physics_event)(void *user, Unit &unit, u32 slot, const PhysicsFlowCallbackRecord &record);
    void (*level_physics_event)(void *user, Level &level, u32 slot, const PhysicsFlowCallbackRecord &record);
    void *user;
};
WorldFlowActions default_world_flow_actions();

// Called as each part of a world is made (made true) and taken down (made false), with the part's name, and as
// each component manager is registered with the spawner ("register <component>", made true).
using WorldTraceFunction = void (*)(void *user, const char *part, bool made);
// One hook for every world of the process (null: none). Main thread.
void set_world_trace(WorldTraceFunction function, void *user);

class World final : public RenderedWorld {
public:
    // The component-manager slots, in the order of the world's field list.
    enum ComponentSlot : u32 {
        TRANSFORM_COMPONENT,
        MESH_COMPONENT,
        ACTOR_COMPONENT,
        SCENE_GRAPH_COMPONENT,
        ANIMATION_BLENDER_COMPONENT,
        ANIMATION_STATE_MACHINE_COMPONENT,
        TAG_COMPONENT,
        RENDER_DATA_COMPONENT,
        SCRIPT_COMPONENT,
        UNIT_COMPONENT,
        FLOW_COMPONENT,
        COMPONENT_SLOT_COUNT,
    };

    // The line-object managers: (flag, value, shader id).
    enum LineManagerSlot : u32 { DEFAULT_LINES, SECOND_LINES, OVERLAY_LINES, LINE_MANAGER_COUNT };
    static constexpr u32 SECOND_LINE_SHADER = 0xd3cf8802u;

    // debug_name_components and data_components are the application's, registered with the world's spawner first;
    // spawn_context is the application's entity-subsystem object, handed to the spawner. Any pointer but the
    // allocating ones may be null: that part is then absent.
    World(ResourceManager *resource_manager, JobManager &job_manager, RenderWorldProxy &render_world,
          Application *application, PhysicsSdk *physics_sdk, SonellaSystem *sound_system, InputManager *input_manager,
          LuaEnvironment *lua_environment, const WorldConfig &config, ComponentManager *debug_name_components,
          ComponentManager *data_components, EntityComponentRegistry *spawn_context);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // --- Small operations -------------------------------------------------------------------------------------
    bool is_render_enabled() const override;
    // The first thing of a world update: delta_time = dt and the world time advances by it.
    void advance_time(f32 dt)
    {
        m_delta_time = dt;
        m_time += dt;
    }
    // render_delta_time = time - time_at_last_render; time_at_last_render += render_delta_time; answers the latter.
    f32 take_time_since_render();
    // What Application.render_world keeps of the world's last render: the camera's world pose and the application's
    // time since launch, which main_world compares.
    void set_last_render(const Matrix4x4 &camera_pose, f64 time_since_launch)
    {
        m_camera_pose = camera_pose;
        m_last_render_clock = time_since_launch;
    }
    // Stores a Lua registry reference (-2: none), releasing the one held before.
    void set_flow_callback_object(i32 reference);
    // Appends unless present.
    void add_update_callback(WorldUpdateCallback callback);
    // Erases it keeping the others' order; an unknown callback changes nothing.
    void remove_update_callback(WorldUpdateCallback callback);
    // A viewport from the template, registered with the render world and listed; the world frees it.
    Viewport *create_viewport(const ViewportTemplate &viewport_template);
    // Its render side is destroyed, its script data released and it is freed. Viewports and shading environments of
    // another world (or none) are ignored with a warning.
    void destroy_viewport(Viewport *viewport);
    // An environment bound to the "shading_environment" resource of that name (the type's fallback when missing),
    // registered with the render world and listed; the world frees it.
    ShadingEnvironment *create_shading_environment(u64 resource_name);
    // Rebinds the environment to the resource of that name; 0 changes nothing.
    void set_shading_environment(ShadingEnvironment *environment, u64 resource_name);
    // Its render side and materials' are destroyed, then it is freed.
    void destroy_shading_environment(ShadingEnvironment *environment);
    // Appends the live entities owned by the world, then those of each level in level order.
    void entities(Array<u32> &out_entities) const;
    bool owns_entity(u32 entity) const;
    void register_component_manager(ComponentManager *manager);
    void unregister_component_manager(ComponentManager *manager);
    // False, with an error naming what was to be spawned, once destruction has begun; spawn paths ask first.
    bool accepts_spawn(const char *kind, IdString64 name) const;

    // --- Units (world_units.cpp) --------------------------------------------------------------------------------
    // A unit of the "unit" resource name at pose, on every list it needs; the spawned notice when fire_events is
    // set. No loaded resource (or a world being destroyed): an error naming it, and null.
    Unit *spawn_unit(IdString64 resource_name, IdString64 material_name, const Matrix4x4 &pose, u32 override_count,
                     const OrientationOverride *overrides, bool fire_events, IdString64 unit_name);
    Unit *spawn_unit_at_pose(IdString64 resource_name, const Matrix4x4 &pose);
    Unit *spawn_unit_from_resource(const UnitResource *resource, IdString64 material_name, const Matrix4x4 &pose,
                                   u32 override_count, const OrientationOverride *overrides, bool fire_events,
                                   IdString64 unit_name);
    // The first entity of the "entity" resource, owned by the world (0 when it cannot be spawned, with an error).
    void spawn_entity(u32 &out_entity, IdString64 resource_name, const Matrix4x4 &pose);
    // Takes a live unit out of every list and destroys it; a unit already being destroyed is left to that. The cost
    // does not depend on how many units the world holds.
    void destroy_unit(Unit *unit);
    // The scatter system's pool: parked units keep their memory and stay in the lookup until destroyed.
    void remove_pooled_unit(Unit *unit);
    void add_pooled_unit(Unit *unit, const Matrix4x4 &pose);
    void destroy_pooled_unit(Unit *unit);
    // child_node of child follows parent_node of parent. Refused with an error when parent is child or one of its
    // descendants, or a node index is past its graph.
    bool link_unit(Unit *child, u32 child_node, Unit *parent, u32 parent_node);
    // Leaves the parent at the current world pose.
    void unlink_unit(Unit *unit);
    // Keeps the unit moving for frames more frames and puts it on the animated list. Any thread.
    void queue_unit_update(Unit *unit, u32 frames);
    // Puts the unit on the list whose physics is rebuilt after the scene step. Any thread.
    void queue_physics_rebuild(Unit *unit);
    // The update lists, by Unit::UpdateList.
    u32 update_list_size(u32 list) const;
    Unit *update_list_unit(u32 list, u32 i) const;
    AnimationBlender *create_animation_blender(SceneGraph &scene_graph, const void *bones, Unit *unit);
    void destroy_animation_blender(AnimationBlender *blender);
    AnimationStateMachine *create_state_machine(const void *state_machine, AnimationBlender *blender, Unit *unit);
    void destroy_state_machine(AnimationStateMachine *machine);
    ResourceManager *resource_manager() const { return m_resource_manager; }

    // --- Levels (world_levels.cpp) ------------------------------------------------------------------------------
    // A level of a loaded "level" resource at pose, built, appended to the levels and loaded with everything in it
    // (or only what the object-set selection picks: with a selection, ignored names the sets whose items stay).
    // Null (with an error) without a resource or once destruction has begun.
    Level *load_level(const void *level_resource, const Matrix4x4 &pose, u64 level_id);
    Level *load_level_with_object_sets(const void *level_resource, const Matrix4x4 &pose, u64 level_id,
                                       const HashSet<u32> *object_sets, const HashSet<u32> *ignored_object_sets);
    // Stops the level's stories, drops its and its nested levels' queued flow events, destroys it and what it
    // spawned. A level of another world (or null) is ignored with a warning.
    void destroy_level(Level *level);
    bool has_level_resource(const void *level_resource) const;
    // The world's own storyteller, made with the world (create_storyteller) and destroyed with it. A test or tool
    // may lend another for levels to play on; lending null gives the world's own back. A lent one is not owned.
    void create_storyteller();
    void destroy_storyteller();
    void set_storyteller(Storyteller *storyteller) { m_storyteller = storyteller ? storyteller : m_own_storyteller; }

    // --- The frame (world_update.cpp) ---------------------------------------------------------------------------
    // update_animations, every update callback in order, update_scene. The clip callback runs once the clips are
    // sampled and no job of the world runs. Whatever these steps call out to (that callback, update callbacks,
    // flows, scripts) must not update the world again nor destroy it: a nested update is refused with an error,
    // and the owner asks updating() before destroying a world.
    void update(f32 dt, f32 frame_dt);
    void update_animations(f32 dt, f32 frame_dt, const AnimationClipCallback *clip_callback = nullptr);
    void update_scene(f32 dt, f32 frame_dt);
    // True from the start to the end of update, update_animations or update_scene.
    bool updating() const { return m_update_depth != 0; }
    // One unit's world transforms at once, its changed nodes written into the frame's last reflection list.
    void update_unit(Unit *unit);
    // Puts the unit on the physics list (a wake event named one of its actors). Any thread.
    void queue_physics_unit(Unit *unit);
    // The scene step's parts, in their order; public so that each can be checked on its own.
    void update_components();
    void classify_linked_units(UpdateScratch &scratch);
    void run_scene_graph_jobs(UpdateScratch &scratch);
    void rebuild_queued_physics();
    void step_physics(f32 dt, UpdateScratch &scratch);
    void reflect_units(const UpdateScratch &scratch);
    void prune_update_lists();
    // The number of ancestors.
    static u32 link_depth(const Unit &unit);

    // --- Flow events (world_flow_events.cpp) --------------------------------------------------------------------
    // After delay seconds of world time (0, negative or NaN: at the next flush) the node's event fires, unless the
    // unit whose flow queued it has gone.
    void queue_flow_event(f32 delay, const FlowInstance &instance, u32 node);
    void update_flow_timers() { m_flow_events.update_timers(m_time); }
    void flush_immediate_flow_events() { m_flow_events.flush_immediate(); }
    // Also unlinks the flow components' flows hung under the unit's flow, as unlink_component_flows does.
    void remove_unit_flow_events(Unit *unit);
    // The flows of flow components hung under a flow whose data lies in [begin, begin + size) lose that link, so
    // their output ports and input refreshes do nothing once that flow's owner is going.
    void unlink_component_flows(const u8 *begin, u64 size);
    // True when a timed event went. Nested levels are the level's to pass on (destroy_level does).
    bool remove_level_flow_events(const Level *level) { return m_flow_events.remove_level(level); }
    void remove_flow_data_events(const u8 *begin, const u8 *end) { m_flow_events.remove_data(begin, end); }
    // Held around every run of a unit's or a level's flow. A unit or level destroyed meanwhile (by a script its flow
    // called) leaves play at once, but its object, flow data and context stay until the outermost run returns, since
    // the nodes still running read them.
    class FlowRunScope {
    public:
        explicit FlowRunScope(World &world) : m_world(world) { ++world.m_flow_run_depth; }
        ~FlowRunScope()
        {
            if (--m_world.m_flow_run_depth == 0 &&
                (!m_world.m_retired_units.empty() || !m_world.m_retired_levels.empty()))
                m_world.free_retired();
        }
        FlowRunScope(const FlowRunScope &) = delete;
        FlowRunScope &operator=(const FlowRunScope &) = delete;

    private:
        World &m_world;
    };
    u32 retired_unit_count() const { return m_retired_units.size(); }
    u32 retired_level_count() const { return m_retired_levels.size(); }
    // Frees a level the world no longer lists (a destroyed level, or a nested level of one), or retires it while a
    // flow runs.
    void free_level(Level *level);
    const WorldFlowEvents &flow_events() const { return m_flow_events; }
    void set_flow_actions(const WorldFlowActions &actions);
    const WorldFlowActions &flow_actions() const { return m_flow_actions; }

    // --- Event bridges (world_event_bridges.cpp) ----------------------------------------------------------------
    // Each walks a buffer of records {u32 payload size, u32 tag, payload} in order, skipping unknown tags and
    // stopping at a record that runs past the buffer or is shorter than the fields it must hold; each buffer is
    // empty afterwards. Events reach units and levels through the flow actions.
    void dispatch_state_machine_events();
    void dispatch_physics_events(PhysicsWorld &physics_world);
    void process_particle_requests(const u8 *requests, u32 size);

    // --- Debug lines (world_debug_lines.cpp) --------------------------------------------------------------------
    // A line object of the second manager (flag true) or of the default one, recorded as the world's.
    LineObject *create_line_object(bool flag);
    // A line object this world did not make is ignored with a warning.
    void destroy_line_object(LineObject *line_object);
    void dispatch_line_object(LineObject *line_object);
    void clear_permanent_lines();
    // The scene step's part: with rendering on, posts frame_lines, permanent_lines and overlay_frame_lines and
    // empties the two frame objects; with rendering off the lines stay and nothing is posted.
    void update_debug_lines();

    // --- Merged navigation meshes (world_navigation.cpp) ---------------------------------------------------------
    // The meshes' data joined under their transforms (borders of different meshes closer than tolerance linked) into
    // a new mesh at the identity pose, owned by the world; null (with an error) when the merge is too large.
    NavigationMesh *merge_navigation_meshes(u32 count, const NavigationMeshData *const data[],
                                            const Matrix4x4 transforms[], f32 tolerance);
    // Frees a mesh merge_navigation_meshes made, keeping the others in order; any other mesh is ignored.
    void destroy_navigation_mesh(NavigationMesh *mesh);
    const Array<NavigationMesh *> &navigation_meshes() const { return m_navigation_meshes; }

    // --- Accessors ----------------------------------------------------------------------------------------------
    const WorldConfig &config() const { return m_config; }
    f32 delta_time() const { return m_delta_time; }
    f32 time() const { return m_time; }
    f32 render_delta_time() const override { return m_render_delta_time; }
    f32 time_at_last_render() const override { return m_time_at_last_render; }
    // The render data tagged "shading_environment" of the world's entities and its levels', through their mappings.
    void apply_shading_environment_mappings(ShaderVariableBlock &block) override;
    // The application's time since launch at the last Application.render_world of this world, 0 before the first.
    f64 last_render_clock() const { return m_last_render_clock; }
    f32 scene_delta_time() const { return m_scene_delta_time; }
    u32 frame() const { return m_frame; }
    // The live units in spawn order. Destruction leaves holes that the first read afterwards closes, so tearing
    // down many units costs one pass however many go; while the world itself is destroyed entries read null.
    u32 unit_count() const
    {
        compact_units();
        return m_units.size();
    }
    Unit *unit(u32 i) const
    {
        compact_units();
        return m_units[i];
    }
    u32 level_count() const { return m_levels.size(); }
    Level *level(u32 i) const { return m_levels[i]; }
    // The level candidate points at when it is one of this world's levels, nested ones included; else null. Any
    // pointer may be asked about (scripts hand over any value): it is compared, never read.
    Level *find_level(const void *candidate) const;
    // Grows whenever a level of any world leaves its world's list, so a level found once may be taken as found
    // again while the count stands (a freed level's address may come back as another level's). Any thread.
    static u64 levels_removed() { return s_levels_removed.load(std::memory_order_relaxed); }
    // Stamps of the render objects (meshes, materials, cameras, lights) of the world's listed units. The first
    // changes whenever one leaves (its unit leaves the list, or a unit replaces a material), the second whenever one
    // leaves or comes. Both are drawn from one process-wide sequence, so a stamp names one state of one world: an
    // object found among them may be taken as found while the first stands (a freed object's address may come back
    // as another's), and one not found as missing while the second stands. Main thread.
    u64 render_objects_removed() const { return m_render_objects_removed; }
    u64 render_objects_changed() const { return m_render_objects_changed; }
    void note_render_objects_added() { m_render_objects_changed = next_render_stamp(); }
    void note_render_objects_removed() { m_render_objects_removed = m_render_objects_changed = next_render_stamp(); }
    PhysicsWorld *physics_world() const { return m_physics_world; }
    ScatterSystem *scatter_system() const { return m_scatter_system; }
    Storyteller *storyteller() const { return m_storyteller; }
    SonellaWorldInterface *sound_world() const { return m_sound_world; }
    VectorFieldSystem *vector_fields() const { return m_vector_fields; }
    ParticleWorld *particle_world() const { return m_particle_world; }
    GuiWorld *gui_world() const { return m_gui_world; }
    SimpleAnimationPlayer *simple_animation_player() const { return m_simple_animation_player; }
    AnimationStateMachineSet *animation_state_machines() const { return m_animation_state_machines; }
    FlowInputListeners *flow_input_listeners() const { return m_flow_input_listeners; }
    // The devices flow input nodes read (null without input).
    InputManager *input_manager() const { return m_input_manager; }
    Matrix4x4 *camera_pose() { return &m_camera_pose; }
    // What debug tools and plug-ins set as the debug camera's pose; the identity until then.
    Matrix4x4 *debug_camera_pose() { return &m_debug_camera_pose; }
    EntitySpawner *entity_spawner() const { return m_entity_spawner; }
    WorldUnitLookup *unit_lookup() const { return m_unit_lookup; }
    ComponentManager *component_manager(ComponentSlot slot) const { return m_component_managers[slot]; }
    LineObjectManager *line_manager(LineManagerSlot slot) const { return m_line_managers[slot]; }
    LineObject *frame_lines() const { return m_frame_lines; }
    LineObject *permanent_lines() const { return m_permanent_lines; }
    LineObject *overlay_frame_lines() const { return m_overlay_frame_lines; }
    u32 update_callback_count() const { return m_update_callbacks.size(); }
    WorldUpdateCallback update_callback(u32 i) const { return m_update_callbacks[i]; }
    PropertyBlob &script_data() { return *m_script_data; }
    i32 flow_callback_object() const { return m_flow_callback_object; }
    // The environment scripts of this world run in; null without one.
    LuaEnvironment *lua_environment() const { return m_lua_environment; }
    FlowCallbackContext &flow_context() { return m_flow_context; }
    RenderWorldProxy &render_world() override { return *m_render_world; }
    ProxyAllocator &allocator() { return m_allocator; }
    ProxyAllocator &unit_allocator() { return m_unit_allocator; }
    bool being_destroyed() const { return m_being_destroyed; }
    BakedLighting *baked_lighting() const { return m_baked_lighting; }
    TerrainDecoration *terrain_decoration() const { return m_terrain_decoration; }

private:
    // The bodies of the frame's two steps; the public calls guard them against nesting.
    void animation_step(f32 dt, const AnimationClipCallback *clip_callback);
    void scene_step(f32 dt, f32 frame_dt);
    // True, with an error naming the call, when the world is already in one of its updates.
    bool refuses_nested_update(const char *call) const;
    void trace(const char *part, bool made) const;
    void register_with_spawner(ComponentManager *manager, const char *trace_name);
    template <class T> void destroy_system(T *&system, const char *trace_name);
    void destroy_component_manager(ComponentSlot slot, const char *trace_name);
    LineObjectManager *line_object_owner(const LineObject *line_object, const char *operation) const;
    void report_leaks() const;
    // Units (world_units.cpp).
    Array<Unit *> &update_list(u32 list);
    void append_to_update_list(u32 list, Unit *unit);
    void remove_from_update_list(u32 list, Unit *unit);
    void remove_from_update_lists(Unit *unit);
    void append_to_units(Unit *unit);
    void erase_from_units(Unit *unit);
    // Closes the holes destructions left in the unit list, keeping the order.
    void compact_units() const;
    void free_unit(Unit *unit);
    void free_retired();
    bool is_own_unit(const Unit *unit, const char *operation) const;
    void destroy_all_units();
    // Removals and the list arrays' reallocation may not race with jobs reading list positions.
    void check_list_removal() const;
    void unlink_collected(Unit *unit);
    void walk_physics_events(PhysicsWorld &physics_world, const u8 *data, u32 size);
    // Levels (world_levels.cpp).
    void remove_level_tree_flow_events(const Level *level);
    void stop_level_tree_stories(const Level *level);
    void destroy_all_levels();

    ProxyAllocator m_allocator;
    ProxyAllocator m_unit_allocator;
    LuaEnvironment *m_lua_environment;
    // The state references are released in; checked to be alive first (a world may outlive its Lua state).
    lua_State *m_lua_state;
    i32 m_flow_callback_object = FlowCallbackContext::NO_LUA_REFERENCE;
    ResourceManager *m_resource_manager;
    JobManager *m_job_manager;
    RenderWorldProxy *m_render_world;
    SonellaWorldInterface *m_sound_world = nullptr;
    Storyteller *m_storyteller = nullptr;
    Storyteller *m_own_storyteller = nullptr;
    WorldConfig m_config;
    SceneGraphUpdateJobs m_scene_graph_jobs;
    CriticalSection m_update_lock;
    Array<Unit *> m_animated_units;
    u32 m_animated_cursor = 0;
    Array<Unit *> m_physics_units;
    u32 m_physics_cursor = 0;
    Array<Unit *> m_rescaled_units;
    Array<Unit *> m_linked_units;
    Array<Level *> m_levels;
    static std::atomic<u64> s_levels_removed;
    static u64 next_render_stamp() { return s_render_stamps.fetch_add(1, std::memory_order_relaxed) + 1; }
    static std::atomic<u64> s_render_stamps;
    u64 m_render_objects_removed = next_render_stamp();
    u64 m_render_objects_changed = m_render_objects_removed;
    // Spawn order, with null holes where units went since the last compaction; each unit knows its position.
    mutable Array<Unit *> m_units;
    mutable u32 m_unit_holes = 0;
    JobDecl m_reflection_job;
    Array<WorldUpdateCallback> m_update_callbacks;
    LineObjectManager *m_line_managers[LINE_MANAGER_COUNT] = {};
    LineObject *m_frame_lines = nullptr;
    LineObject *m_permanent_lines = nullptr;
    LineObject *m_overlay_frame_lines = nullptr;
    // Script-made line objects (their addresses) -> the manager that made them.
    HashMap<u64, LineObjectManager *, U64KeyHash> m_line_object_owners;
    AnimationPlayer m_animation_players;
    SimpleAnimationPlayer *m_simple_animation_player = nullptr;
    AnimationBlenderSystem *m_animation_blender = nullptr;
    AnimationStateMachineSet *m_animation_state_machines = nullptr;
    f32 m_delta_time = 0.0f;
    f32 m_time = 0.0f;
    f32 m_render_delta_time = 0.0f;
    f32 m_time_at_last_render = 0.0f;
    PhysicsSdk *m_physics_sdk;
    PhysicsWorld *m_physics_world = nullptr;
    u32 m_frame = 1;
    ParticleWorld *m_particle_world = nullptr;
    GuiWorld *m_gui_world = nullptr;
    BakedLighting *m_baked_lighting = nullptr;
    ScatterSystem *m_scatter_system = nullptr;
    TerrainDecoration *m_terrain_decoration = nullptr;
    VectorFieldSystem *m_vector_fields = nullptr;
    WorldWind m_wind{*this};
    Array<Viewport *> m_viewports;
    Array<ShadingEnvironment *> m_shading_environments;
    Array<NavigationMesh *> m_navigation_meshes;
    Matrix4x4 m_camera_pose;
    Matrix4x4 m_debug_camera_pose = Matrix4x4::identity();
    f64 m_last_render_clock = 0.0;
    PropertyBlob *m_script_data = nullptr;
    FlowInputListeners *m_flow_input_listeners = nullptr;
    FlowCallbackContext m_flow_context;
    InputManager *m_input_manager;
    f32 m_scene_delta_time = 0.0f;
    ComponentManager *m_component_managers[COMPONENT_SLOT_COUNT] = {};
    EntitySpawner *m_entity_spawner = nullptr;
    WorldUnitLookup *m_unit_lookup = nullptr;
    EntityComponentRegistry *m_spawn_context;
    SonellaSystem *m_sound_system;
    bool m_being_destroyed = false;
    WorldFlowEvents m_flow_events{m_allocator};
    WorldFlowActions m_flow_actions = default_world_flow_actions();
    // Set while jobs of the world's frame run.
    bool m_jobs_running = false;
    // How many of update, update_animations and update_scene are running (update holds the other two).
    u32 m_update_depth = 0;
    // Runs of unit and level flows under way, and the units and levels destroyed meanwhile whose memory waits for the
    // outermost to end.
    u32 m_flow_run_depth = 0;
    Array<Unit *> m_retired_units{m_allocator};
    Array<Level *> m_retired_levels{m_allocator};
};

} // namespace ironfern
