/*
 * Binds the id modules to Lua with C functions that keep no state between calls. Ids are read from
 * the Lua stack through the LuaStack view made by arguments. The 64-bit and 32-bit halves mirror
 * each other, so a change to one usually belongs in its twin as well. A box is created by its
 * __call handler, and store and unbox reach its payload through id64_box or id32_box, which check
 * the userdata first. The two debug text builders sit outside the module namespace so that other
 * code can share them.
 */
#include "script_modules/id_string_module.h"

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstdio>
#include <cstdlib>
#include <lua.hpp>

namespace ironfern {

namespace id_string_module {

// The same constant names the module at registration, the metatable given to new boxes and the
// type that id64_box checks for, so the three uses cannot drift apart.
const char *const ID64_BOX = "IdString64Box";
const char *const ID32_BOX = "IdString32Box";

LuaStack arguments(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// The text read as the C library's "%llx" does (white space, an optional sign and "0x" prefix, digits up to the
// first non-digit; too many digits saturate). False when the text holds no digit to read.
bool parse_hex(lua_State *state, u64 &out_value)
{
    // lua_tostring also accepts a number and gives its decimal text, so from_hex(10) parses "10"
    // and yields 16. Other types give null.
    const char *text = lua_tostring(state, 1);
    if (!text)
        return false;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 16);
    // strtoull returns 0 for "0" as well as for "xyz"; only the end pointer tells a parsed zero
    // from text without digits.
    if (end == text)
        return false;
    out_value = value;
    return true;
}

// Pushes the debug text built by append (on scratch memory).
template <class Id> int push_debug_text(lua_State *state, void (*append)(Array<char> &, Id), Id id)
{
    TempAllocator scratch;
    Array<char> text(scratch);
    append(text, id);
    // Lua copies the bytes, so the text may sit on scratch memory that is released on return, and
    // the explicit length makes a terminator unnecessary.
    lua_pushlstring(state, text.data(), text.size());
    return 1;
}

// --- IdString64 ------------------------------------------------------------------------------------------------

int id64_call(lua_State *state)
{
    LuaStack stack = arguments(state);
    // Reached through __call, so index 1 holds the called table and the value to convert is at
    // index 2.
    stack.push_id64(stack.read_id_string64(2));
    return 1;
}

int id64_to_string(lua_State *state)
{
    return push_debug_text<u64>(state, append_id_string64_debug_text, arguments(state).read_id_string64(1));
}

// Compares ids and not script values, so a name equals an id temporary made from it. Two arguments
// that are neither both read as 0 and are equal too.
int id64_equal(lua_State *state)
{
    LuaStack stack = arguments(state);
    lua_pushboolean(state, stack.read_id_string64(1) == stack.read_id_string64(2));
    return 1;
}

int id64_to_hex(lua_State *state)
{
    // Sixteen digits and the terminator. Zero padding keeps the width fixed: id 255 prints as
    // "00000000000000ff".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(arguments(state).read_id_string64(1)));
    lua_pushstring(state, text);
    return 1;
}

// Reverses to_hex. The parsed number becomes the id itself and is not hashed, so "ff" gives id
// 255.
int id64_from_hex(lua_State *state)
{
    u64 value;
    if (!parse_hex(state, value)) {
        lua_pushnil(state);
        return 1;
    }
    arguments(state).push_id64(value);
    return 1;
}

u64 *id64_box(lua_State *state)
{
    void *box = module_userdata(state, 1, ID64_BOX, sizeof(u64));
    // luaL_error does not return, so the cast below only sees a checked block.
    if (!box)
        luaL_error(state, "bad argument #1 to 'IdString64Box' (IdString64Box expected, got %s)",
                   lua_type_name(state, 1));
    return static_cast<u64 *>(box);
}

int id64_box_call(lua_State *state)
{
    // Read before the userdata is pushed: if the argument is missing, the new box would itself
    // land at index 2.
    u64 id = arguments(state).read_id_string64(2);
    u64 *box = static_cast<u64 *>(lua_newuserdata(state, sizeof(u64)));
    *box = id;
    luaL_getmetatable(state, ID64_BOX);
    // Pops the metatable and leaves the box on top as the result.
    lua_setmetatable(state, -2);
    return 1;
}

// Overwrites the id in place, so other script variables that refer to the same box see the new
// value.
int id64_box_store(lua_State *state)
{
    *id64_box(state) = arguments(state).read_id_string64(2);
    return 0;
}

int id64_box_unbox(lua_State *state)
{
    arguments(state).push_id64(*id64_box(state));
    return 1;
}

// --- IdString32 ------------------------------------------------------------------------------------------------

int id32_call(lua_State *state)
{
    LuaStack stack = arguments(state);
    stack.push_id32(stack.read_id_string32(2));
    return 1;
}

int id32_to_string(lua_State *state)
{
    return push_debug_text<u32>(state, append_id_string32_debug_text, arguments(state).read_id_string32(1));
}

int id32_equal(lua_State *state)
{
    LuaStack stack = arguments(state);
    lua_pushboolean(state, stack.read_id_string32(1) == stack.read_id_string32(2));
    return 1;
}

int id32_to_hex(lua_State *state)
{
    // Eight digits and the terminator.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(arguments(state).read_id_string32(1)));
    lua_pushstring(state, text);
    return 1;
}

// Parsed in 64 bits and then cut to the low half: "100000001" gives id 1, and a text too long for
// 64 bits saturates and gives 0xffffffff.
int id32_from_hex(lua_State *state)
{
    u64 value;
    if (!parse_hex(state, value)) {
        lua_pushnil(state);
        return 1;
    }
    // "%x" converts through the C library's unsigned long and keeps its low 32 bits.
    arguments(state).push_id32(u32(value));
    return 1;
}

// The size checked here must stay equal to the one id32_box_call allocates.
u32 *id32_box(lua_State *state)
{
    void *box = module_userdata(state, 1, ID32_BOX, sizeof(u32));
    if (!box)
        luaL_error(state, "bad argument #1 to 'IdString32Box' (IdString32Box expected, got %s)",
                   lua_type_name(state, 1));
    return static_cast<u32 *>(box);
}

int id32_box_call(lua_State *state)
{
    u32 id = arguments(state).read_id_string32(2);
    u32 *box = static_cast<u32 *>(lua_newuserdata(state, sizeof(u32)));
    *box = id;
    luaL_getmetatable(state, ID32_BOX);
    lua_setmetatable(state, -2);
    return 1;
}

int id32_box_store(lua_State *state)
{
    *id32_box(state) = arguments(state).read_id_string32(2);
    return 0;
}

int id32_box_unbox(lua_State *state)
{
    arguments(state).push_id32(*id32_box(state));
    return 1;
}

} // namespace id_string_module

void append_id_string64_debug_text(Array<char> &out, u64 id)
{
    // The cast makes the argument match %llx whichever 64-bit type u64 is.
    out.append_format("[IdString64 \"%s\" 0x%016llx]", format_id64(IdString64::from_id(id)), (unsigned long long)id);
}

void append_id_string32_debug_text(Array<char> &out, u32 id)
{
    out.append_format("[IdString32 \"%s\" 0x%08x]", format_id32(IdString32::from_id(id)), unsigned(id));
}

// The __call handlers are metamethods and find their argument at index 2; the plain functions
// start at index 1.
void register_id_string_modules(lua_State *state)
{
    namespace m = id_string_module;
    register_script_metamethod(state, "IdString64", "__call", m::id64_call);
    register_script_plain_function(state, "IdString64", "to_string", m::id64_to_string);
    register_script_plain_function(state, "IdString64", "equal", m::id64_equal);
    register_script_plain_function(state, "IdString64", "to_hex", m::id64_to_hex);
    register_script_plain_function(state, "IdString64", "from_hex", m::id64_from_hex);

    register_script_metamethod(state, m::ID64_BOX, "__call", m::id64_box_call);
    register_script_plain_function(state, m::ID64_BOX, "store", m::id64_box_store);
    register_script_plain_function(state, m::ID64_BOX, "unbox", m::id64_box_unbox);

    register_script_metamethod(state, "IdString32", "__call", m::id32_call);
    register_script_plain_function(state, "IdString32", "to_string", m::id32_to_string);
    register_script_plain_function(state, "IdString32", "equal", m::id32_equal);
    register_script_plain_function(state, "IdString32", "to_hex", m::id32_to_hex);
    register_script_plain_function(state, "IdString32", "from_hex", m::id32_from_hex);

    register_script_metamethod(state, m::ID32_BOX, "__call", m::id32_box_call);
    register_script_plain_function(state, m::ID32_BOX, "store", m::id32_box_store);
    register_script_plain_function(state, m::ID32_BOX, "unbox", m::id32_box_unbox);
}

} // namespace ironfern
