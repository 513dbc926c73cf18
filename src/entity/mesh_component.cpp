/*
 * Keeps at most one render mesh per component instance, along with the names and materials needed
 * to build it again. Spawning reads packed records, files the materials in the instance's map and
 * builds; property writes change the stored names, patch the live mesh or rebuild it. A built mesh
 * takes its materials from the map, so they have to be set before the build. Meshes point into
 * scene graphs owned elsewhere, and a release listener moves or drops them when a graph goes. A
 * registered mesh leaves through release_mesh_object, which tells the render world before freeing
 * it.
 */
#include "entity/mesh_component.h"

#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/spawn_record_walk.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/unaligned_read.h"
#include "render/material.h"
#include "render/material_resource.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/render_world_proxy.h"
#include "render/scene_resource.h"
#include "resource/resource_manager.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr const char *MESH_CATEGORY = "MeshComponent";
constexpr f32 FLT_MAXIMUM = 3.4028235e38f;
// Flags of a mesh rebuilt without a previous one: viewport visible and shadow caster.
constexpr u32 REBUILD_OBJECT_FLAGS = 0x3;

struct FlagPair {
    u32 settings;
    u32 object;
};
// Pairs a bit of the stored settings with the bit of the mesh object's flags: viewport visible,
// shadow caster, culling disabled, occluder. Both conversions below walk this table, so a new pair
// serves both directions.
constexpr FlagPair FLAG_PAIRS[] = {{0x2, 0x1}, {0x4, 0x2}, {0x100, 0x8}, {0x10000, 0x10}};

// Unpacks the 40-byte settings block: flags at 0, the bounds marker at 4, seven floats at 8 (min,
// max, radius) and the node name at 36. Bytes 5 to 7 are skipped.
MeshSettings read_settings(const u8 *at)
{
    MeshSettings s;
    s.flags = read_u32(at);
    s.has_bounds = at[4];
    std::memcpy(s.bounding_volume, at + 8, 28);
    s.node_name = read_u32(at + 36);
    return s;
}

const MaterialResource *material_resource(ResourceManager *manager, u64 name)
{
    return manager ? static_cast<const MaterialResource *>(manager->get(MaterialResource::RESOURCE_TYPE, name))
                   : nullptr;
}

} // namespace

// Settings 0x10006 give 0x10 | 0x2 | 0x1 = 0x13. A bit without a pair is dropped.
u32 mesh_object_flags(u32 settings_flags)
{
    u32 out = 0;
    for (const FlagPair &pair : FLAG_PAIRS)
        if (settings_flags & pair.settings)
            out |= pair.object;
    return out;
}

// The way back restores the paired bits and loses the rest: 0x13 gives 0x10006 again, while object
// bit 0x4 would vanish.
u32 mesh_settings_flags(u32 object_flags)
{
    u32 out = 0;
    for (const FlagPair &pair : FLAG_PAIRS)
        if (object_flags & pair.object)
            out |= pair.settings;
    return out;
}

// Computes each property key once, so set_property compares plain numbers. Both graph sources
// report to one callback and hold this object's pointer, so the destructor has to take both
// registrations back.
MeshComponent::MeshComponent(RenderWorldProxy &render_world, ResourceManager *resource_manager,
                             TransformComponent &transforms, SceneGraphComponent *scene_graphs, Allocator &backing)
    : MultiInstanceComponentManager("mesh", backing), m_render_world(&render_world),
      m_resource_manager(resource_manager), m_transforms(&transforms), m_scene_graphs(scene_graphs),
      m_scene_key(property_key_from_path("scene")), m_mesh_key(property_key_from_path("mesh")),
      m_node_key(property_key_from_path("node")), m_viewport_key(property_key_from_path("viewport_visible")),
      m_shadow_key(property_key_from_path("shadow_caster")), m_occluder_key(property_key_from_path("occluder")),
      m_culling_key(property_key_from_path("disable_culling")),
      m_radius_key(property_key_from_path("bounding_volume.radius")),
      m_min_key(property_key_from_path("bounding_volume.min")),
      m_max_key(property_key_from_path("bounding_volume.max")),
      m_material_map_key(property_key_from_path("material_map"))
{
    if (EntityManager *entities = entity_manager())
        m_manager_id = entities->register_component_manager(this);
    if (m_scene_graphs)
        m_scene_graphs->add_release_listener(&on_graph_released, this);
    m_transforms->set_render_graph_listener(&on_graph_released, this);
    set_capacity(INITIAL_CAPACITY);
}

