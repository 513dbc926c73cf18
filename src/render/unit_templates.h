// The templates a unit resource holds besides its geometry: physics actors with their shapes, joints, movers,
// vehicles, LOD objects, terrains, mesh, camera and light templates, and the small tables (material slots, groups,
// string pairs). Owned by the UnitResource, every array on its allocator; filled by its reader on the loader thread,
// then read-only (only bring-in and bring-out, on the main thread, change a shape's mesh object). The meaning of
// the raw words belongs to physics and terrain; only their order and widths are fixed here.
#pragma once

#include "foundation/dynamic_string.h"
#include "foundation/math_types.h"

namespace ironfern {

class MeshGeometry;
class SkinData;

enum ShapeType : u32 {
    SHAPE_SPHERE = 0,
    SHAPE_BOX = 1,
    SHAPE_CAPSULE = 2,
    SHAPE_TRIANGLE_MESH = 3,
    SHAPE_CONVEX_MESH = 4,
    SHAPE_HEIGHT_FIELD = 5,
};

struct ShapeTemplate {
    explicit ShapeTemplate(Allocator &allocator) : cooked_data(allocator) {}
    ShapeTemplate(ShapeTemplate &&) noexcept = default;

    u32 type = 0;
    u32 material = 0;
    u32 shape_template = 0;
    Matrix4x4 local_pose = {};
    // Types 3 to 5; its count is 0 while the mesh object exists (the bytes are kept).
    Array<u8> cooked_data;
    u32 shape_value = 0;
    // Sphere: radius; box: 3 half extents; capsule: 2 values; height field: g1..g5 in field order and the flag.
    u32 geometry[5] = {};
    u8 geometry_flag = 0;
    // The triangle mesh, convex mesh or height field made at bring-in; null otherwise.
    void *physics_object = nullptr;
};

struct ActorTemplate {
    explicit ActorTemplate(Allocator &allocator) : shapes(allocator) {}
    u32 name = 0;
    u32 actor_template = 0;
    u32 node = 0;
    f32 settings_override = 0.0f;
    Array<ShapeTemplate> shapes;
    f32 actor_values[6] = {};
    u8 enabled = 0;
};

inline constexpr u32 JOINT_VALUE_COUNT = 25;
struct JointTemplate {
    u32 name;
    u32 first_actor;
    u32 second_actor;
    u32 values[JOINT_VALUE_COUNT];
    u32 kind;
    // Only read when kind is 0.
    u32 extra;
};

struct MoverTemplate {
    u32 name;
    u32 settings[6];
};

struct MaterialSlot {
    u32 slot_name;
    u64 material;
};

// A simple-animation group or a visibility group (whose entries are indices into the unit's meshes).
struct NamedU32List {
    explicit NamedU32List(Allocator &allocator) : list(allocator) {}
    NamedU32List(NamedU32List &&) noexcept = default;
    void assign(const NamedU32List &other)
    {
        name = other.name;
        list.assign(other.list);
    }
    u32 name = 0;
    Array<u32> list;
};
using SimpleAnimationGroup = NamedU32List;
using VisibilityGroup = NamedU32List;

struct NamedStringPair {
    explicit NamedStringPair(Allocator &allocator) : first(allocator), second(allocator) {}
    NamedStringPair(NamedStringPair &&) noexcept = default;
    void assign(const NamedStringPair &other)
    {
        name = other.name;
        first.assign(other.first);
        second.assign(other.second);
    }
    u32 name = 0;
    DynamicString first;
    DynamicString second;
};

struct LODStep {
    explicit LODStep(Allocator &allocator) : meshes(allocator) {}
    LODStep(LODStep &&) noexcept = default;
    f32 upper_bound = 0.0f;
    f32 lower_bound = 0.0f;
    // Indices into the unit's meshes.
    Array<u32> meshes;
};

struct LODDescription {
    explicit LODDescription(Allocator &allocator) : steps(allocator) {}
    u32 name = 0;
    u32 node = 0;
    Array<LODStep> steps;
    f32 bounding_volume[7] = {};
    u32 culling_flags = 0;
};

inline constexpr u32 MAX_TERRAIN_LAYERS = 16;
inline constexpr u32 MAX_TERRAIN_LAYER_RECORDS = 8;
struct TerrainChannelRecord {
    u32 word;
    struct {
        u64 name;
        u32 a;
        u32 b;
    } entries[4];
};
struct TerrainLayer {
    u64 name;
    u32 word;
    u32 kind;
    struct {
        u32 word;
        TerrainChannelRecord channel;
    } channels[4];
    u32 record_count;
    struct {
        u32 word;
        u32 values[4];
    } records[MAX_TERRAIN_LAYER_RECORDS];
};

struct TerrainDescription {
    explicit TerrainDescription(Allocator &allocator) : patches(allocator), data(allocator) {}
    u32 name = 0;
    u32 second_word = 0;
    f32 bounding_volume[7] = {};
    u32 third_word = 0;
    // Six words per patch.
    Array<u32> patches;
    u32 fourth_word = 0;
    u32 layer_count = 0;
    TerrainLayer layers[MAX_TERRAIN_LAYERS] = {};
    Array<u8> data;
};

// Lists of pairs keep two words per pair.
struct VehiclePart {
    explicit VehiclePart(Allocator &allocator) : pairs(allocator), list(allocator) {}
    VehiclePart(VehiclePart &&) noexcept = default;
    u32 first = 0;
    Array<u32> pairs;
    u32 words[11] = {};
    u8 flag = 0;
    u32 after_flag[3] = {};
    u32 block[7] = {};
    Array<u32> list;
    u32 tail[14] = {};
};

struct VehicleDescription {
    explicit VehicleDescription(Allocator &allocator)
        : a_pairs(allocator), list(allocator), pairs(allocator), parts(allocator)
    {
    }
    u8 flag = 0;
    u32 header[4] = {};
    u32 a_word = 0;
    Array<u32> a_pairs;
    u32 a_block[7] = {};
    u32 a_tail_words[2] = {};
    u8 a_tail_flag = 0;
    u32 a_tail[6] = {};
    u32 b[5] = {};
    u32 c[7] = {};
    u8 second_flag = 0;
    u32 words_1[2] = {};
    Array<u32> list;
    u32 words_2[2] = {};
    u32 d[9] = {};
    u32 e[9] = {};
    Array<u32> pairs;
    u8 f_flag = 0;
    u32 f[4] = {};
    Array<VehiclePart> parts;
};

// The template fields of a unit's mesh, camera and light; the render objects that copy them come later.
struct MeshTemplate {
    u32 name;
    u32 node;
    const MeshGeometry *geometry;
    const SkinData *skin;
    u32 culling_flags;
    f32 bounding_volume[7];
};

struct CameraProjection {
    f32 vertical_fov;
    f32 frustum[4];
    f32 shear[2];
    u32 kind;
};

struct CameraTemplate {
    u32 name;
    u32 node;
    f32 near_range;
    f32 far_range;
    u32 mode; // 0 mono, 1 stereo
    u32 projection_type;
    CameraProjection eyes[2];
};

struct LightTemplate {
    u32 name;
    u32 node;
    f32 values[11]; // colour rgb, intensity, falloff start/end, box value 3, spot start/end, box value 6, depth bias
    u32 type;       // 0 omni, 1 spot, 2 box, 3 directional
    u32 flags;      // 0x1 casts shadows, 0x2 disabled, 0x4 baked
    u64 material;
};

} // namespace ironfern
