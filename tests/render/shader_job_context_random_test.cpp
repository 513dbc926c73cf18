// apply_variables against the plain form of its work on random templates and context blocks: each declaration of
// the template looked up by (type, name) in the block and its elements copied one by one. The copies a mapping keeps
// per block layout, the merged bytes a job keeps per block state, the path taken once its slots are all used, and
// re-finalized blocks must all write the same bytes; so must the shared products of the automatic matrices.
#include "foundation/id_string.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/variable_mapping.h"
#include "scene/matrix_product.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace ironfern {
namespace shader_job_context_random_test {

using test::TestAllocator;

u32 pool_name(u32 i)
{
    char name[16];
    std::snprintf(name, sizeof name, "n%u", i);
    return IdString32(name).id;
}

constexpr u32 NAMES = 10;

// The plain form: every declaration looked up on its own, every element copied on its own.
void merge_plainly(const VariableMapping &mapping, const ShaderVariableBlock &context, u8 *image)
{
    for (u32 t = 0; t < SHADER_VARIABLE_TYPE_COUNT; ++t) {
        const ShaderVariableTypeRange range = mapping.type_range(t);
        const u32 element = shader_variable_element_size(t);
        for (u32 i = range.first; i < range.first + range.count; ++i) {
            const i32 at = context.find(t, mapping.names()[i]);
            if (at < 0)
                continue;
            const ShaderVariableDecl &source = context.declarations()[context.type_range(t).first + u32(at)];
            const ShaderVariableDecl &d = mapping.declarations()[i];
            const u32 n = std::min(std::max(d.array_count, 1u), std::max(source.array_count, 1u));
            for (u32 k = 0; k < n; ++k)
                std::memcpy(image + d.offset + u64(k) * d.element_padding,
                            context.values() + source.offset + u64(k) * element, element);
        }
    }
}

struct Template {
    Template(TestAllocator &allocator, std::mt19937 &random) : desc(allocator), mapping(allocator)
    {
        const u32 buffers = 1 + random() % 2;
        u32 offset = 0;
        for (u32 b = 0; b < buffers; ++b) {
            desc.layout.bindings.push_back({pool_name(100 + b), BINDING_CONSTANT_BUFFER, offset});
            offset += 24;
        }
        desc.constant_buffer_layouts.resize(buffers);
        for (u32 b = 0; b < buffers; ++b) {
            ConstantBufferLayout &layout = desc.constant_buffer_layouts[b];
            layout.base_offset = offset;
            u32 at = 0;
            for (u32 v = random() % 24; v > 0; --v) {
                const u32 type = random() % SHADER_VARIABLE_TYPE_COUNT;
                const u32 element = shader_variable_element_size(type);
                const u32 count = shader_variable_is_array(type) ? 1 + random() % 5 : 1;
                const u32 strides[] = {element, (element + 15) & ~15u, element + 4};
                const u32 stride = strides[random() % 3];
                // Now and then a variable lies over the previous one: the later copy must still win.
                if (random() % 8 == 0 && at >= 16)
                    at -= 16;
                layout.variables.push_back({type, count, pool_name(random() % NAMES), at, stride});
                at += stride * (count - 1) + element + 4 * (random() % 3);
                // Now and then the next variable lies off the 4-byte grid (library data may place it anywhere).
                if (random() % 16 == 0)
                    at += 1 + random() % 3;
            }
            layout.size = at;
            offset += at;
        }
        desc.layout.data_size = offset;
        mapping.build(desc);
    }

