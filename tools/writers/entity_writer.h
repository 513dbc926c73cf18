// Writes "entity" resources and the component data inside them for tests, benchmarks and the data tool, straight
// from the layout (not through the engine's reader): entities with parents, component records with their
// instances (entity index, guid, id) and data bytes, property blocks, the data component's per-instance records
// and debug-name records. Hostile resources are made by editing the bytes afterwards. Plain values, any thread.
//   EntityWriter w;  u32 root = w.entity();  w.entity(root);
//   w.component(IdString32("data").id).instance(root, 1, 7).data(data_instance({tag}, PropertyBlockWriter().f(k, 1)));
//   std::vector<u8> bytes = w.bytes();
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

class PropertyBlockWriter {
public:
    PropertyBlockWriter &boolean(u32 key, bool value);
    PropertyBlockWriter &number(u32 key, f32 value);
    PropertyBlockWriter &text(u32 key, const std::string &value);
    PropertyBlockWriter &floats(u32 key, const std::vector<f32> &values);
    // The block, of the given size or (0) the smallest that holds it, payloads carved from the end.
    std::vector<u8> bytes(u32 size = 0) const;

private:
    struct Property {
        u32 key;
        u32 type;
        u32 word;
        std::vector<u8> payload;
    };
    std::vector<Property> m_properties;
};

// One instance's record in a "data" component: tag count, tags, property block.
std::vector<u8> data_instance(const std::vector<u32> &tags, const std::vector<u8> &block);
// One "mesh" entry: scene resource, mesh name, the 40-byte settings (flags, has-bounds byte, min, max, radius, node
// name) and the {material, slot} pairs.
struct MeshMaterialDesc {
    u64 material;
    u32 slot;
};
std::vector<u8> mesh_instance(u64 scene, u32 mesh, u32 flags, const std::vector<f32> &bounds, u32 node_name,
                              const std::vector<MeshMaterialDesc> &materials);
// A placement of an "actor" entry or shape entry: rotation rows, position, scale.
struct ActorPoseDesc {
    f32 rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    f32 position[3] = {0, 0, 0};
    f32 scale[3] = {1, 1, 1};
};
// One shape of an "actor" entry: kind, material and shape template names, pose and 16 bytes of shape data (up to
// three floats, or a u64 scene name and a u32 mesh id for the mesh kinds 3 and 4).
struct ActorShapeDesc {
    u32 kind = 0;
    u32 material = 0;
    u32 shape_template = 0;
    ActorPoseDesc pose;
    std::vector<f32> floats;
    u64 scene = 0;
    u32 mesh_id = 0;
};
// One "actor" entry (84 bytes, then 96 per shape): actor template, mass (0 keeps the template's), pose, node name.
std::vector<u8> actor_instance(u32 actor_template, f32 mass, const ActorPoseDesc &pose, u32 node_name,
                               const std::vector<ActorShapeDesc> &shapes);
// One "animation_blender" entry (a "bones" name) and one "animation_state_machine" entry.
std::vector<u8> animation_blender_instance(u64 bones);
std::vector<u8> animation_state_machine_instance(u64 state_machine, u64 bones);
// One 32-byte debug-name record (the text cut at 32 bytes, NUL-padded).
std::vector<u8> debug_name_record(const std::string &name);
// One "script" record: the module name, NUL-terminated and padded with zeros to (length + 1) / 4 * 4 + 4 bytes.
std::vector<u8> script_record(const std::string &module);
// One "flow" record: the IdString64 of the flow resource's name (0: none).
std::vector<u8> flow_record(u64 flow_name);
// One 68-byte "transform" record: the 16 floats of a local pose (rotation rows, position, scale, padding) and the
// parent node's name id (0xFFFFFFFF: under the parent's transform).
std::vector<u8> transform_record(const f32 (&pose)[16], u32 parent_node = 0xffffffffu);

// One instance record of a "unit" component: the unit resource and its properties, each a key, a path of name ids
// into the unit's script data and a value (type 1 bool, 2 float, 3 string, 4 floats).
struct UnitPropertyDesc {
    u32 key;
    std::vector<u32> path;
    u32 type;
    std::vector<f32> floats; // types 1 (0 or 1), 2 and 4
    std::string text;        // type 3, written without a NUL
};
std::vector<u8> unit_record(u64 unit_resource, const std::vector<UnitPropertyDesc> &properties);

class EntityWriter {
public:
    class Component {
    public:
        Component &instance(u32 entity_index, u64 guid, u32 id);
        // Appends component data bytes.
        Component &data(const std::vector<u8> &bytes);

    private:
        friend class EntityWriter;
        u32 m_type = 0;
        std::vector<u32> m_entities;
        std::vector<u64> m_guids;
        std::vector<u32> m_ids;
        std::vector<u8> m_data;
    };

    // A new entity (its index); parent 0xFFFFFFFF for none.
    u32 entity(u32 parent = 0xffffffffu);
    // A new component record; the reference stays valid until the next component() call.
    Component &component(u32 type);
    std::vector<u8> bytes() const;

private:
    std::vector<u32> m_parents;
    std::vector<Component> m_components;
};

} // namespace ironfern::test