// Frees what each slot holds through the render world, so that and the transform component must
// still exist here. m_scene_graphs is null if the scene-graph component went first, as
// graph_released clears it.
MeshComponent::~MeshComponent()
{
    for (u32 i = 0; i < m_size; ++i) {
        m_scene_names[i] = 0;
        m_node_names[i] = 0;
        release_mesh_object(i);
        free_map(i);
    }
    // The manager may be gone already: worlds outlive the application's entity manager at shutdown.
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->unregister_component_manager(m_manager_id);
    if (m_scene_graphs)
        m_scene_graphs->remove_release_listener(&on_graph_released, this);
    m_transforms->set_render_graph_listener(nullptr, nullptr);
}

// --- Instance storage -----------------------------------------------------------------------------------------------

void MeshComponent::on_create(u32 i)
{
    // The slot may hold leftover bytes, and a stray pointer would later be freed by
    // release_mesh_object or free_map.
    m_meshes[i] = nullptr;
    m_built[i] = 0;
    m_maps[i] = {};
    m_scene_names[i] = 0;
    m_node_names[i] = 0;
    // Ties the instance to its entity: on_entity_destroyed then removes all the entity's
    // instances.
    if (EntityManager *entities = entity_manager(); entities && m_manager_id)
        entities->add_destroy_callback(m_entity[i], m_manager_id, &on_entity_destroyed);
}

void MeshComponent::on_destroy(u32 i)
{
    m_scene_names[i] = 0;
    m_node_names[i] = 0;
    release_mesh_object(i);
    free_map(i);
}

// Hands the mesh and the material map from one slot to another. The source is cleared so that they
// keep a single owner. The target's old contents are overwritten without being freed, so it has to
// be empty by then. Moving a slot onto itself must stop early, or the clearing would wipe it.
void MeshComponent::move_instance_data(u32 to, u32 from)
{
    if (to == from)
        return;
    m_meshes[to] = m_meshes[from];
    m_built[to] = m_built[from];
    m_maps[to] = m_maps[from];
    m_scene_names[to] = m_scene_names[from];
    m_node_names[to] = m_node_names[from];
    m_meshes[from] = nullptr;
    m_built[from] = 0;
    m_maps[from] = {};
    m_scene_names[from] = 0;
    m_node_names[from] = 0;
}

// Lays five arrays out in one block, ordered by falling alignment so that each starts aligned.
// Strides use the capacity and not the count: with capacity 16, the scene names start right behind
// the maps, the node names 128 bytes after that point, the built marks at 192, and the block ends
// at 208.
void MeshComponent::relocate_instance_data(void *area, u32 capacity, u32 count)
{
    u8 *p = static_cast<u8 *>(area);
    auto *meshes = reinterpret_cast<MeshObject **>(p);
    auto *maps = reinterpret_cast<MaterialMap *>(p + u64(capacity) * sizeof(MeshObject *));
    auto *scenes = reinterpret_cast<u64 *>(p + u64(capacity) * (sizeof(MeshObject *) + sizeof(MaterialMap)));
    auto *nodes = reinterpret_cast<u32 *>(p + u64(capacity) * (sizeof(MeshObject *) + sizeof(MaterialMap) + 8));
    auto *built = p + u64(capacity) * (sizeof(MeshObject *) + sizeof(MaterialMap) + 12);
    // With no instances the old pointers may not be set yet, so nothing is copied.
    if (count) {
        std::memcpy(meshes, m_meshes, u64(count) * sizeof(MeshObject *));
        std::memcpy(maps, m_maps, u64(count) * sizeof(MaterialMap));
        std::memcpy(scenes, m_scene_names, u64(count) * 8);
        std::memcpy(nodes, m_node_names, u64(count) * 4);
        std::memcpy(built, m_built, count);
    }
    m_meshes = meshes;
    m_maps = maps;
    m_scene_names = scenes;
    m_node_names = nodes;
    m_built = built;
}

void MeshComponent::free_map(u32 i)
{
    // slots is the start of the one block that also holds the material names, so this releases
    // both.
    m_allocator.deallocate(m_maps[i].slots);
    m_maps[i] = {};
}

void MeshComponent::on_entity_destroyed(ComponentManager *manager, Entity entity)
{
    manager->destroy_all(entity);
}

void MeshComponent::on_graph_released(void *user, Entity entity, SceneGraph *graph)
{
    static_cast<MeshComponent *>(user)->graph_released(entity, graph);
}

