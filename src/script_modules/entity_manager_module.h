// The "EntityManager" script module (create, destroy, alive, debug names, spawn, and the component managers of a
// world or of the application as script objects), the "PropertyKey" module (PropertyKey(path) gives a property key
// as a signed 32-bit number) and World.entities and Level.entities. Entities travel as light userdata
// (handle << 2) | 3; worlds as their cached userdata; levels as light userdata pointing at the level.
// Main thread only. Failure: a world, level or entity argument of the wrong kind, or a released world, is a warning
// (category "Lua") naming the function, and the function returns nothing; alive of anything but a live entity is
// false.
#pragma once

struct lua_State;

namespace ironfern {

class ComponentManager;
class World;

inline constexpr const char ENTITY_MANAGER_MODULE[] = "EntityManager";
inline constexpr const char PROPERTY_KEY_MODULE[] = "PropertyKey";

void register_entity_manager_module(lua_State *state);
void register_property_key_module(lua_State *state);
void register_level_entities(lua_State *state);
void register_world_entities(lua_State *state);

// The running world that owns the manager, or null (a manager of the application, or of a released world).
World *world_owning_manager(const ComponentManager *manager);

} // namespace ironfern
