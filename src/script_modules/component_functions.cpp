/*
 * Lets Lua scripts create, find, destroy and read or write component instances through whichever
 * ComponentManager they pass as the first argument. Registration closes the shared functions over
 * their module table, and a call accepts a manager only if its userdata has that same table as
 * metatable. After that the entity, id or instance number is read, the manager does the work, and
 * property values are converted between Lua and PropertyValue. Creating an instance or setting its
 * name also updates the instance registry, but only once set_entity_script_services has bound one.
 * The argument readers below the registration code serve other script modules too.
 */
#include "script_modules/component_functions.h"

#include "entity/component_manager.h"
#include "entity/entity_component_registry.h"
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "script/lua_stack.h"
#include "script/luajit_layout.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ironfern {
namespace component_functions {

// Holds a copy of the bound struct, so the caller's own struct need not outlive the binding call.
// g_services is either null or points here, and code must test it before use.
EntityScriptServices g_bound;
const EntityScriptServices *g_services = nullptr;

// The key of the path "name": a set of it renames the instance in the registry.
constexpr u32 NAME_KEY = 0x31545B46u;

// Instance 0, numbers the manager never issued (or has freed) and instances of dead entities (whose storage the next
// clean-up takes) are left alone rather than trusting every manager to check. The tag store's instances are entity
// handles, so only the liveness test tells its issued ones.
bool issued(const ComponentManager *manager, u32 instance)
{
    if (!instance)
        return false;
    // An owner of NO_ENTITY counts as not issued. Without an entity manager no instance passes, so
    // destroy, set_property and get_property then leave the manager's data alone.
    const Entity entity = manager->instance_owner(instance).entity;
    return entity != NO_ENTITY && entity_manager() && entity_manager()->alive(entity);
}

// The shared functions learn their module from their upvalue, the module table (null here: component_module_name
// reads its name only for messages).
const char *module_of(lua_State *)
{
    return nullptr;
}

// The name rule: a string "name" files (manager, entity, id) under the string's IdString32. Other values leave
// the registry alone: they have no text to hash.
void apply_name_rule(ComponentManager *manager, Entity entity, u32 id, u32 key, const PropertyValue &value)
{
    if (key != NAME_KEY || value.type != PropertyType::String || !value.text || !g_services || !g_services->registry)
        return;
    // set_property has already passed issued(), but set_property_by_id gets its instance from
    // lookup alone, so a dead entity can still arrive here and must not be filed.
    if (!entity_manager() || !entity_manager()->alive(entity))
        return;
    const u32 name = IdString32(value.text).id;
    // create files an instance under its own id, so normally there is an entry to rename: id 7
    // first has the name 7, then the hash of the string. When the rename reports false, the
    // instance is added under the new name instead.
    if (!g_services->registry->rename_instance(manager, entity, id, name))
        g_services->registry->add_instance(manager, entity, id, name);
}

// Expects the key at key_index and the value right after it. An unreadable value becomes none and
// is still handed to the manager. The name rule runs after the property is set and needs entity
// and id because the registry files by those, not by instance number.
void set_value(lua_State *state, ComponentManager *manager, u32 instance, Entity entity, u32 id, i32 key_index)
{
    const u32 key = property_key_argument(state, key_index);
    // Array values are allocated in scratch, so it has to live until set_property and the name
    // rule are done with the value.
    TempAllocator scratch;
    const PropertyValue value = read_property_value(state, key_index + 1, scratch);
    manager->set_property(instance, key, value);
    apply_name_rule(manager, entity, id, key, value);
}

// Returns the number of Lua results pushed, which is 0 for an instance that is not issued. The
// scratch allocator stays in scope through the push because the manager may build the value in it.
i32 get_value(lua_State *state, ComponentManager *manager, u32 instance, i32 key_index)
{
    const u32 key = property_key_argument(state, key_index);
    TempAllocator scratch;
    const PropertyValue value = issued(manager, instance) ? manager->get_property(instance, key, scratch)
                                                          : PropertyValue::none();
    return push_property_value(state, value);
}

// Takes manager, entity and optional id; a missing id reads as 0. Gives the new instance number,
// or no result at all if an argument is bad, the entity is dead or the manager returns 0.
int create(lua_State *state)
{
    const char *module = module_of(state);
    ComponentManager *manager = component_manager_argument(state, module, "create");
    Entity entity;
    if (!manager || !entity_argument(state, 2, module, "create", entity))
        return 0;
    // An instance made for a dead entity would only wait for the clean-up that removes it.
    if (!entity_manager() || !entity_manager()->alive(entity)) {
        warn_component_call(component_module_name(state, module), "create", "the entity is not alive", "");
        return 0;
    }
    const u32 id = component_id_argument(state, 3);
    const u32 instance = manager->create(entity, id);
    if (!instance)
        return 0;
    // The id doubles as the registry name until a string "name" is set. With no registry bound
    // this step is skipped and the script still gets its instance.
    if (g_services && g_services->registry)
        g_services->registry->add_instance(manager, entity, id, id);
    lua_pushnumber(state, instance);
    return 1;
}

// An instance that is not issued is ignored without a warning; only a bad manager argument is
// reported.
int destroy(lua_State *state)
{
    ComponentManager *manager = component_manager_argument(state, module_of(state), "destroy");
    const u32 instance = instance_argument(state, 2);
    if (manager && issued(manager, instance))
        manager->destroy(instance);
    return 0;
}

// Unlike create, this makes no liveness test of its own, so the request reaches the manager for a
// dead entity as well.
int destroy_all(lua_State *state)
{
    const char *module = module_of(state);
    ComponentManager *manager = component_manager_argument(state, module, "destroy_all");
    Entity entity;
    if (manager && entity_argument(state, 2, module, "destroy_all", entity))
        manager->destroy_all(entity);
    return 0;
}

int lookup(lua_State *state)
{
    const char *module = module_of(state);
    ComponentManager *manager = component_manager_argument(state, module, "lookup");
    Entity entity;
    if (!manager || !entity_argument(state, 2, module, "lookup", entity))
        return 0;
    // Instance 0 means there is none, and the script then gets no result rather than the number 0,
    // which Lua would treat as true.
    const u32 instance = manager->lookup(entity, component_id_argument(state, 3));
    if (!instance)
        return 0;
    lua_pushnumber(state, instance);
    return 1;
}

int set_property(lua_State *state)
{
    ComponentManager *manager = component_manager_argument(state, module_of(state), "set_property");
    const u32 instance = instance_argument(state, 2);
    if (!manager || !issued(manager, instance))
        return 0;
    // The script gave only an instance number, so the entity and id that the name rule files under
    // are recovered from the manager.
    const InstanceOwner owner = manager->instance_owner(instance);
    set_value(state, manager, instance, owner.entity, owner.id, 3);
    return 0;
}

// Arguments are manager, entity, id, key and value, so the key sits at index 4 rather than 3. The
// instance found is returned even if the value could not be read, so a script can go on with
// set_property and skip the lookup.
int set_property_by_id(lua_State *state)
{
    const char *module = module_of(state);
    ComponentManager *manager = component_manager_argument(state, module, "set_property_by_id");
    Entity entity;
    if (!manager || !entity_argument(state, 2, module, "set_property_by_id", entity))
        return 0;
    const u32 id = component_id_argument(state, 3);
    const u32 instance = manager->lookup(entity, id);
    if (!instance)
        return 0;
    set_value(state, manager, instance, entity, id, 4);
    lua_pushnumber(state, instance);
    return 1;
}

int get_property(lua_State *state)
{
    ComponentManager *manager = component_manager_argument(state, module_of(state), "get_property");
    if (!manager)
        return 0;
    return get_value(state, manager, instance_argument(state, 2), 3);
}

int get_property_by_id(lua_State *state)
{
    const char *module = module_of(state);
    ComponentManager *manager = component_manager_argument(state, module, "get_property_by_id");
    Entity entity;
    if (!manager || !entity_argument(state, 2, module, "get_property_by_id", entity))
        return 0;
    const u32 instance = manager->lookup(entity, component_id_argument(state, 3));
    if (!instance)
        return 0;
    // get_value tests issued() again, so an instance still stored for a dead entity gives no
    // result.
    return get_value(state, manager, instance, 4);
}

// One result per instance of the entity (its id instead when ids is set), growing the stack as it goes.
int walk_instances(lua_State *state, const char *function, bool ids)
{
    const char *module = module_of(state);
    ComponentManager *manager = component_manager_argument(state, module, function);
    Entity entity;
    if (!manager || !entity_argument(state, 2, module, function, entity))
        return 0;
    i32 pushed = 0;
    for (u32 instance = manager->first_instance(entity); instance; instance = manager->next_instance(instance)) {
        // Lua guarantees a C function only a limited number of free slots, so room is requested
        // before each push. If that fails, the script gets the results pushed so far along with a
        // warning.
        if (!lua_checkstack(state, 1)) {
            warn_component_call(component_module_name(state, module), function,
                                "more instances than the script stack holds", "");
            break;
        }
        // Ids are pushed as signed numbers, so 0xFFFFFFFF comes out as -1, which
        // component_id_argument reads back as 0xFFFFFFFF. Instance numbers stay unsigned because
        // instance_argument turns negatives into 0.
        if (ids)
            lua_pushnumber(state, i32(manager->instance_owner(instance).id));
        else
            lua_pushnumber(state, instance);
        ++pushed;
    }
    return pushed;
}

int instances(lua_State *state)
{
    return walk_instances(state, "instances", false);
}

int instance_ids(lua_State *state)
{
    return walk_instances(state, "instance_ids", true);
}

} // namespace component_functions