void MeshComponent::graph_released(Entity entity, SceneGraph *graph)
{
    if (!graph) {
        // The scene-graph component itself goes: it must not be called again.
        m_scene_graphs = nullptr;
        return;
    }
    // The entity's scene-graph instance already holds the replacement graph, if any (a transform's render graph
    // has none of its own: the entity's scene graph stands in when it has nodes).
    const u32 s = m_scene_graphs ? m_scene_graphs->lookup(entity, 0) : 0;
    SceneGraph *replacement = m_scene_graphs ? m_scene_graphs->scene_graph(s) : nullptr;
    // Meshes on the released graph must not keep pointing at it. Their nodes are looked up again
    // by name, as indices need not match between graphs, and an unknown name falls back to node 0.
    for (u32 i = first_instance(entity); i != 0; i = m_next[i]) {
        MeshObject *mesh = m_meshes[i];
        if (!mesh || mesh->scene_graph != graph)
            continue;
        if (replacement && replacement->node_count) {
            const i32 node = replacement->node_index(IdString32::from_id(m_node_names[i]));
            mesh->scene_graph = replacement;
            mesh->node = node < 0 ? 0 : u32(node);
        } else {
            // With nothing to hang on, the mesh goes, but its names and material map stay, so a
            // later write of the mesh property can build it again.
            release_mesh_object(i);
        }
    }
}

// --- Materials and building -----------------------------------------------------------------------------------------

void MeshComponent::apply_material(MeshObject &mesh, u32 slot_name, u64 material_name)
{
    // Swaps one slot's material on the mesh and mirrors the change in the render world. An answer
    // without a material leaves nothing to mirror.
    const MaterialChange change = mesh.set_material(slot_name, material_resource(m_resource_manager, material_name), 0);
    if (!change.material)
        return;
    // -1 marks a slot with no earlier render object; another handle is destroyed before the new
    // material is created.
    if (change.previous_handle != -1)
        m_render_world->destroy_object(u32(change.previous_handle));
    m_render_world->create_material(*change.material);
}

// Records the choice in the instance's map and, if a mesh exists, applies it at once. The map
// outlives the mesh, so a rebuild gets the same materials. A resource that cannot be had is
// refused before the map changes.
void MeshComponent::set_material(u32 i, u32 slot_name, u64 material_name)
{
    if (!instance_in_use(i))
        return;
    if (!m_resource_manager || !m_resource_manager->can_get(MaterialResource::RESOURCE_TYPE, material_name)) {
        log_warning(MESH_CATEGORY, format_message("Cannot get material resource `%s`",
                                                  format_id64(IdString64::from_id(material_name))));
        return;
    }
    MaterialMap &map = m_maps[i];
    // k ends at the slot's entry, or at count when the slot is new. Setting a known slot again
    // just replaces its material.
    u32 k = 0;
    while (k < map.count && map.slots[k] != slot_name)
        ++k;
    if (k == map.count) {
        if (map.count == map.capacity) {
            const u32 capacity = map.capacity ? map.capacity * 2 : 1;
            // The material names start on an 8-byte boundary behind the slot names.
            const u64 slot_bytes = (u64(capacity) * 4 + 7) & ~u64(7);
            // For capacity 1 the 4 bytes of slot names round up to 8, giving 16 in all; for
            // capacity 4 it is 16 + 32 = 48.
            const u64 bytes = slot_bytes + u64(capacity) * 8;
            MemoryBlock block = m_allocator.allocate(bytes, 8);
            if (!block.pointer)
                allocation_failed(m_allocator, bytes, 8);
            u32 *slots = static_cast<u32 *>(block.pointer);
            u64 *materials = reinterpret_cast<u64 *>(static_cast<u8 *>(block.pointer) + slot_bytes);
            if (map.count) {
                std::memcpy(slots, map.slots, u64(map.count) * 4);
                std::memcpy(materials, map.materials, u64(map.count) * 8);
            }
            // The old block goes after both copies are made, since its materials live behind its
            // slots.
            m_allocator.deallocate(map.slots);
            map.slots = slots;
            map.materials = materials;
            map.capacity = capacity;
        }
        map.slots[k] = slot_name;
        ++map.count;
    }
    map.materials[k] = material_name;

    // Without a mesh the map entry is enough, as build applies the whole map later.
    if (MeshObject *mesh = m_meshes[i]) {
        apply_material(*mesh, slot_name, material_name);
        mesh->post_material_handles();
        mesh->post_materials();
    }
}

