// The "shader" resource (game data and mods): a single-shader blob loaded through the type's load callback, without
// a render interface, as a build that cannot draw it does. What it accepts read whole: its header, layer table,
// conditions, defaults, render-configuration list and both regions lie inside the input, its records link up, and
// it unloads without leaving memory behind.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/shader_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

IRONFERN_FUZZ_TARGET(shader_resource)
{
    using namespace ironfern;
    constexpr const char *NAME = "shader_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = shader_resource_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const ShaderResource &shader = *static_cast<const ShaderResource *>(loaded);
    FUZZ_CHECK(NAME, !shader.added && shader.size == size && shader.selectors.size() == 1);
    FUZZ_CHECK(NAME, shader.program_lists->lists.size() == shader.templates.size());
    shader_resource_unload(nullptr, loaded, allocator, nullptr);
}
