// "deferred_shading" (also "shadow_masked_deferred_shading"; type 7): lights the screen light by light. Every visible
// local light that the clustered shading modifier did not gather is drawn as a proxy mesh enclosing its volume (from
// a "unit" resource: a sphere for omni lights, a cone for spot lights, a box for box lights) with its type's lighting
// shader into the configured targets. Each light's job gets its template's automatic variables from the draw (the
// light's pose as world matrix, the view's camera, the layer's resources and the run's variable block), then the
// light's values through the per-light variables (deferred_light_variables.h). Lights with an active atlas shadow use
// the second shader and are drawn first; both lists go smallest volume first. Blending and depth tests come from the
// shaders' passes.
//
// A type whose element names no proxy mesh the unit holds gets no draw record, and a light of a type without a
// record or whose shader has no template for the running layer is skipped, both with a warning (the latter once per
// run). Made and parsed on the main thread while the renderer idles; run on the renderer thread.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/deferred_light_variables.h"
#include "render/modifier.h"
#include "render/shader_instance.h"

namespace ironfern {

class RenderContext;
class RenderLight;
struct DrawRecord;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

// One light type: its proxy mesh's draw record (null: none) and its two shaders, slot 0 plain and slot 1 shadowed,
// with the bindings of each for the running layer.
struct LightTypeEntry {
    explicit LightTypeEntry(Allocator &allocator) : shaders{ShaderInstance(allocator), ShaderInstance(allocator)} {}

    DrawRecord *proxy = nullptr;
    u32 proxy_mesh = 0;
    ShaderInstance shaders[2];
    LightVariableBinding bindings[2][LIGHT_VARIABLE_COUNT];
    u32 binding_count[2] = {};
};

class DeferredShading final : public Modifier {
public:
    static constexpr u32 OUTPUT_SLOTS = 8;
    static constexpr u32 PLAIN_SHADER = 0;
    static constexpr u32 SHADOW_SHADER = 1;

    explicit DeferredShading(Allocator &allocator);
    ~DeferredShading() override;

    // Reads the settings; the proxy unit comes from the arguments' resource manager, the shaders from their shader
    // manager (either null: no draw records, no shaders).
    void parse(ConstConfigValue settings, ModifierParseArgs &args);
    // One run for the context's view under base_key (the runner's counter already in it).
    void run(RenderContext &render_context, u64 base_key, ResourceGeneratorContext &context);
    // The run with the atlas given (null: no shadows).
    void run(RenderContext &render_context, u64 base_key, ResourceGeneratorContext &context, const ClusterAtlas *atlas);

    Allocator *allocator;
    u32 outputs[OUTPUT_SLOTS] = {};
    u32 depth_stencil_target = 0;
    Array<LightTypeEntry> light_types; // indexed by light type number
    u32 atlas_name = 0;
    u32 clustered_name = 0;
    u64 proxy_geometry = 0;
};

// The number of a light type name: "omni" 0, "spot" 1, "box" 2; anything else 0.
u32 deferred_light_type_number(ConstConfigValue name);

} // namespace ironfern