// Prefers the entity's own scene graph and otherwise takes the render graph of a transform
// instance requested for the entity. build uses the answer without a null test, so a graph has to
// come back.
SceneGraph *MeshComponent::graph_for(Entity entity)
{
    if (m_scene_graphs) {
        SceneGraph *graph = m_scene_graphs->scene_graph(m_scene_graphs->lookup(entity, 0));
        // A graph without nodes has no node 0 to hang on.
        if (graph && graph->node_count)
            return graph;
    }
    return m_transforms->render_scene_graph(m_transforms->create(entity, 0));
}

// Translates stored settings into build's terms; null bounds make build take the geometry's own.
void MeshComponent::build_mesh_object(u32 i, u64 scene_name, const MeshGeometry *geometry, const MeshSettings &settings,
                                      const SkinData *skin)
{
    build(i, scene_name, geometry, mesh_object_flags(settings.flags),
          settings.has_bounds ? settings.bounding_volume : nullptr, settings.node_name, skin);
}

// Makes the mesh and registers it with the render world. The refusals come before the release, so
// a failed call leaves the present mesh alone unless the caller has already released it, as
// create_with_mesh and rebuild_from_scene do. node_name is used but not stored; spawn and the node
// property store it.
void MeshComponent::build(u32 i, u64 scene_name, const MeshGeometry *geometry, u32 object_flags, const f32 *bounds,
                          u32 node_name, const SkinData *skin)
{
    if (!instance_in_use(i))
        return;
    if (m_maps[i].count == 0) {
        log_warning(MESH_CATEGORY, format_message("Cannot create mesh from scene `%s` without materials",
                                                  format_id64(IdString64::from_id(scene_name))));
        return;
    }
    if (!geometry) {
        log_warning(MESH_CATEGORY, format_message("Cannot create mesh from scene `%s`: the scene or its mesh is not "
                                                  "loaded",
                                                  format_id64(IdString64::from_id(scene_name))));
        return;
    }
    // A second build of one instance (a spawn again over it) must not leak the first mesh.
    release_mesh_object(i);

    SceneGraph *graph = graph_for(m_entity[i]);
    // A name the graph lacks gives a negative index, and the mesh then hangs on node 0.
    const i32 found = graph->node_index(IdString32::from_id(node_name));
    MeshObject *mesh = m_allocator.make_new<MeshObject>(m_allocator);
    mesh->geometry = geometry;
    std::memcpy(mesh->bounding_volume, bounds ? bounds : geometry->bounding_volume, sizeof(mesh->bounding_volume));
    mesh->flags = object_flags;
    mesh->skin = skin;
    mesh->scene_graph = graph;
    mesh->node = found < 0 ? 0 : u32(found);
    mesh->materials.resize(mesh->slot_count());
    // Cleared before the first apply_material, which must not meet a stray pointer as a slot's
    // previous material.
    for (Material *&material : mesh->materials)
        material = nullptr;

    const MaterialMap &map = m_maps[i];
    for (u32 k = 0; k < map.count; ++k)
        apply_material(*mesh, map.slots[k], map.materials[k]);
    // The render side starts with the materials' handles and posts their data itself.
    m_render_world->create_mesh_object(*mesh);

    // Written once every refusal is passed, so a failed build does not change the stored scene
    // name. The built mark tells this mesh from an attached one.
    m_meshes[i] = mesh;
    m_built[i] = 1;
    m_scene_names[i] = scene_name;
}

// Releases first, so a refused build leaves the instance without a mesh rather than with the old
// one.
void MeshComponent::create_with_mesh(u32 i, u64 scene_name, const MeshGeometry *geometry, const MeshSettings &settings)
{
    if (!instance_in_use(i))
        return;
    release_mesh_object(i);
    build_mesh_object(i, scene_name, geometry, settings, nullptr);
}

// Takes over a mesh made elsewhere. It has to come from m_allocator, which frees it here or on
// release. It keeps its own geometry, flags and materials; the instance's material map is not
// applied.
void MeshComponent::attach_mesh_object(u32 i, MeshObject *mesh)
{
    if (!mesh)
        return;
    if (!instance_in_use(i)) {
        // Ownership was handed over: nobody else would free it.
        m_allocator.make_delete(mesh);
        return;
    }
    release_mesh_object(i);
    mesh->scene_graph = graph_for(m_entity[i]);
    // An attached mesh hangs on node 0 without a skin, whatever it held before.
    mesh->node = 0;
    mesh->skin = nullptr;
    m_render_world->create_mesh_object(*mesh);
    m_meshes[i] = mesh;
    m_built[i] = 0;
    // The attached object's 64-bit word stands in for a scene name.
    m_scene_names[i] = mesh->shader_pass_flags;
}

