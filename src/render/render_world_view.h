// One view of a world as the render interface asks for it (render command 7), what every drawing routine of the view
// receives, and the per-view records the lights publish to the shaders.
//
//     RenderWorldView view;  view.device = &device;  view.viewport_handle = h;  ...
//     render_world.render(view);     // culls, runs the layer config's generators, records, hands to the device
//
// A view names its camera by render handle, or gives one directly, or neither (a default perspective camera at the
// origin, near 0.1, far 1000). Renderer thread only; everything the view points to is the caller's and must outlive
// the call.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

class JobManager;
class OccluderSearch;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceSet;
class RenderViewport;
class RenderWorld;
class ResourceGeneratorSet;
class ResourceManager;
class ResourceStreamingManager;
class ShaderManager;
class ShaderVariableBlock;
class LayerConfigSet;
class RenderLight;

inline constexpr u32 RENDER_VIEW_NO_HANDLE = 0xffffffffu;

struct RenderWorldView {
    RenderDevice *device = nullptr;
    u32 camera_handle = RENDER_VIEW_NO_HANDLE;
    // Used when camera_handle names no camera; the view positions it (its frustum and last frame change).
    RenderCamera *camera = nullptr;
    u32 viewport_handle = RENDER_VIEW_NO_HANDLE;
    u32 shading_environment_handle = RENDER_VIEW_NO_HANDLE;
    RenderResourceSet *global_resources = nullptr;
    ShaderVariableBlock *variables = nullptr;
    const LayerConfigSet *layer_configs = nullptr;
    ResourceGeneratorSet *resource_generators = nullptr;
    ShaderManager *shader_manager = nullptr;
    ResourceManager *resource_manager = nullptr;
    // -1: the output target's width / height.
    f32 aspect = -1.0f;
    ResourceStreamingManager *streaming = nullptr;
    u32 streaming_slot = 0;
    // The swap chain (alias row) the view draws into.
    u32 output_index = 0;
};

// What every drawing routine of a view's kernel receives; one per slice, on the slice's own context.
struct RenderDrawContext {
    RenderContext *render_context = nullptr;
    const RenderCamera *camera = nullptr;
    const RenderCamera *culling_camera = nullptr;
    const RenderViewport *viewport = nullptr;
    const RenderWorld *world = nullptr;
    RenderDevice *device = nullptr;
    const RenderResourceSet *resources = nullptr;
    const OccluderSearch *occluder_search = nullptr;
    void *unused = nullptr;
    const ShaderVariableBlock *variables = nullptr;
    JobManager *job_manager = nullptr;
    Matrix4x4 view_projection = Matrix4x4::identity();
};

// The reflection-probe array of a view's variables (its name is not kept).
inline constexpr u32 REFLECTION_PROBES_VARIABLE = 0x741e1cd6u;
inline constexpr u32 REFLECTION_MAP_RESOURCE = 0xc9bb117du;  // IdString32("reflection_map")
inline constexpr u32 DEFAULT_LAYER_NAME = 0xf2760503u;       // IdString32("default")

// 64 bytes per visible omni or spot light, as a shading environment's frustum_lights array holds them.
struct FrustumLightRecord {
    f32 position[3];
    f32 spot;
    f32 direction[3];
    f32 spot_start;
    f32 falloff_start;
    f32 falloff_scale;
    f32 unwritten0;
    f32 spot_scale;
    f32 color[3];
    f32 unwritten1;
};
static_assert(sizeof(FrustumLightRecord) == 64, "one matrix per light");

// 96 bytes per light whose material has a reflection map, then one closing record.
struct ReflectionProbeRecord {
    u32 map_handle;
    Matrix4x4 pose;
    f32 radius_squared;
    f32 bounds_min[3];
    f32 bounds_max[3];
};
static_assert(sizeof(ReflectionProbeRecord) == 96, "six vectors per probe");

// The records of the lights that qualify, appended in list order; the two unwritten fields are 0.
// Disabled lights, dark ones (no intensity or no colour), lights that reach nowhere (falloff end 0 or below its
// start) and lights other than omni and spot lights give none. Differences that divide are at least 0.0001, so equal
// falloffs or equal spot angles give finite values.
void build_frustum_light_records(const RenderLight *const *lights, u32 count, Array<FrustumLightRecord> &out);
// The probe records of the lights whose render material names a valid reflection map, then the closing record with
// global_specular (0xffffff for none) at the identity.
void build_reflection_probe_records(const RenderLight *const *lights, u32 count, u32 global_specular,
                                    Array<ReflectionProbeRecord> &out);

} // namespace ironfern
