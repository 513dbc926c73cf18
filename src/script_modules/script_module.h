// The Script module: scripts inspect and tune their own run-time. Type names of values, the call stack, the
// collector's time budget (GcBudget), compiling "lua" resources without running them, byte serialization of script
// values, the script index offset and the bookkeeping of the temporaries ring. Functions reach the LuaEnvironment
// through registry reference 1; on a state without one they answer nil / nothing. Main thread only.
// Failure: load answers nil and the message; deserialize answers nil for bytes it cannot read (logged under
// "VALUE_SERIALIZER"); serialize of an unwritable value and set_temp_byte_count of a count above the bytes in use
// raise Lua errors.
#pragma once

struct lua_State;

namespace ironfern {

// The constants, then temp_count to set_temp_byte_count, serialize to index_offset, type_name to exists.
void register_script_module(lua_State *state);

} // namespace ironfern
