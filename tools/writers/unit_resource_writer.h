// Writes "unit" resources from a plain description, section by section in the engine's stream order, and records
// where every list count and every field a test may want to damage was written, so hostile fixtures are made by
// changing one chosen u32 of a good stream. Plain functions and value types, any thread. Object references are
// written as given (table index: 1 + geometry index, then skins after the geometries).
//   UnitWritten written = write_unit_resource(unit);  corrupt_u32(written, "mesh[0].geometry", 99);
#pragma once

#include "foundation/types.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

struct UnitChannelDesc {
    u32 semantic = 0, type = 2, semantic_index = 0, stream = 0;
    u8 per_instance = 0;
};
struct UnitBatchDesc {
    u32 material_slot = 0, first_triangle = 0, triangle_count = 0, bone_set = 0;
};
struct UnitGeometryDesc {
    std::vector<u8> vertex_data;
    u32 vertex_update_mode = 0, vertex_data_source = 0, vertex_count = 0, stride = 0;
    std::vector<UnitChannelDesc> channels;
    u32 index_update_mode = 0, index_data_source = 0, index_format = 0, index_count = 0;
    std::vector<u8> index_data;
    std::vector<UnitBatchDesc> batches;
    std::array<f32, 7> bounding_volume = {};
    std::vector<u32> material_slots;
};
// A triangle-list geometry of vertex_count positions (type-2 POSITION then type-2 NORMAL) and 16-bit indices.
UnitGeometryDesc make_triangle_geometry(u32 vertex_count, const std::vector<u16> &indices, u32 slot_count = 1);

struct UnitSkinDesc {
    std::vector<std::array<f32, 16>> offsets;
    std::vector<u32> nodes;
    std::vector<std::vector<u32>> bone_sets;
};
struct UnitNodeDesc {
    std::array<f32, 15> local = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1};
    std::array<f32, 16> world = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u16 link_kind = 0, parent = 0;
    u32 name = 0;
};
struct UnitMeshDesc {
    u32 name = 0, node = 0, geometry = 0, skin = 0, culling_flags = 1;
    std::array<f32, 7> bounding_volume = {};
};
struct UnitShapeDesc {
    u32 type = 0, material = 0, shape_template = 0;
    std::array<f32, 16> local_pose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::vector<u8> cooked_data;
    u32 shape_value = 0;
    // Written as the type asks: 1, 3, 2 or (height field, in stream order) 5 words and the flag.
    std::array<u32, 5> geometry = {};
    u8 geometry_flag = 0;
};
struct UnitActorDesc {
    u32 name = 0, actor_template = 0, node = 0;
    f32 settings_override = 0;
    std::vector<UnitShapeDesc> shapes;
    std::array<f32, 6> values = {};
    u8 enabled = 1;
};
struct UnitCameraDesc {
    u32 name = 0, node = 0;
    f32 near_range = 0.1f, far_range = 1000.0f;
    u32 mode = 0, projection_type = 0;
    std::array<f32, 14> eyes = {}; // per eye: fov, 4 extents, 2 shears (the kinds follow separately)
    std::array<u32, 2> eye_kinds = {};
};
struct UnitLightDesc {
    u32 name = 0, node = 0;
    std::array<f32, 11> values = {};
    u32 type = 0, flags = 0;
    u64 material = 0;
};
struct UnitLODStepDesc {
    f32 upper = 0, lower = 0;
    std::vector<u32> meshes;
};
struct UnitLODDesc {
    u32 name = 0, node = 0;
    std::vector<UnitLODStepDesc> steps;
    std::array<f32, 7> bounding_volume = {};
    u32 culling_flags = 0;
};
struct UnitTerrainLayerDesc {
    u64 name = 0;
    u32 word = 0, kind = 0;
    // Four times {u32, channel {u32, four times {u64, u32, u32}}}, flattened: 4 x (2 + 4 x 3) values.
    std::array<u64, 56> channel_values = {};
    std::vector<std::array<u32, 5>> records;
};
struct UnitTerrainDesc {
    u32 name = 0, second_word = 0;
    std::array<f32, 7> bounding_volume = {};
    u32 third_word = 0;
    std::vector<std::array<u32, 6>> patches;
    u32 fourth_word = 0;
    std::vector<UnitTerrainLayerDesc> layers;
    std::vector<u8> data;
};
struct UnitJointDesc {
    u32 name = 0, first_actor = 0, second_actor = 0;
    std::array<u32, 25> values = {};
    u32 kind = 0, extra = 0; // extra only written for kind 0
};
struct UnitMoverDesc {
    u32 name = 0;
    std::array<u32, 6> settings = {};
};
struct UnitNamedList {
    u32 name = 0;
    std::vector<u32> list;
};
struct UnitStringPairDesc {
    u32 name = 0;
    std::string first, second;
};
struct UnitVehiclePartDesc {
    u32 first = 0;
    std::vector<std::pair<u32, u32>> pairs;
    std::array<u32, 11> words = {};
    u8 flag = 0;
    std::array<u32, 3> after_flag = {};
    std::array<u32, 7> block = {};
    std::vector<u32> list;
    std::array<u32, 14> tail = {};
};
struct UnitVehicleDesc {
    u8 flag = 1;
    std::array<u32, 4> header = {};
    u32 a_word = 0;
    std::vector<std::pair<u32, u32>> a_pairs;
    std::array<u32, 7> a_block = {};
    std::array<u32, 2> a_tail_words = {};
    u8 a_tail_flag = 0;
    std::array<u32, 6> a_tail = {};
    std::array<u32, 5> b = {};
    std::array<u32, 7> c = {};
    u8 second_flag = 0;
    std::array<u32, 2> words_1 = {};
    std::vector<u32> list;
    std::array<u32, 2> words_2 = {};
    std::array<u32, 9> d = {}, e = {};
    std::vector<std::pair<u32, u32>> pairs;
    u8 f_flag = 0;
    std::array<u32, 4> f = {};
    std::vector<UnitVehiclePartDesc> parts;
};
struct UnitMaterialSlotDesc {
    u32 slot_name = 0;
    u64 material = 0;
};

