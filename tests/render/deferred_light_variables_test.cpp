// The per-light variables of deferred lighting on a stub pass of two constant buffers: the value each name gets at
// every place it is declared, what a variable's declared type and size allow to be written, the values without an
// atlas, and the cache of a run's material passes.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/clustered_shading.h"
#include "render/deferred_light_variables.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ironfern {
namespace deferred_light_variables_test {

// Runs the binding and applying of light variables against a StubPass, whose byte image starts out
// filled with UNTOUCHED, so that written bytes can be told from those left alone. A test declares
// variables at chosen offsets, builds a light with omni_light and calls draw, which binds first
// and then applies; floats and untouched read the image back. Shadows supplies the atlas views
// whose matrices and biases are expected in the shadow variables. The last test covers the cache,
// which keeps the bindings found for a template.
constexpr u8 UNTOUCHED = 0xcd;
// Byte offsets of the two buffers in the image. With 256 bytes each, the first ends at 64 + 256 =
// 320 and the second at 576, the default image size. Their references lie below 64, at 0 and 24.
constexpr u32 CB_BASE[2] = {64, 320};

// A pass whose two constant buffers hold the given variables (offsets from each buffer's base); the image is
// exactly data_size bytes, so a write past it is caught.
struct StubPass {
    StubPass(const std::vector<ShaderVariableDesc> &first, const std::vector<ShaderVariableDesc> &second,
             u32 data_size = 576)
        : desc(*default_allocator()), image(data_size, UNTOUCHED)
    {
        desc.layout.data_size = data_size;
        desc.layout.bindings.push_back({IdString32("cb0").id, BINDING_CONSTANT_BUFFER, 0});
        desc.layout.bindings.push_back({IdString32("cb1").id, BINDING_CONSTANT_BUFFER, 24});
        desc.constant_buffer_layouts.resize(2);
        for (const ShaderVariableDesc &v : first)
            desc.constant_buffer_layouts[0].variables.push_back(v);
        for (const ShaderVariableDesc &v : second)
            desc.constant_buffer_layouts[1].variables.push_back(v);
        for (u32 k = 0; k < 2; ++k) {
            ConstantBufferReference ref{0, 0, CB_BASE[k], 256, 0};
            std::memcpy(image.data() + 24 * k, &ref, sizeof ref);
        }
        // The block points into desc and image, so neither may be resized after this, and the
        // block of a copied StubPass would still point at the original.
        block = {&desc.layout, image.data(), 2, desc.constant_buffer_layouts.data()};
    }

    // Binds and runs the providers; returns the number of bindings.
    u32 draw(const LightShadingInput &input)
    {
        LightVariableBinding bindings[LIGHT_VARIABLE_COUNT];
        // The result counts names, not places: a name declared in both buffers is one binding.
        const u32 n = bind_light_variables(bindings, block);
        apply_light_variables(bindings, n, block, input);
        return n;
    }

    // The offset is in bytes from the buffer's base, but n counts floats.
    std::vector<f32> floats(u32 buffer, u32 offset, u32 n) const
    {
        std::vector<f32> r(n);
        if (n)
            std::memcpy(r.data(), image.data() + CB_BASE[buffer] + offset, n * 4);
        return r;
    }
    // Here n counts bytes, unlike in floats.
    bool untouched(u32 buffer, u32 offset, u32 n) const
    {
        for (u32 i = 0; i < n; ++i)
            if (image[CB_BASE[buffer] + offset + i] != UNTOUCHED)
                return false;
        return true;
    }

    ShaderTemplateDesc desc;
    std::vector<u8> image;
    ShaderDataBlock block;
};

ShaderVariableDesc var(const char *name, u32 type, u32 offset, u32 count = 1, u32 stride = 0)
{
    return {type, count, IdString32(name).id, offset, stride};
}

// Sixteen different values, so a misplaced element shows. View k gets base 100 * k: 609 can only
// be element 9 of view 6.
Matrix4x4 numbered(f32 base)
{
    Matrix4x4 m;
    for (u32 i = 0; i < 16; ++i)
        m.m[i] = base + f32(i);
    return m;
}

// The shader side is expected to hold rows and columns swapped: element 1 moves to place 4, and
// the translation's x from 12 to 3.
std::vector<f32> transposed(const Matrix4x4 &m)
{
    std::vector<f32> r(16);
    for (u32 row = 0; row < 4; ++row)
        for (u32 column = 0; column < 4; ++column)
            r[column * 4 + row] = m.m[row * 4 + column];
    return r;
}

// Light 1 of two omni lights: its views are 6 to 11, of which 6 and 9 were drawn.
struct Shadows {
    Shadows()
    {
        for (u32 k = 0; k < 12; ++k) {
            views[k].world_to_atlas = numbered(100.0f * f32(k));
            views[k].depth_bias = 0.5f + f32(k);
            views[k].active = k == 6 || k == 9;
        }
        // The atlas points at arrays inside this object, so the object has to stay in place while
        // the atlas is in use.
        atlas.first_view = first_view;
        atlas.first_view_count = 2;
        atlas.views = views;
        atlas.view_count = 12;
    }

