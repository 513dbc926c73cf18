/*
 * Lua bindings that turn stack arguments into calls on the script, flow and unit component
 * managers and push the answers back. Each binding resolves its manager from argument 1 before it
 * does any work and gives no result when there is none; the other arguments are read from index 2
 * on. The list that instance_ids_with_script builds, entity and id alternating, has the layout
 * dispatch reads as its third argument. The bindings keep nothing between calls: their working
 * arrays live in a TempAllocator of the call. The functions at the end attach the bindings to
 * their modules.
 */
#include "script_modules/script_component_module.h"

#include "entity/flow_component.h"
#include "entity/script_component.h"
#include "flow/flow_value.h"
#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "script_modules/component_functions.h"
#include "world/unit_component.h"

#include <lua.hpp>

#include <algorithm>
#include <cstring>

namespace ironfern {
namespace script_component_module {

const char *const SC = SCRIPT_COMPONENT_MODULE;
const char *const FC = FLOW_COMPONENT_MODULE;

// The static_cast checks nothing itself: it relies on component_manager_argument matching the
// manager against the module name. Null passes through, so callers must test the result.
ScriptComponent *script_manager(lua_State *state, const char *function)
{
    return static_cast<ScriptComponent *>(component_manager_argument(state, SC, function));
}

// Null after a warning when the value is no string. Numbers are refused too, although lua_tostring
// would convert them, and would do so in place on the stack. The pointer belongs to Lua and holds
// while the string stays on the stack.
const char *script_name(lua_State *state, i32 index, const char *function)
{
    if (lua_type(state, index) == LUA_TSTRING)
        return lua_tostring(state, index);
    warn_component_call(SC, function, "expected a script name, got ", lua_type_name(state, index));
    return nullptr;
}

int entities_with_script(lua_State *state)
{
    ScriptComponent *sc = script_manager(state, "entities_with_script");
    // A null manager skips reading the name, so one bad call does not warn twice and the single
    // test of name below covers both failures.
    const char *name = sc ? script_name(state, 2, "entities_with_script") : nullptr;
    if (!name)
        return 0;
    TempAllocator scratch;
    Array<u32> entities(scratch);
    sc->entities_with_script(name, entities);
    push_entity_array(state, entities.data(), entities.size());
    return 1;
}

// The instance list {entity, id, ...} of the script: of one entity, or of every entity that runs it, each entity
// once (the manager lists an entity once per instance).
void list_instances(ScriptComponent &sc, const char *name, const Entity *only, Array<u32> &out_pairs,
                    Allocator &scratch)
{
    Array<u32> ids(scratch);
    // One entity needs no duplicate check, as its instances are asked for once.
    if (only) {
        sc.instance_ids_with_script(name, *only, ids);
        for (u32 id : ids) {
            out_pairs.push_back(*only);
            out_pairs.push_back(id);
        }
        return;
    }
    Array<u32> entities(scratch);
    sc.entities_with_script(name, entities);
    // The sorted copy gives each distinct entity one slot to flag, while the loop below keeps the
    // manager's order. Entities {7, 3, 7} sort to {3, 7, 7}; lower_bound finds slot 1 for both 7s,
    // so the second is skipped.
    Array<u32> sorted(scratch);
    sorted.resize(entities.size());
    // Guarded because memcpy must not be given a null pointer, even for zero bytes.
    if (entities.size())
        std::memcpy(sorted.data(), entities.data(), entities.size() * sizeof(u32));
    std::sort(sorted.data(), sorted.data() + sorted.size());
    Array<u8> visited(scratch);
    visited.resize(sorted.size());
    if (visited.size())
        std::memset(visited.data(), 0, visited.size());
    for (u32 entity : entities) {
        const u32 at = u32(std::lower_bound(sorted.data(), sorted.data() + sorted.size(), entity) - sorted.data());
        if (visited[at])
            continue;
        visited[at] = 1;
        // The array is reused; ids of the previous entity would otherwise be paired with this one.
        ids.clear();
        sc.instance_ids_with_script(name, entity, ids);
        for (u32 id : ids) {
            out_pairs.push_back(entity);
            out_pairs.push_back(id);
        }
    }
}

int instance_ids_with_script(lua_State *state)
{
    ScriptComponent *sc = script_manager(state, "instance_ids_with_script");
    if (!sc)
        return 0;
    // An entity value first names the one entity; anything else is the script name.
    Entity entity = NO_ENTITY;
    // Index of the script name. It also records whether an entity came first (3) or not (2), and
    // an optional table to fill follows at the next index.
    i32 at = 2;
    if (lua_type(state, 2) == LUA_TLIGHTUSERDATA && is_entity_script_value(lua_touserdata(state, 2))) {
        entity = script_value_handle(lua_touserdata(state, 2));
        at = 3;
    }
    const char *name = script_name(state, at, "instance_ids_with_script");
    if (!name)
        return 0;
    TempAllocator scratch;
    Array<u32> pairs(scratch);
    list_instances(*sc, name, at == 3 ? &entity : nullptr, pairs, scratch);
    // A table passed by the caller is filled in place and returned, which lets a script reuse one
    // table over many calls.
    if (lua_type(state, at + 1) == LUA_TTABLE)
        lua_pushvalue(state, at + 1);
    else
        lua_createtable(state, i32(pairs.size()), 0);
    // k steps over pairs and Lua slots start at 1: the second pair (k = 2) goes to slots 3 and 4.
    for (u32 k = 0; k < pairs.size(); k += 2) {
        lua_pushlightuserdata(state, entity_script_value(pairs[k]));
        lua_rawseti(state, -2, i32(k + 1));
        lua_pushnumber(state, i32(pairs[k + 1]));
        lua_rawseti(state, -2, i32(k + 2));
    }
    // After two pairs slot 5 becomes nil, so a walk that stops at the first nil ends with this
    // list even if a reused table held a longer one. Slots beyond it are left as they were.
    lua_pushnil(state);
    lua_rawseti(state, -2, i32(pairs.size() + 1));
    // The second result counts numbers, not pairs: two instances give 4.
    lua_pushnumber(state, pairs.size());
    return 2;
}

int dispatch(lua_State *state)
{
    ScriptComponent *sc = script_manager(state, "dispatch");
    if (!sc)
        return 0;
    const u32 message = LuaStack{state, 0, 0}.read_id_string32(2);
    // Manager, message and list take the first three places, so a top of 5 means two extra
    // arguments.
    const i32 top = lua_gettop(state);
    // The extra arguments are the values after the list, on top of the stack where the handlers' copies come from.
    const u32 extra = top > 3 ? u32(top - 3) : 0;
    // A missing or nil list addresses all instances. Extra arguments need the nil written out, or
    // the first of them would be taken for the list.
    if (top < 3 || lua_isnil(state, 3)) {
        sc->dispatch_all(message, extra);
        return 0;
    }
    if (lua_type(state, 3) != LUA_TTABLE) {
        warn_component_call(SC, "dispatch", "expected a list of instances or nil, got ", lua_type_name(state, 3));
        return 0;
    }
    // Rounds down: a list of five values gives two pairs and the last value is ignored.
    const u32 count = u32(lua_objlen(state, 3)) / 2;
    // An empty list sends nothing, unlike nil, which reaches all instances.
    if (!count)
        return 0;
    TempAllocator scratch;
    Array<u32> entities(scratch);
    Array<u32> ids(scratch);
    entities.resize(count);
    ids.resize(count);
    for (u32 k = 0; k < count; ++k) {
        lua_rawgeti(state, 3, i32(2 * k + 1));
        const void *value = lua_type(state, -1) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, -1) : nullptr;
        entities[k] = script_value_handle(value);
        lua_rawgeti(state, 3, i32(2 * k + 2));
        ids[k] = component_id_argument(state, -1);
        // Both values must go before the next round and before the dispatch below, which expects
        // the extra arguments on top of the stack.
        lua_pop(state, 2);
    }
    sc->dispatch(message, entities.data(), ids.data(), count, extra);
    return 0;
}

int broadcast(lua_State *state)
{
    ScriptComponent *sc = script_manager(state, "broadcast");
    if (!sc)
        return 0;
    const i32 top = lua_gettop(state);
    // There is no list argument here, so the extra arguments start at index 3: a top of 4 means
    // two.
    sc->broadcast(LuaStack{state, 0, 0}.read_id_string32(2), top > 2 ? u32(top - 2) : 0);
    return 0;
}

int set_is_editing(lua_State *state)
{
    // Lua truth applies: nil, false or a missing argument turns editing off, and any other value,
    // 0 included, turns it on.
    if (ScriptComponent *sc = script_manager(state, "set_is_editing"))
        sc->set_is_editing(lua_toboolean(state, 2) != 0);
    return 0;
}

// --- FlowComponent -------------------------------------------------------------------------------------------------

FlowComponent *flow_manager(lua_State *state, const char *function)
{
    return static_cast<FlowComponent *>(component_manager_argument(state, FC, function));
}

int trigger_flow_event(lua_State *state)
{
    FlowComponent *fc = flow_manager(state, "trigger_flow_event");
    const u32 instance = instance_argument(state, 2);
    // Instance 0 stands for no instance, so the event is dropped without a call.
    if (fc && instance)
        fc->trigger_flow_event(instance, LuaStack{state, 0, 0}.read_id_string32(3));
    return 0;
}

int flow_variable(lua_State *state)
{
    FlowComponent *fc = flow_manager(state, "flow_variable");
    const u32 instance = instance_argument(state, 2);
    if (!fc || !instance)
        return 0;
    u32 type = 0;
    const void *storage = fc->flow_variable(instance, LuaStack{state, 0, 0}.read_id_string32(3), type);
    // The call above fills type along with the storage. A type of size 0 has no bytes to convert,
    // so it gives no result, like an unknown name.
    if (!storage || !flow_value_size(type))
        return 0;
    // The result count is measured from the growth of the stack, so it stays right whatever
    // push_script_value pushes for the type.
    const i32 top = lua_gettop(state);
    LuaStack{state, 0, 0}.push_script_value(ScriptValueType(type), storage);
    return lua_gettop(state) - top;
}

int set_flow_variable(lua_State *state)
{
    FlowComponent *fc = flow_manager(state, "set_flow_variable");
    const u32 instance = instance_argument(state, 2);
    if (!fc || !instance)
        return 0;
    u32 type = 0;
    // The flow's own type decides how argument 4 is read; the script cannot change it.
    void *storage = fc->flow_variable(instance, LuaStack{state, 0, 0}.read_id_string32(3), type);
    const u32 size = flow_value_size(type);
    if (!storage || !size)
        return 0;
    // Read whole into a value of the largest kind, then only the output type's bytes go into the flow's storage.
    alignas(8) u8 value[sizeof(FlowString)] = {};
    LuaStack{state, 0, 0}.read_script_value(4, ScriptValueType(type), value);
    // The buffer starts zeroed, so bytes the reader leaves untouched arrive as zero. The bound on
    // the size keeps the copy from reading past the buffer.
    std::memcpy(storage, value, size <= sizeof value ? size : sizeof value);
    return 0;
}

// --- UnitComponent -------------------------------------------------------------------------------------------------

int unit(lua_State *state)
{
    auto *uc = static_cast<UnitComponent *>(component_manager_argument(state, UNIT_COMPONENT_MODULE, "unit"));
    Entity entity;
    if (!uc || !entity_argument(state, 2, UNIT_COMPONENT_MODULE, "unit", entity))
        return 0;
    // Instance 0 means the entity has no unit. That still gives the script a value, while an
    // argument that is no entity has already returned nothing above.
    const u32 instance = uc->lookup(entity, 0);
    // Always a unit value: handle 0 when there is no unit.
    lua_pushlightuserdata(state, unit_script_value(instance ? uc->unit(instance) : NO_UNIT_HANDLE));
    return 1;
}

} // namespace script_component_module

void register_script_component_module(lua_State *state)
{
    namespace m = script_component_module;
    // Static, so the entries outlive this call.
    static const ScriptFunctionEntry entries[] = {
        {"entities_with_script", m::entities_with_script},
        {"instance_ids_with_script", m::instance_ids_with_script},
        {"dispatch", m::dispatch},
        {"broadcast", m::broadcast},
        {"set_is_editing", m::set_is_editing},
    };
    register_component_module_functions(state, SCRIPT_COMPONENT_MODULE, entries);
}

void register_flow_component_module(lua_State *state)
{
    namespace m = script_component_module;
    static const ScriptFunctionEntry entries[] = {
        {"trigger_flow_event", m::trigger_flow_event},
        {"flow_variable", m::flow_variable},
        {"set_flow_variable", m::set_flow_variable},
    };
    register_component_module_functions(state, FLOW_COMPONENT_MODULE, entries);
}

void register_unit_component_module(lua_State *state)
{
    static const ScriptFunctionEntry entries[] = {{"unit", script_component_module::unit}};
    register_component_module_functions(state, UNIT_COMPONENT_MODULE, entries);
}

} // namespace ironfern