    ShaderTemplateDesc desc;
    VariableMapping mapping;
};

std::unique_ptr<ShaderVariableBlock> random_context(TestAllocator &allocator, std::mt19937 &random)
{
    auto context = std::make_unique<ShaderVariableBlock>(allocator);
    for (u32 v = random() % 40; v > 0; --v) {
        const u32 type = random() % SHADER_VARIABLE_TYPE_COUNT;
        context->add_variable({type, 1 + u32(random() % 6), pool_name(random() % NAMES)});
    }
    context->finalize_layout();
    for (u32 i = 0; i < context->value_size(); ++i)
        context->writable_values()[i] = u8(random());
    return context;
}

// apply_variables and the plain form from the same starting image; the image is compared whole.
void expect_same_bytes(const Template &t, const ShaderVariableBlock &context, std::mt19937 &random)
{
    std::vector<u8> image(t.desc.layout.data_size);
    for (u8 &b : image)
        b = u8(random());
    std::vector<u8> expected = image;
    merge_plainly(t.mapping, context, expected.data());

    ShaderDataBlock block = {&t.desc.layout, image.data(), t.desc.constant_buffer_layouts.size(),
                             t.desc.constant_buffer_layouts.data()};
    ShaderJobContext job;
    job.block = &block;
    job.context_block = &context;
    const std::vector<u8> start = image;
    // The first run makes the copies for the layout and keeps the merged bytes; the later ones, in both forms, store
    // what was kept.
    const auto forms = {apply_variables, apply_variables_four_lanes, apply_variables};
    u32 run = 0;
    for (auto apply : forms) {
        image = start;
        block.data = image.data();
        apply(t.mapping, job);
        ASSERT_EQ(image, expected) << "run " << run++;
    }
}

TEST(ApplyVariablesRandom, ContextMergeWritesWhatThePlainFormWrites)
{
    TestAllocator allocator{"random"};
    std::mt19937 random(20261217);
    for (u32 trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        Template t(allocator, random);
        // More layouts than the mapping keeps copies for: the later ones take the direct path.
        for (u32 layout = 0; layout < VariableMapping::CONTEXT_PLAN_SLOTS + 3; ++layout) {
            SCOPED_TRACE(layout);
            std::unique_ptr<ShaderVariableBlock> context = random_context(allocator, random);
            expect_same_bytes(t, *context, random);
            // The same block with one more variable has a new layout.
            context->add_variable({SHADER_VARIABLE_VECTOR4, 1, pool_name(random() % NAMES)});
            context->add_variable({SHADER_VARIABLE_SCALAR_ARRAY, 3, pool_name(random() % NAMES)});
            context->finalize_layout();
            expect_same_bytes(t, *context, random);
        }
        // A rebuilt mapping forgets the copies of its old declarations.
        t.mapping.build(t.desc);
        expect_same_bytes(t, *random_context(allocator, random), random);
    }
}

TEST(ApplyVariablesRandom, SharedProductsHaveTheBitsOfMatrixProduct)
{
    TestAllocator allocator{"random"};
    ShaderTemplateDesc desc(allocator);
    desc.layout.bindings.push_back({pool_name(100), BINDING_CONSTANT_BUFFER, 0});
    desc.constant_buffer_layouts.resize(1);
    ConstantBufferLayout &layout = desc.constant_buffer_layouts[0];
    layout.base_offset = 32;
    const char *const names[] = {"world_view_proj", "world_view", "world", "view_proj"};
    for (u32 i = 0; i < 4; ++i)
        layout.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, IdString32(names[i]).id, 64 * i, 64});
    desc.layout.data_size = 32 + 4 * 64;
    VariableMapping mapping(allocator);
    mapping.build(desc);

    std::mt19937 random(7);
    std::uniform_real_distribution<f32> value(-100, 100);
    for (u32 trial = 0; trial < 100; ++trial) {
        std::vector<u8> image(desc.layout.data_size);
        ShaderDataBlock block = {&desc.layout, image.data(), 1, desc.constant_buffer_layouts.data()};
        ShaderJobContext job;
        job.block = &block;
        for (Matrix4x4 *m : {&job.world, &job.view, &job.proj})
            for (f32 &e : m->m)
                e = value(random);
        apply_variables(mapping, job);
        const Matrix4x4 world_view = matrix_product(job.world, job.view);
        const Matrix4x4 expected[] = {matrix_product(world_view, job.proj), world_view, job.world,
                                      matrix_product(job.view, job.proj)};
        for (u32 i = 0; i < 4; ++i) {
            u8 bytes[64];
            store_transposed(bytes, expected[i]);
            ASSERT_EQ(std::memcmp(image.data() + 32 + 64 * i, bytes, 64), 0) << names[i] << " in trial " << trial;
        }
    }
}

