// Settings as plain Lua values: the compiled read-only settings (ConstConfigValue) and the dynamic ConfigValue tree
// (the user settings) pushed as new tables, and a Lua value turned into a ConfigValue. Nothing here keeps a
// reference: pushed tables are copies, and the converted tree lives on the destination's allocator.
// Main thread only. A Lua table nested deeper than CONFIG_MAX_DEPTH (a table that contains itself among them)
// cannot become a ConfigValue: the conversion answers false and the destination keeps its old value.
//   config_value_from_script(LuaStack{L, 0, 0}, 2, user_settings.member(key));  // Application.set_user_setting
#pragma once

#include "foundation/const_config_value.h"

struct lua_State;

namespace ironfern {

class ConfigValue;
struct LuaStack;

// Pushes nil, a boolean, a number (integers through f32, so beyond 2^24 they round), a string or a new table.
void push_const_config_value(lua_State *state, ConstConfigValue value);
// Pushes nil, a boolean, a number, a string or a new table (arrays from 1, objects by member name).
void push_config_value(const LuaStack &stack, const ConfigValue &value);
// Replaces out_destination by argument i of the window: booleans, numbers and strings as such; a table whose first
// key (in traversal order) is a string as an object, any other table as an array (key k is element k - 1; keys
// that are not positive integers are skipped; in an object, number keys become their text and other keys are
// skipped); Vector2/3/4 temporaries as objects {x, y, z, w}; nil as nil. Any other value leaves the destination
// unchanged. False, destination unchanged, for a table nested too deeply.
bool config_value_from_script(const LuaStack &stack, i32 i, ConfigValue &out_destination);

} // namespace ironfern
