// The game-side object of one drawable mesh of a unit or a mesh component: culling flags, visibility mask, name,
// the node that places it, its geometry and skin, and one owned Material per material slot of the geometry. A unit
// makes it from its resource's mesh template, binds its materials, registers it with the world's RenderWorldProxy
// when its flags ask for a render side (0x1, 0x2 or 0x10), and destroys it (which frees its materials); a mesh
// component makes it bare, fills it and always registers it. Main thread only. Changes are
// reported as mesh messages through the proxy's stream slot once a stream exists: flags and visibility, material
// handles, draw resources, the sort value and batch overrides in the create list; pass flags, merge keys, materials
// and bounds in update list 0. A mesh that is not registered keeps its visibility, and every operation that only
// posts does nothing on it. Missing materials are never fatal: the slot gets the fallback material.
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
struct MessageList;
struct RenderIntrinsic;

// One batch as a caller defines it in place of the geometry's: the first 28 bytes of its draw record's header
// (primitive type to instance count), the material slot it draws with and its bone set. Also the payload records of
// the batch-overrides message.
struct BatchOverride {
    u8 header[28];
    u32 material_slot;
    u32 bone_set;
};
static_assert(sizeof(BatchOverride) == 36);

// Sub-operations of mesh messages.
enum MeshMessage : u32 {
    MESH_SET_FLAGS = 0,
    MESH_SET_SHADER_PASS_FLAGS = 1,
    MESH_SET_MATERIAL_HANDLES = 2,
    MESH_SET_MERGE_GROUP = 3,
    MESH_ADD_DRAW_RESOURCE = 4,
    MESH_REMOVE_DRAW_RESOURCE = 5,
    MESH_CLEAR_DRAW_RESOURCES = 6,
    MESH_SET_SORT_VALUE = 7,
    MESH_SET_MATERIALS = 8,
    MESH_SET_BOUNDING_VOLUME = 9,
    MESH_SET_BATCH_OVERRIDES = 10,
};
// Where the lists of messages 2, 8 and 10 start, counted from the payload.
inline constexpr u32 MESH_HANDLE_LIST_OFFSET = 16;
inline constexpr u32 MESH_MATERIAL_LIST_OFFSET = 24;
inline constexpr u32 MESH_OVERRIDE_LIST_OFFSET = 16;
// Merge group -1 of message 3: keep the current one.
inline constexpr i32 MESH_KEEP_MERGE_GROUP = -1;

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
    // Stores a changed pass-flags word and posts it; an unchanged word or an unregistered mesh changes nothing.
    void post_shader_pass_flags(u64 value);
    // Replaces the override table (made on first use) by a copy of the records, which then stand for the
    // geometry's batches, and posts them.
    void set_batch_overrides(const BatchOverride *records, u32 count);
    // The render handles and the material data of the batches' materials (a slot without a material posts handle
    // 0xffffffff and no data, and is not drawn); conditions: count shader conditions (24 bytes each, the function
    // gets the record's user data) the render side binds the shaders under, ahead of the mesh's skin-weight count.
    void post_material_handles();
    void post_materials(const RenderIntrinsic *conditions = nullptr, u32 count = 0);
    // The sort depth of every draw: v / 65536 (0 lets the camera depth decide). Nothing is stored here.
    void set_explicit_sort_value(u32 v);
    // A render resource handle every batch's draw binds after the geometry's, taken off again, or all of them
    // (the geometry's too) gone.
    void add_draw_resource(u32 resource_handle);
    void remove_draw_resource(u32 resource_handle);
    void clear_draw_resources();
    // The merge keys computed again, with the current merge group or with a new one. refresh_materials is the
    // same message under the name material code (baked lighting) knows it by: it re-keys every batch's material.
    void refresh_merge_keys();
    void refresh_materials() { refresh_merge_keys(); }
    void set_merge_group(u32 group);

    // Drawn batches: the override records when a table exists, else the geometry's batches.
    u32 batch_count() const;
    // The material slot and bone set of batch i.
    u32 batch_slot(u32 i) const;
    u32 batch_bone_set(u32 i) const;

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
    // Owned; null until set_batch_overrides.
    Array<BatchOverride> *batch_overrides = nullptr;
    Array<Material *> materials;

private:
    // The render side reads the stream; none exists while the proxy is disabled, so nothing goes out.
    bool can_post() const { return is_registered() && stream_link && *stream_link; }
    // A message of data_size bytes after the type id and handle, in the create list or update list 0; the data.
    char *post(u32 operation, u32 data_size, bool create_list);
    void post_word(u32 operation, u32 value);
};

// Whether a slot whose material cannot be had is reported (the "missing_material" error level is "warning").
bool missing_materials_are_warnings();

} // namespace ironfern
