// Writes "level" resources from a plain description, straight from the layout (not through the engine's reader):
// the 176-byte header, every table, embedded unit resources given as bytes (from the unit writer), script-data
// blocks, stories and a flow (by default the smallest: no nodes, a zeroed 40-byte instance-data template). Every
// table a level always reads is written even when empty. The offsets of the fields a test may want to damage are
// recorded by name, so hostile fixtures are made by changing one u32 of a good level. The object-set names come
// last, so cutting the final byte leaves the last name without its NUL. Plain functions and values, any thread.
//   LevelDesc level;  level.units.push_back({...});  LevelWritten written = write_level(level);
//   corrupt_level_u32(written, "header.triggers", u32(written.bytes.size()));
#pragma once

#include "foundation/types.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

// A script-data block: {u32 value count; values}; each value {u32 path length, keys, u32 type, payload}.
class ScriptDataWriter {
public:
    ScriptDataWriter &boolean(const std::vector<u32> &path, bool value);
    ScriptDataWriter &number(const std::vector<u32> &path, f32 value);
    // u32 length, the characters, zero padding to a multiple of 4.
    ScriptDataWriter &string(const std::vector<u32> &path, const std::string &value);
    // Any type with the payload as given.
    ScriptDataWriter &raw(const std::vector<u32> &path, u32 type, const std::vector<u8> &payload);
    // A value whose path length is 0: that word alone.
    ScriptDataWriter &empty_path();
    std::vector<u8> bytes() const;

private:
    u32 m_count = 0;
    std::vector<u8> m_values;
};

using LevelVector3 = std::array<f32, 3>;
using LevelQuaternion = std::array<f32, 4>;
using LevelMatrix = std::array<f32, 16>;
inline constexpr LevelMatrix LEVEL_IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct LevelUnitDesc {
    u64 id = 0, name = 0, resource = 0, material = 0;
    LevelVector3 position = {};
    LevelQuaternion rotation = {0, 0, 0, 1};
    LevelVector3 scale = {1, 1, 1};
    std::vector<std::array<u8, 48>> orientation_overrides;
    std::vector<u32> object_sets;
    std::vector<u8> script_data; // a block from ScriptDataWriter; empty = none
};
struct LevelLightOverrideDesc {
    u32 unit_index = 0, light = 0;
    std::array<u8, 72> description = {};
};
struct LevelCameraOverrideDesc {
    u32 unit_index = 0, camera = 0;
    f32 far_range = 1000, near_range = 0.1f;
    u32 projection_type = 0;
    f32 vertical_fov = 1;
};
struct LevelTriggerDesc {
    LevelMatrix pose = LEVEL_IDENTITY;
    LevelVector3 half_extents = {1, 1, 1};
    u32 flow_node = 0, actor_template = 0, shape_template = 0;
    std::vector<u32> object_sets;
};
struct LevelParticleEffectDesc {
    u64 effect = 0;
    LevelVector3 position = {};
    LevelQuaternion rotation = {0, 0, 0, 1};
    LevelVector3 scale = {1, 1, 1};
    u32 spawn_on_load = 0;
    std::vector<u32> object_sets;
};
// A sound-scape source: 108 bytes in the level's sound-scape block {u32 count, sources}.
struct LevelSoundScapeItemDesc {
    u32 event = 0;
    LevelMatrix pose = LEVEL_IDENTITY; // the shape's centre in row 3, its axes in rows 0 to 2
    u32 shape = 0;                     // 0 sphere, 1 box
    LevelVector3 size = {};            // the sphere's radius first, or the box's half extents
    f32 range = 10;
    u32 positioning = 0;
    f32 min_distance = 0, max_distance = 10, min_wait = 0, max_wait = 0;
    std::vector<u32> object_sets;
};
struct LevelSplineDesc {
    u32 name = 0;
    std::vector<LevelVector3> points;
};
struct LevelVolumeTriangleDesc {
    f32 area = 0;
    u32 a = 0, b = 0, c = 0;
};
struct LevelVolumeDesc {
    LevelMatrix pose = LEVEL_IDENTITY, inverse_pose = LEVEL_IDENTITY;
    LevelVector3 bounds_min = {}, bounds_max = {};
    u32 name = 0;
    f32 total_area = 0;
    std::vector<std::array<f32, 2>> points;
    std::vector<LevelVolumeTriangleDesc> triangles; // written right after the points
};
struct LevelNestedLevelDesc {
    u64 id = 0, resource = 0;
    LevelVector3 position = {};
    LevelQuaternion rotation = {0, 0, 0, 1};
    LevelVector3 scale = {1, 1, 1};
};
struct LevelMaterialSlotDesc {
    u32 slot = 0;
    u64 material = 0;
};
struct LevelMaterialOverrideDesc {
    u32 unit_index = 0;
    std::vector<LevelMaterialSlotDesc> slots;
};
struct LevelStoryChannelDesc {
    u32 kind = 0;           // 0 node, 1 unit sub-object, 2 component
    u32 unit_index = 0;     // kinds 0 and 1
    u64 component_key = 0;  // kind 2, in place of the unit index
    u32 node = 0, channel_type = 0; // kind 2: channel_type is the property key
    u32 component_index = 0;        // kind 2: the element of a vector property
    u32 interpolation = 0, value_width = 1;
    u32 before_rule = 0, after_rule = 0;
    std::vector<u32> address; // kind 1: up to six property address words at 16, in place of channel_type
    std::vector<f32> keys; // (1 + value_width) words per key, the time first
};
struct LevelStoryTrackDesc {
    u32 id = 0;
    i32 cursor = 0;
    std::vector<f32> times;
};
struct LevelStoryDesc {
    u32 name = 0;
    f32 start_time = 0, end_time = 0;
    std::vector<LevelStoryChannelDesc> channels;
    std::vector<LevelStoryTrackDesc> tracks;
};