// Passing null unbinds the services: registry updates stop, while g_bound keeps its old contents
// unseen. Binding again overwrites the same storage, so a pointer obtained earlier from
// entity_script_services sees the new values.
void set_entity_script_services(const EntityScriptServices *services)
{
    if (services)
        component_functions::g_bound = *services;
    component_functions::g_services = services ? &component_functions::g_bound : nullptr;
}

const EntityScriptServices *entity_script_services()
{
    return component_functions::g_services;
}

// Component modules registered here share these C functions. What tells one module from another at
// run time is the upvalue attached during registration, used both to check the manager and to name
// the module in warnings.
void register_component_functions(lua_State *state, const char *module)
{
    namespace cf = component_functions;
    static const ScriptFunctionEntry entries[] = {
        {"create", cf::create},
        {"destroy", cf::destroy},
        {"destroy_all", cf::destroy_all},
        {"lookup", cf::lookup},
        {"set_property", cf::set_property},
        {"set_property_by_id", cf::set_property_by_id},
        {"get_property", cf::get_property},
        {"get_property_by_id", cf::get_property_by_id},
        {"instances", cf::instances},
        {"instance_ids", cf::instance_ids},
    };
    register_component_module_functions(state, module, entries, sizeof entries / sizeof entries[0]);
}

