// A Level: one loaded "level" resource placed in a World at a pose. It owns what it spawns from the resource (units,
// the level unit and volume units, trigger actors in the world's physics world, particle effects, nested levels), a
// running instance of the level's flow, its script data, and the ids the content takes (a nested level's id and a
// unit's id are their record's id XOR the level's). The world makes it (World::load_level), loads it once, and destroys
// it (World::destroy_level or the world's destructor); everything it allocates comes from the world's "world"
// allocator. The resource must stay loaded while the level lives. Main thread only. Content problems are logged under
// "Level" and loading goes on: a nested level whose resource is missing, or that would nest deeper than 64 or inside
// itself, is skipped with an error; a light or camera override naming what its unit lacks is skipped with a warning
// naming the level; indices from scripts, flow and plug-ins answer null, -1 or no point when out of range. Trigger
// actors report the bodies entering and leaving them to the level's flow through the world's physics-event dispatch.
#pragma once

#include "entity/entity_component_registry.h"
#include "flow/flow_callback_context.h"
#include "flow/flow_instance.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/math_types.h"
#include "foundation/property_blob.h"
#include "physics/navigation_mesh.h"
#include "scene/unit_handle.h"
#include "world/level_resource.h"

namespace ironfern {

struct Actor;
class Allocator;
class Storyteller;
class Unit;
class World;

// Object-set names (IdString32) a load selects or ignores.
using LevelObjectSets = HashSet<u32>;
// Entity id -> where the entity went.
using LevelEntityIds = HashMap<u64, ComponentInstanceRef, U64KeyHash>;

// An item with list `sets` is spawned when no selection was given, it is in no set, one of its sets is selected, or
// every one of its sets is ignored. ignored may be null (nothing ignored).
bool passes_object_set_filter(const LevelObjectSetList &sets, const LevelObjectSets *selected,
                              const LevelObjectSets *ignored);

// The world pose of a placed record: rotation (scaled 2 / |q|^2) with its rows scaled by scale, position as the
// translation, times parent.
Matrix4x4 level_record_pose(const Vector3 &position, const Quaternion &rotation, const Vector3 &scale,
                            const Matrix4x4 &parent);

class Level {
public:
    static constexpr u32 LIVE_TAG = 0xa0db49bau;
    // particle_effects entries that are not running effects.
    static constexpr u32 EFFECT_NOT_RUNNING = 0xfffffffeu;
    static constexpr u32 EFFECT_FILTERED = 0xffffffffu;
    static constexpr u32 NO_ID = 0xffffffffu;
    // Deeper nesting is refused: content nesting a level inside itself would otherwise never end.
    static constexpr u32 MAX_NESTING_DEPTH = 64;
    // Flow value types (IdString32) the level hands its flow.
    static constexpr u32 UNIT_VALUE_TYPE = 0xe0a48d0bu;
    static constexpr u32 ENTITY_VALUE_TYPE = 0x9831ca89u;
    static constexpr u32 TRIGGER_ACTOR_VALUE_TYPE = 0x68363fecu;
    static constexpr u32 LEVEL_LOADED_EVENT = 0xd45348e4u;
    static constexpr u32 LEVEL_SHUTDOWN_EVENT = 0xeaf4df87u;
    static constexpr u32 LEVEL_UPDATE_EVENT = 0xaa8126c1u;
    // Material resources the level unit and the volume units spawn with.
    static constexpr u64 LEVEL_UNIT_MATERIAL = 0xdc1d6597390eb41bull;
    static constexpr u64 VOLUME_UNIT_MATERIAL = 0xa891ecc6d801b85eull;

    // Builds the level and, recursively, its nested levels (parent: the level nesting this one, null at the top).
    // resource is a loaded level block; source gives the flow context's owner and world.
    Level(Allocator &allocator, const void *resource, const FlowCallbackContext &source, World &world,
          const Matrix4x4 &pose, u64 id, const Level *parent = nullptr);
    ~Level();
    // Everything the destructor does but releasing the flow context and data: what the level spawned goes while a
    // flow that is running on the level may still read its data. The destructor later does only the rest.
    void retire();
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;

