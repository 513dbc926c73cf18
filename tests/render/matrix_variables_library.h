// Shaders for tests of what a recorded job's image holds: each named shader draws in the "default" layer with a
// template of its own (one explicit pass in layer config `config`) whose one constant buffer declares
// "light_position" and the automatic "view", "world" and "proj" at fixed places of the image, beside a texture slot
// "light_map". Added to a shader
// manager by the test and removed before the manager goes. Test thread only.
#pragma once

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/math_types.h"
#include "foundation/memory.h"
#include "render/layer_config.h"
#include "render/shader_manager.h"
#include "render/shader_selector.h"
#include "render/shader_template_desc.h"
#include "render/variable_mapping.h"

#include <cstring>
#include <utility>
#include <vector>

namespace ironfern::test {

struct MatrixVariablesLibrary {
    static constexpr u32 IMAGE_SIZE = 256;
    static constexpr u32 TEXTURE_AT = 24; // the texture slot, after the buffer's reference
    static constexpr u32 BASE = 32;       // where the buffer's values start
    static constexpr u32 POSITION_AT = BASE;
    static constexpr u32 VIEW_AT = BASE + 16;
    static constexpr u32 WORLD_AT = BASE + 80;
    static constexpr u32 PROJ_AT = BASE + 144;

    // {shader name, template name} pairs.
    MatrixVariablesLibrary(std::vector<std::pair<const char *, const char *>> shaders, u32 config)
        : templates(*default_allocator()), selectors(*default_allocator())
    {
        const u32 n = u32(shaders.size());
        templates.resize(n);
        selectors.resize(n);
        for (u32 i = 0; i < n; ++i) {
            ShaderTemplateDesc &t = templates[i];
            t.name = IdString32(shaders[i].second).id;
            t.layout.data_size = IMAGE_SIZE;
            t.layout.bindings.push_back({IdString32("cb").id, BINDING_CONSTANT_BUFFER, 0});
            t.layout.bindings.push_back({IdString32("light_map").id, 3, TEXTURE_AT});
            t.constant_buffer_layouts.push_back(ConstantBufferLayout(*default_allocator()));
            ConstantBufferLayout &cb = t.constant_buffer_layouts.back();
            cb.base_offset = BASE;
            cb.size = IMAGE_SIZE - BASE;
            cb.variables.push_back(
                {SHADER_VARIABLE_VECTOR3, 1, IdString32("light_position").id, POSITION_AT - BASE, 12});
            cb.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, IdString32("view").id, VIEW_AT - BASE, 64});
            cb.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, IdString32("world").id, WORLD_AT - BASE, 64});
            cb.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, IdString32("proj").id, PROJ_AT - BASE, 64});
            t.passes.resize(1);
            t.passes[0].slots[config] = {0, LAYER_SORT_EXPLICIT, 0x100};
            selectors[i].name = IdString32(shaders[i].first).id;
            selectors[i].layers.resize(1);
            selectors[i].layers[0].layer_name = IdString32("default").id;
            selectors[i].layers[0].candidates.resize(1);
            selectors[i].layers[0].candidates[0].template_name = t.name;
        }
    }

    void add_to(ShaderManager &m)
    {
        m.add_shaders(selectors.data(), selectors.size(), templates.data(), templates.size(), &defaults);
    }
    void remove_from(ShaderManager &m)
    {
        m.remove_shaders(selectors.data(), selectors.size());
        m.remove_templates(templates.data(), templates.size());
    }

    // A matrix as an image holds it: transposed.
    static std::vector<f32> transposed(const Matrix4x4 &m)
    {
        std::vector<f32> t(16);
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                t[4 * c + r] = m.m[4 * r + c];
        return t;
    }
    static std::vector<f32> matrix_at(const void *image, u32 at)
    {
        std::vector<f32> m(16);
        std::memcpy(m.data(), static_cast<const u8 *>(image) + at, 64);
        return m;
    }
    // A matrix whose values count up from first, so no two places hold the same.
    static Matrix4x4 numbered(f32 first)
    {
        Matrix4x4 m;
        for (u32 i = 0; i < 16; ++i)
            m.m[i] = first + f32(i);
        return m;
    }

    // An empty defaults block: images start with their buffer references in place.
    u32 defaults_data[2] = {0, 0};
    ShaderLibraryDefaults defaults{defaults_data, sizeof defaults_data};
    Array<ShaderTemplateDesc> templates;
    Array<ShaderSelector> selectors;
};

} // namespace ironfern::test
