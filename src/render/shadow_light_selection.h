// Which visible lights get a region of the shadow atlas, as which shadow views, in which order and at which size.
// Every visible light owns a run of views in the atlas's published view table (six for an omni light, one otherwise)
// whether or not it casts an atlas shadow, so the lighting modifiers can index the table by the light's place in
// the visible list. A light that casts one gets a ShadowRecord per view (an omni light is six 90-degree spot views,
// one per cube face), a priority class from the share of the screen its volume's bounding rectangle covers, a
// resolution from that class and a sort key that puts the larger lights first and keeps an omni light's faces
// together. The atlas budget (shadow_atlas_budget.h) then shrinks the sorted records until they fit.
//
// Usage in one run, on the renderer thread, every array from the run's temporary allocator:
//     u64 sum = select_shadow_views(lights, count, view_camera, min_res, max_res, views, first_view, records, items);
//     sort_shadow_items(items.data(), items.size());
//     sum = fit_shadow_budget(items.data(), items.size(), records.data(), atlas_w, atlas_h, sum, min_res);
// Plain functions of their arguments: any thread that owns them; nothing fails.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/light.h"
#include "render/shadow_atlas_view.h"
#include "render/shadow_object_drawing.h"

namespace ironfern {

class RenderCamera;
class RenderLight;
class RenderResourceContext;

// One shadow view to draw. Selection fills the pose, the light copy, the resolution and the view index; the drawing
// of the view adds its camera and the contexts it recorded into.
struct ShadowRecord {
    explicit ShadowRecord(Allocator &allocator) : resource_contexts(allocator), chunks(allocator) {}
    ShadowRecord(const ShadowRecord &) = delete;
    ShadowRecord &operator=(const ShadowRecord &) = delete;
    // Element copy for Array.
    void assign(const ShadowRecord &other);

    Array<RenderResourceContext *> resource_contexts;
    // How the view's casters are drawn, and the chunks that draw them; both live until the chunks are done.
    ShadowDrawParams draw_params;
    Array<RenderWorldKernelChunk> chunks;
    // The light's pose, or the cube face's for an omni light.
    Matrix4x4 pose = Matrix4x4::identity();
    // The light's description; an omni light's faces carry type spot, flags "casts shadows" and a quarter-turn cone.
    LightDescription light;
    RenderCamera *camera = nullptr;
    // Side of the view's square atlas region in texels.
    u32 resolution = 0;
    // Index of the view in the published view table.
    u32 view = 0;
};

// Orders the records: the larger key first.
struct ShadowSortItem {
    u64 key;
    u32 record;
};

// A light volume's bounding rectangle in the unit square of the screen.
struct LightScreenRect {
    f32 x, y, width, height;
};

// A light volume's projected extent in normalised device coordinates; min above max when no point was projected.
struct LightNdcBounds {
    f32 min_x, max_x, min_y, max_y;
};

// The full cone angle each omni face is drawn with: a quarter turn as f32.
inline constexpr f32 OMNI_FACE_SPOT_ANGLE = 1.5707964f;

// The world-aligned pose of cube face 0 to 5 of an omni light: fixed axes, the translation of light_pose.
Matrix4x4 omni_shadow_face_pose(u32 face, const Matrix4x4 &light_pose);

// Projected bounds of a spot light's cone (its apex and 60 points of its far rim) or of a box light's eight corners,
// posed by pose and seen by the camera's view and projection. Points behind the camera are projected like the
// others (w is offset by 0.0001, not clipped). Other types project nothing.
LightNdcBounds light_ndc_bounds(const LightDescription &light, const Matrix4x4 &pose, const RenderCamera &camera);
// light_ndc_bounds clamped to the screen and mapped to its unit square; each result lies in [0, 1].
LightScreenRect light_screen_rect(const LightDescription &light, const Matrix4x4 &pose, const RenderCamera &camera);

// 0 above 0.66 of the screen, 2 at or below 0.33, else 1 (compared as f32).
u32 shadow_priority_class(f32 coverage);
// The class's complement in the top two bits (3 for class 0 down to 1 for class 2) over the low 62 bits of the
// light's identity, so a larger light sorts first and the faces of one omni light stay together.
u64 shadow_sort_key(u32 priority_class, u64 light_identity);

// Fills views (six per light) and first_view (one per light), appends a record and a sort item per shadow view of
// each qualifying light (casts shadows, neither disabled nor baked, omni, box, or spot with a cone wider than 0) and
// returns the sum of the records' squared resolutions. Every light's views take its unscaled world pose and start
// inactive; those of a record are made active. Entries of views past the last light's are left inactive.
u64 select_shadow_views(const RenderLight *const *lights, u32 count, const RenderCamera &camera, u32 min_resolution,
                        u32 max_resolution, Array<ShadowView> &views, Array<u32> &first_view,
                        Array<ShadowRecord> &records, Array<ShadowSortItem> &items);

// Largest key first (unsigned); items with equal keys keep no defined order.
void sort_shadow_items(ShadowSortItem *items, u32 count);

} // namespace ironfern
