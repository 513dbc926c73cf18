// The "SaveSystem" script module: asynchronous save and load of one Lua value per save name over the engine's save
// system. auto_save serializes the value at once (main thread) and hands the bytes to the save system, which owns
// them from then on; auto_load queues a read. Both answer a token (a 4-byte full userdata holding the request's id)
// that scripts poll with progress and forget with close. Loaded data is checked and decoded at every progress call
// once done: a newer version or another data type reports "IRONFERN_UNSUPPORTED_VERSION", data that does not
// decode (or is shorter than its header says) "IRONFERN_SAVEDATA_BROKEN". Main thread only. Script mistakes (a
// token that is not one, a value that cannot be serialized) raise Lua errors.
#pragma once

struct lua_State;

namespace ironfern {

// The error texts of loaded data, as scripts compare them.
extern const char SAVEDATA_UNSUPPORTED_VERSION[];

// Registers "exists" always, and "progress", "close", "auto_save" and "auto_load" when a save system exists.
void register_save_system_module(lua_State *state);

} // namespace ironfern
