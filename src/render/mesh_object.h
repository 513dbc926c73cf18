// The game-side object of one drawable mesh of a unit or a mesh component: culling flags, visibility mask, name,
// the node that places it, its geometry and skin, and one owned Material per material slot of the geometry. A unit
// makes it from its resource's mesh template, binds its materials, registers it with the world's RenderWorldProxy
// when its flags ask for a render side (0x1, 0x2 or 0x10), and destroys it (which frees its materials); a mesh
// component makes it bare, fills it and always registers it. Main thread only. Changes are
// reported as mesh messages through the proxy's stream slot once a stream exists; a mesh that is not registered
// keeps its visibility. Missing materials are never fatal: the slot gets the fallback material.
#pragma once

#include "foundation/array.h"
#include "foundation/id_string.h"

namespace ironfern {

class Material;
class MaterialManager;
class MaterialResource;
class MeshGeometry;
class ResourceManager;
class SceneGraph;
class SkinData;
class StateReflectionStream;
class UnitResource;
struct MeshTemplate;

// What replacing one slot's material reports: the replaced material's render handle (-1 when it had none or
// there was none) and name word, and the new material (null when nothing changed).
struct MaterialChange {
    i32 previous_handle = -1;
    u64 previous_name = 0;
    Material *material = nullptr;
};

class MeshObject {
public:
    static constexpr u32 TAG = 0x167e7974u;
    // Culling flags that give a mesh a render side.
    static constexpr u32 RENDER_FLAGS = 0x13u;

    // The bare form (mesh components, plug-ins): no flags, geometry or slots, the unit bounding volume.
    explicit MeshObject(Allocator &allocator);
    // The unit form: flags, name, node, bounds and skin from the template; one empty slot per geometry slot.
    MeshObject(Allocator &allocator, const MeshTemplate &mesh, const MeshGeometry *geometry);
    ~MeshObject();
    MeshObject(const MeshObject &) = delete;
    MeshObject &operator=(const MeshObject &) = delete;

    // Every slot from the set by its name; a slot the set lacks (or every slot without a set) gets the fallback
    // material, reported as a "MeshObject" warning when missing materials are warnings.
    void bind_materials(const MaterialManager *set, IdString64 unit_name);
    // Every slot from the unit resource's per-slot material map; a slot the map lacks or whose material resource
    // cannot be had gets the fallback material, reported as a "Unit" warning when missing materials are warnings.
    void bind_slot_materials(const UnitResource &unit, ResourceManager *resource_manager);

    // Replaces the material of the first slot of that name ({} and nothing changed when there is none), or of the
    // slot at index (the array grows to hold it). The new material comes from the resource: its single material,
    // or the set's material of material_name; the fallback material when the resource is null or the set lacks the
    // name. Nothing is posted: the caller registers the new material and posts the handles and materials.
    MaterialChange set_material(u32 slot_name, const MaterialResource *resource, u32 material_name);
    MaterialChange set_material_at(u32 slot, const MaterialResource *resource, u32 material_name);

    // Stores a changed flags word and posts it with the visibility; an unchanged word posts nothing.
    void set_flags(u32 value);
    // Stores min, max and radius and posts them.
    void set_bounding_volume(const f32 (&min)[3], const f32 (&max)[3], f32 radius);
    // Sets (visible) or clears the mask's bits of the visibility byte and posts it; nothing for an unregistered mesh.
    void set_visibility(bool visible, u8 mask = 255);
    // The render handles and the resource references of the batches' materials.
    void post_material_handles();
    void post_materials();

    bool needs_render_side() const { return (flags & RENDER_FLAGS) != 0; }
    bool is_registered() const { return handle != -1; }
    u32 slot_count() const;

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    Allocator *allocator;
    u32 flags = 0;
    u8 visibility = 255;
    u64 shader_pass_flags = 0;
    u32 name = 0;
    const SceneGraph *scene_graph = nullptr;
    u32 node = 0;
    const MeshGeometry *geometry = nullptr;
    f32 bounding_volume[7] = {-1, -1, -1, 1, 1, 1, 1};
    const SkinData *skin = nullptr;
    Array<Material *> materials;

private:
    // The render side reads the stream; none exists while the proxy is disabled, so nothing goes out.
    bool can_post() const { return is_registered() && stream_link && *stream_link; }
};

// Whether a slot whose material cannot be had is reported (the "missing_material" error level is "warning").
bool missing_materials_are_warnings();

} // namespace ironfern
