// A loaded "unit" resource: its mesh geometries and skins, scene graph and the templates a unit is built from
// (meshes, actors, cameras, lights, LOD objects, terrains, joints, movers, vehicles) with the tables and data blocks
// units take over at spawn. Made and read on the loader thread from outside data: read() checks every count, size,
// reference, index and enumerator as it goes and answers false (out_error says what) on the first that does not
// hold; the caller then destroys the object, which frees whatever was built. After bring-in it is read-only on any
// thread; bring-in, bring-out and flow resolution run on the main thread. Units hold raw pointers into it.
//   UnitResource *unit = allocator.make_new<UnitResource>(allocator);  if (!unit->read(reader, error)) ...
#pragma once

#include "foundation/property_blob.h"
#include "foundation/proxy_allocator.h"
#include "physics/actor_template.h"
#include "physics/vehicle_description.h"
#include "render/mesh_geometry.h"
#include "render/physics_data_allocator.h"
#include "render/skin_data.h"
#include "render/unit_templates.h"
#include "scene/scene_graph.h"
#include "terrain/terrain_description.h"

namespace ironfern {

class PhysicsSdk;
class ResourceManager;

class UnitResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0xe0a48d0be9a7453full;

    explicit UnitResource(Allocator &allocator);
    ~UnitResource();
    UnitResource(const UnitResource &) = delete;
    UnitResource &operator=(const UnitResource &) = delete;

    // Sections 1 to 29 in order. False with out_error at the first thing that cannot be believed; the object then
    // holds what was read so far and is only fit to be destroyed.
    bool read(StreamReader &reader, const char *&out_error);

    void create_render_resources(RenderResourceContext *context);
    void release_render_resources(RenderResourceContext *context);
    // The mesh objects of shape types 3 to 5 from their cooked bytes; a shape whose object exists is skipped, so a
    // second bring-in makes nothing twice. The cooked array's count becomes 0 (its storage is kept).
    void create_physics_meshes(PhysicsSdk &physics);
    // Releases and clears every mesh object that exists; releasing twice releases each once.
    void release_physics_meshes(PhysicsSdk &physics);
    // Points geometries at their triangle trees in the geometry data table; a later entry for a geometry wins, an
    // entry whose index, offset or tree lies outside its arrays is skipped with a "Unit" warning.
    void bind_geometry_data();
    // The fifth callback of the type: marks the flow resolved. Sub-flows wait for flow resources.
    static void resolve_flow(void *user_data, void *resource, ResourceManager &manager);

    // By IdString32; -1 when absent. Groups and slots by binary search over their sorted arrays.
    i32 joint_index(u32 name) const;
    i32 mover_index(u32 name) const;
    i32 actor_index(u32 name) const;
    i32 visibility_group_index(u32 name) const;
    i32 simple_animation_group_index(u32 name) const;
    i32 material_slot_index(u32 slot_name) const;

    Allocator *allocator;
    ProxyAllocator geometry_allocator;
    u64 name = 0;
    u64 bones_resource = 0;
    Array<MeshGeometry *> geometries;
    Array<SkinData *> skins;
    Array<LODDescription *> lod_objects;
    Array<TerrainDescription *> terrains;
    u64 default_material = 0;
    Array<MaterialSlot> material_slots;
    Array<u8> geometry_data_table;
    Array<u8> simple_animation_data;
    Array<SimpleAnimationGroup> simple_animation_groups;
    Array<UnitActorTemplate *> actors;
    Array<JointTemplate> joints;
    Array<MoverTemplate> movers;
    PhysicsDataAllocator discarded_physics_allocator;
    Array<u8> discarded_physics_block;
    PhysicsDataAllocator physics_allocator;
    Array<u8> physics_data;
    Array<u8> cloth_data;
    Array<NamedStringPair> named_string_pairs;
    u8 has_bones = 0;
    DynamicString state_machine;
    Array<VisibilityGroup> visibility_groups;
    // The flow's instance-data defaults, and the compiled flow they belong to (empty for none). The flow is used only
    // once its check has accepted it (flow_checked, world/unit_flow.h); flow_instance_data is then the defaults
    // with the sub-flows' data laid out behind them, prepared once for every unit when the resource is resolved.
    Array<u8> flow_data;
    Array<u8> flow_resource;
    Array<u8> flow_instance_data;
    // Set with flow_instance_data: for every sub-flow's data in it (nested ones too), its offset and its parent's, so
    // that binding a unit's copy walks no flow resources. Empty when no sub-flow was resolved.
    Array<u32> flow_subflow_links;
    u8 flow_checked = 0;
    u8 flow_resolved = 0;
    // Set by the check and the resolve: 0 once they showed that neither the flow nor a direct sub-flow holds an
    // input-listener node, so its units need not file or drop listener records. 1 until then.
    u8 flow_listens = 1;
    SceneGraph scene_graph;
    Array<MeshTemplate *> meshes;
    PropertyBlob script_data;
    Array<CameraTemplate *> cameras;
    Array<LightTemplate *> lights;
    Array<VehicleDescription *> vehicles;
};

// The sections a stream holds, for inspection: how many records each list has, or the reason it was refused.
struct UnitResourceSummary {
    u32 geometries, skins, scene_graph_nodes, meshes, actors, cameras, lights, lod_objects, terrains, joints, movers,
        vehicles, material_slots, visibility_groups;
    u32 flow_bytes, physics_bytes, geometry_data_table_bytes;
};
void summarize_unit_resource(const UnitResource &unit, UnitResourceSummary &out_summary);

} // namespace ironfern