    u32 first_view[2] = {0, 6};
    ShadowView views[12] = {};
    ClusterAtlas atlas;
};

LightShadingInput omni_light(const ClusterAtlas *atlas)
{
    LightShadingInput in;
    in.pose = Matrix4x4::identity();
    // Elements 12 to 14 are the translation, which light_position is expected to return.
    in.pose.m[12] = 3;
    in.pose.m[13] = 4;
    in.pose.m[14] = 5;
    in.light.color[0] = 1.0f;
    in.light.color[1] = 0.5f;
    in.light.color[2] = 0.25f;
    in.light.intensity = 2.0f;
    in.light.falloff_start = 1.0f;
    in.light.falloff_end = 5.0f;
    in.light.box_min_y = -2.0f;
    in.light.spot_angle_start = 0.5f;
    in.light.spot_angle_end = 1.5f;
    in.light.box_max_z = 7.0f;
    in.atlas = atlas;
    in.index = 1;
    // View 6 is the first view of light 1. Without an atlas, depth_bias keeps its default, which
    // the test without an atlas expects to be 0.
    if (atlas) {
        in.shadow_matrix = atlas->views[6].world_to_atlas;
        in.depth_bias = atlas->views[6].depth_bias;
    } else {
        in.shadow_matrix = Matrix4x4::identity();
    }
    return in;
}

TEST(DeferredLightVariables, EveryNameGetsTheLightsValueAtEveryPlace)
{
    Shadows shadows;
    StubPass pass(
        {var("light_position", SHADER_VARIABLE_VECTOR3, 0), var("light_proxy_scale", SHADER_VARIABLE_VECTOR3, 16),
         var("light_color", SHADER_VARIABLE_VECTOR3, 32), var("light_falloff", SHADER_VARIABLE_VECTOR3, 48),
         var("world_to_shadow_map", SHADER_VARIABLE_MATRIX4X4, 64), var("light_box_min", SHADER_VARIABLE_VECTOR3, 128),
         var("light_box_max", SHADER_VARIABLE_VECTOR3, 144), var("shadow_depth_bias", SHADER_VARIABLE_SCALAR, 160),
         var("shadow_depth_biases", SHADER_VARIABLE_SCALAR_ARRAY, 164, 6, 4)},
        {var("light_color", SHADER_VARIABLE_VECTOR3, 0),
         var("world_to_shadow_maps", SHADER_VARIABLE_MATRIX4X4_ARRAY, 16, 6, 64)},
        CB_BASE[1] + 16 + 384);
    // Eleven variables give ten bindings, because light_color stands in both buffers and both
    // places must be filled.
    EXPECT_EQ(pass.draw(omni_light(&shadows.atlas)), 10u);

    using F = std::vector<f32>;
    EXPECT_EQ(pass.floats(0, 0, 3), (F{3, 4, 5}));
    // The range falloff_end = 5 is widened by 1.074 and doubled, which gives 10.74 on each axis.
    const f32 s = 5.0f * 1.074f * 2.0f;
    EXPECT_EQ(pass.floats(0, 16, 3), (F{s, s, s}));
    // Colour times the intensity of 2.
    EXPECT_EQ(pass.floats(0, 32, 3), (F{2, 1, 0.5f}));
    EXPECT_EQ(pass.floats(1, 0, 3), (F{2, 1, 0.5f}));
    // The first value is falloff_start, the second 1 / (5 - 1) = 0.25 from the two falloff
    // distances.
    EXPECT_EQ(pass.floats(0, 48, 3), (F{1, 0.25f, 1}));
    EXPECT_EQ(pass.floats(0, 64, 16), transposed(shadows.views[6].world_to_atlas));
    // The box corners use fields that other light types read differently: the minimum is
    // falloff_start, box_min_y and spot_angle_start, the maximum falloff_end, spot_angle_end and
    // box_max_z.
    EXPECT_EQ(pass.floats(0, 128, 3), (F{1, -2, 0.5f}));
    EXPECT_EQ(pass.floats(0, 144, 3), (F{5, 1.5f, 7}));
    EXPECT_EQ(pass.floats(0, 160, 1), (F{6.5f}));
    // Slot k belongs to view 6 + k. Views that were not drawn are written as 0 and not skipped, so
    // only slots 0 and 3 carry a bias.
    EXPECT_EQ(pass.floats(0, 164, 6), (F{6.5f, 0, 0, 9.5f, 0, 0}));
    for (u32 k = 0; k < 6; ++k) {
        const bool drawn = k == 0 || k == 3;
        EXPECT_EQ(pass.floats(1, 16 + 64 * k, 16),
                  drawn ? transposed(shadows.views[6 + k].world_to_atlas) : F(16, 0.0f))
            << "view " << k;
    }
    // Bytes between the variables are left alone.
    EXPECT_TRUE(pass.untouched(0, 12, 4));
    EXPECT_TRUE(pass.untouched(0, 188, 16));

    // No atlas: identity, zero matrices and zero biases.
    StubPass plain({var("world_to_shadow_map", SHADER_VARIABLE_MATRIX4X4, 0),
                    var("shadow_depth_bias", SHADER_VARIABLE_SCALAR, 64),
                    var("shadow_depth_biases", SHADER_VARIABLE_SCALAR_ARRAY, 80, 6, 16)},
                   {var("world_to_shadow_maps", SHADER_VARIABLE_MATRIX4X4_ARRAY, 0, 6, 64)}, CB_BASE[1] + 384);
    EXPECT_EQ(plain.draw(omni_light(nullptr)), 4u);
    EXPECT_EQ(plain.floats(0, 0, 16), transposed(Matrix4x4::identity()));
    EXPECT_EQ(plain.floats(0, 64, 1), (F{0}));
    for (u32 k = 0; k < 6; ++k)
        EXPECT_EQ(plain.floats(0, 80 + 16 * k, 1), (F{0})) << k;
    EXPECT_EQ(plain.floats(1, 0, 96), F(96, 0.0f));
}

TEST(DeferredLightVariables, DeclaredTypeAndSizeBoundWhatIsWritten)
{
    Shadows shadows;
    const LightShadingInput omni = omni_light(&shadows.atlas);
    LightShadingInput spot = omni;
    spot.light.type = LIGHT_TYPE_SPOT;
    // With equal angles the cosines of the half angles do not differ, so one divided by their
    // difference has no finite value; the expected scale is 10000. The half angle 0.4 makes the
    // second value -10000 * 0.92106, about -9210.6.
    spot.light.spot_angle_start = 0.8f;
    spot.light.spot_angle_end = 0.8f;
    LightShadingInput box = omni;
    box.light.type = LIGHT_TYPE_BOX;
    LightShadingInput directional = omni;
    directional.light.type = LIGHT_TYPE_DIRECTIONAL;
    const f32 spot_bias = -(10000.0f * std::cos(0.4f));
    // Width of the cone at its range of 5, about 4.228.
    const f32 w = 2.0f * 5.0f * std::tan(0.4f);
    struct Case {
        const char *what;
        const LightShadingInput *light;
        ShaderVariableDesc variable;
        std::vector<f32> written; // at the variable's offset, 0 in the first buffer
        u32 untouched_from;       // bytes of the image from there on stay as they were
    };
    // An empty list with untouched_from 0 means that nothing may be written. The box proxy is
    // maximum minus minimum: 5 - 1, 1.5 + 2 and 7 - 0.5. At stride 16 the sixth bias starts at 80
    // and ends at 84. With two biases declared, the 9.5 of view 9 has no slot.
    const Case cases[] = {
        {"spot falloff as vector2",
         &spot,
         var("light_spot_falloff", SHADER_VARIABLE_VECTOR2, 0),
         {10000.0f, spot_bias},
         8},
        {"spot falloff as vector3",
         &spot,
         var("light_spot_falloff", SHADER_VARIABLE_VECTOR3, 0),
         {10000.0f, spot_bias, 1.0f / std::tan(0.4f)},
         12},
        {"spot falloff as vector4", &spot, var("light_spot_falloff", SHADER_VARIABLE_VECTOR4, 0), {}, 0},
        {"spot proxy", &spot, var("light_proxy_scale", SHADER_VARIABLE_VECTOR3, 0), {w, 5.0f, w}, 12},
        {"box proxy", &box, var("light_proxy_scale", SHADER_VARIABLE_VECTOR3, 0), {4.0f, 3.5f, 6.5f}, 12},
        {"directional proxy", &directional, var("light_proxy_scale", SHADER_VARIABLE_VECTOR3, 0), {}, 0},
        {"biases at stride 16",
         &omni,
         var("shadow_depth_biases", SHADER_VARIABLE_SCALAR_ARRAY, 0, 6, 16),
         {6.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9.5f, 0, 0, 0, 0, 0, 0, 0, 0},
         84},
        {"two biases", &omni, var("shadow_depth_biases", SHADER_VARIABLE_SCALAR_ARRAY, 0, 2, 4), {6.5f, 0}, 8},
        {"two shadow matrices", &omni, var("world_to_shadow_maps", SHADER_VARIABLE_MATRIX4X4_ARRAY, 0, 2, 64), {}, 128},
    };
    for (const Case &c : cases) {
        StubPass pass({c.variable}, {});
        // The name counts as bound even where the declared type or the light's type leaves nothing
        // to write.
        EXPECT_EQ(pass.draw(*c.light), 1u) << c.what;
        // The biases at stride 16 leave the gaps alone: compare only the written floats.
        const std::vector<f32> got = pass.floats(0, 0, u32(c.written.size()));
        for (u32 i = 0; i < c.written.size(); ++i)
            if (c.variable.stride != 16 || i % 4 == 0)
                EXPECT_FLOAT_EQ(got[i], c.written[i]) << c.what << " float " << i;
        EXPECT_TRUE(pass.untouched(0, c.untouched_from, 256 - c.untouched_from)) << c.what;
    }

    // A matrix array declared at the very end of the image: the six matrices would run past it.
    StubPass tail({}, {var("world_to_shadow_maps", SHADER_VARIABLE_MATRIX4X4_ARRAY, 0, 2, 64)}, CB_BASE[1] + 128);
    EXPECT_EQ(tail.draw(omni), 1u);
    // View 6 was drawn and view 7 was not, hence one real matrix and one of zeros.
    EXPECT_EQ(tail.floats(1, 0, 16), transposed(shadows.views[6].world_to_atlas));
    EXPECT_EQ(tail.floats(1, 64, 16), std::vector<f32>(16, 0.0f));
}

TEST(DeferredLightVariables, APassDeclaringNoneGetsNoBinding)
{
    StubPass pass({var("unrelated", SHADER_VARIABLE_VECTOR3, 0)}, {});
    // Binding goes by name, so a variable of a usable type with another name is passed over.
    EXPECT_EQ(pass.draw(omni_light(nullptr)), 0u);
    EXPECT_TRUE(pass.untouched(0, 0, 256));
}

TEST(DeferredLightVariables, TheCacheKeepsOneEntryPerTemplate)
{
    StubPass colour({var("light_color", SHADER_VARIABLE_VECTOR3, 0)}, {});
    StubPass nothing({}, {});
    ShaderTemplate first, second;
    LightVariableCache cache(*default_allocator(), 1);
    // This reference is read before the second template is added and not afterwards, since an
    // entry may move when the cache grows.
    const LightVariableCache::Entry &a = cache.find_or_add({&first, &colour.block});
    EXPECT_EQ(a.key, &first);
    EXPECT_EQ(a.count, 1u);
    // A known template is found whatever block comes with it; a new one grows the cache past its first room.
    EXPECT_EQ(cache.find_or_add({&first, &nothing.block}).count, 1u);
    const LightVariableCache::Entry &b = cache.find_or_add({&second, &nothing.block});
    EXPECT_EQ(b.key, &second);
    EXPECT_EQ(b.count, 0u);
    EXPECT_EQ(cache.size(), 2u);
    // The first entry keeps its binding after the growth. A place is an offset in the whole image:
    // the base 64 plus the variable's own 0.
    EXPECT_EQ(cache.find_or_add({&first, &nothing.block}).bindings[0].places[0], CB_BASE[0]);
}

} // namespace deferred_light_variables_test
} // namespace ironfern
