/*
 * Turns Lua calls into calls on the WindowCApi table. A binding that acts on a window first has
 * window_argument inspect stack slot 1, which yields the window and the index where the binding's
 * own arguments begin, then asks usable for the API table and, if there is one, calls an entry
 * with that window. Bindings that differ only in the entry they call share the act, query and
 * set_flag templates. They keep no state between calls; what they share is the module table's
 * address, which register_window_module has to fetch before it registers them.
 */
#include "script_api/window_module.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "plugin/window_c_api.h"
#include "script/luajit_layout.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_api/application_module_state.h"

#include <climits>
#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace window_module {

const char *const M = WINDOW_MODULE;

// Where a binding's own arguments start, and the window they act on.
struct WindowArgument {
    Window *window; // null: the main window (or none); a window that is gone is no longer listed
    i32 first;      // the stack index of the first argument after the window
    bool closed;    // a window value was given whose window has been closed
};

// The module table (every window value's metatable) is each function's upvalue, compared by address: a lookup
// of the module by name on every call would cost more than most of these functions do. Tables do not move.
WindowArgument window_argument(lua_State *state)
{
    // This has to be the pointer register_window_module passed with the function. With any other
    // upvalue no window value would be recognized, and the window itself would be read as the
    // binding's first argument.
    const void *module_table = lua_touserdata(state, lua_upvalueindex(1));
    Window *window = nullptr;
    namespace ll = luajit_layout;
    ll::RawValue raw;
    // Both branches must give the same answer for the same argument: a change to what counts as a
    // window value has to be made in each. The second one also serves when the raw read of the
    // slot does not succeed.
    if (ll::layout_known() && ll::stack_value(state, 1, raw)) {
        // Straight from the stack slot where LuaJIT's layout is known.
        if (ll::raw_kind(raw) != ll::RawKind::Userdata)
            return {nullptr, 1, false};
        const u8 *userdata = ll::raw_object(raw);
        // The length is checked before the copy below reads one pointer's worth of bytes. A
        // userdata of another kind is not an error here; it is left at index 1 as an ordinary
        // argument.
        if (ll::userdata_length(userdata) != sizeof(void *) || ll::userdata_metatable(userdata) != module_table)
            return {nullptr, 1, false};
        // For set_title(w, "x") the window is copied out and first is 2; for set_title("x") the
        // function has already returned with first 1, so the title is found either way.
        std::memcpy(&window, ll::userdata_bytes(userdata), sizeof window);
    } else {
        // lua_getmetatable pushes nothing when it fails, so this early return leaves the stack as
        // it was; past it, the metatable must be popped before index 1 is used further.
        if (lua_type(state, 1) != LUA_TUSERDATA || !lua_getmetatable(state, 1))
            return {nullptr, 1, false};
        const bool ours = lua_topointer(state, -1) == module_table;
        lua_pop(state, 1);
        if (!ours || lua_objlen(state, 1) != sizeof(void *))
            return {nullptr, 1, false};
        std::memcpy(&window, lua_touserdata(state, 1), sizeof window);
    }
    // Closing a window clears its value (the C API's close); every entry of the C API also ignores a window that is
    // not listed.
    return {window, 2, window == nullptr};
}

// The C API's table when the binding has a window to act on: null for a closed window's value, and without a
// bound application.
const WindowCApi *usable(const WindowArgument &argument)
{
    // A null window in an argument that is not closed still passes: the null goes on to the C API,
    // where it means the main window.
    return argument.closed ? nullptr : window_c_api();
}

// The fallback stands in only for an argument left out. An explicit nil counts as given and reads
// as false.
bool read_bool(lua_State *state, i32 index, bool fallback)
{
    return lua_gettop(state) >= index ? lua_toboolean(state, index) != 0 : fallback;
}

// A missing or non-numeric argument reads as 0, because that is what lua_tointeger answers:
// set_resolution(800) asks for 800 by 0.
i32 read_int(lua_State *state, i32 index)
{
    return i32(lua_tointeger(state, index));
}

// The value gets its metatable through M, and that table's address is what window_argument later
// compares, so a window pushed under another module name would not be taken as one.
void push_window(lua_State *state, Window *window)
{
    if (window)
        push_cached_userdata(state, window, M);
    else
        lua_pushnil(state);
}

