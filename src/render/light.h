// The game-side light of a unit: its 72-byte description (colour, intensity, falloff, spot angles, flags, type, the
// name of its material resource), the node that places it, its name and an optional Material of its own. The unit
// makes it from its resource's light template, registers it with the world's RenderWorldProxy, and frees it after
// destroying the light's material, which the unit owns. Main thread only. Changes are reported as light messages
// through the proxy's stream slot once a stream exists.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Material;
class SceneGraph;
class StateReflectionStream;
struct LightTemplate;

struct LightDescription {
    f32 color[3] = {1, 1, 1};
    f32 intensity = 1;
    f32 falloff_start = 0;
    f32 falloff_end = 8;
    f32 box_min_y = 0;
    f32 spot_angle_start = 0;
    f32 spot_angle_end = 3.14159f;
    f32 box_max_z = 0;
    f32 shadow_depth_bias = 0.4f;
    u32 flags = 0; // 0x1 casts shadows, 0x2 disabled, 0x4 baked
    u32 type = 0;  // 0 omni, 1 spot, 2 box, 3 directional
    u32 reserved = 0;
    u64 material = 0;
    u16 slot = 255;
    u8 reserved_tail[6] = {};
};
static_assert(sizeof(LightDescription) == 72, "the render side reads 72-byte light descriptions");

class Light {
public:
    static constexpr u32 TAG = 0x9914a0ceu;
    static constexpr u32 DISABLED = 0x2u;

    // The unit form: node, description and name from the template; material may be null.
    Light(const LightTemplate &light, Material *material);
    Light(const Light &) = delete;
    Light &operator=(const Light &) = delete;

    void set_enabled(bool enabled);
    bool is_enabled() const { return (description.flags & DISABLED) == 0; }
    // Stores the material (null for none) and posts its handle; answers that handle, 0 without a material.
    i32 set_material(Material *material);
    void set_data(const LightDescription &data);

    // Property writes of animated curves; each stores its value and posts the light. The falloff setters act only
    // for omni and spot lights, the spot angle setters only for spot lights.
    void set_color(const Vector3 &color);
    void set_intensity(f32 value);
    void set_falloff_start(f32 value);
    void set_falloff_end(f32 value);
    void set_spot_angle_start(f32 value);
    void set_spot_angle_end(f32 value);

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    const SceneGraph *scene_graph = nullptr;
    u32 node = 0;
    LightDescription description;
    u32 name = 0;
    Material *material = nullptr;
};

} // namespace ironfern
