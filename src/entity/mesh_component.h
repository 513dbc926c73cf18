// The "mesh" component: meshes on entities, several per entity told apart by id. An instance owns at most one
// MeshObject built from a mesh of a "scene" resource, a map from material slot to material resource, and hangs the
// mesh on a node of the entity's scene graph (or on its transform's one-node render graph) in the world's render
// mirror. Each world owns one, over its proxy, resource manager, transform and scene-graph components; the component
// owns its mesh objects (also those attached by callers) and its maps, and drops a mesh whose graph goes away.
// Main thread only. A material that cannot be had, a mesh without materials and a mesh that cannot be found are
// warnings ("MeshComponent") that change nothing; spawn data that does not hold what it claims is an error and the
// rest of the spawn is skipped.
#pragma once

#include "entity/multi_instance_component_manager.h"
#include "foundation/math_types.h"

namespace ironfern {

class MeshGeometry;
class MeshObject;
class RenderWorldProxy;
class ResourceManager;
class SceneGraph;
class SceneGraphComponent;
class SkinData;
class TransformComponent;

// How a mesh is built; stored as-is (40 bytes) in spawn data.
struct MeshSettings {
    // 0x2 viewport visible, 0x4 shadow caster, 0x100 culling disabled, 0x10000 occluder.
    u32 flags = 0;
    // Nonzero: bounding_volume (min xyz, max xyz, radius) replaces the geometry's own.
    u8 has_bounds = 0;
    f32 bounding_volume[7] = {};
    // IdString32 of the node the mesh hangs under; a name the graph lacks gives node 0.
    u32 node_name = 0;
};

// A mesh's oriented box: its node's world matrix and the bounds' corners.
struct MeshBox {
    Matrix4x4 pose;
    Vector3 min, max;
};

// The settings word's flags as a MeshObject keeps them (0x1 viewport, 0x2 shadow caster, 0x8 culling off, 0x10
// occluder), and back; bits without a counterpart are dropped.
u32 mesh_object_flags(u32 settings_flags);
u32 mesh_settings_flags(u32 mesh_object_flags);

class MeshComponent : public MultiInstanceComponentManager {
public:
    static constexpr u32 TYPE = 0x48ff3137u; // IdString32("mesh")
    // Bytes of a spawn entry before its material entries, and of each material entry; where the entry holds their
    // count (a u32).
    static constexpr u32 SPAWN_ENTRY_SIZE = 56;
    static constexpr u32 SPAWN_MATERIAL_SIZE = 16;
    static constexpr u32 SPAWN_MATERIAL_COUNT_OFFSET = 52;
    static constexpr u32 SETTINGS_SIZE = 40;

    // scene_graphs may be null (no scene graphs: every mesh hangs on its transform).
    MeshComponent(RenderWorldProxy &render_world, ResourceManager *resource_manager, TransformComponent &transforms,
                  SceneGraphComponent *scene_graphs, Allocator &backing);
    ~MeshComponent() override;

    u32 component_type() const override { return TYPE; }
    void set_property(u32 instance, u32 key, const PropertyValue &value) override;
    PropertyValue get_property(u32, u32, Allocator &) override { return PropertyValue::none(); }
    // Per instance: u64 scene name, u32 mesh name, 40 bytes of settings, u32 material count n, then n entries of
    // {u64 material name, u32 slot name, u32 padding}.
    void spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids, const void *data,
               u32 data_size) override;

