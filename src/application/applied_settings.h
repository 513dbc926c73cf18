// The settings the Application reads at start-up, each turned into the record of the service it drives: the
// physics defaults of new worlds and the physics SDK's configuration ("physx", its "win32" object overriding each
// key), the render device and main-window settings ("win32" -> "renderer", user settings of the same name taking
// their place), the error levels, the render configuration's name, autoload, the master sound and the physics
// properties. A value of the wrong type counts as absent and the default applies; an override of the wrong type
// still hides the group's value. Pure reads of the compiled settings (and the user settings, which may be nil);
// any thread. read_autoload logs its refusal in bundle mode; nothing else logs or fails.
#pragma once

#include "foundation/const_config_value.h"
#include "physics/physics_sdk.h"
#include "render/render_interface.h"
#include "world/world_config.h"

namespace ironfern {

class ConfigValue;
class ResourceManager;

WorldPhysicsConfig read_world_physics_defaults(ConstConfigValue root);
PhysicsSdkConfig read_physics_sdk_config(ConstConfigValue root);

// The device record; the sample count, quality and minimum feature level are fixed.
RenderDeviceSettings read_render_device_settings(ConstConfigValue root, const ConfigValue &user_settings);
// The forced aspect ratio, -1 for "take it from the window" (a result of exactly 0 also gives -1).
f32 read_aspect_ratio(ConstConfigValue root, const ConfigValue &user_settings);

enum class MainWindowMode : u8 { Normal, Borderless, Fullscreen, Maximized };
// First match wins: borderless, fullscreen (the window itself stays normal), maximized. A user setting of false
// does not override a settings value of true.
MainWindowMode read_main_window_mode(ConstConfigValue root, const ConfigValue &user_settings);
// The main window's size where the command line's rectangle gives -1: the user setting "screen_resolution" when it
// is an array, else "win32" -> "renderer" -> "screen_resolution", else the screen's size.
void read_main_window_size(ConstConfigValue root, const ConfigValue &user_settings, i32 screen_width,
                           i32 screen_height, i32 &in_out_width, i32 &in_out_height);
// The size of a window a script opens with a width or height of 0 or less: "win32" -> "renderer" ->
// "screen_resolution", else the top-level "renderer" -> "screen_resolution", else the screen's size.
void read_window_size(ConstConfigValue root, i32 screen_width, i32 screen_height, i32 &in_out_width,
                      i32 &in_out_height);
// Whether the main window's swap chain starts fullscreen: the user setting when it is a bool (either value wins).
bool read_swap_chain_fullscreen(ConstConfigValue root, const ConfigValue &user_settings);

// "win32" -> "render_config" when it is a string, else the top-level "render_config"; "" when neither is.
const char *read_render_config_name(ConstConfigValue root);
// "window_name" of "win32", "Application" when absent.
const char *read_window_name(ConstConfigValue root);
// true only when "autoload" is true and the game is not read from bundles; refusing it there logs the warning
// "Autoload is disabled when running in bundled mode" ("Application").
bool read_autoload(ConstConfigValue root, bool bundle_mode);
// The master sound resource's name text ("" when absent or not a string: no sound system).
const char *read_master_sound_name(ConstConfigValue root);
// The global physics properties' name, "global" when absent or not a string.
const char *read_physics_properties_name(ConstConfigValue root);

// The resource types that take a fallback resource from "error_levels" -> "missing_resources", in this order.
inline constexpr u32 ERROR_LEVEL_FALLBACK_TYPE_COUNT = 4;
inline constexpr const char *ERROR_LEVEL_FALLBACK_TYPES[ERROR_LEVEL_FALLBACK_TYPE_COUNT] = {"texture", "unit",
                                                                                           "material", "flow"};
// The render globals' key of the fallback shader: the IdString32 of "missing_shader".
inline constexpr u32 MISSING_SHADER_KEY = 0xDD5541CFu;

struct ErrorLevelSettings {
    // The render globals' flags: set means a missing material / shader is an error.
    bool missing_material = true;
    bool missing_shader = true;
    // IdString32 of the fallback shader; meaningful only when missing_shader is clear.
    u32 fallback_shader = 0;
    // IdString64 of each type's fallback resource, 0 when the settings give none (ERROR_LEVEL_FALLBACK_TYPES order).
    u64 fallback_names[ERROR_LEVEL_FALLBACK_TYPE_COUNT] = {};
    // "error_levels" -> "fallback_resource_package", "" for none.
    const char *fallback_package = "";
};

ErrorLevelSettings read_error_levels(ConstConfigValue root);
// Hands the render globals the missing-material flag and, when the settings have a "shader" object, the fallback
// shader under MISSING_SHADER_KEY. The render globals must exist.
void apply_render_error_levels(const ErrorLevelSettings &levels);
// Gives each type with a fallback name that name in the resource manager.
void apply_resource_fallbacks(const ErrorLevelSettings &levels, ResourceManager &manager);

} // namespace ironfern
