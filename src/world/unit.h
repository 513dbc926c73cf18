// A Unit: one instance of a unit resource placed in a World, with its own scene graph (the resource's template at
// the spawn pose), render objects (meshes, terrains, cameras, lights, LOD objects, registered with the world's render
// proxy), script data, flow data, a handle from the unit manager, and links to a parent and children. The world
// allocates, builds and destroys it from its "units" allocator; the unit owns its arrays and render objects, all on
// that allocator except the scene graph's node arrays. The resource must stay loaded while the unit lives. Main
// thread only. Content problems (a missing node or material, a refused pose) are logged and the unit goes on with a
// fallback; nothing here fails. Physics objects come from the world's physics world (none without one); animation
// comes with its subsystem.
#pragma once

#include "flow/flow_callback_context.h"
#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/property_blob.h"
#include "render/baked_lighting_unit.h"
#include "scene/scene_graph.h"
#include "scene/unit_handle.h"

#include <atomic>

namespace ironfern {

struct Actor;
class Allocator;
class Camera;
struct Clothing;
class Joint;
class Mover;
class Vehicle;
struct UnitPhysicsData;
struct JointTemplate;
class LODObject;
class Level;
class Light;
class MaterialManager;
class MaterialResource;
class MeshObject;
class ResourceManager;
class Terrain;
class UnitResource;
class World;
class AnimationBlender;
struct FlowInstance;
struct FlowResource;
class AnimationStateMachine;

// A node whose local pose replaces the resource's at spawn; stored in level resources, so the layout is fixed.
struct OrientationOverride {
    Vector3 position;
    u32 node; // IdString32 of the node's name
    Quaternion rotation;
    Vector3 scale;
    u32 padding;
};
static_assert(sizeof(OrientationOverride) == 48, "level resources store 48-byte override records");

// What a custom joint takes instead of its description's values; null: the description's.
struct JointOverrides {
    Actor *actors[2] = {nullptr, nullptr};
    const Vector3 *anchors[2] = {nullptr, nullptr};
    const Vector3 *global_anchor = nullptr;
    const Vector3 *global_axis = nullptr;
};

// A unit's oriented bounds: min and max in the frame of pose.
struct UnitBox {
    Matrix4x4 pose;
    Vector3 min;
    Vector3 max;
};

// A mesh of the unit; only owned ones (those made from the resource) are destroyed with it.
struct UnitMesh {
    MeshObject *mesh;
    bool owned;
};

// What a physics callback hands a unit's flow: its kind (IdString32) and the payload set as the node's variable.
struct PhysicsFlowCallbackRecord {
    u32 kind;
    const void *payload;
};

// The first bytes of a unit's flow data, which spawners fill so that the flow can call them back.
struct FlowSpawnCallbackContext {
    void *function;
    void *data;
    void *buffer;
    void *unit;
    i32 value;
};

class Unit final : public BakedLightingUnit {
public:
    static constexpr u32 LIVE_TAG = 0x19c562a3u;
    static constexpr u32 NOT_LISTED = 0xffffffffu;
    // The positions a unit keeps, one per world update list, in this order.
    enum UpdateList : u32 { ANIMATED_LIST, PHYSICS_LIST, LINKED_LIST, RESCALED_LIST, UPDATE_LIST_COUNT };

    // Event and value ids of the spawn notices (IdString32).
    static constexpr u32 UNIT_SPAWNED_EVENT = 0xc72f6848u;
    static constexpr u32 UNIT_UNSPAWNED_EVENT = 0xef55a45bu;
    static constexpr u32 UNIT_VALUE_TYPE = 0xe0a48d0bu;
    static constexpr u32 FLOW_CALLBACK_CONTEXT_SIZE = 36;
    // Physics callback kinds whose payload reaches a flow node.
    static constexpr u32 PHYSICS_FLOW_KINDS[4] = {0x76d70f80u, 0x7dc7cfbau, 0x96723fa7u, 0x9e1f9efdu};