// Takes a registered mesh out of its slot; without one it does nothing, so callers may release
// ahead of a build. The render side goes first, while the object it is given still exists. Names
// and materials stay for a rebuild.
void MeshComponent::release_mesh_object(u32 i)
{
    MeshObject *mesh = m_meshes[i];
    if (!mesh)
        return;
    // An attached mesh was registered as a built one was: its render side and its materials' go too.
    m_render_world->destroy_mesh_object(*mesh);
    m_meshes[i] = nullptr;
    m_built[i] = 0;
    m_allocator.make_delete(mesh);
}

// Answers the box untransformed, beside its node's world matrix. Without a usable mesh the box is
// inverted, min above max, so merging it into another box by min and max changes nothing.
MeshBox MeshComponent::oobb(u32 i, bool only_visible) const
{
    const MeshObject *mesh = mesh_object(i);
    if (!mesh || (only_visible && !(mesh->visibility & 1)) || !mesh->scene_graph ||
        mesh->node >= mesh->scene_graph->node_count)
        return {
            Matrix4x4::identity(), {FLT_MAXIMUM, FLT_MAXIMUM, FLT_MAXIMUM}, {-FLT_MAXIMUM, -FLT_MAXIMUM, -FLT_MAXIMUM}};
    // Values 0 to 2 are min and 3 to 5 max; the radius at 6 is left out.
    const f32 *v = mesh->bounding_volume;
    return {mesh->scene_graph->world[mesh->node], {v[0], v[1], v[2]}, {v[3], v[4], v[5]}};
}

// Finds the slot by building the key of each of the geometry's slots under material_map and
// comparing. 0 means no slot, and set_property relies on that.
u32 MeshComponent::material_slot_for_key(u32 i, u32 key) const
{
    const MeshObject *mesh = mesh_object(i);
    if (!mesh || !mesh->geometry)
        return 0;
    for (u32 slot : mesh->geometry->material_slots)
        if (property_key_append_id(m_material_map_key, slot) == key)
            return slot;
    return 0;
}

// --- Properties -----------------------------------------------------------------------------------------------------

void MeshComponent::rebuild_from_scene(u32 i, u32 mesh_name)
{
    // The scene property has to be written before the mesh one, because the scene name stored at
    // this moment is used.
    const u64 scene_name = m_scene_names[i];
    const auto *scene =
        m_resource_manager
            ? static_cast<const SceneResource *>(m_resource_manager->get(SceneResource::RESOURCE_TYPE, scene_name))
            : nullptr;
    const SceneMesh found = SceneResource::find_mesh(scene, mesh_name);
    // The current mesh's own flags word carries over whole, bits without a settings counterpart included.
    const u32 flags = m_meshes[i] ? m_meshes[i]->flags : REBUILD_OBJECT_FLAGS;
    // Frees the mesh, so its flags had to be read above.
    release_mesh_object(i);
    // Null bounds bring back the geometry's own: a radius or box written by property does not
    // survive and has to be written after the mesh name.
    build(i, scene_name, found.geometry, flags, nullptr, m_node_names[i], found.skin);
}

// Takes an object bit, not a settings bit: clearing 0x2 in flags 0x3 leaves 0x1. A value that is
// not a Bool changes no bit.
void MeshComponent::set_flag(u32 i, u32 object_bit, const PropertyValue &value)
{
    MeshObject *mesh = m_meshes[i];
    if (!mesh)
        return;
    u32 flags = mesh->flags;
    if (value.type == PropertyType::Bool)
        flags = value.bits ? flags | object_bit : flags & ~object_bit;
    mesh->set_flags(flags);
}

// part is 0 for the radius, 1 for min and 2 for max. The mesh takes all three together, so the
// present ones are read first and one is replaced. A value of the wrong type, or an array shorter
// than 3, leaves them as they were; a longer array gives its first three numbers.
void MeshComponent::set_bounds(u32 i, u32 part, const PropertyValue &value)
{
    MeshObject *mesh = m_meshes[i];
    if (!mesh)
        return;
    f32 min[3], max[3];
    std::memcpy(min, mesh->bounding_volume, 12);
    std::memcpy(max, mesh->bounding_volume + 3, 12);
    f32 radius = mesh->bounding_volume[6];
    if (part == 0 && value.type == PropertyType::Float) {
        radius = value.number;
    } else if (part != 0 && value.type == PropertyType::FloatArray && value.floats && value.count >= 3) {
        std::memcpy(part == 1 ? min : max, value.floats, 12);
    }
    mesh->set_bounding_volume(min, max, radius);
}

