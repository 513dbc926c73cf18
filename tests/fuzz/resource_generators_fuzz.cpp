// What render configurations declare as resource generators: the input is config text, compiled as data is, and
// its "resource_generators" are parsed with the root as the only extension (so its "append" and "insert_at" count),
// with one extension factory registered; the set is parsed twice, so the second parse destroys what the first
// built, then cleared. Nothing may crash, loop without end, leak or read past what it was given.
#include "fuzz_target.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "render/extension_factory_registry.h"
#include "render/render_globals.h"
#include "render/resource_generator_set.h"
#include "render/shader_manager.h"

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
    ConfigValue tree(a);
    tree.set_object(0);
    if (config_text_parse(reinterpret_cast<const char *>(data), u32(size), tree))
        return;
    ConfigBlob blob = config_to_blob(a, tree);
    if (!blob.blob)
        return;
    ConstConfigValue root = ConstConfigValue::root(blob.blob);
    set_log_silenced(true);
    render_globals_init();
    load_render_settings(root.member("render_settings"));
    create_extension_registry(a);
    register_extension_factory({Probe::name, Probe::create, Probe::destroy, Probe::parse, nullptr, nullptr});
    {
        ShaderManager shaders;
        ModifierParseArgs args;
        args.extension_roots = &root;
        args.extension_count = 1;
        args.shader_manager = &shaders;
        ResourceGeneratorSet set(a);
        set.parse(root.member("resource_generators"), args);
        set.parse(root.member("resource_generators"), args);
        for (u32 i = 1; i < set.size(); ++i)
            FUZZ_CHECK("resource_generators", set[i - 1].name <= set[i].name);
        set.clear({});
    }
    destroy_extension_registry();
    render_globals_shutdown();
    set_log_silenced(false);
    a.deallocate(blob.blob);
}
