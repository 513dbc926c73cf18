// The "ScriptComponent", "FlowComponent" and "UnitComponent" script modules' own functions. ScriptComponent finds
// the entities and instances that run a script and sends messages to the handlers of scripts: to listed instances,
// to every instance, or once per script (broadcast), with the extra arguments given. FlowComponent triggers events
// of, and reads and writes the named outputs of, the flow a flow-component instance runs. UnitComponent gives the
// unit an entity stands for. Each takes the world's manager first (method form works too). Main thread only, in the
// state the world's scripts run in.
// Failure: a manager of another kind, a value that is no entity or a script name that is no string is a warning
// (category "Lua") naming the function. Instance 0, an instance without a flow and a name the flow lacks give no
// result and change nothing; a handler's error is reported by the script environment and the others still run.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char SCRIPT_COMPONENT_MODULE[] = "ScriptComponent";
inline constexpr const char FLOW_COMPONENT_MODULE[] = "FlowComponent";
inline constexpr const char UNIT_COMPONENT_MODULE[] = "UnitComponent";

void register_script_component_module(lua_State *state);
void register_flow_component_module(lua_State *state);
void register_unit_component_module(lua_State *state);

} // namespace ironfern
