// RenderInterface::build_render_settings: the render configuration's declarations, then the overrides of the
// extensions, the settings file and the user settings, in that order of precedence.
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_globals.h"
#include "render/render_interface.h"

namespace ironfern {

namespace {

// A settings-file value for a declared setting; false when its kind (or array length) does not fit the variable.
bool apply_ini_setting(RenderVariable &v, ConstConfigValue value)
{
    // The stored value's kind must match the declared one. On a mismatch the variable keeps the
    // value it had, and the caller logs the skip.
    switch (v.kind()) {
    case RenderVariableKind::Bool:
        if (value.blob_type() != ConfigBlobType::Bool)
            return false;
        v.set_bool(value.value != 0);
        return true;
    case RenderVariableKind::Float:
        // Whole numbers count as floats too, so a setting written as 2 is stored as 2.0.
        if (value.blob_type() != ConfigBlobType::Integer && value.blob_type() != ConfigBlobType::Float)
            return false;
        v.set_float(value.float_value(0.0f));
        return true;
    case RenderVariableKind::String:
        if (value.blob_type() != ConfigBlobType::String)
            return false;
        v.set_string(value.string_value());
        return true;
    case RenderVariableKind::FloatArray:
        // Elements are written over the variable's existing storage, so the lengths must agree
        // exactly: a three-element variable refuses lists of two or four.
        if (!value.is_array() || value.array_size() != v.array_length())
            return false;
        for (u32 i = 0; i < v.array_length(); ++i)
            v.array_elements()[i] = render_array_element(value, i);
        return true;
    case RenderVariableKind::Nil: return false;
    }
    return false;
}

// User values have one number kind, so whole and fractional numbers both fit a float variable.
// Array length is not covered here; the caller compares it separately.
ConfigKind user_kind_of(RenderVariableKind kind)
{
    switch (kind) {
    case RenderVariableKind::String: return ConfigKind::String;
    case RenderVariableKind::Bool: return ConfigKind::Bool;
    case RenderVariableKind::FloatArray: return ConfigKind::Array;
    case RenderVariableKind::Float: return ConfigKind::Number;
    case RenderVariableKind::Nil: break;
    }
    // No user value is of this kind, so a nil variable refuses every one.
    return ConfigKind(4);
}

} // namespace

// All layers write to the same table, so the last one to set a variable wins: declared 1, settings
// file 2, user 3 ends as 3. The user settings may be changed on the way.
void RenderInterface::build_render_settings(ConstConfigValue config_root, const ConstConfigValue *extension_roots,
                                            u32 extension_count, ConstConfigValue settings_root,
                                            ConfigValue &user_settings)
{
    RenderVariableTable &table = render_settings();
    // Has to come first: the settings file and user loops below only look variables up and add
    // none.
    load_render_settings(config_root.member("render_settings"));
    for (u32 i = 0; i < extension_count; ++i) {
        // An extension takes part only through an "append" object. Extensions are merged in array
        // order.
        ConstConfigValue append = extension_roots[i].member("append");
        if (append.is_object())
            merge_render_settings(append.member("render_settings"));
    }

    ConstConfigValue ini = settings_root.member("win32").member("render_settings");
    for (u32 i = 0; i < ini.member_count(); ++i) {
        const char *name = ini.member_name(i);
        RenderVariable *v = table.find(IdString32(name).id);
        // An undeclared name is passed over silently; only a declared one of the wrong kind is
        // logged.
        if (v && !apply_ini_setting(*v, ini.member_value(i)))
            log_warning("RenderInterface",
                        format_message("Type of ini specified render setting: `%s` differs -- skipping", name));
    }

    // Runs before the user values are read, so whatever it puts into user_settings is seen by the
    // loops below.
    complete_user_settings(user_settings, settings_root, config_root);

    ConfigValue &user = user_settings.member("render_settings");
    if (const ConfigObject *members = user.object()) {
        for (const auto &entry : *members) {
            const char *name = entry.key.c_str();
            RenderVariable *v = table.find(IdString32(name).id);
            if (!v)
                continue;
            // The kind is tested before the length, so array sizes are compared only when both
            // sides are arrays.
            if (entry.value.kind() != user_kind_of(v->kind()))
                log_warning("RenderInterface",
                            format_message("Type of user specified render setting: `%s` differs -- skipping", name));
            else if (v->kind() == RenderVariableKind::FloatArray && entry.value.array_size() != v->array_length())
                log_warning(
                    "RenderInterface",
                    format_message("Array length of user specified render setting: `%s` differs -- skipping", name));
            else
                v->assign_config_value(entry.value);
        }
    }

    // These go to the render globals, not the settings table, keyed by the id of the member's
    // name. Each number is narrowed to float and then to an integer.
    if (const ConfigValue *textures = user_settings.find_member("texture_settings"))
        if (const ConfigObject *members = textures->object())
            for (const auto &entry : *members)
                render_globals_set_texture_mip_drop(
                    IdString32(entry.key.c_str()).id,
                    render_float_to_int(render_double_to_float(entry.value.number())));
}

} // namespace ironfern