struct UnitResourceDesc {
    u32 leading_word = 0;
    std::vector<UnitGeometryDesc> geometries;
    std::vector<UnitSkinDesc> skins;
    std::vector<u8> simple_animation_data;
    std::vector<UnitNamedList> simple_animation_groups;
    std::vector<UnitNodeDesc> nodes;
    std::vector<UnitMeshDesc> meshes;
    std::vector<UnitActorDesc> actors;
    std::vector<UnitCameraDesc> cameras;
    std::vector<UnitLightDesc> lights;
    std::vector<UnitLODDesc> lod_objects;
    std::vector<UnitTerrainDesc> terrains;
    std::vector<UnitJointDesc> joints;
    std::vector<UnitMoverDesc> movers;
    std::vector<UnitStringPairDesc> named_string_pairs;
    u8 has_bones = 0;
    std::string state_machine;
    std::vector<u8> script_data;
    std::vector<UnitNamedList> visibility_groups;
    std::vector<u8> flow_data, flow_resource, geometry_data_table, discarded_physics_block, physics_data;
    u64 default_material = 0;
    std::vector<UnitMaterialSlotDesc> material_slots;
    std::vector<u8> cloth_data;
    std::vector<UnitVehicleDesc> vehicles;
    u64 bones_resource = 0;
};

struct UnitWritten {
    std::vector<u8> bytes;
    // Every u32 count or length written, in stream order, named after what it counts ("geometry[0].channels").
    std::vector<std::pair<std::string, size_t>> counts;
    // Offsets of single fields tests damage ("mesh[0].geometry", "node[2].link", "geometry[0].vertex_count").
    std::vector<std::pair<std::string, size_t>> fields;
};

UnitWritten write_unit_resource(const UnitResourceDesc &unit);
// One record appended to out as the unit stream writes it, its counts and fields recorded under name (the scene
// graph's under prefix + "nodes", prefix + "node[i].link"): for writers of other resources that reuse the records.
void append_unit_geometry(UnitWritten &out, const std::string &name, const UnitGeometryDesc &geometry);
void append_unit_skin(UnitWritten &out, const std::string &name, const UnitSkinDesc &skin);
void append_unit_scene_graph(UnitWritten &out, const std::string &prefix, const std::vector<UnitNodeDesc> &nodes);
// Offset of a recorded count or field; aborts when the name was not recorded (a broken fixture).
size_t unit_offset(const UnitWritten &written, const std::string &name);
void corrupt_u32(UnitWritten &written, const std::string &name, u32 value);

// A geometry data table: the entry count, the entries {geometry index, offset}, then each entry's block, its
// offset counted from the table's start.
std::vector<u8> write_geometry_data_table(const std::vector<std::pair<u32, std::vector<u8>>> &entries);
// A triangle tree block of one leaf node over items 0 .. item_count - 1.
std::vector<u8> write_leaf_triangle_tree(u32 item_count);

} // namespace ironfern::test