    // Only the world builds units. material_resource may be null; overrides may be null when the count is 0.
    // flow_storage holds flow_data_bytes(resource) bytes, 16-aligned, for as long as the unit lives: the world puts
    // them behind the unit in the unit's own block, so that a unit with a flow costs one allocation, not two.
    Unit(ResourceManager *resource_manager, const UnitResource &resource, const void *material_resource,
         const FlowCallbackContext &world_flow_context, World &world, const Matrix4x4 &pose, u32 override_count,
         const OrientationOverride *overrides, IdString64 name, u8 *flow_storage);
    // The size of the private flow data of a unit of this resource: the defaults, with the sub-flows' data behind
    // them when the resource's flow has any.
    static u32 flow_data_bytes(const UnitResource &resource);
    // Grows whenever a unit of any world gives up its handle (it is retired, or parked in a pool): until it grows
    // again, a handle that resolved to a unit still does, and that unit's object arrays stand as they were. Main
    // thread.
    static u64 handles_freed() { return s_handles_freed; }
    ~Unit();
    // Everything the destructor does but releasing the flow context and data: the unit leaves play (unspawned
    // notice, handle, links, resources) while a flow that is running on it may still read its data. The destructor
    // later does only the rest.
    void retire();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    // Out of play, memory and render objects kept: no handle, tag 0, parent and children unlinked, no event.
    void pool_unspawn();
    // Back in play at pose with a new handle; every node dirty.
    void pool_respawn(const Matrix4x4 &pose);

    // Leaves the current parent's child chain and is pushed at the front of the new parent's; the same parent
    // changes nothing. Scene graphs are untouched (World::link_unit and unlink_unit do that).
    void set_parent(Unit *parent);
    // Every child in chain order.
    void collect_children(Array<Unit *> &out_children) const;
    // True when unit is this one or one of its ancestors.
    bool has_ancestor_or_self(const Unit *unit) const;
    void set_id(u64 id);
    // Counts as moving until the world's frame counter passes frame + frames.
    void set_moving(u32 frames);
    static IdString64 resource_name(const Unit *unit);
    void set_animation_merge_options(f32 max_start_time, f32 max_drift, f32 clock_fidelity);
    void enable_animation_state_machine();
    void disable_animation_state_machine();
    void set_animation_state_machine(IdString64 name);

    // Bit 0: the scene graph needs updating (own or an ancestor's); bit 1: an awake simulated dynamic actor (own or
    // an ancestor's).
    u32 needs_update() const;
    // A non-kinematic dynamic body among the actors.
    bool has_dynamic_actor() const;
    // The unit has a vehicle or its resource describes one.
    bool has_vehicle() const;

    // Physics objects (unit_physics.cpp). In a world without a physics world every operation does nothing and the
    // arrays stay empty. Objects the unit's data names but the unit lacks (an actor's node, a joint's actor, the
    // vehicle's chassis) are skipped with a "Unit" warning, leaving a null entry.
    void create_physics();
    // Releases and clears every object; a second call finds nothing to release.
    void destroy_physics();
    void enable_physics() { create_physics(); }
    void disable_physics() { destroy_physics(); }
    void rebuild_physics();
    // The actor of the index, made first when missing; a newly made simulated body takes the node's velocity times
    // velocity_factor (0: none). Null for an index past the actors or an actor that cannot be made.
    Actor *create_actor(u32 index, f32 velocity_factor);
    void destroy_actor(u32 index);
    void create_actors_by_name(const Array<IdString32> &dynamic_names, const Array<IdString32> &kinematic_names);
    void destroy_actors_by_name(const Array<IdString32> &first_names, const Array<IdString32> &second_names);
    // Resource actors first, then the physics data's (index past the resource's); NOT_FOUND when none.
    u32 find_actor_index(IdString32 name) const;
    u32 actor_count() const { return actors.size(); }
    // Only with exactly one vehicle description and no vehicle yet; null otherwise.
    Vehicle *create_vehicle();
    void destroy_vehicle();
    // A broken joint is made anew. Null for an index past the descriptions.
    Joint *create_joint(u32 index);
    // A joint from a copy of description index with what overrides gives (null entries: the description's), which
    // the unit does not keep: the caller destroys it through the physics world. A given anchor replaces the end's
    // anchor (an end on the world has it in the unit's space); a global anchor or axis (world space) is flagged in
    // the copy for the physics world. Null for an index past the descriptions, an actor given that is not a live
    // actor of the world's physics, or a named actor the unit lacks (with a warning).
    Joint *create_custom_joint(u32 index, const JointOverrides &overrides);
    void destroy_joint(u32 index);
    i32 find_joint_index(IdString32 name) const;
    u32 num_movers() const;
    u32 find_mover_index(IdString32 name) const;
    // The new mover takes the old one's position (the root's world position when there was none).
    void set_mover(Mover *mover);
    // Clothing needs an APEX scene, which no Linux build has: cloths are never made, but the resource's cloth
    // table still names them. Grows cloths to the table's length (null entries) and answers the first entry whose
    // name hashes to name, NOT_FOUND when none or without a table.
    u32 find_cloth_index(IdString32 name);
    void set_cloth_state(u32 index, bool visible, u8 mask);
    template <class Operation> void for_each_actor(Operation &&operation)
    {
        for (Actor *actor : actors)
            operation(actor);
    }
    void apply_initial_actor_velocities(bool flag);
    // The next physics step places the kinematic actors of this unit and of every unit linked below it at their
    // nodes rather than sweeping them there (cloths would jump too; none exist on this platform).
    void teleport_actors();
    // Writes the awake dynamic actors' and the vehicle's simulated poses into their nodes and updates the world
    // matrices below them in index order; changed (may be null) collects the nodes updated.
    void update_from_actors(BitArray *changed);

