// Window.rect and Window.has_focus on a window of SDL's dummy video driver, called from a LuaJIT loop, against an
// empty lua_CFunction and against lua_CFunctions that make only the SDL calls behind each (support/
// script_binding_bench.h): SDL_GetWindowPosition with SDL_GetWindowSize for rect, SDL_GetWindowFlags for has_focus
// (which the backend answers from its own focus record, so that is its ceiling). Goal: each binding within 1.5x of
// its bare call (empty call plus the SDL calls).
#include "foundation/memory.h"
#include "platform/window/sdl_window_backend.h"
#include "support/script_binding_bench.h"

#include <SDL.h>
#include <lua.hpp>

namespace {

ironfern::WindowBackend *g_backend = nullptr;

SDL_Window *bench_window()
{
    // The first window SDL made: the one the setup opens.
    for (Uint32 id = 1; id < 16; ++id)
        if (SDL_Window *window = SDL_GetWindowFromID(id))
            return window;
    return nullptr;
}

int sdl_rect_calls(lua_State *state)
{
    int x = 0, y = 0, w = 0, h = 0;
    SDL_Window *window = static_cast<SDL_Window *>(lua_touserdata(state, lua_upvalueindex(1)));
    SDL_GetWindowPosition(window, &x, &y);
    SDL_GetWindowSize(window, &w, &h);
    return 0;
}

int sdl_flags_call(lua_State *state)
{
    SDL_Window *window = static_cast<SDL_Window *>(lua_touserdata(state, lua_upvalueindex(1)));
    lua_pushboolean(state, (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0);
    return 1;
}

int open_bench_window(lua_State *state)
{
    lua_getglobal(state, "ironfern");
    lua_getfield(state, -1, "Window");
    lua_getfield(state, -1, "open");
    lua_createtable(state, 0, 2);
    lua_pushnumber(state, 320);
    lua_setfield(state, -2, "width");
    lua_pushnumber(state, 200);
    lua_setfield(state, -2, "height");
    lua_call(state, 1, 1);
    lua_setglobal(state, "window");
    lua_pop(state, 2);
    return 0;
}

void hook(lua_State *state)
{
    if (!state) {
        ironfern::set_window_backend(nullptr);
        ironfern::default_allocator()->make_delete(g_backend);
        return;
    }
    g_backend = ironfern::create_sdl_window_backend(*ironfern::default_allocator(), "dummy");
    ironfern::set_window_backend(g_backend);
    open_bench_window(state);
    SDL_Window *window = bench_window();
    lua_pushlightuserdata(state, window);
    lua_pushcclosure(state, sdl_rect_calls, 1);
    lua_setglobal(state, "sdl_rect_calls");
    lua_pushlightuserdata(state, window);
    lua_pushcclosure(state, sdl_flags_call, 1);
    lua_setglobal(state, "sdl_flags_call");
}

} // namespace

int main(int argc, char **argv)
{
    const char *setup = R"(
        local Window = ironfern.Window
        if not window then
            print('bench: no window could be opened; the calls answer nothing')
        end
        local empty, rect, has_focus, sdl_rect_calls, sdl_flags_call =
            empty, Window.rect, Window.has_focus, sdl_rect_calls, sdl_flags_call
        batches = {
            empty = function() for i = 1, 1000 do empty(window) end end,
            rect = function() for i = 1, 1000 do rect(window) end end,
            sdl_rect = function() for i = 1, 1000 do sdl_rect_calls(window) end end,
            has_focus = function() for i = 1, 1000 do has_focus(window) end end,
            sdl_flags = function() for i = 1, 1000 do sdl_flags_call(window) end end,
        })";
    return bench_support::run_script_binding_bench(argc, argv, {}, setup,
                                                   {{"lua/Window.rect", "rect", false},
                                                    {"lua/empty + SDL position and size", "sdl_rect", false},
                                                    {"lua/Window.has_focus", "has_focus", false},
                                                    {"lua/empty + SDL_GetWindowFlags", "sdl_flags", false}},
                                                   hook);
}
