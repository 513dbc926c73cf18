/*
 * Builds a Lua state over its own heap, fills in its globals and carries the engine's calls into
 * scripts until the state is closed. The constructor fixes two registry references that bindings
 * use as constants and enters the state in a process-wide list of live states, from which the
 * destructor removes it before closing it. Script calls go through pcall_with_traceback and answer
 * with a LuaStack: what they produced, or the error, begins at base + 1 and stays there for the
 * caller to remove.
 */
#include "script/lua_environment.h"

#include "foundation/assert.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/low_address_page_allocator.h"
#include "foundation/memory.h"
#include "script/lua_resource_loader.h"
#include "script/script_call.h"
#include "script/script_fatal_error.h"

#include <atomic>
#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace lua_environment_detail {

void no_error_callback(LuaStack *, void *) {}

Allocator &backing_of(const LuaEnvironmentSettings &settings)
{
    return settings.backing ? *settings.backing : *default_allocator();
}

Allocator &heap_regions_of(const LuaEnvironmentSettings &settings)
{
    if (settings.heap_regions)
        return *settings.heap_regions;
    return *low_address_page_allocator();
}

// Lua calls this for an error that no protected call catches, and ends the process if it returns,
// so the message has to be reported here.
int lua_panic(lua_State *state)
{
    const char *message = "(no error value)";
    if (lua_gettop(state) > 0)
        message = lua_isstring(state, -1) ? lua_tostring(state, -1)
                                          : format_message("(error value of type %s)", luaL_typename(state, -1));
    script_fatal_error(format_message("Lua error outside a protected call: %s", message));
}

// Replaces the message on top with the error table of a failure found by the engine rather than raised by a
// script: no script frames to show.
void wrap_in_error_table(lua_State *state)
{
    // The insert puts the table under the message and each setfield pops its value, so one message
    // is replaced by one table and the stack height stays the same.
    lua_createtable(state, 0, 3);
    lua_insert(state, -2);
    lua_setfield(state, -2, "error");
    lua_pushliteral(state, "");
    lua_setfield(state, -2, "traceback");
    lua_pushliteral(state, "");
    lua_setfield(state, -2, "locals");
}

// (environment, full): the collection of collect_garbage_protected, run inside its protected call.
int run_collection(lua_State *state)
{
    LuaEnvironment &environment = *static_cast<LuaEnvironment *>(lua_touserdata(state, 1));
    if (lua_toboolean(state, 2))
        lua_gc(state, LUA_GCCOLLECT, 0);
    else
        environment.gc().step();
    return 0;
}

