// apply_variables on one render job's image: a template of 20 plain variables and 6 automatic ones (world, last_world,
// view, proj, world_view, world_view_proj) matched against a view's context block of 60 variables, next to two
// anchors over the same data: a memcpy of the image (what recording a job costs anyway) and the same filling done by
// looking each of the template's names up in std::unordered_maps (automatic names, then the context's values, and the
// resource slot's name among the resources).
// Goal, as ratios of one run: apply_variables within 3x of the memcpy, and at least 5x faster than the map version.
// Every job meets the same state of the context block, as the jobs of one view do, so after the first one the
// thread stores the merged context bytes it kept (on processors with AVX-512).
// Two more runs time apply_variables without the context block and in the form for processors without AVX-512. The
// ratios use CPU time. Run with --benchmark_repetitions=N for medians.
#include "foundation/id_string.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render/variable_mapping.h"
#include "scene/matrix_product.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>


namespace bench_shader_apply_variables {

using namespace ironfern;

bench_support::MallocAllocator g_allocator;

u32 id(const char *name)
{
    return IdString32(name).id;
}

u32 numbered(const char *prefix, u32 i)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%u", prefix, i);
    return id(name);
}

struct PlainVariable {
    u32 type, count;
};

// The template's plain variables by type (20 in all) and the automatic ones.
const PlainVariable PLAIN[] = {
    {SHADER_VARIABLE_SCALAR, 1},        {SHADER_VARIABLE_SCALAR, 1},       {SHADER_VARIABLE_SCALAR, 1},
    {SHADER_VARIABLE_SCALAR, 1},        {SHADER_VARIABLE_SCALAR, 1},       {SHADER_VARIABLE_SCALAR, 1},
    {SHADER_VARIABLE_VECTOR2, 1},       {SHADER_VARIABLE_VECTOR2, 1},      {SHADER_VARIABLE_VECTOR3, 1},
    {SHADER_VARIABLE_VECTOR3, 1},       {SHADER_VARIABLE_VECTOR3, 1},      {SHADER_VARIABLE_VECTOR3, 1},
    {SHADER_VARIABLE_VECTOR4, 1},       {SHADER_VARIABLE_VECTOR4, 1},      {SHADER_VARIABLE_VECTOR4, 1},
    {SHADER_VARIABLE_VECTOR4, 1},       {SHADER_VARIABLE_VECTOR4, 1},      {SHADER_VARIABLE_VECTOR4, 1},
    {SHADER_VARIABLE_VECTOR4_ARRAY, 4}, {SHADER_VARIABLE_SCALAR_ARRAY, 4},
};
const char *const AUTOMATIC[] = {"world", "last_world", "view", "proj", "world_view", "world_view_proj"};

struct Fixture {
    Fixture() : desc(g_allocator), mapping(g_allocator), context(g_allocator)
    {
        // One own buffer at 64: automatic matrices first, then the plain variables at 16-byte steps.
        desc.layout.bindings.push_back({id("object"), BINDING_CONSTANT_BUFFER, 0});
        desc.layout.bindings.push_back({id("diffuse"), 3, 24});
        desc.constant_buffer_layouts.resize(1);
        ConstantBufferLayout &layout = desc.constant_buffer_layouts[0];
        layout.base_offset = 64;
        u32 offset = 0;
        for (const char *name : AUTOMATIC) {
            layout.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id(name), offset, 64});
            offset += 64;
        }
        for (u32 i = 0; i < std::size(PLAIN); ++i) {
            const u32 stride = PLAIN[i].type == SHADER_VARIABLE_SCALAR_ARRAY ? 4 : 16;
            layout.variables.push_back({PLAIN[i].type, PLAIN[i].count, numbered("v", i), offset, stride});
            offset += PLAIN[i].count * stride;
            offset = (offset + 15) & ~15u;
        }
        layout.size = offset;
        desc.layout.data_size = 64 + offset;
        mapping.build(desc);
        image.resize(desc.layout.data_size);
        source.resize(desc.layout.data_size, 1);
        block = {&desc.layout, image.data(), 1, desc.constant_buffer_layouts.data()};

        // The context: the template's 20 plain names among 40 others of the same types.
        for (u32 i = 0; i < 60; ++i) {
            const PlainVariable &v = PLAIN[i % std::size(PLAIN)];
            context.add_variable({v.type, v.count, i < std::size(PLAIN) ? numbered("v", i) : numbered("other", i)});
        }
        context.finalize_layout();
        for (u32 i = 0; i < context.value_size(); ++i)
            context.writable_values()[i] = u8(i);

        job.block = &block;
        job.context_block = &context;
        job.world = {{0.8f, 0.6f, 0, 0, -0.6f, 0.8f, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}};
        job.view = {{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, -7, 2, 9, 1}};
        job.proj = {{1.5f, 0, 0, 0, 0, 2.5f, 0, 0, 0, 0, 1.01f, 1, 0, 0, -0.101f, 0}};

        // The map version's tables.
        for (u32 i = 0; i < std::size(AUTOMATIC); ++i)
            automatic_codes[id(AUTOMATIC[i])] = mapping.automatic_code(id(AUTOMATIC[i]));
        for (u32 t = 0; t < SHADER_VARIABLE_TYPE_COUNT; ++t) {
            const ShaderVariableTypeRange r = context.type_range(t);
            for (u32 i = r.first; i < r.first + r.count; ++i)
                context_values[context.names()[i]] = {t, context.declarations()[i].array_count,
                                                      context.declarations()[i].offset};
        }
        for (u32 i = 0; i < 8; ++i)
            resources[numbered("texture", i)] = i;
    }

    struct ContextValue {
        u32 type, count, offset;
    };

    // The same image by name look-ups: every variable of the desc, automatic or context-bound, and the resource slot
    // (absent from the resources, so it gets no handle, as apply_variables gives it).
    void apply_with_maps()
    {
        u8 *out = image.data();
        for (const ShaderBinding &b : desc.layout.bindings) {
            if (b.kind < 3)
                continue;
            const auto found = resources.find(b.name);
            const u32 handle = found == resources.end() ? 0xffffff : found->second;
            std::memcpy(out + b.slot_offset, &handle, 4);
        }
        const ConstantBufferLayout &layout = desc.constant_buffer_layouts[0];
        for (const ShaderVariableDesc &v : layout.variables) {
            const u32 at = layout.base_offset + v.offset;
            const auto automatic = automatic_codes.find(v.name);
            if (automatic != automatic_codes.end()) {
                switch (automatic->second) {
                case AUTOMATIC_WORLD: store_transposed(out + at, job.world); break;
                case AUTOMATIC_LAST_WORLD: store_transposed(out + at, job.last_world); break;
                case AUTOMATIC_VIEW: store_transposed(out + at, job.view); break;
                case AUTOMATIC_PROJ: store_transposed(out + at, job.proj); break;
                case AUTOMATIC_WORLD_VIEW: store_transposed(out + at, matrix_product(job.world, job.view)); break;
                default:
                    store_transposed(out + at, matrix_product(matrix_product(job.world, job.view), job.proj));
                    break;
                }
                continue;
            }
            const auto found = context_values.find(v.name);
            if (found == context_values.end() || found->second.type != v.type)
                continue;
            const u32 element = shader_variable_element_size(v.type);
            const u32 n = v.element_count < found->second.count ? v.element_count : found->second.count;
            for (u32 k = 0; k < (n ? n : 1); ++k)
                std::memcpy(out + at + k * v.stride, context.values() + found->second.offset + k * element, element);
        }
    }

    ShaderTemplateDesc desc;
    VariableMapping mapping;
    ShaderVariableBlock context;
    std::vector<u8> image, source;
    ShaderDataBlock block{};
    ShaderJobContext job;
    std::unordered_map<u32, i32> automatic_codes;
    std::unordered_map<u32, ContextValue> context_values;
    std::unordered_map<u32, u32> resources;
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void apply_variables_run(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        apply_variables(f.mapping, f.job);
        benchmark::DoNotOptimize(f.image.data());
        benchmark::ClobberMemory();
    }
}