// Relies on ensure_script_module leaving the module table on top of the stack; the final pop
// removes it, so the stack ends as it began.
void register_component_module_functions(lua_State *state, const char *module, const ScriptFunctionEntry *entries,
                                         u32 count)
{
    ensure_script_module(state, module);
    for (u32 i = 0; i < count; ++i) {
        lua_pushstring(state, entries[i].name);
        // The copy of the module table becomes upvalue 1 of the closure. Without it
        // component_manager_argument could not use its quick metatable comparison and would fall
        // back to a lookup by module name.
        lua_pushvalue(state, -2);
        lua_pushcclosure(state, entries[i].function, 1);
        // The stack is now table, name, closure, so the table is at -3. The raw set avoids running
        // a metamethod and pops the name and closure, ready for the next entry.
        lua_rawset(state, -3);
    }
    lua_pop(state, 1);
}

const char *component_module_name(lua_State *state, const char *module)
{
    if (module)
        return module;
    // A name passed in wins; otherwise upvalue 1 must be the module table. A function registered
    // without upvalues yields "?" instead of failing.
    if (lua_type(state, lua_upvalueindex(1)) != LUA_TTABLE)
        return "?";
    lua_getfield(state, lua_upvalueindex(1), "_name");
    // The module table holds the string, so it outlives the pop.
    const char *name = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "?";
    lua_pop(state, 1);
    return name;
}

