// What render configurations declare as resource generators: the input is config text, compiled as data is, and
// its "resource_generators" are parsed with the root as the only extension (so its "append" and "insert_at" count),
// with one extension factory and vr_mask registered and a few global targets for stream captures; the set is parsed
// twice, so the second parse destroys what the first built; every generator is run into a render context over a
// small resource set, by name and as the generators of a layer config, then the set is cleared. Nothing may crash,
// loop without end, leak or read past what it was given.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "config_input.h"
#include "fuzz_target.h"
#include "render/extension_factory_registry.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_run.h"
#include "render/resource_generator_set.h"
#include "render/shader_manager.h"
#include "render/vr_mask_modifier.h"

namespace ironfern::resource_generators_fuzz {

struct Probe {
    static const char *name() { return "probe"; }
    static void *create(Allocator &a) { return a.make_new<u32>(0u); }
    static void destroy(Allocator &a, void *data) { a.make_delete(static_cast<u32 *>(data)); }
    static void parse(ExtensionParseArgs *args)
    {
        *static_cast<u32 *>(args->data) = u32(args->entry->member("tag").int_value(0));
    }
};

} // namespace ironfern::resource_generators_fuzz

IRONFERN_FUZZ_TARGET(resource_generators)
{
    using namespace ironfern;
    using namespace ironfern::resource_generators_fuzz;
    Allocator &a = *default_allocator();
    fuzz::ConfigInput input(a, data, size);
    if (!input)
        return;
    ConstConfigValue root = input.root();
    set_log_silenced(true);
    render_globals_init();
    load_render_settings(root.member("render_settings"));
    create_extension_registry(a);
    register_extension_factory({Probe::name, Probe::create, Probe::destroy, Probe::parse, nullptr, nullptr});
    register_vr_mask();
    {
        ShaderManager shaders{*default_allocator(), 0};
        ModifierParseArgs args;
        args.extension_roots = &root;
        args.extension_count = 1;
        args.shader_manager = &shaders;
        // Global targets stream captures may name, filled anew before each parse as a load of the configuration
        // does (so no entry another parse's modifier added outlives it).
        RenderResource globals_targets[2] = {RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_BACK_BUFFER)};
        globals_targets[0].handle = HANDLE_RENDER_TARGET << 24 | 7;
        RawBufferDescription global_buffer;
        RenderResourceSet globals(a);
        auto parse = [&](ResourceGeneratorSet &into) {
            globals.clear();
            globals.set(IdString32("frame").id, &globals_targets[0]);
            globals.set(IdString32("back_buffer").id, &globals_targets[1]);
            globals.set(IdString32("buffer").id, &global_buffer);
            args.global_resources = &globals;
            into.parse(root.member("resource_generators"), args);
        };
        ResourceGeneratorSet set(a);
        parse(set);
        parse(set);
        for (u32 i = 1; i < set.size(); ++i)
            FUZZ_CHECK("resource_generators", set[i - 1].name <= set[i].name);

        // A few targets and a raw buffer under names the seeds use; packets have no memory, so only the runs' own
        // reading and bookkeeping is exercised.
        RenderResource targets[3] = {RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET),
                                     RenderResource(HANDLE_RENDER_TARGET)};
        RawBufferDescription buffer;
        buffer.size = 4096;
        buffer.element_format = 1;
        RenderResourceSet resources(a);
        const char *names[] = {"a", "b", "hdr"};
        for (u32 i = 0; i < 3; ++i) {
            targets[i].handle = HANDLE_RENDER_TARGET << 24 | i;
            targets[i].width = 1920 >> i;
            targets[i].height = 1080 >> i;
            resources.set(IdString32(names[i]).id, &targets[i]);
        }
        resources.set(IdString32("buffer").id, &buffer);
        RenderContext render_context(a);
        Array<RenderContext *> contexts(a);
        contexts.push_back(&render_context);
        ResourceGeneratorContext context;
        context.render_contexts = &contexts;
        context.resources = &resources;
        context.shader_manager = &shaders;
        LayerConfig layers(a);
        for (u32 i = 0; i < set.size(); ++i) {
            set.run(set[i].name, u64(i) << 55, context);
            if (i < 8) {
                layers.push_back({});
                layers.back().resource_generator = set[i].name;
            }
        }
        run_resource_generators(layers, set, context);
        FUZZ_CHECK("resource_generators", context.resources == &resources);
        set.clear({});
    }
    destroy_extension_registry();
    render_globals_shutdown();
    set_log_silenced(false);
}
