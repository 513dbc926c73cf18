// RenderInterface::complete_user_settings and apply_renderer_settings: the display keys of the settings'
// "win32" -> "renderer" section and of the user settings, written into the user settings and applied to the first
// window and its swap chain. Main thread.
#include "render/renderer_user_settings.h"

#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "render/primary_screen_size.h"
#include "render/render_globals.h"
#include "render/render_interface.h"

namespace ironfern {

namespace renderer_user_settings_detail {

// An empty value stands in for a section that is missing or not an object, so callers look up keys
// without checking and the typed readers below fall back to their defaults.
ConstConfigValue renderer_section(ConstConfigValue settings_root)
{
    ConstConfigValue section = settings_root.member("win32").member("renderer");
    return section.is_object() ? section : ConstConfigValue{};
}

bool has_blob_type(ConstConfigValue v, ConfigBlobType type) { return v.blob_type() == type; }

// A user key of the wrong kind counts as absent, like a missing one.
const ConfigValue *user_member(const ConfigValue &user, const char *key)
{
    // Missing and nil both give null. A value of any other kind is returned as it is, so callers
    // that need a number or a bool test for it themselves.
    const ConfigValue *v = user.find_member(key);
    return v && !v->is_nil() ? v : nullptr;
}

bool section_bool(ConstConfigValue section, const char *key)
{
    // The kind must match exactly: an integer 1 in the section reads as false.
    ConstConfigValue v = section.member(key);
    return has_blob_type(v, ConfigBlobType::Bool) && v.bool_value(false);
}

bool user_or_section_bool(const ConfigValue &user, ConstConfigValue section, const char *key)
{
    // A user bool decides even when it is false. Any other kind of user value leaves the decision
    // to the section.
    const ConfigValue *v = user.find_member(key);
    if (v && v->is_bool())
        return v->bool_value();
    return section_bool(section, key);
}

i32 section_int(ConstConfigValue section, const char *key)
{
    ConstConfigValue v = section.member(key);
    return has_blob_type(v, ConfigBlobType::Integer) ? v.int_value(0) : 0;
}

// Element i of the section's integer "screen_resolution", else the screen's side.
i32 section_side(ConstConfigValue section, u32 i, i32 screen_side)
{
    // The fallback works per side: with [1280] in the section, the width is 1280 and the height is
    // the screen's. An array of floats is passed over entirely.
    ConstConfigValue resolution = section.member("screen_resolution");
    if (resolution.element_type() == u32(ConfigBlobType::Integer) && resolution.array_size() > i)
        return resolution.element(i).int_value(screen_side);
    return screen_side;
}

void screen_size(i32 &out_width, i32 &out_height)
{
    u32 width, height;
    primary_screen_size(width, height);
    out_width = i32(width);
    out_height = i32(height);
}

// Numbers past the i32 range saturate; NaN gives 0.
i32 truncate_to_int(f64 number) { return render_float_to_int(render_double_to_float(number)); }

} // namespace renderer_user_settings_detail

using namespace renderer_user_settings_detail;

void RenderInterface::complete_user_settings(ConfigValue &user_settings)
{
    complete_user_settings(user_settings, m_settings_root, render_config_root());
}

void RenderInterface::complete_user_settings(ConfigValue &user, ConstConfigValue settings_root,
                                             ConstConfigValue config_root)
{
    // Replaces a user value that is not an object with an empty one, so that the members below can
    // be added. From here on keys are filled in where they lack a value, and present ones keep
    // theirs even if their kind is unexpected, apart from screen_resolution and render_settings.
    if (!user.is_object())
        user.set_object(0);
    const ConstConfigValue section = renderer_section(settings_root);
    auto lacks = [&](const char *key) { return user_member(user, key) == nullptr; };

    if (lacks("aspect_ratio")) {
        ConstConfigValue v = section.member("aspect_ratio");
        // Integers are accepted next to floats, so 2 is stored as 2.0. Without a number in the
        // section the key becomes -1.
        const bool number = has_blob_type(v, ConfigBlobType::Float) || has_blob_type(v, ConfigBlobType::Integer);
        user.member("aspect_ratio").set_number(number ? f64(v.float_value(-1.0f)) : -1.0);
    }
    for (const char *key : {"adapter_index", "fullscreen_output"})
        if (lacks(key))
            user.member(key).set_number(section_int(section, key));
    if (lacks("fullscreen"))
        user.member("fullscreen").set_bool(section_bool(section, "fullscreen"));
    // Tests for an array rather than for absence, so a string or a number here is replaced. An
    // existing array is kept whatever its length or contents; apply_renderer_settings copes with
    // short ones.
    if (!user.member("screen_resolution").is_array()) {
        i32 width, height;
        screen_size(width, height);
        ConfigValue &resolution = user.member("screen_resolution");
        resolution.set_array(2);
        resolution.append_element().set_number(section_side(section, 0, width));
        resolution.append_element().set_number(section_side(section, 1, height));
    }
    for (const char *key : {"borderless_fullscreen", "maximized_window", "vsync"})
        if (lacks(key))
            user.member(key).set_bool(section_bool(section, key));

    ConfigValue &user_render_settings = user.member("render_settings");
    if (!user_render_settings.is_object())
        user_render_settings.set_object(0);
    // The config's declarations decide which names are written, but the value comes from the live
    // render variable, not from the declaration. A declared name without such a variable is
    // skipped.
    ConstConfigValue declared = config_root.member("render_settings");
    for (u32 i = 0; i < declared.member_count(); ++i) {
        const char *name = declared.member_name(i);
        const RenderVariable *v = render_settings().find(IdString32(name).id);
        if (v && !user_member(user_render_settings, name))
            v->to_config_value(user_render_settings.member(name));
    }
}

void RenderInterface::apply_renderer_settings(u32 swap_chain, ConfigValue &user)
{
    // Waits for the renderer, the swap chain and the window system more than it works itself.
    CallerWaitScope waiting(m_measure_caller_waits ? &m_caller_waits : nullptr);
    const RendererWindowFunctions &w = m_display_functions;
    const ConstConfigValue section = renderer_section(m_settings_root);
    // Waiting on a fence that was just inserted lets the renderer finish what was posted before
    // it. The same pair follows the steps below, so that a window or swap chain change is carried
    // out before the next one starts.
    wait_for_fence(insert_fence());

    u32 output = u32(section_int(section, "fullscreen_output"));
    // A user value that is present but not a number selects output 0, not the section's output; a
    // missing or nil one keeps the section's.
    if (const ConfigValue *v = user_member(user, "fullscreen_output"))
        output = v->is_number() ? u32(truncate_to_int(v->number())) : 0;
    const bool fullscreen = user_or_section_bool(user, section, "fullscreen");

    i32 screen_width, screen_height;
    screen_size(screen_width, screen_height);
    i32 width = section_side(section, 0, screen_width);
    i32 height = section_side(section, 1, screen_height);
    // Checked first so that an absent key is not added to the user settings. Each side is replaced
    // separately: with 1280 x 720 from the section and ["a", 900] from the user, the result is
    // 1280 x 900.
    if (user_member(user, "screen_resolution")) {
        ConfigValue &resolution = user.member("screen_resolution");
        resolution.element(1); // at least two elements, new ones nil
        // An element that is not a number keeps the section's value (or the screen's) instead of a size of 0.
        if (resolution.element(0).is_number())
            width = truncate_to_int(resolution.element(0).number());
        if (resolution.element(1).is_number())
            height = truncate_to_int(resolution.element(1).number());
    }
    const bool vsync = user_or_section_bool(user, section, "vsync");

    Window *window = m_windows.empty() ? nullptr : m_windows[0];
    wait_for_fence(insert_fence());
    DisplayRect area;
    // Without a rectangle for the output nothing has been changed yet, and vsync and the render
    // config are left alone too.
    if (!w.output_rect || !w.output_rect(w.user_data, output, area))
        return;

    // Going fullscreen, the resize is completed before the mode switch. Going windowed, fullscreen
    // is left first, and the style, size and position are set on the window afterwards.
    if (fullscreen) {
        resize_window(window, u32(width), u32(height));
        wait_for_fence(insert_fence());
        set_fullscreen(window, true, output);
        wait_for_fence(insert_fence());
    } else {
        set_fullscreen(window, false, output);
        wait_for_fence(insert_fence());
        // Either source can turn this on: a user value of false does not override a true in the
        // "win32" -> "renderer" section of the render config, which is read here instead of
        // m_settings_root.
        const ConfigValue *user_borderless = user.find_member("borderless_fullscreen");
        const bool borderless =
            (user_borderless && user_borderless->is_bool() && user_borderless->bool_value()) ||
            section_bool(renderer_section(render_config_root()), "borderless_fullscreen");
        if (window && w.set_borderless)
            w.set_borderless(w.user_data, window, borderless);
        // A borderless window covers the output's rectangle and ignores the chosen resolution. The
        // sign of the rectangle's sides is dropped, so a width of -1920 gives 1920.
        const i32 client_width = borderless ? (area.width < 0 ? -area.width : area.width) : width;
        const i32 client_height = borderless ? (area.height < 0 ? -area.height : area.height) : height;
        if (window && w.resize_centered)
            w.resize_centered(w.user_data, window, client_width, client_height, area, borderless);
        if (window && w.show)
            w.show(w.user_data, window);
    }

    if (window && w.update)
        w.update(w.user_data, window);
    wait_for_fence(insert_fence());
    set_vsync(swap_chain, vsync);
    wait_for_fence(insert_fence());

    // Loaded last, once the window size and vsync are in effect, and waited for before the window
    // is updated again.
    load_render_config(IdString64(chosen_render_config_name(m_settings_root)).id, 3);
    wait_for_fence(insert_fence());
    if (window && w.update)
        w.update(w.user_data, window);
}

} // namespace ironfern
