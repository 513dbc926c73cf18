// The compiled render configuration blob (and its extensions), from game data, bundles and mods. The input is the
// resource's bytes, loaded through the type's load callback as the loader thread does; what it accepts is read by
// every section reader of a configuration load, as the configuration and as its only extension, in a block of
// exactly the resource's size, so the address sanitizer sees any read past it.
#include "checked_allocator.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "fuzz_target.h"
#include "render/render_config_resource.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

IRONFERN_FUZZ_TARGET(render_config_blob)
{
    using namespace ironfern;
    constexpr const char *NAME = "render_config_blob";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = load_render_config_resource(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    FUZZ_CHECK(NAME, (loaded != nullptr) == (check_render_config_blob(data, size) == nullptr));
    if (!loaded)
        return;
    const ConstConfigValue root = ConstConfigValue::root(loaded);
    render_globals_init();
    {
        RenderInterface ri(false);
        ConfigValue user(*default_allocator());
        ri.build_render_settings(root, &root, 1, root, user);
        ri.complete_user_settings(user, root, root);
        ri.load_shader_pass_flags(root);
        ri.add_viewport_templates(root.member("viewports"));
        ri.load_viewports(root);
        ri.layer_configs().load(root.member("layer_configs"), &root, 1);
        ri.add_debug_layer_config();
        ri.global_resources().parse_resources(root.member("global_resources"), nullptr, nullptr, nullptr);
        ModifierParseArgs args;
        args.extension_roots = &root;
        args.extension_count = 1;
        args.render_interface = &ri;
        ri.resource_generators().parse(root.member("resource_generators"), args);
        ri.add_renderable_types(root.member("renderable_types"));
        ri.resource_generators().clear({});
        ri.destroy_viewport_templates();
    }
    render_globals_shutdown();
    allocator.deallocate(loaded);
}
