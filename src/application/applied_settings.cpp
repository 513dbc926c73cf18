/*
 * Turns the engine's settings tree and the user's own settings into the plain structs, numbers and
 * names that start-up and window code work with. The readers look a value up by key, check its
 * type and mostly fall back to a default, so a missing or mistyped entry is not an error. Where
 * both sources are consulted, a usable user value replaces the engine's, except for the window
 * mode, where either source can switch a mode on. No state is kept between calls. Error levels
 * take two steps: they are read into a struct first, then pushed to the render globals and the
 * resource manager.
 */
#include "application/applied_settings.h"

#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_globals.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {
namespace applied_settings_detail {

// A member that is present, whatever its type (member() cannot tell a present nil from an absent key).
bool has_member(ConstConfigValue object, const char *name)
{
    for (u32 i = 0; i < object.member_count(); ++i)
        if (std::strcmp(object.member_name(i), name) == 0)
            return true;
    return false;
}

// "physx" -> key, or "physx" -> "win32" -> key when that is present (even with the wrong type).
ConstConfigValue physx_value(ConstConfigValue root, const char *key)
{
    ConstConfigValue group = root.member("physx");
    ConstConfigValue platform = group.member("win32");
    // A mistyped platform entry still hides the general one, and the caller's type check then
    // picks its default: with step_frequency 60 in the group and "fast" under "win32", the result
    // is the default, not 60.
    return has_member(platform, key) ? platform.member(key) : group.member(key);
}

// Strict on type: a float such as 3.0 is not converted but gives the fallback. No range is
// checked, so zero and negative integers pass through.
i32 integer_or(ConstConfigValue value, i32 fallback)
{
    return value.blob_type() == ConfigBlobType::Integer ? value.int_value(fallback) : fallback;
}

// Floats, and integers converted.
f32 number_or(ConstConfigValue value, f32 fallback)
{
    ConfigBlobType type = value.blob_type();
    return type == ConfigBlobType::Float || type == ConfigBlobType::Integer ? value.float_value(fallback) : fallback;
}

// Only a real boolean counts; an integer 1 gives the fallback.
bool bool_or(ConstConfigValue value, bool fallback)
{
    return value.blob_type() == ConfigBlobType::Bool ? value.bool_value(fallback) : fallback;
}

bool is_string(ConstConfigValue value) { return value.blob_type() == ConfigBlobType::String; }

ConstConfigValue renderer(ConstConfigValue root) { return root.member("win32").member("renderer"); }

const ConfigValue *user_member(const ConfigValue &user_settings, const char *name)
{
    return user_settings.find_member(name);
}

// Absent, mistyped and false all come back as false, so a caller that must tell a user's explicit
// false from no entry has to look at the member itself.
bool user_true(const ConfigValue &user_settings, const char *name)
{
    const ConfigValue *value = user_member(user_settings, name);
    return value && value->is_bool() && value->bool_value();
}

// A user-settings number as an i32. The file is the user's to edit: a number outside the integer range (or NaN)
// cannot be converted, so it is refused with a warning naming the key, and the caller keeps its other source.
bool user_integer(const ConfigValue &value, const char *name, i32 &out_value)
{
    const f64 x = value.number();
    // Both bounds are exact in f64 and exclusive because the cast drops the fraction: 2147483647.9
    // still fits as 2147483647, while 2147483648.0 is refused. The test is negated so that NaN,
    // for which both comparisons are false, is refused too.
    if (!(x > -2147483649.0 && x < 2147483648.0)) {
        log_warning("Application",
                    format_message("User setting `%s` = %g is outside the integer range and is ignored", name, x));
        return false;
    }
    // Truncates towards zero, so 1.9 becomes 1 and -1.9 becomes -1. out_value is written only
    // here, which lets callers pass in a variable that already holds their fallback.
    out_value = i32(x);
    return true;
}

// Element i of a settings array when it is an integer.
bool integer_element(ConstConfigValue array, u32 i, i32 &out_value)
{
    ConstConfigValue element = array.element(i);
    if (element.blob_type() != ConfigBlobType::Integer)
        return false;
    out_value = element.int_value(0);
    return true;
}

} // namespace applied_settings_detail

namespace asd = applied_settings_detail;

WorldPhysicsConfig read_world_physics_defaults(ConstConfigValue root)
{
    // The struct's own initial values serve as the fallbacks below, so changing a default there
    // changes what a missing key means here.
    WorldPhysicsConfig config;
    config.apex_lod_resource_budget =
        asd::number_or(asd::physx_value(root, "apex_lod_resource_budget"), config.apex_lod_resource_budget);
    config.apex_cloth = asd::bool_or(asd::physx_value(root, "apex_cloth"), config.apex_cloth);
    config.step_frequency = asd::integer_or(asd::physx_value(root, "step_frequency"), config.step_frequency);
    config.max_substeps = asd::integer_or(asd::physx_value(root, "max_substeps"), config.max_substeps);
    config.async_timestep = asd::bool_or(asd::physx_value(root, "async_timestep"), config.async_timestep);
    config.swept_integration = asd::bool_or(asd::physx_value(root, "swept_integration"), config.swept_integration);
    return config;
}