struct LevelDesc {
    std::vector<LevelUnitDesc> units;
    u32 background_unit_count = 0;
    std::vector<LevelLightOverrideDesc> light_overrides;
    std::vector<LevelCameraOverrideDesc> camera_overrides;
    std::vector<u8> level_unit; // a unit resource; empty = none
    // A compiled flow (flow writer), whose template becomes the level's flow data; empty = the smallest flow.
    std::vector<u8> flow;
    std::vector<LevelTriggerDesc> triggers;
    std::vector<std::pair<u32, u32>> unit_flow_bindings;   // {unit index, flow node}
    std::vector<std::pair<u32, u32>> entity_flow_bindings; // {entity index, flow node}
    std::vector<u8> navigation;                            // empty = none
    std::vector<u8> script_data = ScriptDataWriter().bytes();
    std::vector<LevelParticleEffectDesc> particle_effects;
    std::vector<LevelSplineDesc> splines;
    std::vector<LevelVolumeDesc> volumes;
    std::vector<std::vector<u8>> volume_units; // unit resources
    std::vector<std::string> object_sets;
    // A sound-scape block is written when there are items, or when sound_scape is set (an empty block).
    bool sound_scape = false;
    std::vector<LevelSoundScapeItemDesc> sound_scape_items;
    std::vector<LevelNestedLevelDesc> nested_levels;
    std::vector<u8> scatter, entities; // empty = none
    bool stories = false;              // a story table even when there are no stories
    std::vector<LevelStoryDesc> story_list;
    std::vector<LevelMaterialOverrideDesc> material_overrides;
};

struct LevelWritten {
    std::vector<u8> bytes;
    // Offsets of single u32 fields by name: "header.<field>" for every header word from 0x04 to 0x98, and
    // "unit[i].overrides", "unit_script_data[i]", "light_override[i].unit_index", "camera_override[i].unit_index",
    // "unit_flow_binding[i].unit_index", "material_override[i].unit_index", "material_override[i].slot_count",
    // "spline[i].point_count", "volume[i].triangles", "volume[i].point_count", "volume[i].triangle[t].a",
    // "volume_unit[i].offset", "volume_unit[i].size", "object_set_name[i]", "unit_object_sets[i].offset",
    // "story_table[k].offset", "story[k].track_offset", "story[k].channel[j].unit_index",
    // "story[k].channel[j].value_width", "story[k].channel[j].key_offset", "story[k].track[t].cursor",
    // "story[k].track[t].key_count", "flow.template_offset", "flow.template_size", "sound_scape.count",
    // "sound_scape[i].shape".
    std::vector<std::pair<std::string, size_t>> fields;
};

LevelWritten write_level(const LevelDesc &level);
// Offset of a recorded field; aborts when the name was not recorded (a broken fixture).
size_t level_offset(const LevelWritten &written, const std::string &name);
void corrupt_level_u32(LevelWritten &written, const std::string &name, u32 value);
// The names of the header's u32 fields from 0x04 to 0x98, in offset order.
const std::vector<std::string> &level_header_field_names();

} // namespace ironfern::test
