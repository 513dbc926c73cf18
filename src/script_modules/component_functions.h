// The ten functions every component module offers scripts (create, destroy, destroy_all, lookup, set_property,
// set_property_by_id, get_property, get_property_by_id, instances, instance_ids), written once against the
// ComponentManager interface and registered into each module, and the argument readers the component modules share.
//
// A manager reaches Lua as the one full userdata push_cached_userdata makes for it under its module's name, holding
// the ComponentManager pointer; a binding takes it as argument 1 (so method form works too). Entities are light
// userdata (handle << 2) | 3; instances are numbers; property keys a dotted path or the table of its segments.
// Setting the "name" property files the instance under the name's IdString32 in the application's
// EntityComponentRegistry. Main thread only.
//
// Failure: an argument of the wrong kind (a manager of another module, a value that is no entity or no math value of
// the kind wanted) is a warning (category "Lua") naming the function, and the binding returns nothing. Instance 0 and
// instances the manager never issued reach nothing: the managers ignore them.
#pragma once

#include "entity/entity.h"
#include "scene/property_value.h"
#include "script/script_registration.h"

struct lua_State;

namespace ironfern {

class Allocator;
class ComponentManager;
class DebugNameComponent;
class DataComponent;
class EntityComponentRegistry;

// The application-wide entity objects the bindings reach; they must outlive the Lua state.
struct EntityScriptServices {
    DebugNameComponent *debug_names = nullptr;
    DataComponent *data = nullptr;
    EntityComponentRegistry *registry = nullptr;
};

// A copy is kept until replaced (null: none, and the functions that need one return nothing).
void set_entity_script_services(const EntityScriptServices *services);
const EntityScriptServices *entity_script_services();

// The ten functions into module.
void register_component_functions(lua_State *state, const char *module);
// Registers functions of a component module as closures over the module table, which component_manager_argument
// then compares with the metatable of argument 1.
void register_component_module_functions(lua_State *state, const char *module, const ScriptFunctionEntry *entries,
                                         u32 count);
template <u32 N>
void register_component_module_functions(lua_State *state, const char *module, const ScriptFunctionEntry (&entries)[N])
{
    register_component_module_functions(state, module, entries, N);
}
// module, or (null) the name of the module table the running closure was registered over.
const char *component_module_name(lua_State *state, const char *module);

// The manager of module at argument 1; null with a warning naming module.function for any other value. module may be
// null in a function registered with register_component_module_functions.
ComponentManager *component_manager_argument(lua_State *state, const char *module, const char *function);
// The entity handle at index; false with a warning for any value that is no entity.
bool entity_argument(lua_State *state, i32 index, const char *module, const char *function, Entity &out);
// nil or absent: 0; a number: its integer value (negative ones wrap, as ids come out signed); a string: its
// IdString32; an IdString64 value: the upper half of its id; another id value: the id after its tag.
u32 component_id_argument(lua_State *state, i32 index);
// A number that names an instance; 0 for anything else (negative, fractional, too large, not a number).
u32 instance_argument(lua_State *state, i32 index);
// A string is a dotted path, a table the path's segments (each converted to a string); anything else is key 0.
u32 property_key_argument(lua_State *state, i32 index);
// Strings point into Lua's copy (valid for the call), float arrays into scratch.
PropertyValue read_property_value(lua_State *state, i32 index, Allocator &scratch);
// The value's results: a boolean, a number, a string, or one number per float; none for type None. Answers the
// count pushed (none, with a warning, when the stack cannot hold the floats).
i32 push_property_value(lua_State *state, const PropertyValue &value);
// The floats of a live math temporary of that tag at index; null with a warning naming the kind wanted.
const f32 *math_argument(lua_State *state, i32 index, u32 tag, const char *kind, const char *module,
                         const char *function);
// Pushes entity values into a new array (1..count).
void push_entity_array(lua_State *state, const u32 *entities, u32 count);
// "<module>.<function>: <text>" as a warning (category "Lua").
void warn_component_call(const char *module, const char *function, const char *text, const char *detail);

} // namespace ironfern
