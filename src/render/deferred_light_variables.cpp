/*
 * Writes the values of one light into a shader pass's constant data. Binding looks up the eleven
 * names in a data block and pairs each one found with its byte places and a provider function;
 * applying runs those providers over a data image of the same layout. The providers go through
 * put, which drops a write that would leave the image. The cache keeps the bindings per shader
 * template, so that lights sharing a template do not repeat the search.
 */
#include "render/deferred_light_variables.h"

#include <cmath>
#include <cstring>

#include "foundation/id_string.h"
#include "render/clustered_shading.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_variable_block.h"

namespace ironfern {

namespace deferred_light_variables_detail {

constexpr u32 MATRIX_BYTES = 64;
constexpr u32 ATLAS_VIEWS_PER_LIGHT = 6;

// Copies bytes to a place of the image, or nothing when they would not fit inside it.
void put(u8 *data, u32 data_size, u32 place, const void *bytes, u32 n)
{
    // Added in u64, because a place near the top of the u32 range would wrap to a small number and
    // pass the test.
    if (u64(place) + n <= data_size)
        std::memcpy(data + place, bytes, n);
}

// Writes the same bytes at each place the variable occupies. The list needs no NONE when all eight
// places are used.
void put_everywhere(u8 *data, u32 data_size, const LightVariableBinding &binding, const void *bytes, u32 n)
{
    for (u32 place : binding.places) {
        if (place == LightVariableBinding::NONE)
            break;
        put(data, data_size, place, bytes, n);
    }
}

// Swaps rows and columns: a translation in m[12], m[13] and m[14] ends up in m[3], m[7] and m[11].
Matrix4x4 transposed(const Matrix4x4 &source)
{
    Matrix4x4 r;
    for (u32 row = 0; row < 4; ++row)
        for (u32 column = 0; column < 4; ++column)
            r.m[column * 4 + row] = source.m[row * 4 + column];
    return r;
}

// The atlas view of the light's k-th face, or null when there is none or it was not drawn.
const ShadowView *atlas_view(const LightShadingInput &input, u32 k)
{
    const ClusterAtlas *atlas = input.atlas;
    if (!atlas || input.index >= atlas->first_view_count)
        return nullptr;
    // Added in u64 so that a large first view cannot wrap back to a valid index.
    const u64 v = u64(atlas->first_view[input.index]) + k;
    if (v >= atlas->view_count || !atlas->views[v].active)
        return nullptr;
    return &atlas->views[v];
}

// At most six elements, and no more than the variable declares.
u32 declared_elements(const LightVariableBinding &binding)
{
    // An element count of 0 is treated as a single element; a count of 4 stays 4 and a count of 8
    // is cut to 6.
    const u32 declared = binding.element_count ? binding.element_count : 1;
    return declared < ATLAS_VIEWS_PER_LIGHT ? declared : ATLAS_VIEWS_PER_LIGHT;
}

void light_position(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    // The last row of the pose holds the position; 12 bytes are its x, y and z.
    put_everywhere(data, size, b, &in.pose.m[12], 12);
}

// Full extents of the proxy on each axis. With falloff_end 10, an omni light gives 10 x 1.074 x 2
// = 21.48 on all three; a spot light with an end angle of 90 degrees gives 20, 10, 20, its length
// lying along y.
void light_proxy_scale(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    const LightDescription &l = in.light;
    f32 v[3];
    switch (l.type) {
    case LIGHT_TYPE_OMNI: {
        const f32 s = l.falloff_end * 1.074f * 2.0f;
        v[0] = v[1] = v[2] = s;
        break;
    }
    case LIGHT_TYPE_SPOT: {
        const f32 w = 2.0f * l.falloff_end * std::tan(l.spot_angle_end * 0.5f);
        v[0] = w;
        v[1] = l.falloff_end;
        v[2] = w;
        break;
    }
    case LIGHT_TYPE_BOX:
        // A box light reuses the falloff and angle fields as bounds: x runs from falloff_start to
        // falloff_end, y from box_min_y to spot_angle_end, z from spot_angle_start to box_max_z.
        // light_box_min and light_box_max read them the same way.
        v[0] = l.falloff_end - l.falloff_start;
        v[1] = l.spot_angle_end - l.box_min_y;
        v[2] = l.box_max_z - l.spot_angle_start;
        break;
    default: return; // no proxy volume
    }
    put_everywhere(data, size, b, v, sizeof v);
}

void light_color(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    const f32 v[3] = {in.light.color[0] * in.light.intensity, in.light.color[1] * in.light.intensity,
                      in.light.color[2] * in.light.intensity};
    put_everywhere(data, size, b, v, sizeof v);
}

void light_falloff(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    // A zero-width falloff would divide by zero.
    const f32 width = std::fmax(in.light.falloff_end - in.light.falloff_start, 0.0001f);
    // The reciprocal spares the shader a division: a falloff from 2 to 10 gives 2, 0.125, 1.
    const f32 v[3] = {in.light.falloff_start, 1.0f / width, 1.0f};
    put_everywhere(data, size, b, v, sizeof v);
}

void light_spot_falloff(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    // The declared type decides how many floats are written; with any type but these two the data
    // stays as it was.
    u32 n;
    if (b.type == SHADER_VARIABLE_VECTOR2)
        n = 2;
    else if (b.type == SHADER_VARIABLE_VECTOR3)
        n = 3;
    else
        return;
    const f32 cos_end = std::cos(in.light.spot_angle_end * 0.5f);
    // The first two values map the cosine of the half angle to 1 at the start angle and 0 at the
    // end angle. Start 0 and end 120 degrees give cosines 1 and 0.5, so scale 2 and offset -1. The
    // lower bound avoids a division by zero when both angles are equal.
    const f32 scale = 1.0f / std::fmax(std::cos(in.light.spot_angle_start * 0.5f) - cos_end, 0.0001f);
    const f32 v[3] = {scale, -(scale * cos_end), 1.0f / std::tan(in.light.spot_angle_end * 0.5f)};
    put_everywhere(data, size, b, v, n * 4);
}

void world_to_shadow_map(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    const Matrix4x4 m = transposed(in.shadow_matrix);
    put_everywhere(data, size, b, m.m, MATRIX_BYTES);
}

void world_to_shadow_maps(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    // Elements without an active view stay all zero, so a reused image keeps no matrix from an
    // earlier light.
    Matrix4x4 matrices[ATLAS_VIEWS_PER_LIGHT] = {};
    for (u32 k = 0; k < ATLAS_VIEWS_PER_LIGHT; ++k)
        if (const ShadowView *view = atlas_view(in, k))
            matrices[k] = transposed(view->world_to_atlas);
    // Written as one run, so an array that does not fit whole is not written at all.
    put_everywhere(data, size, b, matrices, declared_elements(b) * MATRIX_BYTES);
}

void light_box_min(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    const f32 v[3] = {in.light.falloff_start, in.light.box_min_y, in.light.spot_angle_start};
    put_everywhere(data, size, b, v, sizeof v);
}

void light_box_max(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    const f32 v[3] = {in.light.falloff_end, in.light.spot_angle_end, in.light.box_max_z};
    put_everywhere(data, size, b, v, sizeof v);
}

void shadow_depth_bias(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    put_everywhere(data, size, b, &in.depth_bias, 4);
}

void shadow_depth_biases(u8 *data, u32 size, const LightVariableBinding &b, const LightShadingInput &in)
{
    const u32 n = declared_elements(b);
    for (u32 place : b.places) {
        if (place == LightVariableBinding::NONE)
            break;
        for (u32 k = 0; k < n; ++k) {
            const ShadowView *view = atlas_view(in, k);
            const f32 bias = view ? view->depth_bias : 0.0f;
            // Elements lie element_stride bytes apart, which can be more than the 4 bytes written.
            // An offset beyond u32 is clamped to the largest value, which put then refuses instead
            // of writing at a wrapped one.
            put(data, size, u32(std::min<u64>(u64(place) + u64(k) * b.element_stride, 0xffffffffu)), &bias, 4);
        }
    }
}

struct Provider {
    u32 name;
    LightVariableProvider write;
};

const Provider *providers()
{
    // The order here is the order of the bindings and so of the writes. The table needs exactly
    // LIGHT_VARIABLE_COUNT rows: a missing one would leave a null provider.
    static const Provider table[LIGHT_VARIABLE_COUNT] = {
        {IdString32("light_position").id, light_position},
        {IdString32("light_proxy_scale").id, light_proxy_scale},
        {IdString32("light_color").id, light_color},
        {IdString32("light_falloff").id, light_falloff},
        {IdString32("light_spot_falloff").id, light_spot_falloff},
        {IdString32("world_to_shadow_map").id, world_to_shadow_map},
        {IdString32("world_to_shadow_maps").id, world_to_shadow_maps},
        {IdString32("light_box_min").id, light_box_min},
        {IdString32("light_box_max").id, light_box_max},
        {IdString32("shadow_depth_bias").id, shadow_depth_bias},
        {IdString32("shadow_depth_biases").id, shadow_depth_biases},
    };
    return table;
}

} // namespace deferred_light_variables_detail

u32 bind_light_variables(LightVariableBinding *out, const ShaderDataBlock &block)
{
    const deferred_light_variables_detail::Provider *table = deferred_light_variables_detail::providers();
    u32 n = 0;
    for (u32 i = 0; i < LIGHT_VARIABLE_COUNT; ++i) {
        const VariableLocations found = find_variable_locations(block, table[i].name);
        if (found.positions[0] == VariableLocations::NONE)
            continue;
        LightVariableBinding &b = out[n++];
        // put_everywhere stops at the binding's own NONE, so that value has to agree with the one
        // in VariableLocations.
        std::memcpy(b.places, found.positions, sizeof b.places);
        b.type = found.type;
        b.element_count = found.count;
        b.element_stride = u16(found.extra);
        b.provider = table[i].write;
    }
    return n;
}

// The bindings hold plain byte offsets, so they must have been made from a block with the same
// layout as this one.
void apply_light_variables(const LightVariableBinding *bindings, u32 count, ShaderDataBlock &block,
                           const LightShadingInput &input)
{
    if (!block.data)
        return;
    u8 *data = static_cast<u8 *>(block.data);
    const u32 size = block.data_size();
    for (u32 i = 0; i < count; ++i)
        bindings[i].provider(data, size, bindings[i], input);
}

// A linear search by template. Passes that share a template get the bindings made from the first
// one's block, so their blocks must have the same layout. Use the returned reference before the
// next call, which may append to the array.
const LightVariableCache::Entry &LightVariableCache::find_or_add(const ShaderInstanceLayer &pass)
{
    for (const Entry &e : m_entries)
        if (e.key == pass.shader_template)
            return e;
    Entry fresh;
    fresh.key = pass.shader_template;
    fresh.count = pass.block ? bind_light_variables(fresh.bindings, *pass.block) : 0;
    m_entries.push_back(fresh);
    return m_entries.back();
}

} // namespace ironfern
