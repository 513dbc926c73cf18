/*
 * Gives scripts entity creation, lookup and naming, and hands out the component managers that the
 * component modules then work on. Each binding first turns its Lua arguments into a world, level
 * or entity handle, returns nothing if that fails, and then calls the application's entity
 * manager, the world or the shared entity services. The world's manager getters share one
 * function, told apart by a table row carried as a closure upvalue. Managers leave here as cached
 * userdata under their module's name, which is what the component functions check on the way back
 * in.
 */
#include "script_modules/entity_manager_module.h"

#include "entity/component_manager.h"
#include "entity/data_component.h"
#include "entity/debug_name_component.h"
#include "entity/entity_manager.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "plugin/application_c_api.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_modules/component_functions.h"
#include "world/level.h"
#include "world/world.h"

#include <lua.hpp>

namespace ironfern {
namespace entity_manager_module {

const char *const M = ENTITY_MANAGER_MODULE;

// Takes the full script name, such as "World.entities", because it goes into the warning as it
// stands. Callers must return on null; the warning has been given by then.
World *world_argument(lua_State *state, i32 index, const char *function)
{
    return static_cast<World *>(cached_object_argument(state, index, "World", function));
}

// An entity with handle 5 reaches Lua as the pointer value (5 << 2) | 3 = 23, so no memory is
// allocated and equal handles compare equal in scripts.
void push_entity(lua_State *state, Entity entity)
{
    lua_pushlightuserdata(state, entity_script_value(entity));
}

// The handle of an entity value, or false; no warning (alive answers false for anything else).
bool entity_value(lua_State *state, i32 index, Entity &out)
{
    // Any other Lua type becomes null here, which carries no entity tag and so fails the test
    // below; out is then left unset.
    const void *value = lua_type(state, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, index) : nullptr;
    if (!is_entity_script_value(value))
        return false;
    out = script_value_handle(value);
    return true;
}

// The owner is what entities_of_owner later groups entities by: the world given, or null when the
// argument is nil or absent. An argument that is present but no world creates nothing, rather than
// an entity without an owner.
int create(lua_State *state)
{
    EntityManager *manager = entity_manager();
    if (!manager)
        return 0;
    void *owner = nullptr;
    if (!lua_isnoneornil(state, 1)) {
        World *world = world_argument(state, 1, "EntityManager.create");
        if (!world)
            return 0;
        owner = world;
    }
    push_entity(state, manager->create(owner));
    return 1;
}

int destroy(lua_State *state)
{
    Entity entity;
    // The argument is checked before the manager, so a wrong value is warned about even when there
    // is no entity manager.
    if (entity_argument(state, 1, M, "destroy", entity) && entity_manager())
        entity_manager()->destroy(entity);
    return 0;
}

int alive(lua_State *state)
{
    // Stays unset unless entity_value succeeds; the && chain below keeps it from being read in
    // that case.
    Entity entity;
    // The manager bounds the index by its own table, so a value past it is simply dead.
    lua_pushboolean(state, entity_value(state, 1, entity) && entity_manager() && entity_manager()->alive(entity));
    return 1;
}

int set_debug_name(lua_State *state)
{
    Entity entity;
    const EntityScriptServices *services = entity_script_services();
    if (!entity_argument(state, 1, M, "set_debug_name", entity) || !services || !services->debug_names)
        return 0;
    // The type is tested strictly because lua_tostring would also accept a number and convert it
    // in place on the stack.
    if (lua_type(state, 2) != LUA_TSTRING) {
        warn_component_call(M, "set_debug_name", "expected a string, got ", lua_type_name(state, 2));
        return 0;
    }
    // A name given to a dead entity would only wait for the clean-up that removes it.
    if (entity_manager() && entity_manager()->alive(entity))
        services->debug_names->set_name(entity, lua_tostring(state, 2));
    return 0;
}

// For a valid entity one value is pushed even when there is no debug-name component; only a wrong
// argument returns nothing.
int debug_name(lua_State *state)
{
    Entity entity;
    const EntityScriptServices *services = entity_script_services();
    if (!entity_argument(state, 1, M, "debug_name", entity))
        return 0;
    lua_pushstring(state, services && services->debug_names ? services->debug_names->name(entity) : "");
    return 1;
}

// Arguments are the world, the resource name and, from index 3, the pose. The name may be a string
// or an id already held as light userdata; both end up as the same 64-bit id.
int spawn(lua_State *state)
{
    World *world = world_argument(state, 1, "EntityManager.spawn");
    if (!world)
        return 0;
    const LuaStack stack{state, 0, 0};
    const i32 kind = lua_type(state, 2);
    // Checked before read_id_string64, so that a number, nil or table is reported by its type and
    // never used as a name.
    if (kind != LUA_TSTRING && kind != LUA_TLIGHTUSERDATA) {
        warn_component_call(M, "spawn", "expected a resource name, got ", lua_type_name(state, 2));
        return 0;
    }
    const u64 name = stack.read_id_string64(2);
    Matrix4x4 pose;
    stack.read_pose(3, pose);
    // Passed to spawn_entity as the output. A handle that is still zero after the call means
    // nothing was spawned, and the script gets no value.
    u32 entity = NO_ENTITY;
    world->spawn_entity(entity, IdString64::from_id(name), pose);
    if (!entity)
        return 0;
    push_entity(state, entity);
    return 1;
}

// Each world manager's getter: the world's slot, handed out under its module's name.
struct WorldManager {
    // The key the getter is registered under in the EntityManager module.
    const char *function;
    // The same name with its module in front, stored ready-made because world_argument wants the
    // full name for its warning.
    const char *qualified;
    World::ComponentSlot slot;
    // Must equal the name the component's functions are registered under: a manager argument is
    // recognised by the metatable of that module, so a differing name would make every call on the
    // manager fail with a warning.
    const char *module;
};

// The address of each row becomes the upvalue of its getter, so the table needs static storage. A
// new row is enough to add another getter; world_manager and the registration loop need no change.
const WorldManager WORLD_MANAGERS[] = {
    {"transform_component", "EntityManager.transform_component", World::TRANSFORM_COMPONENT, "TransformComponent"},
    {"mesh_component", "EntityManager.mesh_component", World::MESH_COMPONENT, "MeshComponent"},
    {"actor_component", "EntityManager.actor_component", World::ACTOR_COMPONENT, "ActorComponent"},
    {"scene_graph_component", "EntityManager.scene_graph_component", World::SCENE_GRAPH_COMPONENT,
     "SceneGraphComponent"},
    {"animation_blender_component", "EntityManager.animation_blender_component", World::ANIMATION_BLENDER_COMPONENT,
     "AnimationBlenderComponent"},
    {"animation_state_machine_component", "EntityManager.animation_state_machine_component",
     World::ANIMATION_STATE_MACHINE_COMPONENT, "AnimationStateMachineComponent"},
    {"tag_component", "EntityManager.tag_component", World::TAG_COMPONENT, "TagComponent"},
    {"render_data_component", "EntityManager.render_data_component", World::RENDER_DATA_COMPONENT,
     "RenderDataComponent"},
    {"script_component", "EntityManager.script_component", World::SCRIPT_COMPONENT, "ScriptComponent"},
    {"unit_component", "EntityManager.unit_component", World::UNIT_COMPONENT, "UnitComponent"},
    {"flow_component", "EntityManager.flow_component", World::FLOW_COMPONENT, "FlowComponent"},
};

// Serves every row of WORLD_MANAGERS. Upvalue 1 is the row, so calling transform_component arrives
// here with the TRANSFORM_COMPONENT slot and "TransformComponent" as the module.
int world_manager(lua_State *state)
{
    const WorldManager &entry = *static_cast<const WorldManager *>(lua_touserdata(state, lua_upvalueindex(1)));
    World *world = world_argument(state, 1, entry.qualified);
    if (!world)
        return 0;
    // A world made without physics has no actor manager: nil.
    ComponentManager *manager = world->component_manager(entry.slot);
    // An explicit nil tells a script that the world is valid but lacks this manager; a wrong world
    // argument returns no value at all.
    if (!manager) {
        lua_pushnil(state);
        return 1;
    }
    push_cached_userdata(state, manager, entry.module);
    return 1;
}

// This manager belongs to the application and not to a world, so no argument is read.
int debug_name_component(lua_State *state)
{
    const EntityScriptServices *services = entity_script_services();
    if (!services || !services->debug_names)
        return 0;
    // The cast to the base must come before the pointer turns into void *: readers of the userdata
    // take it for a ComponentManager pointer, and the address of a base can differ from that of
    // the derived object.
    push_cached_userdata(state, static_cast<ComponentManager *>(services->debug_names), "DebugNameComponent");
    return 1;
}

// Works as debug_name_component does, for the application's data manager, with the same cast to
// the base.
int data_component(lua_State *state)
{
    const EntityScriptServices *services = entity_script_services();
    if (!services || !services->data)
        return 0;
    push_cached_userdata(state, static_cast<ComponentManager *>(services->data), "DataComponent");
    return 1;
}

// The unsigned key goes through i32 so that scripts see it signed: 0xffffffff becomes -1 and
// 0x80000000 becomes -2147483648. The component functions wrap negative numbers back when they
// read an id.
int property_key(lua_State *state)
{
    // __call: argument 1 is the module table itself.
    lua_pushnumber(state, i32(property_key_argument(state, 2)));
    return 1;
}

// The handles are gathered in temporary memory and then copied into a new Lua table, so the
// script's list does not follow later changes to the world. A world without entities gives an
// empty table.
int world_entities(lua_State *state)
{
    World *world = world_argument(state, 1, "World.entities");
    if (!world)
        return 0;
    TempAllocator scratch;
    Array<u32> entities(scratch);
    world->entities(entities);
    push_entity_array(state, entities.data(), entities.size());
    return 1;
}

// Only a level of a running world is read: a script can hand over any pointer.
Level *level_argument(lua_State *state, i32 index)
{
    const void *value = lua_type(state, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, index) : nullptr;
    if (!is_tagged_script_pointer(value))
        return nullptr;
    // The script's pointer serves only as a search key for each running world. What is returned is
    // the level a world reports for it, and worlds that come back null are skipped.
    for (u32 w = 0; w < application_c_api_num_worlds(); ++w)
        if (World *world = application_c_api_world(w))
            if (Level *level = world->find_level(value))
                return level;
    return nullptr;
}

// Levels are looked up as owners in the entity manager, the role a world plays in create. Without
// an entity manager the result is an empty table, not a missing value.
int level_entities(lua_State *state)
{
    Level *level = level_argument(state, 1);
    if (!level) {
        warn_component_call("Level", "entities", "expected a Level of a running world, got ",
                            lua_type_name(state, 1));
        return 0;
    }
    TempAllocator scratch;
    Array<u32> entities(scratch);
    if (entity_manager())
        entity_manager()->entities_of_owner(level, entities);
    push_entity_array(state, entities.data(), entities.size());
    return 1;
}

} // namespace entity_manager_module

World *world_owning_manager(const ComponentManager *manager)
{
    // Null must be turned away first: a world made without physics has a null slot, which would
    // otherwise match and name that world as the owner.
    if (!manager)
        return nullptr;
    // A plain search through each slot of each running world, comparing addresses only, so the
    // manager itself is never dereferenced.
    for (u32 w = 0; w < application_c_api_num_worlds(); ++w)
        if (World *world = application_c_api_world(w))
            for (u32 slot = 0; slot < World::COMPONENT_SLOT_COUNT; ++slot)
                if (world->component_manager(World::ComponentSlot(slot)) == manager)
                    return world;
    return nullptr;
}

void register_entity_manager_module(lua_State *state)
{
    namespace m = entity_manager_module;
    register_script_function(state, m::M, "create", m::create);
    register_script_function(state, m::M, "destroy", m::destroy);
    register_script_function(state, m::M, "alive", m::alive);
    register_script_function(state, m::M, "set_debug_name", m::set_debug_name);
    register_script_function(state, m::M, "debug_name", m::debug_name);
    register_script_function(state, m::M, "spawn", m::spawn);
    // Binds the same C function once per row. The const_cast is there because an upvalue is a
    // plain void *; world_manager reads the row back as const.
    for (const m::WorldManager &entry : m::WORLD_MANAGERS)
        register_script_function(state, m::M, entry.function, m::world_manager,
                                 const_cast<m::WorldManager *>(&entry));
    register_script_function(state, m::M, "debug_name_component", m::debug_name_component);
    register_script_function(state, m::M, "data_component", m::data_component);
}

void register_property_key_module(lua_State *state)
{
    // PropertyKey has no named functions, so its table is made explicitly before the metamethod is
    // attached. The call leaves the table on the stack, and the pop restores the balance.
    ensure_script_module(state, PROPERTY_KEY_MODULE);
    lua_pop(state, 1);
    register_script_metamethod(state, PROPERTY_KEY_MODULE, "__call", entity_manager_module::property_key);
}

void register_level_entities(lua_State *state)
{
    register_script_function(state, "Level", "entities", entity_manager_module::level_entities);
}

void register_world_entities(lua_State *state)
{
    register_script_function(state, "World", "entities", entity_manager_module::world_entities);
}

} // namespace ironfern
