// A world's global shading values on the game side: the current value block (laid out as the resource's settings
// sets), the resource it comes from and the resource's named materials, copied for this environment. Scripts switch
// the resource, read and write single variables, blend settings sets by weight and apply; applying sends the block
// and each shader binding's value to the RenderShadingEnvironment and each material binding's value to its material,
// all as messages in update list 0 of the world's current state-reflection record.
//
// Messages (payload from the type id, after the header): 0 material list {type id, handle, mode 0, 20, n, n pairs
// {name, material handle}}; 1 shader value {type id, handle, 32, s, resource slot, variable type, shader name, u8
// 1 for a non-texture, 3 reserved, s value bytes}; 2 settings block {type id, handle, 16, length, bytes}.
//
// A switch of resource replaces the render side (destroy, then create with a fresh handle) and the materials, whose
// render sides are destroyed as well. An environment whose world does not render keeps its resource but has no
// handle, no materials and empty settings, so accessors find nothing and apply posts nothing.
// Main thread only; nothing here fails.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class Material;
class RenderWorldProxy;
class ResourceManager;
class ShadingEnvironmentResource;
class StateReflectionStream;

enum ShadingEnvironmentMessage : u32 {
    SHADING_ENVIRONMENT_MATERIALS = 0,
    SHADING_ENVIRONMENT_SHADER_VALUE = 1,
    SHADING_ENVIRONMENT_SETTINGS = 2,
};

struct MaterialSetEntry {
    u32 name;
    Material *material;
};

// A set name and the weight it is blended in with.
struct ShadingBlendPair {
    u32 set;
    f32 weight;
};

struct ShadingVector2 {
    f32 x = 0.0f;
    f32 y = 0.0f;
};

class ShadingEnvironment {
public:
    static constexpr u32 TAG = 0x8E15F1DBu;

    explicit ShadingEnvironment(Allocator &world_allocator);
    // Destroys the materials and frees the lists; unregister first to take the render sides away.
    ~ShadingEnvironment();
    ShadingEnvironment(const ShadingEnvironment &) = delete;
    ShadingEnvironment &operator=(const ShadingEnvironment &) = delete;

    // Stores the resource; on a rendering proxy, makes a new render side, copies the material resource's named
    // materials (destroying the previous ones on both sides), takes the "default" set and applies. resources may be
    // null (no materials then).
    void set_resource(const ShadingEnvironmentResource *resource, RenderWorldProxy &proxy, ResourceManager *resources);
    void apply();
    // The "default" set, then each named set blended in with its weight.
    void blend(const ShadingBlendPair *pairs, u32 count);
    // The "default" set, applied.
    void update();
    Material *material(u32 name) const;
    // Destroy messages for each material, then for the environment.
    void unregister(RenderWorldProxy &proxy);

    // By variable name; absent names (and values outside the settings) give 0, zero, 0 and null, and set nothing.
    f32 scalar(u32 name) const;
    ShadingVector2 vector2(u32 name) const;
    Vector3 vector3(u32 name) const;
    Vector4 vector4(u32 name) const;
    void set_scalar(u32 name, f32 value);
    void set_vector2(u32 name, f32 x, f32 y);
    void set_vector3(u32 name, const Vector3 &value);
    void set_vector4(u32 name, const Vector4 &value);
    u32 array_elements(u32 name) const;
    f32 *variable_pointer(u32 name);

    const ShadingEnvironmentResource *resource() const { return m_resource; }
    const Array<char> &settings() const { return m_settings; }
    const Array<MaterialSetEntry> &materials() const { return m_materials; }

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;

private:
    // The settings bytes of the variable named name when at least bytes of them lie inside the settings.
    char *value_of(u32 name, u32 bytes);
    const char *value_of(u32 name, u32 bytes) const;
    void copy_default_set();
    void blend_set(u32 set_name, f32 weight);
    void destroy_materials(RenderWorldProxy *proxy);
    // Update list 0 of the current record, null when there is none to write to.
    char *post(u32 operation, u32 data_size);

    ProxyAllocator m_allocator;
    Array<char> m_settings;
    const ShadingEnvironmentResource *m_resource = nullptr;
    Array<MaterialSetEntry> m_materials;
};

} // namespace ironfern
