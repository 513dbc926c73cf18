// "plugin" (type 6): hands a render target and a depth stencil target to a native plug-in's render function, through
// a callback command that the run records in the render context. The modifier keeps three name ids and owns
// nothing; made and parsed once per parse of the render configuration; nothing is reported (a key of another kind
// leaves 0).
// plugin_callback_trampoline is the command's function: the device calls it on the renderer thread while it executes
// the command; it hands the plug-in the six-word PluginRenderRecord, valid only during the call.
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

// What a plug-in's render function receives: the device's three words, then the plug-in's word for this draw and the
// two resource descriptions the run put in the command's data (0 for none).
struct PluginRenderRecord {
    u64 device_context;
    u64 reserved0;
    u64 reserved1;
    u64 plugin_data;
    u64 render_target;
    u64 depth_stencil;
};
static_assert(sizeof(PluginRenderRecord) == 48, "plug-ins read six 64-bit words");

using PluginRenderFunction = u64 (*)(const PluginRenderRecord *record);

// The head of a plugin callback command's data: the render function, then the three words the record passes on.
struct PluginCallbackData {
    PluginRenderFunction function;
    u64 plugin_data;
    u64 render_target;
    u64 depth_stencil;
};

// Calls data's function with the record {device_context, zero0, zero1, data's three words} and returns its result;
// 0 when the data names no function.
u64 plugin_callback_trampoline(void *device_context, u64 zero0, u64 zero1, void *data);

class PluginModifier : public Modifier {
public:
    PluginModifier() : Modifier(MODIFIER_PLUGIN) {}

    void parse(ConstConfigValue entry);

    u32 plugin_name = 0;
    u32 render_target = 0;
    u32 depth_stencil = 0;
};

} // namespace ironfern
