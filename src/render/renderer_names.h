// The fixed enumerations of the renderer: renderers, shader profiles and platforms, with their names, the define
// names shaders are compiled with, and each platform's default renderer. Pure tables: any thread, no allocation.
// Names compare byte for byte (case matters); an unknown name answers -1 or null, an index out of range null / 0.
// The id tables (IdString32 of each name) are computed once, on first use, under the language's one-time
// initialisation.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 RENDERER_COUNT = 6;
inline constexpr u32 SHADER_PROFILE_COUNT = 8;

// "D3D11" 0, "GL" 1, "XB1" 2, "GNM" 3, "METAL" 4, "D3D12" 5; -1 otherwise. Index 2 is named "XONE" but parsed
// from "XB1", the name the settings use.
i32 renderer_from_name(const char *name);
// Index of the shader profile of exactly that name ("D3D_SM_5_0" 2), -1 otherwise.
i32 shader_model_from_name(const char *name);
// "PLATFORM_WIN32" for "win32" and so on; null for a name outside the platform table.
const char *platform_define_name(const char *platform);
// Renderer index a platform uses by default, -1 for a name outside the platform table.
i32 default_renderer_of_platform(const char *platform);

const char *renderer_name(u32 index);
const char *renderer_define(u32 index);
const char *shader_profile_name(u32 index);
const char *shader_profile_define(u32 index);
// IdString32 of the name; 0 for an index out of range.
u32 renderer_id(u32 index);
u32 shader_profile_id(u32 index);

} // namespace ironfern
