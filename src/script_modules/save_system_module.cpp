/*
 * Connects Lua to the save system, whose saves and loads are followed through tokens. auto_save
 * turns a Lua value into a header and payload, auto_load asks for stored bytes by name, and both
 * return a token holding the request's id. A script polls progress with that token until done is
 * set; a finished load is decoded there. It then passes the token to close.
 */
#include "script_modules/save_system_module.h"

#include "foundation/log.h"
#include "resource/array_output_stream.h"
#include "resource/save_system.h"
#include "script/script_registration.h"
#include "script/script_serializer.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

const char SAVEDATA_UNSUPPORTED_VERSION[] = "IRONFERN_UNSUPPORTED_VERSION";

namespace save_system_module {

const char *const MODULE = "SaveSystem";
const char *const CATEGORY = "Save";
const char *const TOKEN_METATABLE = "SaveToken";

SaveSystem &checked_save_system(lua_State *state)
{
    // Asked for on every call instead of being kept, so a save system that has gone since
    // registration gives a Lua error and not a stale pointer.
    SaveSystem *system = save_system();
    if (!system)
        luaL_error(state, "SaveSystem: the save system is gone");
    return *system;
}

void push_token(lua_State *state, u32 id)
{
    // The token holds the bare id and its metatable has no finaliser, so collecting a token does
    // not close its request.
    void *token = lua_newuserdata(state, 4);
    std::memcpy(token, &id, 4);
    lua_getfield(state, LUA_REGISTRYINDEX, TOKEN_METATABLE);
    lua_setmetatable(state, -2);
}

// The id in the token at argument 1; anything else than a token is a script error, not a read through a bad address.
u32 token_id(lua_State *state, const char *function)
{
    const void *token = module_userdata(state, 1, TOKEN_METATABLE, 4);
    if (!token)
        luaL_error(state, "SaveSystem.%s: expected a save token, got %s", function, lua_type_name(state, 1));
    u32 id;
    std::memcpy(&id, token, 4);
    return id;
}

int exists(lua_State *state)
{
    lua_pushboolean(state, save_system() != nullptr);
    return 1;
}

int close(lua_State *state)
{
    const u32 id = token_id(state, "close");
    checked_save_system(state).close(id);
    return 0;
}

int auto_save(lua_State *state)
{
    SaveSystem &system = checked_save_system(state);
    const char *name = lua_tostring(state, 1);
    Allocator &allocator = system.allocator();
    // Puts a copy of the value on top of the stack for the serialiser; the pop after it removes
    // that copy whether or not the writing worked.
    lua_pushvalue(state, 2);
    ArrayOutputStream *stream = allocator.make_new<ArrayOutputStream>(allocator);
    // Failures are noted here and raised only at the end: luaL_error does not return, so raising
    // it earlier would leave the stream undeleted.
    const char *error = nullptr;
    const bool written = write_script_value(state, *stream, &error);
    lua_pop(state, 1);
    const u32 size = stream->data_size();
    u8 *data = nullptr;
    // Keeps size plus header within 32 bits, so the sum passed to system.auto_save cannot wrap to
    // a small number.
    if (written && size <= 0xffffffffu - SCRIPT_DATA_HEADER_SIZE) {
        data = static_cast<u8 *>(allocator.allocate(u64(size) + SCRIPT_DATA_HEADER_SIZE, 4).pointer);
        if (data) {
            // The payload size leaves out the header itself; decode_loaded compares it with the
            // bytes that follow the header.
            const ScriptDataHeader header = {size, SCRIPT_DATA_TYPE_VALUE, SCRIPT_DATA_VERSION, 0};
            std::memcpy(data, &header, SCRIPT_DATA_HEADER_SIZE);
            stream->copy_data(data + SCRIPT_DATA_HEADER_SIZE);
        } else {
            error = "out of memory";
        }
    } else if (written) {
        error = "the value is too large";
    }
    allocator.make_delete(stream);
    // No data stands for all three failures: a value that cannot be written, one that is too
    // large, and a failed allocation.
    if (!data)
        return luaL_error(state, "SaveSystem.auto_save: %s", error);
    push_token(state, system.auto_save(name, data, size + SCRIPT_DATA_HEADER_SIZE));
    return 1;
}

int auto_load(lua_State *state)
{
    SaveSystem &system = checked_save_system(state);
    push_token(state, system.auto_load(lua_tostring(state, 1)));
    return 1;
}

// Checks and decodes the loaded bytes; pushes the value and answers null, or answers the error text.
const char *decode_loaded(lua_State *state, const LoadState &load)
{
    // Besides protecting the header copy, this keeps the later subtraction of the header size from
    // wrapping below zero.
    if (!load.data || load.size < SCRIPT_DATA_HEADER_SIZE)
        return SAVEDATA_BROKEN;
    ScriptDataHeader header;
    std::memcpy(&header, load.data, SCRIPT_DATA_HEADER_SIZE);
    // A newer format is refused before the type is looked at; an older one only logs a warning
    // further down and is still decoded.
    if (header.version > SCRIPT_DATA_VERSION)
        return SAVEDATA_UNSUPPORTED_VERSION;
    if (header.data_type != SCRIPT_DATA_TYPE_VALUE) {
        log_error(CATEGORY, format_message("Trying to load data of unknown type %u", header.data_type));
        return SAVEDATA_UNSUPPORTED_VERSION;
    }
    if (header.version < SCRIPT_DATA_VERSION)
        log_warning(CATEGORY, format_message("Loading saved data from an older format. (%d < %d)", i32(header.version),
                                             i32(SCRIPT_DATA_VERSION)));
    // The size field comes from the file: it must not reach past what was read.
    if (header.payload_size > load.size - SCRIPT_DATA_HEADER_SIZE) {
        log_error(CATEGORY, format_message("Saved data claims %u bytes but holds %u", header.payload_size,
                                           load.size - SCRIPT_DATA_HEADER_SIZE));
        return SAVEDATA_BROKEN;
    }
    // Decodes just the claimed payload, so bytes after it are ignored: 100 claimed out of 120 read
    // uses the first 100.
    if (!deserialize_script_payload(load.data + SCRIPT_DATA_HEADER_SIZE, header.payload_size, state))
        return SAVEDATA_BROKEN;
    return nullptr;
}

int progress(lua_State *state)
{
    const u32 id = token_id(state, "progress");
    TokenState *token = checked_save_system(state).find_state(id);
    // An id the save system does not know gives nil instead of a table, so scripts have to test
    // the result before reading its fields.
    if (!token) {
        lua_pushnil(state);
        return 1;
    }
    const char *error = token->error;
    lua_createtable(state, 0, 4);
    if (token->kind == TOKEN_KIND_LOAD && token->done && !error) {
        // The cast relies on the kind test above. The decoded value is not kept, so each poll of a
        // finished load decodes again and returns a fresh value. A decoding error goes into the
        // local variable only and leaves the token as it was.
        error = decode_loaded(state, *static_cast<LoadState *>(token));
        if (!error)
            lua_setfield(state, -2, "data");
    }
    lua_pushboolean(state, token->done != 0);
    lua_setfield(state, -2, "done");
    if (error) {
        lua_pushstring(state, error);
        lua_setfield(state, -2, "error");
    }
    lua_pushnumber(state, token->progress);
    lua_setfield(state, -2, "progress");
    return 1;
}

} // namespace save_system_module

void register_save_system_module(lua_State *state)
{
    register_script_function(state, save_system_module::MODULE, "exists", save_system_module::exists);
    // Without a save system at this point scripts get exists alone, so they should ask it before
    // calling the others.
    if (!save_system())
        return;
    // Tokens carry a metatable of their own so that no other userdata passes for one. It is no module: scripts
    // see no functions on a token.
    luaL_newmetatable(state, save_system_module::TOKEN_METATABLE);
    // Pops the metatable to leave the stack as it was; the registry keeps it under its name, where
    // push_token fetches it.
    lua_pop(state, 1);
    register_script_function(state, save_system_module::MODULE, "progress", save_system_module::progress);
    register_script_function(state, save_system_module::MODULE, "close", save_system_module::close);
    register_script_function(state, save_system_module::MODULE, "auto_save", save_system_module::auto_save);
    register_script_function(state, save_system_module::MODULE, "auto_load", save_system_module::auto_load);
}

} // namespace ironfern
