// Clothing: cloth meshes of units simulated beside a world's scene, fed by the units' skeletons and by wind, and
// drawn by a clothing renderer in place of the mesh they replace. A physics world reaches clothing only through a
// ClothingBackend. No platform this engine builds for has a cloth simulation, so the only backend is the null one:
// nothing is made (null), the replaced meshes stay as they are, updates, observers and wind do nothing, and there
// is no renderer, so units skip their clothing tables. Main thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class ApexRenderer;
class MeshObject;
class SceneGraph;
class VectorFieldSampler;
struct VectorField;

// One clothing actor, from its unit's spawn to its destruction; its world's allocator holds it.
struct Clothing {
    static constexpr u32 TAG = 0x3768b277u; // 0 once released
    static constexpr u32 NOT_LISTED = 0xffffffffu;
    static constexpr u32 MAX_BONES = 256;
    static constexpr u32 MAX_COLLISIONS = 16;

    u32 tag = TAG;
    void *actor = nullptr;             // the simulation's clothing actor
    const char *asset_name = nullptr;  // inside the unit resource
    u32 index = NOT_LISTED;            // in the world's clothing list
    SceneGraph *scene_graph = nullptr; // the unit's
    u8 teleport = 0;                   // the next update moves the cloth without simulating the jump
    u32 bone_count = 0;
    u8 bone_nodes[MAX_BONES] = {}; // scene-graph node of each bone
    // The collision objects scripts made for the actor (cloth_operations.h), in the order the list keeps them.
    void *collisions[MAX_COLLISIONS] = {};
    u32 collision_count = 0;
};

class ClothingBackend {
public:
    virtual ~ClothingBackend() = default;
    // The clothing of one entry of a unit resource's clothing table in place of mesh, or null.
    virtual Clothing *create(const u8 *clothing_table, u32 entry, SceneGraph &graph, MeshObject *mesh) = 0;
    virtual void destroy(Clothing *clothing) = 0;
    // Once a frame, after the world's render step.
    virtual void update(f32 dt) = 0;
    // Adds the field's wind to every clothing actor until the next update.
    virtual void apply_wind(const VectorFieldSampler *sampler, const VectorField &field) = 0;
    virtual void set_observer(const Matrix4x4 &pose) = 0;
    virtual ApexRenderer *renderer() = 0;
    // A collision plane {normal, distance} for the clothing's actor, or null; moved and released by the calls below.
    virtual void *create_collision_plane(Clothing &clothing, const Vector3 &normal, f32 distance) = 0;
    virtual void set_collision_plane(void *collision, const Vector3 &normal, f32 distance) = 0;
    virtual void release_collision(void *collision) = 0;
};

class NullClothingBackend final : public ClothingBackend {
public:
    Clothing *create(const u8 *, u32, SceneGraph &, MeshObject *) override { return nullptr; }
    void destroy(Clothing *) override {}
    void update(f32) override {}
    void apply_wind(const VectorFieldSampler *, const VectorField &) override {}
    void set_observer(const Matrix4x4 &) override {}
    ApexRenderer *renderer() override { return nullptr; }
    void *create_collision_plane(Clothing &, const Vector3 &, f32) override { return nullptr; }
    void set_collision_plane(void *, const Vector3 &, f32) override {}
    void release_collision(void *) override {}
};

} // namespace ironfern
