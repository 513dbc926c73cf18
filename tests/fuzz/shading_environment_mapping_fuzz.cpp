// The "shading_environment_mapping" resource (game data and mods): loaded through the type's load callback, and what
// it accepts read the way the per-view fill reads it: every declaration, resource name and entry in place, each
// entry's target inside its lists; it unloads without leaving memory behind.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/shader_variable_block.h"
#include "render/shading_environment_mapping.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

IRONFERN_FUZZ_TARGET(shading_environment_mapping)
{
    using namespace ironfern;
    constexpr const char *NAME = "shading_environment_mapping";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = shading_environment_mapping_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const ShadingMappingView view = shading_environment_mapping_view(loaded);
    {
        // The declarations as the fill makes them, every frame.
        ShaderVariableBlock block(allocator);
        for (u32 i = 0; i < view.variable_count; ++i) {
            const ShadingMappingDeclaration d = view.variable(i);
            block.add_variable({d.type, d.array_count, d.name, d.offset, d.element_padding});
        }
        for (u32 i = 0; i < view.resource_count; ++i)
            block.add_resource(view.resource(i));
        block.finalize_layout();
        for (u32 i = 0; i < view.entry_count; ++i) {
            const ShadingMappingEntry e = view.entry(i);
            if (e.kind == SHADING_MAPPING_TEXTURE)
                FUZZ_CHECK(NAME, e.target < view.resource_count);
            else if (e.kind <= SHADING_MAPPING_PAIRS)
                FUZZ_CHECK(NAME, e.target < view.variable_count);
        }
    }
    shading_environment_mapping_unload(nullptr, loaded, allocator, nullptr);
}