    // Records slot -> material (replacing the slot's entry) when the material resource can be had, and re-materials
    // a built mesh.
    void set_material(u32 instance, u32 slot_name, u64 material_name);
    // Builds the instance's mesh from the geometry with every mapped material and registers it; the instance's
    // previous mesh goes. Nothing is built (warning) without materials or without a geometry.
    void build_mesh_object(u32 instance, u64 scene_name, const MeshGeometry *geometry, const MeshSettings &settings,
                           const SkinData *skin);
    void create_with_mesh(u32 instance, u64 scene_name, const MeshGeometry *geometry, const MeshSettings &settings);
    // Takes ownership of a caller-made mesh (from this component's allocator), hangs it on node 0 and registers it.
    void attach_mesh_object(u32 instance, MeshObject *mesh);
    void release_mesh_object(u32 instance);
    // The identity with an inverted box when there is no mesh, or only_visible and the mesh's viewport bit is clear.
    MeshBox oobb(u32 instance, bool only_visible) const;
    // The first slot of the mesh's geometry whose "material_map.<slot>" key is key; 0 without one or without a mesh.
    u32 material_slot_for_key(u32 instance, u32 key) const;

    MeshObject *mesh_object(u32 instance) const { return instance_in_use(instance) ? m_meshes[instance] : nullptr; }
    bool built_here(u32 instance) const { return instance_in_use(instance) && m_built[instance]; }
    u64 scene_name(u32 instance) const { return instance_in_use(instance) ? m_scene_names[instance] : 0; }
    u32 node_name(u32 instance) const { return instance_in_use(instance) ? m_node_names[instance] : 0; }
    // The material map in insertion order: its size, and slot and material of entry k.
    u32 material_count(u32 instance) const { return instance_in_use(instance) ? m_maps[instance].count : 0; }
    u32 material_slot(u32 instance, u32 k) const { return m_maps[instance].slots[k]; }
    u64 material_name(u32 instance, u32 k) const { return m_maps[instance].materials[k]; }
    u32 manager_id() const { return m_manager_id; }

protected:
    void on_create(u32 instance) override;
    void on_destroy(u32 instance) override;
    void on_move(u32, u32) override {}
    void move_instance_data(u32 to, u32 from) override;
    u32 instance_data_size() const override { return INSTANCE_BYTES; }
    void relocate_instance_data(void *area, u32 capacity, u32 count) override;

private:
    // Slot names (capacity u32) then material names (capacity u64) in one block; slots is the block.
    struct MaterialMap {
        u32 count;
        u32 capacity;
        u32 *slots;
        u64 *materials;
    };
    static constexpr u32 INSTANCE_BYTES = sizeof(MeshObject *) + sizeof(MaterialMap) + 8 + 4 + 1;

    static void on_entity_destroyed(ComponentManager *manager, Entity entity);
    static void on_graph_released(void *user, Entity entity, SceneGraph *graph);
    void graph_released(Entity entity, SceneGraph *graph);

    void build(u32 instance, u64 scene_name, const MeshGeometry *geometry, u32 object_flags, const f32 *bounds,
               u32 node_name, const SkinData *skin);
    // The graph a new mesh of the entity hangs on: its scene graph when that has nodes, else its transform's.
    SceneGraph *graph_for(Entity entity);
    // The material resource's new instance in the mesh's slot, with the render side told.
    void apply_material(MeshObject &mesh, u32 slot_name, u64 material_name);
    void rebuild_from_scene(u32 instance, u32 mesh_name);
    void set_flag(u32 instance, u32 object_bit, const PropertyValue &value);
    void set_bounds(u32 instance, u32 part, const PropertyValue &value);
    void free_map(u32 instance);

    RenderWorldProxy *m_render_world;
    ResourceManager *m_resource_manager;
    TransformComponent *m_transforms;
    SceneGraphComponent *m_scene_graphs;
    u32 m_manager_id = 0;

    MeshObject **m_meshes = nullptr;
    MaterialMap *m_maps = nullptr;
    u64 *m_scene_names = nullptr;
    u32 *m_node_names = nullptr;
    u8 *m_built = nullptr;

    u32 m_scene_key, m_mesh_key, m_node_key, m_viewport_key, m_shadow_key, m_occluder_key, m_culling_key, m_radius_key,
        m_min_key, m_max_key, m_material_map_key;
};

} // namespace ironfern