// print and its variants: the arguments through the global tostring, joined by tabs. Levels 0 to 2 go to the log
// as information, warning and error under "Lua"; level 3 (the command variants) to the console. Each _client
// variant behaves as its plain twin.
int lua_print(lua_State *state)
{
    const i32 level = i32(lua_tointeger(state, lua_upvalueindex(1)));
    const i32 count = lua_gettop(state);
    lua_pushliteral(state, "tostring");
    lua_rawget(state, LUA_GLOBALSINDEX);
    const i32 tostring = lua_gettop(state);
    // A Lua buffer, not engine scratch memory: tostring may raise an error, which unwinds past this function.
    luaL_Buffer buffer;
    luaL_buffinit(state, &buffer);
    for (i32 i = 1; i <= count; ++i) {
        if (i > 1)
            luaL_addchar(&buffer, '\t');
        // The buffer may keep pieces on the stack between rounds, so the function and the
        // arguments are reached by absolute index, not relative to the top.
        lua_pushvalue(state, tostring);
        lua_pushvalue(state, i);
        lua_call(state, 1, 1);
        if (!lua_isstring(state, -1))
            return luaL_error(state, "'tostring' must return a string to 'print'");
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    const char *line = lua_tostring(state, -1);
    switch (level) {
    case 0:
        log_info("Lua", line);
        break;
    case 1:
        log_warning("Lua", line);
        break;
    case 2:
        log_error("Lua", line);
        break;
    default:
        console_print(line, -1);
        break;
    }
    return 0;
}

// dofile(name): the "lua" resource called name; errors go on to the caller, results come back.
int lua_dofile(lua_State *state)
{
    LuaEnvironment &environment = *static_cast<LuaEnvironment *>(lua_touserdata(state, lua_upvalueindex(1)));
    const char *name = luaL_checkstring(state, 1);
    // Quiet, because the error is raised again below for the calling script to handle.
    LuaStack result = environment.do_file(name, true);
    if (result.error)
        return lua_error(state);
    return lua_gettop(state) - result.base;
}

struct PrintVariant {
    const char *name;
    i32 level;
    bool client;
};

const PrintVariant print_variants[] = {
    {"print", 0, false},
    {"print_client", 0, true},
    {"print_command", 3, false},
    {"print_command_client", 3, true},
    {"print_warning", 1, false},
    {"print_warning_client", 1, true},
    {"print_error", 2, false},
    {"print_error_client", 2, true},
};

// The main states of the environments alive now. Records from outside (script data compiled into a resource, a
// save) can name any state pointer; only these may be used. Slots are claimed and cleared atomically, so
// environments may come and go on several threads (tests do).
constexpr u32 MAX_LIVE_STATES = 64;
std::atomic<lua_State *> g_live_states[MAX_LIVE_STATES] = {};

} // namespace lua_environment_detail

bool LuaEnvironment::is_live_state(lua_State *state)
{
    // Free slots hold null, so without this test a null state would match one and count as live.
    if (!state)
        return false;
    for (const std::atomic<lua_State *> &live : lua_environment_detail::g_live_states)
        if (live.load() == state)
            return true;
    return false;
}

LuaEnvironment::LuaEnvironment(ResourceManager *resource_manager, const LuaEnvironmentSettings &settings)
    : m_allocator("LuaEnvironment", lua_environment_detail::backing_of(settings), 1),
      m_lua_allocator(lua_environment_detail::backing_of(settings), lua_environment_detail::heap_regions_of(settings),
                      settings.heap_first_region_size),
      m_resource_manager(resource_manager), m_text_chunks_only(settings.text_chunks_only),
      m_error_callback(&lua_environment_detail::no_error_callback), m_temporaries(m_allocator)
{
    m_state = lua_newstate(&lua_allocate, &m_lua_allocator);
    if (!m_state)
        script_fatal_error(format_message("The Lua state could not be created: no memory for it in \"%s\" (heap "
                                          "\"lua_heap\", %llu bytes in use)",
                                          m_lua_allocator.name(),
                                          (unsigned long long)m_lua_allocator.bytes_in_use()));
    m_gc.state = m_state;

    // A small multiplier keeps each incremental step short, so GcBudget::step can look at the
    // clock between them; the pause of 200 lets memory in use double before an automatic cycle
    // begins.
    lua_gc(m_state, LUA_GCSETSTEPMUL, 20);
    lua_gc(m_state, LUA_GCSETPAUSE, 200);
    lua_atpanic(m_state, &lua_environment_detail::lua_panic);
    bind_temp_value_ring(m_state, &m_temporaries);

    m_lua_allocator.set_environment(this);
    lua_pushlightuserdata(m_state, this);
    // luaL_ref numbers a fresh registry's entries 1, 2 and so on, so another luaL_ref before these
    // two would shift both constants.
    const i32 environment_ref = luaL_ref(m_state, LUA_REGISTRYINDEX);
    // The first table is the cache, the second its metatable: weak values let a cached userdata be
    // collected once nothing else refers to it.
    lua_newtable(m_state);
    lua_newtable(m_state);
    lua_pushliteral(m_state, "v");
    lua_setfield(m_state, -2, "__mode");
    lua_setmetatable(m_state, -2);
    const i32 cache_ref = luaL_ref(m_state, LUA_REGISTRYINDEX);
    // Bindings read these two as constants.
    IRONFERN_ASSERT(environment_ref == ENVIRONMENT_REGISTRY_REF, "Lua", "the environment must be registry reference 1");
    IRONFERN_ASSERT(cache_ref == USERDATA_CACHE_REGISTRY_REF, "Lua", "the userdata cache must be registry reference 2");
    lua_pushcclosure(m_state, &script_error_handler, 0);
    m_error_handler_ref = luaL_ref(m_state, LUA_REGISTRYINDEX);

    open_base_functions();
    install_resource_loader(*this);
    bool listed = false;
    for (std::atomic<lua_State *> &slot : lua_environment_detail::g_live_states) {
        // Reset for each slot, since a failed exchange overwrites it with the pointer found there.
        lua_State *empty = nullptr;
        if (slot.compare_exchange_strong(empty, m_state)) {
            listed = true;
            break;
        }
    }
    if (!listed)
        log_error("Lua", format_message("More than %u Lua environments at once: script data of this one keeps no "
                                        "function, table or userdata",
                                        lua_environment_detail::MAX_LIVE_STATES));
}

