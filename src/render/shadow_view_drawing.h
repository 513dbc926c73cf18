// The culling and drawing of an atlas run's shadow views. Each view gets a temporary camera (orthographic for a box
// light, a perspective cone for a spot light or an omni face) shrunk by the padding inside its region, is culled on
// the thread pool against the shadow casters (spheres, then projected boxes that must cover four texels of the view
// in x or y, then occluders when the world has any), and then, in priority order, takes a region of the atlas and is
// drawn there by "render_world_kernel" tasks. Its published ShadowView gets the depth bias and the matrix from world
// position to atlas coordinates that match the viewport it was drawn with.
//
// A view in which nothing survives culling takes no region, no sub-pass and stays inactive; the first view that
// finds no room in the atlas ends the drawing, and it and every later view stay inactive. Every culling task and
// every chunk is waited for before draw_shadow_views returns, whatever was drawn.
//
// Renderer thread only; culling and chunk tasks run on the job manager's pool meanwhile (and on the renderer thread
// while it waits). The helpers above draw_shadow_views are plain functions of their arguments: any thread.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/camera_projection.h"

namespace ironfern {

class RenderCamera;
struct LightDescription;
struct NormalizedViewport;
struct ResourceGeneratorContext;
struct ShadowRecord;
struct ShadowSortItem;
struct ShadowView;

// What a shadow view's camera is built from.
struct ShadowViewCameraSetup {
    u32 projection_type;
    f32 near_range;
    f32 far_range;
    CameraProjection block;
    Matrix4x4 pose;
};

// Box light: orthographic over the box, from its near face (the pose moved back along its y axis by box_min y);
// anything else: a perspective cone of the light's full spot angle out to its falloff end. Near is 0.1.
ShadowViewCameraSetup shadow_view_camera_setup(const LightDescription &light, const Matrix4x4 &pose);

// The largest padding that leaves a region a projection: below half the resolution (0 for a 0 resolution).
u32 clamped_shadow_padding(u32 padding, u32 resolution);
// 1 - 2 padding / resolution, in f32: the scale of x and y that keeps padding texels free at the region's border.
f32 shadow_padding_scale(u32 padding, u32 resolution);

// The camera's projection with its depth terms divided by its far distance, times its post-projection transform
// once more: the projection the view is drawn with.
Matrix4x4 shadow_drawing_projection(const RenderCamera &camera);
// World-space depth bias of a view of resolution texels drawn with camera (as set up by shadow_view_camera_setup).
f32 shadow_view_depth_bias(const RenderCamera &camera, const LightDescription &light, u32 resolution);
// view × drawing_projection × the map from clip space to the viewport's part of the atlas (atlas y points down).
Matrix4x4 shadow_world_to_atlas(const Matrix4x4 &view, const Matrix4x4 &drawing_projection,
                                const NormalizedViewport &viewport);

// How many of count views, each with entries_per_view culling entries, fit in one culling buffer (whose size is
// 32-bit); the rest are not culled or drawn.
u32 shadow_views_that_fit(u64 entries_per_view, u32 count);

// One run's drawing of its views.
struct ShadowViewRun {
    ResourceGeneratorContext *context = nullptr;
    // The run's scratch: cameras, lists, done words; everything must live until draw_shadow_views returns.
    Allocator *temp = nullptr;
    // The culling launches' task groups and occluder searches.
    Allocator *allocator = nullptr;
    // The culling outputs, kept between runs so that it only grows.
    Array<u8> *culling_buffer = nullptr;
    // The published views that records name.
    ShadowView *views = nullptr;
    // K: the modifier's key; views draw under K | s << 30.
    u64 base_key = 0;
    u32 padding = 0;
    u32 atlas_width = 0;
    u32 atlas_height = 0;
    // Set when some view's resolution was too small for the padding, which was then clamped.
    bool padding_clamped = false;
};

// Draws records in the order of items (count of each, highest priority first). Needs the context's render world,
// device, job manager (with a thread pool), render context list and view camera. Returns the sub-pass number the
// next drawn view would have taken: 2 + the number of views drawn.
u32 draw_shadow_views(ShadowRecord *records, const ShadowSortItem *items, u32 count, ShadowViewRun &run);

} // namespace ironfern