// Compares the key with the fixed properties first and tries it as a material slot last. The name
// properties need a non-null string, and other values are ignored for them.
void MeshComponent::set_property(u32 i, u32 key, const PropertyValue &value)
{
    if (!instance_in_use(i))
        return;
    const bool text = value.type == PropertyType::String && value.text;
    if (key == m_scene_key) {
        // Stored without a rebuild; the next write of the mesh property uses it.
        if (text)
            m_scene_names[i] = IdString64(value.text).id;
    } else if (key == m_mesh_key) {
        if (text)
            rebuild_from_scene(i, IdString32(value.text).id);
    } else if (key == m_node_key) {
        if (!text)
            return;
        // Kept even when the present graph has no such node: the mesh then stays on its node, and
        // a later rebuild or replacement graph tries the name again.
        m_node_names[i] = IdString32(value.text).id;
        MeshObject *mesh = m_meshes[i];
        if (mesh && mesh->scene_graph) {
            const i32 node = mesh->scene_graph->node_index(IdString32::from_id(m_node_names[i]));
            if (node >= 0)
                mesh->node = u32(node);
        }
    } else if (key == m_viewport_key) {
        set_flag(i, 0x1, value);
    } else if (key == m_shadow_key) {
        set_flag(i, 0x2, value);
    } else if (key == m_culling_key) {
        set_flag(i, 0x8, value);
    } else if (key == m_occluder_key) {
        set_flag(i, 0x10, value);
    } else if (key == m_radius_key) {
        set_bounds(i, 0, value);
    } else if (key == m_min_key) {
        set_bounds(i, 1, value);
    } else if (key == m_max_key) {
        set_bounds(i, 2, value);
    } else if (const u32 slot = material_slot_for_key(i, key); slot && text) {
        // The slot comes from the live mesh's geometry, so a material written before a mesh exists
        // finds no slot and is dropped.
        set_material(i, slot, IdString64(value.text).id);
    }
}

// --- Spawning -------------------------------------------------------------------------------------------------------

void MeshComponent::spawn(const Entity *entities, u32 count, const u32 *entity_indices, const u32 *ids,
                          const void *data, u32 data_size)
{
    // Entries vary in length: a fixed part of SPAWN_ENTRY_SIZE bytes, then SPAWN_MATERIAL_SIZE
    // bytes for each material.
    SpawnRecordWalk records(data, data_size, SPAWN_ENTRY_SIZE, SPAWN_MATERIAL_COUNT_OFFSET, SPAWN_MATERIAL_SIZE);
    for (u32 k = 0; k < count; ++k) {
        u64 materials;
        const u8 *at = records.next(materials);
        // The entries behind a damaged one cannot be located, so spawning stops; the instances
        // made before it stay.
        if (!at) {
            log_error(MESH_CATEGORY, format_message("Spawn data of \"mesh\" is damaged at instance %u of %u",
                                                    unsigned(k), unsigned(count)));
            return;
        }
        // The fixed part holds the scene name at 0, the mesh name at 8 and the settings at 12 to
        // 51.
        const u64 scene_name = read_u64(at);
        const u32 mesh_name = read_u32(at + 8);
        const MeshSettings settings = read_settings(at + 12);
        const auto *scene =
            m_resource_manager
                ? static_cast<const SceneResource *>(m_resource_manager->get(SceneResource::RESOURCE_TYPE, scene_name))
                : nullptr;
        const SceneMesh found = SceneResource::find_mesh(scene, mesh_name);
        // Made whatever the lookup found: if the scene is not loaded, the instance exists without
        // a mesh and build warns.
        const u32 i = create(entities[entity_indices[k]], ids[k]);
        // Materials come first, as build refuses an empty map. Each entry has the material name at
        // 0 and the slot name at 8; a slot listed twice keeps the last material accepted.
        for (u64 m = 0; m < materials; ++m) {
            const u8 *entry = at + SPAWN_ENTRY_SIZE + m * SPAWN_MATERIAL_SIZE;
            set_material(i, read_u32(entry + 8), read_u64(entry));
        }
        // build does not store the node name, and a later graph change or rebuild looks the node
        // up by it.
        m_node_names[i] = settings.node_name;
        build_mesh_object(i, scene_name, found.geometry, settings, found.skin);
    }
}

} // namespace ironfern