// The automatic variables in the plain form: each variable of the desc in order, its value made on its own.
void write_automatic_plainly(const ShaderTemplateDesc &desc, const ShaderJobContext &job, u8 *image)
{
    const Matrix4x4 world_view = matrix_product(job.world, job.view), view_proj = matrix_product(job.view, job.proj);
    const struct {
        const char *name;
        Matrix4x4 value;
    } matrices[] = {{"world", job.world},
                    {"inv_world", Matrix4x4::inverse(job.world)},
                    {"view", job.view},
                    {"inv_view", Matrix4x4::inverse(job.view)},
                    {"proj", job.proj},
                    {"world_view", world_view},
                    {"inv_world_view", Matrix4x4::inverse(world_view)},
                    {"view_proj", view_proj},
                    {"inv_view_proj", Matrix4x4::inverse(view_proj)},
                    {"world_view_proj", matrix_product(world_view, job.proj)},
                    {"last_world", job.last_world}};
    const ConstantBufferLayout &layout = desc.constant_buffer_layouts[0];
    for (const ShaderVariableDesc &v : layout.variables)
        for (const auto &m : matrices)
            if (v.name == IdString32(m.name).id)
                store_transposed(image + layout.base_offset + v.offset, m.value);
}

// Templates of automatic matrices (some declared twice, some lying over each other or a resource slot) and plain
// variables: the grouped
// writes, the ordered ones taken when destinations overlap, and the 16-byte form must all give the plain form's bytes.
TEST(ApplyVariablesRandom, AutomaticMatricesWriteWhatThePlainFormWrites)
{
    TestAllocator allocator{"random"};
    std::mt19937 random(116);
    std::uniform_real_distribution<f32> value(-10, 10);
    const char *const names[] = {"world",          "inv_world", "view",          "inv_view",        "proj",
                                 "world_view",     "inv_world_view", "view_proj", "inv_view_proj", "world_view_proj",
                                 "last_world"};
    for (u32 trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        ShaderTemplateDesc desc(allocator);
        desc.layout.bindings.push_back({pool_name(100), BINDING_CONSTANT_BUFFER, 0});
        desc.constant_buffer_layouts.resize(1);
        ConstantBufferLayout &layout = desc.constant_buffer_layouts[0];
        layout.base_offset = 32;
        u32 at = 0;
        for (u32 v = 1 + random() % 8; v > 0; --v) {
            if (random() % 3 == 0) {
                layout.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, pool_name(random() % NAMES), at, 16});
                at += 16;
                continue;
            }
            // Now and then a matrix lies over part of the previous one: the later entry must still win.
            if (random() % 6 == 0 && at >= 32)
                at -= 32;
            layout.variables.push_back(
                {SHADER_VARIABLE_MATRIX4X4, 1, IdString32(names[random() % std::size(names)]).id, at, 64});
            at += 64;
        }
        layout.size = at;
        desc.layout.data_size = 32 + at;
        // A resource slot somewhere in the image, inside a matrix now and then; it has no resource, so "none".
        const u32 slot = random() % (desc.layout.data_size - 3);
        desc.layout.bindings.push_back({pool_name(101), 3, slot});
        VariableMapping mapping(allocator);
        mapping.build(desc);
        std::unique_ptr<ShaderVariableBlock> context = random_context(allocator, random);

        std::vector<u8> start(desc.layout.data_size);
        for (u8 &b : start)
            b = u8(random());
        ShaderJobContext job;
        job.context_block = context.get();
        for (Matrix4x4 *m : {&job.world, &job.view, &job.proj, &job.last_world})
            for (f32 &e : m->m)
                e = value(random);
        std::vector<u8> expected = start;
        write_automatic_plainly(desc, job, expected.data());
        const u32 none = 0xffffff;
        std::memcpy(expected.data() + slot, &none, 4);
        merge_plainly(mapping, *context, expected.data());

        for (auto apply : {apply_variables, apply_variables_four_lanes}) {
            std::vector<u8> image = start;
            ShaderDataBlock block = {&desc.layout, image.data(), 1, desc.constant_buffer_layouts.data()};
            job.block = &block;
            apply(mapping, job);
            ASSERT_EQ(image, expected) << (apply == apply_variables ? "apply_variables" : "four lanes");
        }
    }
}

} // namespace shader_job_context_random_test
} // namespace ironfern
