// What render configurations declare as resource lists and layer configs: the input is config text, compiled as
// data is, then every member is parsed as a resource list (with the set so far as the parent of a second set) and
// the root is loaded as layer configs with itself as the only extension. Nothing may crash, loop without end or
// read past what it was given.
#include "config_input.h"
#include "fuzz_target.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "render/layer_config_set.h"
#include "render/render_globals.h"
#include "render/render_resource_set.h"

IRONFERN_FUZZ_TARGET(render_resources_and_layers)
{
    using namespace ironfern;
    Allocator &a = *default_allocator();
    fuzz::ConfigInput input(a, data, size);
    if (!input)
        return;
    ConstConfigValue root = input.root();
    set_log_silenced(true);
    render_globals_init();
    load_render_settings(root.member("render_settings"));
    {
        RenderResourceSet set(a);
        for (u32 i = 0; i < root.member_count(); ++i)
            set.parse_resources(root.member_value(i), nullptr, nullptr, nullptr);
        RenderResourceSet child(a);
        child.parse_resources(root.member("resources"), nullptr, nullptr, &set);
        RenderResourceSet copy(a, set);
        // Merged into a set of shared entries only: set and add_all leave replaced descriptions to the caller.
        RenderResourceSet merged(a);
        merged.add_all(copy);
        merged.add_all(child);
        if (copy.size() > 1)
            copy.swap_resources(copy[0].name, copy[copy.size() - 1].name);

        LayerConfigSet layers(a);
        layers.load(root.member("layer_configs"), &root, 1);
        LayerConfig extra(a);
        u32 counter = 0;
        parse_layer_list(root.member("layers"), extra, counter, LayerListSource{&root, 1, "fuzz"});
    }
    render_globals_shutdown();
    set_log_silenced(false);
}
