// A loaded "level" resource: one block holding the compiled level as it came from the data, used in place, with the
// level unit and the volume units read out of it into UnitResource objects whose addresses the load writes into the
// header's two run-time slots. Load (loader thread) checks the whole block once, in 64-bit arithmetic, before
// anything reads it: a block that fails is logged under "Level" with the resource's name and the reason, whatever
// was built is freed and the load answers null. Every accessor below relies on that check and reads nothing else;
// indices a caller passes are checked (null, 0 or false when out of range). After load the block is read-only and
// read on the main thread; levels built from it must be destroyed before unload.
//   const char *reason = LevelResource::validate(bytes, size, scratch);  // null: every reader may trust the block
#pragma once

#include "animation/story_curve.h"
#include "foundation/math_types.h"
#include "foundation/types.h"

#include <cstddef>

namespace ironfern {

class Allocator;
class PhysicsSdk;
class PropertyBlob;
class RenderResourceContext;
class StreamReader;
class UnitResource;

template <class T> class Array;

// The header at offset 0. Every offset names a byte of the block; 0 means none only where the comment says so.
struct LevelHeader {
    u32 reserved_0;
    u32 unit_count;
    u32 background_unit_count; // the last this-many unit records are spawned on request only
    u32 unit_script_data;      // u32 per unit record: its script-data block, 0 = none
    u32 light_overrides;
    u32 camera_overrides;
    u32 level_unit_offset;
    u32 level_unit_size; // 0 = none
    u32 flow;
    u32 flow_data;
    u32 trigger_count;
    u32 triggers;
    u32 unit_flow_binding_count;
    u32 unit_flow_bindings;
    u32 entity_flow_binding_count;
    u32 entity_flow_bindings;
    u32 navigation; // 0 = none
    u32 script_data;
    u32 particle_effect_count;
    u32 particle_effects;
    u32 spline_count;
    u32 splines;
    u32 volume_count;
    u32 volumes;
    u32 volume_unit_count;
    u32 volume_units; // {u32 offset, u32 size} per volume unit
    u32 object_set_count;
    u32 object_set_names; // u32 offset per set of its NUL-terminated name
    u32 unit_object_sets;
    u32 particle_effect_object_sets;
    u32 trigger_object_sets;
    u32 sound_object_sets;
    u32 nested_level_count;
    u32 nested_levels;
    u32 scatter;     // 0 = none
    u32 sound_scape; // 0 = none
    u32 stories;     // 0 = none
    u32 entities;    // 0 = none
    u32 material_overrides;
    // Written by the load, like the two slots below (the stored word is not read): the block's size, the bound of
    // the data whose extent only its own reader knows (the navigation and entity data).
    u32 block_size;
    // Written by the load; whatever the data holds here is overwritten.
    UnitResource *level_unit;
    UnitResource **volume_unit_array; // null when volume_unit_count is 0
};

// Placed at 0xb0 + 80 i.
struct LevelUnitRecord {
    u64 id; // XOR the level's id gives the spawned unit's id
    u64 name;
    u64 resource;
    u64 material; // 0 = the unit resource's default
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
    u32 override_count;
    u32 overrides; // override_count records of LEVEL_ORIENTATION_OVERRIDE_SIZE bytes
};

struct LevelNestedLevelRecord {
    u64 id; // XOR the parent level's id gives the nested level's id
    u64 resource;
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
};

struct LevelTriggerRecord {
    Matrix4x4 pose;
    Vector3 half_extents;
    u32 flow_node;
    u32 actor_template;
    u32 shape_template;
};

struct LevelParticleEffectRecord {
    u64 effect;
    Vector3 position;
    Quaternion rotation;
    Vector3 scale;
    u32 spawn_on_load;
    u32 reserved;
};

// Fixed part of a volume record; the outline points follow it, the triangle table sits at `triangles` from the
// record's start.
struct LevelVolumeRecord {
    Matrix4x4 pose;
    Vector3 bounds_min;
    Vector3 bounds_max;
    Matrix4x4 inverse_pose;
    u32 name;
    f32 total_area;
    u32 triangle_count;
    u32 triangles;
    u32 point_count;
};

struct LevelVolumeTriangle {
    f32 area;
    u32 a, b, c;
};

struct LevelUnitFlowBinding {
    u32 unit_index;
    u32 flow_node;
    u32 reserved;
};

struct LevelEntityFlowBinding {
    u32 entity_index;
    u32 flow_node;
};

struct LevelLightOverride {
    u32 unit_index;
    u32 light;
    u8 description[72]; // as Light::set_data takes it; u64 material name at 56
};

struct LevelCameraOverride {
    u32 unit_index;
    u32 camera;
    f32 far_range;
    f32 near_range;
    u32 projection_type;
    f32 vertical_fov;
};

struct LevelObjectSetListReference {
    u32 count;
    u32 offset; // count u32 IdString32 set names
};

inline constexpr u32 LEVEL_HEADER_SIZE = 0xb0;
inline constexpr u32 LEVEL_UNIT_RECORD_SIZE = 80;
inline constexpr u32 LEVEL_ORIENTATION_OVERRIDE_SIZE = 48;
inline constexpr u32 LEVEL_NESTED_LEVEL_RECORD_SIZE = 56;
inline constexpr u32 LEVEL_TRIGGER_RECORD_SIZE = 88;
inline constexpr u32 LEVEL_PARTICLE_EFFECT_RECORD_SIZE = 56;
inline constexpr u32 LEVEL_VOLUME_RECORD_SIZE = 172; // without its points and triangles
inline constexpr u32 LEVEL_VOLUME_TRIANGLE_SIZE = 16;
inline constexpr u32 LEVEL_SPLINE_RECORD_SIZE = 8; // without its points
inline constexpr u32 LEVEL_UNIT_FLOW_BINDING_SIZE = 12;
inline constexpr u32 LEVEL_ENTITY_FLOW_BINDING_SIZE = 8;
inline constexpr u32 LEVEL_LIGHT_OVERRIDE_SIZE = 80;
inline constexpr u32 LEVEL_CAMERA_OVERRIDE_SIZE = 24;
inline constexpr u32 LEVEL_MATERIAL_SLOT_RECORD_SIZE = 12; // u32 slot, then an unaligned u64 material at 4
inline constexpr u32 LEVEL_OBJECT_SET_LIST_REFERENCE_SIZE = 8;
inline constexpr u32 LEVEL_VOLUME_UNIT_ENTRY_SIZE = 8;
inline constexpr u32 LEVEL_STORY_ENTRY_SIZE = 8;
// A story: a story curve block (head: channel count at 4, track count at 8, track area at 12), its records the
// channels. A channel starts with its kind; a node or sub-object channel names its level unit's index at 8.
inline constexpr u32 LEVEL_STORY_HEADER_SIZE = StoryCurve::BLOCK_HEADER_SIZE;
inline constexpr u32 LEVEL_STORY_CHANNEL_SIZE = StoryCurve::RECORD_SIZE;
inline constexpr u32 LEVEL_STORY_CHANNEL_KIND = 0;
inline constexpr u32 LEVEL_STORY_CHANNEL_UNIT_INDEX = 8;
enum LevelStoryChannelKind : u32 { STORY_NODE_CHANNEL = 0, STORY_SUB_OBJECT_CHANNEL = 1, STORY_COMPONENT_CHANNEL = 2 };
inline constexpr u32 LEVEL_STORY_TRACK_HEADER_SIZE = 12;
// What the level reads of the flow resource it embeds: the template's offset at 0x64 and its size at 0x68. Every
// flow's instance data starts with a 40-byte header that the flow runtime writes.
inline constexpr u32 LEVEL_FLOW_HEADER_SIZE = 0x6c;
inline constexpr u32 LEVEL_FLOW_TEMPLATE_OFFSET = 0x64;
inline constexpr u32 LEVEL_FLOW_TEMPLATE_SIZE = 0x68;
inline constexpr u32 FLOW_DATA_HEADER_SIZE = 40;

static_assert(sizeof(LevelHeader) == LEVEL_HEADER_SIZE);
static_assert(offsetof(LevelHeader, unit_count) == 0x04 && offsetof(LevelHeader, unit_script_data) == 0x0c);
static_assert(offsetof(LevelHeader, level_unit_offset) == 0x18 && offsetof(LevelHeader, flow) == 0x20);
static_assert(offsetof(LevelHeader, trigger_count) == 0x28 && offsetof(LevelHeader, navigation) == 0x40);
static_assert(offsetof(LevelHeader, script_data) == 0x44 && offsetof(LevelHeader, spline_count) == 0x50);
static_assert(offsetof(LevelHeader, volume_unit_count) == 0x60 && offsetof(LevelHeader, object_set_count) == 0x68);
static_assert(offsetof(LevelHeader, unit_object_sets) == 0x70 && offsetof(LevelHeader, sound_object_sets) == 0x7c);
static_assert(offsetof(LevelHeader, nested_level_count) == 0x80 && offsetof(LevelHeader, scatter) == 0x88);
static_assert(offsetof(LevelHeader, stories) == 0x90 && offsetof(LevelHeader, material_overrides) == 0x98);
static_assert(offsetof(LevelHeader, level_unit) == 0xa0 && offsetof(LevelHeader, volume_unit_array) == 0xa8);
static_assert(sizeof(LevelUnitRecord) == LEVEL_UNIT_RECORD_SIZE && offsetof(LevelUnitRecord, override_count) == 72);
static_assert(sizeof(LevelNestedLevelRecord) == LEVEL_NESTED_LEVEL_RECORD_SIZE);
static_assert(sizeof(LevelTriggerRecord) == LEVEL_TRIGGER_RECORD_SIZE);
static_assert(sizeof(LevelParticleEffectRecord) == LEVEL_PARTICLE_EFFECT_RECORD_SIZE);
static_assert(sizeof(LevelVolumeRecord) == LEVEL_VOLUME_RECORD_SIZE && offsetof(LevelVolumeRecord, name) == 152);
static_assert(sizeof(LevelVolumeTriangle) == LEVEL_VOLUME_TRIANGLE_SIZE);
static_assert(sizeof(LevelUnitFlowBinding) == LEVEL_UNIT_FLOW_BINDING_SIZE);
static_assert(sizeof(LevelEntityFlowBinding) == LEVEL_ENTITY_FLOW_BINDING_SIZE);
static_assert(sizeof(LevelLightOverride) == LEVEL_LIGHT_OVERRIDE_SIZE);
static_assert(sizeof(LevelCameraOverride) == LEVEL_CAMERA_OVERRIDE_SIZE);
static_assert(sizeof(LevelObjectSetListReference) == LEVEL_OBJECT_SET_LIST_REFERENCE_SIZE);

// An item's object-set names; count 0 = in no set.
struct LevelObjectSetList {
    u32 count = 0;
    const u32 *ids = nullptr;
};

struct LevelSpline {
    const Vector3 *points = nullptr;
    u32 point_count = 0;
};

enum class LevelObjectSetKind : u32 { Unit, ParticleEffect, Trigger, SoundItem };

// One unit's entry of the material-override block: its slot records follow at `slots`.
struct LevelMaterialOverride {
    u32 unit_index = 0;
    u32 slot_count = 0;
    const u8 *slots = nullptr; // slot_count records of LEVEL_MATERIAL_SLOT_RECORD_SIZE bytes
};

struct LevelMaterialSlot {
    u32 slot = 0;      // IdString32 of the material slot
    u64 material = 0;  // IdString64 of a "material" resource
};

namespace LevelResource {

inline constexpr u64 RESOURCE_TYPE = 0x2a690fd348fe9ac5ull; // IdString64("level")
inline constexpr u64 LEVEL_UNIT_NAME = 0x46cab355bd8d4d37ull;
inline constexpr u64 VOLUME_UNIT_NAME = 0x6ad9817aa72d9533ull; // IdString64("volume")

// Null when every reader of the block may trust it; otherwise why not (a format_message text: use it at once).
// The block's address must be 16-byte aligned, as the load allocates it. scratch lends 8 bytes per story entry
// for the duration of the call.
const char *validate(const void *block, u64 size, Allocator &scratch);

// The resource-type operations. load answers the block, or null (logged) for a stream that cannot be read whole,
// a block that fails validate, an embedded unit its reader refuses, or memory the allocator refuses.
void *load(u64 name, StreamReader &reader, Allocator &allocator, RenderResourceContext *render_context);
void unload(void *block, Allocator &allocator, RenderResourceContext *render_context);
// physics null: no physics meshes (the embedded units' geometries are still bound).
void bring_in(void *block, PhysicsSdk *physics);
void bring_out(void *block, PhysicsSdk *physics);

// Readers of a loaded (validated) block.
const LevelHeader &header(const void *block);
u32 num_units(const void *block);
const LevelUnitRecord *unit_table(const void *block);
const u8 *unit_data(const void *block, u32 unit_index);
const u8 *data(const void *block);
// The navigation mesh blob and the bytes from it to the block's end (its own reader bounds it by them); the empty
// blob (12 bytes) when the level has none.
const void *navigation_data(const void *block, u64 &out_size);
u32 num_object_sets(const void *block);
const char *object_set_name(const void *block, u32 i);
LevelObjectSetList object_sets_of(const void *block, LevelObjectSetKind kind, u32 index);
bool unit_in_object_set(const void *block, u32 unit_index, u32 set);
// Appends every volume record named name, in record order.
void find_volumes(const void *block, u32 name, Array<const LevelVolumeRecord *> &out_volumes);
// point_count (x, y) pairs.
const f32 *volume_points(const LevelVolumeRecord &volume);
const LevelVolumeTriangle *volume_triangles(const LevelVolumeRecord &volume);
u32 num_splines(const void *block);
LevelSpline spline(const void *block, u32 name);
LevelSpline spline_by_index(const void *block, u32 i);
// The story's data block (first match in table order), or null.
const u8 *find_story(const void *block, u32 name);
// The material-override entries in block order: the count, the first entry, and each entry's successor.
u32 num_material_overrides(const void *block);
const u8 *first_material_override(const void *block);
LevelMaterialOverride read_material_override(const u8 *&cursor);
// The i-th slot record (i < slot_count); its material name sits unaligned and is copied out.
LevelMaterialSlot material_slot(const LevelMaterialOverride &entry, u32 i);
UnitResource *level_unit(const void *block);
UnitResource *volume_unit(const void *block, u32 i);
// The entity data and the bytes from it to the block's end (its reader checks it within them); null and 0 when the
// level has none.
const u8 *entity_data(const void *block, u64 &out_size);
// The sound-scape data ({u32 count, 108-byte source descriptions}) and the bytes from it to the block's end; null and
// 0 when the level has none. Its count and records are the sound scape's to check against that size.
const u8 *sound_scape_data(const void *block, u64 &out_size);

} // namespace LevelResource

// Reads one value of a script-data block at cursor and moves the cursor past it. With a blob, the value is stored
// under its path when every enclosing key names a table there; otherwise it is only stepped over. The block must
// have passed LevelResource::validate.
void read_script_data_value(const u8 *&cursor, PropertyBlob *blob);
// The whole block: its value count, then each value.
void read_script_data_block(const u8 *block, PropertyBlob *blob);

} // namespace ironfern
