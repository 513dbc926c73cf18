// "atlased_shadow_mapping" (modifier type 3): draws the shadow maps of a view's local lights into regions of one depth
// target, the atlas, and publishes per shadow view where a world position lands in it and with which depth bias.
// Lights are chosen, ordered and sized by shadow_light_selection.h and shadow_atlas_budget.h, placed by the packer
// (shadow_atlas_packer.h) and culled and drawn by shadow_view_drawing.h.
//
// The lighting modifiers that run after it in the same generator run find it through the context's modifier registry
// under registry_name and read views() through first_view(): entry i of first_view() belongs to light i of the
// render world's visible lights, and such a light owns six views from there when it is an omni light, one otherwise.
// A view's matrix and bias are valid only while its active flag is set.
//
// Settings: "output" (the atlas in the layer's resources), "clear" (clear its depth first) and "min_max_resolution"
// (one or two whole numbers: the smallest and largest region side in texels) are required; "registry_name" and
// "padding" (texels kept free inside each region) are optional. Without the three, or with an output the layer's
// resources lack (or that is no render target), the modifier records nothing and marks every view inactive; each
// such fault is warned about once per configuration load.
//
// Parsed on the main thread while the renderer idles; run on the renderer thread, which is also where the published
// views are read. The arrays come from the allocator given at construction; the atlas belongs to the resource set.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/modifier.h"
#include "render/shadow_atlas_view.h"

namespace ironfern {

class RenderContext;
class RenderLight;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class AtlasedShadowMapping final : public Modifier {
public:
    explicit AtlasedShadowMapping(Allocator &allocator);

    // Reads the settings; a fault is warned about (naming generator) and leaves the modifier inert.
    void parse(ConstConfigValue settings, const ModifierParseArgs &args);
    // One run for the context's view under base_key (the runner's counter already in it).
    void run(RenderContext &render_context, u64 base_key, ResourceGeneratorContext &context);

    const Array<ShadowView> &views() const { return m_views; }
    const Array<u32> &first_view() const { return m_first_view; }
    // The 28 bytes after the handle of the atlas's resource record as of the last run that drew: format, image
    // type, further, width, height, layers, mip levels.
    const u32 *output_desc() const { return m_output_desc; }
    u32 atlas_width() const { return m_output_desc[3]; }
    u32 atlas_height() const { return m_output_desc[4]; }

    u32 registry_name = 0;
    bool clear = false;
    u32 output = 0;
    u32 padding = 0;
    u32 min_resolution = 0;
    u32 max_resolution = 0;

private:
    // Sizes the published tables for the visible lights, every view inactive.
    void publish_inactive(const RenderLight *const *lights, u32 count);

    Allocator *m_allocator;
    Array<ShadowView> m_views;
    Array<u32> m_first_view;
    Array<u8> m_culling_buffer;
    u32 m_output_desc[7] = {};
    // False when the settings lack something the runs need.
    bool m_usable = false;
    bool m_output_reported = false;
    bool m_padding_reported = false;
};

} // namespace ironfern