// A field of the options table when it has the type wanted; nothing is read otherwise.
bool field_of_type(lua_State *state, i32 table, const char *name, int type)
{
    // On a match the value stays on top and the caller has to pop it; otherwise the stack is back
    // as it was. The type must match exactly, so a width given as the string "800" is ignored.
    lua_getfield(state, table, name);
    if (lua_type(state, -1) == type)
        return true;
    lua_pop(state, 1);
    return false;
}

// Both bounds are exclusive and lie one past the range, so fractions at the edge still fit:
// 2147483647.5 becomes 2147483647, while 2147483648 leaves out untouched. Checking before the cast
// matters, as casting a double that does not fit is undefined.
void read_number_field(lua_State *state, i32 table, const char *name, i32 &out)
{
    if (field_of_type(state, table, name, LUA_TNUMBER)) {
        const lua_Number number = lua_tonumber(state, -1);
        // Truncated toward zero; what no i32 holds (NaN too) keeps the default.
        if (number > -2147483649.0 && number < 2147483648.0)
            out = i32(number);
        lua_pop(state, 1);
    }
}

void read_bool_field(lua_State *state, i32 table, const char *name, bool &out)
{
    // Only a real boolean counts. A field set to 0, or absent, leaves the default that
    // WindowOpenOptions came with.
    if (field_of_type(state, table, name, LUA_TBOOLEAN)) {
        out = lua_toboolean(state, -1) != 0;
        lua_pop(state, 1);
    }
}

int open(lua_State *state)
{
    // Whatever the table does not set keeps the struct's defaults, and a call without a table
    // opens a window from the defaults alone.
    WindowOpenOptions options;
    if (lua_type(state, 1) == LUA_TTABLE) {
        // The title is the one field not popped, since options.title points into the Lua string.
        // The reads that follow use the absolute index 1, so the extra value does not shift them.
        if (field_of_type(state, 1, "title", LUA_TSTRING))
            options.title = lua_tostring(state, -1); // stays on the stack until the call returns
        read_number_field(state, 1, "x", options.x);
        read_number_field(state, 1, "y", options.y);
        read_number_field(state, 1, "width", options.width);
        read_number_field(state, 1, "height", options.height);
        if (field_of_type(state, 1, "parent", LUA_TNUMBER)) {
            const lua_Number parent = lua_tonumber(state, -1);
            // The range test comes before the cast to u64. A parent of 12.7 becomes 12; 0.5, a
            // negative number or NaN gives 0, the same as no parent.
            options.parent = parent >= 1.0 && parent < 18446744073709551616.0 ? u64(parent) : 0;
            lua_pop(state, 1);
        }
        read_bool_field(state, 1, "explicit_resize", options.explicit_resize);
        read_bool_field(state, 1, "main_window", options.main_window);
        read_bool_field(state, 1, "visible", options.visible);
        read_bool_field(state, 1, "pass_key_events_to_parent", options.pass_key_events_to_parent);
        read_bool_field(state, 1, "layered", options.layered);
        read_bool_field(state, 1, "frameless", options.frameless);
    }
    const WindowCApi *api = window_c_api();
    // A missing API table and a window that could not be opened end the same way: a warning and
    // nil.
    Window *window = api ? api->open(&options) : nullptr;
    if (!window)
        log_warning("Application", "Failed to create window");
    push_window(state, window);
    return 1;
}

int get_main_window(lua_State *state)
{
    const WindowCApi *api = window_c_api();
    Window *window = api ? api->main_window() : nullptr;
    if (!window)
        log_warning("Application", "Failed to get main window");
    push_window(state, window);
    return 1;
}

// Handle 0 means there is none and gives -1. Otherwise the low 32 bits are read as signed:
// 0x00010A2C gives 68140 and 0xFFFF0010 gives -65520.
int id(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const WindowCApi *api = usable(argument);
    const u64 handle = api ? api->native_handle(argument.window) : 0;
    // The handle as the 32-bit integer scripts have always been given.
    lua_pushinteger(state, handle ? lua_Integer(i32(u32(handle))) : -1);
    return 1;
}

int close(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const WindowCApi *api = usable(argument);
    if (!api)
        return 0;
    // The main window is looked up here instead of passing null on, so that is_open can be asked
    // about the very window to be closed. One that is already gone is left alone.
    Window *window = argument.window ? argument.window : api->main_window();
    if (!window || !api->is_open(window))
        return 0;
    api->close(window);
    return 0;
}

