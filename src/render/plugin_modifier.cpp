#include "render/plugin_modifier.h"

#include "render/modifier_keys.h"

#include <cstring>

namespace ironfern {

u64 plugin_callback_trampoline(void *device_context, u64 zero0, u64 zero1, void *data)
{
    PluginCallbackData head;
    std::memcpy(&head, data, sizeof head);
    if (!head.function)
        return 0;
    const PluginRenderRecord record{u64(reinterpret_cast<uintptr_t>(device_context)),
                                    zero0,
                                    zero1,
                                    head.plugin_data,
                                    head.render_target,
                                    head.depth_stencil};
    return head.function(&record);
}

void PluginModifier::parse(ConstConfigValue entry)
{
    plugin_name = name_id_of(entry.member("plugin_name"));
    render_target = name_id_of(entry.member("render_target"));
    depth_stencil = name_id_of(entry.member("depth_stencil"));
}

} // namespace ironfern