void warn_component_call(const char *module, const char *function, const char *text, const char *detail)
{
    // Longer messages are cut to 255 characters. No separator is put between text and detail, so a
    // text followed by a detail has to end with its own space.
    char message[256];
    std::snprintf(message, sizeof message, "%s.%s: %s%s", module, function, text, detail);
    log_warning("Lua", message);
}

// Returns the manager in argument 1, or null after logging a warning, so callers only need to stop
// on null. A function registered without the module table as upvalue has to pass its module name,
// since that path finds the userdata by name.
ComponentManager *component_manager_argument(lua_State *state, const char *module, const char *function)
{
    ComponentManager *manager = nullptr;
    // Null for a function without an upvalue: only the registered module functions have one, the module table.
    const void *module_table = lua_topointer(state, lua_upvalueindex(1));
    if (module_table) {
        // The module table the function closes over is the metatable of its managers' userdata: one comparison
        // instead of a registry lookup by name on every call, read straight from the stack slot where LuaJIT's
        // layout is known.
        namespace ll = luajit_layout;
        ll::RawValue raw;
        // If the layout is unknown or the slot cannot be read this way, the ordinary Lua API
        // branch below makes the same checks: userdata, pointer-sized block, matching metatable.
        if (ll::layout_known() && ll::stack_value(state, 1, raw)) {
            if (ll::raw_kind(raw) == ll::RawKind::Userdata) {
                const u8 *userdata = ll::raw_object(raw);
                // Both tests must pass before the bytes are copied: the size ensures a whole
                // pointer can be read, and the metatable shows that the block belongs to this
                // module's managers.
                if (ll::userdata_length(userdata) == sizeof(void *) &&
                    ll::userdata_metatable(userdata) == module_table)
                    std::memcpy(&manager, ll::userdata_bytes(userdata), sizeof manager);
            }
        } else if (lua_type(state, 1) == LUA_TUSERDATA && lua_objlen(state, 1) == sizeof(void *) &&
                   lua_getmetatable(state, 1)) {
            // Raw equality compares table identity without calling an __eq metamethod. The
            // metatable pushed by lua_getmetatable is popped whether or not it matches.
            if (lua_rawequal(state, -1, lua_upvalueindex(1)))
                std::memcpy(&manager, lua_touserdata(state, 1), sizeof manager);
            lua_pop(state, 1);
        }
    } else if (const void *block = module_userdata(state, 1, module, sizeof(void *))) {
        std::memcpy(&manager, block, sizeof manager);
    }
    if (manager)
        return manager;
    // The name is resolved only on this failure path, so successful calls do not pay for reading
    // it from the module table.
    module = component_module_name(state, module);
    char detail[96];
    // The userdata of a manager whose world has been released holds null.
    std::snprintf(detail, sizeof detail, "%s, got %s", module, lua_type_name(state, 1));
    warn_component_call(module, function, "expected a live ", detail);
    return nullptr;
}

// Writes out only when it returns true, so callers must not read their entity after false. It
// checks the kind of value; create follows it with a separate liveness test.
bool entity_argument(lua_State *state, i32 index, const char *module, const char *function, Entity &out)
{
    const void *value = nullptr;
    // An entity value is a small number, so its low bits hold all of it (as unit values are read).
    namespace ll = luajit_layout;
    ll::RawValue raw;
    if (ll::layout_known() && ll::stack_value(state, index, raw)) {
        if (ll::raw_kind(raw) == ll::RawKind::LightUserdata)
            value = reinterpret_cast<const void *>(uintptr_t(raw & ll::LIGHT_USERDATA_LOW_BITS));
    } else if (lua_type(state, index) == LUA_TLIGHTUSERDATA) {
        value = lua_touserdata(state, index);
    }
    if (is_entity_script_value(value)) {
        out = script_value_handle(value);
        return true;
    }
    warn_component_call(component_module_name(state, module), function, "expected an Entity, got ",
                        lua_type_name(state, index));
    return false;
}

