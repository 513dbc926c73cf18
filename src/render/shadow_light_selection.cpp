/*
 * Turns a list of lights into shadow views to draw, and orders them by screen coverage. For each
 * view of a casting light, points of its volume are projected, their bounds are clamped to a
 * screen rectangle, and the rectangle's area picks a class that sets both the resolution and the
 * top bits of the sort key. Indices tie the outputs together: a sort item names its record and a
 * record names its published view, so sorting moves only the small items. Sorting is a separate
 * call, made once selection has filled them.
 */
#include "render/shadow_light_selection.h"

#include "render/render_camera.h"
#include "render/render_light.h"
#include "render/render_world.h"
#include "scene/matrix_product.h"

#include <algorithm>
#include <cmath>

namespace ironfern {
namespace shadow_light_selection_detail {

// Rows x, y and z of each cube face: y is the direction the face shines along.
constexpr f32 FACE_AXES[6][3][3] = {
    {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
};

// The rim of a spot cone is 60 points 6 degrees apart; the rotation's f32 constants are those the shadow views have
// always been sized with.
constexpr u32 RIM_POINTS = 60;
constexpr f32 RIM_COS = 0.9945219f;
constexpr f32 RIM_SIN = 0.1045285f;

// Keeps the low 62 bits, leaving the top two free for the priority class.
constexpr u64 IDENTITY_MASK = (u64(1) << 62) - 1;

struct BoundsAccumulator {
    Matrix4x4 to_clip;
    // Starts inverted at the screen edges. A point at x = 5 raises max_x to 5 but leaves min_x at
    // 1, so a volume wholly off to the right clamps to zero width.
    LightNdcBounds bounds{1.0f, -1.0f, 1.0f, -1.0f};

    // Written so that a NaN coordinate (a point on the camera plane) leaves the bounds alone.
    void add(f32 x, f32 y, f32 z)
    {
        const Vector4 c = transform_point({x, y, z, 1.0f}, to_clip);
        const f32 w = c.w + 0.0001f;
        const f32 px = c.x / w, py = c.y / w;
        if (px < bounds.min_x)
            bounds.min_x = px;
        if (px > bounds.max_x)
            bounds.max_x = px;
        if (py < bounds.min_y)
            bounds.min_y = py;
        if (py > bounds.max_y)
            bounds.max_y = py;
    }
};

f32 clamp(f32 v, f32 lo, f32 hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The record's class, key and resolution; returns the squared resolution.
u64 prioritise(ShadowRecord &record, ShadowSortItem &item, u64 identity, const RenderCamera &camera, u32 min_resolution,
               u32 max_resolution)
{
    // Reads the record's light and pose, so both must be filled in before this call.
    const LightScreenRect r = light_screen_rect(record.light, record.pose, camera);
    const u32 priority_class = shadow_priority_class(r.width * r.height);
    item.key = shadow_sort_key(priority_class, identity);
    // Each class halves the side: with a maximum of 1024 and a minimum of 400, class 1 gets 512
    // and class 2 gets 256, raised to 400.
    const u32 scaled = max_resolution >> priority_class;
    record.resolution = scaled > min_resolution ? scaled : min_resolution;
    return u64(record.resolution) * record.resolution;
}

bool casts_atlas_shadow(const LightDescription &d)
{
    if (d.flags & LIGHT_BAKED)
        return false;
    // Comparing both bits at once passes only a light with the casting bit set and the disabled
    // bit clear.
    if ((d.flags & (LIGHT_CASTS_SHADOWS | LIGHT_DISABLED)) != LIGHT_CASTS_SHADOWS)
        return false;
    if (d.type == LIGHT_TYPE_SPOT)
        return d.spot_angle_end > 0.0f;
    return d.type == LIGHT_TYPE_OMNI || d.type == LIGHT_TYPE_BOX;
}

// Leaves the matrix and depth bias untouched; selection does not compute them.
void set_view(ShadowView &view, const Matrix4x4 &pose, u8 active)
{
    view.pose = pose;
    view.active = active;
}

} // namespace shadow_light_selection_detail

namespace slsd = shadow_light_selection_detail;

void ShadowRecord::assign(const ShadowRecord &other)
{
    resource_contexts.assign(other.resource_contexts);
    draw_params = other.draw_params;
    chunks.assign(other.chunks);
    pose = other.pose;
    light = other.light;
    camera = other.camera;
    resolution = other.resolution;
    view = other.view;
}

Matrix4x4 omni_shadow_face_pose(u32 face, const Matrix4x4 &light_pose)
{
    // The light's rotation is dropped and only its translation row is copied, so the faces stay
    // aligned to the world axes. A face index of 6 or more falls back to face 0.
    Matrix4x4 out = Matrix4x4::identity();
    if (face >= 6)
        face = 0;
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 3; ++c)
            out.m[4 * r + c] = slsd::FACE_AXES[face][r][c];
    for (u32 c = 0; c < 3; ++c)
        out.m[12 + c] = light_pose.m[12 + c];
    return out;
}

LightNdcBounds light_ndc_bounds(const LightDescription &light, const Matrix4x4 &pose, const RenderCamera &camera)
{
    slsd::BoundsAccumulator acc;
    // Row vectors multiply from the left, so this order takes a point from light space through
    // world and view to clip space in one transform.
    acc.to_clip = matrix_product(pose, matrix_product(camera.view, camera.projection));
    if (light.type == LIGHT_TYPE_SPOT) {
        const f32 distance = light.falloff_end;
        // The stored angle spans the whole cone, hence the half: at a quarter turn the tangent is
        // about 1 and the rim radius about equals the distance.
        const f32 radius = distance * std::tan(light.spot_angle_end * 0.5f);
        acc.add(0.0f, 0.0f, 0.0f);
        f32 x = radius, z = 0.0f;
        for (u32 i = 0; i < slsd::RIM_POINTS; ++i) {
            acc.add(x, distance, z);
            // Turns the point about the cone's y axis; next_x is held back because the z line
            // still needs the old x.
            const f32 next_x = slsd::RIM_COS * x + slsd::RIM_SIN * z;
            z = slsd::RIM_COS * z - slsd::RIM_SIN * x;
            x = next_x;
        }
    } else if (light.type == LIGHT_TYPE_BOX) {
        // Box lights keep their box in the falloff and spot fields.
        const f32 lo[3] = {light.falloff_start, light.box_min_y, light.spot_angle_start};
        const f32 hi[3] = {light.falloff_end, light.spot_angle_end, light.box_max_z};
        // Bits 0, 1 and 2 of i choose the high side in x, y and z: i = 5 is high x, low y, high z.
        for (u32 i = 0; i < 8; ++i)
            acc.add(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
    }
    return acc.bounds;
}

LightScreenRect light_screen_rect(const LightDescription &light, const Matrix4x4 &pose, const RenderCamera &camera)
{
    const LightNdcBounds b = light_ndc_bounds(light, pose, camera);
    // Bounds of -3 to 0 in x clamp to -1 to 0, giving x = 0 and width = 0.5. Untouched bounds give
    // a width of -1, which the last clamp turns into 0.
    const f32 min_x = slsd::clamp(b.min_x, -1.0f, 1.0f), max_x = slsd::clamp(b.max_x, -1.0f, 1.0f);
    const f32 min_y = slsd::clamp(b.min_y, -1.0f, 1.0f), max_y = slsd::clamp(b.max_y, -1.0f, 1.0f);
    return {slsd::clamp((min_x + 1.0f) * 0.5f, 0.0f, 1.0f), slsd::clamp((min_y + 1.0f) * 0.5f, 0.0f, 1.0f),
            slsd::clamp((max_x - min_x) * 0.5f, 0.0f, 1.0f), slsd::clamp((max_y - min_y) * 0.5f, 0.0f, 1.0f)};
}

u32 shadow_priority_class(f32 coverage)
{
    if (coverage > 0.66f)
        return 0;
    return coverage <= 0.33f ? 2 : 1;
}

u64 shadow_sort_key(u32 priority_class, u64 light_identity)
{
    // The shift discards all but the complement's low two bits: class 0 gives 3, class 1 gives 2
    // and class 2 gives 1.
    return (~u64(priority_class) << 62) | (light_identity & slsd::IDENTITY_MASK);
}

u64 select_shadow_views(const RenderLight *const *lights, u32 count, const RenderCamera &camera, u32 min_resolution,
                        u32 max_resolution, Array<ShadowView> &views, Array<u32> &first_view,
                        Array<ShadowRecord> &records, Array<ShadowSortItem> &items)
{
    // Sized for the worst case, every light an omni light.
    views.resize(6 * count);
    first_view.resize(count);
    u64 sum = 0;
    u32 next = 0;
    for (u32 i = 0; i < count; ++i) {
        const RenderLight &light = *lights[i];
        const LightDescription &d = light.description;
        const bool omni = d.type == LIGHT_TYPE_OMNI;
        const u32 first = next;
        first_view[i] = first;
        // The slots advance before the casting test, so a light that casts nothing still keeps its
        // place. Spot, omni, spot start at 0, 1 and 7, and slots 8 to 17 stay spare.
        next += omni ? 6 : 1;

        const Matrix4x4 pose = normalized_node_pose(light.scene_graph, light.node, light.pose);
        for (u32 v = first; v < next; ++v)
            slsd::set_view(views[v], pose, 0);
        if (!slsd::casts_atlas_shadow(d))
            continue;

        // The address is shared by a light's faces, so faces in the same class get equal keys.
        const u64 identity = u64(reinterpret_cast<uintptr_t>(&light));
        for (u32 f = 0; f < (omni ? 6u : 1u); ++f) {
            // Growing the array may move its elements, so the reference below is taken afresh on
            // each pass.
            records.resize(records.size() + 1);
            ShadowRecord &record = records.back();
            record.light = d;
            record.view = first + f;
            if (omni) {
                record.pose = omni_shadow_face_pose(f, pose);
                // Posing as a spot light sends the face through the cone branch of the bounds; as
                // an omni light it would project nothing and land in class 2. The falloff distance
                // stays the light's own.
                record.light.spot_angle_end = OMNI_FACE_SPOT_ANGLE;
                record.light.flags = LIGHT_CASTS_SHADOWS;
                record.light.type = LIGHT_TYPE_SPOT;
            } else {
                record.pose = pose;
            }
            // The key is a placeholder that prioritise overwrites through items.back(), so the
            // item must be pushed first.
            items.push_back({0, records.size() - 1});
            slsd::set_view(views[record.view], record.pose, 1);
            sum += slsd::prioritise(record, items.back(), identity, camera, min_resolution, max_resolution);
        }
    }
    for (u32 v = next; v < views.size(); ++v)
        views[v].active = 0;
    return sum;
}

void sort_shadow_items(ShadowSortItem *items, u32 count)
{
    std::sort(items, items + count, [](const ShadowSortItem &a, const ShadowSortItem &b) { return a.key > b.key; });
}

} // namespace ironfern
