// The "shader_library" resource (game data and mods). The input is the resource's bytes, loaded through the type's
// load callback as the loader thread does. What it accepts holds together the way the loader and the device rely on:
// a program list per template and a program per pass, at most 7 passes, stage bindings and sampler names that
// resolve, conditions the expression machine can run; its pass keys are computed against a layer config; unloading
// frees every block.
#include "checked_allocator.h"
#include "foundation/expression_machine.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/layer_config_set.h"
#include "render/shader_library.h"
#include "render/shader_library_loader.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

IRONFERN_FUZZ_TARGET(shader_library)
{
    using namespace ironfern;
    constexpr const char *NAME = "shader_library";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = shader_library_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    auto &library = *static_cast<ShaderLibrary *>(loaded);
    FUZZ_CHECK(NAME, library.program_lists && library.program_lists->lists.size() == library.templates.size());
    {
        LayerConfigSet configs(allocator);
        LayerConfig layers(allocator);
        Layer layer;
        layer.name_id = IdString32("opaque").id;
        layer.sort_key = u64(1) << 55;
        layers.push_back(layer);
        configs.add(IdString32("main").id, layers);
        for (u32 t = 0; t < library.templates.size(); ++t) {
            ShaderTemplateDesc &desc = library.templates[t];
            const Array<ShaderProgramDesc> &programs = library.program_lists->lists[t];
            FUZZ_CHECK(NAME, desc.passes.size() <= MAX_SHADER_PASSES && programs.size() == desc.passes.size());
            for (const ShaderProgramDesc &program : programs)
                for (const ShaderStageDesc &stage : program.stages)
                    for (const ConstantBufferSlotDesc &slot : stage.constant_buffers)
                        FUZZ_CHECK(NAME, slot.binding < desc.layout.bindings.size() &&
                                             slot.slot < SHADER_CONSTANT_BUFFER_REGISTERS);
            compute_pass_keys(desc, configs, nullptr);
            for (u32 p = 0; p < desc.passes.size(); ++p) {
                const u64 key = desc.passes[p].slots[0].sort_key;
                const u64 number = (desc.pass_key_mode ? key >> 52 : key) & 7;
                FUZZ_CHECK(NAME, key == 0 || number == p + 1);
                FUZZ_CHECK(NAME, !desc.passes[p].merge || desc.passes[p].instance_stride % 16 == 0);
            }
        }
        configs.clear();
    }
    for (const ShaderSelector &selector : library.selectors)
        for (const ShaderLayerDesc &layer : selector.layers)
            for (const ShaderCandidateDesc &candidate : layer.candidates) {
                if (candidate.condition.empty())
                    continue;
                FUZZ_CHECK(NAME, expression_size(candidate.condition.data()) == candidate.condition.size());
                u32 stack[32];
                const ExpressionResult r = evaluate(candidate.condition.data(), stack, sizeof stack, nullptr, nullptr);
                FUZZ_CHECK(NAME, r.status != EXPRESSION_MALFORMED);
            }
    shader_library_unload(nullptr, loaded, allocator, nullptr);
}
