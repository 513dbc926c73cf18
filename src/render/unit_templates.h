// The render-side templates of a unit resource (mesh, camera and light templates, LOD descriptions) and its small
// tables (material slots, named groups, named string pairs). Owned by the UnitResource, every array on its
// allocator; filled by its reader on the loader thread, then read-only from any thread. Mesh templates point at
// the resource's geometries and skins, which live exactly as long.
#pragma once

#include "foundation/dynamic_string.h"

namespace ironfern {

class MeshGeometry;
class SkinData;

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