int is_closing(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    // The table is fetched directly because usable answers null for a closed window's value, which
    // would turn the answer into false. Without an API table, a call that names no window answers
    // false and one that names a window answers true.
    const WindowCApi *api = window_c_api();
    const bool gone = argument.closed || (argument.window && (!api || !api->is_open(argument.window)));
    lua_pushboolean(state, gone || (api && api->is_closing(argument.window)));
    return 1;
}

// The entry is a template argument, so each instantiation is an ordinary Lua C function and needs
// no data of its own to know what to call. The entry is a function pointer stored in the table; it
// is read from there on each call.
template <void (*WindowCApi::*entry)(Window *)> int act(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    if (const WindowCApi *api = usable(argument))
        (api->*entry)(argument.window);
    return 0;
}

// One boolean is pushed in each case; a closed window or a missing API table gives false.
template <bool (*WindowCApi::*entry)(Window *)> int query(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const WindowCApi *api = usable(argument);
    lua_pushboolean(state, api && (api->*entry)(argument.window));
    return 1;
}

// A flag left out reads as false, so set_resizable(w) makes the window not resizable.
template <void (*WindowCApi::*entry)(Window *, bool)> int set_flag(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    if (const WindowCApi *api = usable(argument))
        (api->*entry)(argument.window, lua_toboolean(state, argument.first) != 0);
    return 0;
}

// The two flags treat absence differently: a missing first one is false, a missing second one is
// true.
int set_show_cursor(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    if (const WindowCApi *api = usable(argument))
        api->set_show_cursor(argument.window, lua_toboolean(state, argument.first) != 0,
                             read_bool(state, argument.first + 1, true));
    return 0;
}

int set_cursor(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const WindowCApi *api = usable(argument);
    if (!api)
        return 0;
    size_t length = 0;
    const char *name = lua_type(state, argument.first) == LUA_TSTRING ? lua_tolstring(state, argument.first, &length)
                                                                       : nullptr;
    // Id 0 is passed for anything but a non-empty string. The exact type test above also keeps a
    // number from being converted into a cursor name.
    api->set_cursor(argument.window, name && length ? IdString64(name).id : 0);
    return 0;
}

// A number is accepted and converted, so 42 becomes the title "42"; nil or a table sets an empty
// title.
int set_title(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const char *title = lua_tostring(state, argument.first);
    if (const WindowCApi *api = usable(argument))
        api->set_title(argument.window, title ? title : "");
    return 0;
}

int set_resolution(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    if (const WindowCApi *api = usable(argument))
        api->set_resolution(argument.window, read_int(state, argument.first), read_int(state, argument.first + 1));
    return 0;
}

int rect(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const WindowCApi *api = usable(argument);
    // These values are what the script receives when there is no table to ask: x is INT_MIN and
    // the rest 0, still four results, so a caller can tell this from a real position.
    i32 r[4] = {INT_MIN, 0, 0, 0};
    if (api)
        api->rect(argument.window, r);
    namespace ll = luajit_layout;
    if (ll::layout_known() && ll::stack_has_room(state, 4)) {
        // Written straight into the stack with one check of its room (a number's slot is its double's bits).
        ll::RawValue *top = ll::stack_top(state);
        for (u32 i = 0; i < 4; ++i) {
            const f64 number = r[i];
            std::memcpy(&top[i], &number, sizeof number);
        }
        // The top moves only after the four slots are filled, so Lua never sees a slot with
        // leftover contents as a live value.
        ll::set_stack_top(state, top + 4);
        return 4;
    }
    for (i32 value : r)
        lua_pushinteger(state, value);
    return 4;
}

int set_rect(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const i32 at = argument.first;
    if (const WindowCApi *api = usable(argument))
        api->set_rect(argument.window, read_int(state, at), read_int(state, at + 1), read_int(state, at + 2),
                      read_int(state, at + 3));
    return 0;
}

int sync_layered_window(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    const i32 at = argument.first;
    // Read in full width and clamped before the conversion to u32: 300 becomes 255, -5 becomes 0,
    // and a missing alpha is 0.
    const lua_Integer alpha = lua_tointeger(state, at + 5);
    if (const WindowCApi *api = usable(argument))
        api->sync_layered_window(argument.window, read_int(state, at), read_int(state, at + 1),
                                 read_int(state, at + 2), read_int(state, at + 3),
                                 lua_toboolean(state, at + 4) != 0, u32(alpha < 0 ? 0 : alpha > 255 ? 255 : alpha));
    return 0;
}

