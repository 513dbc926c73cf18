// The engine's global tostring, which replaces the script language's own: numbers with 17 significant digits, math
// temporaries and boxes with their components, ids with their hexadecimal form, units and entities with their
// identity and whether they still exist, anything else by its type name. A table's __tostring runs in a protected
// call that never reaches the error callback; its failure becomes the text. Main thread only; tostring itself never
// raises except when Lua runs out of memory.
#pragma once

struct lua_State;

namespace ironfern {

// Sets the Lua global "tostring" to the engine's function (also what the locals dump of a failed call uses).
void register_script_value_printing(lua_State *state);

} // namespace ironfern