    // Spawns the nested levels' content (children first), then this level's. With no selection (null) everything
    // is spawned; with one, ignored must be given too (it may be empty).
    void load(const LevelObjectSets *selected, const LevelObjectSets *ignored);
    // Unit records [first, end), filtered; unit_spawned fires for them at the end.
    void spawn_units(u32 first, u32 end, const LevelObjectSets *selected, const LevelObjectSets *ignored);
    // The background units (the last background_unit_count records). Each call spawns them again.
    void spawn_background_units(const LevelObjectSets *selected, const LevelObjectSets *ignored);
    // Starts every effect that may run, is not running and is marked to start on load.
    void spawn_particle_effects();
    // Indices of unit records with no spawned unit (the scatter system's exclusion set).
    void collect_unspawned_unit_indices(HashSet<u32> &out) const;

    // --- Queries and controls (level_queries.cpp) ---------------------------------------------------------------
    // Null for an index past the table, a unit not spawned or one since destroyed.
    Unit *unit_by_index(u32 i) const;
    // -1 for null, a destroyed unit or a unit of another level.
    i32 unit_index(const Unit *unit) const;
    Unit *level_unit() const;
    void trigger_flow_event(u32 event_id);
    const void *flow_variable(u32 name, u32 type);
    void set_node_variable(u32 node, u32 type, const void *value);
    // code: node index in the low 16 bits, event number in the high 16 bits.
    void node_event(u32 code);
    void trigger_level_loaded();
    void trigger_level_shutdown();
    void trigger_level_update();
    // With volume-space z running from bounds_min.z to bounds_max.z (NaN compares as outside).
    static bool is_point_in_volume(const LevelVolumeRecord &volume, const Vector3 &point, const Level &level);
    // False (point and seed untouched) for a volume without triangles or with a triangle naming a point it lacks.
    static bool random_point_inside_volume(const LevelVolumeRecord &volume, const Matrix4x4 &level_pose, u32 &seed,
                                           Vector3 &out_point);
    // Plays a story with the level's units and entities that resolve; -1 without a storyteller.
    i32 play_story(Storyteller *storyteller, const u8 *story);
    // Story k of the table on the world's storyteller; -1 without a table, past its end or without a storyteller.
    i32 play_story_at(u32 k);
    const u8 *find_story(u32 name) const { return LevelResource::find_story(m_resource, name); }
    LevelSpline spline(u32 name) const { return LevelResource::spline(m_resource, name); }
    LevelSpline spline_by_index(u32 i) const { return LevelResource::spline_by_index(m_resource, i); }
    u32 num_splines() const { return LevelResource::num_splines(m_resource); }
    // Operation 0 starts, 1 destroys, 2 stops spawning; answers the entry before the call, or -1 (as u32) for an
    // index past the table.
    u32 control_particle_effect(u32 i, u32 operation);
    void set_sound_scape_item_state(u32 item, u32 state);