// The order matters. The state leaves the live list before it closes, so is_live_state no longer
// accepts it by then. lua_close runs the remaining finalisers, which may call from_state, so the
// allocator forgets the environment only afterwards.
LuaEnvironment::~LuaEnvironment()
{
    m_temporaries.release_temp_overflow_blocks();
    if (m_state) {
        for (std::atomic<lua_State *> &slot : lua_environment_detail::g_live_states) {
            lua_State *mine = m_state;
            slot.compare_exchange_strong(mine, nullptr);
        }
        bind_temp_value_ring(m_state, nullptr);
        lua_close(m_state);
        m_lua_allocator.set_environment(nullptr);
        // The heap goes next and takes any block with it; a block left here is a leak of the Lua library.
        if (m_lua_allocator.live_blocks() != 0)
            log_error("Lua", format_message("The closed Lua state left %llu blocks (%llu bytes) in \"lua\"",
                                            (unsigned long long)m_lua_allocator.live_blocks(),
                                            (unsigned long long)m_lua_allocator.bytes_in_use()));
    }
    m_state = nullptr;
    m_gc.state = nullptr;
}

LuaEnvironment *LuaEnvironment::from_state(lua_State *state)
{
    // An environment's state allocates through its LuaAllocator, which knows the environment: no registry lookup.
    void *memory = nullptr;
    // The cast depends on this comparison: a state with another allocation function has other user
    // data. Coroutines share allocator and registry with their main state, so both routes work for
    // them.
    if (lua_getallocf(state, &memory) == &lua_allocate)
        if (LuaEnvironment *environment = static_cast<LuaAllocator *>(memory)->environment())
            return environment;
    lua_rawgeti(state, LUA_REGISTRYINDEX, ENVIRONMENT_REGISTRY_REF);
    LuaEnvironment *environment = static_cast<LuaEnvironment *>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return environment;
}

void LuaEnvironment::open_base_functions()
{
    lua_State *state = m_state;
    luaL_openlibs(state);
    // bit and jit are among the libraries luaL_openlibs opens in LuaJIT; ffi is opened here and also stays in
    // package.preload, which hands require the same table.
    luaopen_bit(state);
    luaopen_jit(state);
    luaopen_ffi(state);
    // Drops what the luaopen calls left. It empties the whole stack, which suits a call from the
    // constructor, before anything is kept there.
    lua_settop(state, 0);

    lua_pushlightuserdata(state, this);
    lua_pushcclosure(state, &lua_environment_detail::lua_dofile, 1);
    // Has to follow luaL_openlibs, which defines a dofile of its own, as it does the loadfile and
    // load cleared below.
    lua_setfield(state, LUA_GLOBALSINDEX, "dofile");

    for (const lua_environment_detail::PrintVariant &variant : lua_environment_detail::print_variants) {
        // The level goes first because lua_print reads it from upvalue 1.
        lua_pushinteger(state, variant.level);
        lua_pushboolean(state, variant.client);
        lua_pushcclosure(state, &lua_environment_detail::lua_print, 2);
        lua_setfield(state, LUA_GLOBALSINDEX, variant.name);
    }

    lua_pushnil(state);
    lua_setfield(state, LUA_GLOBALSINDEX, "loadfile");
    lua_pushnil(state);
    lua_setfield(state, LUA_GLOBALSINDEX, "load");
}

