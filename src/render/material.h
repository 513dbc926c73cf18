// A game-side material instance: which shader draws a surface, under which name, with which pass flags. Units,
// meshes, lights and terrains clone their instances from a material resource's stored material, own them (memory
// from their own allocator) and register them with their world's RenderWorldProxy, which gives them a render handle
// and the address of its stream slot. Values and textures live on the render side and come with it. Main thread
// only; nothing here fails.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StateReflectionStream;
struct MaterialData;

class Material {
public:
    static constexpr u32 TAG = 0xd92a8333u;
    // The render-globals key of the shader a fallback material draws with.
    static constexpr u32 MISSING_SHADER_KEY = 0xdd5541cfu;

    Material() = default;
    Material(const Material &) = delete;
    Material &operator=(const Material &) = delete;

    // destination becomes an unregistered copy of source (data, shader, name, pass flags) with the given
    // deferred-binding flag.
    static void clone(Material &destination, Allocator &allocator, const Material &source, u32 deferred_binding);
    // A new unregistered copy of source from allocator.
    static Material *make_clone(Allocator &allocator, const Material &source, u32 deferred_binding);
    // A new material with no data or name whose shader is the renderer's fallback for missing shaders: what a slot
    // gets when its material cannot be had.
    static Material *make_fallback(Allocator &allocator);
    // Destroys and frees a material made by the functions above; null is ignored.
    static void destroy(Allocator &allocator, Material *material);

    bool is_registered() const { return stream_link != nullptr && handle != -1; }

    // Shader variable writes of animated curves: posted to the render side, where the values live; nothing happens
    // for a material without one. The element index goes over unchecked (the render side bounds it).
    void set_scalar(u32 variable, f32 value);
    void set_scalar_element(u32 variable, i32 element, f32 value);

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    const MaterialData *data = nullptr;
    u32 shader = 0;
    u32 deferred_binding = 0;
    // A resource's single material: the resource name; a listed material: its u32 name in the upper half.
    u64 name = 0;
    u64 shader_pass_flags = 0;
};

} // namespace ironfern
