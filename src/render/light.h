// The game-side light of a unit: its 72-byte description (colour, intensity, falloff, spot angles or box, flags,
// type, the name of its material resource, the atlas slot of its profile), the node that places it, its name and an
// optional Material of its own. The unit makes it from its resource's light template, registers it with the world's
// RenderWorldProxy (which builds its RenderLight), and frees it after destroying the light's material, which the unit
// owns. Every change is reported whole: message 0 carries the description, message 1 the material's render handle,
// both in update list 0 of the proxy's current stream; an unregistered light, or one whose proxy has no stream,
// posts nothing. The type-guarded setters (falloff for omni and spot lights, spot angles for spot lights, the box
// for box lights) change and post nothing for other types. Main thread only.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Material;
class SceneGraph;
class StateReflectionStream;
struct LightTemplate;

// Box lights keep their box in the falloff and spot fields: min = (falloff_start, box_min_y, spot_angle_start),
// max = (falloff_end, spot_angle_end, box_max_z).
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
    u16 slot = 255; // 255: no profile slot
    u8 reserved_tail[6] = {};
};
static_assert(sizeof(LightDescription) == 72, "the render side reads 72-byte light descriptions");

inline constexpr u32 LIGHT_TYPE_OMNI = 0;
inline constexpr u32 LIGHT_TYPE_SPOT = 1;
inline constexpr u32 LIGHT_TYPE_BOX = 2;
inline constexpr u32 LIGHT_TYPE_DIRECTIONAL = 3;
inline constexpr u32 LIGHT_CASTS_SHADOWS = 0x1u;
inline constexpr u32 LIGHT_DISABLED = 0x2u;
inline constexpr u32 LIGHT_BAKED = 0x4u;
inline constexpr u16 LIGHT_NO_SLOT = 255;

// Light messages: the whole description, and the material's render handle (0xffffff for none).
inline constexpr u32 LIGHT_SET_DATA = 0;
inline constexpr u32 LIGHT_SET_MATERIAL = 1;
inline constexpr u32 LIGHT_NO_MATERIAL_HANDLE = 0xffffffu;

class Light {
public:
    static constexpr u32 TAG = 0x9914a0ceu;
    static constexpr u32 DISABLED = LIGHT_DISABLED;

    // Bare: the default description, no node, no material.
    Light() = default;
    // The unit form: node, description and name from the template; material may be null.
    Light(const LightTemplate &light, Material *material);
    Light(const Light &) = delete;
    Light &operator=(const Light &) = delete;

    void set_enabled(bool enabled);
    bool is_enabled() const { return (description.flags & DISABLED) == 0; }
    void set_baked(bool baked);
    // Stores the material (null for none) and posts its handle; answers that handle, 0 without a material.
    i32 set_material(Material *material);
    void set_data(const LightDescription &data);

    // Property writes of scripts, animated curves and story channels; each stores its value and posts the light.
    void set_color(const Vector3 &color);
    void set_intensity(f32 value);
    void set_shadow_depth_bias(f32 value);
    void set_falloff_start(f32 value);
    void set_falloff_end(f32 value);
    void set_spot_angle_start(f32 value);
    void set_spot_angle_end(f32 value);
    void set_box_min(const Vector3 &min);
    void set_box_max(const Vector3 &max);

    // Message 0 with the current description.
    void post_update();

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    const SceneGraph *scene_graph = nullptr;
    u32 node = 0;
    LightDescription description;
    u32 name = 0;
    Material *material = nullptr;

private:
    // The data of a new message in update list 0, null when the light posts nothing.
    char *post(u32 sub_operation, u32 data_size);
};

} // namespace ironfern
