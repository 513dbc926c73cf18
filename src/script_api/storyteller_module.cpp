/*
 * Turns script calls into calls on a world's storyteller. A binding first resolves argument 1 to a
 * live storyteller and goes no further without one. play_level_story then finds the level among
 * the worlds of that storyteller, looks the story up in it and answers an id; the other bindings
 * take that id as argument 2. A number that cannot be an id is replaced by STORY_ID_LIMIT, which
 * no story has. Nothing is kept here between calls.
 */
#include "script_api/storyteller_module.h"

#include "foundation/log.h"
#include "plugin/application_c_api.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world.h"

#include <lua.hpp>

#include <cmath>

namespace ironfern {
namespace storyteller_module {

// The cast holds only while each object cached under STORYTELLER_MODULE is a Storyteller.
Storyteller *storyteller_argument(lua_State *state, const char *function)
{
    return static_cast<Storyteller *>(cached_object_argument(state, 1, STORYTELLER_MODULE, function));
}

// Ids cross as integers; any other value names no story (ids stop below 2^24).
u32 id_argument(lua_State *state, i32 index)
{
    const lua_Number n = lua_tonumber(state, index);
    // The range test must come before the conversion, because converting NaN, a negative or an
    // oversized number to u32 is undefined. 7 passes as 7; 7.5 and -1 both become STORY_ID_LIMIT.
    return n >= 0 && n < lua_Number(STORY_ID_LIMIT) && n == std::floor(n) ? u32(n) : STORY_ID_LIMIT;
}

// The level at index when it is one of the levels (nested ones included) of a world playing on this storyteller;
// a script can hand over any value, and only such a level is read.
Level *level_argument(lua_State *state, i32 index, const Storyteller *storyteller)
{
    // The type test keeps out full userdata, for which lua_touserdata would give a pointer too.
    const void *value = lua_type(state, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, index) : nullptr;
    if (!value)
        return nullptr;
    for (u32 w = 0; w < application_c_api_num_worlds(); ++w) {
        World *world = application_c_api_world(w);
        // A world on another storyteller is skipped, so a live level of that world is refused as
        // well.
        if (!world || world->storyteller() != storyteller)
            continue;
        if (Level *level = world->find_level(value))
            return level;
    }
    return nullptr;
}

int play_level_story(lua_State *state)
{
    const char *function = "Storyteller.play_level_story";
    Storyteller *storyteller = storyteller_argument(state, function);
    if (!storyteller)
        return 0;
    Level *level = level_argument(state, 2, storyteller);
    if (!level) {
        log_warning("Lua", format_message("%s: argument 2 is a %s, not a level of this storyteller's world; nothing "
                                          "played",
                                          function, lua_type_name(state, 2)));
        lua_pushnil(state);
        return 1;
    }
    // A name the level does not hold gives a null story, which takes the same path as a refused
    // play: nil, and no warning from here.
    const u8 *story = level->find_story(LuaStack{state, 0, 0}.read_id_string32(3));
    const i32 id = story ? level->play_story(storyteller, story) : -1;
    // 0 counts as an id, so the test is for negative values only.
    if (id < 0)
        lua_pushnil(state);
    else
        lua_pushinteger(state, id);
    return 1;
}

int stop(lua_State *state)
{
    if (Storyteller *storyteller = storyteller_argument(state, "Storyteller.stop"))
        storyteller->stop(id_argument(state, 2));
    return 0;
}

int is_playing(lua_State *state)
{
    Storyteller *storyteller = storyteller_argument(state, "Storyteller.is_playing");
    if (!storyteller)
        return 0;
    lua_pushboolean(state, storyteller->is_playing(id_argument(state, 2)));
    return 1;
}

// The member function is a template argument, so the four getters below share one argument check
// and differ only in the value they read and the name they warn with.
template <f32 (Storyteller::*GET)(u32) const> int getter(lua_State *state, const char *function)
{
    Storyteller *storyteller = storyteller_argument(state, function);
    if (!storyteller)
        return 0;
    lua_pushnumber(state, (storyteller->*GET)(id_argument(state, 2)));
    return 1;
}

int time(lua_State *state) { return getter<&Storyteller::time>(state, "Storyteller.time"); }
int start_time(lua_State *state) { return getter<&Storyteller::start_time>(state, "Storyteller.start_time"); }
int end_time(lua_State *state) { return getter<&Storyteller::end_time>(state, "Storyteller.end_time"); }
int length(lua_State *state) { return getter<&Storyteller::length>(state, "Storyteller.length"); }

int set_time(lua_State *state)
{
    if (Storyteller *storyteller = storyteller_argument(state, "Storyteller.set_time"))
        storyteller->set_time(id_argument(state, 2), f32(lua_tonumber(state, 3)));
    return 0;
}

int set_speed(lua_State *state)
{
    if (Storyteller *storyteller = storyteller_argument(state, "Storyteller.set_speed"))
        storyteller->set_speed(id_argument(state, 2), f32(lua_tonumber(state, 3)));
    return 0;
}

int set_loop_mode(lua_State *state)
{
    // Scripts pass one of the NONE, LOOP and PING_PONG values registered below; the number is
    // handed on as it is.
    if (Storyteller *storyteller = storyteller_argument(state, "Storyteller.set_loop_mode"))
        storyteller->set_loop_mode(id_argument(state, 2), u32(lua_tointeger(state, 3)));
    return 0;
}

// Arguments 3 and 4 are handed on in the order given and are not compared or swapped here.
int set_loop_range(lua_State *state)
{
    if (Storyteller *storyteller = storyteller_argument(state, "Storyteller.set_loop_range"))
        storyteller->set_loop_range(id_argument(state, 2), f32(lua_tonumber(state, 3)), f32(lua_tonumber(state, 4)));
    return 0;
}

} // namespace storyteller_module

void register_storyteller_module(lua_State *state)
{
    namespace sm = storyteller_module;
    static const ScriptFunctionEntry functions[] = {
        {"play_level_story", sm::play_level_story},
        {"stop", sm::stop},
        {"is_playing", sm::is_playing},
        {"time", sm::time},
        {"start_time", sm::start_time},
        {"end_time", sm::end_time},
        {"set_time", sm::set_time},
        {"set_speed", sm::set_speed},
        {"length", sm::length},
        {"set_loop_mode", sm::set_loop_mode},
        {"set_loop_range", sm::set_loop_range},
    };
    register_script_functions(state, STORYTELLER_MODULE, functions);
    // These are the engine's own constants, so the values a script gives to set_loop_mode keep
    // matching them if they are renumbered.
    register_script_enum(state, STORYTELLER_MODULE, "NONE", STORY_LOOP_NONE);
    register_script_enum(state, STORYTELLER_MODULE, "LOOP", STORY_LOOP);
    register_script_enum(state, STORYTELLER_MODULE, "PING_PONG", STORY_PING_PONG);
}

} // namespace ironfern