    // --- Fields -------------------------------------------------------------------------------------------------
    u32 tag = LIVE_TAG;
    // Set once retire has run.
    bool retired = false;
    Allocator &allocator() const { return *m_allocator; }
    const void *resource() const { return m_resource; }
    World &world() const { return *m_world; }
    const Matrix4x4 &pose() const { return m_pose; }
    const Matrix4x4 &inverse_pose() const { return m_inverse_pose; }
    PropertyBlob &script_data() { return m_script_data; }
    // Placed with the level's pose over the resource's navigation data; empty when the level has none or its data
    // was refused (logged with the level's name).
    NavigationMesh &navigation_mesh() { return m_navigation_mesh; }
    const NavigationMesh &navigation_mesh() const { return m_navigation_mesh; }
    u32 unit_count() const { return m_unit_handles.size(); }
    UnitHandle unit_handle(u32 i) const { return i < m_unit_handles.size() ? m_unit_handles[i] : NO_UNIT_HANDLE; }
    u32 volume_unit_count() const { return m_volume_units.size(); }
    UnitHandle volume_unit_handle(u32 i) const { return m_volume_units[i]; }
    UnitHandle level_unit_handle() const { return m_level_unit; }
    u32 particle_effect_count() const { return m_particle_effects.size(); }
    u32 particle_effect(u32 i) const { return m_particle_effects[i]; }
    u32 nested_level_count() const { return m_nested_levels.size(); }
    Level *nested_level(u32 i) const { return m_nested_levels[i]; }
    u64 id() const { return m_id; }
    // Unique among the levels of the process's life (never 0), so that a flow can tell whether the level that
    // spawned its unit still lives even when a new level takes the old one's memory.
    u32 serial() const { return m_serial; }
    u32 scatter_id() const { return m_scatter_id; }
    u32 sound_scape_id() const { return m_sound_scape_id; }
    u32 trigger_actor_count() const { return m_trigger_actors.size(); }
    Actor *trigger_actor(u32 i) const { return m_trigger_actors[i]; }
    LevelEntityIds &entity_ids() { return m_entity_ids; }
    FlowCallbackContext &flow_context() { return m_flow_context; }
    u32 flow_data_size() const { return m_flow_data.size(); }
    // The level's flow as a value for one call; never stored.
    FlowInstance flow_instance();

private:
    void build_nested_levels();
    void spawn_level_unit(const LevelObjectSets *selected);
    void spawn_volume_units(const LevelObjectSets *selected);
    void spawn_triggers(const LevelObjectSets *selected, const LevelObjectSets *ignored);
    void start_particle_effect(u32 i);
    void spawn_entities();
    // The resource's sound-scape sources as one group of the world's scape, those the object sets filter out off;
    // a block that does not hold what it counts adds nothing (logged with the level's name).
    void add_sound_scape_group(const LevelObjectSets *selected, const LevelObjectSets *ignored);
    // The spawner's callback: roots are placed by the level's pose, entities bound to flow nodes are handed over.
    static void on_entities_spawned(const Entity *entities, u32 count, const u32 *parents, void *context);
    void adopt_unit(Unit &unit);
    // The overrides of the units spawned[first .. end) that were spawned; a light or camera the unit lacks is
    // logged with the level's name and skipped.
    void apply_light_overrides(u32 first, u32 end, Unit *const *spawned);
    void apply_camera_overrides(u32 first, u32 end, Unit *const *spawned);
    // The level resource's name for messages (a format_message text: use it at once).
    const char *name_text() const;
    void destroy_unit_if_live(UnitHandle handle);

    Allocator *m_allocator;
    // The level nesting this one (null at the top): nesting is checked against the chain above.
    const Level *m_parent;
    const void *m_resource;
    World *m_world;
    Matrix4x4 m_pose;
    Matrix4x4 m_inverse_pose;
    PropertyBlob m_script_data;
    NavigationMesh m_navigation_mesh;
    // In creation order; none without a physics world.
    Array<Actor *> m_trigger_actors;
    Array<u8> m_flow_data;
    FlowCallbackContext m_flow_context;
    Array<UnitHandle> m_unit_handles;
    HashMap<u64, u32, U64KeyHash> m_unit_indices;
    UnitHandle m_level_unit = NO_UNIT_HANDLE;
    Array<UnitHandle> m_volume_units;
    Array<u32> m_particle_effects;
    Array<Level *> m_nested_levels;
    u64 m_id;
    u32 m_serial;
    LevelEntityIds m_entity_ids;
    u32 m_scatter_id = NO_ID;
    u32 m_sound_scape_id = NO_ID;
};

} // namespace ironfern