void LuaEnvironment::set_error_callback(ScriptErrorCallback callback, void *user_data)
{
    m_error_callback = callback ? callback : &lua_environment_detail::no_error_callback;
    m_error_callback_data = user_data;
}

void LuaEnvironment::report_error(LuaStack &result)
{
    m_error_callback(&result, m_error_callback_data);
}

void LuaEnvironment::set_global_number(const char *name, f32 value)
{
    lua_pushstring(m_state, name);
    lua_pushnumber(m_state, value);
    lua_rawset(m_state, LUA_GLOBALSINDEX);
}

void LuaEnvironment::set_global_bool(const char *name, bool value)
{
    lua_pushstring(m_state, name);
    lua_pushboolean(m_state, value);
    lua_rawset(m_state, LUA_GLOBALSINDEX);
}

void LuaEnvironment::release_reference(i32 reference)
{
    // Skips LUA_NOREF (-2), LUA_REFNIL (-1) and 0, where the library keeps its list of free
    // references. A later luaL_ref can hand out a released number again, so its holder must forget
    // it.
    if (reference > 0)
        luaL_unref(m_state, LUA_REGISTRYINDEX, reference);
}

void LuaEnvironment::collect_garbage()
{
    // Unprotected: a finaliser's error that leaves the collector goes to an outer protected call,
    // or to lua_panic if there is none.
    lua_gc(m_state, LUA_GCCOLLECT, 0);
}

LuaStack LuaEnvironment::collect_garbage_protected(bool full, const char *where, bool quiet)
{
    lua_pushcfunction(m_state, &lua_environment_detail::run_collection);
    lua_pushlightuserdata(m_state, this);
    lua_pushboolean(m_state, full);
    LuaStack result;
    // Quiet whatever the caller asked, because the text is rewritten below before it is reported.
    // With no results requested, success leaves nothing above base.
    pcall_with_traceback(*this, result, m_state, true, 2, 0);
    if (!result.error)
        return result;
    // Only finalisers run script code inside the collector, so the error is theirs: it says so, and where.
    const i32 error = result.base + 1;
    // An error that is not yet a table is copied to the top, wrapped there and moved back to its
    // slot, so the field accesses below can count on a table.
    if (!lua_istable(m_state, error)) {
        if (lua_isstring(m_state, error))
            lua_pushvalue(m_state, error);
        else
            lua_pushliteral(m_state, "(no error message)");
        lua_environment_detail::wrap_in_error_table(m_state);
        lua_replace(m_state, error);
    }
    lua_getfield(m_state, error, "error");
    const char *text = lua_isstring(m_state, -1) ? lua_tostring(m_state, -1) : luaL_typename(m_state, -1);
    // text may point into the string still on the stack, so the pop waits until the new message is
    // stored. An error "boom" with where "unload" becomes "Error in a script finaliser during
    // unload: boom".
    lua_pushfstring(m_state, "Error in a script finaliser during %s: %s", where, text);
    lua_setfield(m_state, error, "error");
    lua_pop(m_state, 1);
    if (!quiet)
        report_error(result);
    return result;
}

i32 LuaEnvironment::load_chunk(const char *bytes, u64 size, const char *chunk_name)
{
    // Mode "t" accepts source text only, while null accepts bytecode too. Zero means the compiled
    // function was pushed, anything else that an error message was.
    return luaL_loadbufferx(m_state, bytes, size_t(size), chunk_name, m_text_chunks_only ? "t" : nullptr);
}