// The part that needs no context block: automatic variables and resource slots.
void without_context_run(benchmark::State &state)
{
    Fixture &f = fixture();
    ShaderJobContext j = f.job;
    j.context_block = nullptr;
    for (auto _ : state) {
        apply_variables(f.mapping, j);
        benchmark::DoNotOptimize(f.image.data());
        benchmark::ClobberMemory();
    }
}

// The form taken on processors without AVX-512.
void four_lanes_run(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        apply_variables_four_lanes(f.mapping, f.job);
        benchmark::DoNotOptimize(f.image.data());
        benchmark::ClobberMemory();
    }
}

void memcpy_run(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        std::memcpy(f.image.data(), f.source.data(), f.image.size());
        benchmark::DoNotOptimize(f.image.data());
        benchmark::ClobberMemory();
    }
}

void unordered_map_run(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        f.apply_with_maps();
        benchmark::DoNotOptimize(f.image.data());
        benchmark::ClobberMemory();
    }
}

const char *const APPLY = "apply_variables";
const char *const MEMCPY = "memcpy_image";
const char *const MAP = "unordered_map_lookups";
const char *const WITHOUT_CONTEXT = "apply_variables_without_context";
const char *const FOUR_LANES = "apply_variables_four_lanes";

} // namespace bench_shader_apply_variables

int main(int argc, char **argv)
{
    using namespace bench_shader_apply_variables;
    benchmark::RegisterBenchmark(APPLY, apply_variables_run);
    benchmark::RegisterBenchmark(MEMCPY, memcpy_run);
    benchmark::RegisterBenchmark(WITHOUT_CONTEXT, without_context_run);
    benchmark::RegisterBenchmark(FOUR_LANES, four_lanes_run);
    benchmark::RegisterBenchmark(MAP, unordered_map_run);
    benchmark::Initialize(&argc, argv);
    // The map version is an anchor only if it fills the image as apply_variables does.
    Fixture &f = fixture();
    std::vector<u8> by_apply(f.image.size(), 0x5a);
    f.image = by_apply;
    f.block.data = f.image.data();
    apply_variables(f.mapping, f.job);
    by_apply = f.image;
    f.image.assign(f.image.size(), 0x5a);
    f.apply_with_maps();
    const bool same = by_apply == f.image;
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // CPU time of the measuring thread: on a shared machine it leaves out the time the thread waited for a processor.
    const double apply = reporter.cpu_time_of(APPLY), copy = reporter.cpu_time_of(MEMCPY),
                 map = reporter.cpu_time_of(MAP);
    std::printf("\nimage of %u bytes; CPU ns per job: apply_variables %.1f (without the context block %.1f, 16-byte "
                "vectors only %.1f), memcpy %.1f, unordered_map %.1f\n",
                unsigned(fixture().image.size()), apply, reporter.cpu_time_of(WITHOUT_CONTEXT),
                reporter.cpu_time_of(FOUR_LANES), copy, map);
    std::printf("the map version writes %s bytes as apply_variables\n", same ? "the same" : "OTHER");
    if (apply > 0 && copy > 0)
        std::printf("apply_variables / memcpy: %.2fx (goal <= 3)\nunordered_map / apply_variables: %.2fx (goal >= 5)\n",
                    apply / copy, map / apply);
    benchmark::Shutdown();
    return 0;
}
