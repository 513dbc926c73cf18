// The "cascaded_shadow_mapping" modifier: the shadow of one directional light drawn as slices (cascades), each
// covering one depth interval of the main camera's view and drawn from the light into its own rectangle of a depth
// target (cascaded_shadow_kernel.h). The modifier keeps what its configuration entry says and, per run, finds the
// light's direction and the user depth bias:
//
//   "light_direction" = "material:variable"   the Vector3 variable of that render material (the bias stays 0.4)
//   "light_direction" = "variable"            the global Vector3 variable, the bias from "user_shadow_depth_bias"
//   absent or ""                              the first shadow-casting directional light visible in the view
//
// Made and parsed on the main thread while the renderer idles, with the generator's allocator; run on the renderer
// thread. Names a run lacks (a material, a variable, an output target, a depth range) skip the slice or the run and
// are logged once per configuration; a slice without "output" is left out at parse with a warning.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/math_types.h"
#include "render/modifier.h"

namespace ironfern {

struct ModifierParseArgs;
struct ResourceGeneratorContext;

// One entry of "slices"; names are IdString32 ids, 0 when not given.
struct CascadeSlice {
    u32 output = 0;       // depth target (required)
    u32 output_color = 0; // bound in slot 0 while drawing; 0: none
    u32 depth_range = 0;  // a named value or global variable giving {start, end}; 0: depth_start and depth_end
    f32 depth_start = 0.0f;
    f32 depth_end = 0.0f;
    bool clear = true;
    u32 cutter_material = 0;
    u32 mask_material = 0;
    u32 expose_world_to_shadow = 0;
    u32 expose_rotation = 0;
    u32 expose_scale = 0;
    u32 expose_bias = 0;
    u32 expose_shadow_depth_bias = 0;
    u32 expose_vp_min = 0;
    u32 expose_vp_max = 0;
    // {x, y, width, height} as fractions of the output's size.
    f32 viewport[4] = {0, 0, 0, 0};
};

// The user depth bias when nothing gives one.
inline constexpr f32 CASCADE_DEFAULT_DEPTH_BIAS = 0.4f;

class CascadedShadowMapping final : public Modifier {
public:
    explicit CascadedShadowMapping(Allocator &allocator);

    // Reads the entry's keys; absent keys leave the fields as they are. Warns (naming args' generator) about a
    // negative padding, which is refused, and about slices without "output", which no run draws.
    void parse(ConstConfigValue entry, const ModifierParseArgs &args);
    // One frame: the light direction and bias, then the slices (render_cascades). Slice s records with pass number
    // *counter + s, and counter ends advanced by the slice count (nothing, and counter untouched, when the run finds
    // no direction).
    void run(u64 base_key, u32 *counter, ResourceGeneratorContext &context);

    Array<CascadeSlice> slices;
    u32 light_material = 0;
    u32 light_variable = 0;
    u32 depth_bias_variable = 0;
    f32 light_extrusion_distance = 250.0f;
    // Texels kept free inside each slice's rectangle.
    u32 padding = 0;
    // The slices' culling outputs and their object lists; kept between runs so it only grows.
    Array<u8> mask_buffer;
};

// The unit direction of v, or zero when v is shorter than 1e-4.
Vector3 normalized_light_direction(const Vector3 &v);

} // namespace ironfern