u32 component_id_argument(lua_State *state, i32 index)
{
    switch (lua_type(state, index)) {
    case LUA_TNUMBER: {
        // Going through i64 keeps negatives well defined: -1 becomes 4294967295, the same id as
        // the number 4294967295. Fractions are truncated, so 3.7 reads as 3, while NaN and numbers
        // outside the range give 0.
        const f64 n = lua_tonumber(state, index);
        // Ids come out as signed 32-bit numbers and must read back to the same id.
        return n >= -2147483648.0 && n < 4294967296.0 ? u32(i64(n)) : 0u;
    }
    case LUA_TSTRING:
    case LUA_TLIGHTUSERDATA:
        return LuaStack{state, 0, 0}.read_id_string32(index);
    default:
        return 0;
    }
}

u32 instance_argument(lua_State *state, i32 index)
{
    if (lua_type(state, index) != LUA_TNUMBER)
        return 0;
    const f64 n = lua_tonumber(state, index);
    // Stricter than an id: 2.5, -1, NaN and 4294967296 all become 0, which issued() rejects, so a
    // malformed number cannot be rounded onto some other instance. Numeric strings were already
    // refused by the type test.
    return n >= 0.0 && n < 4294967296.0 && n == std::floor(n) ? u32(n) : 0u;
}

// Accepts a whole path as a string, or a table of segments folded into the key from first to last,
// so {"a", 3} appends "a" and then "3". An empty table or another type gives key 0.
u32 property_key_argument(lua_State *state, i32 index)
{
    const i32 type = lua_type(state, index);
    if (type == LUA_TSTRING)
        return property_key_from_path(lua_tostring(state, index));
    if (type != LUA_TTABLE)
        return 0;
    // The loop pushes elements, which would shift a negative index. With 5 values on the stack, -1
    // becomes 5 + (-1) + 1 = 5 and stays correct.
    const i32 table = index > 0 ? index : lua_gettop(state) + index + 1;
    const u32 count = u32(lua_objlen(state, table));
    u32 key = 0;
    char number[32];
    for (u32 i = 1; i <= count; ++i) {
        lua_rawgeti(state, table, i32(i));
        // An element that is neither string nor number is still appended, as an empty segment,
        // rather than being skipped.
        const char *segment = "";
        if (lua_type(state, -1) == LUA_TSTRING) {
            segment = lua_tostring(state, -1);
        } else if (lua_type(state, -1) == LUA_TNUMBER) {
            // Lua's own number-to-string form, without turning the table's element into a string.
            std::snprintf(number, sizeof number, LUA_NUMBER_FMT, lua_tonumber(state, -1));
            segment = number;
        }
        // The segment may point into the string on top of the stack, so it is used before that
        // string is popped.
        key = property_key_append(key, segment);
        lua_pop(state, 1);
    }
    return key;
}