// The window argument is taken and not used: the switches are the process's.
int set_keystroke_enabled(lua_State *state)
{
    const WindowArgument argument = window_argument(state);
    // The -1 fails the range test below, so anything that is not a number, or a string that reads
    // as one, switches nothing.
    const lua_Number keystroke = lua_isnumber(state, argument.first) ? lua_tonumber(state, argument.first) : -1.0;
    const WindowCApi *api = window_c_api();
    // The range is tested before the cast, and NaN fails it. The comparison with the cast value
    // then refuses fractions: 1.5 casts to 1, which differs.
    if (api && keystroke >= 0.0 && keystroke <= 3.0 && keystroke == lua_Number(u32(keystroke)))
        api->set_keystroke_enabled(u32(keystroke), lua_toboolean(state, argument.first + 1) != 0);
    return 0;
}

int get_dpi_scale(lua_State *state)
{
    const WindowCApi *api = window_c_api();
    lua_pushnumber(state, api ? api->dpi_scale() : 1.0);
    return 1;
}

} // namespace window_module

void register_window_module(lua_State *state)
{
    namespace wm = window_module;
    static const ScriptFunctionEntry functions[] = {
        {"open", wm::open},
        {"get_main_window", wm::get_main_window},
        {"id", wm::id},
        {"close", wm::close},
        {"is_closing", wm::is_closing},
        {"restore", wm::act<&WindowCApi::restore>},
        {"minimize", wm::act<&WindowCApi::minimize>},
        {"maximize", wm::act<&WindowCApi::maximize>},
        {"set_focus", wm::act<&WindowCApi::set_focus>},
        {"has_focus", wm::query<&WindowCApi::has_focus>},
        {"mouse_focus", wm::query<&WindowCApi::mouse_focus>},
        {"set_mouse_focus", wm::set_flag<&WindowCApi::set_mouse_focus>},
        {"set_foreground", wm::act<&WindowCApi::set_foreground>},
        {"show_cursor", wm::query<&WindowCApi::show_cursor>},
        {"set_show_cursor", wm::set_show_cursor},
        {"clip_cursor", wm::query<&WindowCApi::clip_cursor>},
        {"set_clip_cursor", wm::set_flag<&WindowCApi::set_clip_cursor>},
        {"set_cursor", wm::set_cursor},
        {"set_title", wm::set_title},
        {"is_resizable", wm::query<&WindowCApi::is_resizable>},
        {"set_resizable", wm::set_flag<&WindowCApi::set_resizable>},
        {"set_resolution", wm::set_resolution},
        {"trigger_resize", wm::act<&WindowCApi::trigger_resize>},
        {"rect", wm::rect},
        {"set_rect", wm::set_rect},
        {"sync_layered_window", wm::sync_layered_window},
        {"set_ime_enabled", wm::set_flag<&WindowCApi::set_ime_enabled>},
        {"set_keystroke_enabled", wm::set_keystroke_enabled},
        {"get_dpi_scale", wm::get_dpi_scale},
    };
    ensure_script_module(state, WINDOW_MODULE);
    // Only the address is kept, and it is taken before the pop while the table is on top of the
    // stack. It stays valid for as long as the module itself keeps the table alive.
    void *module_table = const_cast<void *>(lua_topointer(state, -1));
    lua_pop(state, 1);
    for (const ScriptFunctionEntry &entry : functions)
        register_script_function(state, WINDOW_MODULE, entry.name, entry.function, module_table);
    static const char *const keystrokes[] = {"KEYSTROKE_WINDOWS", "KEYSTROKE_ALT_TAB", "KEYSTROKE_ALT_ENTER",
                                             "KEYSTROKE_ALT_F4"};
    // The value of each constant is its place in the list, so KEYSTROKE_ALT_ENTER is 2. Reordering
    // the names would change which switch a script reaches, and a longer list needs the upper
    // bound in set_keystroke_enabled raised.
    for (u32 i = 0; i < 4; ++i)
        register_script_enum(state, WINDOW_MODULE, keystrokes[i], f64(i));
}

} // namespace ironfern
