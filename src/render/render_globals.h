// The renderer's process-wide registries: the RenderSettings and RenderCaps tables, the shader pass flags, the
// texture mip-drop table, the debug states, the fallback resources, the missing-material flag, the shader profile
// list and the texture atlas registry. The application's renderer set-up creates them (before the render
// interface) and destroys them (after it); they own their memory, on a "RenderGlobals" allocator of their own.
// No lock: filled at start-up and by render-config loading while the renderer thread idles; RenderSettings and
// RenderCaps change at run time only on the renderer thread. Absent keys answer 0, false or -1; only the debug-state
// lookups report (info, category "RenderGlobals"). Using a registry outside init..shutdown is a fatal assert.
#pragma once

#include "render/render_variable.h"
#include "render/shader_pass_flags.h"

namespace ironfern {

class TextureAtlasRegistry;

// Creates every registry empty, with missing_material_is_error true. Pairs nest: only the outermost shutdown frees.
void render_globals_init();
void render_globals_shutdown();
bool render_globals_initialized();

RenderVariableTable &render_settings();
RenderVariableTable &render_caps();
// Empties RenderSettings, then fills it from a stored object; merge fills without emptying.
void load_render_settings(ConstConfigValue settings);
void merge_render_settings(ConstConfigValue settings);
void load_render_caps(ConstConfigValue caps);

// The shader pass flag registry; filled by render-config loading.
ShaderPassFlags &render_globals_shader_pass_flags();
// Shader profile indices the conditions treat as active. Nothing adds to it, so "on_profile" answers 0.
Array<u32> &render_globals_shader_profiles();
// The one atlas registry, made and destroyed with the globals.
TextureAtlasRegistry *&render_globals_texture_atlas_registry();

// Texture mip-drop: levels to drop per texture category (IdString32 of its name); 0 when absent.
i32 render_globals_texture_mip_drop(u32 category);
void render_globals_set_texture_mip_drop(u32 category, i32 levels);

// Fallback resources by key (IdString32 of "missing_shader" is the one in use); 0 when absent.
u32 render_globals_fallback_resource(u32 key);
void render_globals_set_fallback_resource(u32 key, u32 value);

// True unless the settings' "error_levels" -> "missing_material" is "warning".
bool render_globals_missing_material_is_error();
void render_globals_set_missing_material_is_error(bool is_error);

// Debug switches of the renderer, sorted by IdString32 of the name. Registering a name again changes nothing.
void render_globals_register_debug_state(const char *name, const char *description);
// An unknown id answers false (set changes nothing) and reports the listing.
bool render_globals_debug_state(u32 name_id);
void render_globals_set_debug_state(u32 name_id, bool value);
// Appends "renderer set `<name>` <BOOL>- <description>\n" per state, in id order.
void render_globals_list_debug_states(Array<char> &out);

} // namespace ironfern
