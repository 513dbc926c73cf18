/*
 * Prints a readable account of built shader libraries and library groups after running their bytes
 * through the engine's own load functions. Each inspect function follows the same path: load, stop
 * with false on a null object, print, then unload. The load template is shared by both, and the
 * loaded object belongs to the inspect function until it unloads it. Zero name ids and empty byte
 * strings are read as "not there" when a pass is printed.
 */
#include "shader_library_report.h"

#include "foundation/memory.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstdio>

namespace ironfern {

namespace shader_library_report_detail {

// The engine's load callback over the bytes, and its refusal (logged by the engine) as a null object.
template <class F> void *load(const std::vector<u8> &bytes, F callback)
{
    // The loaded object comes from the default allocator, and the inspect functions pass that same
    // allocator to the matching unload call.
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    return callback(nullptr, 0, reader, allocator, nullptr);
}

} // namespace shader_library_report_detail

bool inspect_shader_library(const std::vector<u8> &bytes, const NameOf32 &name_of)
{
    // load gives back an untyped pointer, so the cast has to agree with the callback passed beside
    // it.
    auto *library = static_cast<ShaderLibrary *>(shader_library_report_detail::load(bytes, shader_library_load));
    if (!library) {
        std::printf("    shader library DAMAGED (the engine refuses it; see its message above)\n");
        return false;
    }
    std::printf("    shader library: %u templates, %u shaders\n", library->templates.size(), library->selectors.size());
    // The position of a word here is the index into program.stages, so the order must follow the
    // engine's stage order.
    static const char *const STAGES[PROGRAM_STAGE_COUNT] = {"vertex", "domain", "hull", "geometry", "pixel", "compute"};
    for (u32 t = 0; t < library->templates.size(); ++t) {
        const ShaderTemplateDesc &desc = library->templates[t];
        std::printf("      template %s: %u data bytes, %u bindings, %u passes (pass-key mode %u)\n",
                    name_of(desc.name).c_str(), desc.layout.data_size, desc.layout.bindings.size(), desc.passes.size(),
                    desc.pass_key_mode);
        for (u32 p = 0; p < desc.passes.size(); ++p) {
            const ShaderPassDesc &pass = desc.passes[p];
            // Templates and program lists run in parallel: pass p of template t has its program at
            // lists[t][p].
            const ShaderProgramDesc &program = library->program_lists->lists[t][p];
            std::string stages;
            for (u32 s = 0; s < PROGRAM_STAGE_COUNT; ++s)
                if (!program.stages[s].bytecode.empty())
                    stages += std::string(" ") + STAGES[s];
            std::printf("        pass %u: layer %s%s%s%s; stages%s", p,
                        pass.layer_name ? name_of(pass.layer_name).c_str() : "(none)", pass.merge ? ", merged" : "",
                        pass.pass_flag_name ? ", flag " : "",
                        pass.pass_flag_name ? name_of(pass.pass_flag_name).c_str() : "",
                        stages.empty() ? " (none)" : stages.c_str());
            if (!program.stream_output.empty())
                std::printf("; %u stream-output elements", program.stream_output.size());
            std::printf("\n");
        }
    }
    for (const ShaderSelector &selector : library->selectors) {
        std::printf("      shader %s:", name_of(selector.name).c_str());
        // The separators depend on the position, giving for example "shader X: L1: T1, T2; L2:
        // T3".
        for (u32 l = 0; l < selector.layers.size(); ++l) {
            const ShaderLayerDesc &layer = selector.layers[l];
            std::printf("%s %s:", l ? ";" : "", name_of(layer.layer_name).c_str());
            for (u32 c = 0; c < layer.candidates.size(); ++c) {
                const ShaderCandidateDesc &candidate = layer.candidates[c];
                std::printf("%s %s", c ? "," : "", name_of(candidate.template_name).c_str());
                if (!candidate.condition.empty())
                    std::printf(" (under a condition of %u bytes)", candidate.condition.size());
            }
        }
        std::printf("\n");
    }
    // Comes after the last print, as the loops above read names and lists straight from the
    // library.
    shader_library_unload(nullptr, library, *default_allocator(), nullptr);
    return true;
}

bool inspect_shader_library_group(const std::vector<u8> &bytes, const NameOf64 &name_of)
{
    auto *group =
        static_cast<ShaderLibraryGroup *>(shader_library_report_detail::load(bytes, shader_library_group_load));
    if (!group) {
        std::printf("    shader library group %s\n", bytes.empty() ? "EMPTY" : "DAMAGED");
        return false;
    }
    std::printf("    shader library group: %u libraries", group->libraries.size());
    // The colon is printed with the first name, so a group of no libraries ends after its count.
    for (u32 i = 0; i < group->libraries.size(); ++i)
        std::printf("%s %s", i ? "," : ":", name_of(group->libraries[i]).c_str());
    std::printf("\n");
    shader_library_group_unload(nullptr, group, *default_allocator(), nullptr);
    return true;
}

} // namespace ironfern