// Converts one Lua value, giving none for types it does not handle. Keep scratch alive, and the
// Lua value in place, for as long as the result is used.
PropertyValue read_property_value(lua_State *state, i32 index, Allocator &scratch)
{
    switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
        return PropertyValue::boolean(lua_toboolean(state, index) != 0);
    case LUA_TNUMBER:
        // Lua numbers are narrowed to 32-bit floats, so whole numbers above 16777216 may change:
        // 16777217 becomes 16777216.
        return PropertyValue::from_float(f32(lua_tonumber(state, index)));
    case LUA_TSTRING:
        return PropertyValue::string(lua_tostring(state, index));
    case LUA_TLIGHTUSERDATA: {
        const void *value = lua_touserdata(state, index);
        // Light userdata can also carry an entity, which is a small number and not an address, so
        // this test must come before the tag is read through the pointer.
        if (!is_tagged_script_pointer(value))
            return PropertyValue::none();
        u32 tag;
        std::memcpy(&tag, value, 4);
        // A math value is a 4-byte tag followed by its floats, so a vector3 copies 12 bytes
        // starting at offset 4. Other tags give none.
        const u32 count = tag == VECTOR3_TAG ? 3 : tag == VECTOR4_TAG ? 4 : 0;
        if (!count)
            return PropertyValue::none();
        f32 *floats = static_cast<f32 *>(scratch.allocate(count * sizeof(f32), alignof(f32)).pointer);
        if (!floats)
            return PropertyValue::none();
        std::memcpy(floats, static_cast<const u8 *>(value) + 4, count * sizeof(f32));
        return PropertyValue::float_array(floats, count);
    }
    case LUA_TTABLE: {
        const i32 table = index > 0 ? index : lua_gettop(state) + index + 1;
        const u32 count = u32(lua_objlen(state, table));
        // An empty table allocates nothing and becomes an array of count 0, which is distinct from
        // none. The 64-bit product keeps a huge count from wrapping to a small allocation.
        f32 *floats = count ? static_cast<f32 *>(scratch.allocate(u64(count) * sizeof(f32), alignof(f32)).pointer)
                            : nullptr;
        if (count && !floats)
            return PropertyValue::none();
        for (u32 i = 0; i < count; ++i) {
            lua_rawgeti(state, table, i32(i + 1));
            // A non-number becomes 0 so that later elements keep their positions: {1, "x", 3}
            // reads as 1, 0, 3.
            floats[i] = lua_type(state, -1) == LUA_TNUMBER ? f32(lua_tonumber(state, -1)) : 0.0f;
            lua_pop(state, 1);
        }
        return PropertyValue::float_array(floats, count);
    }
    default:
        return PropertyValue::none();
    }
}

// Returns how many results were pushed, for the calling C function to return to Lua. An array
// comes back as separate numbers, not as a table, so three floats give three results.
i32 push_property_value(lua_State *state, const PropertyValue &value)
{
    switch (value.type) {
    case PropertyType::Bool:
        lua_pushboolean(state, value.bits != 0);
        return 1;
    case PropertyType::Float:
        lua_pushnumber(state, value.number);
        return 1;
    case PropertyType::String:
        lua_pushstring(state, value.text ? value.text : "");
        return 1;
    case PropertyType::FloatArray:
        if (!value.count || !value.floats)
            return 0;
        // Room for the whole array is reserved before the first push, so the script gets all the
        // numbers or none. The upper bound keeps the cast to i32 from turning negative.
        if (value.count > 0x7fffffffu || !lua_checkstack(state, i32(value.count))) {
            log_warning("Lua", "get_property: the value has more numbers than the script stack holds");
            return 0;
        }
        for (u32 i = 0; i < value.count; ++i)
            lua_pushnumber(state, value.floats[i]);
        return i32(value.count);
    default:
        return 0;
    }
}

// Returns a pointer to the floats inside the script's own value, just past the tag, not a copy, so
// it must not be kept beyond that value's life. On a mismatch it warns and returns null. The
// module name goes straight into the message without component_module_name, so it must not be
// null.
const f32 *math_argument(lua_State *state, i32 index, u32 tag, const char *kind, const char *module,
                         const char *function)
{
    const void *value = lua_type(state, index) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, index) : nullptr;
    if (is_tagged_script_pointer(value)) {
        u32 held;
        std::memcpy(&held, value, 4);
        if (held == tag)
            return reinterpret_cast<const f32 *>(static_cast<const u8 *>(value) + 4);
    }
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s, got %s", kind, lua_type_name(state, index));
    warn_component_call(module, function, "expected a ", detail);
    return nullptr;
}

// Leaves one new table on top of the stack, empty when count is 0. The caller must have two free
// stack slots, for the table and the element being stored.
void push_entity_array(lua_State *state, const u32 *entities, u32 count)
{
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        lua_pushlightuserdata(state, entity_script_value(entities[i]));
        // Lua arrays start at 1, so entities[0] goes to slot 1. The store pops the element,
        // leaving the table on top for the next round.
        lua_rawseti(state, -2, i32(i + 1));
    }
}

} // namespace ironfern