PhysicsSdkConfig read_physics_sdk_config(ConstConfigValue root)
{
    PhysicsSdkConfig config;
    config.cpu_dispatcher_threads =
        asd::integer_or(asd::physx_value(root, "cpu_dispatcher_threads"), config.cpu_dispatcher_threads);
    config.gpu_acceleration = asd::bool_or(asd::physx_value(root, "gpu_acceleration"), config.gpu_acceleration);
    config.apex_cloth_lod_unit_cost =
        asd::number_or(asd::physx_value(root, "apex_cloth_lod_unit_cost"), config.apex_cloth_lod_unit_cost);
    return config;
}

RenderDeviceSettings read_render_device_settings(ConstConfigValue root, const ConfigValue &user_settings)
{
    ConstConfigValue group = asd::renderer(root);
    RenderDeviceSettings settings;
    settings.adapter_index = asd::integer_or(group.member("adapter_index"), 0);
    settings.fullscreen_output = asd::integer_or(group.member("fullscreen_output"), 0);
    settings.d3d_debug = asd::bool_or(group.member("d3d_debug"), false);
    settings.vsync = asd::bool_or(group.member("vsync"), false);
    settings.disable_implicit_sli = asd::bool_or(group.member("disable_implicit_sli"), false);
    // Runs after the engine's value is in place: a refused user number leaves that value standing.
    // A user 1.7 is accepted as 1, whereas 1.7 in the engine settings fails the integer check and
    // gives 0.
    if (const ConfigValue *value = asd::user_member(user_settings, "adapter_index"); value && value->is_number())
        asd::user_integer(*value, "adapter_index", settings.adapter_index);
    if (const ConfigValue *value = asd::user_member(user_settings, "fullscreen_output"); value && value->is_number())
        asd::user_integer(*value, "fullscreen_output", settings.fullscreen_output);
    if (const ConfigValue *value = asd::user_member(user_settings, "vsync"); value && value->is_bool())
        settings.vsync = value->bool_value();
    return settings;
}

f32 read_aspect_ratio(ConstConfigValue root, const ConfigValue &user_settings)
{
    f32 ratio = asd::number_or(asd::renderer(root).member("aspect_ratio"), -1.0f);
    if (const ConfigValue *value = asd::user_member(user_settings, "aspect_ratio"); value && value->is_number())
        ratio = f32(value->number());
    // Zero from either source becomes -1, the same answer as when no ratio is given. The user's
    // value has already replaced the engine's by then, so engine 1.78 with user 0 gives -1, not
    // 1.78.
    return ratio == 0.0f ? -1.0f : ratio;
}

MainWindowMode read_main_window_mode(ConstConfigValue root, const ConfigValue &user_settings)
{
    ConstConfigValue group = asd::renderer(root);
    auto chosen = [&](const char *name) {
        // The sources are or-ed, so a user's false does not switch off a mode the engine settings
        // turn on.
        return asd::user_true(user_settings, name) || asd::bool_or(group.member(name), false);
    };
    // The order of the tests is the priority: with both borderless_fullscreen and fullscreen true,
    // the answer is Borderless.
    if (chosen("borderless_fullscreen"))
        return MainWindowMode::Borderless;
    if (chosen("fullscreen"))
        return MainWindowMode::Fullscreen;
    if (chosen("maximized_window"))
        return MainWindowMode::Maximized;
    return MainWindowMode::Normal;
}

void read_main_window_size(ConstConfigValue root, const ConfigValue &user_settings, i32 screen_width,
                           i32 screen_height, i32 &in_out_width, i32 &in_out_height)
{
    const ConfigValue *user = asd::user_member(user_settings, "screen_resolution");
    ConstConfigValue settings = asd::renderer(root).member("screen_resolution");
    const i32 screen[2] = {screen_width, screen_height};
    i32 *sizes[2] = {&in_out_width, &in_out_height};
    for (u32 i = 0; i < 2; ++i) {
        // Only -1 asks for a value; any other size, 0 included, is the caller's and stays. Width
        // and height are settled separately.
        if (*sizes[i] != -1)
            continue;
        // A user array shuts out the engine's array entirely, even for an element it lacks. User
        // [1920], engine [1280, 720] and a 2560x1440 screen give 1920x1440: the missing height
        // comes from the screen.
        if (user && user->is_array()) {
            const ConfigValue *element = i < user->array_size() ? &(*user->array())[i] : nullptr;
            if (!element || !element->is_number() || !asd::user_integer(*element, "screen_resolution", *sizes[i]))
                *sizes[i] = screen[i];
        } else if (!settings.is_array() || !asd::integer_element(settings, i, *sizes[i])) {
            *sizes[i] = screen[i];
        }
    }
}

