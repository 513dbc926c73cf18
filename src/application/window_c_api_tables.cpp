/*
 * Puts tables of plain functions in front of the bound application's windows, so that users of the
 * C API can open, query, change and close them by pointer. Binding stores the application and then
 * publishes both tables; unbinding takes both back. An entry that is given a window to act on
 * first looks it up in the application's list, so a pointer that is not listed, or a call with no
 * application bound, ends in a null, false or zero answer or in nothing at all. The console
 * entries do not need the application: they ask for the process's console at each call.
 */
#include "application/window_c_api_tables.h"

#include "application/application.h"
#include "application/command_window.h"
#include "application/window.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "plugin/window_c_api.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_value.h"

#include <cstring>

namespace ironfern {
namespace window_c_api_tables_detail {

const u64 MOUSE_CURSOR_TYPE = 0xb277b11fe4a61d37ull;

// Borrowed, not owned: set and cleared by the two bind functions at the end. While it is null,
// listed() answers null whatever window it is asked for.
Application *g_application = nullptr;

// Null stands for the main window; a window not in the list for none.
Window *listed(Window *window)
{
    if (!g_application)
        return nullptr;
    const WindowList &list = g_application->windows();
    // The count is checked first because window(0) on an empty list would read an element that is
    // not there.
    if (!window)
        return list.window_count() ? list.window(0) : nullptr;
    // index_of compares addresses only, so a pointer to a window already freed can be tested here
    // without being read.
    return list.index_of(window) >= 0 ? window : nullptr;
}

Window *main_window()
{
    return listed(nullptr);
}

bool is_open(const Window *window)
{
    // Unlike the queries below, null is not taken for the main window here: is_open(nullptr) is
    // false even while a main window is open.
    return window && g_application && g_application->windows().index_of(window) >= 0;
}

Window *open(const WindowOpenOptions *options)
{
    if (!g_application || !options)
        return nullptr;
    const char *title = options->title ? options->title : "Untitled";
    // With a parent, the position, size, main_window, visible and frameless options are not used:
    // attach_window gets just the title, the parent and the layered flag. The resize and keyboard
    // options, in turn, are applied on this path alone, and only when a window came back.
    if (options->parent) {
        Window *window = g_application->attach_window(title, options->parent, options->layered);
        if (window) {
            window->set_defer_resize(options->explicit_resize);
            window->set_forward_keyboard(options->pass_key_events_to_parent);
        }
        return window;
    }
    return g_application->open_window(title, options->x, options->y, options->width, options->height,
                                      options->main_window, options->visible, options->frameless);
}

// A script's value of the window is cleared first, so that it reads as closed even if a new window comes to live
// at the same address.
void close(Window *window)
{
    // Null resolves to the main window, so close(nullptr) closes that one. A window that is no
    // longer listed, such as one closed before, is left alone.
    Window *w = listed(window);
    if (!w)
        return;
    if (LuaEnvironment *environment = g_application->script_environment())
        forget_object_userdata(environment->state(), w);
    g_application->close_window(w);
}

// Each use makes one query function. The expression refers to the local w and is evaluated only
// when w is not null, because && stops there. False therefore has two meanings: show_cursor
// answers it for a hidden cursor and for a window that is not listed.
#define IRONFERN_WINDOW_QUERY(name, expression)                                                                      \
    bool name(Window *window)                                                                                        \
    {                                                                                                                \
        Window *w = listed(window);                                                                                  \
        return w && (expression);                                                                                    \
    }
IRONFERN_WINDOW_QUERY(is_closing, w->is_closing())
IRONFERN_WINDOW_QUERY(has_focus, w->has_focus())
IRONFERN_WINDOW_QUERY(mouse_focus, w->mouse_focus())
IRONFERN_WINDOW_QUERY(show_cursor, w->mouse_mode().cursor_visible)
IRONFERN_WINDOW_QUERY(clip_cursor, w->mouse_mode().clip_cursor)
IRONFERN_WINDOW_QUERY(is_resizable, w->is_resizable())
#undef IRONFERN_WINDOW_QUERY

void restore(Window *window)
{
    if (Window *w = listed(window))
        w->restore();
}

void minimize(Window *window)
{
    if (Window *w = listed(window))
        w->minimize();
}

void maximize(Window *window)
{
    if (Window *w = listed(window))
        w->maximize();
}

void set_focus(Window *window)
{
    if (Window *w = listed(window))
        w->set_focus();
}

void set_foreground(Window *window)
{
    if (Window *w = listed(window))
        w->set_foreground();
}

void set_mouse_focus(Window *window, bool enabled)
{
    if (Window *w = listed(window))
        w->set_mouse_focus(enabled);
}

void set_show_cursor(Window *window, bool show, bool restore_position)
{
    if (Window *w = listed(window))
        w->show_cursor(show, restore_position);
}

void set_clip_cursor(Window *window, bool enabled)
{
    if (Window *w = listed(window))
        w->set_clip_cursor(enabled);
}

// Cursor images are not made from "mouse_cursor" resources on this window system: a named cursor is checked and
// reported, and the window keeps the arrow.
void set_cursor(Window *window, u64 name)
{
    Window *w = listed(window);
    if (!w)
        return;
    // Name 0 asks for no particular cursor and goes straight to the reset at the end.
    if (name) {
        // g_application needs no second check: listed() answers a window only while an application
        // is bound.
        ResourceManager *manager = g_application->resource_manager();
        if (!manager || !manager->can_get(MOUSE_CURSOR_TYPE, name)) {
            log_warning("Application", format_message("Window.set_cursor: mouse_cursor %s is not loaded; the cursor "
                                                      "is left as it is",
                                                      format_id64(IdString64::from_id(name))));
            // Returning here skips the reset below, so the cursor in use stays. A loaded cursor is
            // reported and then falls through to the reset.
            return;
        }
        log_warning("Application", format_message("Window.set_cursor: mouse_cursor %s cannot be shown on this "
                                                  "window system; the arrow stays",
                                                  format_id64(IdString64::from_id(name))));
    }
    w->set_cursor(nullptr);
}

void set_title(Window *window, const char *utf8_title)
{
    // A null title becomes an empty one, so the window is not handed a null pointer.
    if (Window *w = listed(window))
        w->set_title(utf8_title ? utf8_title : "");
}

void set_resizable(Window *window, bool resizable)
{
    if (Window *w = listed(window))
        w->set_resizable(resizable);
}

void set_resolution(Window *window, i32 width, i32 height)
{
    Window *w = listed(window);
    // Leaves a window alone when it is not resizable or already has the size: at 1280 by 720,
    // asking for 1280 by 720 does nothing, while 1280 by 800 resizes it.
    if (w && w->is_resizable() && (width != w->width() || height != w->height()))
        w->resize(width, height);
}

void trigger_resize(Window *window)
{
    if (Window *w = listed(window))
        w->trigger_resize();
}

bool rect(Window *window, i32 out_rect[4])
{
    // out_rect must have room for four values; it is left untouched when the answer is false.
    Window *w = listed(window);
    if (!w)
        return false;
    // Stored as one block: callers read the four values as one, which narrow writes would stall.
    i32 values[4];
    w->rect(values[0], values[1], values[2], values[3]);
    std::memcpy(out_rect, values, sizeof values);
    return true;
}

void set_rect(Window *window, i32 x, i32 y, i32 width, i32 height)
{
    // Unlike set_resolution, this does not ask whether the window is resizable or already has the
    // size; the values go on as given.
    if (Window *w = listed(window))
        w->set_client_rect(x, y, width, height);
}

void sync_layered_window(Window *window, i32 x, i32 y, i32 width, i32 height, bool visible, u32 alpha)
{
    if (Window *w = listed(window))
        w->sync_layered_window(x, y, width, height, visible, alpha);
}

void set_ime_enabled(Window *window, bool enabled)
{
    if (Window *w = listed(window))
        w->set_ime_enabled(enabled);
}

u64 native_handle(Window *window)
{
    Window *w = listed(window);
    return w ? u64(w->hwnd()) : 0;
}

void set_keystroke_enabled(u32 keystroke, bool enabled)
{
    // A static function of Window: the setting belongs to no single window and needs no bound
    // application.
    Window::set_keystroke_enabled(keystroke, enabled);
}

f32 dpi_scale()
{
    return Window::dpi_scale();
}

void console_open(const char *utf8_title)
{
    if (CommandWindow *console = command_window())
        console->open(utf8_title ? utf8_title : "");
}

void console_close()
{
    if (CommandWindow *console = command_window())
        console->close();
}

void console_update()
{
    if (CommandWindow *console = command_window())
        console->update();
}

u32 console_read_line(char *out, u32 size)
{
    CommandWindow *console = command_window();
    // A null buffer or a size of 0 answers 0, the same as having no console, and nothing is read.
    return console && out && size ? console->read_line(out, size) : 0;
}

// Filled by position, so the order must match the fields of WindowCApi. Entries with the same
// signature, such as minimize and maximize, could be swapped without the compiler noticing. The
// table has static lifetime, so the address given out by the binding stays valid.
const WindowCApi WINDOWS = {main_window,     is_open,         open,
                            close,           is_closing,      restore,
                            minimize,        maximize,        set_focus,
                            has_focus,       mouse_focus,     set_mouse_focus,
                            set_foreground,  show_cursor,     set_show_cursor,
                            clip_cursor,     set_clip_cursor, set_cursor,
                            set_title,       is_resizable,    set_resizable,
                            set_resolution,  trigger_resize,  rect,
                            set_rect,        sync_layered_window, set_ime_enabled,
                            native_handle,   set_keystroke_enabled, dpi_scale};

const CommandWindowCApi COMMAND_WINDOW = {console_open, console_close, console_update, console_read_line};

} // namespace window_c_api_tables_detail

void bind_application_window_c_api(Application *application)
{
    namespace d = window_c_api_tables_detail;
    // The application is stored before the tables are published, so whoever finds the tables finds
    // an application behind them. Binding a second application simply replaces the first.
    d::g_application = application;
    bind_window_c_api(&d::WINDOWS, &d::COMMAND_WINDOW);
}

void unbind_application_window_c_api(Application *application)
{
    namespace d = window_c_api_tables_detail;
    // Only the application that is bound can unbind: if A was bound and then B, a late call for A
    // returns here and B stays bound.
    if (d::g_application != application)
        return;
    d::g_application = nullptr;
    bind_window_c_api(nullptr, nullptr);
}

} // namespace ironfern
