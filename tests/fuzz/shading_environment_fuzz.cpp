// The "shading_environment" resource (game data and mods): loaded through the type's load callback, and what it
// accepts used the way a world uses it: every settings set blended into an environment, every variable read through
// the accessors, and the render side built from its bindings; it unloads without leaving memory behind.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/render_shading_environment.h"
#include "render/render_world_proxy.h"
#include "render/shading_environment.h"
#include "render/shading_environment_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(shading_environment)
{
    using namespace ironfern;
    constexpr const char *NAME = "shading_environment";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = shading_environment_resource_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    if (!loaded)
        return;
    const auto *resource = static_cast<const ShadingEnvironmentResource *>(loaded);
    {
        RenderWorldProxy proxy;
        ShadingEnvironment environment(allocator);
        environment.set_resource(resource, proxy, nullptr);
        for (const ShadingSettingsSet &set : resource->sets) {
            const ShadingBlendPair pairs[2] = {{set.name, 0.75f}, {set.name, 1.0f}};
            environment.blend(pairs, 2);
        }
        f32 sum = 0.0f;
        for (const ShadingVariable &v : resource->variables) {
            sum += environment.scalar(v.name) + environment.vector4(v.name).w;
            environment.set_vector4(v.name, Vector4{1, 2, 3, 4});
            if (const f32 *p = environment.variable_pointer(v.name))
                sum += p[0];
            sum += f32(environment.array_elements(v.name));
        }
        volatile f32 sink = sum;
        (void)sink;
        RenderShadingEnvironment render_side(environment, allocator);
        FUZZ_CHECK(NAME, render_side.block.finalized());
    }
    shading_environment_resource_unload(nullptr, loaded, allocator, nullptr);
}