void read_window_size(ConstConfigValue root, i32 screen_width, i32 screen_height, i32 &in_out_width,
                      i32 &in_out_height)
{
    ConstConfigValue platform = asd::renderer(root).member("screen_resolution");
    ConstConfigValue top = root.member("renderer").member("screen_resolution");
    const i32 screen[2] = {screen_width, screen_height};
    i32 *sizes[2] = {&in_out_width, &in_out_height};
    for (u32 i = 0; i < 2; ++i) {
        // Here zero and every negative size ask for a value, not just -1 as in
        // read_main_window_size, and the user settings are not consulted.
        if (*sizes[i] > 0)
            continue;
        // The first non-empty array is the one consulted; a non-integer element there gives the screen's size.
        ConstConfigValue array = platform.array_size() > 0 ? platform : top;
        // The length is tested before the element is read. With platform [800], top-level [1024,
        // 768], a 1920x1080 screen and both sizes 0, the result is 800x1080.
        if (array.array_size() <= i || !asd::integer_element(array, i, *sizes[i]))
            *sizes[i] = screen[i];
    }
}

bool read_swap_chain_fullscreen(ConstConfigValue root, const ConfigValue &user_settings)
{
    // Unlike in read_main_window_mode, a user's explicit false wins over a true in the engine
    // settings.
    if (const ConfigValue *value = asd::user_member(user_settings, "fullscreen"); value && value->is_bool())
        return value->bool_value();
    return asd::bool_or(asd::renderer(root).member("fullscreen"), false);
}

const char *read_render_config_name(ConstConfigValue root)
{
    ConstConfigValue platform = root.member("win32").member("render_config");
    // The platform name counts only when it is a string; a mistyped one falls through to the
    // top-level key, unlike in physx_value.
    return asd::is_string(platform) ? platform.string_value() : root.member("render_config").string_value();
}

const char *read_window_name(ConstConfigValue root)
{
    ConstConfigValue name = root.member("win32").member("window_name");
    return asd::is_string(name) ? name.string_value() : "Application";
}

bool read_autoload(ConstConfigValue root, bool bundle_mode)
{
    // Tested before bundle mode so that the warning appears only when autoload was really asked
    // for.
    if (!asd::bool_or(root.member("autoload"), false))
        return false;
    if (bundle_mode) {
        log_warning("Application", "Autoload is disabled when running in bundled mode");
        return false;
    }
    return true;
}

const char *read_master_sound_name(ConstConfigValue root) { return root.member("sonella").string_value(); }

const char *read_physics_properties_name(ConstConfigValue root)
{
    ConstConfigValue name = root.member("physics_properties");
    return asd::is_string(name) ? name.string_value() : "global";
}

ErrorLevelSettings read_error_levels(ConstConfigValue root)
{
    ErrorLevelSettings levels;
    ConstConfigValue group = root.member("error_levels");
    // Only the exact text "warning" lowers the level; any other text keeps the struct's default.
    // The comparison needs string_value() to give a non-null string even when the key is absent.
    if (std::strcmp(group.member("missing_material").string_value(), "warning") == 0)
        levels.missing_material = false;
    ConstConfigValue missing = group.member("missing_resources");
    ConstConfigValue shader = missing.member("shader");
    // The mere presence of a "shader" object stops a missing shader from being an error, whether
    // or not it names a fallback_resource.
    if (shader.is_object()) {
        levels.missing_shader = false;
        levels.fallback_shader = IdString32(shader.member("fallback_resource").string_value()).id;
    }
    for (u32 i = 0; i < ERROR_LEVEL_FALLBACK_TYPE_COUNT; ++i) {
        ConstConfigValue fallback = missing.member(ERROR_LEVEL_FALLBACK_TYPES[i]).member("fallback_resource");
        // Names are stored as hashes, in the slot that matches the type's place in
        // ERROR_LEVEL_FALLBACK_TYPES; apply_resource_fallbacks depends on that same order.
        if (asd::is_string(fallback))
            levels.fallback_names[i] = IdString64(fallback.string_value()).id;
    }
    levels.fallback_package = group.member("fallback_resource_package").string_value();
    return levels;
}

void apply_render_error_levels(const ErrorLevelSettings &levels)
{
    // Set on every call, true or false, while the shader fallback below is only ever added: a
    // later call with missing_shader true does not take an earlier fallback away.
    render_globals_set_missing_material_is_error(levels.missing_material);
    if (!levels.missing_shader)
        render_globals_set_fallback_resource(MISSING_SHADER_KEY, levels.fallback_shader);
}

void apply_resource_fallbacks(const ErrorLevelSettings &levels, ResourceManager &manager)
{
    for (u32 i = 0; i < ERROR_LEVEL_FALLBACK_TYPE_COUNT; ++i)
        if (levels.fallback_names[i] != 0)
            manager.set_fallback(IdString64(ERROR_LEVEL_FALLBACK_TYPES[i]).id, levels.fallback_names[i]);
}

} // namespace ironfern
