// "clustered_shading" (type 8): prepares the omni and spot lights visible in a view for clustered shading. Each run
// gathers them (no material of their own, enabled, not baked, with light and a valid falloff), writes one 64-byte
// record per light and the atlas shadow records of those that cast one into two raw buffers, inserts every light into
// the clusters of a columns × rows × slices grid over the view (light_cluster_assignment.h), packs the lists into the
// cluster_data and light_index buffers and publishes the grid as "cs_*" shader constants with the four buffers bound
// by name. Shaders look a pixel's cluster up by its tile and by depth × slices / cluster_max_depth.
//
// The four buffers are made by parse (render resource context) and released by release_buffers; a content the
// configuration does not declare is neither written nor bound. Shadows come from the atlased shadow modifier that
// "atlased_shadow_mapping_modifier" names in the run's modifier registry; a run that finds none writes no shadow
// record. The gathered lights of the last run stay readable (lights, light_indices) for the modifiers after it.
//
// What the formats cannot say is left out, with one warning per run: lights past MAX_LIGHTS, a 256th light on one
// block of one list, references past 65,535.
//
// Made and parsed on the main thread while the renderer idles; run on the renderer thread.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"
#include "render/cluster_light_list.h"
#include "render/modifier.h"
#include "render/render_resource_context.h"
#include "render/shadow_atlas_view.h"

namespace ironfern {

class RenderContext;
class RenderLight;
class RenderResourceContext;
struct ResourceGeneratorContext;

// One shadow view of the atlas as the lighting reads it.
// The atlas a run reads its shadows from: its size in texels, per light of the render world's visible lights the index
// of its first view (an omni light owns six views from there, a spot light one), and the views.
struct ClusterAtlas {
    u32 width = 0;
    u32 height = 0;
    const u32 *first_view = nullptr;
    u32 first_view_count = 0;
    const ShadowView *views = nullptr;
    u32 view_count = 0;
};

// A buffer of the modifier: its shader name and its description.
struct ClusterBuffer {
    u32 name = 0;
    RawBufferDescription description;
};

class ClusteredShading : public Modifier {
public:
    enum Content : u32 { CLUSTER_DATA = 0, LIGHT_INDEX = 1, LIGHT_DATA = 2, LIGHT_SHADOW_MATRICES = 3, CONTENTS = 4 };
    // Light references are index × 4 in 16 bits.
    static constexpr u32 MAX_LIGHTS = 16383;
    static constexpr u32 MAX_GRID_SIZE = 256;
    static constexpr u32 LIGHT_RECORD_SIZE = 64;
    static constexpr u32 SHADOW_RECORD_SIZE = 80;

    // The three debug states are registered when the render globals exist.
    explicit ClusteredShading(Allocator &allocator);
    ~ClusteredShading() override;

    // Reads the settings and makes each declared buffer through resources (null: none made).
    void parse(ConstConfigValue entry, RenderResourceContext *resources);
    // One run: the atlas is looked up in the context's modifier registry.
    void run(RenderContext &render_context, ResourceGeneratorContext &context);
    // The run with the atlas given (null: no shadows).
    void run(RenderContext &render_context, ResourceGeneratorContext &context, const ClusterAtlas *atlas);
    // Records the release of every buffer that has a GPU resource.
    void release_buffers(RenderResourceContext *resources);

    ProxyAllocator cluster_allocator;
    f32 cluster_max_depth = 10000.0f;
    u32 atlas_name = 0;
    u32 registry_name = 0;
    ClusterLightList *lists[CLUSTER_LIST_COUNT];
    // The lights of the last run, and their indices in the render world's visible lights.
    Array<const RenderLight *> lights;
    Array<u32> light_indices;
    ClusterBuffer buffers[CONTENTS];
    u32 columns = 2;
    u32 rows = 2;
    u32 slices = 2;

private:
    bool has_buffer(u32 content) const;
    u32 gather(const ResourceGeneratorContext &context);
    void publish(ResourceGeneratorContext &context, const ClusterAtlas *atlas);

    bool m_gather_limited = false;
    // The spot lights' cluster spheres and what they were made for (the projection's scales, the near range, the
    // depth and the grid; all zero: none yet).
    Array<Vector4> m_spot_spheres;
    f32 m_sphere_key[8] = {};
};

// The atlas of the atlased shadow modifier entered under name in the context's registry; false when there is none.
bool find_cluster_atlas(const ResourceGeneratorContext &context, u32 name, ClusterAtlas &out);

} // namespace ironfern