    // Writes a node's local pose, marks it dirty and keeps the unit moving 5 frames. The root of a vehicle unit
    // refuses a scale component below 1e-5 in magnitude (or NaN) with warnings and an error; an index past the
    // graph is ignored with a warning.
    void set_local(u32 node, const LocalTransform &local);
    UnitBox box(bool visible_only) const;

    // Render objects. The find operations search by name in creation order: the first match, else NOT_FOUND.
    static constexpr u32 NOT_FOUND = 0xffffffffu;
    u32 find_mesh_index(IdString32 name) const;
    u32 find_camera_index(IdString32 name) const;
    u32 find_light_index(IdString32 name) const;
    u32 find_lod_object(IdString32 name) const;
    u32 find_terrain(IdString32 name) const;
    // Gives the slot of every mesh with a render side a new material from resource (null: the fallback material)
    // and registers it; answers the name of the material the last mesh changed had, 0 when none changed.
    IdString64 set_material(IdString32 slot, const MaterialResource *resource);
    // Replaces the light's own material by one from the material resource of that name (0: none); only while the
    // world renders. A resource that cannot be had leaves the light without a material, with a warning.
    void set_light_material(Light &light, IdString64 material_name);
    // Every mesh (mask 255), LOD object and terrain shown or hidden, every light enabled or disabled.
    void set_unit_visibility(bool visible);
    bool has_visibility_group(IdString32 name) const;
    // The meshes of the named group, mask 255; an unknown group changes nothing.
    void set_visibility(IdString32 group, bool visible);
    // One mesh by index; an index past the unit's meshes is ignored with a warning.
    void set_mesh_visibility(u32 mesh, bool visible, u8 mask);

    // Object sets of a level's own units (unit_object_sets.cpp). A mesh is in the set named by the first visibility
    // group listing it, an actor in the set of the first mesh at its node; NO_OBJECT_SET without either.
    static constexpr u32 NO_OBJECT_SET = 0xe43f8295u;
    u32 mesh_object_set(u32 mesh) const;
    u32 actor_object_set(u32 actor) const;
    // Meshes of other sets hidden (mask 255), the rest shown; actors of other sets destroyed, the rest created. With
    // no sets (null) everything is shown and created.
    void apply_object_sets(const HashSet<u32> *sets);

    // Flow. A unit whose resource has no flow has no instance: every flow operation does nothing.
    bool has_flow() const { return m_flow_data_size != 0; }
    void flow_event(u32 event_id);
    // Writes the spawner's callback context over the first 36 bytes of the flow data; flow data too short to hold
    // it is left untouched with a warning.
    void set_flow_callback_context(void *function, void *data, void *buffer, void *unit, i32 value);
    const void *flow_output(u32 output_id, u32 type);
    // The named output's storage and its flow value type (null and 0 without one), for reading and writing.
    void *flow_variable(u32 output_id, u32 &out_type);
    // packed: node index in the high 16 bits, event index in the low 16 bits.
    void physics_flow_callback(u32 packed, const PhysicsFlowCallbackRecord &record);

