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

class RenderContext;
struct ResourceGeneratorContext;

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

// What a loaded plug-in offers a "plugin" modifier: its render function (null when it does not render) and an
// optional prepare function, called with the render context when the draw is recorded, whose result is the
// plug-in's word for that draw.
struct PluginRenderHooks {
    PluginRenderFunction render;
    void *(*prepare)(RenderContext *render_context);
};
// The plug-in interface's look-up of a loaded plug-in by the IdString32 of its name: null when none is loaded.
using PluginRenderLookup = const PluginRenderHooks *(*)(u32 plugin_name_id);
// Installed by the plug-in interface (null: no plug-in is found, so plugin modifiers record nothing). Renderer idle.
void set_plugin_render_lookup(PluginRenderLookup lookup);
const PluginRenderHooks *find_plugin_render_hooks(u32 plugin_name_id);

class PluginModifier : public Modifier {
public:
    PluginModifier() : Modifier(MODIFIER_PLUGIN) {}

    void parse(ConstConfigValue entry);
    // Without the plug-in or its render function nothing is recorded. Otherwise, at key: a command stream binding
    // the named targets and the context's viewport and scissor rectangle, then the callback command that calls the
    // plug-in's render function through plugin_callback_trampoline.
    void run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context) const;

    u32 plugin_name = 0;
    u32 render_target = 0;
    u32 depth_stencil = 0;
};

} // namespace ironfern
