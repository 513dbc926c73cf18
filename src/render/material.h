// A game-side material instance: which shader draws a surface, under which name, with which pass flags and which
// texture overrides. Units, meshes, lights and terrains clone their instances from a material resource's stored
// material, own them (memory from their own allocator) and register them with their world's RenderWorldProxy,
// which gives them a render handle and the address of its stream slot. A material keeps no values: every value set
// on a registered material goes to its render side as a message in the world's current state-reflection record
// (sub-operations 0 to 8 and 10 in update list 0, 9 in the create list); on an unregistered one it does nothing.
// Only set_resource, set_shader and set_shader_pass_flags change the game-side object.
//
// Messages: header (24 bytes), then 24 material type id, 28 handle, and from 32 by sub-operation: 0 {variable,
// resource handle (0xffffff: none)}, 1 {shader}, 2 {u64 pass flags}, 3 {variable, f32}, 4 {variable, element, f32},
// 5-7 {variable, 2-4 f32}, 8 {variable, 16 f32 row by row}, 9 {variable, element size, byte count n, data offset
// from the payload start (24), n bytes}, 10 {keep flag 0, unused word, 24-byte condition node by value, MaterialData
// pointer}. Main thread only; nothing here fails.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

class StateReflectionStream;
struct MaterialData;
struct RenderIntrinsicNode;

// A texture override: variable name and texture resource (its first u32 is the texture's render handle), or null.
struct MaterialOverride {
    u32 variable;
    const void *resource;
};

enum MaterialMessage : u32 {
    MATERIAL_SET_RESOURCE = 0,
    MATERIAL_SET_SHADER = 1,
    MATERIAL_SET_SHADER_PASS_FLAGS = 2,
    MATERIAL_SET_SCALAR = 3,
    MATERIAL_SET_SCALAR_ELEMENT = 4,
    MATERIAL_SET_VECTOR2 = 5,
    MATERIAL_SET_VECTOR3 = 6,
    MATERIAL_SET_VECTOR4 = 7,
    MATERIAL_SET_MATRIX4X4 = 8,
    MATERIAL_SET_ARRAY = 9,
    MATERIAL_UPDATE_SHADER_CONTEXT = 10,
};
// Where message 9's bytes start, counted from the payload.
inline constexpr u32 MATERIAL_ARRAY_DATA_OFFSET = 24;

class Material {
public:
    static constexpr u32 TAG = 0xd92a8333u;
    // The render-globals key of the shader a fallback material draws with.
    static constexpr u32 MISSING_SHADER_KEY = 0xdd5541cfu;
    static constexpr u32 NO_RESOURCE_HANDLE = 0xffffffu;

    // Unregistered, no data, no overrides (over allocator), shader, name and pass flags 0.
    explicit Material(Allocator &allocator, u32 deferred_binding = 0);
    Material(const Material &) = delete;
    Material &operator=(const Material &) = delete;

    // destination becomes an unregistered copy of source (data, overrides in a new array from allocator of capacity
    // max(10, n), shader, name, pass flags) with the given deferred-binding flag.
    static void clone(Material &destination, Allocator &allocator, const Material &source, u32 deferred_binding);
    // A new unregistered copy of source from allocator.
    static Material *make_clone(Allocator &allocator, const Material &source, u32 deferred_binding);
    // A new material with no data or name whose shader is the renderer's fallback for missing shaders: what a slot
    // gets when its material cannot be had.
    static Material *make_fallback(Allocator &allocator);
    // Destroys and frees a material made by the functions above; null is ignored.
    static void destroy(Allocator &allocator, Material *material);

    bool is_registered() const { return stream_link != nullptr && handle != -1; }

    // The override of that variable takes the resource (appended when there is none); message 0 when registered.
    void set_resource(u32 variable, const void *resource);
    // Stored; message 1 when registered.
    void set_shader(u32 shader_name);
    // With a link and a mask other than the stored one: stored, and message 2. An equal mask sends nothing.
    void set_shader_pass_flags(u64 flags);
    // Messages 3 to 9 when registered; nothing otherwise. The element index goes over unchecked (the render side
    // bounds it).
    void set_scalar(u32 variable, f32 value);
    void set_scalar_element(u32 variable, i32 element, f32 value);
    void set_vector2(u32 variable, f32 x, f32 y);
    void set_vector3(u32 variable, const Vector3 &value);
    void set_vector4(u32 variable, const Vector4 &value);
    void set_matrix4x4(u32 variable, const Matrix4x4 &value);
    void set_array(u32 variable, u32 element_size, u32 byte_count, const void *data);
    // Message 10 with keep flag 0, the node and the material's data. The node's entries must stay valid until the
    // render side has applied the message.
    void update_shader_context(const RenderIntrinsicNode &node);

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    const MaterialData *data = nullptr;
    Array<MaterialOverride> overrides;
    u32 shader = 0;
    u32 deferred_binding = 0;
    // A resource's single material: the resource name; a listed material: its u32 name in the upper half.
    u64 name = 0;
    u64 shader_pass_flags = 0;

private:
    // The message's data area (behind the type id and handle) in update list 0, or the create list; null when the
    // material has no record to write to.
    char *post(u32 operation, u32 data_size, bool create_list = false);
};

// The render handle of a texture override's resource: its first u32, 0xffffff for null.
u32 material_override_handle(const void *resource);

} // namespace ironfern