LuaStack LuaEnvironment::run_string(const char *text, bool quiet)
{
    const i32 base = lua_gettop(m_state);
    LuaStack result{m_state, base, 0};
    if (load_chunk(text, std::strlen(text), text) != 0) {
        result.error = 1;
        if (!quiet)
            report_error(result);
    }
    return result;
}

LuaStack LuaEnvironment::do_file(const char *name, bool quiet)
{
    LuaChunk chunk;
    if (!find_lua_chunk(m_resource_manager, IdString64(name).id, chunk)) {
        lua_pushfstring(m_state, "Resource not found: `%s.lua`", name);
        // The message just pushed is the single value above base, which is where callers look for
        // an error.
        LuaStack result{m_state, lua_gettop(m_state) - 1, 1};
        if (!quiet)
            report_error(result);
        return result;
    }
    // The @ marks a file name, so an error in chunk a/b reads "a/b.lua:3:" instead of quoting
    // source. The string stays on the stack while chunk_name is in use, then is removed from under
    // the function or message.
    lua_pushfstring(m_state, "@%s.lua", name);
    const char *chunk_name = lua_tostring(m_state, -1);
    const i32 status = load_chunk(chunk.bytes, chunk.size, chunk_name);
    lua_remove(m_state, -2);
    if (status != 0)
        return LuaStack{m_state, lua_gettop(m_state) - 1, 1};
    lua_pushstring(m_state, name);
    LuaStack result;
    pcall_with_traceback(*this, result, m_state, quiet, 1, LUA_MULTRET);
    return result;
}

LuaStack LuaEnvironment::call_global(const char *name, bool quiet, LuaStack arguments)
{
    if (!arguments.state)
        arguments = LuaStack{m_state, lua_gettop(m_state), 0};
    lua_State *state = arguments.state;
    lua_pushstring(state, name);
    lua_rawget(state, LUA_GLOBALSINDEX);
    if (!is_callable(state, -1)) {
        // Lua's own "attempt to call a nil value" would not say which function the engine looked for.
        if (lua_isnil(state, -1))
            lua_pushfstring(state, "Function not found: `%s`", name);
        else
            lua_pushfstring(state, "`%s` is a %s, not a function", name, luaL_typename(state, -1));
        lua_environment_detail::wrap_in_error_table(state);
        // The error takes the lowest slot above base, and the settop drops any other arguments and
        // the value found, so base + 1 holds the error.
        lua_replace(state, arguments.base + 1);
        lua_settop(state, arguments.base + 1);
        LuaStack result{state, arguments.base, 1};
        if (!quiet)
            report_error(result);
        return result;
    }
    // Moves the function under its arguments, as a Lua call needs. With base 4 and arguments at 5
    // and 6, the function goes from 7 to 5, the top stays 7, and nargs is 7 - 5 = 2.
    lua_insert(state, arguments.base + 1);
    const i32 nargs = lua_gettop(state) - (arguments.base + 1);
    LuaStack result;
    pcall_with_traceback(*this, result, state, quiet, nargs, LUA_MULTRET);
    return result;
}

LuaStack LuaEnvironment::push_global(const char *name)
{
    lua_pushstring(m_state, name);
    lua_rawget(m_state, LUA_GLOBALSINDEX);
    // A missing global is no error: nil is then the value at base + 1.
    return LuaStack{m_state, lua_gettop(m_state) - 1, 0};
}

bool is_callable(lua_State *state, i32 index)
{
    if (lua_isfunction(state, index))
        return true;
    // Pushes the field only when it finds one, so with the pop below the stack is left as it was
    // in both cases. The type of __call is not checked.
    if (!luaL_getmetafield(state, index, "__call"))
        return false;
    lua_pop(state, 1);
    return true;
}

} // namespace ironfern