    // --- Fields -------------------------------------------------------------------------------------------------
    u32 tag = LIVE_TAG;
    Allocator &allocator() const { return *m_allocator; }
    World &world() const { return *m_world; }
    Level *level = nullptr;
    ResourceManager *resource_manager() const { return m_resource_manager; }
    const UnitResource &resource() const { return *m_resource; }
    const MaterialManager *material_set = nullptr;
    const MaterialResource *material_resource = nullptr;
    SceneGraph scene_graph;
    Array<UnitMesh> meshes;
    Array<LODObject *> lod_objects;
    Array<Camera *> cameras;
    Array<Light *> lights;
    Array<Actor *> actors;
    Vehicle *vehicle = nullptr;
    Array<Joint *> joints;
    Array<Terrain *> terrains;
    Array<Mover *> movers;
    Mover *current_mover = nullptr;
    // Null while the resource has no physics data or the world no physics.
    UnitPhysicsData *physics_data = nullptr;
    Array<Clothing *> cloths;
    f32 max_start_time = 0.0f;
    f32 max_drift = 0.0f;
    f32 clock_fidelity = 1.0f;
    AnimationBlender *blender = nullptr;
    AnimationStateMachine *anim_state_machine = nullptr;
    PropertyBlob &script_data() { return m_script_data; }
    u32 update_list_index[UPDATE_LIST_COUNT] = {NOT_LISTED, NOT_LISTED, NOT_LISTED, NOT_LISTED};
    // Other threads append to the lists under the world's lock while their positions are read without it.
    u32 list_position(u32 list) const
    {
        return std::atomic_ref<u32>(const_cast<u32 &>(update_list_index[list])).load(std::memory_order_acquire);
    }
    void set_list_position(u32 list, u32 position)
    {
        std::atomic_ref<u32>(update_list_index[list]).store(position, std::memory_order_release);
    }
    // Position in the world's unit list; NOT_LISTED while parked in a pool or being freed.
    u32 world_list_index = NOT_LISTED;
    u32 moving_until_frame = 0;
    u64 id() const { return m_id; }
    IdString64 name;
    Unit *parent = nullptr;
    Unit *first_child = nullptr;
    Unit *next_sibling = nullptr;
    UnitHandle handle = NO_UNIT_HANDLE;
    u32 flow_data_size() const { return m_flow_data_size; }
    u8 *flow_data() { return m_flow_data; }
    FlowCallbackContext flow_context;
    bool destroying = false;
    bool retired = false;
    IdString64 state_machine_id;
    // The unit's flow as a value for one call; never stored.
    FlowInstance flow_instance();

    // What baked lighting reads and posts (unit_baked_lighting.cpp): the level id, the script data, the meshes.
    u64 baked_lighting_id() const override { return m_id; }
    const PropertyBlob *baked_lighting_script_data() const override { return &m_script_data; }
    MeshObject *baked_lighting_mesh(u32 name) const override;
    void post_baked_materials(MeshObject &mesh, const RenderIntrinsic *records, u32 count) override;
    void refresh_baked_materials(MeshObject &mesh) override;

private:
    void create_resources(const Matrix4x4 &pose, u32 override_count, const OrientationOverride *overrides);
    void destroy_resources();
    void create_render_objects();
    void destroy_render_objects();
    void create_meshes();
    void create_terrains();
    void create_lights();
    void create_animation(bool test_resources);
    Actor *make_actor(u32 index);
    Joint *make_joint(u32 index);
    Joint *make_joint(JointTemplate copy, Actor *const (&given)[2]);
    Vehicle *make_vehicle();
    void release_animation();
    bool has_simple_animations() const;
    // The world's simple animation players stop driving the graph.
    void forget_simple_animations();
    // Leaves the parent and lets every child go, each at its current world pose.
    void unlink_family();

    static inline u64 s_handles_freed = 0;
    Allocator *m_allocator;
    World *m_world;
    ResourceManager *m_resource_manager;
    const UnitResource *m_resource;
    PropertyBlob m_script_data;
    u64 m_id = 0;
    // Not owned: the bytes behind the unit in its block.
    u8 *m_flow_data = nullptr;
    u32 m_flow_data_size = 0;
    // The flow the unit runs (null: none; its flow data is then only bytes that spawners may write).
    const FlowResource *m_flow = nullptr;
    // Whether the unit filed its flow's listener nodes with the world's input listeners (and must drop them).
    bool m_flow_listens = false;
};

// The unit-spawned notice: each unit with flow gets the external variable unit_spawned (type unit) set to itself
// and the event unit_spawned; then every plug-in callback for spawned units gets the whole list. Null entries are
// skipped for flow and handed on to plug-ins.
void trigger_unit_spawned(Unit *const *units, u32 count);
void trigger_unit_unspawned(Unit *const *units, u32 count);

} // namespace ironfern
